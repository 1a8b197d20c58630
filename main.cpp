// quarnel: opens a 640 × 480 window with an OpenGL 4.6 core-profile, forward-compatible context and
// prints the version string the driver reports for it.
//
// This file is the only one that knows the order of the run. Every failure on the way ends in the
// fatal stop: fatalStop throws, the teardown armed after initialisation runs while the stack unwinds,
// and the handler in main writes the panic report and returns 2.

#include <GL/glx.h>
#include <GLFW/glfw3.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "gl/gl.hpp"
#include "support/fatal.hpp"
#include "support/output.hpp"
#include "windowing/operations.hpp"

namespace {

// Armed once initialisation handed back no error; terminates GLFW exactly once, on the regular end
// through run() or, in a fatal stop, when the stack unwinds past it.
class Teardown {
 public:
  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown(Teardown&&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  Teardown& operator=(Teardown&&) = delete;
  ~Teardown() { run(); }

  void run() {
    if (std::exchange(armed_, false)) windowing::terminate();
  }

 private:
  bool armed_ = true;
};

// GLFW opens the X connection with the lowest free descriptors. Should the program be started with
// standard input, output or error closed, the version line or a diagnostic would go into that
// connection; /dev/null takes their place instead, so those writes go nowhere.
void occupyClosedStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);  // an earlier descriptor was free after all
  }
}

// What the program asks for; none of it can be configured.
constexpr int width = 640;
constexpr int height = 480;
constexpr int contextMajor = 4;
constexpr int contextMinor = 6;

void run() {
  if (std::optional<windowing::WindowingError> error = windowing::initialise()) quarnel::fatalStop(error->text());
  Teardown teardown;

  windowing::windowHint(GLFW_RESIZABLE, GLFW_FALSE);
  windowing::windowHint(GLFW_CONTEXT_VERSION_MAJOR, contextMajor);
  windowing::windowHint(GLFW_CONTEXT_VERSION_MINOR, contextMinor);
  windowing::windowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  windowing::windowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);

  auto window = windowing::createWindow(width, height, "quarnel");
  if (!window) {
    // Without a handed-back error the last report was a platform error, logged already.
    const std::optional<windowing::WindowingError>& error = window.error();
    quarnel::fatalStop(error ? error->text() : "glfwCreateWindow gave no window and handed back no error");
  }

  windowing::makeContextCurrent(*window);

  if (auto loaded = gl::load(glXGetProcAddress); !loaded) quarnel::fatalStop(loaded.error().name);

  const GLubyte* const reported = gl::glGetString(GL_VERSION);
  std::string line = "OpenGL version: ";
  // The driver's bytes as they are, up to the first NUL.
  if (reported != nullptr) line += reinterpret_cast<const char*>(reported);  // NOLINT(*-reinterpret-cast)
  line += '\n';
  quarnel::writeAll(STDOUT_FILENO, line, quarnel::BrokenPipe::kill);

  teardown.run();
}

// The end of a fatal stop: the report goes to standard error whatever becomes of it, and the status is
// 2 even when standard error is a pipe nobody reads.
int panic(std::string_view text, const std::string& trace) noexcept {
  try {
    quarnel::writeAll(STDERR_FILENO, quarnel::panicHeader(text) + trace, quarnel::BrokenPipe::ignore);
  } catch (...) {
    quarnel::writeAll(STDERR_FILENO, "panic: ", quarnel::BrokenPipe::ignore);
    quarnel::writeAll(STDERR_FILENO, text, quarnel::BrokenPipe::ignore);
    quarnel::writeAll(STDERR_FILENO, "\n", quarnel::BrokenPipe::ignore);
  }
  return 2;
}

}  // namespace

int main() {
  occupyClosedStandardDescriptors();
  try {
    run();
    return 0;
  } catch (const quarnel::FatalStop& stop) {
    std::string trace;
    try {
      trace = boost::stacktrace::to_string(stop.trace());
    } catch (...) {
    }
    return panic(stop.text(), trace);
  } catch (const std::exception& error) {
    // Only std::bad_alloc can come here; it ends the run like any other fatal error.
    return panic(error.what(), {});
  }
}
