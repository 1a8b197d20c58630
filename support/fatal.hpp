#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/trace.hpp"

namespace support {

// The one way the program dies of an error: fatalStop throws a FatalStop, the armed teardown runs
// while the stack unwinds, and the single handler in main writes the report with writePanic and exits
// with status 2. It deliberately does not derive from std::exception, so that nothing but that handler
// catches it.
class FatalStop {
 public:
  FatalStop(std::string text, const Trace& trace) : text_(std::move(text)), trace_(trace) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const Trace& trace() const noexcept { return trace_; }

 private:
  std::string text_;
  Trace trace_;
};

// Ends the program with `text` as the error's text form; the trace is the call path up to here.
[[noreturn]] void fatalStop(std::string text);

// What the report says when memory ran out, wherever in the run that was.
inline constexpr std::string_view outOfMemory = "out of memory";

// Where the run is, as far as the ways of ending it care. The stage moves by compare-and-swap alone:
// the version line and a report never both begin.
enum class Stage : std::uint8_t {
  running,      // every failure ends in the panic report
  answered,     // the version line is being written or out: nothing ends in a panic any more; a lost
                // connection or a fatal signal ends the run with status 0, writing nothing, and X
                // protocol errors are dropped
  tearingDown,  // a fatal stop's teardown: X protocol errors are dropped (GLFW destroys a window that
                // another client may have destroyed already); a fault or a lost connection ends the
                // teardown with the stop's own report
  reporting,    // a panic report is being written, by one thread: any other that fails waits for the
                // end of the process
};
[[nodiscard]] Stage stage() noexcept;
// A fatal stop's teardown begins: from `running` to `tearingDown`; from any other stage, nothing.
void beginTeardown() noexcept;
// The version line is about to be written: from `running` to `answered`. Where a report has begun on
// another thread, it never returns, and the report ends the process.
void answer() noexcept;
// The version line's write is done (or failed): a fault on another thread, which waits for this while
// the line is being written, now ends the run with status 0 at once.
void answerWritten() noexcept;

// The end of every fatal stop: "panic: " and `text`, with a tab after every line break inside it, an
// empty line, and the trace, to standard error. Written whatever becomes of it: a broken pipe never ends
// the process here, so that the exit status stays 2. Written as a fatal signal's report is, what is
// certain first, from memory that is there already: the line, then the trace's addresses, then, after
// an empty line, the frames with names, which need memory and the dynamic linker's lock, and which a
// deadline of 3 s cuts short where they are stuck (support/report.hpp). One thread writes a report:
// a failure inside the report itself ends the process with status 2 once what is known is out, and
// another thread that fails meanwhile waits for the end, which it brings about itself once the report
// is out.
void writePanic(std::string_view text, const Trace& trace) noexcept;

// For a failure that cannot unwind to main (inside a callback of Xlib's): the panic report of `text`
// with `trace`, then the end of the process with status 2, from where it is, without the teardown.
// Inside a fatal stop's teardown, the report is that stop's; once the run is answered, the end is with
// status 0 and nothing written.
[[noreturn]] void panicNow(std::string_view text, const Trace& trace) noexcept;

// From here on, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on any thread that has them unblocked, a
// crash inside GLFW or the driver included, end in the panic report: the signal's name and
// description, the faulting address where the processor gave one, and the trace of the thread that
// faulted, first as addresses and then with names. The five signals are unblocked on the main thread,
// and on every thread started from here on, which also gets a stack of its own for the report while
// its start runs (support/signals.cpp, pthread_create), so that a stack overflow there ends in the
// report too. Another thread's exit waits for a report under way (an exit handler of the program's).
void reportFatalSignals() noexcept;

// Work that waits for the process's next thread: run once, on the thread that next starts one through
// the program's pthread_create, just after that thread is made. A thread of the program's own started
// there costs the run nothing it would not pay anyway: the C library has left its single-thread ways
// by then (its allocator's and stdio's locks, which a thread made before the driver's initialisation
// would make the whole of that initialisation pay).
struct AtNextThread {
  void (*run)(void* context) noexcept = nullptr;
  void* context = nullptr;
};
// Sets `work`, in place of any set before; nothing runs it until a thread is started.
void atNextThread(AtNextThread& work) noexcept;
// Takes `work` back; false where a thread's start has already taken it to run it (the caller then
// waits for that run to end, as `work` says it has).
[[nodiscard]] bool takeBack(AtNextThread& work) noexcept;

// What the report of a SIGABRT adds, such as why a library aborts; `text` is copied, cut at 511 bytes.
// An empty text takes it back.
void explainAborts(std::string_view text) noexcept;

// Whether the X connection `connection` has broken, from its own memory alone: what a signal handler
// may ask before it writes anything.
using ConnectionLost = bool (*)(const void* connection) noexcept;

// A fatal signal that comes once the X connection `connection` has broken, as `isLost` tells, came of
// the server's death: the driver reads a reply that never came, as Mesa's GLX does. Its report then
// begins with `text`, the line that names the lost connection, and names the signal on the line after
// it. A null `connection` takes it back. `text` is copied, cut at 511 bytes.
void explainCrashesByALostConnection(ConnectionLost isLost, const void* connection, std::string_view text) noexcept;

}  // namespace support
