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
// new windows). Where GLFW 3.3.0 gave up, it asks for the focus of the window it could not show, and
// the server refuses (connection.cpp drops that error).
//
// A VisibilityWatch lasts while GLFW creates the window. Over an X connection of its own (xcb's,
// which reports its errors as values rather than through Xlib's handlers for the whole process), on a
// thread of its own, it learns the window's ID from its CreateNotify on the root window. Once the
// window has been there for `patience` and is not viewable, it sends the window the VisibilityNotify
// that GLFW waits for, then again every `patience` for as long as the creation lasts. GLFW then goes on
// as it would after its own short wait: the context is real, only the window is not on screen.
//
// Where the watch cannot be set up (no connection of its own, no thread), GLFW's wait is as it is.
// A window manager that grabs the server holds the watch as it holds GLFW, until it lets go.
class VisibilityWatch {
 public:
  // Starts watching for windows of the connection `display` (GLFW's); the watch's own connection
  // listens to the root window before this returns, so that it sees every window made after it.
  explicit VisibilityWatch(_XDisplay* display) noexcept;
  // Stops the thread and closes the watch's connection.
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
