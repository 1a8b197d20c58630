#include "support/output.hpp"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace support {
namespace {

// Does not return: SIGPIPE's default action ends the process.
void dieOfBrokenPipe() noexcept {
  static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // If SIGPIPE was blocked, the failed write left one pending, and unblocking delivers it.
  static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr));
  static_cast<void>(std::raise(SIGPIPE));
}

}  // namespace

void writeAll(int fd, std::string_view bytes, BrokenPipe onBrokenPipe) noexcept {
  if (onBrokenPipe == BrokenPipe::ignore) static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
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
