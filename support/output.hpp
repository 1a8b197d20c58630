#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace support {

// What a write does when its file descriptor is a pipe whose reader has gone.
//
// The version line, the log line and the notices end the process through SIGPIPE with its default
// action, even when the program was started with SIGPIPE ignored or blocked: a pipeline that closed
// early wants its writer gone, not a run that goes on talking into nothing. The fatal stop's report is
// the last thing the process says before it exits with status 2, and it must keep that status: its
// writes never end the process by a signal.
enum class BrokenPipe : std::uint8_t {
  kill,    // end the process by SIGPIPE; as the first process of a PID namespace, which that signal
           // cannot end, by _exit with 128 + SIGPIPE
  ignore,  // drop the rest and return: the write fails with EPIPE, as every write into a broken pipe
           // does from failWritesIntoBrokenPipes on
};

// From here on, a write past the file-size limit (ulimit -f) fails with EFBIG, as a write to a full
// disk fails, rather than ending the process by SIGXFSZ: the version line is then cut short or dropped
// and the run succeeds, and a failing run's diagnostics go as far as they can and it ends with status 2.
void failWritesPastTheFileSizeLimit() noexcept;

// From here on, a write into a pipe or socket whose reader has gone fails with EPIPE rather than ending
// the process by SIGPIPE, whoever writes: a driver whose renderer is another process that died (Mesa's
// virgl over its server's socket) then fails as a driver does, and the run ends in its report, or with
// status 0 once the version line is out. The program's own writes keep their rule (BrokenPipe).
void failWritesIntoBrokenPipes() noexcept;

// Writes all of `bytes` to `fd` with write(2), continuing partial writes, retrying EINTR and waiting
// out a full non-blocking descriptor.
// Every failure other than a broken pipe under BrokenPipe::kill is silent: the bytes are dropped.
void writeAll(int fd, std::string_view bytes, BrokenPipe onBrokenPipe) noexcept;

// The same for `parts`, written one after another in one write request (writev(2)), so that a line put
// together from pieces needs no memory to join them. At most eight parts.
void writeAll(int fd, std::initializer_list<std::string_view> parts, BrokenPipe onBrokenPipe) noexcept;
void writeAll(int fd, std::span<const std::string_view> parts, BrokenPipe onBrokenPipe) noexcept;

// Standard output holds the version line alone. From here on, what GLFW, the driver or any library
// writes on descriptor 1 (printf, write(1, …), stdio's buffer flushed at exit) goes to standard error,
// where a person still sees it: descriptor 1 is made standard error's, and standard output is kept on
// a descriptor of its own, closed on exec. Where there is no descriptor to spare, or the limit of open
// descriptors is under 64 (ulimit -n), standard output stays where it was. Call it once the three standard descriptors
// are open.
void keepStandardOutputForTheLine() noexcept;

// The version line, in one write request on standard output, as writeAll with BrokenPipe::kill writes
// it: on the descriptor that keeps standard output, where there is one, else on descriptor 1.
void writeTheLine(std::string_view line) noexcept;

}  // namespace support
