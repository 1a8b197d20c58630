#pragma once

#include <atomic>
#include <limits>
#include <optional>

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): Xlib's Display

#include "windowing/error.hpp"

// The windowing layer's mutable state, all of it, as GLFW keeps its own in one place. Any other mutable
// global of the layer is a bug. The program's only other mutable state is the support layer's
// (support/state.hpp: the stage of the run, which also decides whether an X protocol error is dropped,
// and the reporting thread) and the loader's table of addresses (gl/loader.cpp).
namespace windowing {

struct State {
  // The pending-error slot: filled by GLFW's error callback (collect.cpp), emptied by collect and
  // flush. GLFW calls the callback on the thread that made the failing call: the main thread.
  std::optional<WindowingError> pending;
  // Xlib's own XSetErrorHandler, to which the program's passes every call on (connection.cpp): looked
  // up once, at the first call, which comes before main.
  void* xlibSetErrorHandler = nullptr;
  // The window that checkTheWindowManager asks about while it does, else 0: it may vanish at any time,
  // and the error of a request about it is dropped (connection.cpp). Main thread only.
  unsigned long checkedWindow = 0;
  // GLFW's X display, from its initialisation (displayOpened) to its termination; null outside, and
  // where GLFW has none. Main thread only.
  _XDisplay* display = nullptr;
  // The visibility watch of the window's creation while there is one (visibility.cpp), which its
  // timer's signal handler on the main thread reads; null outside.
  std::atomic<void*> activeWatch{nullptr};
  // The serial numbers of the watch's own requests, first to last, whose errors are the watch's to
  // handle and dropped (connection.cpp); written by the watch's thread, read by whichever thread Xlib
  // hands an error to. None at first: the first is past the last.
  struct Requests {
    std::atomic<unsigned long> first{std::numeric_limits<unsigned long>::max()};
    std::atomic<unsigned long> last{0};
  } watchRequests;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the one state of the layer
extern constinit State state;

}  // namespace windowing
