// The one place the program talks to Xlib itself; everything else of X goes through GLFW.

#include "windowing/connection.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "support/fatal.hpp"
#include "support/state.hpp"
#include "windowing/glfw_version.hpp"
#include "windowing/state.hpp"

// Last, as Xlib's internal header defines min and max as macros. It describes the display's own
// structure, whose list of extensions a protocol error is told with.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#undef min
#undef max

// GLFW's own function for its display, as glfw3native.h declares it: that header would want the
// development files of every X extension GLFW uses for this one declaration.
extern "C" Display* glfwGetX11Display();

namespace windowing {
namespace {

constexpr std::string_view lost = "the connection to the X server was lost";

// Writes the panic report of `text` with the call path of the caller, and ends the process at once;
// once the run is answered, ends it with status 0 and nothing written. Both of Xlib's callbacks end
// here: unwinding is not an option, as the frames above are Xlib's and GLFW's C code and may be the
// teardown itself; nor is the teardown, which would call Xlib again from inside its own callback.
[[noreturn]] void panicFromXlib(std::string_view text) noexcept { support::panicNow(text, support::Trace::here()); }

// The report's line for the loss of the connection to `display`, put together in `text`: memory may
// be what ran out. It names the display where Xlib has a name for it.
std::string_view nameTheLoss(Display* display, std::span<char> text) noexcept {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;  // NOLINT(*-cstyle-cast)
  const int length =
      name != nullptr && *name != '\0'
          ? std::snprintf(text.data(), text.size(), "the connection to the X server of display %s was lost", name)
          : -1;
  const bool named = length > 0 && static_cast<std::size_t>(length) < text.size();
  return named ? std::string_view(text.data(), static_cast<std::size_t>(length)) : lost;
}

// Xlib calls this when the connection to the X server breaks, from inside whichever call of GLFW or of
// the GL driver found out, and exits with status 1 should it return. It never returns.
[[noreturn]] int connectionLost(Display* display) noexcept {
  std::array<char, support::lostConnectionRoom> text{};  // for any display name a person would type
  panicFromXlib(nameTheLoss(display, text));
}

// The extension of the display's own list whose requests have the major opcode `request`, as Xlib's
// default handler finds it: read without a call of Xlib's, as this runs inside one.
const _XExtension* extensionOf(const Display* display, int request) noexcept {
  if (display == nullptr) return nullptr;
  const auto* internal = reinterpret_cast<const _XDisplay*>(display);  // NOLINT(*-reinterpret-cast)
  for (const _XExtension* each = internal->ext_procs; each != nullptr; each = each->next)
    if (each->name != nullptr && each->codes.major_opcode == request) return each;
  return nullptr;
}

// GLFW 3.3.0 asks the server for the focus of the window it made also where no window manager has
// shown it (later releases ask only for a viewable one), and the server refuses the focus of a window
// that is not viewable: an error of GLFW's own making, about a window of quarnel's own connection,
// that changes nothing of the run. Read from the display's own record, without a call of Xlib's.
bool focusOfAnUnshownWindow(const Display* display, const XErrorEvent& event) noexcept {
  if (display == nullptr || event.error_code != BadMatch || event.request_code != X_SetInputFocus) return false;
  return ofTheConnection(display, event.resourceid);
}

// Xlib calls this for a protocol error that no handler of GLFW's or the driver's catches, and by
// default prints its own block and exits with status 1. It ends the program in the panic report,
// except once the run is answered or while GLFW terminates, when the error is dropped. The names are
// Xlib's own, looked up as its default handler does: XGetErrorText and XGetErrorDatabaseText read the
// error database and the extensions' hooks, and send nothing to the server, which Xlib's rule for an
// error handler asks.
// cppcheck-suppress constParameterCallback ; Xlib's XErrorHandler type
int protocolError(Display* display, XErrorEvent* event) noexcept {
  if (support::stage() != support::Stage::running || event == nullptr) return 0;
  // The window manager's check asks about a window of another client's, which may be gone.
  if (state.checkedWindow != 0 && event->error_code == BadWindow && event->resourceid == state.checkedWindow) return 0;
  if (focusOfAnUnshownWindow(display, *event)) return 0;
  // A request of the visibility watch's own, about a window that another client may have destroyed.
  if (event->serial >= state.watchRequests.first.load() && event->serial <= state.watchRequests.last.load()) return 0;
  constexpr std::size_t room = 256;  // for any name of Xlib's database
  std::array<char, room> errorName{};
  std::array<char, room> requestName{};
  std::array<char, room> minorName{};
  std::array<char, room> key{};
  const int size = static_cast<int>(room);
  if (display != nullptr) XGetErrorText(display, event->error_code, errorName.data(), size);
  const int request = event->request_code;
  if (request < firstExtensionCode) {
    static_cast<void>(std::snprintf(key.data(), key.size(), "%d", request));
    if (display != nullptr) XGetErrorDatabaseText(display, "XRequest", key.data(), "", requestName.data(), size);
  } else if (const _XExtension* const ofRequest = extensionOf(display, request)) {
    static_cast<void>(std::snprintf(requestName.data(), requestName.size(), "%s", ofRequest->name));
    static_cast<void>(std::snprintf(key.data(), key.size(), "%s.%d", ofRequest->name, event->minor_code));
    XGetErrorDatabaseText(display, "XRequest", key.data(), "", minorName.data(), size);
  }
  const ProtocolError error{
      .error = event->error_code,
      .request = request,
      .minor = event->minor_code,
      .resource = event->resourceid,
      .errorName = errorName.data(),
      .requestName = requestName.data(),
      .minorName = minorName.data(),
  };
  constexpr std::size_t reportRoom = 1024;
  std::array<char, reportRoom> text{};
  panicFromXlib(describe(error, text));
}

using SetErrorHandler = XErrorHandler (*)(XErrorHandler);

}  // namespace

void watchTheXConnection() noexcept {
  XSetIOErrorHandler(connectionLost);
  XSetErrorHandler(protocolError);
}

namespace {

// A property of format 32, which Xlib hands over as longs.
constexpr int longFormat = 32;

// The window that `window`'s _NET_SUPPORTING_WM_CHECK names, or None.
Window checkWindowOf(Display* display, Window window, Atom check) noexcept {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  Window named = None;
  if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &value) ==
          Success &&
      type == XA_WINDOW && format == longFormat && count == 1 && value != nullptr)
    named = *reinterpret_cast<const Window*>(value);  // NOLINT(*-reinterpret-cast): Xlib's longs of format 32
  if (value != nullptr) XFree(value);
  return named;
}

