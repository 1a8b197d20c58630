#pragma once

#include <GLFW/glfw3.h>

// GLFW keeps one soname and one ABI across every 3.x release, and the library that ld.so loads need not
// be the one whose header the program was built with (a GLFW of the user's own in /usr/local comes
// first). What the program does by release is decided by the loaded library, here alone.
namespace windowing {

// The init hint that selects the platform and its value for X11, new in GLFW 3.4. Fixed by GLFW's ABI,
// so that a build against a 3.3 header can ask a 3.4 or later library for X11.
inline constexpr int platformHint = 0x00050003;
inline constexpr int platformX11 = 0x00060004;
#ifdef GLFW_PLATFORM
static_assert(GLFW_PLATFORM == platformHint && GLFW_PLATFORM_X11 == platformX11);
#endif

// The loaded GLFW's release as one number, 3.4.0 as 30400. glfwGetVersion may be called before
// glfwInit, and every 3.x release has it.
[[nodiscard]] inline int loadedGlfwRelease() noexcept {
  int major = 0;
  int minor = 0;
  int revision = 0;
  glfwGetVersion(&major, &minor, &revision);
  constexpr int place = 100;
  return (((major * place) + minor) * place) + revision;
}

// Whether the loaded GLFW is 3.4 or later: one that selects its platform at initialisation (Wayland
// first, where it can) and reports a display that cannot be opened as GLFW_PLATFORM_UNAVAILABLE.
[[nodiscard]] inline bool loadedGlfwSelectsItsPlatform() noexcept {
  constexpr int firstThatSelects = 30400;
  return loadedGlfwRelease() >= firstThatSelects;
}

// Whether the loaded GLFW's release aborts at the window's creation where a window manager that died
// left _NET_SUPPORTING_WM_CHECK: 3.3.8 and later keep an X error handler of their initialisation's in
// place there, and assert at the next grab that none is; 3.5.1 no longer does. Built with NDEBUG, no
// release aborts, and the explanation of the abort is never needed.
[[nodiscard]] inline bool loadedGlfwAbortsOnAStaleCheck() noexcept {
  const int release = loadedGlfwRelease();
  constexpr int firstThatAborts = 30308;
  constexpr int firstThatCopes = 30501;
  return release >= firstThatAborts && release < firstThatCopes;
}

}  // namespace windowing
