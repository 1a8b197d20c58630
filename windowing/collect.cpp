#include "windowing/collect.hpp"

#include <GLFW/glfw3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <utility>

#include "support/fatal.hpp"
#include "support/output.hpp"
#include "windowing/connection.hpp"
#include "windowing/state.hpp"

namespace windowing {

constinit State state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): windowing/state.hpp

namespace {

constexpr std::string_view reportRequest = "Please report this to the maintainers of quarnel's windowing layer.";

// GLFW's error callback, called synchronously on the thread that made the failing call. It is C code's
// callee: nothing may be thrown out of it.
void report(int code, const char* description) noexcept {
  flush();
  state.pending = WindowingError::fromReport(code, description);
}

// Installed before main runs, so that the reports of glfwInit itself are caught, and a connection to
// the X server that breaks while GLFW opens it.
[[gnu::constructor]] void installCallbacks() noexcept {
  glfwSetErrorCallback(report);
  watchTheXConnection();
}

// The diagnostics of the contract, each written to standard error in one piece and put together from
// pieces of memory that are there already: a report that comes when memory has run out is written all
// the same. A reader that has gone ends the process by SIGPIPE.
void writeLogLine(const WindowingError& error) noexcept {
  constexpr std::size_t stampSize = sizeof "YYYY/MM/DD HH:MM:SS " + 8;  // room for a year past 9999
  std::array<char, stampSize> stamp{};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::size_t length = 0;
  if (localtime_r(&now, &local) != nullptr)
    length = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &local);
  const CodeName name(error.code);
  support::writeAll(STDERR_FILENO, {{stamp.data(), length}, name.view(), ": ", error.shownDescription(), "\n"},
                    support::BrokenPipe::kill);
}

// A notice is two lines: what went wrong, with the error's text form, and a request to report it.
void writeNotice(std::string_view what, const WindowingError& error) noexcept {
  const CodeName name(error.code);
  support::writeAll(STDERR_FILENO, {what, " ", name.view(), ": ", error.shownDescription(), "\n", reportRequest, "\n"},
                    support::BrokenPipe::kill);
}

void writeUncollectedNotice(const WindowingError& error) noexcept {
  writeNotice("Internal error: the windowing library reported an error that was never collected:", error);
}

void writeRefusedNotice(const WindowingError& error) noexcept {
  writeNotice("Internal error: the windowing library reported an error of a class the caller does not accept:", error);
}

}  // namespace

Disposition classify(std::int64_t code, Accepted accepted) noexcept {
  if (std::ranges::find(accepted, code) != accepted.end()) return Disposition::handBack;
  if (code == platformError) return Disposition::logAndDrop;
  if ((code >= notInitialized && code <= outOfMemory) || code == noWindowContext) return Disposition::fatal;
  return Disposition::refuseThenFatal;
}

std::optional<WindowingError> collect(Accepted accepted) {
  std::optional<WindowingError> error = std::exchange(state.pending, std::nullopt);
  if (!error) return std::nullopt;
  switch (classify(error->code, accepted)) {
    case Disposition::handBack:
      return error;
    case Disposition::logAndDrop:
      writeLogLine(*error);
      return std::nullopt;
    case Disposition::refuseThenFatal:
      writeRefusedNotice(*error);
      break;
    case Disposition::fatal:
      break;
  }
  support::fatalStop(error->text());
}

void flush() noexcept {
  if (std::optional<WindowingError> error = std::exchange(state.pending, std::nullopt)) writeUncollectedNotice(*error);
}

}  // namespace windowing
