// A shim over the system's glXGetProcAddress, preloaded into the real quarnel binary, that plays a
// driver the machine does not have: one that lacks chosen entry points or reports a chosen version.
//
//   QUARNEL_GLX_DROP     comma-separated names that resolve to null
//   QUARNEL_GLX_VERSION  what glGetString(GL_VERSION) returns (escapes as in unescape.hpp); the single
//                        word (null) makes it return a null pointer
//   QUARNEL_GLX_LOG      a file that gets every name asked for, one a line, in the order asked
//   QUARNEL_X_ALLOC_FAIL XAllocWMHints or XAllocSizeHints: that allocation of Xlib's returns null, as
//                        Xlib's does when memory runs out, and the log gets "NAME failed" when it does
//   QUARNEL_GLX_FAULT    KIND or KIND@WHERE: glGetString(GL_VERSION) fails as a broken driver does: segv
//                        (a write near address 0), bus (a read of a mapped file past its end), overflow
//                        (a recursion without end), dead-renderer (two writes into a socket whose peer
//                        has closed it, as to a renderer process that died, and an abort where both
//                        fail), long-name (a write near address 0 in a function
//                        whose demangled name is over 600 characters long), nested-name (the same in a
//                        function whose name is nested 140 levels deep, over 1000 bytes mangled), abort, ill and fpe
//                        (raised, as no instruction faults so on every processor), null-call, bad-call and wild-call (a
//                        call through the pointer 0, 0x10 or 0x414141414141), non-canonical (a write through
//                        0x4141414141414140, which x86-64 faults as a general protection fault, with no address),
//                        smashed (a fault after its own frame record was overwritten), and sent-segv, sent-bus,
//                        sent-ill, sent-fpe and sent-abort (the signal sent to the process by kill, as from outside).
//                        WHERE is the thread: none for the calling thread; thread, one of its own, joined;
//                        masked-thread, one started with every signal blocked but SIGSEGV and SIGSYS, as Mesa starts
//                        its threads; c11-thread, one of thrd_create's, started with every signal blocked by the system
//                        call itself; cancelled-thread, one with a cancellation of its own pending as it faults
//                        (a thread pool's shutdown, deferred to its next cancellation point); small-stack-thread and
//                        raw-small-stack-thread, one that gives itself an alternate stack of 8 KiB above a guard page,
//                        through sigaltstack or the system call itself (and raw-medium-stack-thread and
//                        raw-large-stack-thread, of 32 and 160 KiB through the system call), checks that sigaltstack
//                        tells it that one, writing "shim: the thread's alternate stack is not its own" where not, and
//                        faults; child and vfork-child, a child of fork or vfork, which the shim waits for, writing
//                        "shim: the child ended with status 0x…" where the child did not end by the fault's signal;
//                        key-destructor and thread-local-destructor, a thread whose pthread_key destructor or
//                        thread_local object's destructor faults, once its start has returned; two-threads, two that
//                        fault at once, joined; racing-thread:USEC, one that faults USEC microseconds later while the
//                        call returns, and that an atexit handler joins, as Mesa's thread queues are joined at exit;
//                        and three that meet the main thread at named points, each side going on once the other is
//                        there (at most 10 s): reporting-thread, started at glGetString(GL_VERSION), which returns once
//                        the thread's report asks for names (its first dladdr), the report going on once the main
//                        thread waits for the end (nanosleep) or writes the line; losing-thread, started at the main
//                        thread's first dladdr after glfwTerminate began (a fatal stop's report, once its teardown has
//                        run), which goes on once the thread waits for the end, and joined at exit; answered-thread,
//                        started as the main thread writes the line, which is written once the thread waits for the end
//   QUARNEL_IDLE_THREADS N:FILE: at the first glXGetProcAddress, starts N threads that wait, allocating
//                        nothing, until all have started; writes to FILE how many kB of address space
//                        they took beyond their own stacks (VmSize of /proc/self/status), then lets
//                        them end and joins them; writes on the next line how many kB of address space
//                        they left behind once joined; then starts and joins N threads one at a time,
//                        and writes on the next line how many kB of address space those took in all;
//                        last, how many mappings the N threads alive at once took beyond their stacks
//                        and guards
//   QUARNEL_CHAIN_HANDLER  at the first glXGetProcAddress, a SIGSEGV handler of the shim's takes the
//                        place of the program's and passes every signal on to it, with SA_SIGINFO alone
//                        as its flags, as a library's handler that chains does: SIGSEGV stays blocked
//                        while the program's handler runs; with plain-junk or plain-unmapped, it passes
//                        it on as a handler of one argument does, which leaves in place of the info and
//                        the context what was in their registers: a pointer to bytes of 0x41, or 0x10;
//                        with plain-stack, a pointer to bytes of 0x41 in its own frame
//   QUARNEL_TERMINATE_MARK FILE: made as glfwTerminate begins, so that a test can tell the teardown ran
//   QUARNEL_GLX_FAULT_AT terminate or create: the fault comes as glfwTerminate or glfwCreateWindow begins
//                        (before the driver has started a thread or changed a mask), rather than at the version
//   QUARNEL_REPORT_STEP  fault or stuck: once the shim has faulted, dladdr, which only a report asks
//                        here, faults or waits for good, as a report whose crash left a lock held;
//                        stuck-unalarmed: the same wait, after alarm(0), as another thread's alarm;
//                        flooded: the first such dladdr has a child process send the process 1000
//                        SIGSEGV, as kill -SEGV from outside, and goes on once the child is done;
//                        and, once the shim has faulted or glfwTerminate has begun (a fatal stop's
//                        report comes after it), at the first dladdr: locked, a thread loads
//                        QUARNEL_SLOW_LIBRARY, whose constructor never ends, and the real dladdr then
//                        waits for the dynamic linker's lock that the thread holds; exiting, a thread
//                        calls exit(0), and dladdr goes on once that thread waits (nanosleep), or 10 s
//   QUARNEL_SLOW_LIBRARY the library of QUARNEL_REPORT_STEP=locked
//   QUARNEL_ALARMS       at the first glXGetProcAddress, a SIGALRM handler of the shim's that does
//                        nothing, and a timer of timer_create's that sends SIGALRM every millisecond
//   QUARNEL_LINE_MARK    FILE: made as the main thread's write of the version line begins
//   QUARNEL_EXIT_AT      line or terminate: as the main thread's write of the version line begins, or as
//                        glfwTerminate begins, a thread of the shim's calls exit(0), as a library's may;
//                        the main thread goes on 100 ms after that thread has begun its exit
//   QUARNEL_X_BAD_REQUEST  at the first glXGetProcAddress (the context is current then), or with the
//                        value terminate as glfwTerminate begins, a GLX request
//                        that the server refuses: glXDestroyPixmap of the GLX pixmap 0x3ffffe, which
//                        does not exist, outside any handler of GLFW's; with QUARNEL_X_DEFAULT_HANDLER
//                        set, first asks for Xlib's default error handler, XSetErrorHandler(NULL), as
//                        GLFW 3.3.7 and earlier do after each of their grabs
//   QUARNEL_X_WM_EXITS   once, right after an XQueryTree of the program's, the client whose window the
//                        root window's _NET_SUPPORTING_WM_CHECK names is killed (XKillClient), as a
//                        window manager that exits just then destroys its window
//   QUARNEL_X_HIDE_WM_CHECK  GLFW's own reads of the _NET_SUPPORTING_WM_CHECK property find none, so that
//                        a GLFW that aborts on a stale one goes on as one that copes does; quarnel's
//                        reads still find it. Reaches GLFW 3.3, which links Xlib
//   QUARNEL_PAUSE_AT_LOAD  FILE: at the first glXGetProcAddress, makes FILE.paused and holds the run
//                        until FILE exists (at most 20 s), so that another client can look at the window
//   QUARNEL_INTERRUPTING_HANDLER  at the first glXGetProcAddress, a SIGUSR1 handler of the shim's that
//                        does nothing, installed without SA_RESTART, so that a call it interrupts fails
//                        with EINTR
//   QUARNEL_C11_RESULT FILE: at the first glXGetProcAddress, a C11 thread (thrd_create) that returns
//                        42 is joined, and FILE gets what thrd_join gave as its result
//   QUARNEL_EARLY_HANDLER  as the shim is loaded, before the program's main, a SIGSEGV handler of the
//                        shim's, which writes "shim: the earlier handler ran" and exits with status 3
//   QUARNEL_COUNT_THREADS FILE: the shim defines pthread_create, as a tool that watches thread starts
//                        does, and passes each call on to the next definition; at exit it writes to FILE
//                        how many calls came through it
//   QUARNEL_SIGNAL_CALLS FILE: at the first glXGetProcAddress, on a thread of its own, asks what a library
//                        gets of the C library's signal state functions, and writes to FILE a line for
//                        each answer: whether SIGABRT is blocked once pthread_sigmask blocked it, and
//                        once sigprocmask blocked it; what sigaltstack through a bad pointer fails with;
//                        and, for pthread_sigmask, sigprocmask, sigaltstack and exit, whether the process
//                        binds the name to a function of the program's (rather than the C library's, or
//                        a sanitizer's in front of it); then, whether the alternate stack that the
//                        thread installed itself is still in place as the thread ends, and whether
//                        the one that another thread was started with is
//   QUARNEL_WATCH_WAITS  FILE: the shim watches pthread_cond_clockwait and timer_delete, and at exit writes
//                        to FILE the count of waits until a time of the monotonic clock, whether a timer
//                        was deleted, and the longest (in ms) that a wait which ended at its own time had
//                        run on past the first timer_delete
//   QUARNEL_FORK_THREAD  FILE: at the first pthread_create (the driver's, as the window is made), a child
//                        process is forked, starts a thread, and writes to FILE how many threads it has
//                        gained since before that (/proc/self/status); the parent waits for it
//   QUARNEL_NO_TIMERS    1: every timer_create fails with EAGAIN, as where a sandbox or the limit of
//                        pending signals refuses timers
//   QUARNEL_X_DESTROY_AT_SEND  1: another client destroys the window that the first XSendEvent of the
//                        program's (or of a GLFW that links Xlib) goes to, just before it is sent
//   QUARNEL_X_FOCUS      once glfwCreateWindow has made the window, asks the server for its focus
//                        (XSetInputFocus, then XSync), as GLFW 3.3.0 does whether or not the window is
//                        viewable
//   QUARNEL_GLX_PRINT    TEXT: writes on standard output as drivers do: "TEXT write" and, through stdio,
//                        "TEXT printf" (left in stdio's buffer, which the exit flushes) at the first
//                        glXGetProcAddress, and "TEXT terminate" as glfwTerminate begins
//   QUARNEL_GLX_SPAWN    COMMAND: at glGetString(GL_VERSION), runs COMMAND through /bin/sh and waits for
//                        it, as a driver runs a helper program
//   QUARNEL_KILL_SERVER  PID@POINT: kills the X server PID, and waits until it is gone, at POINT of the
//                        run: "create" as glfwCreateWindow begins, "load" at the first glXGetProcAddress
//                        (the context is current then), "terminate" as glfwTerminate begins, or
//                        "reply:N" at the Nth wait for a reply of the server's (xcb_wait_for_reply,
//                        xcb_wait_for_reply64, xcb_request_check: Xlib's, GLFW's and the driver's GLX
//                        requests alike) since glfwCreateWindow began, its request sent
//   QUARNEL_REPLY_LOG    a file that gets a line "reply N" for each of those waits
//
// Everything else is passed to the real function. The three GLFW calls are passed through to the real
// GLFW; preloaded after the fake GLFW, the shim leaves them to the fake.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakes/unescape.hpp"

