#pragma once

// Typed calls of every loaded entry point, named and declared as the Khronos registry has them:
// gl::glGetString(GL_VERSION). Call them only after gl::load succeeded, and an extension entry point
// only when gl::address says it is there.

#include <GL/glcorearb.h>

#include "gl/loader.hpp"

namespace gl {
namespace detail {
// Indexed like gl/table.hpp; filled by load.
extern Proc addresses[];
}  // namespace detail

#include "gl/calls.inc"

}  // namespace gl
