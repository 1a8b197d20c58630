// The signal path: the handler of the five fatal signals, the report stacks, and the start of every
// thread, through the one function of the C library's that the program defines in its place.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <threads.h>
#include <unistd.h>
#include <csignal>
#include <ctime>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "support/fatal.hpp"
#include "support/output.hpp"
#include "support/report.hpp"
#include "support/state.hpp"

namespace support {

namespace {

constexpr std::array fatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Unblocks `set` on the calling thread with the system call itself: inside a handler too, and past the
// program's own pthread_sigmask, whose C library function may not have been looked up yet.
void unblock(const sigset_t& set) noexcept {
  constexpr std::size_t kernelSetSize = _NSIG / 8;
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, nullptr, kernelSetSize);
}

void unblockFatalSignals() noexcept {
  sigset_t fatal{};
  sigemptyset(&fatal);
  for (const int signal : fatalSignals) sigaddset(&fatal, signal);
  unblock(fatal);
}

// `signal` handled by `handler` (a plain one, or SIG_DFL), and unblocked on the calling thread,
// whatever the parent or a library made of either.
void handleAndUnblock(int signal, void (*handler)(int)) noexcept {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  unblock(only);
}

// The report may be stuck for good: the fault or the stop may have come with a lock held that telling
// the frames' names needs (the C library's allocator's, the dynamic linker's). The line and the
// frames' addresses are out by then, and the process ends with status 2 all the same.
constexpr std::int32_t reportDeadlineSeconds = 3;

timespec monotonicNow() noexcept {
  timespec now{};
  // CLOCK_MONOTONIC is always there: the call cannot fail.
  static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));
  return now;
}

// The deadline's SIGALRM, and any other: a library's timer, its alarm or a kill from outside, which
// come and go while the report is written. Only the deadline's own time ends the report.
void endTheReportAtTheDeadline(int /*signal*/) {
  const std::int32_t seconds = state.reportDeadlineSeconds.load();
  if (seconds == 0) return;
  const std::int32_t nanoseconds = state.reportDeadlineNanoseconds.load();
  const timespec now = monotonicNow();
  if (now.tv_sec > seconds || (now.tv_sec == seconds && now.tv_nsec >= nanoseconds)) _exit(2);
}

}  // namespace

// The deadline is quarnel's own: a timer of the reporting thread's, which no other thread's alarm or
// timer moves, and whose SIGALRM that thread takes, whatever the parent or a library did to SIGALRM.
// The timer fires again every tenth of a second past the deadline, in case its first signal merged
// with another's still pending. Where no timer can be made, there is no deadline, and the report ends
// before it would wait.
bool armTheDeadline() noexcept {
  const timespec now = monotonicNow();
  state.reportDeadlineNanoseconds.store(static_cast<std::int32_t>(now.tv_nsec));
  state.reportDeadlineSeconds.store(static_cast<std::int32_t>(now.tv_sec + reportDeadlineSeconds));
  handleAndUnblock(SIGALRM, endTheReportAtTheDeadline);
  sigevent toThisThread{};
  toThisThread.sigev_notify = SIGEV_THREAD_ID;
  toThisThread.sigev_signo = SIGALRM;
  // glibc's name of sigev_notify_thread_id, which 2.36 does not define.
  toThisThread._sigev_un._tid = gettid();  // NOLINT(cppcoreguidelines-pro-type-union-access)
  constexpr long tenthOfASecond = 100'000'000;
  itimerspec when{};
  when.it_value.tv_sec = reportDeadlineSeconds;
  when.it_interval.tv_nsec = tenthOfASecond;
  timer_t timer{};
  return timer_create(CLOCK_MONOTONIC, &toThisThread, &timer) == 0 && timer_settime(timer, 0, &when, nullptr) == 0;
}