extern "C" {
using Proc = void (*)();
using GetString = const unsigned char* (*)(unsigned int);
}

namespace shim {

// A fault in a function whose name is long once demangled, over 600 characters, as libLLVM's are.
// Exported, as the driver's functions are, so that the report names it from the dynamic symbols.
template <typename... Types>
[[gnu::noinline, gnu::visibility("default")]] void faultInALongName(volatile int* at) {
  *at = static_cast<int>(sizeof...(Types));
}
using Names = std::vector<std::pair<std::string, std::vector<std::string>>>;
constexpr auto longNamed = &faultInALongName<Names, std::vector<Names>, std::pair<Names, std::string>>;

// A name nested 140 levels deep, over 1000 bytes mangled, whose demangling takes over 150 KiB of stack.
template <typename Type>
struct Nest {};
template <int Depth>
struct Nested {
  using type = Nest<typename Nested<Depth - 1>::type>;
};
template <>
struct Nested<0> {
  using type = int;
};
constexpr int deepNesting = 140;
constexpr auto nestedNamed = &faultInALongName<Nested<deepNesting>::type>;

}  // namespace shim

namespace {

constexpr unsigned int glVersion = 0x1F02;

const char* setting(const char* name) { return std::getenv(name); }

// A setting of the form BEFORE@AFTER (or another separator), split at the separator's first place
// (AFTER empty where there is none), or nothing where it is unset. Views of the environment, made
// without memory: the report's own writes read QUARNEL_GLX_FAULT this way.
struct SplitSetting {
  std::string_view before;
  std::string_view after;
};
std::optional<SplitSetting> splitSetting(const char* name, char separator = '@') {
  const char* const value = setting(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view whole = value;
  const std::size_t at = whole.find(separator);
  if (at == std::string_view::npos) return SplitSetting{.before = whole, .after = {}};
  return SplitSetting{.before = whole.substr(0, at), .after = whole.substr(at + 1)};
}

bool dropped(std::string_view name) {
  const char* list = setting("QUARNEL_GLX_DROP");
  std::istringstream names(list != nullptr ? list : "");
  for (std::string each; std::getline(names, each, ',');)
    if (each == name) return true;
  return false;
}

void record(const char* name) {
  static FILE* log = [] {
    const char* path = setting("QUARNEL_GLX_LOG");
    return path != nullptr ? std::fopen(path, "w") : nullptr;
  }();
  if (log == nullptr) return;
  std::fprintf(log, "%s\n", name);
  std::fflush(log);
}

// Kills the server named by QUARNEL_KILL_SERVER when `point` is the one it names, once.
void killServerAt(std::string_view point) {
  const std::optional<SplitSetting> set = splitSetting("QUARNEL_KILL_SERVER");
  if (!set || set->after != point) return;
  static bool killed = false;
  if (std::exchange(killed, true)) return;
  const std::string pid(set->before);
  kill(std::stoi(pid), SIGKILL);
  // Gone once it is a zombie or reaped: its sockets are closed then.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string number, name, state;
    if (!(stat >> number >> name >> state) || state == "Z") return;
    usleep(10000);
  }
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The waits for a reply counted since glfwCreateWindow began, or -1 before it.
std::atomic<int> repliesWaitedFor{-1};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Before a wait for a reply: the log's line, and the kill where QUARNEL_KILL_SERVER names this wait.
void waitingForAReply() {
  if (repliesWaitedFor.load() < 0) return;
  const int count = ++repliesWaitedFor;
  static FILE* log = [] {
    const char* path = setting("QUARNEL_REPLY_LOG");
    return path != nullptr ? std::fopen(path, "w") : nullptr;
  }();
  if (log != nullptr) {
    std::fprintf(log, "reply %d\n", count);
    std::fflush(log);
  }
  killServerAt("reply:" + std::to_string(count));
}

Proc realGetProcAddress(const unsigned char* name) {
  static const auto getProcAddress = real<Proc (*)(const unsigned char*)>("glXGetProcAddress");
  return getProcAddress(name);
}

GetString realGetString = nullptr;

// Never met: keeps the compiler from seeing a recursion without end, and a write to a null page.
volatile int bottom = -1;               // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::uintptr_t nearNull = 16;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

[[gnu::noinline]] int deeper(int depth) {
  volatile char room[4096];
  room[0] = static_cast<char>(depth);
  if (depth == bottom) return 0;
  return deeper(depth + 1) + room[0];
}

// Set once the shim has faulted, so that the report's own steps may fail (QUARNEL_REPORT_STEP).
std::atomic<bool> faulted{false};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

volatile std::uintptr_t badTarget = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The bad call is the function's last instruction, as a call that never returns is: its return
// address is past the function's end, where the next function's code begins, so only the address
// stepped back into the call names the caller.
typedef void (*NeverReturns)() __attribute__((noreturn));  // NOLINT(modernize-use-using): no using takes it
[[noreturn, gnu::noinline]] void callThrough(std::uintptr_t target) {
  badTarget = target;
  reinterpret_cast<NeverReturns>(badTarget)();
}

// Overwrites its own frame record, the saved frame pointer and the return address, as a stray write
// of a driver's does, then faults: the unwinder finds garbage where the caller should be.
[[gnu::noinline, gnu::optimize("no-omit-frame-pointer")]] void smashAndFault() {
  auto* const record = static_cast<volatile std::uintptr_t*>(__builtin_frame_address(0));
  record[0] = 0x414141414141;
  record[1] = 0x414141414141;
  *reinterpret_cast<volatile int*>(nearNull) = 1;
}

void fault(std::string_view kind) {
  faulted = true;
  if (kind == "null-call") {
    callThrough(0);
  } else if (kind == "bad-call") {
    callThrough(0x10);
  } else if (kind == "wild-call") {
    // An address of user space that no mapping comes near, with the address space laid out at random or
    // not (the sanitizers' runtime of Debian 13 runs the program without it, and puts libLLVM where
    // 0x7f4141414141 falls inside it).
    callThrough(0x414141414141);
  } else if (kind == "non-canonical") {
    badTarget = static_cast<std::uintptr_t>(0x4141414141414140ULL);
    *reinterpret_cast<volatile int*>(badTarget) = 1;  // NOLINT(performance-no-int-to-ptr)
  } else if (kind == "long-name") {
    shim::longNamed(reinterpret_cast<volatile int*>(nearNull));
  } else if (kind == "nested-name") {
    shim::nestedNamed(reinterpret_cast<volatile int*>(nearNull));
  } else if (kind == "smashed") {
    smashAndFault();
  } else if (kind.starts_with("sent-")) {
    const std::string_view name = kind.substr(5);
    const int signal = name == "segv"  ? SIGSEGV
                       : name == "bus" ? SIGBUS
                       : name == "ill" ? SIGILL
                       : name == "fpe" ? SIGFPE
                                       : SIGABRT;
    kill(getpid(), signal);
    pause();
  } else if (kind == "segv") {
    *reinterpret_cast<volatile int*>(nearNull) = 1;
  } else if (kind == "bus") {
    char path[] = "/tmp/quarnel-bus.XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    const auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0));
    static_cast<void>(page[0]);
  } else if (kind == "overflow") {
    static_cast<void>(deeper(0));
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "dead-renderer") {
    // A renderer in a process of its own, reached through a socket, that has died: the driver's next
    // write meets the closed socket, and the driver aborts where the write fails.
    std::array<int, 2> ends{};
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data());
    close(ends[1]);
    // Twice, as a driver tries again: every write into it fails so, the second too.
    constexpr char command = 1;
    const bool first = write(ends[0], &command, 1) < 0 && errno == EPIPE;
    if (first && write(ends[0], &command, 1) < 0 && errno == EPIPE) std::abort();
  } else if (kind == "ill") {
    raise(SIGILL);
  } else if (kind == "fpe") {
    raise(SIGFPE);
  }
}

// The thread that faults later, joined at exit.
pthread_t racing{};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// QUARNEL_GLX_FAULT is KIND@WHERE, WHERE empty where it names no thread.
std::optional<SplitSetting> faultSetting() { return splitSetting("QUARNEL_GLX_FAULT"); }

// The meeting of a thread that faults with the main thread (reporting-thread, losing-thread,
// answered-thread): where each is.
struct Meeting {
  std::atomic<pid_t> faulter{0};
  std::atomic<bool> faulterReports{false};  // its report asks for names
  std::atomic<bool> faulterWaits{false};    // it waits for the end
  std::atomic<bool> mainWaits{false};       // the main thread waits for the end, or writes the line
  std::atomic<bool> terminating{false};     // glfwTerminate has begun
};
Meeting meeting;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool onTheMainThread() { return gettid() == getpid(); }

// Waits until `flag` is set, 10 s at most; never through nanosleep, which the meeting watches.
void awaitFlag(const std::atomic<bool>& flag) {
  constexpr timespec aMillisecond{.tv_sec = 0, .tv_nsec = 1'000'000};
  for (int i = 0; i < 10000 && !flag; ++i) clock_nanosleep(CLOCK_MONOTONIC, 0, &aMillisecond, nullptr);
}

enum class Place { none, reportingThread, losingThread, answeredThread };

// Which of the meeting's threads QUARNEL_GLX_FAULT names, if any. Without memory: the report's own
// writes come here.
Place meetingPlace() {
  const std::string_view where = faultSetting().value_or(SplitSetting{}).after;
  return where == "reporting-thread"  ? Place::reportingThread
         : where == "losing-thread"   ? Place::losingThread
         : where == "answered-thread" ? Place::answeredThread
                                      : Place::none;
}

// Starts the meeting's thread, which faults as QUARNEL_GLX_FAULT says.
pthread_t startTheFaulter() {
  static std::string_view kind;
  kind = faultSetting().value_or(SplitSetting{}).before;
  pthread_t thread{};
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        meeting.faulter = gettid();
        fault(kind);
        return nullptr;
      },
      nullptr);
  return thread;
}

