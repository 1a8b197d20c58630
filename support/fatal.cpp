#include "support/fatal.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/output.hpp"
#include "support/report.hpp"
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

void waitUntil(const std::atomic<bool>& done) noexcept {
  constexpr timespec aWhile{.tv_sec = 0, .tv_nsec = 1'000'000};
  while (!done.load()) nanosleep(&aWhile, nullptr);
}

Claim claimTheReport() noexcept {
  const pthread_t self = pthread_self();
  Stage now = state.stage.load();
  for (;;) {
    if (now == Stage::answered) return Claim::answered;
    if (now == Stage::reporting) return state.reporter.load() == self ? Claim::again : Claim::lost;
    if (state.stage.compare_exchange_weak(now, Stage::reporting)) {
      state.reportedFrom.store(now);
      state.reporter.store(self);
      shutOutCancellation();
      return Claim::first;
    }
  }
}

void shutOutCancellation() noexcept {
  // Not a system call: the thread's own flag, which every cancellation point reads.
  int before = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before);
}

void waitForTheEnd() noexcept {
  shutOutCancellation();
  waitUntil(state.reportWritten);
  _exit(2);
}

// The header from memory that is there already, in pieces: one write request for a text of up to
// three lines, as a signal's is.
void writeHeaderInPieces(std::string_view text) noexcept {
  constexpr std::size_t inOneWrite = 8;  // as many parts as writeAll writes in one request
  std::array<std::string_view, inOneWrite> parts{"panic: "};
  std::size_t count = 1;
  // The next two parts, the parts before them written first where they would not fit.
  auto add = [&](std::string_view piece, std::string_view end) {
    if (count + 2 > parts.size()) {
      writeAll(STDERR_FILENO, std::span(parts.data(), count), BrokenPipe::ignore);
      count = 0;
    }
    parts.at(count++) = piece;
    parts.at(count++) = end;
  };
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    add(text.substr(0, end), "\n\t");
    text.remove_prefix(end + 1);
  }
  add(text, "\n\n");
  writeAll(STDERR_FILENO, std::span(parts.data(), count), BrokenPipe::ignore);
}

void writeTheReport(std::string_view text, const Trace& trace) noexcept {
  writeHeaderInPieces(text);
  // clang-tidy 19's analyser follows the jump back into guarded as if the step had never been made.
  guarded([&] { trace.writeAddresses(STDERR_FILENO); });  // NOLINT(clang-analyzer-core.CallAndMessage)
  writeTheNames(trace);
}

void writeTheNames(const Trace& trace) noexcept {
  if (!armTheDeadline()) return;
  guarded([&] { trace.write(STDERR_FILENO, "\n"); });  // NOLINT(clang-analyzer-core.CallAndMessage)
}

// The report of the fatal stop whose teardown failed, in place of the failure's own: what stopped the
// run is what the user needs to know. An out-of-memory stop records nothing, and has no trace.
void writeTheStopsReport() noexcept {
  const Stop& stop = state.stop;
  if (stop.length == 0) {
    writeHeaderInPieces(outOfMemory);
    return;
  }
  writeTheReport({stop.text.data(), stop.length}, stop.trace);
}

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

void endAnswered() noexcept {
  if (pthread_equal(pthread_self(), state.mainThread) == 0) {
    shutOutCancellation();
    waitUntil(state.answerWritten);
  }
  _exit(0);
}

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

void explainAborts(std::string_view text) noexcept {
  const std::size_t length = text.copy(state.abortExplanation.data(), state.abortExplanation.size() - 1);
  state.abortExplanation.at(length) = '\0';
}

void explainCrashesByALostConnection(ConnectionLost isLost, const void* connection, std::string_view text) noexcept {
  state.connection.store(nullptr);
  const std::size_t length = text.copy(state.lostConnection.data(), state.lostConnection.size() - 1);
  state.lostConnection.at(length) = '\0';
  state.connectionLost.store(isLost);
  state.connection.store(connection);
}

}  // namespace support