namespace {

// Whether the X connection that explains a crash has broken, as the connection's own memory tells: no
// system call comes before the report's line.
bool theConnectionIsLost() noexcept {
  const void* const connection = state.connection.load();
  const ConnectionLost isLost = state.connectionLost.load();
  return connection != nullptr && isLost != nullptr && isLost(connection);
}

// The signal's report line, put together in `text` without memory of its own: "SIGSEGV: Segmentation
// fault at address 0x10", with the explanation of an abort where there is one; after the line that
// names the lost X connection, where the server's death explains the signal.
std::string_view signalText(int signal, const siginfo_t* info, std::span<char> text) noexcept {
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    const std::span<char> rest = text.subspan(used);
    used += piece.copy(rest.data(), rest.size());
  };
  if (theConnectionIsLost()) {
    add(state.lostConnection.data());
    add("\n");
  }
  const char* const abbreviation = sigabbrev_np(signal);
  const char* const description = sigdescr_np(signal);
  add("SIG");
  add(abbreviation != nullptr ? abbreviation : "?");
  add(": ");
  add(description != nullptr ? description : "Unknown signal");
  // Only a fault of the processor's has an address; a signal sent by kill, raise or abort has none,
  // and nor has a general protection fault (a non-canonical pointer on x86-64, say), which the kernel
  // reports as SI_KERNEL with an address of 0.
  if (signal != SIGABRT && info != nullptr && info->si_code > 0 && info->si_code != SI_KERNEL) {
    std::array<char, std::numeric_limits<std::uintptr_t>::digits / 4> digits{};
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);  // NOLINT(*-reinterpret-cast)
    const std::to_chars_result end =
        std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), address, 16);
    add(" at address 0x");
    add(std::string_view(digits.data(), end.ptr));
  }
  if (signal == SIGABRT && state.abortExplanation.front() != '\0') {
    add(": ");
    add(state.abortExplanation.data());
  }
  return {text.data(), used};
}

// The report's own stack: enough for the demangling of a long name, with an inaccessible page under it
// that an overflow of the report hits before any other memory.
constexpr std::size_t reportStackSize = std::size_t{256} * 1024;
// How many report stacks a thread's start maps at once, when none is kept: the rest wait for the
// threads to come, so that a driver's threads cost one mapping a block.
constexpr std::size_t stacksInABlock = 8;

// What the report needs of the stack it runs on, beyond the kernel's frame of the signal: the frames'
// names (libbacktrace, the demangler), and the unwinding of the trace for its addresses.
constexpr std::size_t roomForTheNames = std::size_t{128} * 1024;
constexpr std::size_t roomForTheAddresses = std::size_t{16} * 1024;

// For a process that is not the one whose report this is (a child that a library forked, or
// vforked, and that shares the parent's memory then): the end it would have without quarnel, the
// signal's default action, writing nothing and changing nothing that the parent may share. Raw system
// calls alone: a vforked child's thread record is its parent's.
[[noreturn]] void endAsWithoutTheReport(int signal) noexcept {
  handleAndUnblock(signal, SIG_DFL);
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal);
  // A signal that the default action ignores, or one that a PID namespace's first process cannot
  // get: the end all the same, with the status a shell gives a death by it.
  constexpr int killedBy = 128;
  _exit(killedBy + signal);
}

// Whether `info` is of a signal that another process sent (kill, sigqueue, tgkill from outside): no
// fault of the processor's, nor a signal of the process's own, such as abort's.
bool sentFromOutside(const siginfo_t* info) noexcept {
  return info != nullptr && info->si_code <= 0 && info->si_pid != state.process;
}

// Where the kernel puts a signal's info and context, when it calls the handler itself or a library's
// handler that passes them on: both in one frame on the stack the handler runs on, above the handler's
// own frames. A library's handler that passes the signal on as a plain handler of one argument leaves
// whatever was in the registers in their place; what lies elsewhere is not read, so that nothing but
// the report's write comes before its line (no system call asks whether the memory is there).
constexpr std::uintptr_t handlersFramesAtMost = std::uintptr_t{64} * 1024;
constexpr std::uintptr_t signalFrameAtMost = std::uintptr_t{8} * 1024;

bool isTheSignalsFrame(const void* info, const void* context, const void* here) noexcept {
  const auto at = [](const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };  // NOLINT
  const auto above = [&](const void* pointer) {
    return at(pointer) > at(here) && at(pointer) - at(here) < handlersFramesAtMost;
  };
  if (info == nullptr || context == nullptr || !above(info) || !above(context)) return false;
  const std::uintptr_t apart = at(info) > at(context) ? at(info) - at(context) : at(context) - at(info);
  return apart < signalFrameAtMost;
}