// QUARNEL_GLX_FAULT's fault, where it says.
void faultAsSet() {
  const std::optional<SplitSetting> set = faultSetting();
  if (!set) return;
  static std::string_view kind;
  kind = set->before;
  const std::string_view where = set->after;
  if (where.empty()) {
    fault(kind);
  } else if (where == "thread") {
    std::thread([] { fault(kind); }).join();
  } else if (where == "two-threads") {
    static std::atomic<int> ready{0};
    auto both = [] {
      ++ready;
      while (ready < 2) {
      }
      fault(kind);
    };
    std::thread first(both);
    std::thread second(both);
    first.join();
    second.join();
  } else if (where == "masked-thread") {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGSYS);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread([] { fault(kind); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    thread.join();
  } else if (where == "c11-thread") {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    constexpr std::size_t kernelSetSize = _NSIG / 8;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, kernelSetSize);
    thrd_t thread;
    const int made = thrd_create(
        &thread,
        [](void*) {
          fault(kind);
          return 0;
        },
        nullptr);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, kernelSetSize);
    if (made == thrd_success) thrd_join(thread, nullptr);
  } else if (where == "key-destructor" || where == "thread-local-destructor") {
    // A thread whose end faults: the C library runs a thread's pthread_key destructors, and C++ the
    // destructors of its thread_local objects, once the thread's start has returned.
    static pthread_key_t key{};
    static bool byKey = false;
    byKey = where == "key-destructor";
    if (byKey) pthread_key_create(&key, [](void*) { fault(kind); });
    std::thread([] {
      struct FaultsAtTheEnd {
        FaultsAtTheEnd(const FaultsAtTheEnd&) = delete;
        FaultsAtTheEnd& operator=(const FaultsAtTheEnd&) = delete;
        FaultsAtTheEnd() = default;
        ~FaultsAtTheEnd() { fault(kind); }
      };
      if (byKey) {
        pthread_setspecific(key, &key);
      } else {
        thread_local const FaultsAtTheEnd atTheEnd;
        static_cast<void>(&atTheEnd);
      }
    }).join();
  } else if (where == "cancelled-thread") {
    std::thread([] {
      // Deferred: it acts at the thread's next cancellation point, which the fault comes before.
      pthread_cancel(pthread_self());
      fault(kind);
    }).join();
  } else if (where == "small-stack-thread" || (where.starts_with("raw-") && where.ends_with("-stack-thread"))) {
    static bool raw = false;
    static std::size_t size = 0;
    raw = where.starts_with("raw-");
    constexpr std::size_t small = 8192;
    constexpr std::size_t medium = std::size_t{32} * 1024;
    constexpr std::size_t large = std::size_t{160} * 1024;
    size = where == "raw-large-stack-thread" ? large : where == "raw-medium-stack-thread" ? medium : small;
    std::thread([] {
      const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      auto* const base = static_cast<char*>(
          mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
      mprotect(base, page, PROT_NONE);
      stack_t own{};
      own.ss_sp = base + page;
      own.ss_size = size;
      stack_t told{};
      if (raw) {
        syscall(SYS_sigaltstack, &own, nullptr);
        syscall(SYS_sigaltstack, nullptr, &told);
      } else {
        sigaltstack(&own, nullptr);
        sigaltstack(nullptr, &told);
      }
      if (told.ss_sp != own.ss_sp || told.ss_size != own.ss_size)
        std::fprintf(stderr, "shim: the thread's alternate stack is not its own\n");
      fault(kind);
    }).join();
  } else if (where == "child" || where == "vfork-child") {
    const pid_t child = where == "child" ? fork() : vfork();
    if (child == 0) {
      fault(kind);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int expected = kind == "abort" ? SIGABRT : kind == "bus" ? SIGBUS : SIGSEGV;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != expected)
      std::fprintf(stderr, "shim: the child ended with status 0x%x\n", static_cast<unsigned>(status));
  } else if (where == "reporting-thread") {
    pthread_detach(startTheFaulter());
    awaitFlag(meeting.faulterReports);
  } else if (where.starts_with("racing-thread:")) {
    static long delay = 0;
    delay = std::stol(std::string(where.substr(where.find(':') + 1)));
    pthread_create(
        &racing, nullptr,
        [](void*) -> void* {
          usleep(static_cast<useconds_t>(delay));
          fault(kind);
          return nullptr;
        },
        nullptr);
    std::atexit([] { pthread_join(racing, nullptr); });
  }
}

