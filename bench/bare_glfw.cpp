// The reference for quarnel's own cost: the same GLFW calls and nothing else. The error callback only
// stores, and nothing is checked: this program is measured, not used.

#include <GLFW/glfw3.h>

#include "bench/reference.hpp"

namespace {
int lastError = 0;
void store(int code, const char*) { lastError = code; }
}  // namespace

int main() {
  glfwSetErrorCallback(store);
  reference::initialiseOnX11();
  glfwMakeContextCurrent(reference::createCoreWindow());
  reference::printVersionLine();
  glfwTerminate();
  return lastError == 0 ? 0 : 1;
}