// cppcheck-suppress constParameterCallback ; sigaction's handler type
void onFatalSignal(int signal, siginfo_t* given, void* context) noexcept {
  const char here = 0;
  const bool ownFrame = isTheSignalsFrame(given, context, &here);
  const siginfo_t* const info = ownFrame && given->si_signo == signal ? given : nullptr;
  if (!ownFrame) context = nullptr;
  // A signal that another process sent (kill -SEGV from outside) while a report is written is no fault
  // of the report's, and one that interrupts the version line's write on the main thread would leave
  // the line unwritten: each is returned from at once, with the five still blocked, and the report or
  // the line goes on.
  if (sentFromOutside(info)) {
    const Stage now = state.stage.load();
    if (now == Stage::reporting) return;
    if (now == Stage::answered && !state.answerWritten.load() && pthread_equal(pthread_self(), state.mainThread) != 0)
      return;
  }
  // The one system call before the line: a vforked child shares every byte of the parent's memory,
  // the report's state included, and only the kernel tells the two apart.
  if (syscall(SYS_getpid) != state.process) endAsWithoutTheReport(signal);
  switch (claimTheReport()) {
    case Claim::answered:
      endAnswered();
    case Claim::again:
      // A step of this thread's own report faulted (the handler unblocked the five after the line): back
      // to the report, which goes on without that step; outside a step, the end.
      // NOLINTNEXTLINE(cert-err52-cpp,*-array-to-pointer-decay,*-no-array-decay): back into the report
      if (state.recoverable.exchange(false)) siglongjmp(state.recovery, 1);
      _exit(2);
    case Claim::lost:
      waitForTheEnd();
    case Claim::first:
      break;
  }
  if (state.reportedFrom.load() == Stage::tearingDown) {
    unblockFatalSignals();
    writeTheStopsReport();
    _exit(2);
  }
  // What is certain, first, with nothing but the write: the line, from the signal alone.
  writeHeaderInPieces(signalText(signal, info, state.signalText));
  // A fault inside the rest of the report must come back here, also where a library's handler passed
  // the signal on with the five blocked.
  unblockFatalSignals();
  // A stack of a library's own, too small for the report, is no place for more than fits: the line
  // alone, or the line and the addresses; never a write below it.
  const std::size_t room = alternateStackLeft();
  // clang-tidy 19's analyser follows the jump back into guarded as if the step had never been made.
  Trace& trace = state.crash;
  if (room >= roomForTheAddresses) {
    guarded([&] { Trace::ofSignal(context, trace); });      // NOLINT(clang-analyzer-core.CallAndMessage)
    guarded([&] { trace.writeAddresses(STDERR_FILENO); });  // NOLINT(clang-analyzer-core.CallAndMessage)
  }
  if (room >= roomForTheNames) writeTheNames(trace);
  state.reportWritten.store(true);
  _exit(2);
}

std::size_t pageSize() noexcept {
  constexpr std::size_t smallestPage = 4096;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : smallestPage;
}

// `count` report stacks side by side in one anonymous mapping, with an inaccessible page under the
// lowest that an overflow of it hits before any other memory; an overflow of one of the others runs
// into the stack below, on which no thread runs unless it too faults, and whose report then waits for
// this one. Returns the lowest stack, null where there is no memory for them.
char* mapReportStacks(std::size_t count) noexcept {
  const std::size_t guard = pageSize();
  const std::size_t size = guard + (count * reportStackSize);
  void* const base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // Stacks grow down: the guard is the lowest page.
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(base, size);
    return nullptr;
  }
  return std::next(static_cast<char*>(base), static_cast<std::ptrdiff_t>(guard));
}

// Keeps `stack`, which no thread has as its alternate stack any more, for a thread to come; where
// every slot is taken, unmaps it. A few are kept, so that a driver's threads, which start and end
// together, cost a mapping for several threads and no munmap of their own at their end.
void giveBack(char* stack) noexcept {
  for (std::atomic<char*>& slot : state.freeReportStacks) {
    char* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr && slot.compare_exchange_strong(empty, stack)) return;
  }
  munmap(stack, reportStackSize);
}

// A report stack for a thread about to start: a kept one, else the lowest of a new block, whose others
// are kept; null where there is no memory for one.
char* takeAReportStack() noexcept {
  for (std::atomic<char*>& slot : state.freeReportStacks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (char* const stack = slot.exchange(nullptr)) return stack;
  }
  char* const block = mapReportStacks(stacksInABlock);
  if (block == nullptr) return nullptr;
  for (std::size_t i = 1; i < stacksInABlock; ++i)
    giveBack(std::next(block, static_cast<std::ptrdiff_t>(i * reportStackSize)));
  return block;
}

// sigaltstack(2) for the calling thread.
int changeTheAlternateStack(const stack_t* stack, stack_t* old) noexcept {
  return syscall(SYS_sigaltstack, stack, old) == 0 ? 0 : -1;
}

