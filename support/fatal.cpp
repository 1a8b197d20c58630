#include "support/fatal.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <csetjmp>
#include <csignal>
#include <ctime>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "support/output.hpp"
#include "support/state.hpp"

namespace support {

constinit State state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): support/state.hpp

void fatalStop(std::string text) {
  // The trace starts at the caller that gave up. Kept where a failure inside the teardown can report
  // it, in memory that is there already.
  Stop& stop = state.stop;
  stop.length = std::string_view(text).copy(stop.text.data(), stop.text.size());
  stop.trace = Trace::here(1);
  throw FatalStop(std::move(text), stop.trace);
}

namespace {

// How a thread's claim of the report came out.
enum class Claim : std::uint8_t {
  first,     // this thread writes the report
  again,     // this thread is writing it already: a step of the report itself failed
  lost,      // another thread writes it
  answered,  // the version line has been written: no report any more
};

Claim claimTheReport() noexcept {
  const pid_t self = gettid();
  Stage now = state.stage.load();
  for (;;) {
    if (now == Stage::answered) return Claim::answered;
    if (now == Stage::reporting) return state.reporter.load() == self ? Claim::again : Claim::lost;
    if (state.stage.compare_exchange_weak(now, Stage::reporting)) {
      state.reportedFrom.store(now);
      state.reporter.store(self);
      return Claim::first;
    }
  }
}

// Waits, a millisecond at a time and with nothing but nanosleep, until another thread sets `done`.
void waitUntil(const std::atomic<bool>& done) noexcept {
  constexpr timespec aWhile{.tv_sec = 0, .tv_nsec = 1'000'000};
  while (!done.load()) nanosleep(&aWhile, nullptr);
}

// For a thread that lost the report to another: the end of the process once the report is out, also
// where the reporting thread would go on to the exit and a library joins its threads there.
[[noreturn]] void waitForTheEnd() noexcept {
  waitUntil(state.reportWritten);
  _exit(2);
}

// Runs `step`, one of the report's own, on the reporting thread; false where it faulted, and the
// report goes on from here without what it would have written.
template <typename Step>
bool guarded(const Step& step) noexcept {
  // The way back from a fault inside the report, taken by onFatalSignal.
  // NOLINTNEXTLINE(cert-err52-cpp,*-array-to-pointer-decay,*-no-array-decay)
  if (sigsetjmp(state.recovery, 1) != 0) {
    state.recoverable.store(false);
    return false;
  }
  state.recoverable.store(true);
  step();
  state.recoverable.store(false);
  return true;
}

// The header from memory that is there already, in pieces.
void writeHeaderInPieces(std::string_view text) noexcept {
  writeAll(STDERR_FILENO, "panic: ", BrokenPipe::ignore);
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    writeAll(STDERR_FILENO, {text.substr(0, end), "\n\t"}, BrokenPipe::ignore);
    text.remove_prefix(end + 1);
  }
  writeAll(STDERR_FILENO, {text, "\n\n"}, BrokenPipe::ignore);
}

// The report of `text` with `trace`: whole, in one write, where there is memory to put it together;
// else the header in pieces and then the frames one by one, each as soon as it is told.
void writeTheReport(std::string_view text, const Trace& trace) noexcept {
  bool written = false;
  const bool done = guarded([&] {
    try {
      writeAll(STDERR_FILENO, panicHeader(text) + trace.text(), BrokenPipe::ignore);
      written = true;
    } catch (const std::bad_alloc&) {
      written = false;  // no memory to put it together: in pieces, below
    }
  });
  if (done && written) return;
  writeHeaderInPieces(text);
  if (!guarded([&] { trace.write(STDERR_FILENO); })) trace.writeAddresses(STDERR_FILENO);
}

// The report of the fatal stop whose teardown failed, in place of the failure's own: what stopped the
// run is what the user needs to know. An out-of-memory stop records nothing.
void writeTheStopsReport() noexcept {
  const Stop& stop = state.stop;
  if (stop.length == 0) {
    writeTheReport(outOfMemory, {});
  } else {
    writeTheReport({stop.text.data(), stop.length}, stop.trace);
  }
}

}  // namespace

Stage stage() noexcept { return state.stage.load(); }

void beginTeardown() noexcept {
  Stage from = Stage::running;
  state.stage.compare_exchange_strong(from, Stage::tearingDown);
}

void answer() noexcept {
  Stage from = Stage::running;
  if (state.stage.compare_exchange_strong(from, Stage::answered) || from == Stage::answered) return;
  waitForTheEnd();
}

