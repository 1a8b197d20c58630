// quarnel under the tools graphics people run: they interpose on the system's GLX, and the program
// and its loader must go through it the way they expect.

#include <unistd.h>

#include <filesystem>
#include <memory>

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
  // GLFW 3.3 opens libGL.so.1, whose opening apitrace's GLX wrapper takes over. GLFW 3.4 and later open
  // libGLX.so.0 first, which apitrace takes over from version 13 on, and says so; an older apitrace
  // never sees the context made.
  if (harness::glfw34 && traced.err.find("redirecting dlopen(\"libGLX.so.0\"") == std::string::npos)
    GTEST_SKIP() << "this apitrace does not see the GLX calls of GLFW 3.4 and later: they open libGLX.so.0, which "
                    "apitrace takes over only from version 13 on";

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
  launch.env["LD_DEBUG"] = "files";
  launch.env["LD_DEBUG_OUTPUT"] = (scratch / "ld").string();
  const Outcome outcome = harness::run("/usr/bin/renderdoccmd", launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("OpenGL version: " + version46 + "\n"), std::string::npos) << outcome.out;

  bool injected = false;
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
    const std::string log = harness::readFile(entry.path().string());
    if (log.find("initialize program: " + harness::quarnel) != std::string::npos &&
        log.find("file=librenderdoc.so") != std::string::npos)
      injected = true;
  }
  EXPECT_TRUE(injected) << "quarnel ran without librenderdoc.so";
}

}  // namespace
