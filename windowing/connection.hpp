#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): Xlib's Display

namespace windowing {

// Whether `resource` is one of the IDs of the connection `display`, as its own record of the range of
// its resource IDs tells: a window of GLFW's, say. A read of memory alone, without a call of Xlib's.
[[nodiscard]] bool ofTheConnection(const _XDisplay* display, std::uint64_t resource) noexcept;

// Makes the two ways Xlib has of ending the program itself end it in the panic report with status 2,
// in place of Xlib's own message and exit status 1: a lost connection to the X server, and a protocol
// error that no handler of GLFW's catches (another client destroyed quarnel's window, say). Installed
// before GLFW opens the display.
void watchTheXConnection() noexcept;

// Once GLFW has initialised: takes note of its display, has a crash that comes once its X connection
// has broken reported as the lost connection, with the signal after it (Mesa's GLX reads the reply of
// a server that died as if it had come), and checks the window manager's property
// (checkTheWindowManager). Once GLFW has terminated, displayClosed forgets the display again.
void displayOpened() noexcept;
void displayClosed() noexcept;

// A window manager that died leaves its _NET_SUPPORTING_WM_CHECK on the root window, naming a window
// that no longer exists. GLFW's initialisation then leaves its own X error handler in place of
// quarnel's (every GLFW 3 before 3.5.1), and GLFW 3.3.8 and later, built with assertions as Debian's
// is, abort at the next window they make. Asks the display of the GLFW that initialised: where the
// property is stale, puts quarnel's handler back and has the report of an abort say what is wrong and
// what to do. Reads the two properties and changes nothing on the server.
void checkTheWindowManager() noexcept;

// An X protocol error with the names Xlib gives it: those of Xlib's own error database and of the
// extensions' hooks, as XGetErrorText and XGetErrorDatabaseText look them up.
struct ProtocolError {
  int error = 0;    // the error code
  int request = 0;  // the major opcode of the failed request
  int minor = 0;    // its minor opcode, for an extension's request
  std::uint64_t resource = 0;
  // Initialised, so that g++ lets designated initialisers leave them out; empty where Xlib has no name.
  std::string_view errorName{};    // NOLINT(readability-redundant-member-init): "BadWindow (invalid Window parameter)"
  std::string_view requestName{};  // NOLINT(readability-redundant-member-init): "X_ChangeProperty", or the extension
  std::string_view
      minorName{};  // NOLINT(readability-redundant-member-init): the extension's request, "X_GLXDestroyPixmap"
};

// The first major opcode and error code of the extensions'.
inline constexpr int firstExtensionCode = 128;

// What the panic report says of `error`, put together in `text` without memory of its own:
// "X protocol error: BadWindow (invalid Window parameter), request 18 (X_ChangeProperty), resource
// 0x400007", with ", minor 23 (X_GLXDestroyPixmap)" after an extension's request, and the resource,
// value or atom where the error has one. A code without a name reads as its number. Returns the part of
// `text` used; what does not fit is cut.
std::string_view describe(const ProtocolError& error, std::span<char> text) noexcept;

}  // namespace windowing
