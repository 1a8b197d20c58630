#include "windowing/visibility.hpp"

#include <GLFW/glfw3.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "support/fatal.hpp"
#include "support/trace.hpp"
#include "windowing/connection.hpp"
#include "windowing/state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <cerrno>
#include <csignal>
#include <ctime>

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

// The signal of the watch's timer on the main thread: a real-time one, which nothing of a run uses,
// taken only while GLFW makes the window and given back as it was. qemu-user has no host signal for
// it, and no timer is made there: a lower one would do, but under qemu-i386 7.2 a quarter of the runs
// whose timer started the watch's thread deadlocked, which none did natively.
int tickSignal() noexcept { return SIGRTMAX; }

// How often the timer comes back, once the creation has lasted `patience`, until the watch runs.
constexpr long tickNanoseconds = 20'000'000;

// Whether `thread` (the main thread, which makes the window) is running or runnable, as the kernel
// tells it in that thread's own stat: a thread that waits for the server's reply sleeps. The file of
// the thread, not /proc/self/stat, which qemu-user makes up with no state in it.
bool theThreadRuns(pid_t thread) noexcept {
  constexpr std::string_view directory = "/proc/self/task/";
  constexpr std::string_view file = "/stat";
  std::array<char, directory.size() + std::numeric_limits<pid_t>::digits10 + 1 + file.size() + 1> path{};
  char* const afterTheDirectory = std::ranges::copy(directory, path.data()).out;
  const std::to_chars_result number = std::to_chars(afterTheDirectory, std::to_address(path.end()), thread);
  std::ranges::copy(file, number.ptr);
  const int stat = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return false;
  constexpr std::size_t room = 512;  // past the state, which comes third
  std::array<char, room> line{};
  // No lock is held here; clang-tidy 19's analyser takes the watch's own, released as run's wait
  // returns, to be held still.
  const ssize_t read = ::read(stat, line.data(), line.size());  // NOLINT(clang-analyzer-unix.BlockInCriticalSection)
  close(stat);
  if (read <= 0) return false;
  // "PID (name) S …": the name may hold anything, the state follows its last parenthesis.
  const std::string_view text(line.data(), static_cast<std::size_t>(read));
  const std::size_t name = text.rfind(')');
  return name != std::string_view::npos && text.substr(name).starts_with(") R");
}

}  // namespace

struct VisibilityWatch::Watch {
  Display* display = nullptr;
  Clock::time_point started = Clock::now();
  // The main thread, which makes the window, as the kernel numbers it.
  pid_t creator = gettid();
  // Run by the next thread's start during the creation (the driver's first, as a rule), which starts
  // the watch's own thread; `begun` is set once that has ended, whichever way.
  support::AtNextThread begin{.run =
                                  [](void* watch) noexcept {
                                    auto* const self = static_cast<Watch*>(watch);
                                    self->startOnce();
                                    self->begun.store(true);
                                    self->begun.notify_all();
                                  },
                              .context = this};
  std::atomic<bool> begun{false};
  // Whoever starts the watch's thread first: the driver's first thread, or the timer's handler.
  std::atomic<bool> claimed{false};
  // The objects whose code GLFW's wait for the window runs in: GLFW's own, Xlib's and xcb's.
  std::array<const void*, 3> waitingCode{};
  // The main thread's timer, which starts the watch's thread where the creation starts no thread,
  // whether there is one, and the signal's action and mask as they were.
  timer_t timer{};
  bool ticking = false;
  struct sigaction before = {};
  bool wasBlocked = false;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;  // under `mutex`
  std::thread thread;

