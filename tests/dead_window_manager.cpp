// A window manager that died: it announces itself as window managers do, with the property
// _NET_SUPPORTING_WM_CHECK on the root window naming a window of its own, which names itself back,
// and goes without taking it away, as a window manager that was killed or crashed does. The server
// destroys the window with the connection; on a server started with -noreset, the root window's
// property stays and names a window that no longer exists.
//
// Usage: dead_window_manager DISPLAY [alive]
// Prints the ID of the window it named ("0x…") and exits; with "alive", stays connected, as a window
// manager that is running, until it is killed or its window is (XKillClient).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/x_client.hpp"

int main(int argc, char** argv) {
  const bool alive = argc == 3 && std::string_view(argv[2]) == "alive";
  Display* const display = xclient::openOrExit(argc, argv, alive ? 2 : 1, "dead_window_manager DISPLAY [alive]");
  const Window root = DefaultRootWindow(display);
  Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom name = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // Xlib takes a property of format 32 as an array of longs.
  auto* const value = reinterpret_cast<unsigned char*>(&check);  // NOLINT(*-reinterpret-cast)
  XChangeProperty(display, check, name, XA_WINDOW, 32, PropModeReplace, value, 1);
  XChangeProperty(display, root, name, XA_WINDOW, 32, PropModeReplace, value, 1);
  XSync(display, False);
  std::printf("0x%lx\n", check);
  std::fflush(stdout);
  if (alive) {
    // Until the server closes the connection, which ends it quietly.
    XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
    XEvent event;
    for (;;) XNextEvent(display, &event);
  }
  XCloseDisplay(display);
  return 0;
}