void answerWritten() noexcept { state.answerWritten.store(true); }

namespace {

// For a thread that fails once the run is answered: the end with status 0, once the version line is
// out. The main thread writes it: where the main thread itself failed, the line is as far as it got.
[[noreturn]] void endAnswered() noexcept {
  if (gettid() != getpid()) waitUntil(state.answerWritten);
  _exit(0);
}

}  // namespace

void writePanic(std::string_view text, const Trace& trace) noexcept {
  switch (claimTheReport()) {
    case Claim::answered:  // the run has its answer: nothing ends in a report any more
    case Claim::again:     // a report is being written by this very thread already
      return;
    case Claim::lost:
      waitForTheEnd();
    case Claim::first:
      break;
  }
  writeTheReport(text, trace);
  state.reportWritten.store(true);
}

void panicNow(std::string_view text, const Trace& trace) noexcept {
  switch (claimTheReport()) {
    case Claim::answered:
      endAnswered();
    case Claim::again:
      _exit(2);
    case Claim::lost:
      waitForTheEnd();
    case Claim::first:
      break;
  }
  if (state.reportedFrom.load() == Stage::tearingDown) {
    writeTheStopsReport();
  } else {
    writeTheReport(text, trace);
  }
  state.reportWritten.store(true);
  _exit(2);
}

std::string panicHeader(std::string_view text) {
  std::string header = "panic: ";
  header.reserve(header.size() + text.size() + 2);
  for (const char c : text) {
    header += c;
    if (c == '\n') header += '\t';
  }
  header += "\n\n";
  return header;
}

void explainAborts(std::string_view text) noexcept {
  const std::size_t length = text.copy(state.abortExplanation.data(), state.abortExplanation.size() - 1);
  state.abortExplanation.at(length) = '\0';
}

namespace {

constexpr std::array fatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The report of a fatal signal may be stuck for good: the fault may have come with a lock held that
// telling the frames' names needs (the C library's allocator's, the dynamic linker's). The line and
// the frames' addresses are out by then, and the process ends with status 2 all the same.
constexpr unsigned reportDeadlineSeconds = 3;

void endTheReport(int /*signal*/) { _exit(2); }

// The deadline comes whatever the parent did to SIGALRM: its handler is quarnel's, and the reporting
// thread takes it.
void armTheDeadline() noexcept {
  struct sigaction deadline = {};
  deadline.sa_handler = endTheReport;
  sigemptyset(&deadline.sa_mask);
  sigaction(SIGALRM, &deadline, nullptr);
  sigset_t alarmOnly{};
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(reportDeadlineSeconds);
}

// The signal's report line, put together in `text` without memory of its own: "SIGSEGV: Segmentation
// fault at address 0x10", with the explanation of an abort where there is one.
std::string_view signalText(int signal, const siginfo_t* info, std::span<char> text) noexcept {
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    const std::span<char> rest = text.subspan(used);
    used += piece.copy(rest.data(), rest.size());
  };
  const char* const abbreviation = sigabbrev_np(signal);
  const char* const description = sigdescr_np(signal);
  add("SIG");
  add(abbreviation != nullptr ? abbreviation : "?");
  add(": ");
  add(description != nullptr ? description : "Unknown signal");
  // Only a fault of the processor's has an address; a signal sent by kill, raise or abort has none.
  if (signal != SIGABRT && info != nullptr && info->si_code > 0) {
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

// On any thread that faults. Never returns: the report, or, once the run is answered, the end with
// status 0. What is certain comes first: the line, from the signal alone; then the frames as
// addresses, which need no memory and no lock; then the frames with names, which need both.
// cppcheck-suppress constParameterCallback ; sigaction's handler type
void onFatalSignal(int signal, siginfo_t* info, void* context) noexcept {
  switch (claimTheReport()) {
    case Claim::answered:
      endAnswered();
    case Claim::again:
      // A step of this thread's own report faulted (SA_NODEFER brings the fault here): back to the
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
  constexpr std::size_t room = 1024;
  std::array<char, room> text{};
  writeHeaderInPieces(signalText(signal, info, text));
  // clang-tidy 19's analyser follows the jump back into guarded as if the step had never been made.
  Trace& trace = state.crash;
  guarded([&] { Trace::ofSignal(context, trace); });      // NOLINT(clang-analyzer-core.CallAndMessage)
  guarded([&] { trace.writeAddresses(STDERR_FILENO); });  // NOLINT(clang-analyzer-core.CallAndMessage)
  guarded([&] { trace.write(STDERR_FILENO, "\n"); });     // NOLINT(clang-analyzer-core.CallAndMessage)
  state.reportWritten.store(true);
  _exit(2);
}

// The report's own stack: enough for the demangling of a long name, with an inaccessible page under it
// that an overflow of the report hits before any other memory.
constexpr std::size_t reportStackSize = std::size_t{256} * 1024;

struct Mapping {
  void* base = nullptr;
  std::size_t size = 0;
};

Mapping mapAReportStack() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  const std::size_t size = reportStackSize + guard;
  void* const base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return {};
  // Stacks grow down: the guard is the lowest page.
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(base, size);
    return {};
  }
  stack_t stack = {};
  stack.ss_sp = std::next(static_cast<char*>(base), static_cast<std::ptrdiff_t>(guard));
  stack.ss_size = reportStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, size);
    return {};
  }
  return {.base = base, .size = size};
}