// Whether `window` is a child of the root window, as the window a window manager checks with is.
bool isTopLevel(Display* display, Window window) noexcept {
  const Window root = DefaultRootWindow(display);  // NOLINT(*-cstyle-cast)
  Window rootReturn = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0) return true;  // cannot tell
  const std::span<const Window> list(children, count);
  const bool found = std::ranges::find(list, window) != list.end();
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool ofTheConnection(const _XDisplay* display, std::uint64_t resource) noexcept {
  return display != nullptr && (resource & ~display->resource_mask) == display->resource_base;
}

void displayOpened() noexcept {
  Display* const display = glfwGetX11Display();
  state.display = display;
  if (display == nullptr) return;
  std::array<char, support::lostConnectionRoom> text{};
  // xcb's own record of the connection's failure, set once a read or write on it has failed: the driver's
  // wait for a reply that never came has set it by the time the driver reads that reply.
  constexpr support::ConnectionLost isLost = [](const void* connection) noexcept {
    return xcb_connection_has_error(static_cast<xcb_connection_t*>(const_cast<void*>(connection))) != 0;  // NOLINT
  };
  support::explainCrashesByALostConnection(isLost, XGetXCBConnection(display), nameTheLoss(display, text));
  checkTheWindowManager();
}

void displayClosed() noexcept {
  state.display = nullptr;
  // The connection is closed, and its memory freed.
  support::explainCrashesByALostConnection(nullptr, nullptr, {});
}

