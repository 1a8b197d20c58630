// Where the time of a run goes: brings the context up exactly as quarnel does, through the same GLFW
// calls and the same loader, and prints the microseconds each phase took, on one line:
//   init create current load version terminate entry-points absent

#include <GL/glx.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

#include "bench/reference.hpp"
#include "gl/gl.hpp"
#include "gl/table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point& mark) {
  const Clock::time_point now = Clock::now();
  const double micros = std::chrono::duration<double, std::micro>(now - mark).count();
  mark = now;
  return micros;
}

}  // namespace

int main() {
  Clock::time_point mark = Clock::now();
  reference::initialiseOnX11();
  const double init = since(mark);
  GLFWwindow* window = reference::createCoreWindow();
  const double create = since(mark);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  const double current = since(mark);
  const bool loaded = gl::load(glXGetProcAddress).has_value();
  const double load = since(mark);
  if (!loaded) return 1;
  const GLubyte* version = gl::glGetString(GL_VERSION);
  const double query = since(mark);
  glfwTerminate();
  const double terminate = since(mark);
  std::size_t absent = 0;
  for (const gl::EntryPoint& entry : gl::entryPoints) absent += gl::address(entry.name) == nullptr ? 1 : 0;
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %zu %zu\n", init, create, current, load, query, terminate,
              gl::entryPointCount, absent);
  return version != nullptr ? 0 : 1;
}
