// The reference for quarnel's own cost: the same GLFW calls and nothing else. The error callback only
// stores, and nothing is checked: this program is measured, not used.

#include <GL/glx.h>
#include <GLFW/glfw3.h>
#include <unistd.h>

#include <cstring>

namespace {
int lastError = 0;
void store(int code, const char*) { lastError = code; }
}  // namespace

int main() {
  glfwSetErrorCallback(store);
  glfwInit();
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 6);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(640, 480, "quarnel", nullptr, nullptr);
  glfwMakeContextCurrent(window);
  const auto getString =
      reinterpret_cast<const GLubyte* (*)(GLenum)>(glXGetProcAddress(reinterpret_cast<const GLubyte*>("glGetString")));
  const auto* version = reinterpret_cast<const char*>(getString(GL_VERSION));
  char line[512] = "OpenGL version: ";
  std::strncat(line, version != nullptr ? version : "", sizeof line - std::strlen(line) - 2);
  std::strcat(line, "\n");
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
  glfwTerminate();
  return lastError == 0 ? 0 : 1;
}
