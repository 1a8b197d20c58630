#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// The call path of the thread at one point, kept as return addresses so that it can be captured where
// a run gives up and written out later, after the teardown.
class Trace {
 public:
  // The call path of the caller, without the caller's `skip` innermost frames.
  [[nodiscard]] static Trace here(int skip = 0) noexcept;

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

  std::vector<std::uintptr_t> pcs_;
};

}  // namespace support