struct ThreadStart {
  // The thread's own start: pthread_create's, or a C11 thread's, thrd_create's, which returns an int.
  void* (*start)(void*) = nullptr;
  int (*c11Start)(void*) = nullptr;
  void* argument = nullptr;
  // The thread's report stack, at whose top this record lies until the thread has copied it.
  char* stack = nullptr;
};

// A thread's report stack, its alternate stack while its start runs, in place of any it had (the
// sanitizers give every thread one of theirs, too small to tell a long name). As the start returns,
// also by pthread_exit or a cancellation, which unwind the thread's frames, the alternate stack it had
// goes back in its place, unless the thread's own code has put another there meanwhile, and the report
// stack is given back: a few are kept for the threads to come, the rest unmapped.
class ThreadReportStack {
 public:
  explicit ThreadReportStack(char* stack) noexcept : stack_(stack) {
    stack_t report{};
    report.ss_sp = stack;
    report.ss_size = reportStackSize;
    used_ = changeTheAlternateStack(&report, &before_) == 0;
  }
  ~ThreadReportStack() {
    if (stack_t now{}; used_ && changeTheAlternateStack(nullptr, &now) == 0 && now.ss_sp == stack_)
      changeTheAlternateStack(&before_, nullptr);
    giveBack(stack_);
  }
  ThreadReportStack(const ThreadReportStack&) = delete;
  ThreadReportStack(ThreadReportStack&&) = delete;
  ThreadReportStack& operator=(const ThreadReportStack&) = delete;
  ThreadReportStack& operator=(ThreadReportStack&&) = delete;

 private:
  char* stack_;
  stack_t before_{};
  bool used_ = false;
};

// Every thread's start, the driver's included: its report stack, the five signals unblocked whatever
// mask the creating thread had (Mesa blocks every signal but SIGSEGV and SIGSYS around the creation
// of its threads, and the new thread inherits that mask), then the thread's own start. Nothing of it
// allocates: a thread that never allocates costs no arena of the allocator's. Not noexcept:
// pthread_exit and cancellation unwind through it.
// cppcheck-suppress constParameterCallback ; pthread_create's start type
void* startWithReports(void* start) {
  const ThreadStart theirs = *static_cast<const ThreadStart*>(start);
  const ThreadReportStack stack(theirs.stack);
  unblockFatalSignals();
  if (theirs.c11Start != nullptr) {
    // As the C library keeps a C11 thread's result: the int, widened.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(theirs.c11Start(theirs.argument)));  // NOLINT
  }
  return theirs.start(theirs.argument);
}

// The record of a thread's start, at the top of a report stack of its own, which the new thread copies
// out before the stack is its alternate stack; null where there is no memory for one.
[[gnu::noinline]] ThreadStart* recordOf(const ThreadStart& theirs) noexcept {
  char* const stack = takeAReportStack();
  if (stack == nullptr) return nullptr;
  // The top of the stack is page-aligned, and a type's size a multiple of its alignment.
  void* const place = std::next(stack, static_cast<std::ptrdiff_t>(reportStackSize - sizeof(ThreadStart)));
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the stack owns it, and the new thread copies it out
  auto* const record = new (place) ThreadStart(theirs);
  record->stack = stack;
  return record;
}

using CreateAThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The next definition of pthread_create past the program's own, the C library's or a sanitizer's or a
// tool's, looked up once.
CreateAThread nextPthreadCreate() noexcept {
  void* found = state.pthreadCreate.load();
  if (found == nullptr) {
    found = dlsym(RTLD_NEXT, "pthread_create");
    state.pthreadCreate.store(found);
  }
  return reinterpret_cast<CreateAThread>(found);  // NOLINT(*-reinterpret-cast)
}

// The work that waits for the next thread (atNextThread), once a thread is made; not in a child that a
// library forked meanwhile: the work is the parent's.
void runTheWorkAtTheNextThread() noexcept {
  if (state.atNextThread.load(std::memory_order_relaxed) != nullptr && getpid() == state.process) {
    if (const AtNextThread* const work = state.atNextThread.exchange(nullptr)) work->run(work->context);
  }
}

