#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace windowing {

// GLFW's error codes, as glfw3.h spells them; kept here so that users of WindowingError need not
// include GLFW.
inline constexpr std::int64_t notInitialized = 0x00010001;
inline constexpr std::int64_t noCurrentContext = 0x00010002;
inline constexpr std::int64_t invalidEnum = 0x00010003;
inline constexpr std::int64_t invalidValue = 0x00010004;
inline constexpr std::int64_t outOfMemory = 0x00010005;
inline constexpr std::int64_t apiUnavailable = 0x00010006;
inline constexpr std::int64_t versionUnavailable = 0x00010007;
inline constexpr std::int64_t platformError = 0x00010008;
inline constexpr std::int64_t formatUnavailable = 0x00010009;
inline constexpr std::int64_t noWindowContext = 0x0001000A;
// New in GLFW 3.4. Named whatever header the build had: the loaded library may be newer.
inline constexpr std::int64_t cursorUnavailable = 0x0001000B;
inline constexpr std::int64_t featureUnavailable = 0x0001000C;
inline constexpr std::int64_t featureUnimplemented = 0x0001000D;
inline constexpr std::int64_t platformUnavailable = 0x0001000E;

// One error reported by GLFW: its code, widened from GLFW's int, and a copy of its description.
struct WindowingError {
  std::int64_t code = 0;
  std::string description;
  // The description could not be copied for lack of memory: `description` is empty, and the texts say
  // why. The code is GLFW's all the same, so the report goes through the contract as it would have.
  bool descriptionLost = false;

  // Copies a report as GLFW hands it over; a null description becomes the empty string. Needs no memory
  // but the copy's, and without that keeps the code alone.
  static WindowingError fromReport(int code, const char* description) noexcept;

  // The description, or what a lost one reads as.
  [[nodiscard]] std::string_view shownDescription() const noexcept;

  // The code's name, a colon, a space and the description.
  [[nodiscard]] std::string text() const;
};

// What a description lost for lack of memory reads as.
inline constexpr std::string_view lostDescription = "(GLFW's description was lost: out of memory)";

// A code's name: "NotInitialized", "PlatformError", …; "ErrorCode(<decimal>)" for a code that no GLFW 3
// release defines. Kept in the object itself, so that a diagnostic can be
// written without asking for memory.
class CodeName {
 public:
  explicit CodeName(std::int64_t code) noexcept;
  [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), length_}; }

 private:
  std::array<char, sizeof "ErrorCode(-9223372036854775808)"> buffer_{};
  std::size_t length_ = 0;
};

}  // namespace windowing
