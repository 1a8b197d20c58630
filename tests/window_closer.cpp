// Another X client that closes quarnel's window behind its back, as `xdotool windowclose` or a test
// harness would: it destroys every new 640 × 480 child of the root window by its ID, `DELAY_MS`
// milliseconds after the server told it of its creation.
//
// Usage: window_closer DISPLAY DELAY_MS
// Says "ready" on standard output once it watches the root window, then a line for each window, as the
// server tells what happened: "destroyed 0x… before its map" where the server destroyed it before it
// mapped it (the program's requests on it fail then), "destroyed 0x… after its map", or "gone 0x…"
// where the window was destroyed already, by its own client. Runs until it is killed.

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include "tests/x_client.hpp"

namespace {

// The window may be gone by the time the request arrives: that is no error of the closer's, but what
// it tells.
bool refused = false;
int note(Display*, XErrorEvent*) {
  refused = true;
  return 0;
}

Bool mapOf(Display*, XEvent* event, XPointer window) {
  return event->type == MapNotify && event->xmap.window == *reinterpret_cast<Window*>(window) ? True : False;
}

}  // namespace

int main(int argc, char** argv) {
  Display* const display = xclient::openOrExit(argc, argv, 2, "window_closer DISPLAY DELAY_MS");
  const long delay = std::strtol(argv[2], nullptr, 10);
  XSetErrorHandler(note);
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
    Window window = created.window;
    refused = false;
    XDestroyWindow(display, window);
    // Every event the server made before the destruction is in the queue now.
    XSync(display, False);
    XEvent mapped;
    if (refused) {
      std::printf("gone 0x%lx\n", window);
    } else {
      const bool after = XCheckIfEvent(display, &mapped, mapOf, reinterpret_cast<XPointer>(&window)) == True;
      std::printf("destroyed 0x%lx %s its map\n", window, after ? "after" : "before");
    }
    std::fflush(stdout);
  }
}
