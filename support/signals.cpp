// The signal path: the handler of the five fatal signals, the report stacks, and the thread starts and
// mask changes of every thread, through the functions the program defines in the C library's place.

#include <dlfcn.h>
#include <poll.h>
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
// with another's still pending. Where no timer can be made, alarm's is the deadline.
void armTheDeadline() noexcept {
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
  if (timer_create(CLOCK_MONOTONIC, &toThisThread, &timer) != 0 || timer_settime(timer, 0, &when, nullptr) != 0) {
    alarm(static_cast<unsigned>(when.it_value.tv_sec));
  }
}

namespace {

// Whether the X connection that explains a crash has broken: the server closed it, or the kernel
// found it broken. One poll that does not wait, which a signal handler may make; a descriptor that is
// closed by now tells nothing.
bool theConnectionIsLost() noexcept {
  const int fd = state.connection.load();
  if (fd < 0) return false;
  pollfd connection{.fd = fd, .events = POLLRDHUP, .revents = 0};
  constexpr short broken = POLLHUP | POLLRDHUP | POLLERR;
  return poll(&connection, 1, 0) == 1 && (connection.revents & broken) != 0;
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

// What the report needs of the stack it runs on, beyond the kernel's frame of the signal: the frames'
// names (libbacktrace, the demangler), and the unwinding of the trace for its addresses.
constexpr std::size_t roomForTheNames = std::size_t{128} * 1024;
constexpr std::size_t roomForTheAddresses = std::size_t{16} * 1024;

// sigaltstack(2) itself, past the program's own function of that name.
int changeTheAlternateStack(const stack_t* stack, stack_t* old) noexcept {
  return syscall(SYS_sigaltstack, stack, old) == 0 ? 0 : -1;
}

// On any thread that faults. Never returns: the report, or, once the run is answered, the end with
// status 0. What is certain comes first: the line, from the signal alone; then the frames as
// addresses, which need no memory and no lock; then the frames with names, which need both.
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

// The signal's info, copied into `copy`, where `given` is one: readable, and of this very signal. A
// library's handler that passes the signal on as a plain handler of one argument leaves whatever was in
// the register in its place: null then, and the report tells the signal alone.
const siginfo_t* theSignalsInfo(int signal, const siginfo_t* given, siginfo_t& copy) noexcept {
  if (given == nullptr || !copyIfReadable(&copy, given, sizeof copy) || copy.si_signo != signal) return nullptr;
  return &copy;
}

// cppcheck-suppress constParameterCallback ; sigaction's handler type
void onFatalSignal(int signal, siginfo_t* given, void* context) noexcept {
  siginfo_t copy{};
  const siginfo_t* const info = theSignalsInfo(signal, given, copy);
  // A signal that another process sent (kill -SEGV from outside) while a report is written is no fault
  // of the report's, and one that interrupts the version line's write on the main thread would leave
  // the line unwritten: each is returned from at once, with the five still blocked, and the report or
  // the line goes on.
  if (sentFromOutside(info)) {
    const Stage now = state.stage.load();
    if (now == Stage::reporting) return;
    if (now == Stage::answered && !state.answerWritten.load() && syscall(SYS_gettid) == state.process) return;
  }
  if (syscall(SYS_getpid) != state.process) endAsWithoutTheReport(signal);
  // The handler assumes nothing of how it was reached: a library's handler that passes the signal on
  // may have left the five blocked, and a fault inside the report must come back here.
  unblockFatalSignals();
  switch (claimTheReport()) {
    case Claim::answered:
      endAnswered();
    case Claim::again:
      // A step of this thread's own report faulted (the handler unblocked the five): back to the
      // report, which goes on without that step; outside a step, the end.
      // NOLINTNEXTLINE(cert-err52-cpp,*-array-to-pointer-decay,*-no-array-decay): back into the report
      if (state.recoverable.exchange(false)) siglongjmp(state.recovery, 1);
      _exit(2);
    case Claim::lost:
      waitForTheEnd();
    case Claim::first:
      break;
  }
  armTheDeadline();
  if (state.reportedFrom.load() == Stage::tearingDown) {
    writeTheStopsReport();
    _exit(2);
  }
  // A stack of a library's own, too small for the report, is no place for more than fits: the line
  // alone, or the line and the addresses; never a write below it.
  const std::size_t room = alternateStackLeft();
  writeHeaderInPieces(signalText(signal, info, state.signalText));
  // clang-tidy 19's analyser follows the jump back into guarded as if the step had never been made.
  Trace& trace = state.crash;
  if (room >= roomForTheAddresses) {
    guarded([&] { Trace::ofSignal(context, trace); });      // NOLINT(clang-analyzer-core.CallAndMessage)
    guarded([&] { trace.writeAddresses(STDERR_FILENO); });  // NOLINT(clang-analyzer-core.CallAndMessage)
  }
  if (room >= roomForTheNames) {
    guarded([&] { trace.write(STDERR_FILENO, "\n"); });  // NOLINT(clang-analyzer-core.CallAndMessage)
  }
  state.reportWritten.store(true);
  _exit(2);
}

std::size_t pageSize() noexcept {
  constexpr std::size_t smallestPage = 4096;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : smallestPage;
}

// How many report stacks a thread's start maps at once, when none of an ended thread's is free: the
// rest wait for the threads to come, so that a driver's threads cost one mapping a block.
constexpr std::size_t stacksInABlock = 8;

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

// Whether the thread `owner` of this process has ended (a child that a library forked has none of its
// parent's threads); 0 is no thread. errno stays as it was.
bool hasEnded(pid_t owner) noexcept {
  if (owner == 0) return true;
  const int callersErrno = errno;
  const bool ended = syscall(SYS_tgkill, getpid(), owner, 0) != 0 && errno == ESRCH;
  errno = callersErrno;
  return ended;
}

// A pool slot that one thread is filling or looking into, which every other passes by: a marker that
// points at nothing.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
char* const busySlot =
    reinterpret_cast<char*>(alignof(std::max_align_t));  // NOLINT(*-reinterpret-cast,*-no-int-to-ptr)

// Keeps `stack` for a thread to come, with the thread that last had it, which may still run on it: a
// thread's stack goes back to the pool as its start returns, before the C library runs its pthread_key
// destructors and C++ its thread_local ones, so that a fault there is reported too. False where every
// slot is taken. The slot is claimed first, so that its owner is written before the stack is there.
bool pool(char* stack, pid_t owner) noexcept {
  for (std::size_t i = 0; i < pooledReportStacks; ++i) {
    std::atomic<char*>& slot = state.freeReportStacks.at(i);
    char* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) != nullptr || !slot.compare_exchange_strong(empty, busySlot)) continue;
    state.lastOwners.at(i).store(owner, std::memory_order_relaxed);
    slot.store(stack);
    return true;
  }
  return false;
}