// A thread through the next pthread_create, the C library's or a sanitizer's or a tool's, so that each
// sees every thread, C11 threads too; started by startWithReports with `theirs`. Where there is no
// memory for its record and stack, the thread starts as it would have. Inlined into the exported
// functions that call it: what the C library allocates to look its function up and to make the thread
// (its stack, its thread-local storage) is the C library's, as it would be without quarnel, and a
// failure of that is the thread's creation failing as it would have.
[[gnu::always_inline]] inline int startAThread(pthread_t* thread, const pthread_attr_t* attributes,
                                               const ThreadStart& theirs) noexcept {
  const CreateAThread create = nextPthreadCreate();
  if (create == nullptr) return EAGAIN;
  ThreadStart* const record = recordOf(theirs);
  if (record == nullptr) {
    // A C11 start is then started as the C library starts one, its int read as the thread's result.
    return create(thread, attributes,
                  theirs.c11Start != nullptr
                      ? reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(theirs.c11Start))  // NOLINT
                      : theirs.start,
                  theirs.argument);
  }
  const int made = create(thread, attributes, startWithReports, record);
  if (made != 0) giveBack(record->stack);
  runTheWorkAtTheNextThread();
  return made;
}

// The process's end by exit, on any thread: where a report or a fatal stop is under way on another
// thread, that thread's end is the report's, with status 2; while the version line is written, the
// exit waits for it. An exit handler, the first registered by the program: the C library runs it
// before the process ends, after those that the libraries registered later.
void beforeTheExit() noexcept {
  if (state.process == 0 || syscall(SYS_getpid) != state.process) return;
  const bool onTheMainThread = pthread_equal(pthread_self(), state.mainThread) != 0;
  switch (state.stage.load()) {
    case Stage::running:
      return;
    case Stage::answered:
      if (!onTheMainThread) {
        shutOutCancellation();
        waitUntil(state.answerWritten);
      }
      return;
    case Stage::tearingDown:
      if (!onTheMainThread) waitForTheEnd();
      return;
    case Stage::reporting:
      if (pthread_equal(state.reporter.load(), pthread_self()) == 0) waitForTheEnd();
      return;
  }
}

}  // namespace

void reportFatalSignals() noexcept {
  state.process = getpid();
  state.mainThread = pthread_self();
  // Looked up now, as the first thread may be started where the dynamic linker's lookup cannot be
  // made: from the signal handler of the visibility watch's timer.
  static_cast<void>(nextPthreadCreate());
  // The main thread's report stack lasts as long as the process. It takes the place of any other, as
  // the sanitizers' is too small for the report.
  if (char* const main = mapReportStacks(1); main != nullptr) {
    stack_t report{};
    report.ss_sp = main;
    report.ss_size = reportStackSize;
    if (changeTheAlternateStack(&report, nullptr) != 0)
      munmap(std::prev(main, static_cast<std::ptrdiff_t>(pageSize())), pageSize() + reportStackSize);
  }
  struct sigaction action = {};
  action.sa_sigaction = onFatalSignal;
  // The five stay blocked while the handler begins, so that signals that another process sends over
  // and over (kill -SEGV in a loop) come one at a time, each returned from before the next (a handler
  // that let them in would have them pile up frame on frame until the report stack ran out). The
  // handler unblocks them itself once the report's line is out: a fault inside the rest of the report
  // then comes back to the handler, which goes back into the report.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : fatalSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : fatalSignals) sigaction(signal, &action, nullptr);
  // A parent may have blocked them, and an exec keeps the mask.
  unblockFatalSignals();
  // Where the C library has no room for it, another thread's exit may cut a report short.
  static_cast<void>(std::atexit([] { beforeTheExit(); }));
}

void atNextThread(AtNextThread& work) noexcept { state.atNextThread.store(&work); }

bool takeBack(AtNextThread& work) noexcept {
  AtNextThread* expected = &work;
  return state.atNextThread.compare_exchange_strong(expected, nullptr);
}

}  // namespace support

// Every thread of the process starts through here: the program defines pthread_create itself,
// exported (its visibility says so, and the link exports it by name) so that the calls of GLFW, of
// the driver and of the C++ runtime come here rather than to the C library's. Each thread is passed on
// to the next definition, the C library's or that of a sanitizer or a tool, unchanged but for its
// start, startWithReports.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's header has its own
extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                             void* (*start)(void*), void* argument) noexcept {
  return support::startAThread(thread, attributes,
                               {.start = start, .c11Start = nullptr, .argument = argument, .stack = nullptr});
}

// The C11 threads of thrd_create, whose C library calls its own pthread_create past the one above: the
// same start, and the C library's errors as thrd_create maps them. Declared without noexcept, as the
// C library's header declares it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's header has its own
extern "C" [[gnu::visibility("default")]] int thrd_create(thrd_t* thread, thrd_start_t start, void* argument) {
  const int made = support::startAThread(thread, nullptr,
                                         {.start = nullptr, .c11Start = start, .argument = argument, .stack = nullptr});
  switch (made) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}
