#include "support/fatal.hpp"

#include <unistd.h>

#include <new>

#include "support/output.hpp"

namespace support {

void fatalStop(std::string text) {
  // The trace starts at the caller that gave up.
  throw FatalStop(std::move(text), Trace::here(1));
}

namespace {

// The report whole, in one write; false when there is no memory to put it together.
bool writtenWhole(std::string_view text, const Trace& trace) noexcept {
  try {
    writeAll(STDERR_FILENO, panicHeader(text) + trace.text(), BrokenPipe::ignore);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void writePanic(std::string_view text, const Trace& trace) noexcept {
  if (writtenWhole(text, trace)) return;
  // The same report from the memory that is there already.
  writeAll(STDERR_FILENO, "panic: ", BrokenPipe::ignore);
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    writeAll(STDERR_FILENO, {text.substr(0, end), "\n\t"}, BrokenPipe::ignore);
    text.remove_prefix(end + 1);
  }
  writeAll(STDERR_FILENO, {text, "\n\n"}, BrokenPipe::ignore);
  trace.write(STDERR_FILENO);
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
