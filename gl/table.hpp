#pragma once

#include <array>
#include <cstddef>

namespace gl {

enum class Kind : bool { core, extension };

struct EntryPoint {
  const char* name;
  Kind kind;
};

// Every entry point the loader resolves, sorted by the byte order of the names: the OpenGL 4.6
// core-profile commands and, interleaved with them, the extension commands usable on a core profile.
inline constexpr auto entryPoints = std::to_array<EntryPoint>({
#include "gl/entry_points.inc"
});

inline constexpr std::size_t entryPointCount = entryPoints.size();

}  // namespace gl
