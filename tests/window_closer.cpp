// Another X client that closes quarnel's window behind its back, as `xdotool windowclose` or a test
// harness would: it destroys every new 640 × 480 child of the root window by its ID, `DELAY_MS`
// milliseconds after the server told it of its creation.
//
// Usage: window_closer DISPLAY DELAY_MS
// Says "ready" on standard output once it watches the root window, and "destroyed 0x…" for each window
// it destroyed; runs until it is killed.

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The window may be gone by the time the request arrives: that is no error of the closer's.
int ignore(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_closer DISPLAY DELAY_MS\n");
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) {
    std::fprintf(stderr, "window_closer: cannot open display %s\n", argv[1]);
    return 1;
  }
  const long delay = std::strtol(argv[2], nullptr, 10);
  XSetErrorHandler(ignore);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != CreateNotify) continue;
    const XCreateWindowEvent& created = event.xcreatewindow;
    if (created.width != 640 || created.height != 480) continue;
    if (delay > 0) usleep(static_cast<useconds_t>(delay * 1000));
    XDestroyWindow(display, created.window);
    XSync(display, False);
    std::printf("destroyed 0x%lx\n", created.window);
    std::fflush(stdout);
  }
}
