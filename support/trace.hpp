#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace support {

// The call path of the thread at one point, kept as return addresses so that it can be captured where
// a run gives up and written out later, after the teardown. Capturing needs no memory: the addresses
// are kept in the trace itself.
class Trace {
 public:
  // The call path of the caller, without the caller's `skip` innermost frames.
  [[nodiscard]] static Trace here(int skip = 0) noexcept;

  // Called inside a signal handler: the call path of the code that the signal interrupted, from the
  // interrupted function on; the handler's own frames are left out.
  [[nodiscard]] static Trace ofInterrupted() noexcept;

  // One frame a line, innermost first: " 3# function at file:line" where the debug information says,
  // " 3# function in module" where only a symbol is known. A call that the compiler inlined shows as a
  // frame of its own, so the line of every step on the path is there also in an optimised build.
  [[nodiscard]] std::string text() const;

  // The same frames, written to `fd` one return address at a time, each as soon as it is told: where
  // memory runs out, the frames that can still be told are written, and the others left out.
  void write(int fd) const noexcept;

 private:
  // The lines of the frames at `pc`, numbered from `number` on, which it advances.
  static std::string framesText(std::uintptr_t pc, int& number);

  static constexpr std::size_t deepEnough = 64;  // to show where the run was
  std::array<std::uintptr_t, deepEnough> pcs_{};
  std::size_t count_ = 0;
};

}  // namespace support
