/*
 * Turns a GLFW error report into a WindowingError and puts it into words. fromReport copies the
 * description or marks it lost, shownDescription picks what is shown of it, and text joins that to
 * the name CodeName builds. Only the copy and text may allocate; CodeName writes into its own
 * buffer.
 */
#include "windowing/error.hpp"

#include <GLFW/glfw3.h>

#include <array>
#include <cstdio>
#include <new>
#include <string_view>

namespace windowing {

// The codes are GLFW's ABI: the header of any release agrees on those it defines.
static_assert(notInitialized == GLFW_NOT_INITIALIZED && noCurrentContext == GLFW_NO_CURRENT_CONTEXT &&
              invalidEnum == GLFW_INVALID_ENUM && invalidValue == GLFW_INVALID_VALUE &&
              outOfMemory == GLFW_OUT_OF_MEMORY && apiUnavailable == GLFW_API_UNAVAILABLE &&
              versionUnavailable == GLFW_VERSION_UNAVAILABLE && platformError == GLFW_PLATFORM_ERROR &&
              formatUnavailable == GLFW_FORMAT_UNAVAILABLE && noWindowContext == GLFW_NO_WINDOW_CONTEXT);
#ifdef GLFW_PLATFORM_UNAVAILABLE
static_assert(cursorUnavailable == GLFW_CURSOR_UNAVAILABLE && featureUnavailable == GLFW_FEATURE_UNAVAILABLE &&
              featureUnimplemented == GLFW_FEATURE_UNIMPLEMENTED && platformUnavailable == GLFW_PLATFORM_UNAVAILABLE);
#endif

WindowingError WindowingError::fromReport(int code, const char* description) noexcept {
  WindowingError error{.code = code, .description = {}, .descriptionLost = false};
  if (description == nullptr) return error;
  try {
    // The assignment may allocate, and an exception leaving this noexcept function would end the
    // process.
    error.description = description;
  } catch (const std::bad_alloc&) {
    error.descriptionLost = true;
  }
  return error;
}

std::string_view WindowingError::shownDescription() const noexcept {
  return descriptionLost ? lostDescription : std::string_view(description);
}

std::string WindowingError::text() const {
  const CodeName name(code);
  std::string text;
  // The 2 is for the colon and space, so the appends need no further allocation.
  text.reserve(name.view().size() + 2 + shownDescription().size());
  return text.append(name.view()).append(": ").append(shownDescription());
}

CodeName::CodeName(std::int64_t code) noexcept {
  // Every code a GLFW 3 release defines, in order from notInitialized.
  static constexpr std::array<std::string_view, 14> names{
      "NotInitialized",    "NoCurrentContext",   "InvalidEnum",          "InvalidValue",        "OutOfMemory",
      "APIUnavailable",    "VersionUnavailable", "PlatformError",        "FormatUnavailable",   "NoWindowContext",
      "CursorUnavailable", "FeatureUnavailable", "FeatureUnimplemented", "PlatformUnavailable",
  };
  if (code >= notInitialized && code <= platformUnavailable) {
    // The codes are consecutive: 0x00010008 - 0x00010001 = 7 gives "PlatformError". The range
    // check above keeps at() from throwing.
    const std::string_view name = names.at(static_cast<std::size_t>(code - notInitialized));
    length_ = name.copy(buffer_.data(), buffer_.size());
    return;
  }
  // The buffer fits the longest text, that of the lowest 64-bit value, with its NUL. Code 0 gives
  // "ErrorCode(0)", length 12.
  const int written = std::snprintf(buffer_.data(), buffer_.size(), "ErrorCode(%lld)", static_cast<long long>(code));
  length_ = written > 0 ? static_cast<std::size_t>(written) : 0;
}

}  // namespace windowing
