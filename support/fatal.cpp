#include "support/fatal.hpp"

#include <unistd.h>

#include "support/output.hpp"

namespace support {

void fatalStop(std::string text) {
  // The trace starts at the caller that gave up.
  throw FatalStop(std::move(text), Trace::here(1));
}

void writePanic(std::string_view text, const Trace& trace) noexcept {
  try {
    writeAll(STDERR_FILENO, panicHeader(text) + trace.text(), BrokenPipe::ignore);
  } catch (...) {
    // Out of memory for the report: the line at least.
    writeAll(STDERR_FILENO, "panic: ", BrokenPipe::ignore);
    writeAll(STDERR_FILENO, text, BrokenPipe::ignore);
    writeAll(STDERR_FILENO, "\n", BrokenPipe::ignore);
  }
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

}  // namespace support
