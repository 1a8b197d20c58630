#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "support/fatal.hpp"
#include "support/trace.hpp"

struct backtrace_state;

// The support layer's mutable state, all of it: how a failure ends the run, and what the report needs.
// Any other mutable global of the layer is a bug. The program's only other mutable state is the
// windowing layer's (windowing/state.hpp) and the loader's table of addresses (gl/loader.cpp).
namespace support {

// Room for what an abort's report adds, its NUL included.
inline constexpr std::size_t abortExplanationRoom = 512;
// Room for the line that names a lost X connection, its NUL included.
inline constexpr std::size_t lostConnectionRoom = 512;
// Room for the line of a fatal signal's report: the lost connection's line, the signal, an abort's
// explanation.
inline constexpr std::size_t signalTextRoom = lostConnectionRoom + abortExplanationRoom + 1024;
// Room for the path of the executable's separate debug file, its NUL included.
inline constexpr std::size_t debugFileRoom = 128;
// Room for the text of a fatal stop that its teardown may have to report; a longer text is cut there.
inline constexpr std::size_t stopTextRoom = 4096;
// How many report stacks of ended threads are kept for the threads to come; one more given back is
// unmapped.
inline constexpr std::size_t keptReportStacks = 16;

// The fatal stop under way, kept where a fault or a lost connection inside its teardown can report it.
struct Stop {
  std::array<char, stopTextRoom> text{};
  std::size_t length = 0;
  Trace trace;
};

struct State {
  // The process whose report the handler writes, the one that installed it (reportFatalSignals): a
  // forked child that faults ends as it would without quarnel. 0 until then.
  pid_t process = 0;
  // The main thread, as pthread_self tells it: which thread a signal came on, without a system call.
  pthread_t mainThread{};
  // The program's own standard output, kept on a descriptor of its own while descriptor 1 is standard
  // error's (keepStandardOutputForTheLine); -1 where descriptor 1 is still standard output.
  int standardOutput = -1;
  // Where the run is (fatal.hpp's Stage): moved by compare-and-swap alone, so that the version line
  // and a report never both begin. Read by every thread and by the handlers of Xlib's callbacks and
  // of fatal signals.
  std::atomic<Stage> stage{Stage::running};
  // The thread writing the panic report, as pthread_self tells it, 0 while none is: set by the thread
  // that moved the stage to `reporting`, and never given back, as the process ends after the report.
  std::atomic<pthread_t> reporter{0};
  // Set once the report is out: a thread that lost the report to another ends the process then.
  std::atomic<bool> reportWritten{false};
  // Set once the version line's write is done: a fault after `answered` ends the run with status 0
  // then, so that the run never succeeds without its line.
  std::atomic<bool> answerWritten{false};
  // The stage from which the report began: `tearingDown` when a fault or a lost connection came
  // during a fatal stop's teardown, whose report is then written instead.
  std::atomic<Stage> reportedFrom{Stage::running};
  // The fatal stop's text and trace, written by fatalStop on the main thread before the teardown can
  // begin, read by the report of a failure inside that teardown.
  Stop stop;
  // What the report of a SIGABRT adds (explainAborts), NUL-terminated: written on the main thread
  // before anything it explains can happen and emptied once it can no longer, read by the handler.
  std::array<char, abortExplanationRoom> abortExplanation{};
  // The X connection whose loss explains a fatal signal (explainCrashesByALostConnection): what tells
  // whether it is lost, a read of the connection's own memory, null while there is none; and the line
  // that names its loss, NUL-terminated. Written on the main thread while no fault can need them, read
  // by the handler.
  std::atomic<ConnectionLost> connectionLost{nullptr};
  std::atomic<const void*> connection{nullptr};
  std::array<char, lostConnectionRoom> lostConnection{};
  // The fatal signal's line, put together by the reporting thread alone: not on its stack, where a
  // library's small one may have no room for it.
  std::array<char, signalTextRoom> signalText{};
  // Where the reporting thread goes back to when one of its own steps faults (report.hpp, guarded): set around
  // each step that may fault, on that thread alone.
  sigjmp_buf recovery{};
  std::atomic<bool> recoverable{false};
  // When the report's deadline comes, on the monotonic clock: its seconds, 0 until a report arms it
  // (armTheDeadline), and its nanoseconds, stored first. Two halves of 32 bits, as a 64-bit atomic is
  // no lock-free operation on every processor (32-bit MIPS and ARMv5 have none).
  std::atomic<std::int32_t> reportDeadlineSeconds{0};
  std::atomic<std::int32_t> reportDeadlineNanoseconds{0};
  // The trace of the thread that faulted, filled frame by frame so that a walk that faults keeps the
  // frames it found.
  Trace crash;
  // The next definition of pthread_create past the program's own (the C library's, or a sanitizer's or
  // a tool's), which the program's passes every thread on to: looked up as the handler is installed.
  std::atomic<void*> pthreadCreate{nullptr};
  // What the next thread's start runs (atNextThread), null while there is nothing.
  std::atomic<AtNextThread*> atNextThread{nullptr};
  // Report stacks that no thread has, kept for the threads to come (signals.cpp): each slot holds one
  // or null, and a stack is taken out of its slot by exchange, so that no two threads take the same.
  std::array<std::atomic<char*>, keptReportStacks> freeReportStacks{};
  // libbacktrace's view of the executable, made by the first trace that is told (trace.cpp); null
  // until then, and where no file with the running executable's build ID could be found or
  // libbacktrace could not map the memory for it. Never freed: libbacktrace has no way to, and it
  // lives only on the way to the exit. Only the reporting thread tells frames.
  backtrace_state* backtrace = nullptr;
  bool backtraceMade = false;
  // The path of the executable's separate debug file, which libbacktrace may be given and keeps.
  std::array<char, debugFileRoom> debugFile{};
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the one state of the layer
extern constinit State state;

}  // namespace support
