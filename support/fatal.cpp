#include "support/fatal.hpp"

namespace quarnel {

void fatalStop(std::string text) {
  // Skip this frame: the trace starts at the caller that gave up.
  throw FatalStop(std::move(text), boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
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

}  // namespace quarnel
