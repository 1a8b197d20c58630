// Another X client that looks at quarnel's window as the X server has it, while the run is held: it
// waits for a new 640 × 480 child of the root window to be mapped, then for the file PAUSED, which the
// GLX shim makes once the run holds at its first glXGetProcAddress (QUARNEL_PAUSE_AT_LOAD=RESUME), and
// then prints what the server says of the window, one line each:
//
//   size WIDTHxHEIGHT
//   mapped yes|no
//   WM_NAME TEXT
//   _NET_WM_NAME TEXT
//   WM_NORMAL_HINTS min WxH max WxH      (or "WM_NORMAL_HINTS none" without both sizes)
//
// and makes the file RESUME, which lets the run go on. Usage: window_watcher DISPLAY PAUSED RESUME

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include "tests/x_client.hpp"

namespace {

std::string utf8Property(Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &value) == Success &&
      value != nullptr)
    text.assign(reinterpret_cast<const char*>(value), count);
  if (value != nullptr) XFree(value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Display* const display = xclient::openOrExit(argc, argv, 3, "window_watcher DISPLAY PAUSED RESUME");
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  Window window = None;
  while (true) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && event.xcreatewindow.width == 640 && event.xcreatewindow.height == 480)
      window = event.xcreatewindow.window;
    if (event.type == MapNotify && window != None && event.xmap.window == window) break;
  }
  while (access(argv[2], F_OK) != 0) usleep(2000);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  std::printf("size %dx%d\n", attributes.width, attributes.height);
  std::printf("mapped %s\n", attributes.map_state == IsViewable ? "yes" : "no");
  char* name = nullptr;
  XFetchName(display, window, &name);
  std::printf("WM_NAME %s\n", name != nullptr ? name : "");
  if (name != nullptr) XFree(name);
  std::printf("_NET_WM_NAME %s\n", utf8Property(display, window, "_NET_WM_NAME").c_str());
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0 &&
      (hints.flags & PMaxSize) != 0) {
    std::printf("WM_NORMAL_HINTS min %dx%d max %dx%d\n", hints.min_width, hints.min_height, hints.max_width,
                hints.max_height);
  } else {
    std::printf("WM_NORMAL_HINTS none\n");
  }
  std::fflush(stdout);
  const int resumed = open(argv[3], O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (resumed >= 0) close(resumed);
  XCloseDisplay(display);
  return 0;
}
