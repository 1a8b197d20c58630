#include "windowing/error.hpp"

#include "windowing/glfw_version.hpp"

#include <array>
#include <cstdio>
#include <new>
#include <string_view>

namespace windowing {

WindowingError WindowingError::fromReport(int code, const char* description) noexcept {
  WindowingError error{.code = code, .description = {}, .descriptionLost = false};
  if (description == nullptr) return error;
  try {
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
  text.reserve(name.view().size() + 2 + shownDescription().size());
  return text.append(name.view()).append(": ").append(shownDescription());
}

CodeName::CodeName(std::int64_t code) noexcept {
  // Every code GLFW has defined, in order from notInitialized; the build's GLFW knows those up to
  // lastCode.
  static constexpr std::array<std::string_view, 14> names{
      "NotInitialized",    "NoCurrentContext",   "InvalidEnum",          "InvalidValue",        "OutOfMemory",
      "APIUnavailable",    "VersionUnavailable", "PlatformError",        "FormatUnavailable",   "NoWindowContext",
      "CursorUnavailable", "FeatureUnavailable", "FeatureUnimplemented", "PlatformUnavailable",
  };
  constexpr std::int64_t lastCode = QUARNEL_GLFW_3_4 ? platformUnavailable : noWindowContext;
  if (code >= notInitialized && code <= lastCode) {
    const std::string_view name = names.at(static_cast<std::size_t>(code - notInitialized));
    length_ = name.copy(buffer_.data(), buffer_.size());
    return;
  }
  const int written = std::snprintf(buffer_.data(), buffer_.size(), "ErrorCode(%lld)", static_cast<long long>(code));
  length_ = written > 0 ? static_cast<std::size_t>(written) : 0;
}

}  // namespace windowing
