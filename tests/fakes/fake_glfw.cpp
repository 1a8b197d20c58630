// A stand-in for GLFW, preloaded into the real quarnel binary, that makes the error reports no real
// display or driver can be made to make on demand.
//
// QUARNEL_FAKE_GLFW holds the script, one step a line: "CALL[#N] CODE DESCRIPTION" makes the Nth call
// (1 when #N is left out) of CALL report CODE (decimal or 0x hex) with DESCRIPTION (escapes as in
// unescape.hpp; the single word (null) passes a null pointer); "CALL[#N] fail" makes that call fail.
// CALL is one of init, hint, create, current, terminate. Several reports of one call are made in the
// order of the script.
//
// QUARNEL_FAKE_GLFW_VERSION, "3.4.0" say, is the release that glfwGetVersion tells; without it, the
// real GLFW's own version is told.
//
// Every call is recorded as a line in the file named by QUARNEL_FAKE_GLFW_LOG, when it is set, and
// glfwTerminate also says "fake-glfw: glfwTerminate" on standard error, so that a test sees where in
// the output the teardown ran.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/unescape.hpp"

extern "C" {
using GLFWerrorfun = void (*)(int, const char*);
struct GLFWwindow;
struct GLFWmonitor;
}

namespace {

GLFWerrorfun callback = nullptr;
int dummyWindow = 0;

struct Step {
  std::string call;
  int occurrence = 1;
  bool fail = false;
  int code = 0;
  bool nullDescription = false;
  std::string description;
};

std::vector<Step> script() {
  std::vector<Step> steps;
  const char* text = std::getenv("QUARNEL_FAKE_GLFW");
  std::istringstream lines(text != nullptr ? text : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream words(line);
    Step step;
    std::string target;
    std::string action;
    words >> target >> action;
    if (const auto hash = target.find('#'); hash != std::string::npos) {
      step.occurrence = std::stoi(target.substr(hash + 1));
      target.resize(hash);
    }
    step.call = target;
    if (action == "fail") {
      step.fail = true;
    } else {
      step.code = static_cast<int>(std::stol(action, nullptr, 0));
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      step.nullDescription = rest == "(null)";
      step.description = fakes::unescape(rest);
    }
    steps.push_back(step);
  }
  return steps;
}

void record(const std::string& line) {
  const char* path = std::getenv("QUARNEL_FAKE_GLFW_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

// Makes the reports of this call, in script order; true when the script makes the call fail.
bool play(const std::string& call) {
  static std::vector<Step> steps = script();
  static std::vector<std::pair<std::string, int>> counts;
  int occurrence = 1;
  bool found = false;
  for (auto& [name, count] : counts) {
    if (name == call) {
      occurrence = ++count;
      found = true;
    }
  }
  if (!found) counts.emplace_back(call, 1);
  bool fail = false;
  for (const Step& step : steps) {
    if (step.call != call || step.occurrence != occurrence) continue;
    if (step.fail) {
      fail = true;
    } else if (callback != nullptr) {
      callback(step.code, step.nullDescription ? nullptr : step.description.c_str());
    }
  }
  return fail;
}

}  // namespace

extern "C" {

GLFWerrorfun glfwSetErrorCallback(GLFWerrorfun fun) {
  record("glfwSetErrorCallback");
  const GLFWerrorfun previous = callback;
  callback = fun;
  return previous;
}

void glfwGetVersion(int* major, int* minor, int* revision) {
  const char* release = std::getenv("QUARNEL_FAKE_GLFW_VERSION");
  if (release == nullptr) {
    using GetVersion = void (*)(int*, int*, int*);
    reinterpret_cast<GetVersion>(dlsym(RTLD_NEXT, "glfwGetVersion"))(major, minor, revision);
    return;
  }
  int parts[3] = {0, 0, 0};
  std::sscanf(release, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  if (major != nullptr) *major = parts[0];
  if (minor != nullptr) *minor = parts[1];
  if (revision != nullptr) *revision = parts[2];
}

void glfwInitHint(int hint, int value) { record("glfwInitHint " + std::to_string(hint) + " " + std::to_string(value)); }

int glfwInit() {
  record("glfwInit");
  return play("init") ? 0 : 1;
}

// There is no display behind the fake.
void* glfwGetX11Display() {
  record("glfwGetX11Display");
  return nullptr;
}

void glfwWindowHint(int hint, int value) {
  record("glfwWindowHint " + std::to_string(hint) + " " + std::to_string(value));
  play("hint");
}

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share) {
  record("glfwCreateWindow " + std::to_string(width) + " " + std::to_string(height) + " " + title + " " +
         (monitor == nullptr ? "nomonitor" : "monitor") + " " + (share == nullptr ? "noshare" : "share"));
  return play("create") ? nullptr : reinterpret_cast<GLFWwindow*>(&dummyWindow);
}

void glfwMakeContextCurrent(GLFWwindow* window) {
  record(std::string("glfwMakeContextCurrent ") + (window == nullptr ? "null" : "window"));
  play("current");
}

void glfwTerminate() {
  record("glfwTerminate");
  static constexpr char marker[] = "fake-glfw: glfwTerminate\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, marker, sizeof marker - 1);
  play("terminate");
}

}  // extern "C"