void checkTheWindowManager() noexcept {
  Display* const display = state.display;
  if (display == nullptr) return;
  // Only an atom that exists already: nothing of the server's changes.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return;
  const Window root = DefaultRootWindow(display);  // NOLINT(*-cstyle-cast)
  const Window named = checkWindowOf(display, root, check);
  if (named == None) return;
  // A window that is gone, or that another client has by now under the same ID (the ID of a window of
  // GLFW's own, even): asked only where it exists. It may still vanish between the two requests, as a
  // window manager that exits just now destroys it: the error of the second is then no failure of the
  // run's but the answer that it is gone.
  state.checkedWindow = named;
  const bool current = isTopLevel(display, named) && checkWindowOf(display, named, check) == named;
  state.checkedWindow = 0;
  if (current) return;
  // GLFW's initialisation has left its own error handler in place of quarnel's.
  XSetErrorHandler(protocolError);
  if (!loadedGlfwAbortsOnAStaleCheck()) return;
  // Explained only while the window is created, where that GLFW asserts (windowing::createWindow).
  std::array<char, support::abortExplanationRoom> text{};
  static_cast<void>(std::snprintf(
      text.data(), text.size(),
      "the root window's _NET_SUPPORTING_WM_CHECK names window 0x%lx, which is no longer the window "
      "manager's: a window manager that did not exit cleanly left it, and this GLFW aborts on it; start a "
      "window manager, or restart the X server",
      named));
  support::explainAborts(text.data());
}

std::string_view describe(const ProtocolError& error, std::span<char> text) noexcept {
  // Keeps the last byte for the terminating NUL; what does not fit is cut.
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    if (text.empty()) return;
    const std::span<char> rest = text.subspan(used, text.size() - 1 - used);
    used += piece.copy(rest.data(), rest.size());
  };
  constexpr int decimal = 10;
  constexpr int hexadecimal = 16;
  auto number = [&](std::uint64_t value, int base) {
    std::array<char, std::numeric_limits<std::uint64_t>::digits> digits{};  // enough in any base
    const std::to_chars_result end =
        std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), value, base);
    if (base == hexadecimal) add("0x");
    add(std::string_view(digits.data(), end.ptr));
  };
  auto signedNumber = [&](int value) {
    if (value < 0) add("-");
    number(value < 0 ? -static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value), decimal);
  };
  auto named = [&](std::string_view name) {
    if (name.empty()) return;
    add(" (");
    add(name);
    add(")");
  };

  add("X protocol error: ");
  if (error.errorName.empty()) {
    add("error ");
    signedNumber(error.error);
  } else {
    add(error.errorName);
  }
  add(", request ");
  signedNumber(error.request);
  named(error.requestName);
  if (error.request >= firstExtensionCode) {
    add(", minor ");
    signedNumber(error.minor);
    named(error.minorName);
  }
  // What the error's resource id stands for, where it stands for anything.
  switch (error.error) {
    case BadValue:
      add(", value ");
      break;
    case BadAtom:
      add(", atom ");
      break;
    case BadWindow:
    case BadPixmap:
    case BadCursor:
    case BadFont:
    case BadDrawable:
    case BadColor:
    case BadGC:
    case BadIDChoice:
      add(", resource ");
      break;
    default:
      if (error.error > 0 && error.error <= BadImplementation) return {text.data(), used};
      add(", resource ");
      break;
  }
  number(error.resource, hexadecimal);
  return {text.data(), used};
}

}  // namespace windowing

// GLFW 3.3.7 and earlier put Xlib's default handler back after each grab of their own
// (XSetErrorHandler(NULL)), and Xlib's default prints its block and exits with status 1; 3.3.8 and
// later put back the handler they found. The program defines XSetErrorHandler itself, exported (its
// visibility says so, and the link exports it by name) so that GLFW's and the driver's calls come
// here: every handler is passed on to Xlib's function, and the default asked for as null is quarnel's.
// GLFW 3.4 and later call Xlib's function directly, and put back the handler they found, which is
// quarnel's. Without Xlib's function there is no handler to set at all: the run stops at once.
extern "C" [[gnu::visibility("default")]] XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  void*& found = windowing::state.xlibSetErrorHandler;
  if (found == nullptr) found = dlsym(RTLD_NEXT, "XSetErrorHandler");
  const auto xlib = reinterpret_cast<windowing::SetErrorHandler>(found);  // NOLINT(*-reinterpret-cast)
  if (xlib == nullptr) {
    support::panicNow("XSetErrorHandler: Xlib's own function cannot be found (dlsym: RTLD_NEXT)",
                      support::Trace::here());
  }
  return xlib(handler != nullptr ? handler : windowing::protocolError);
}