bool faultsAt(std::string_view point) {
  const char* const at = setting("QUARNEL_GLX_FAULT_AT");
  return point == (at != nullptr ? at : "version");
}

extern "C" const unsigned char* shimGetString(unsigned int name) {
  if (name != glVersion) return realGetString(name);
  if (const char* const command = setting("QUARNEL_GLX_SPAWN")) {
    const int status = std::system(command);
    if (status != 0)
      std::fprintf(stderr, "shim: the helper program ended with status 0x%x (%s)\n", static_cast<unsigned>(status),
                   std::strerror(errno));
  }
  if (faultsAt("version")) faultAsSet();
  if (setting("QUARNEL_GLX_VERSION") == nullptr) return realGetString(name);
  static const std::string version = fakes::unescape(setting("QUARNEL_GLX_VERSION"));
  if (version == "(null)") return nullptr;
  return reinterpret_cast<const unsigned char*>(version.c_str());
}

}  // namespace

// QUARNEL_X_BAD_REQUEST's request, once, at `point`.
void badRequest(std::string_view point) {
  static bool made = false;
  const char* const at = setting("QUARNEL_X_BAD_REQUEST");
  if (at == nullptr || (std::string_view(at) == "terminate") != (point == "terminate") || std::exchange(made, true))
    return;
  using Display = struct _XDisplay;
  using ErrorHandler = int (*)(Display*, void*);
  if (setting("QUARNEL_X_DEFAULT_HANDLER") != nullptr) {
    // Bound as any library's call is: to the program's own where the program exports one.
    const auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(RTLD_DEFAULT, "XSetErrorHandler"));
    setHandler(nullptr);
  }
  Display* const display = real<Display* (*)()>("glXGetCurrentDisplay")();
  real<void (*)(Display*, unsigned long)>("glXDestroyPixmap")(display, 0x3ffffe);
  real<int (*)(Display*, int)>("XSync")(display, 0);
}

// QUARNEL_PAUSE_AT_LOAD's hold, once.
void pauseAtLoad() {
  static bool held = false;
  const char* const resume = setting("QUARNEL_PAUSE_AT_LOAD");
  if (resume == nullptr || std::exchange(held, true)) return;
  std::ofstream(std::string(resume) + ".paused").put('\n');
  for (int i = 0; i < 10000 && access(resume, F_OK) != 0; ++i) usleep(2000);
}

// QUARNEL_GLX_PRINT's text on descriptor 1, with `how` after it, written at once or through stdio.
void printOnStandardOutput(std::string_view how) {
  const char* const text = setting("QUARNEL_GLX_PRINT");
  if (text == nullptr) return;
  if (how == "printf") {
    std::printf("%s printf\n", text);
    return;
  }
  const std::string line = std::string(text) + " " + std::string(how) + "\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
}

