// A window manager that takes every map request and never maps the window, as a remote-desktop server
// with no client attached does (xpra with nobody attached), or a redirecting window manager that
// hides new windows: no window of another client's ever becomes viewable, and the server never sends
// it a VisibilityNotify. It lets every window be configured as asked.
//
// Usage: hiding_window_manager DISPLAY [ewmh|frame|close|windows|property]
// With "ewmh", it announces itself as window managers do (_NET_SUPPORTING_WM_CHECK) and says that it
// supports _NET_ACTIVE_WINDOW, so that GLFW asks it for the focus rather than the server. With
// "frame", it puts each window into a frame of its own and maps the window there, but never the frame:
// the window is mapped and still not viewable. With "close", it destroys each window 50 ms after its
// map request, as another client that closes it meanwhile does. With "windows", it makes and shows
// three top-level windows of its own at each map request, while the run waits for its own. With
// "property", it sets a property of its own on each new top-level window, as a window manager that
// tags every window does, so that the queue of the window's owner holds a PropertyNotify of each of
// its windows, the first made (GLFW's helper window) first. Says
// "ready" on standard output once it redirects the root window's map requests, then "hidden 0x…" for
// each window whose map request it took. Runs until it is killed or the server goes.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "tests/x_client.hpp"

namespace {

// Another window manager's redirection: the only error this client can get while it takes the
// redirection.
bool wasRefused = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int refused(Display*, XErrorEvent*) {
  wasRefused = true;
  return 0;
}

// _NET_SUPPORTING_WM_CHECK on the root window and on a window of its own that names itself, and
// _NET_SUPPORTED with _NET_ACTIVE_WINDOW.
void announce(Display* display, Window root) {
  Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom name = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // Xlib takes a property of format 32 as an array of longs.
  auto* const checkValue = reinterpret_cast<unsigned char*>(&check);  // NOLINT(*-reinterpret-cast)
  XChangeProperty(display, check, name, XA_WINDOW, 32, PropModeReplace, checkValue, 1);
  XChangeProperty(display, root, name, XA_WINDOW, 32, PropModeReplace, checkValue, 1);
  Atom supported[] = {XInternAtom(display, "_NET_ACTIVE_WINDOW", False), name};
  auto* const supportedValue = reinterpret_cast<unsigned char*>(supported);  // NOLINT(*-reinterpret-cast)
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  supportedValue, 2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[2] : "";
  Display* const display = xclient::openOrExit(argc, argv, mode.empty() ? 1 : 2,
                                               "hiding_window_manager DISPLAY [ewmh|frame|close|windows|property]");
  const bool ewmh = mode == "ewmh";
  const Window root = DefaultRootWindow(display);
  // The window manager before may still be going: the server lets go of its redirection once it has
  // closed its connection. Tried for up to 5 s.
  XSetErrorHandler(refused);
  for (int tries = 0;; ++tries) {
    wasRefused = false;
    XSelectInput(display, root, SubstructureRedirectMask | (mode == "property" ? SubstructureNotifyMask : 0));
    XSync(display, False);
    if (!wasRefused) break;
    if (tries == 100) {
      std::fprintf(stderr, "hiding_window_manager: another window manager runs on this display\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XSetErrorHandler(nullptr);
  if (ewmh) announce(display, root);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  // Until the server closes the connection, which ends it quietly.
  XSetIOErrorHandler([](Display*) -> int { std::_Exit(0); });
  // A window of the run's may be gone by the time a configuration of it arrives.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
      long seen = 1;
      auto* const value = reinterpret_cast<unsigned char*>(&seen);  // NOLINT(*-reinterpret-cast)
      XChangeProperty(display, event.xcreatewindow.window, XInternAtom(display, "_QUARNEL_SEEN", False), XA_CARDINAL,
                      32, PropModeReplace, value, 1);
      XSync(display, False);
    } else if (event.type == MapRequest) {
      const Window window = event.xmaprequest.window;
      std::printf("hidden 0x%lx\n", window);
      std::fflush(stdout);
      if (mode == "frame") {
        const Window frame = XCreateSimpleWindow(display, root, 0, 0, 800, 600, 0, 0, 0);
        XReparentWindow(display, window, frame, 0, 0);
        XMapWindow(display, window);
      } else if (mode == "close") {
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XDestroyWindow(display, window);
      } else if (mode == "windows") {
        for (int i = 0; i < 3; ++i) XMapWindow(display, XCreateSimpleWindow(display, root, i * 10, 0, 50, 50, 0, 0, 0));
      }
      XSync(display, False);
    } else if (event.type == ConfigureRequest) {
      const XConfigureRequestEvent& request = event.xconfigurerequest;
      XWindowChanges changes{};
      changes.x = request.x;
      changes.y = request.y;
      changes.width = request.width;
      changes.height = request.height;
      changes.border_width = request.border_width;
      changes.sibling = request.above;
      changes.stack_mode = request.detail;
      XConfigureWindow(display, request.window, static_cast<unsigned int>(request.value_mask), &changes);
    }
  }
}