  void startOnce() noexcept {
    if (claimed.exchange(true)) return;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::exception&) {  // no thread, or no memory for it: GLFW waits as it does
      return;
    }
  }

  [[nodiscard]] bool inWaitingCode(std::uintptr_t pc) const noexcept {
    if (pc == 0) return false;
    const void* const object = support::objectHolding(reinterpret_cast<const void*>(pc));  // NOLINT
    return object != nullptr && std::ranges::find(waitingCode, object) != waitingCode.end();
  }

  // On the main thread, at each of the timer's signals: where it came while the main thread runs
  // GLFW's, Xlib's or xcb's code (GLFW's wait for the window), never the C library's nor the dynamic
  // linker's, whose locks a thread's creation takes, the watch's thread is started from here.
  void onTheTimer(const void* context) noexcept {
    if (!claimed.load() && inWaitingCode(support::interruptedInstruction(context))) startOnce();
    if (claimed.load()) {
      const itimerspec never{};
      static_cast<void>(timer_settime(timer, 0, &never, nullptr));  // a timer of its own: it cannot fail
    }
  }

  // The timer, made first: the signal's action is the watch's only where there is one.
  void startTicking() noexcept {
    sigevent toTheCreator{};
    toTheCreator.sigev_notify = SIGEV_THREAD_ID;
    toTheCreator.sigev_signo = tickSignal();
    toTheCreator._sigev_un._tid = creator;  // NOLINT(cppcoreguidelines-pro-type-union-access): glibc's name
    if (timer_create(CLOCK_MONOTONIC, &toTheCreator, &timer) != 0) return;
    struct sigaction ours = {};
    ours.sa_sigaction = [](int /*signal*/, siginfo_t* /*info*/, void* context) {
      const int callersErrno = errno;
      if (auto* const watch = static_cast<Watch*>(state.activeWatch.load())) watch->onTheTimer(context);
      errno = callersErrno;
    };
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    if (sigaction(tickSignal(), &ours, &before) != 0) {
      static_cast<void>(timer_delete(timer));
      return;
    }
    ticking = true;
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, tickSignal());
    sigset_t mask{};
    pthread_sigmask(SIG_UNBLOCK, &only, &mask);
    wasBlocked = sigismember(&mask, tickSignal()) == 1;
    state.activeWatch.store(this);
    itimerspec when{};
    when.it_value.tv_nsec = std::chrono::nanoseconds(patience).count();
    when.it_interval.tv_nsec = tickNanoseconds;
    static_cast<void>(timer_settime(timer, 0, &when, nullptr));  // where it fails, the timer never fires
  }

  // The timer gone, a signal of it still pending taken, and the signal's action and mask as they were.
  void stopTicking() noexcept {
    if (!ticking) return;
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, tickSignal());
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    static_cast<void>(timer_delete(timer));
    state.activeWatch.store(nullptr);
    const timespec now{};
    while (sigtimedwait(&only, nullptr, &now) == tickSignal()) {
    }
    static_cast<void>(sigaction(tickSignal(), &before, nullptr));
    if (!wasBlocked) pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }

  // The number of the next request of GLFW's connection, as Xlib counts it, and how many events wait in
  // its queue: reads of Xlib's memory, under the display's lock.
  [[nodiscard]] std::pair<unsigned long, int> look() const noexcept {
    XLockDisplay(display);
    const unsigned long next = XNextRequest(display);
    const int queued = XEventsQueued(display, QueuedAlready);
    XUnlockDisplay(display);
    return {next, queued};
  }

  // The VisibilityNotify that GLFW waits for, for each window of GLFW's that the queued events name
  // (its window is among them, in a frame too: GLFW's own property changes), and each that is a child
  // of the root window. Each goes to the oldest window of GLFW's among the root's children (the helper
  // window that GLFW makes as it initialises, which lasts until it terminates), with an empty event
  // mask: the server then sends it to the client that made that window, GLFW's connection, and no
  // other. The event names a window that may be gone: GLFW's next request of it fails then. The
  // requests are the watch's own: an error of theirs (another client destroyed the window meanwhile)
  // is dropped (connection.cpp), and the watch tries again.
  void showAsVisible() const noexcept {
    XLockDisplay(display);
    const unsigned long first = XNextRequest(display);
    // Every request of the watch's from here on, until the last is known.
    state.watchRequests.first.store(first);
    state.watchRequests.last.store(std::numeric_limits<unsigned long>::max());
    Windows windows{.display = display};
    XEvent unused{};
    XCheckIfEvent(display, &unused, noteTheWindow, reinterpret_cast<XPointer>(&windows));  // NOLINT(*-reinterpret-cast)
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {  // NOLINT
      XUnlockDisplay(display);
      return;
    }
    Windows topLevel{.display = display};
    for (const Window child : std::span<const Window>(children, count)) {
      topLevel.add(child);
      windows.add(child);
    }
    if (children != nullptr) XFree(children);
    if (topLevel.count != 0) {
      const Window destination = std::ranges::min(topLevel.all());
      for (const Window window : windows.all()) {
        XEvent visibility{};
        visibility.xvisibility.type = VisibilityNotify;
        visibility.xvisibility.window = window;
        visibility.xvisibility.state = VisibilityFullyObscured;  // nothing of it is on screen
        XSendEvent(display, destination, False, NoEventMask, &visibility);
      }
    }
    state.watchRequests.last.store(XNextRequest(display) - 1);
    XFlush(display);
    XUnlockDisplay(display);
  }

  // Waits until `until`, or until the watch is to stop: whether it is.
  bool stopsBefore(Clock::time_point until) noexcept {
    std::unique_lock lock(mutex);
    return stopped.wait_until(lock, until, [this] { return stop; });
  }

  // Sleeps until the creation has lasted `patience`, then looks at the connection every `tick` and acts
  // once GLFW has spun in its wait for `quiet`: the connection sent nothing, events wait in its queue
  // (which is what keeps the releases that ask XPending from ever waiting), and the main thread never
  // slept (a creation that waits for the server's reply, on a slow link, sleeps in the meantime).
  //
  // A slow link makes GLFW spin a while in a creation that goes its normal way: from the map request
  // until the server's VisibilityNotify is back, a round trip. The main thread sleeps through each
  // round trip of the creation's before that, so the longest sleep seen tells the round trip, and the
  // watch waits twice that before it takes the spin for one that never ends.
  void run() noexcept {
    if (stopsBefore(started + patience)) return;
    unsigned long last = 0;
    Clock::time_point quietSince{};
    bool asleep = false;
    Clock::time_point asleepSince{};
    Clock::duration longestSleep{};
    for (bool first = true;; first = false) {
      const auto [next, queued] = look();
      const bool runs = theThreadRuns(creator);
      const Clock::time_point now = Clock::now();
      if (!runs && !asleep) asleepSince = now;
      if (runs && asleep) longestSleep = std::max(longestSleep, now - asleepSince + tick);
      asleep = !runs;
      const bool spinning = queued > 0 && runs;
      if (first || next != last || !spinning) {
        last = next;
        quietSince = now;
      } else if (now - quietSince >= std::max<Clock::duration>(quiet, 2 * longestSleep)) {
        // Its own requests move the count: the quiet is measured anew from the next look on.
        showAsVisible();
        quietSince = Clock::now();
      }
      if (stopsBefore(Clock::now() + tick)) return;
    }
  }

  ~Watch() {
    stopTicking();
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
  watch->waitingCode = {support::objectHolding(reinterpret_cast<const void*>(&glfwCreateWindow)),           // NOLINT
                        support::objectHolding(reinterpret_cast<const void*>(&XPending)),                   // NOLINT
                        support::objectHolding(reinterpret_cast<const void*>(&xcb_connection_has_error))};  // NOLINT
  support::atNextThread(watch->begin);
  watch->startTicking();
  watch_ = std::move(watch);
}

VisibilityWatch::~VisibilityWatch() = default;

}  // namespace windowing
