// The real binary against a real Xvfb, real GLFW and real Mesa.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>

#include "tests/harness.hpp"

namespace {

using harness::Launch;
using harness::matchesStderr;
using harness::Outcome;
using harness::Stream;

class RealDisplay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = std::make_unique<harness::Xvfb>();
    version46 = harness::driverCoreVersion(xvfb->display(), true);
  }
  static void TearDownTestSuite() { xvfb.reset(); }

  // A launch on the suite's display with Mesa's software renderer, and 4.6 offered when `override46`.
  static Launch onDisplay(bool override46 = true) {
    Launch launch;
    launch.env = {{"DISPLAY", xvfb->display()},
                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                  {"MESA_GL_VERSION_OVERRIDE", override46 ? std::optional<std::string>("4.6") : std::nullopt}};
    return launch;
  }

  static inline std::unique_ptr<harness::Xvfb> xvfb;
  static inline std::string version46;
};

TEST_F(RealDisplay, PrintsTheDriversCoreVersionWhateverTheArguments) {
  ASSERT_EQ(version46.rfind("4.6", 0), 0u) << version46;
  const std::vector<std::vector<std::string>> argumentSets = {{}, {"--help"}, {"-v", "--version", "extra", ""}};
  for (const auto& args : argumentSets) {
    Launch launch = onDisplay();
    launch.args = args;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST_F(RealDisplay, ADriverWithout46EndsWithVersionUnavailable) {
  const Outcome outcome = harness::run(harness::quarnel, onDisplay(false));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(matchesStderr(
      outcome.err, {"panic: VersionUnavailable: GLX: Failed to create context: GLXBadFBConfig", "", "@trace"}));
  EXPECT_NE(outcome.err.find("main"), std::string::npos) << "the trace names no function";
}

TEST(NoGlx, AServerWithoutGlxEndsWithApiUnavailable) {
  const harness::Xvfb xvfb({"-extension", "GLX"});
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(matchesStderr(outcome.err, {"panic: APIUnavailable: GLX: GLX extension not found", "", "@trace"}));
}

TEST(NoDisplay, LogsThePlatformErrorAndStopsAtTheFirstHint) {
  const std::string absent = harness::absentDisplay();
  const struct {
    std::optional<std::string> display;
    std::string description;
  } cases[] = {
      {std::nullopt, "X11: The DISPLAY environment variable is missing"},
      {absent, "X11: Failed to open display " + absent},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.env = {{"DISPLAY", c.display}};
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(
        matchesStderr(outcome.err, {"@log PlatformError: " + c.description,
                                    "panic: NotInitialized: The GLFW library is not initialized", "", "@trace"}));
  }
}

TEST_F(RealDisplay, AReaderThatHasGoneKillsTheVersionLineBySigpipe) {
  const struct { bool ignored, blocked; } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    Launch launch = onDisplay();
    launch.out = Stream::brokenPipe;
    launch.ignoreSigpipe = c.ignored;
    launch.blockSigpipe = c.blocked;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.signal, SIGPIPE) << "ignored " << c.ignored << ", blocked " << c.blocked;
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(RealDisplay, AnUnwritableStandardOutputIsSilentAndTheRunSucceeds) {
  for (const Stream out : {Stream::readOnly, Stream::full, Stream::closed}) {
    Launch launch = onDisplay();
    launch.out = out;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << static_cast<int>(out);
    EXPECT_EQ(outcome.err, "") << static_cast<int>(out);
  }
}

TEST_F(RealDisplay, AFatalStopIntoABrokenStandardErrorStillExitsWithTwo) {
  for (const bool ignored : {false, true}) {
    Launch launch = onDisplay(false);
    launch.err = Stream::brokenPipe;
    launch.ignoreSigpipe = ignored;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(NoDisplay, ALogLineIntoABrokenStandardErrorKillsBySigpipe) {
  Launch launch;
  launch.env = {{"DISPLAY", std::nullopt}};
  launch.err = Stream::brokenPipe;
  launch.ignoreSigpipe = true;
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.signal, SIGPIPE);
  EXPECT_EQ(outcome.out, "");
}

TEST_F(RealDisplay, TheVersionLineIsOneWriteMadeBeforeTheXConnectionCloses) {
  const std::string trace = testing::TempDir() + "quarnel-strace." + std::to_string(getpid());
  Launch launch = onDisplay();
  launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";  // LeakSanitizer cannot work under ptrace
  launch.args = {"-f", "-qq", "-s", "4096", "-e", "trace=connect,write,close", "-o", trace, harness::quarnel};
  const Outcome outcome = harness::run("/usr/bin/strace", launch);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  std::remove(trace.c_str());

  // strace -f starts each line with the pid.
  const std::regex xConnect(R"(^\d+ +connect\((\d+), \{sa_family=AF_UNIX, sun_path=@?"/tmp/\.X11-unix/X\d+"\}.*= 0$)");
  const std::regex stdoutWrite(R"(^\d+ +write\(1, )");
  std::string xFd;
  std::vector<std::size_t> writes;
  std::optional<std::size_t> xClose;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::smatch m;
    if (xFd.empty() && std::regex_search(calls[i], m, xConnect)) xFd = m[1];
    if (std::regex_search(calls[i], stdoutWrite)) writes.push_back(i);
    if (!xFd.empty() && !xClose && std::regex_search(calls[i], std::regex("^\\d+ +close\\(" + xFd + "\\)"))) xClose = i;
  }
  ASSERT_FALSE(xFd.empty()) << "no connection to the X server in the trace";
  ASSERT_EQ(writes.size(), 1u) << "the version line took " << writes.size() << " writes";
  const std::string& write = calls[writes[0]];
  EXPECT_NE(write.find("\"OpenGL version: " + version46 + "\\n\", " + std::to_string(17 + version46.size()) + ")"),
            std::string::npos)
      << write;
  ASSERT_TRUE(xClose) << "the X connection was never closed";
  EXPECT_LT(writes[0], *xClose) << "the version line came after the teardown";
}

// memcheck over the whole run, the regular end and a fatal stop (which unwinds through the teardown).
TEST_F(RealDisplay, RunsCleanUnderMemcheck) {
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "memcheck cannot run a sanitizer build";
  for (const bool override46 : {true, false}) {
    Launch launch = onDisplay(override46);
    launch.args = {"--quiet",
                   "--error-exitcode=99",
                   "--leak-check=full",
                   "--errors-for-leak-kinds=definite",
                   "--track-origins=yes",
                   "--suppressions=" VALGRIND_SUPPRESSIONS,
                   harness::quarnel};
    launch.timeoutSeconds = 120;
    const Outcome outcome = harness::run("/usr/bin/valgrind", launch);
    EXPECT_EQ(outcome.status, override46 ? 0 : 2) << outcome.err;
    EXPECT_EQ(outcome.out, override46 ? "OpenGL version: " + version46 + "\n" : "");
    if (override46) {
      EXPECT_EQ(outcome.err, "");
    }
  }
}

}  // namespace
