// A client that makes a GLX request the server refuses, glXDestroyPixmap of a GLX pixmap that does not
// exist, and leaves the error to Xlib's default handler, which prints its block (the names of the
// error, the request and its minor opcode, as Xlib's database and the GLX library give them) and exits
// with status 1: what quarnel's report must name alike.
//
// Usage: bad_glx_request DISPLAY

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdio>

#include "tests/x_client.hpp"

int main(int argc, char** argv) {
  Display* const display = xclient::openOrExit(argc, argv, 1, "bad_glx_request DISPLAY");
  int errorBase = 0;
  int eventBase = 0;
  if (glXQueryExtension(display, &errorBase, &eventBase) == False) {
    std::fprintf(stderr, "bad_glx_request: %s has no GLX\n", argv[1]);
    return 2;
  }
  // The GLX library makes itself known to Xlib as the extension's, with the names of its errors, when
  // it first talks to the server, as in quarnel's run.
  int configs = 0;
  XFree(glXGetFBConfigs(display, DefaultScreen(display), &configs));
  constexpr GLXPixmap none = 0x3ffffe;  // no client's
  glXDestroyPixmap(display, none);
  XSync(display, False);
  std::fprintf(stderr, "bad_glx_request: the server took the request\n");
  return 2;
}