// The program's SIGSEGV handler, to which the shim's passes every signal on (QUARNEL_CHAIN_HANDLER).
struct sigaction chained = {};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// What a handler that passes the signal on as a plain handler of one argument leaves in the registers
// of the info and the context (QUARNEL_CHAIN_HANDLER plain-junk, plain-unmapped, plain-stack): bytes
// that are no signal's, an address where nothing is mapped, or bytes that are no signal's in the
// handler's own frame, right above the program's handler, where the signal's own frame would be.
std::array<unsigned char, 8192> junk{};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
void* leftInTheRegisters = nullptr;      // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void chainTheHandler() {
  const char* const how = setting("QUARNEL_CHAIN_HANDLER");
  if (how == nullptr) return;
  struct sigaction mine = {};
  if (std::string_view(how).starts_with("plain-")) {
    junk.fill(0x41);
    constexpr std::uintptr_t unmapped = 0x10;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    leftInTheRegisters = std::string_view(how) == "plain-junk" ? junk.data() : reinterpret_cast<void*>(unmapped);
    if (std::string_view(how) == "plain-stack") {
      mine.sa_sigaction = [](int signal, siginfo_t*, void*) {
        std::array<unsigned char, 4096> own{};
        own.fill(0x41);
        chained.sa_sigaction(signal, reinterpret_cast<siginfo_t*>(own.data()), own.data());  // NOLINT
        static_cast<void>(*static_cast<volatile unsigned char*>(own.data()));
      };
    } else {
      mine.sa_sigaction = [](int signal, siginfo_t*, void*) {
        chained.sa_sigaction(signal, static_cast<siginfo_t*>(leftInTheRegisters), leftInTheRegisters);
      };
    }
  } else {
    mine.sa_sigaction = [](int signal, siginfo_t* info, void* context) { chained.sa_sigaction(signal, info, context); };
  }
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGSEGV, &mine, &chained);
}

// The process's address space in kB, as /proc/self/status tells it.
long addressSpace() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  return -1;
}

// QUARNEL_INTERRUPTING_HANDLER: a SIGUSR1 handler that does nothing, without SA_RESTART, so that a call
// it interrupts fails with EINTR.
void installAnInterruptingHandler() {
  if (setting("QUARNEL_INTERRUPTING_HANDLER") == nullptr) return;
  struct sigaction interrupting = {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  sigaction(SIGUSR1, &interrupting, nullptr);
}

// QUARNEL_C11_RESULT: a C11 thread that returns 42, and what thrd_join gives for it.
void joinAC11Thread() {
  const char* const file = setting("QUARNEL_C11_RESULT");
  if (file == nullptr) return;
  constexpr int answer = 42;
  thrd_t thread{};
  int result = -1;
  const thrd_start_t answering = [](void*) { return answer; };
  if (thrd_create(&thread, answering, nullptr) == thrd_success) thrd_join(thread, &result);
  std::ofstream(file) << result << "\n";
}

// QUARNEL_ALARMS: a SIGALRM handler of the shim's, and a timer of its own (timer_create, which alarm
// and setitimer leave alone) that sends SIGALRM every millisecond, as a library's profiler or watchdog
// does.
void startTheAlarms() {
  if (setting("QUARNEL_ALARMS") == nullptr) return;
  struct sigaction nothing = {};
  nothing.sa_handler = [](int) {};
  nothing.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &nothing, nullptr);
  sigevent alarms{};
  alarms.sigev_notify = SIGEV_SIGNAL;
  alarms.sigev_signo = SIGALRM;
  timer_t timer{};
  constexpr long millisecond = 1'000'000;
  itimerspec every{};
  every.it_value.tv_nsec = millisecond;
  every.it_interval.tv_nsec = millisecond;
  if (timer_create(CLOCK_MONOTONIC, &alarms, &timer) == 0) timer_settime(timer, 0, &every, nullptr);
}

// QUARNEL_IDLE_THREADS's threads.
void startIdleThreads() {
  // COUNT:FILE
  const std::optional<SplitSetting> set = splitSetting("QUARNEL_IDLE_THREADS", ':');
  if (!set) return;
  const std::size_t count = std::stoul(std::string(set->before));
  const std::string file(set->after);
  static std::atomic<std::size_t> started{0};
  static std::atomic<bool> done{false};
  pthread_attr_t defaults;
  pthread_getattr_default_np(&defaults);
  std::size_t stackSize = 0;
  std::size_t guardSize = 0;
  pthread_attr_getstacksize(&defaults, &stackSize);
  pthread_attr_getguardsize(&defaults, &guardSize);
  std::vector<pthread_t> threads(count);
  auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    long lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
  };
  const long mappedBefore = mappings();
  const long before = addressSpace();
  for (pthread_t& thread : threads) {
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          ++started;
          while (!done) usleep(1000);
          return nullptr;
        },
        nullptr);
  }
  while (started < count) usleep(1000);
  const long after = addressSpace();
  // The C library maps each thread's stack and its guard.
  const long mappedBeyond = mappings() - mappedBefore - (2 * static_cast<long>(count));
  const long stacks = static_cast<long>(count * (stackSize + guardSize) / 1024);
  std::ofstream out(file);
  out << after - before - stacks << "\n";
  done = true;
  for (const pthread_t& thread : threads) pthread_join(thread, nullptr);
  const long joined = addressSpace();
  out << joined - before << "\n";
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread{};
    void* (*const nothing)(void*) = [](void*) -> void* { return nullptr; };
    pthread_create(&thread, nullptr, nothing, nullptr);
    pthread_join(thread, nullptr);
  }
  out << addressSpace() - joined << "\n" << mappedBeyond << "\n";
  // As many creations that fail, each asking for a stack larger than any address space.
  pthread_attr_t tooLarge;
  pthread_attr_init(&tooLarge);
  pthread_attr_setstacksize(&tooLarge, std::size_t{1} << 62U);
  const long unfailed = addressSpace();
  long failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread{};
    void* (*const nothing)(void*) = [](void*) -> void* { return nullptr; };
    if (pthread_create(&thread, &tooLarge, nothing, nullptr) != 0)
      ++failed;
    else
      pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&tooLarge);
  out << failed << " " << addressSpace() - unfailed << "\n";
}

