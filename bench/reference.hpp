#pragma once

// What the reference programs share with quarnel and with each other, kept to the calls themselves:
// nothing here checks or reports an error, since these programs are measured, not used.

#include <GL/glx.h>
#include <GLFW/glfw3.h>
#include <unistd.h>

#include <cstring>

#include "windowing/glfw_version.hpp"

namespace reference {

// Reads GL_VERSION through glXGetProcAddress, as quarnel does, and writes quarnel's line in one write.
inline void printVersionLine() {
  const auto getString =
      reinterpret_cast<const GLubyte* (*)(GLenum)>(glXGetProcAddress(reinterpret_cast<const GLubyte*>("glGetString")));
  const auto* version = reinterpret_cast<const char*>(getString(GL_VERSION));
  char line[512] = "OpenGL version: ";
  std::strncat(line, version != nullptr ? version : "", sizeof line - std::strlen(line) - 2);
  std::strcat(line, "\n");
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

// glfwInit as quarnel makes it: on X11 also where GLFW 3.4 would try Wayland first.
inline void initialiseOnX11() {
  if (windowing::loadedGlfwSelectsItsPlatform()) glfwInitHint(windowing::platformHint, windowing::platformX11);
  glfwInit();
}

// quarnel's five hints and its window request, through GLFW.
inline GLFWwindow* createCoreWindow() {
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 6);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  return glfwCreateWindow(640, 480, "quarnel", nullptr, nullptr);
}

}  // namespace reference
