#pragma once

#include <memory>

// Xlib's display, as Xlib.h names it.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace windowing {

// GLFW shows the window during its creation and waits for the server's VisibilityNotify, for 0.1 s
// as it means to. The releases whose wait asks XPending never see that time run down while any other
// event is queued (their own property changes are), and spin at full speed for as long as no
// VisibilityNotify comes: for good where a window manager takes the map request and never maps the
// window (a remote-desktop server with no client attached, a redirecting window manager that hides
// new windows), where the window sits in a frame that is never mapped, or where another client closes
// the window meanwhile. Where GLFW 3.3.0 gave up, it asks for the focus of the window it could not
// show, and the server refuses (connection.cpp drops that error).
//
// A VisibilityWatch lasts while GLFW creates the window: a thread that sleeps, with no descriptor and
// no X connection of its own, and wakes now and then to read Xlib's own record of GLFW's connection
// (the next request's number, the queue's length) and whether the main thread runs. It starts with
// the first thread that the creation starts (the driver's), or, where none is started by 0.3 s, from
// the signal of a timer of the main thread's own, once that signal finds the main thread in GLFW's,
// Xlib's or xcb's code; never before the driver's initialisation: a thread of quarnel's then would
// make the C library leave its single-thread ways for the whole of it, a few per cent of a run. A
// creation that goes its normal way sends requests, sleeps for replies, or ends, and the watch does
// nothing else. Only once GLFW has spun (events queued, no request, the main thread never asleep) for
// 0.2 s, and for twice the longest round trip that the creation showed, does it act, on GLFW's own
// connection, which GLFW has made safe for threads (XInitThreads): it sends the VisibilityNotify that
// GLFW waits for, for each window of GLFW's that its queued events or the root window's children name,
// to a window of GLFW's own with an empty event mask, so that the event goes to GLFW's connection
// alone. GLFW then goes on as it would after its own short wait: the context is real, only the window
// is not on screen; a window that is gone by then fails at GLFW's next request of it, as a window
// closed by another client does when it is shown. An error of the watch's own requests is dropped.

class VisibilityWatch {
 public:
  // Starts watching the creation of a window on the connection `display` (GLFW's); does nothing where
  // that is null.
  explicit VisibilityWatch(_XDisplay* display) noexcept;
  // Stops the thread, waiting for what it is sending.
  ~VisibilityWatch();
  VisibilityWatch(const VisibilityWatch&) = delete;
  VisibilityWatch(VisibilityWatch&&) = delete;
  VisibilityWatch& operator=(const VisibilityWatch&) = delete;
  VisibilityWatch& operator=(VisibilityWatch&&) = delete;

  struct Watch;

 private:
  std::unique_ptr<Watch> watch_;
};

}  // namespace windowing
