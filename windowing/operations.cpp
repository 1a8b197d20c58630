#include "windowing/operations.hpp"

#include <GLFW/glfw3.h>

#include <optional>
#include <string>
#include <utility>

#include "support/fatal.hpp"
#include "windowing/collect.hpp"
#include "windowing/connection.hpp"
#include "windowing/glfw_version.hpp"
#include "windowing/state.hpp"
#include "windowing/visibility.hpp"

namespace windowing {

std::expected<void, WindowingError> initialise() {
  // GLFW 3.4 and later try Wayland first where they can; quarnel is an X11 program with GLX everywhere,
  // also on a Wayland desktop, through Xwayland. A display that cannot be opened is then
  // PlatformUnavailable. GLFW 3.3 has no such hint, and is never given it.
  const bool selectsItsPlatform = loadedGlfwSelectsItsPlatform();
  if (selectsItsPlatform) glfwInitHint(platformHint, platformX11);
  const int initialised = glfwInit();
  std::optional<WindowingError> error =
      selectsItsPlatform ? collect({apiUnavailable, platformUnavailable}) : collect({apiUnavailable});
  if (initialised == GLFW_TRUE) displayOpened();
  if (error) return std::unexpected(std::move(*error));
  return {};
}

void windowHint(int hint, int value) {
  glfwWindowHint(hint, value);
  collect({});
}

std::expected<GLFWwindow*, WindowingError> createWindow(int width, int height, std::string_view title) {
  const std::string terminated(title);
  GLFWwindow* window = nullptr;
  {
    // Where no window manager shows the window, GLFW's wait for it ends all the same.
    const VisibilityWatch watch(state.display);
    window = glfwCreateWindow(width, height, terminated.c_str(), nullptr, nullptr);
  }
  // What an abort during the creation would have been explained by (checkTheWindowManager) no longer
  // explains any.
  support::explainAborts({});
  if (window != nullptr) return window;
  if (std::optional<WindowingError> error = collect({apiUnavailable, versionUnavailable}))
    return std::unexpected(std::move(*error));
  support::fatalStop("glfwCreateWindow gave no window and handed back no error");
}

void makeContextCurrent(GLFWwindow* window) {
  glfwMakeContextCurrent(window);
  collect({});
}

void terminate() {
  flush();
  // A fatal stop's teardown; after the version line, the run is answered already.
  support::beginTeardown();
  glfwTerminate();
  displayClosed();
}

}  // namespace windowing
