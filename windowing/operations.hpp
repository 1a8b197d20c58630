#pragma once

#include <expected>
#include <string_view>

#include "windowing/error.hpp"

struct GLFWwindow;

// The thin operations over GLFW that the start-up sequence calls. Each runs one GLFW call and then
// collects the pending error with the codes its comment names as accepted: an accepted error is handed
// back, a platform error is logged and dropped, and any other error ends the program (collect.hpp).
// An operation that can hand back an error returns what it made, or the error: std::expected.
namespace windowing {

// glfwInit. Accepts GLFW_API_UNAVAILABLE. GLFW's own success flag is not consulted: an initialisation
// that failed with only a logged platform error hands back nothing, and the next call reports
// GLFW_NOT_INITIALIZED. Where the loaded GLFW is 3.4 or later, whatever header the build had, asks for
// the X11 platform first and also accepts GLFW_PLATFORM_UNAVAILABLE, which 3.4 reports for a display
// that cannot be opened.
std::expected<void, WindowingError> initialise();

// glfwWindowHint. Accepts no code.
void windowHint(int hint, int value);

// glfwCreateWindow with no monitor and no shared context. A window that comes back is returned without
// collecting: a report made during a successful creation waits for the next operation. Without a window,
// accepts GLFW_API_UNAVAILABLE and GLFW_VERSION_UNAVAILABLE and hands the error back. Where the last
// report was a platform error, logged and dropped, there is no window and no error to hand back: the
// fatal stop, with a text of the program's own.
std::expected<GLFWwindow*, WindowingError> createWindow(int width, int height, std::string_view title);

// glfwMakeContextCurrent. Accepts no code.
void makeContextCurrent(GLFWwindow* window);

// glfwTerminate, after writing the uncollected-error notice for a pending error. Collects nothing: a
// report made while GLFW terminates stays in the slot and is never written, and an X protocol error
// then (a window that another client destroyed already) is dropped.
void terminate();

}  // namespace windowing