void unblockFatalSignals() noexcept {
  sigset_t fatal{};
  sigemptyset(&fatal);
  for (const int signal : fatalSignals) sigaddset(&fatal, signal);
  pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
}

// A thread's own report stack, for as long as the thread runs, where it has no alternate stack yet
// (the sanitizers give every thread one of theirs). Taken back as the thread ends, also by
// pthread_exit, which unwinds the thread's frames.
class ThreadReportStack {
 public:
  ThreadReportStack() noexcept {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    mapping_ = mapAReportStack();
  }
  ~ThreadReportStack() {
    if (mapping_.base == nullptr) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_.base, mapping_.size);
  }
  ThreadReportStack(const ThreadReportStack&) = delete;
  ThreadReportStack(ThreadReportStack&&) = delete;
  ThreadReportStack& operator=(const ThreadReportStack&) = delete;
  ThreadReportStack& operator=(ThreadReportStack&&) = delete;

 private:
  Mapping mapping_;
};

struct ThreadStart {
  void* (*start)(void*);
  void* argument;
};

// Every thread's start, the driver's included: its report stack, the five signals unblocked whatever
// mask the creating thread had (Mesa blocks every signal but SIGSEGV and SIGSYS around the creation
// of its threads, and the new thread inherits that mask), then the thread's own start. Not noexcept:
// pthread_exit and cancellation unwind through it.
void* startWithReports(void* start) {
  const ThreadStart theirs = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);  // NOLINT(cppcoreguidelines-owning-memory): made by pthread_create
  const ThreadReportStack stack;
  unblockFatalSignals();
  return theirs.start(theirs.argument);
}

}  // namespace

void reportFatalSignals() noexcept {
  // The main thread's report stack lasts as long as the process. It takes the place of any other, as
  // the sanitizers' is too small for the report.
  static_cast<void>(mapAReportStack());
  struct sigaction action = {};
  action.sa_sigaction = onFatalSignal;
  // SA_NODEFER: a fault inside the report comes back to the handler, which goes back into the report.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : fatalSignals) sigaction(signal, &action, nullptr);
  // A parent may have blocked them, and an exec keeps the mask.
  unblockFatalSignals();
}

}  // namespace support

// Every thread of the process starts through here: the program defines pthread_create itself,
// exported (its visibility says so, and the link exports it by name) so that the calls of GLFW, of
// the driver and of the C++ runtime come here rather than to the C library's, as the sanitizers'
// interceptors do. Each thread is passed on to the C library's function unchanged but for its start,
// startWithReports. Where memory for that runs out, the thread starts as it would have.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's header has its own
extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                             void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  void* found = support::state.pthreadCreate.load();
  if (found == nullptr) {
    found = dlsym(RTLD_NEXT, "pthread_create");
    support::state.pthreadCreate.store(found);
  }
  const auto create = reinterpret_cast<Create>(found);  // NOLINT(*-reinterpret-cast)
  if (create == nullptr) return EAGAIN;
  // Owned by the new thread, which frees it. (cppcheck 2.10 takes the designated initialiser for a use.)
  // cppcheck-suppress legacyUninitvar
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  auto* const theirs = new (std::nothrow) support::ThreadStart{.start = start, .argument = argument};
  if (theirs == nullptr) return create(thread, attributes, start, argument);
  const int made = create(thread, attributes, support::startWithReports, theirs);
  if (made != 0) delete theirs;  // NOLINT(cppcoreguidelines-owning-memory)
  return made;
}
