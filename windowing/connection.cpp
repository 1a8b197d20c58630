// The one place the program talks to Xlib itself; everything else of X goes through GLFW.

#include "windowing/connection.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "support/fatal.hpp"

namespace windowing {
namespace {

constexpr std::string_view lost = "the connection to the X server was lost";

// Xlib calls this when the connection to the X server breaks, from inside whichever call of GLFW or of
// the GL driver found out, and exits with status 1 should it return. It never returns: it writes the
// panic report and ends the process at once. Unwinding is not an option, as the frames above are C
// code and may be the teardown itself; nor is the teardown, which would talk to a server that is gone
// and come back here.
// The report names the display where Xlib has a name for it, and is put together on the stack: memory
// may be what ran out.
[[noreturn]] int connectionLost(Display* display) noexcept {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;  // NOLINT(*-cstyle-cast)
  constexpr std::size_t room = 512;                                          // for any display name a person would type
  std::array<char, room> text{};
  const int length =
      name != nullptr && *name != '\0'
          ? std::snprintf(text.data(), text.size(), "the connection to the X server of display %s was lost", name)
          : -1;
  const bool named = length > 0 && static_cast<std::size_t>(length) < text.size();
  support::writePanic(named ? std::string_view(text.data(), static_cast<std::size_t>(length)) : lost,
                      support::Trace::here());
  _exit(2);
}

}  // namespace

void watchTheXConnection() noexcept { XSetIOErrorHandler(connectionLost); }

}  // namespace windowing