// Keeps `stack`, which no thread runs on, for a thread to come; where every slot is taken, unmaps it.
void giveBack(char* stack) noexcept {
  if (!pool(stack, 0)) munmap(stack, reportStackSize);
}

// A report stack for a thread about to start: one whose last thread has ended, else the lowest of a
// new block, whose others are kept; null where there is no memory for one.
char* takeAReportStack() noexcept {
  for (std::size_t i = 0; i < pooledReportStacks; ++i) {
    std::atomic<char*>& slot = state.freeReportStacks.at(i);
    if (const char* const seen = slot.load(std::memory_order_relaxed); seen == nullptr || seen == busySlot) continue;
    char* const stack = slot.exchange(busySlot);
    if (stack == busySlot) continue;
    // Taken where its last thread is gone; else left in its slot, as the thread still ends on it.
    const bool free = stack != nullptr && hasEnded(state.lastOwners.at(i).load(std::memory_order_relaxed));
    slot.store(free ? nullptr : stack);
    if (free) return stack;
  }
  char* const block = mapReportStacks(stacksInABlock);
  if (block == nullptr) return nullptr;
  for (std::size_t i = 1; i < stacksInABlock; ++i)
    giveBack(std::next(block, static_cast<std::ptrdiff_t>(i * reportStackSize)));
  return block;
}

// The flag of an alternate stack that the kernel keeps with it, and tells back: Linux's SS_AUTODISARM,
// which the C library's headers do not name.
constexpr int autoDisarm = static_cast<int>(1U << 31U);

// `stack` as the kernel tells it once it is the thread's, off it: none where it is disabled, else with
// no flag but SS_AUTODISARM (SS_ONSTACK is legal as input, and means 0).
stack_t theirsAsTheKernelTellsIt(const stack_t& stack) noexcept {
  if ((stack.ss_flags & SS_DISABLE) != 0) return noAlternateStack();
  stack_t kept = stack;
  kept.ss_flags = stack.ss_flags & autoDisarm;
  return kept;
}

