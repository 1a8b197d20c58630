#include "windowing/error.hpp"

#include <array>
#include <string_view>

namespace windowing {

WindowingError WindowingError::fromReport(int code, const char* description) {
  return {code, description != nullptr ? std::string(description) : std::string()};
}

std::string WindowingError::text() const { return codeName(code) + ": " + description; }

std::string codeName(std::int64_t code) {
  static constexpr std::array<std::string_view, 10> names{
      "NotInitialized", "NoCurrentContext",   "InvalidEnum",   "InvalidValue",      "OutOfMemory",
      "APIUnavailable", "VersionUnavailable", "PlatformError", "FormatUnavailable", "NoWindowContext",
  };
  if (code >= notInitialized && code <= noWindowContext)
    return std::string(names.at(static_cast<std::size_t>(code - notInitialized)));
  return "ErrorCode(" + std::to_string(code) + ")";
}

}  // namespace windowing