namespace {

// The next definitions of the functions the shim defines in front of the C library's, looked up as the
// shim is loaded, and the calls that came through.
using CreateAThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using CreateATimer = int (*)(clockid_t, sigevent*, timer_t*);
using DeleteATimer = int (*)(timer_t);
using WaitUntil = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
struct Watched {
  CreateAThread pthreadCreate = nullptr;
  CreateATimer timerCreate = nullptr;
  DeleteATimer timerDelete = nullptr;
  WaitUntil condClockwait = nullptr;
  std::atomic<long> pthreadCreateCalls{0};
  // QUARNEL_WATCH_WAITS: the waits on a condition until a time of the monotonic clock (the visibility
  // watch's), when the first timer was deleted (the end of the window's creation, where the watch's
  // timer goes), in nanoseconds of that clock, and the longest that a wait ran on to its own time past
  // that, in nanoseconds.
  std::atomic<long> monotonicWaits{0};
  std::atomic<long long> stoppedAt{0};
  std::atomic<long long> longestPastTheStop{0};
};
Watched watched;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

[[gnu::constructor]] void lookUpTheWatchedFunctions() {
  watched.pthreadCreate = reinterpret_cast<CreateAThread>(dlsym(RTLD_NEXT, "pthread_create"));
  watched.timerCreate = reinterpret_cast<CreateATimer>(dlsym(RTLD_NEXT, "timer_create"));
  watched.timerDelete = reinterpret_cast<DeleteATimer>(dlsym(RTLD_NEXT, "timer_delete"));
  watched.condClockwait = reinterpret_cast<WaitUntil>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
}

long long nanoseconds(const timespec& time) { return (time.tv_sec * 1'000'000'000LL) + time.tv_nsec; }

// QUARNEL_EARLY_HANDLER: a SIGSEGV handler of the shim's from the moment the shim is loaded, before the
// program's main, as a library's constructor or a preloaded library installs one.
[[gnu::constructor]] void installAnEarlyHandler() {
  if (std::getenv("QUARNEL_EARLY_HANDLER") == nullptr) return;
  struct sigaction early = {};
  early.sa_handler = [](int) {
    constexpr std::string_view said = "shim: the earlier handler ran\n";
    static_cast<void>(syscall(SYS_write, STDERR_FILENO, said.data(), said.size()));
    _exit(3);
  };
  sigemptyset(&early.sa_mask);
  sigaction(SIGSEGV, &early, nullptr);
}

[[gnu::destructor]] void tellTheWatchedCalls() {
  if (const char* const file = std::getenv("QUARNEL_COUNT_THREADS"))
    std::ofstream(file) << watched.pthreadCreateCalls << "\n";
  if (const char* const file = std::getenv("QUARNEL_WATCH_WAITS")) {
    std::ofstream(file) << watched.monotonicWaits << " " << (watched.stoppedAt != 0 ? "stopped" : "never stopped")
                        << " " << watched.longestPastTheStop / 1'000'000 << "\n";
  }
}

}  // namespace

// The alternate stack in place as a thread that asked for it ended past its start (in its
// thread-specific data's destructor), null where it had none.
std::atomic<void*> stackAtTheEnd{nullptr};
void noteTheStackAtTheEnd() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, [](void* /*value*/) {
      stack_t now{};
      sigaltstack(nullptr, &now);
      stackAtTheEnd.store((now.ss_flags & SS_DISABLE) != 0 ? nullptr : now.ss_sp);
    });
    return made;
  }();
  pthread_setspecific(key, &key);
}

// QUARNEL_SIGNAL_CALLS's answers, on a thread of the shim's own, as a library that starts its own.
void askTheSignalStateFunctions() {
  const char* const file = std::getenv("QUARNEL_SIGNAL_CALLS");
  if (file == nullptr) return;
  std::thread([file] {
    std::ofstream out(file);
    auto blockedBy = [](int (*change)(int, const sigset_t*, sigset_t*)) {
      sigset_t abort{};
      sigemptyset(&abort);
      sigaddset(&abort, SIGABRT);
      sigset_t before{};
      change(SIG_BLOCK, &abort, &before);
      sigset_t now{};
      change(SIG_BLOCK, nullptr, &now);
      change(SIG_SETMASK, &before, nullptr);
      return sigismember(&now, SIGABRT) == 1 ? "blocked" : "not blocked";
    };
    out << "pthread_sigmask: SIGABRT " << blockedBy(pthread_sigmask) << "\n";
    out << "sigprocmask: SIGABRT " << blockedBy(sigprocmask) << "\n";
    errno = 0;
    const int result = sigaltstack(reinterpret_cast<const stack_t*>(0x10), nullptr);  // NOLINT
    out << "sigaltstack through a bad pointer: " << result << " " << (errno == EFAULT ? "EFAULT" : "another errno")
        << "\n";
    // The program is the first object the dynamic linker lists.
    void* program = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* first) {
          *static_cast<void**>(first) = reinterpret_cast<void*>(info->dlpi_addr);  // NOLINT
          return 1;
        },
        &program);
    for (const char* name : {"pthread_sigmask", "sigprocmask", "sigaltstack", "exit"}) {
      Dl_info bound{};
      const bool programs = dladdr(dlsym(RTLD_DEFAULT, name), &bound) != 0 && bound.dli_fbase == program;
      out << name << ": " << (programs ? "the program's" : "not the program's") << "\n";
    }
  }).join();
  // A thread with an alternate stack of its own, as a coroutine library or a language runtime installs
  // one, left in place until the thread's end (which a sanitizer's thread end unmaps); then one that
  // keeps the stack it was started with.
  void* own = nullptr;
  std::thread([&own] {
    constexpr std::size_t size = 64 * 1024;
    own = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    stack_t installed{};
    installed.ss_sp = own;
    installed.ss_size = size;
    if (own != MAP_FAILED && sigaltstack(&installed, nullptr) == 0) noteTheStackAtTheEnd();
  }).join();
  const bool ownAtTheEnd = own != MAP_FAILED && stackAtTheEnd.exchange(nullptr) == own;
  void* given = nullptr;
  std::thread([&given] {
    stack_t started{};
    sigaltstack(nullptr, &started);
    given = started.ss_sp;
    noteTheStackAtTheEnd();
  }).join();
  const bool givenAtTheEnd = given != nullptr && stackAtTheEnd.load() == given;
  std::ofstream(file, std::ios::app) << "the thread's own alternate stack at its end: "
                                     << (ownAtTheEnd ? "its own" : "another") << "\n"
                                     << "the alternate stack that a thread started with, at its end: "
                                     << (givenAtTheEnd ? "still in place" : "gone") << "\n";
}

extern "C" Proc glXGetProcAddress(const unsigned char* name) {
  static bool first = true;
  if (std::exchange(first, false)) {
    printOnStandardOutput("write");
    printOnStandardOutput("printf");
    chainTheHandler();
    startTheAlarms();
    installAnInterruptingHandler();
    joinAC11Thread();
    startIdleThreads();
    askTheSignalStateFunctions();
  }
  killServerAt("load");
  pauseAtLoad();
  badRequest("load");
  const char* text = reinterpret_cast<const char*>(name);
  record(text);
  if (dropped(text)) return nullptr;
  Proc real = realGetProcAddress(name);
  if (std::strcmp(text, "glGetString") == 0 &&
      (setting("QUARNEL_GLX_VERSION") != nullptr || setting("QUARNEL_GLX_FAULT") != nullptr ||
       setting("QUARNEL_GLX_SPAWN") != nullptr)) {
    realGetString = reinterpret_cast<GetString>(real);
    return reinterpret_cast<Proc>(&shimGetString);
  }
  return real;
}

extern "C" Proc glXGetProcAddressARB(const unsigned char* name) { return glXGetProcAddress(name); }

// A tool's own pthread_create, in front of the C library's: the program's passes every thread on to it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  if (++watched.pthreadCreateCalls == 1) {
    if (const char* const file = setting("QUARNEL_FORK_THREAD")) {
      // A child of the first thread's creation (the driver's, as the window is made) starts a thread of
      // its own, and tells how many threads it has then.
      const pid_t child = fork();
      if (child == 0) {
        auto threads = [] {
          std::ifstream status("/proc/self/status");
          for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:")) return std::stol(line.substr(line.find_first_not_of(" \t", 8)));
          return -1L;
        };
        const long before = threads();
        // The program's pthread_create, as a library's call binds to it.
        const auto create = reinterpret_cast<CreateAThread>(dlsym(RTLD_DEFAULT, "pthread_create"));
        pthread_t own{};
        create(
            &own, nullptr,
            [](void*) -> void* {
              pause();
              return nullptr;
            },
            nullptr);
        std::ofstream(file) << threads() - before << "\n";
        _exit(0);
      }
      if (child > 0) waitpid(child, nullptr, 0);
    }
  }
  if (watched.pthreadCreate == nullptr)
    watched.pthreadCreate = reinterpret_cast<CreateAThread>(dlsym(RTLD_NEXT, "pthread_create"));
  return watched.pthreadCreate(thread, attributes, start, argument);
}

extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) noexcept {
  if (const char* refused = std::getenv("QUARNEL_NO_TIMERS"); refused != nullptr && std::strcmp(refused, "1") == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (watched.timerCreate == nullptr)
    watched.timerCreate = reinterpret_cast<CreateATimer>(dlsym(RTLD_NEXT, "timer_create"));
  return watched.timerCreate(clock, event, timer);
}

extern "C" int timer_delete(timer_t timer) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long never = 0;
  watched.stoppedAt.compare_exchange_strong(never, nanoseconds(now));
  if (watched.timerDelete == nullptr)
    watched.timerDelete = reinterpret_cast<DeleteATimer>(dlsym(RTLD_NEXT, "timer_delete"));
  return watched.timerDelete(timer);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                      const timespec* until) {
  if (watched.condClockwait == nullptr)
    watched.condClockwait = reinterpret_cast<WaitUntil>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
  const int result = watched.condClockwait(condition, mutex, clock, until);
  if (clock == CLOCK_MONOTONIC) {
    ++watched.monotonicWaits;
    const long long stopped = watched.stoppedAt.load();
    if (result == ETIMEDOUT && stopped != 0 && nanoseconds(*until) > stopped) {
      const long long past = nanoseconds(*until) - stopped;
      long long longest = watched.longestPastTheStop.load();
      while (past > longest && !watched.longestPastTheStop.compare_exchange_weak(longest, past)) {
      }
    }
  }
  return result;
}

// Xlib's allocations of a window's hints, which return null when memory runs out. GLFW 3.3 links Xlib
// and calls them through the shim; 3.4 and later take Xlib's functions from the library they open
// themselves, past it.
namespace {
void* xAllocation(const char* name) {
  const char* failing = setting("QUARNEL_X_ALLOC_FAIL");
  if (failing != nullptr && std::strcmp(failing, name) == 0) {
    record((std::string(name) + " failed").c_str());
    return nullptr;
  }
  return real<void* (*)()>(name)();
}

// Set by the slow library's constructor (QUARNEL_SLOW_LIBRARY), which then waits for good, holding the
// dynamic linker's lock.
std::atomic<bool> inTheSlowConstructor{false};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// QUARNEL_REPORT_STEP=locked, once: a thread loads the slow library, and this waits until its
// constructor runs, with the dynamic linker's lock held, which the real dladdr then waits for.
void holdTheDynamicLinkersLock() {
  static bool held = false;
  if (std::exchange(held, true)) return;
  const char* const library = setting("QUARNEL_SLOW_LIBRARY");
  if (library == nullptr) return;
  pthread_t loader{};
  pthread_create(
      &loader, nullptr,
      [](void* path) -> void* {
        dlopen(static_cast<const char*>(path), RTLD_NOW);
        return nullptr;
      },
      const_cast<char*>(library));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  pthread_detach(loader);
  awaitFlag(inTheSlowConstructor);
}

// QUARNEL_REPORT_STEP=exiting, once: a thread calls exit(0), as a library's may, and this waits until
// that thread waits for the end of the process (nanosleep), or 10 s.
std::atomic<pid_t> exiter{0};          // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> exiterWaits{false};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
void exitOnAnotherThread() {
  static bool started = false;
  if (std::exchange(started, true)) return;
  pthread_t thread{};
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        exiter = gettid();
        std::exit(0);
      },
      nullptr);
  pthread_detach(thread);
  awaitFlag(exiterWaits);
}

}  // namespace

// The slow library's constructor calls this, and never comes back.
extern "C" [[gnu::visibility("default")]] void quarnelShimInASlowConstructor() {
  inTheSlowConstructor = true;
  for (;;) pause();
}