// Makes `stack` the calling thread's alternate stack; the one it had becomes the thread's own, which it
// is told it has (sigaltstack, below).
bool useAsTheReportStack(char* stack) noexcept {
  stack_t report = {};
  report.ss_sp = stack;
  report.ss_size = reportStackSize;
  stack_t previous{};
  if (changeTheAlternateStack(&report, &previous) != 0) return false;
  threadState.reportStack = stack;
  threadState.theirs = theirsAsTheKernelTellsIt(previous);
  return true;
}

struct ThreadStart {
  void* (*start)(void*) = nullptr;
  void* argument = nullptr;
  // A C11 thread's start, thrd_create's, which returns an int: the thread's result is that int.
  int (*c11Start)(void*) = nullptr;
  // The thread's report stack, at whose top this record lies until the thread has copied it.
  char* stack = nullptr;
};

// A thread's report stack, for as long as the thread runs, its end included, in place of any
// alternate stack it had (the sanitizers give every thread one of theirs, too small for the report) or
// that its own code asks for later (a library's of 8 KiB, say). As the thread's start returns, also by
// pthread_exit, which unwinds the thread's frames, the stack goes to the pool with the thread as its
// last owner, and stays the thread's alternate stack through the destructors that the C library and
// C++ run after (a sanitizer's, which frees its own stack there, is told that one, as sigaltstack
// below tells every call); the next thread takes it once this one is gone. Where the pool is full, the
// thread gets its own stack back, as its code last asked for it, and the report stack is unmapped.
class ThreadReportStack {
 public:
  explicit ThreadReportStack(char* stack) noexcept : stack_(stack), used_(useAsTheReportStack(stack)) {}
  ~ThreadReportStack() {
    if (!used_) {
      giveBack(stack_);
      return;
    }
    if (pool(stack_, static_cast<pid_t>(syscall(SYS_gettid)))) return;
    changeTheAlternateStack(&threadState.theirs, nullptr);
    threadState = {};
    munmap(stack_, reportStackSize);
  }
  ThreadReportStack(const ThreadReportStack&) = delete;
  ThreadReportStack(ThreadReportStack&&) = delete;
  ThreadReportStack& operator=(const ThreadReportStack&) = delete;
  ThreadReportStack& operator=(ThreadReportStack&&) = delete;

 private:
  char* stack_;
  bool used_;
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

// The record of a thread's start, at the top of its report stack, which the creating thread takes and
// the new thread copies out before the stack is its own; null where there is no memory for one.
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

// The record's report stack, where the thread could not be made.
void forget(const ThreadStart* record) noexcept { giveBack(record->stack); }

// A thread through the C library's pthread_create, started by startWithReports with `theirs`; where
// there is no memory for its record and stack, the thread starts as it would have. Inlined into the exported
// functions that call it: what the C library allocates to look its function up and to make the
// thread (its stack, its thread-local storage) is the C library's, as it would be without quarnel,
// and a failure of that is the thread's creation failing as it would have.
[[gnu::always_inline]] inline int startAThread(pthread_t* thread, const pthread_attr_t* attributes,
                                               const ThreadStart& theirs) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  void* found = state.pthreadCreate.load();
  if (found == nullptr) {
    found = dlsym(RTLD_NEXT, "pthread_create");
    state.pthreadCreate.store(found);
  }
  const auto create = reinterpret_cast<Create>(found);  // NOLINT(*-reinterpret-cast)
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
  if (made != 0) forget(record);
  // Not in a child that a library forked meanwhile: the work is the parent's.
  if (state.atNextThread.load(std::memory_order_relaxed) != nullptr && getpid() == state.process) {
    if (const AtNextThread* const work = state.atNextThread.exchange(nullptr)) work->run(work->context);
  }
  return made;
}

