#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace windowing {

// Makes the two ways Xlib has of ending the program itself end it in the panic report with status 2,
// in place of Xlib's own message and exit status 1: a lost connection to the X server, and a protocol
// error that no handler of GLFW's catches (another client destroyed quarnel's window, say). Installed
// before GLFW opens the display.
void watchTheXConnection() noexcept;

// A window manager that died leaves its _NET_SUPPORTING_WM_CHECK on the root window, naming a window
// that no longer exists. GLFW's initialisation then leaves its own X error handler in place of
// quarnel's (every GLFW 3 before 3.5.1), and GLFW 3.3.8 and later, built with assertions as Debian's
// is, abort at the next window they make. Asks the display of the GLFW that initialised: where the
// property is stale, puts quarnel's handler back and has the report of an abort say what is wrong and
// what to do. Reads the two properties and changes nothing on the server.
void checkTheWindowManager() noexcept;

// An X protocol error as Xlib tells it, with the names of the extensions it concerns where the display
// knows them.
struct ProtocolError {
  int error = 0;    // the error code
  int request = 0;  // the major opcode of the failed request
  int minor = 0;    // its minor opcode, for an extension's request
  std::uint64_t resource = 0;
  // Initialised, so that g++ lets designated initialisers leave them out.
  std::string_view requestExtension{};  // NOLINT(readability-redundant-member-init): the extension of `request`
  std::string_view errorExtension{};    // NOLINT(readability-redundant-member-init): the extension of `error`
  int errorExtensionBase = 0;           // that extension's first error code
};

// What the panic report says of `error`, put together in `text` without memory of its own: the error as
// Xlib's database names it, "BadWindow (invalid Window parameter)", the request, "18 (X_ChangeProperty)"
// for one of the core protocol, "150 (GLX), minor 31" for an extension's, and the resource, value or atom
// where the error has one. Returns the part of `text` used.
std::string_view describe(const ProtocolError& error, std::span<char> text) noexcept;

}  // namespace windowing
