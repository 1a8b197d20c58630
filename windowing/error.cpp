#include "windowing/error.hpp"

#include "windowing/glfw_version.hpp"

#include <array>
#include <string_view>

namespace windowing {

WindowingError WindowingError::fromReport(int code, const char* description) {
  return {.code = code, .description = description != nullptr ? std::string(description) : std::string()};
}

std::string WindowingError::text() const { return codeName(code) + ": " + description; }

std::string codeName(std::int64_t code) {
  // Every code GLFW has defined, in order from notInitialized; the build's GLFW knows those up to
  // lastCode.
  static constexpr std::array<std::string_view, 14> names{
      "NotInitialized",    "NoCurrentContext",   "InvalidEnum",          "InvalidValue",        "OutOfMemory",
      "APIUnavailable",    "VersionUnavailable", "PlatformError",        "FormatUnavailable",   "NoWindowContext",
      "CursorUnavailable", "FeatureUnavailable", "FeatureUnimplemented", "PlatformUnavailable",
  };
  constexpr std::int64_t lastCode = QUARNEL_GLFW_3_4 ? platformUnavailable : noWindowContext;
  if (code >= notInitialized && code <= lastCode)
    return std::string(names.at(static_cast<std::size_t>(code - notInitialized)));
  return "ErrorCode(" + std::to_string(code) + ")";
}

}  // namespace windowing
