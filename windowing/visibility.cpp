#include "windowing/visibility.hpp"

#include "windowing/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

// Last, as Xlib's internal header defines min and max as macros. It describes the display's own
// structure, which holds the range of the connection's resource IDs.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace windowing {
namespace {

using Clock = std::chrono::steady_clock;

// GLFW's own wait is 0.1 s from the map request; the window's context is made before that, in a few
// tens of milliseconds on the software renderer. Half a second from the window's creation is past
// both, and short enough that a run against a window manager that never shows the window still
// answers at once to a person.
constexpr auto patience = std::chrono::milliseconds(500);

// What xcb hands over, freed as xcb asks.
struct Free {
  void operator()(void* memory) const noexcept { std::free(memory); }  // NOLINT(*-no-malloc,*-owning-memory)
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace

struct VisibilityWatch::Watch {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  // GLFW's display, whose range of resource IDs the window's ID is in.
  const _XDisplay* glfw = nullptr;
  int stop = -1;  // an eventfd, written when the watch is to end
  std::thread thread;

  [[nodiscard]] bool ofGlfw(xcb_window_t window) const noexcept { return ofTheConnection(glfw, window); }

  [[nodiscard]] bool viewable(xcb_window_t window) const noexcept {
    xcb_generic_error_t* error = nullptr;
    const Owned<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), &error));
    std::free(error);  // NOLINT(*-no-malloc,*-owning-memory): xcb's
    // A window that is gone needs nothing any more.
    return reply == nullptr || reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // What the server sends a window that becomes visible, as a client may send it (its send_event bit
  // tells it apart): to every client that listens for visibility changes of the window, GLFW's among
  // them. A wire event is 32 bytes, whatever its type uses of them.
  void showAsVisible(xcb_window_t window) const noexcept {
    xcb_visibility_notify_event_t visibility{};
    visibility.response_type = XCB_VISIBILITY_NOTIFY;
    visibility.window = window;
    visibility.state = XCB_VISIBILITY_FULLY_OBSCURED;  // nothing of it is on screen
    constexpr std::size_t wireSize = 32;
    std::array<char, wireSize> wire{};
    std::memcpy(wire.data(), &visibility, sizeof visibility);
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_VISIBILITY_CHANGE, wire.data());
    xcb_flush(connection);
  }

  // What the events queued so far tell of GLFW's window: made (`window`, due for a look `patience`
  // later), or gone.
  void takeEvents(xcb_window_t& window, Clock::time_point& due) const noexcept {
    while (const Owned<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
      const std::uint8_t type = event->response_type & ~0x80U;  // the bit of an event sent by a client
      if (type == XCB_CREATE_NOTIFY) {
        const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event.get());  // NOLINT
        if (created->parent == root && ofGlfw(created->window)) {
          window = created->window;
          due = Clock::now() + patience;
        }
      } else if (type == XCB_DESTROY_NOTIFY) {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());  // NOLINT
        if (window == destroyed->window) window = XCB_NONE;
      }
    }
  }

  // The thread's loop: until the stop, or until the connection fails, which ends the watch quietly:
  // GLFW's own connection finds out and says so.
  void run() const noexcept {
    const int fd = xcb_get_file_descriptor(connection);
    xcb_window_t window = XCB_NONE;  // GLFW's, while it exists and is not known to be viewable
    Clock::time_point due{};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      const int timeout = window == XCB_NONE ? -1 : static_cast<int>(std::max<decltype(left)>(left, 0));
      std::array<pollfd, 2> ready{
          {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}}};
      if (poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR) return;
      if (ready.at(1).revents != 0) return;
      takeEvents(window, due);
      if (xcb_connection_has_error(connection) != 0) return;
      if (window == XCB_NONE || Clock::now() < due) continue;
      if (viewable(window)) {
        window = XCB_NONE;  // shown: the server has sent its VisibilityNotify itself
      } else {
        showAsVisible(window);
        due = Clock::now() + patience;
      }
    }
  }

  ~Watch() {
    if (thread.joinable()) {
      static_cast<void>(eventfd_write(stop, 1));
      thread.join();
    }
    if (stop >= 0) close(stop);
    if (connection != nullptr) xcb_disconnect(connection);
  }
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch(Watch&&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch& operator=(Watch&&) = delete;
};

VisibilityWatch::VisibilityWatch(_XDisplay* display) noexcept {
  if (display == nullptr) return;
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch);
  if (watch == nullptr) return;
  // Xlib's own record of the display: the name it opened and its range of resource IDs.
  watch->glfw = display;
  watch->root = static_cast<xcb_window_t>(DefaultRootWindow(display));  // NOLINT(*-cstyle-cast)
  watch->connection = xcb_connect(DisplayString(display), nullptr);     // NOLINT(*-cstyle-cast)
  if (xcb_connection_has_error(watch->connection) != 0) return;
  // Listening before GLFW makes the window: the check's reply comes once the server has taken it.
  const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (Owned<xcb_generic_error_t> refused{xcb_request_check(
          watch->connection,
          xcb_change_window_attributes_checked(watch->connection, watch->root, XCB_CW_EVENT_MASK, &events))})
    return;
  watch->stop = eventfd(0, EFD_CLOEXEC);
  if (watch->stop < 0) return;
  try {
    watch->thread = std::thread([watched = watch.get()] { watched->run(); });
  } catch (const std::exception&) {  // no thread, or no memory for it: GLFW waits as it does
    return;
  }
  watch_ = std::move(watch);
}

VisibilityWatch::~VisibilityWatch() = default;

}  // namespace windowing
