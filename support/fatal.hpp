#pragma once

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
  FatalStop(std::string text, Trace trace) : text_(std::move(text)), trace_(std::move(trace)) {}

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

// The end of every fatal stop: "panic: " and `text`, with a tab after every line break inside it, an
// empty line, and the trace, to standard error. Written whatever becomes of it: a broken pipe never ends
// the process here, so that the exit status stays 2. Without memory to put the report together, it is
// written in pieces, with the frames of the trace that can still be told.
void writePanic(std::string_view text, const Trace& trace) noexcept;

// "panic: " and `text`, tabbed as above, then the line's newline and the empty line before the trace.
[[nodiscard]] std::string panicHeader(std::string_view text);

}  // namespace support
