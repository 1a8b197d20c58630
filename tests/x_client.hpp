#pragma once

// What the tests' own X clients share: their usage line, and the display they open on DISPLAY, their
// first argument. Either goes wrong only when a test calls a client wrongly: status 2, with a line.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace xclient {

inline Display* openOrExit(int argc, char** argv, int arguments, const char* usage) {
  if (argc != arguments + 1) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  Display* const display = XOpenDisplay(argv[1]);
  if (display == nullptr) {
    std::fprintf(stderr, "%s: cannot open display %s\n", argv[0], argv[1]);
    std::exit(2);
  }
  return display;
}

}  // namespace xclient
