#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The call path of the thread at one point, kept as return addresses so that it can be captured where
// a run gives up and written out later, after the teardown. Capturing needs no memory: the addresses
// are kept in the trace itself.
class Trace {
 public:
  // The call path of the caller, without the caller's `skip` innermost frames.
  [[nodiscard]] static Trace here(int skip = 0) noexcept;

  // Called inside a signal handler with the signal's context (sigaction's third argument): fills
  // `into`, frame by frame, with the call path of the code that the signal interrupted. It starts at
  // the interrupted instruction, a null or garbage one too; after a call through a bad pointer it goes
  // on from the call's return address where the processor kept one. The handler's own frames are left
  // out. A walk that faults keeps the frames it found up to there. A `context` that is not the
  // signal's (a library's handler that passes the signal on as a plain handler of one argument leaves
  // whatever was in the register) is not read past telling that: the unwinder's own walk of the
  // signal's frame gives the path then.
  static void ofSignal(void* context, Trace& into) noexcept;

  // One frame a line, innermost first: " 3# function at file:line" where the debug information says,
  // " 3# function in module" where only a symbol is known, " 3# ?? in module(+0x1a2b)" where nothing
  // names the function, " 3# 0x10" for an address in no object. A call that the compiler inlined
  // shows as a frame of its own, so the line of every step on the path is there also in an optimised
  // build.
  [[nodiscard]] std::string text() const;

  // The same frames, written to `fd` one return address at a time, each as soon as it is told: where
  // memory runs out, the frames that can still be told are written, and the others left out. `before`
  // goes out with the first frame written, and not at all where none is.
  void write(int fd, std::string_view before = {}) const noexcept;

  // The frames without names, one for each address: " 3# ?? in module(+0x1a2b)", or " 3# 0x10". It
  // needs no memory and takes no lock, so that it can be written from a crash whatever the crash left
  // behind.
  void writeAddresses(int fd) const noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return count_; }

  // Keeps `pc` as the next frame; false when the trace is full.
  bool add(std::uintptr_t pc) noexcept;

 private:
  // The lines of the frames at `pc`, numbered from `number` on, which it advances.
  static std::string framesText(std::uintptr_t pc, int& number);

  static constexpr std::size_t deepEnough = 64;  // to show where the run was
  std::array<std::uintptr_t, deepEnough> pcs_{};
  std::size_t count_ = 0;
};

// How much of the alternate stack that the caller runs on is left below its frame (the report's own, or
// a library's own that a signal came on, which may be small); as good as unbounded where the caller
// runs on its thread's own stack.
std::size_t alternateStackLeft() noexcept;

// The instruction that a signal interrupted, from the context the kernel gave the signal's handler; 0
// on a processor whose context this does not know.
std::uintptr_t interruptedInstruction(const void* context) noexcept;

// The object (its link map, as the dynamic linker keeps it) whose code holds `address`, null for none.
// Takes no lock and allocates nothing: a signal handler may ask.
const void* objectHolding(const void* address) noexcept;

// Copies `size` bytes at `from`, any address at all, into `into`, without faulting: false where some
// of them are not mapped readable. Where the kernel cannot tell that (no process_vm_readv, as under
// some emulators and sandboxes), the bytes are read as they stand, and a fault there is the caller's.
bool copyIfReadable(void* into, const void* from, std::size_t size) noexcept;

}  // namespace support
