#pragma once

// Typed calls of every loaded entry point, named and declared as the Khronos registry has them:
// gl::glGetString(GL_VERSION). Call them only after gl::load succeeded, and an extension entry point
// only when gl::address says it is there.

#include <GL/glcorearb.h>

#include <array>

#include "gl/loader.hpp"
#include "gl/table.hpp"

namespace gl {
namespace detail {
// Indexed like entryPoints; filled by load.
extern std::array<Proc, entryPointCount> addresses;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace detail

#include "gl/calls.inc"

}  // namespace gl
