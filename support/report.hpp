#pragma once

// The pieces of the panic report that the fatal stop (fatal.cpp) and the signal path (signals.cpp)
// share: who writes the report, the end of a thread that does not, and the steps that write it without
// memory of their own.

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <string_view>

#include "support/state.hpp"

namespace support {

// How a thread's claim of the report came out.
enum class Claim : std::uint8_t {
  first,     // this thread writes the report
  again,     // this thread is writing it already: a step of the report itself failed
  lost,      // another thread writes it
  answered,  // the version line has been written: no report any more
};

// Claims the report for the calling thread: the stage moves to `reporting` once, by compare-and-swap.
// The thread that is to write it has cancellation shut out from then on, so that no write or wait of
// the report's acts on a cancellation that was pending when the thread failed. No system call.
Claim claimTheReport() noexcept;

// Cancellation shut out for the calling thread, for good: it never returns to the code it came from.
void shutOutCancellation() noexcept;

// For a thread that lost the report to another: the end of the process once the report is out, also
// where the reporting thread would go on to the exit and a library joins its threads there.
[[noreturn]] void waitForTheEnd() noexcept;

// Waits, a millisecond at a time and with nothing but nanosleep, until another thread sets `done`.
void waitUntil(const std::atomic<bool>& done) noexcept;

// For a thread that fails once the run is answered: the end with status 0, once the version line is
// out. The main thread writes it: where the main thread itself failed, the line is as far as it got.
[[noreturn]] void endAnswered() noexcept;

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

// "panic: " and `text`, tabbed, and the empty line, from memory that is there already, in pieces.
void writeHeaderInPieces(std::string_view text) noexcept;

// A report of `text` with `trace` as every report is written, whatever the failure left behind: what
// is certain first, from memory that is there already, without an allocation or a lock: the line, then
// the trace's addresses; then, once the deadline is armed, after an empty line, the frames with names,
// which need both. Each step is guarded: one that faults is left out, and the report goes on.
void writeTheReport(std::string_view text, const Trace& trace) noexcept;

// The frames with names, after an empty line, where the deadline can be armed: they may wait for good
// on a lock that the failure left held. Guarded, as every step of the report.
void writeTheNames(const Trace& trace) noexcept;

// The report of the fatal stop whose teardown failed, in place of the failure's own.
void writeTheStopsReport() noexcept;

// From here on, the calling thread's report ends the process with status 2 within 3 s, wherever it
// is stuck by then: a timer of its own, which no other thread's alarm or timer moves. False where no
// timer can be made: the report then ends before anything that may wait.
[[nodiscard]] bool armTheDeadline() noexcept;

}  // namespace support
