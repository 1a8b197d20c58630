#include "support/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <span>

#include "support/state.hpp"

namespace support {
namespace {

// Does not return: SIGPIPE's default action ends the process.
[[noreturn]] void dieOfBrokenPipe() noexcept {
  static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // If SIGPIPE was blocked, the failed write left one pending, and unblocking delivers it.
  static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr));
  static_cast<void>(std::raise(SIGPIPE));
  // Still here: the process is the first of its PID namespace (a container without an init), whose
  // kernel drops the signals it sends itself without a handler. It ends at once all the same, with the
  // status that a shell and a container runtime give a death by SIGPIPE.
  constexpr int killedBy = 128;
  _exit(killedBy + SIGPIPE);
}

constexpr std::size_t maxParts = 8;
using Pieces = std::array<iovec, maxParts>;

// The non-empty ones of `parts` as writev's pieces, in `pieces`.
std::span<iovec> gather(std::span<const std::string_view> parts, Pieces& pieces) noexcept {
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (part.empty() || count == pieces.size()) continue;
    // writev only reads the bytes; iovec has no const.
    pieces.at(count++) = {.iov_base = const_cast<char*>(part.data()), .iov_len = part.size()};  // NOLINT
  }
  return {pieces.data(), count};
}

// What is left of `left` once `written` bytes of it went out: whole pieces, then the front of the one
// the write stopped in.
std::span<iovec> consumed(std::span<iovec> left, std::size_t written) noexcept {
  while (!left.empty() && written >= left.front().iov_len) {
    written -= left.front().iov_len;
    left = left.subspan(1);
  }
  if (written > 0) {
    left.front().iov_base = std::next(static_cast<char*>(left.front().iov_base), static_cast<std::ptrdiff_t>(written));
    left.front().iov_len -= written;
  }
  return left;
}

}  // namespace

void failWritesPastTheFileSizeLimit() noexcept { static_cast<void>(std::signal(SIGXFSZ, SIG_IGN)); }

void failWritesIntoBrokenPipes() noexcept {
  // A handler that does nothing rather than SIG_IGN: a program that a library starts gets SIGPIPE's
  // default back at its exec, as it would without quarnel. Where the launcher ignored SIGPIPE, it stays
  // ignored, for the same reason.
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction nothing = {};
  nothing.sa_handler = [](int /*signal*/) {};
  nothing.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&nothing.sa_mask);
  sigaction(SIGPIPE, &nothing, nullptr);
}

void writeAll(int fd, std::string_view bytes, BrokenPipe onBrokenPipe) noexcept { writeAll(fd, {bytes}, onBrokenPipe); }

void writeAll(int fd, std::initializer_list<std::string_view> parts, BrokenPipe onBrokenPipe) noexcept {
  writeAll(fd, std::span<const std::string_view>(parts.begin(), parts.size()), onBrokenPipe);
}

void writeAll(int fd, std::span<const std::string_view> parts, BrokenPipe onBrokenPipe) noexcept {
  Pieces pieces{};
  for (std::span<iovec> left = gather(parts, pieces); !left.empty();) {
    const ssize_t written = left.size() == 1 ? ::write(fd, left.front().iov_base, left.front().iov_len)
                                             : ::writev(fd, left.data(), static_cast<int>(left.size()));
    if (written > 0) {
      left = consumed(left, static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor inherited in non-blocking mode: wait until the reader makes room.
      pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    } else {
      if (written < 0 && errno == EPIPE && onBrokenPipe == BrokenPipe::kill) dieOfBrokenPipe();
      return;
    }
  }
}

}  // namespace support

namespace support {

void keepStandardOutputForTheLine() noexcept {
  // Under a limit of descriptors this tight (a sandbox's, a test's), the driver may need the one that
  // keeping standard output takes: the run then keeps to the descriptors a bare GLFW program has.
  constexpr rlim_t roomyLimit = 64;
  if (rlimit open{}; getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur < roomyLimit) return;
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (kept < 0) return;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(kept);
    return;
  }
  state.standardOutput = kept;
}

void writeTheLine(std::string_view line) noexcept {
  // On the kept descriptor itself: descriptor 1 stays standard error's throughout, so that nothing
  // another thread writes there meanwhile lands on standard output.
  const int kept = state.standardOutput;
  writeAll(kept >= 0 ? kept : STDOUT_FILENO, line, BrokenPipe::kill);
}

}  // namespace support
