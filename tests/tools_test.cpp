// quarnel under the tools graphics people run: they interpose on the system's GLX, and the program
// and its loader must go through it the way they expect.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "tests/harness.hpp"

namespace {

using harness::Launch;
using harness::Outcome;

class GlTools : public harness::OnXvfb {
 protected:
  void SetUp() override {
    OnXvfb::SetUp();
    if (IsSkipped()) return;
    if (QUARNEL_SANITIZED) GTEST_SKIP() << "the tools preload themselves ahead of the sanitizer runtime";
    scratch =
        std::filesystem::path(testing::TempDir()) / ("quarnel-tools." + std::to_string(getpid()) + "." +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  // The GL library through which GLFW reaches GLX: the first of libGL.so.1 and libGLX.so.0 that a run
  // opens with dlopen, as the dynamic linker tells it (quarnel itself only links libGL.so.1). GLFW 3.3.9
  // and later open libGLX.so.0 first, earlier releases libGL.so.1; empty where it is neither.
  [[nodiscard]] std::string glxLibraryOpened() const {
    Launch launch = onDisplay();
    logFileEvents(launch, "opened");
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    static const std::regex opening(R"(opening file=\S*/(libGL\.so\.1|libGLX\.so\.0) \[)");
    for (const std::string& log : fileEventLogs("opened")) {
      for (const std::string& line : harness::lines(log)) {
        std::smatch m;
        if (std::regex_search(line, m, opening)) return m[1];
      }
    }
    return "";
  }

  // Has the dynamic linker of every process of `launch` log its file events (LD_DEBUG=files), each
  // process into a file of its own named `name`.PID in the scratch directory; fileEventLogs reads them.
  void logFileEvents(Launch& launch, const std::string& name) const {
    launch.env["LD_DEBUG"] = "files";
    launch.env["LD_DEBUG_OUTPUT"] = (scratch / name).string();
  }
  [[nodiscard]] std::vector<std::string> fileEventLogs(const std::string& name) const {
    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(scratch))
      if (entry.path().filename().string().rfind(name + ".", 0) == 0) logs.push_back(harness::readFile(entry.path()));
    return logs;
  }

  static Launch withArgs(std::vector<std::string> args) {
    Launch launch = onDisplay();
    launch.args = std::move(args);
    launch.timeoutSeconds = 120;
    return launch;
  }

  std::filesystem::path scratch;
};

TEST_F(GlTools, ApitraceRecordsTheCoreProfileContextCreation) {
  if (access("/usr/bin/apitrace", X_OK) != 0) GTEST_SKIP() << "apitrace is not installed (the archive has none)";
  const std::string trace = (scratch / "quarnel.trace").string();
  const Outcome traced =
      harness::run("/usr/bin/apitrace", withArgs({"trace", "--api", "gl", "-o", trace, harness::quarnel}));
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, "OpenGL version: " + version46 + "\n");
  // apitrace sees the context made where it takes over the opening of the library GLFW reaches GLX
  // through, and says so. Every apitrace takes over libGL.so.1; libGLX.so.0 only apitrace 13 and later,
  // and an older one never sees the context made.
  const std::string opened = glxLibraryOpened();
  ASSERT_FALSE(opened.empty()) << "GLFW opened neither libGL.so.1 nor libGLX.so.0";
  const bool takenOver = traced.err.find("redirecting dlopen(\"" + opened + "\"") != std::string::npos;
  if (opened == "libGLX.so.0" && !takenOver)
    GTEST_SKIP() << "this GLFW reaches GLX through libGLX.so.0, whose opening this apitrace does not take over "
                    "(apitrace 13 and later do): it never sees the context made";
  EXPECT_TRUE(takenOver) << "apitrace did not take over the opening of " << opened << ":\n" << traced.err;

  const Outcome dumped = harness::run("/usr/bin/apitrace", withArgs({"dump", "--color=never", trace}));
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  std::string creation;
  for (const std::string& line : harness::lines(dumped.out))
    if (line.find("glXCreateContextAttribsARB(") != std::string::npos) creation = line;
  ASSERT_FALSE(creation.empty()) << "no context creation in the trace";
  EXPECT_NE(creation.find("GLX_CONTEXT_MAJOR_VERSION_ARB, 4, GLX_CONTEXT_MINOR_VERSION_ARB, 6"), std::string::npos)
      << creation;
  EXPECT_NE(creation.find("GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB"), std::string::npos)
      << creation;
  EXPECT_NE(creation.find("GLX_CONTEXT_FLAGS_ARB, GLX_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB"), std::string::npos)
      << creation;
  EXPECT_EQ(creation.find(") = NULL"), std::string::npos) << creation;
}

// RenderDoc captures a frame when it is presented, and quarnel presents none, so no capture file is
// written; what can be shown is that RenderDoc's library is injected into quarnel and the run holds.
TEST_F(GlTools, RunsUnderRenderDocCapture) {
  if (access("/usr/bin/renderdoccmd", X_OK) != 0)
    GTEST_SKIP() << "renderdoccmd is not installed (the archive has no renderdoc: Debian 13 and later have none)";
  Launch launch = withArgs({"capture", "-w", "-c", (scratch / "capture").string(), harness::quarnel});
  logFileEvents(launch, "ld");
  const Outcome outcome = harness::run("/usr/bin/renderdoccmd", launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("OpenGL version: " + version46 + "\n"), std::string::npos) << outcome.out;

  bool injected = false;
  for (const std::string& log : fileEventLogs("ld")) {
    if (log.find("initialize program: " + harness::quarnel) != std::string::npos &&
        log.find("file=librenderdoc.so") != std::string::npos)
      injected = true;
  }
  EXPECT_TRUE(injected) << "quarnel ran without librenderdoc.so";
}

}  // namespace
