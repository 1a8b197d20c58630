#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "windowing/error.hpp"

// The windowing error contract. GLFW reports errors through a callback, which this layer installs
// before main runs; the report waits in the pending-error slot until the operation during which it
// arose collects it. See windowing/operations.hpp for what each operation collects.
namespace windowing {

using Accepted = std::initializer_list<std::int64_t>;

// What collect does with an error, by its code and the codes the caller accepts.
enum class Disposition : std::uint8_t {
  handBack,         // an accepted code: returned to the caller
  logAndDrop,       // a platform error: one log line, and the operation counts as having succeeded
  fatal,            // a programming error no caller could handle: the fatal stop
  refuseThenFatal,  // a code the caller did not accept: the refused-error notice, then the fatal stop
};

[[nodiscard]] Disposition classify(std::int64_t code, Accepted accepted) noexcept;

// Takes the pending error, if any, and deals with it by its disposition: returns it when handed back,
// nothing when there was none or it was logged and dropped, and does not return when it is fatal.
std::optional<WindowingError> collect(Accepted accepted);

// Writes the uncollected-error notice for the pending error, if any, and empties the slot. Needs no
// memory, so that GLFW's error callback and the teardown can call it whatever is left.
void flush() noexcept;

}  // namespace windowing