// `set` as a change of the calling thread's mask may block it: where it blocks, without the five
// signals, as a fault whose signal is blocked is the kernel's default action, a death without the
// report, and the C library's abort may put SIGABRT's default back before it unblocks it (a SIGABRT
// sent from outside, kill -ABRT, still ends in the report, on whichever thread takes it); nor the C
// library's own signals, those below SIGRTMIN, as its own function leaves them out. Put together in
// `kept` where it differs.
const sigset_t* withoutTheFive(int how, const sigset_t* set, sigset_t& kept) noexcept {
  if (set == nullptr || how == SIG_UNBLOCK) return set;
  kept = *set;
  // sigdelset sets errno for the C library's own signals, and the caller's errno stays as it was, as
  // the C library's functions leave it (a signal handler that changes the mask relies on that).
  const int callersErrno = errno;
  for (const int signal : fatalSignals) sigdelset(&kept, signal);
  for (int reserved = __SIGRTMIN; reserved < SIGRTMIN; ++reserved) sigdelset(&kept, reserved);
  errno = callersErrno;
  return &kept;
}

// The change itself, with the system call, where no next definition was found: its lookup may fail
// where memory does, and a failed change would leave the caller with a mask it never asked for.
// Returns the error number, 0 where it succeeded.
int changeTheMaskItself(int how, const sigset_t* set, sigset_t* old) noexcept {
  constexpr std::size_t kernelSetSize = _NSIG / 8;
  return syscall(SYS_rt_sigprocmask, how, set, old, kernelSetSize) == 0 ? 0 : errno;
}

using ChangeTheMask = int (*)(int, const sigset_t*, sigset_t*);
using ChangeTheAlternateStack = int (*)(const stack_t*, stack_t*);

// pthread_sigmask's answer: the error number, 0 where it succeeded.
int changeTheMask(int how, const sigset_t* set, sigset_t* old) noexcept {
  sigset_t kept{};
  set = withoutTheFive(how, set, kept);
  if (const auto next = reinterpret_cast<ChangeTheMask>(state.nextPthreadSigmask.load()))  // NOLINT(*-reinterpret-cast)
    return next(how, set, old);
  return changeTheMaskItself(how, set, old);
}

// sigprocmask's answer: 0, or -1 with errno.
int changeTheProcessMask(int how, const sigset_t* set, sigset_t* old) noexcept {
  sigset_t kept{};
  set = withoutTheFive(how, set, kept);
  if (const auto next = reinterpret_cast<ChangeTheMask>(state.nextSigprocmask.load()))  // NOLINT(*-reinterpret-cast)
    return next(how, set, old);
  const int failed = changeTheMaskItself(how, set, old);
  if (failed == 0) return 0;
  errno = failed;
  return -1;
}

// sigaltstack's own call, through the next definition where there is one.
int passTheAlternateStackOn(const stack_t* stack, stack_t* old) noexcept {
  if (const auto next =
          reinterpret_cast<ChangeTheAlternateStack>(state.nextSigaltstack.load()))  // NOLINT(*-reinterpret-cast)
    return next(stack, old);
  return changeTheAlternateStack(stack, old);
}

// What sigaltstack does for the calling thread: where the thread has a report stack, the stack its code
// asks for is kept as the thread's own, which it is told it has, and gets back as it ends.
int askForAnAlternateStack(const stack_t* stack, stack_t* old) noexcept {
  if (threadState.reportStack == nullptr) return passTheAlternateStackOn(stack, old);
  // On the report stack itself, inside a handler: what the kernel tells, and no change, as the kernel
  // makes none there. The sanitizers ask so where they are.
  if (stack_t current{}; changeTheAlternateStack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) {
    if (stack != nullptr) {
      errno = EPERM;
      return -1;
    }
    if (old != nullptr) *old = current;
    return 0;
  }
  // What the thread's code asked for before: `stack` and `old` may be one.
  const stack_t before = threadState.theirs;
  if (stack != nullptr) {
    const stack_t asked = *stack;
    // The kernel judges the stack asked for as it would have (its least size, its flags) by taking it
    // for a moment; the report stack then goes back in its place.
    if (passTheAlternateStackOn(&asked, nullptr) != 0) return -1;
    stack_t report{};
    report.ss_sp = const_cast<char*>(threadState.reportStack);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    report.ss_size = reportStackSize;
    changeTheAlternateStack(&report, nullptr);
    threadState.theirs = theirsAsTheKernelTellsIt(asked);
  }
  if (old != nullptr) *old = before;
  return 0;
}

}  // namespace

