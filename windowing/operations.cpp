#include "windowing/operations.hpp"

#include <GLFW/glfw3.h>

#include <string>

#include "windowing/collect.hpp"

namespace windowing {

std::optional<WindowingError> initialise() {
  glfwInit();
  return collect({apiUnavailable});
}

void windowHint(int hint, int value) {
  glfwWindowHint(hint, value);
  collect({});
}

std::expected<GLFWwindow*, std::optional<WindowingError>> createWindow(int width, int height, std::string_view title) {
  const std::string terminated(title);
  GLFWwindow* const window = glfwCreateWindow(width, height, terminated.c_str(), nullptr, nullptr);
  if (window != nullptr) return window;
  return std::unexpected(collect({apiUnavailable, versionUnavailable}));
}

void makeContextCurrent(GLFWwindow* window) {
  glfwMakeContextCurrent(window);
  collect({});
}

void terminate() {
  flush();
  glfwTerminate();
}

}  // namespace windowing
