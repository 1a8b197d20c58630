#pragma once

#include <boost/stacktrace.hpp>
#include <string>
#include <string_view>

namespace quarnel {

// The one way the program dies of an error: fatalStop throws a FatalStop, the armed teardown runs
// while the stack unwinds, and the single handler in main writes the report and exits with status 2.
// It deliberately does not derive from std::exception, so that nothing but that handler catches it.
class FatalStop {
 public:
  FatalStop(std::string text, boost::stacktrace::stacktrace trace) : text_(std::move(text)), trace_(std::move(trace)) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const boost::stacktrace::stacktrace& trace() const noexcept { return trace_; }

 private:
  std::string text_;
  boost::stacktrace::stacktrace trace_;
};

// Ends the program with `text` as the error's text form; the trace is the call path up to here.
[[noreturn]] void fatalStop(std::string text);

// "panic: " and `text`, with a tab after every line break inside it, then the line's newline and the
// empty line that separates it from the trace.
[[nodiscard]] std::string panicHeader(std::string_view text);

}  // namespace quarnel