// The report's own step, which QUARNEL_REPORT_STEP makes fail once the shim has faulted.
extern "C" int dladdr(const void* address, Dl_info* info) {
  static const auto real = reinterpret_cast<int (*)(const void*, Dl_info*)>(dlsym(RTLD_NEXT, "dladdr"));
  const Place place = meetingPlace();
  if (place == Place::reportingThread && gettid() == meeting.faulter && !meeting.faulterReports.exchange(true)) {
    awaitFlag(meeting.mainWaits);
  } else if (place == Place::losingThread && onTheMainThread() && meeting.terminating) {
    static bool started = false;
    if (!std::exchange(started, true)) {
      racing = startTheFaulter();
      std::atexit([] { pthread_join(racing, nullptr); });
      awaitFlag(meeting.faulterWaits);
    }
  }
  const char* const step = setting("QUARNEL_REPORT_STEP");
  // A report's own dladdr: once the shim has faulted, or once glfwTerminate has begun, after which a
  // fatal stop's report comes; the driver asks dladdr of its own before either.
  const bool reporting = faulted || meeting.terminating;
  if (step != nullptr && reporting && std::string_view(step) == "locked") holdTheDynamicLinkersLock();
  if (step != nullptr && reporting && std::string_view(step) == "exiting") exitOnAnotherThread();
  if (step != nullptr && faulted) {
    if (std::string_view(step) == "stuck-unalarmed") alarm(0);
    if (std::string_view(step).starts_with("stuck"))
      for (;;) pause();
    if (std::string_view(step) == "fault") *reinterpret_cast<volatile int*>(nearNull) = 2;
    static bool flooded = false;
    if (std::string_view(step) == "flooded" && !std::exchange(flooded, true)) {
      const pid_t parent = getpid();
      const pid_t child = fork();
      if (child == 0) {
        // As fast as it can: a child that yielded between its kills would wait a time slice for each
        // on a loaded machine, and the report's deadline would come first.
        for (int i = 0; i < 1000; ++i) kill(parent, SIGSEGV);
        _exit(0);
      }
      while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return real(address, info);
}

// The waits of a thread for the end of the run, which the meeting watches.
extern "C" int nanosleep(const timespec* duration, timespec* left) {
  if (gettid() == meeting.faulter) meeting.faulterWaits = true;
  if (gettid() == exiter) exiterWaits = true;
  if (onTheMainThread()) meeting.mainWaits = true;
  const int failed = clock_nanosleep(CLOCK_REALTIME, 0, duration, left);
  if (failed == 0) return 0;
  errno = failed;
  return -1;
}

// QUARNEL_EXIT_AT's thread, started once at `point`: its exit(0), 100 ms ahead of the main thread.
void exitOnAnotherThreadAt(std::string_view point) {
  const char* const at = setting("QUARNEL_EXIT_AT");
  static std::atomic<bool> started{false};
  if (at == nullptr || point != at || started.exchange(true)) return;
  static std::atomic<bool> exiting{false};
  std::thread([] {
    exiting = true;
    std::exit(0);
  }).detach();
  awaitFlag(exiting);
  constexpr timespec aWhile{.tv_sec = 0, .tv_nsec = 100'000'000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &aWhile, nullptr);
}

// The version line's write, which the meeting watches.
extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  const Place place = meetingPlace();
  const bool theLine = std::string_view(static_cast<const char*>(bytes), size).starts_with("OpenGL version: ");
  if (const char* const mark = setting("QUARNEL_LINE_MARK"); mark != nullptr && theLine && onTheMainThread()) {
    static bool made = false;
    if (!std::exchange(made, true)) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  if (theLine && onTheMainThread()) exitOnAnotherThreadAt("line");
  if (place != Place::none && onTheMainThread() && theLine) {
    meeting.mainWaits = true;
    static bool started = false;
    if (place == Place::answeredThread && !std::exchange(started, true)) {
      pthread_detach(startTheFaulter());
      awaitFlag(meeting.faulterWaits);
    }
  }
  return static_cast<ssize_t>(syscall(SYS_write, fd, bytes, size));
}

// QUARNEL_X_WM_EXITS's XQueryTree. Xlib's types as the program's calls pass them.
extern "C" int XQueryTree(struct _XDisplay* display, unsigned long window, unsigned long* root, unsigned long* parent,
                          unsigned long** children, unsigned int* count) {
  using Query =
      int (*)(struct _XDisplay*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*);
  static const auto query = real<Query>("XQueryTree");
  const int status = query(display, window, root, parent, children, count);
  static bool exited = false;
  if (setting("QUARNEL_X_WM_EXITS") == nullptr || std::exchange(exited, true)) return status;
  using Atom = unsigned long;
  const auto internAtom = real<Atom (*)(struct _XDisplay*, const char*, int)>("XInternAtom");
  const auto getProperty = real<int (*)(struct _XDisplay*, unsigned long, Atom, long, long, int, Atom, Atom*, int*,
                                        unsigned long*, unsigned long*, unsigned char**)>("XGetWindowProperty");
  const Atom check = internAtom(display, "_NET_SUPPORTING_WM_CHECK", 1);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  constexpr Atom anyType = 0;
  if (getProperty(display, window, check, 0, 1, 0, anyType, &type, &format, &items, &after, &value) == 0 &&
      items == 1 && value != nullptr) {
    const unsigned long named = *reinterpret_cast<const unsigned long*>(value);
    real<int (*)(struct _XDisplay*, unsigned long)>("XKillClient")(display, named);
    real<int (*)(struct _XDisplay*, int)>("XSync")(display, 0);
  }
  if (value != nullptr) real<int (*)(void*)>("XFree")(value);
  return status;
}

// QUARNEL_X_HIDE_WM_CHECK's property reads. Xlib's types as the calls pass them.
extern "C" int XGetWindowProperty(struct _XDisplay* display, unsigned long window, unsigned long property, long offset,
                                  long length, int remove, unsigned long wanted, unsigned long* type, int* format,
                                  unsigned long* items, unsigned long* after, unsigned char** value) {
  using Get = int (*)(struct _XDisplay*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*,
                      int*, unsigned long*, unsigned long*, unsigned char**);
  static const auto get = real<Get>("XGetWindowProperty");
  if (setting("QUARNEL_X_HIDE_WM_CHECK") != nullptr) {
    Dl_info caller{};
    const auto internAtom = real<unsigned long (*)(struct _XDisplay*, const char*, int)>("XInternAtom");
    if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
        std::strstr(caller.dli_fname, "libglfw") != nullptr &&
        property == internAtom(display, "_NET_SUPPORTING_WM_CHECK", 1)) {
      *type = 0;
      *format = 0;
      *items = 0;
      *after = 0;
      *value = nullptr;
      return 0;  // Success, and no such property
    }
  }
  return get(display, window, property, offset, length, remove, wanted, type, format, items, after, value);
}

// The waits for a reply of libxcb, which Xlib and the driver's GLX calls make (through the PLT, as
// any library's calls of another's), counted while the window is created.
extern "C" {
struct xcb_connection_t;
struct xcb_generic_error_t;
struct xcb_void_cookie_t {
  unsigned int sequence;
};

void* xcb_wait_for_reply(xcb_connection_t* c, unsigned int request, xcb_generic_error_t** e) {
  static const auto wait =
      real<void* (*)(xcb_connection_t*, unsigned int, xcb_generic_error_t**)>("xcb_wait_for_reply");
  waitingForAReply();
  return wait(c, request, e);
}

void* xcb_wait_for_reply64(xcb_connection_t* c, std::uint64_t request, xcb_generic_error_t** e) {
  static const auto wait =
      real<void* (*)(xcb_connection_t*, std::uint64_t, xcb_generic_error_t**)>("xcb_wait_for_reply64");
  waitingForAReply();
  return wait(c, request, e);
}

xcb_generic_error_t* xcb_request_check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  static const auto check = real<xcb_generic_error_t* (*)(xcb_connection_t*, xcb_void_cookie_t)>("xcb_request_check");
  waitingForAReply();
  return check(c, cookie);
}
}  // extern "C"

// QUARNEL_X_DESTROY_AT_SEND: another client destroys the window that an XSendEvent goes to, just
// before the event is sent, once: the sender's request then fails with BadWindow.
extern "C" int XSendEvent(void* display, unsigned long window, int propagate, long mask, void* event) {
  static const auto send = real<int (*)(void*, unsigned long, int, long, void*)>("XSendEvent");
  static std::atomic<bool> done{false};
  if (setting("QUARNEL_X_DESTROY_AT_SEND") != nullptr && !done.exchange(true)) {
    static const auto openDisplay = real<void* (*)(const char*)>("XOpenDisplay");
    static const auto destroyWindow = real<int (*)(void*, unsigned long)>("XDestroyWindow");
    static const auto sync = real<int (*)(void*, int)>("XSync");
    static const auto closeDisplay = real<int (*)(void*)>("XCloseDisplay");
    if (void* const other = openDisplay(nullptr)) {
      destroyWindow(other, window);
      sync(other, 0);
      closeDisplay(other);
    }
  }
  return send(display, window, propagate, mask, event);
}

extern "C" void* XAllocWMHints() { return xAllocation("XAllocWMHints"); }
extern "C" void* XAllocSizeHints() { return xAllocation("XAllocSizeHints"); }

extern "C" {
struct GLFWwindow;
struct GLFWmonitor;

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share) {
  killServerAt("create");
  if (faultsAt("create")) faultAsSet();
  static const auto create =
      real<GLFWwindow* (*)(int, int, const char*, GLFWmonitor*, GLFWwindow*)>("glfwCreateWindow");
  repliesWaitedFor = 0;
  GLFWwindow* const window = create(width, height, title, monitor, share);
  repliesWaitedFor = -1;
  if (window != nullptr && setting("QUARNEL_X_FOCUS") != nullptr) {
    using Display = struct _XDisplay;
    constexpr int revertToParent = 2;
    constexpr unsigned long currentTime = 0;
    Display* const display = real<Display* (*)()>("glfwGetX11Display")();
    const unsigned long handle = real<unsigned long (*)(GLFWwindow*)>("glfwGetX11Window")(window);
    real<int (*)(Display*, unsigned long, int, unsigned long)>("XSetInputFocus")(display, handle, revertToParent,
                                                                                 currentTime);
    real<int (*)(Display*, int)>("XSync")(display, 0);
  }
  return window;
}

void glfwTerminate() {
  meeting.terminating = true;
  if (const char* const mark = setting("QUARNEL_TERMINATE_MARK")) std::ofstream(mark).put('\n');
  printOnStandardOutput("terminate");
  killServerAt("terminate");
  exitOnAnotherThreadAt("terminate");
  if (faultsAt("terminate")) faultAsSet();
  badRequest("terminate");
  static const auto terminate = real<void (*)()>("glfwTerminate");
  terminate();
}
}  // extern "C"
