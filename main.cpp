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

#include <expected>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "gl/gl.hpp"
#include "support/fatal.hpp"
#include "support/output.hpp"
#include "windowing/operations.hpp"

namespace {

// Armed once initialisation handed back no error; terminates GLFW exactly once, on the regular end
// through runNow() or, in a fatal stop, when the stack unwinds past it.
class Teardown {
 public:
  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown(Teardown&&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  Teardown& operator=(Teardown&&) = delete;
  ~Teardown() { runNow(); }

  void runNow() {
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

// The text form of what a step hands back.
std::string textOf(const windowing::WindowingError& error) { return error.text(); }
std::string textOf(const gl::LoadError& error) { return error.name; }

// What a step made, or the fatal stop with the error it handed back.
template <typename Made, typename Error>
Made orStop(std::expected<Made, Error> result) {
  if (!result) support::fatalStop(textOf(result.error()));
  if constexpr (!std::is_void_v<Made>) return *std::move(result);
}

// Every step that can fail stops on a line of its own, which the panic report's trace names. Never
// inlined, so that the trace has this frame by name also where only the symbol table is at hand.
[[gnu::noinline]] void run() {
  orStop(windowing::initialise());
  Teardown teardown;

  windowing::windowHint(GLFW_RESIZABLE, GLFW_FALSE);
  windowing::windowHint(GLFW_CONTEXT_VERSION_MAJOR, contextMajor);
  windowing::windowHint(GLFW_CONTEXT_VERSION_MINOR, contextMinor);
  windowing::windowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  windowing::windowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);

  GLFWwindow* const window = orStop(windowing::createWindow(width, height, "quarnel"));

  windowing::makeContextCurrent(window);

  orStop(gl::load(glXGetProcAddress));

  const GLubyte* const reported = gl::glGetString(GL_VERSION);
  std::string line = "OpenGL version: ";
  // The driver's bytes as they are, up to the first NUL.
  if (reported != nullptr) line += reinterpret_cast<const char*>(reported);  // NOLINT(*-reinterpret-cast)
  line += '\n';
  // Nothing from here on ends in a panic: a failure of another thread, or of the teardown, ends the run
  // with status 0. Where another thread's report has begun already, the line is never written.
  support::answer();
  support::writeTheLine(line);
  support::answerWritten();

  teardown.runNow();
}

}  // namespace

int main() {
  support::failWritesPastTheFileSizeLimit();
  support::failWritesIntoBrokenPipes();
  occupyClosedStandardDescriptors();
  support::keepStandardOutputForTheLine();
  support::reportFatalSignals();
  try {
    run();
    return 0;
  } catch (const support::FatalStop& stop) {
    support::writePanic(stop.text(), stop.trace());
    return 2;
  } catch (const std::bad_alloc&) {
    // Memory ran out on the way, the teardown has run while the stack unwound, and the report says so.
    // Where it ran out is gone with the stack: the trace is empty rather than main's own frame.
    support::writePanic(support::outOfMemory, {});
    return 2;
  }
}
