#include "windowing/visibility.hpp"

#include "support/fatal.hpp"
#include "windowing/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include <X11/Xlib.h>

namespace windowing {
namespace {

using Clock = std::chrono::steady_clock;

// GLFW's own wait is 0.1 s from the map request, which comes once the context is made and current: in
// a few tens of milliseconds on the software renderer. 0.3 s from the start of the creation is past
// both, and a wait that never ends costs about half a second of a spinning GLFW before the watch
// answers it. Should a slow creation outlast both, what the watch sends early changes nothing: GLFW
// finds the event when it waits, and the server's own comes after it.
constexpr auto patience = std::chrono::milliseconds(300);
// How long GLFW's connection sends nothing before the watch takes GLFW to be waiting: a creation that
// goes on (a slow remote display, the driver's first context) sends its requests in between.
constexpr auto quiet = std::chrono::milliseconds(200);
constexpr auto tick = std::chrono::milliseconds(100);

// The windows of GLFW's that a look at the connection finds, each once.
struct Windows {
  static constexpr std::size_t room = 32;
  std::array<Window, room> ids{};
  std::size_t count = 0;
  const Display* display = nullptr;

  void add(Window window) noexcept {
    if (window == None || !ofTheConnection(display, window) || count == ids.size()) return;
    const std::span<const Window> known(ids.data(), count);
    if (std::ranges::find(known, window) == known.end()) ids.at(count++) = window;
  }
  [[nodiscard]] std::span<const Window> all() const noexcept { return {ids.data(), count}; }
};

// Called by XCheckIfEvent, with the display locked, for each event in the queue: notes the window it is
// about and leaves it where it is.
// NOLINTNEXTLINE(readability-non-const-parameter): Xlib's predicate type; `windows` is written through
int noteTheWindow(Display* /*display*/, XEvent* event, XPointer windows) noexcept {
  reinterpret_cast<Windows*>(windows)->add(event->xany.window);  // NOLINT(*-reinterpret-cast)
  return False;
}

}  // namespace

struct VisibilityWatch::Watch {
  Display* display = nullptr;
  Clock::time_point started = Clock::now();
  // Run by the next thread's start during the creation (the driver's first, as a rule), which starts
  // the watch's own thread; `begun` is set once that has ended, whichever way.
  support::AtNextThread begin{.run = [](void* watch) noexcept { static_cast<Watch*>(watch)->start(); },
                              .context = this};
  std::atomic<bool> begun{false};
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;  // under `mutex`
  std::thread thread;

  void start() noexcept {
    startTheThread();
    begun.store(true);
    begun.notify_all();
  }
  void startTheThread() noexcept {
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::exception&) {  // no thread, or no memory for it: GLFW waits as it does
      return;
    }
  }

  // The number of the next request of GLFW's connection, as Xlib counts it. A read of Xlib's memory,
  // under the display's lock.
  [[nodiscard]] unsigned long nextRequest() const noexcept {
    XLockDisplay(display);
    const unsigned long next = XNextRequest(display);
    XUnlockDisplay(display);
    return next;
  }

  // The VisibilityNotify that GLFW waits for, for each window of GLFW's that the queued events name
  // (its window is among them, in a frame too: GLFW's own property changes), and each that is a child
  // of the root window. Each goes to the oldest window of GLFW's among the root's children (the helper
  // window that GLFW makes as it initialises, which lasts until it terminates), with an empty event
  // mask: the server then sends it to the client that made that window, GLFW's connection, and no
  // other. The event names a window that may be gone: GLFW's next request of it fails then.
  void showAsVisible() const noexcept {
    Windows windows{.display = display};
    XEvent unused{};
    XCheckIfEvent(display, &unused, noteTheWindow, reinterpret_cast<XPointer>(&windows));  // NOLINT(*-reinterpret-cast)
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return;  // NOLINT
    Windows topLevel{.display = display};
    for (const Window child : std::span<const Window>(children, count)) {
      topLevel.add(child);
      windows.add(child);
    }
    if (children != nullptr) XFree(children);
    if (topLevel.count == 0) return;
    const Window destination = std::ranges::min(topLevel.all());
    for (const Window window : windows.all()) {
      XEvent visibility{};
      visibility.xvisibility.type = VisibilityNotify;
      visibility.xvisibility.window = window;
      visibility.xvisibility.state = VisibilityFullyObscured;  // nothing of it is on screen
      XSendEvent(display, destination, False, NoEventMask, &visibility);
    }
    XFlush(display);
  }

  // Sleeps until the creation has lasted `patience`, then looks at the connection every `tick` and acts
  // once it has been quiet for `quiet`; again after each further `quiet`, for as long as the creation
  // lasts.
  void run() noexcept {
    std::unique_lock lock(mutex);
    if (stopped.wait_until(lock, started + patience, [this] { return stop; })) return;
    unsigned long last = 0;
    Clock::time_point quietSince{};
    for (bool first = true;; first = false) {
      lock.unlock();
      const unsigned long next = nextRequest();
      const Clock::time_point now = Clock::now();
      if (first || next != last) {
        last = next;
        quietSince = now;
      } else if (now - quietSince >= quiet) {
        // Its own requests move the count: the quiet is measured anew from the next look on.
        showAsVisible();
        quietSince = Clock::now();
      }
      lock.lock();
      if (stopped.wait_for(lock, tick, [this] { return stop; })) return;
    }
  }

  ~Watch() {
    // A thread's start may be running `begin` just now: the watch lasts until it has ended.
    if (!support::takeBack(begin)) begun.wait(false);
    if (!thread.joinable()) return;
    {
      const std::scoped_lock lock(mutex);
      stop = true;
    }
    stopped.notify_one();
    thread.join();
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
  watch->display = display;
  support::atNextThread(watch->begin);
  watch_ = std::move(watch);
}

VisibilityWatch::~VisibilityWatch() = default;

}  // namespace windowing
