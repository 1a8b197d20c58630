// The reference for quarnel's own cost: the same GLFW calls and nothing else. The error callback only
// stores, and nothing else is checked: this program is measured, not used. Without a window it stops
// as quarnel does, after glfwTerminate and with status 2, so that a failing run has its reference too.

#include <GLFW/glfw3.h>

#include "bench/reference.hpp"

namespace {
int lastError = 0;
void store(int code, const char*) { lastError = code; }
}  // namespace

int main() {
  glfwSetErrorCallback(store);
  reference::initialiseOnX11();
  GLFWwindow* const window = reference::createCoreWindow();
  if (window == nullptr) {
    glfwTerminate();
    return 2;
  }
  glfwMakeContextCurrent(window);
  reference::printVersionLine();
  glfwTerminate();
  return lastError == 0 ? 0 : 1;
}
