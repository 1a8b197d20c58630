#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace gl {

// An entry point's address, and a function that resolves a NUL-terminated name to one or to null:
// the shape of glXGetProcAddress.
using Proc = void (*)();
using Resolver = Proc (*)(const unsigned char* name);

// Loading stopped at a core entry point that did not resolve; its text form is that name.
struct LoadError {
  std::string name;
};

// Resolves every entry point with `resolve`, one after another in the table's order. The first core
// entry point that resolves to null ends loading with its name, and the names after it are not asked
// for; an extension entry point that resolves to null is recorded as absent. The addresses are kept for
// the life of the process and called through gl/gl.hpp.
std::expected<void, LoadError> load(Resolver resolve);

// The address loaded for `name`: null when it is absent, not loaded yet, or not in the table.
[[nodiscard]] Proc address(std::string_view name) noexcept;

}  // namespace gl
