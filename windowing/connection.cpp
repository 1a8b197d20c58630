// The one place the program talks to Xlib itself; everything else of X goes through GLFW.

#include "windowing/connection.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>

#include "support/fatal.hpp"

namespace windowing {
namespace {

constexpr std::string_view lost = "the connection to the X server was lost";

// What the report says: the display by its name where Xlib has one.
std::string lostText(Display* display) {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;  // NOLINT(*-cstyle-cast)
  if (name == nullptr || *name == '\0') return std::string(lost);
  return "the connection to the X server of display " + std::string(name) + " was lost";
}

// Xlib calls this when the connection to the X server breaks, from inside whichever call of GLFW or of
// the GL driver found out, and exits with status 1 should it return. It never returns: it writes the
// panic report and ends the process at once. Unwinding is not an option, as the frames above are C
// code and may be the teardown itself; nor is the teardown, which would talk to a server that is gone
// and come back here.

[[noreturn]] int connectionLost(Display* display) noexcept {
  try {
    support::writePanic(lostText(display), support::Trace::here());
  } catch (const std::bad_alloc&) {
    support::writePanic(lost, {});
  }
  _exit(2);
}

}  // namespace

void watchTheXConnection() noexcept { XSetIOErrorHandler(connectionLost); }

}  // namespace windowing