void reportFatalSignals() noexcept {
  state.process = getpid();
  state.nextPthreadSigmask.store(dlsym(RTLD_NEXT, "pthread_sigmask"));
  state.nextSigprocmask.store(dlsym(RTLD_NEXT, "sigprocmask"));
  state.nextSigaltstack.store(dlsym(RTLD_NEXT, "sigaltstack"));
  state.nextExit.store(dlsym(RTLD_NEXT, "exit"));
  // The main thread's report stack lasts as long as the process. It takes the place of any other, as
  // the sanitizers' is too small for the report.
  if (char* const main = mapReportStacks(1); main != nullptr && !useAsTheReportStack(main)) {
    munmap(std::prev(main, static_cast<std::ptrdiff_t>(pageSize())), pageSize() + reportStackSize);
  }
  struct sigaction action = {};
  action.sa_sigaction = onFatalSignal;
  // The five stay blocked while the handler begins, so that signals that another process sends over
  // and over (kill -SEGV in a loop) come one at a time, each returned from before the next (a handler
  // that let them in would have them pile up frame on frame until the report stack ran out). The
  // handler unblocks them itself once the signal is one to report: a fault inside the report then
  // comes back to the handler, which goes back into the report.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : fatalSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : fatalSignals) sigaction(signal, &action, nullptr);
  // A parent may have blocked them, and an exec keeps the mask.
  unblockFatalSignals();
}

void beforeTheExit() noexcept {
  if (state.process == 0 || syscall(SYS_getpid) != state.process) return;
  switch (state.stage.load()) {
    case Stage::running:
      return;
    case Stage::answered:
      // Another thread's exit while the line is written: once it is out.
      if (syscall(SYS_gettid) != state.process) waitUntil(state.answerWritten);
      return;
    case Stage::tearingDown:
    case Stage::reporting:
      if (state.reporter.load() != syscall(SYS_gettid)) waitForTheEnd();
      return;
  }
}

void atNextThread(AtNextThread& work) noexcept { state.atNextThread.store(&work); }

bool takeBack(AtNextThread& work) noexcept {
  AtNextThread* expected = &work;
  return state.atNextThread.compare_exchange_strong(expected, nullptr);
}

}  // namespace support

// Every thread of the process starts through here: the program defines pthread_create itself,
// exported (its visibility says so, and the link exports it by name) so that the calls of GLFW, of
// the driver and of the C++ runtime come here rather than to the C library's, as the sanitizers'
// interceptors do. Each thread is passed on to the C library's function unchanged but for its start,
// startWithReports.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's header has its own
extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                             void* (*start)(void*), void* argument) noexcept {
  return support::startAThread(thread, attributes,
                               {.start = start, .argument = argument, .c11Start = nullptr, .stack = nullptr});
}

// The C11 threads of thrd_create, whose C library calls its own pthread_create past the one above: the
// same start, and the C library's errors as thrd_create maps them. Declared without noexcept, as the
// C library's header declares it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's header has its own
extern "C" [[gnu::visibility("default")]] int thrd_create(thrd_t* thread, thrd_start_t start, void* argument) {
  const int made = support::startAThread(thread, nullptr,
                                         {.start = nullptr, .argument = argument, .c11Start = start, .stack = nullptr});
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

// A thread's own change of its mask: the five stay unblocked (withoutTheFive), whoever asks, and the
// call goes on to the next definition, the C library's or a watching library's.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" [[gnu::visibility("default")]] int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return support::changeTheMask(how, set, old);
}
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" [[gnu::visibility("default")]] int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return support::changeTheProcessMask(how, set, old);
}

// A thread's own alternate stack: kept for the thread, which is told it has it, while the report stack
// stays in its place (askForAnAlternateStack), so that a library's small stack never takes the report.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" [[gnu::visibility("default")]] int sigaltstack(const stack_t* stack, stack_t* old) noexcept {
  return support::askForAnAlternateStack(stack, old);
}

// The process's end by exit, which a library's thread may call at any time: where a report or a fatal
// stop is under way on another thread, that thread's end is the report's, with status 2; while the
// version line is written, the exit waits for it (beforeTheExit). Then the C library's exit.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name,cert-dcl58-cpp)
// Declared [[noreturn]] by the C library's header already.
extern "C" [[gnu::visibility("default")]] void exit(int status) noexcept {
  support::beforeTheExit();
  using Exit = void (*)(int);
  void* next = support::state.nextExit.load();
  if (next == nullptr) next = dlsym(RTLD_NEXT, "exit");
  if (next != nullptr) reinterpret_cast<Exit>(next)(status);  // NOLINT(*-reinterpret-cast)
  _exit(status);
}
