#include "support/fatal.hpp"

#include <unistd.h>
#include <csignal>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "support/output.hpp"
#include "support/state.hpp"

namespace support {

void fatalStop(std::string text) {
  // The trace starts at the caller that gave up.
  throw FatalStop(std::move(text), Trace::here(1));
}

constinit State state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): support/state.hpp

namespace {

// Makes this thread the one that writes the report. A failure inside the report itself ends the
// process with status 2 at once; another thread that fails meanwhile waits for the reporting thread,
// which ends the process.
void takeTheReport() noexcept {
  const pid_t self = gettid();
  pid_t none = 0;
  if (state.reporter.compare_exchange_strong(none, self)) return;
  if (none == self) _exit(2);
  for (;;) pause();
}

// The report whole, in one write; false when there is no memory to put it together.
bool writtenWhole(std::string_view text, const Trace& trace) noexcept {
  try {
    writeAll(STDERR_FILENO, panicHeader(text) + trace.text(), BrokenPipe::ignore);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The same report from the memory that is there already: the header in pieces, then the frames one
// by one, each as soon as it is told.
void writtenInPieces(std::string_view text, const Trace& trace) noexcept {
  writeAll(STDERR_FILENO, "panic: ", BrokenPipe::ignore);
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    writeAll(STDERR_FILENO, {text.substr(0, end), "\n\t"}, BrokenPipe::ignore);
    text.remove_prefix(end + 1);
  }
  writeAll(STDERR_FILENO, {text, "\n\n"}, BrokenPipe::ignore);
  trace.write(STDERR_FILENO);
}

}  // namespace

Stage stage() noexcept { return state.stage.load(); }

void enter(Stage next) noexcept {
  Stage from = Stage::running;
  state.stage.compare_exchange_strong(from, next);
}

void writePanic(std::string_view text, const Trace& trace) noexcept {
  takeTheReport();
  if (!writtenWhole(text, trace)) writtenInPieces(text, trace);
}

void panicNow(std::string_view text, const Trace& trace) noexcept {
  if (stage() == Stage::answered) _exit(0);
  writePanic(text, trace);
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

// The report of a fatal signal may be stuck for good: the fault may have come with a lock of the C
// library's allocator held, which the trace then waits for. The panic line is out by then, and the
// process ends with status 2 all the same.
constexpr unsigned reportDeadlineSeconds = 3;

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

void endTheReport(int /*signal*/) { _exit(2); }

// On any thread that faults. Never returns: the report, or, once the run is answered, the end with
// status 0.
// cppcheck-suppress constParameterCallback ; sigaction's handler type
void onFatalSignal(int signal, siginfo_t* info, void* /*context*/) noexcept {
  if (stage() == Stage::answered) _exit(0);
  takeTheReport();
  struct sigaction deadline = {};
  deadline.sa_handler = endTheReport;
  sigaction(SIGALRM, &deadline, nullptr);
  alarm(reportDeadlineSeconds);
  constexpr std::size_t room = 1024;
  std::array<char, room> text{};
  const std::string_view line = signalText(signal, info, text);
  const Trace trace = Trace::ofInterrupted();
  // In pieces: the line is out before anything that may need memory.
  writtenInPieces(line, trace);
  _exit(2);
}

// The main thread's stack for the report, also where a stack overflow left none.
constexpr std::size_t reportStackSize = std::size_t{256} * 1024;
constexpr std::size_t stackAlignment = 64;
alignas(stackAlignment)
    std::array<std::byte, reportStackSize> reportStack;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void reportFatalSignals() noexcept {
  stack_t stack = {};
  stack.ss_sp = reportStack.data();
  stack.ss_size = reportStack.size();
  sigaltstack(&stack, nullptr);
  struct sigaction action = {};
  action.sa_sigaction = onFatalSignal;
  // SA_NODEFER: a fault inside the report comes back to the handler, which ends the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : fatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace support
