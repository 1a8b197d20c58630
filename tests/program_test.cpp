// The real binary against a real Xvfb, real GLFW and real Mesa.

#include <arpa/inet.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/harness.hpp"

namespace {

using harness::Launch;
using harness::matchesStderr;
using harness::Outcome;
using harness::Stream;

using RealDisplay = harness::OnXvfb;

TEST_F(RealDisplay, PrintsTheDriversCoreVersionWhateverTheArguments) {
  ASSERT_EQ(version46.rfind("4.6", 0), 0u) << version46;
  const std::vector<std::vector<std::string>> argumentSets = {{}, {"--help"}, {"-v", "--version", "extra", ""}};
  for (const auto& args : argumentSets) {
    Launch launch = onDisplay();
    launch.args = args;
    // As from cron, a service or su: a GLFW that would try Wayland first has libwayland complain then.
    launch.env["XDG_RUNTIME_DIR"] = std::nullopt;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

// As on a build daemon, whose HOME is a directory that does not exist and cannot be made: Mesa 25 and
// later say on standard error that they cannot make their shader cache there. Every run gets the
// harness's own home, writable, so the caller's is never written to nor complained about.
TEST_F(RealDisplay, RunsInAHomeOfItsOwnWhateverTheCallersHome) {
  const char* const callers = std::getenv("HOME");
  const std::optional<std::string> saved = callers != nullptr ? std::optional<std::string>(callers) : std::nullopt;
  ASSERT_EQ(setenv("HOME", "/nonexistent", 1), 0);
  ASSERT_EQ(unsetenv("XDG_CACHE_HOME"), 0);
  const Outcome outcome = harness::run(harness::quarnel, onDisplay());
  Launch shell;
  shell.args = {"-c", R"(printf '%s\n%s\n' "$HOME" "$XDG_CACHE_HOME" && test -d "$HOME" -a -w "$HOME")"};
  const Outcome seen = harness::run("/bin/sh", shell);
  if (saved) setenv("HOME", saved->c_str(), 1);
  EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_EQ(seen.out, harness::scratchHome() + "\n" + harness::scratchHome() + "/.cache\n");
  EXPECT_NE(harness::scratchHome(), saved.value_or(""));
}

// The window as the X server has it while the run holds with the context current: 640 × 480, titled
// "quarnel" in both of its names, not resizable (the same least and greatest size), mapped.
TEST_F(RealDisplay, TheWindowIsWhatTheServerShowsWhileTheRunLasts) {
  const std::string resume = harness::scratchHome() + "/resume";
  harness::Helper watcher({WINDOW_WATCHER, xvfb->display(), resume + ".paused", resume}, {});
  ASSERT_EQ(watcher.nextLine(), "ready");
  Launch launch = onDisplay();
  launch.env["LD_PRELOAD"] = harness::glxShim;
  launch.env["QUARNEL_PAUSE_AT_LOAD"] = resume;
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
  std::vector<std::string> seen;
  while (const std::optional<std::string> line = watcher.nextLine(2)) seen.push_back(*line);
  EXPECT_EQ(seen, (std::vector<std::string>{"size 640x480", "mapped yes", "WM_NAME quarnel", "_NET_WM_NAME quarnel",
                                            "WM_NORMAL_HINTS min 640x480 max 640x480"}));
}

TEST_F(RealDisplay, ADriverWithout46EndsWithVersionUnavailable) {
  const Outcome outcome = harness::run(harness::quarnel, onDisplay(false));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(matchesStderr(
      outcome.err, {"panic: VersionUnavailable: GLX: Failed to create context: GLXBadFBConfig", "", "@trace"}));
  EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "windowing::createWindow("));
}

// Xlib cannot allocate the window's hints, as when memory runs out: GLFW reports GLFW_OUT_OF_MEMORY
// from the window creation, which is fatal, after the teardown. Asked of the GLFW in use: where it makes
// that report (the size hints' from 3.3.10 on; earlier releases use the null pointer), and where its
// calls to Xlib go through the shim (GLFW 3.3's; 3.4 and later take Xlib's functions themselves).
TEST_F(RealDisplay, XlibOutOfMemoryAtWindowCreationIsFatal) {
  const std::string glfw = harness::loadedLibrary(harness::quarnel, "libglfw.so.3");
  ASSERT_FALSE(glfw.empty()) << "quarnel loads no libglfw.so.3";
  const std::string glfwBytes = harness::readFile(glfw);
  const std::string log = testing::TempDir() + "quarnel-xalloc." + std::to_string(getpid());
  const struct {
    const char* allocation;
    const char* description;
  } cases[] = {
      {"XAllocWMHints", "X11: Failed to allocate WM hints"},
      {"XAllocSizeHints", "X11: Failed to allocate size hints"},
  };
  std::string notRun;
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allocation);
    if (glfwBytes.find(c.description) == std::string::npos) {
      notRun += std::string(" ") + glfw + " has no report \"" + c.description + "\".";
      continue;
    }
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_X_ALLOC_FAIL"] = c.allocation;
    launch.env["QUARNEL_GLX_LOG"] = log;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    const std::vector<std::string> calls = harness::lines(harness::readFile(log));
    std::remove(log.c_str());
    if (std::find(calls.begin(), calls.end(), std::string(c.allocation) + " failed") == calls.end()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      notRun += std::string(" ") + glfw + " calls " + c.allocation + " past the shim.";
      continue;
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(matchesStderr(outcome.err, {std::string("panic: OutOfMemory: ") + c.description, "", "@trace"}));
    EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "windowing::createWindow("));
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "neither allocation can be made to fail here:" << notRun;
}

// Another client destroys quarnel's window by its ID while quarnel brings it up: GLFW's next requests
// on it fail outside GLFW's own error handling, and Xlib's default handler would print its block and
// exit with 1. Every run ends with the line and 0 or with the panic report of the X error and 2.
using ClosedWindow = harness::OnXvfb;

// Whether `outcome` is one of the two ends a run whose window was closed may have; counts the panics.
// What the driver says on its way there ("failed to create drawable", Mesa 25) may stand before the
// report, and a log line of GLFW's beside the version line.
testing::AssertionResult endsWithTheLineOrThePanicReport(const Outcome& outcome, const std::string& version,
                                                         int& panics) {
  if (outcome.err.find("X Error of failed request") != std::string::npos)
    return testing::AssertionFailure() << "Xlib's own block came through:\n" << outcome.err;
  if (outcome.status == 0) {
    if (outcome.out != "OpenGL version: " + version + "\n" || outcome.err.find("panic: ") != std::string::npos)
      return testing::AssertionFailure() << "status 0 with standard output \"" << outcome.out << "\" and error:\n"
                                         << outcome.err;
    return testing::AssertionSuccess();
  }
  if (outcome.status != 2 || !outcome.out.empty())
    return testing::AssertionFailure() << "status " << outcome.status << " (signal " << outcome.signal
                                       << "), standard output \"" << outcome.out << "\", standard error:\n"
                                       << outcome.err;
  static const std::regex xError(
      R"((^|\n)(panic: X protocol error: (\w*Bad\w+( \([^)]+\))?|error \d+), )"
      R"(request \d+( \(X_\w+\)|( \([^)]+\))?, minor \d+( \(X_\w+\))?), resource 0x[0-9a-f]+)\n\n)");
  std::smatch found;
  if (!std::regex_search(outcome.err, found, xError))
    return testing::AssertionFailure() << "not the panic report of an X protocol error:\n" << outcome.err;
  const std::string report = outcome.err.substr(static_cast<std::size_t>(found.position(2)));
  if (const testing::AssertionResult ends = matchesStderr(report, {found.str(2), "", "@trace"}); !ends) return ends;
  ++panics;
  return testing::AssertionSuccess();
}

// What a run must give follows from what the server did, as the closer tells it, not from the delay:
// a window destroyed before the server mapped it fails the program's own requests on it (its
// properties, its map), which ends in the panic report; one that the program's teardown destroyed
// first leaves the line; one destroyed later may give either.
TEST_F(ClosedWindow, ByItsIdAtOnceOrAfterAShortDelay) {
  constexpr int runs = 4;
  int beforeItsMap = 0;
  for (const int delayMs : {0, 5, 20, 200}) {
    SCOPED_TRACE(testing::Message() << "destroyed after " << delayMs << " ms");
    harness::Helper closer({WINDOW_CLOSER, xvfb->display(), std::to_string(delayMs)}, {});
    ASSERT_EQ(closer.nextLine(), "ready");
    int panics = 0;
    for (int run = 0; run < runs; ++run) {
      const Outcome outcome = harness::run(harness::quarnel, onDisplay());
      const std::optional<std::string> told = closer.nextLine();
      ASSERT_TRUE(told) << "the closer saw no window of run " << run;
      EXPECT_TRUE(endsWithTheLineOrThePanicReport(outcome, version46, panics)) << "run " << run << ", " << *told;
      if (told->ends_with(" before its map")) {
        ++beforeItsMap;
        EXPECT_EQ(outcome.status, 2) << *told << ": the run went on with a window that was gone\n" << outcome.err;
      } else if (told->starts_with("gone ")) {
        EXPECT_EQ(outcome.status, 0) << *told << ": a panic for a window the run had destroyed itself";
      } else {
        EXPECT_TRUE(told->ends_with(" after its map")) << *told;
      }
      if (outcome.status == 2) {
        EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "windowing::createWindow(") ||
                    harness::traceStopsAtStep(outcome.err, "windowing::makeContextCurrent("))
            << outcome.err;
      }
    }
  }
  std::cout << beforeItsMap << " of " << 4 * runs << " windows destroyed before their map\n";
}

TEST_F(ClosedWindow, ByXdotoolWindowcloseInALoop) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  harness::Helper loop(
      {"/bin/sh", "-c", "echo ready; while :; do xdotool search --name '^quarnel$' windowclose 2>/dev/null; done"},
      {{"DISPLAY", xvfb->display()}});
  ASSERT_EQ(loop.nextLine(), "ready");
  int panics = 0;
  for (int run = 0; run < 8; ++run) {
    const Outcome outcome = harness::run(harness::quarnel, onDisplay());
    EXPECT_TRUE(endsWithTheLineOrThePanicReport(outcome, version46, panics)) << "run " << run;
  }
  std::cout << panics << " of 8 runs ended in the panic report\n";
}

// The X server goes away during the run: Xlib's own message and exit status 1 must not come through.
// Before the version line, a server that went away ends the run in the panic report with status 2;
// after it, the run has its answer, and what GLFW's teardown finds out then ends it with status 0 and
// nothing more.
TEST(LostServer, EndsInThePanicReportBeforeTheLineAndWithStatusZeroAfterIt) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const struct {
    const char* point;
    bool answered;     // the version line was written before the run found out
    const char* step;  // where the run finds out, before the line
    Stream err;
    bool stopped = false;  // a fatal stop (a missing core entry point) came first: its report stands
  } cases[] = {
      {"create", false, "windowing::createWindow(", Stream::capture},
      {"load", true, "", Stream::capture},
      {"terminate", true, "", Stream::capture},
      {"create", false, "", Stream::brokenPipe},
      {"terminate", false, "orStop(gl::load(glXGetProcAddress))", Stream::capture, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point << ", standard error " << static_cast<int>(c.err));
    const harness::Xvfb xvfb;
    const std::string version = harness::driverCoreVersion(xvfb.display());
    Launch launch;
    launch.env = {{"DISPLAY", xvfb.display()},
                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                  {"MESA_GL_VERSION_OVERRIDE", "4.6"},
                  {"LD_PRELOAD", harness::glxShim},
                  {"QUARNEL_KILL_SERVER", std::to_string(xvfb.pid()) + "@" + c.point}};
    if (c.stopped) launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
    const std::string mark = harness::scratchHome() + "/lost-server.terminated";
    launch.env["QUARNEL_TERMINATE_MARK"] = mark;
    launch.err = c.err;
    launch.timeoutSeconds = 10;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    const bool terminated = std::remove(mark.c_str()) == 0;
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    // GLFW is not shut down once the server is gone, where the run found out before the teardown.
    EXPECT_EQ(terminated, std::string_view(c.point) != "create") << "the teardown began, or did not";
    if (c.answered) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    if (c.err == Stream::capture) {
      const std::string line = c.stopped
                                   ? "panic: glBindBuffer"
                                   : "panic: the connection to the X server of display " + xvfb.display() + " was lost";
      EXPECT_TRUE(matchesStderr(outcome.err, {line, "", "@trace"}));
      EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, c.step));
    }
  }
}

// The server killed inside each of the creation's waits for a reply, GLFW's, Xlib's and the driver's
// GLX requests alike: Mesa's GLX may read the missing reply as if it had come and crash, but the report
// names the lost connection first, whatever found out.
TEST(LostServer, KilledInsideEachWaitOfTheWindowsCreationReadsAsTheLostConnection) {
  SKIP_IF_X_SERVERS_BLOCKED();
  SKIP_UNDER_AN_EMULATOR("an X server for every run takes longer than a run may there");
  auto launchOn = [](const harness::Xvfb& xvfb, const std::string& log, int wait) {
    Launch launch;
    launch.env = {{"DISPLAY", xvfb.display()},
                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                  {"MESA_GL_VERSION_OVERRIDE", "4.6"},
                  {"LD_PRELOAD", harness::glxShim},
                  {"QUARNEL_REPLY_LOG", log}};
    if (wait > 0) launch.env["QUARNEL_KILL_SERVER"] = std::to_string(xvfb.pid()) + "@reply:" + std::to_string(wait);
    launch.timeoutSeconds = 10;
    return launch;
  };
  const std::string log = harness::scratchHome() + "/replies";
  std::size_t waits = 0;
  std::string version;
  {
    const harness::Xvfb xvfb;
    version = harness::driverCoreVersion(xvfb.display());
    const Outcome counted = harness::run(harness::quarnel, launchOn(xvfb, log, 0));
    ASSERT_EQ(counted.status, 0) << counted.err;
    for (const std::string& line : harness::lines(harness::readFile(log)))
      if (line.starts_with("reply ")) ++waits;
  }
  ASSERT_GT(waits, 0u) << "no wait for a reply during the window's creation: is the shim preloaded?";
  std::vector<Outcome> outcomes(waits);
  std::vector<std::string> displays(waits);
  harness::sideBySide(waits, [&](std::size_t at) {
    const harness::Xvfb xvfb;
    displays[at] = xvfb.display();
    outcomes[at] = harness::run(harness::quarnel, launchOn(xvfb, log + std::to_string(at), static_cast<int>(at) + 1));
  });
  std::size_t lost = 0;
  for (std::size_t at = 0; at < waits; ++at) {
    SCOPED_TRACE(testing::Message() << "killed at wait " << at + 1 << " of " << waits);
    const Outcome& outcome = outcomes[at];
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0) << outcome.err;
    if (outcome.status == 0) {
      // The last waits may find their replies there already: the run then has all it needs of the
      // server, and the teardown that finds the loss comes after the line.
      EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    ++lost;
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // The driver may say what failed first, on lines of its own (Mesa 25: "failed to create
    // drawable"); the report that follows names the lost connection on its first line.
    const std::size_t report = outcome.err.starts_with("panic: ") ? 0 : outcome.err.find("\npanic: ");
    ASSERT_NE(report, std::string::npos) << outcome.err;
    const std::string reported = outcome.err.substr(report == 0 ? 0 : report + 1);
    const std::vector<std::string> err = harness::lines(reported);
    EXPECT_EQ(err.front(), "panic: the connection to the X server of display " + displays[at] + " was lost")
        << outcome.err;
    // Where the driver crashed of it, the signal's line follows, the trace after it.
    if (err.size() > 1 && err[1].starts_with("\tSIG")) {
      EXPECT_TRUE(matchesStderr(reported, {err[0], err[1], "", "@trace"}));
    } else {
      EXPECT_TRUE(matchesStderr(reported, {err[0], "", "@trace"}));
    }
  }
  EXPECT_GT(lost, waits / 2) << "most kills came too late to matter: the waits are not the creation's";
}

// A window manager that takes the map request and never maps the window, as a remote-desktop server
// with nobody attached does: GLFW's wait for the window to be shown ends all the same, and the run
// answers as it would after GLFW's own short wait, with every release of GLFW. GLFW 3.3.0 then asks
// the server for the focus of the window it could not show, which the server refuses; the shim asks
// so too, for every GLFW. A window mapped inside a frame that is never mapped is not shown either;
// other windows shown meanwhile change nothing; a window closed meanwhile ends as a closed window ends
// where it is shown, in the report. The run makes one X connection, GLFW's, in each case.
TEST(UnshownWindow, AWindowManagerThatNeverMapsItStillGetsTheAnswer) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const struct {
    const char* name;
    std::vector<std::string> manager;  // the window manager's own arguments
    bool focus;                        // the shim asks for the focus of the window as GLFW 3.3.0 does
    int status;
    std::map<std::string, std::optional<std::string>> env = {};
    bool timed = false;  // only the watch's timer can start the watch: the driver starts no thread
  } cases[] = {
      {"a plain window manager", {}, false, 0},
      {"a plain one, the focus asked of the server", {}, true, 0},
      {"the window mapped in a frame that is never mapped", {"frame"}, false, 0},
      {"other windows shown while the run waits", {"windows"}, false, 0},
      // Each window of GLFW's tagged with a property, GLFW's helper window first: every window that the
      // queue names gets the event, the one that GLFW waits for among them.
      {"a property set on each new window", {"property"}, false, 0},
      {"the window closed meanwhile", {"close"}, false, 2},
      // Drivers that start no thread of their own, whose creation no thread's start can tell of.
      {"softpipe", {}, false, 0, {{"GALLIUM_DRIVER", "softpipe"}}, true},
      {"llvmpipe without threads",
       {},
       false,
       0,
       {{"LP_NUM_THREADS", "0"}, {"MESA_SHADER_CACHE_DISABLE", "true"}},
       true},
      // Where no timer can be made (a sandbox's refusal), the driver's first thread starts the watch.
      {"llvmpipe where no timer can be made",
       {},
       false,
       0,
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_NO_TIMERS", "1"}}},
      // Another client destroys GLFW's helper window just as the watch sends it the event: the watch's
      // request fails, which is the watch's to handle, and it tries again.
      {"the helper window destroyed under the watch",
       {},
       false,
       0,
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_X_DESTROY_AT_SEND", "1"}}},
      // Last: the property it leaves on the root window once it is killed would be a dead window
      // manager's for the cases after it.
      {"one that supports _NET_ACTIVE_WINDOW", {"ewmh"}, false, 0},
  };
  // One server for all: each case's window manager goes with its connection, and its windows with it.
  const harness::Xvfb xvfb;
  const std::string version = harness::driverCoreVersion(xvfb.display());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto under = harness::emulated(); under && c.timed) {
      std::cout << c.name << ": skipped, the emulator has no host signal for the watch's timer: " << *under << "\n";
      continue;
    }
    std::vector<std::string> argv = {HIDING_WINDOW_MANAGER, xvfb.display()};
    argv.insert(argv.end(), c.manager.begin(), c.manager.end());
    harness::Helper manager(argv, {});
    ASSERT_EQ(manager.nextLine(), "ready");
    Launch launch;
    launch.env = {{"DISPLAY", xvfb.display()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
    if (c.focus) {
      launch.env["LD_PRELOAD"] = harness::glxShim;
      launch.env["QUARNEL_X_FOCUS"] = "1";
    }
    for (const auto& [name, value] : c.env) launch.env[name] = value;
    launch.timeoutSeconds = 10;
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = harness::run(harness::quarnel, launch);
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_FALSE(outcome.timedOut) << "GLFW's wait for the window never ended";
    EXPECT_EQ(outcome.signal, 0);
    // A GLFW whose own wait ends (3.3.6 and earlier) may be done before the window is closed.
    const bool waitsForGood = harness::loadedGlfwVersion() >= std::array<int, 3>{3, 3, 8};
    if (c.status == 0 || (!waitsForGood && outcome.status == 0)) {
      EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, c.status) << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(outcome.err.starts_with("panic: X protocol error: ")) << outcome.err;
    }
    // The window manager did take the window's map request: the window was never shown.
    const std::optional<std::string> hidden = manager.nextLine(2);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->starts_with("hidden 0x")) << *hidden;
  }
}

// A display 150 ms away each way, through a proxy that counts what goes on the wire: where the window
// is shown, the watch over its visibility sends nothing, though GLFW spins a round trip long between
// the map request and the server's VisibilityNotify; where no window manager shows it, the watch
// sends the event that GLFW waits for (where GLFW would wait for good: 3.3.8 and later), and the run
// answers.
TEST(SlowLink, TheWatchSendsNothingWhereTheWindowIsShownAndAnswersWhereItIsNot) {
  SKIP_IF_X_SERVERS_BLOCKED();
  SKIP_UNDER_AN_EMULATOR("a run over a slow link takes too long there");
  const struct {
    const char* name;
    bool hidden;
  } cases[] = {{"a shown window", false}, {"a window that no window manager shows", true}};
  struct Run {
    Outcome outcome;
    std::string counted;
    std::string version;
  };
  std::vector<Run> runs(std::size(cases));
  harness::sideBySide(runs.size(), [&](std::size_t at) {
    const harness::Xvfb xvfb;
    runs[at].version = harness::driverCoreVersion(xvfb.display());
    std::unique_ptr<harness::Helper> manager;
    if (cases[at].hidden) {
      manager = std::make_unique<harness::Helper>(std::vector<std::string>{HIDING_WINDOW_MANAGER, xvfb.display()},
                                                  std::map<std::string, std::optional<std::string>>{});
      if (manager->nextLine() != "ready") return;
    }
    const std::string counts = harness::scratchHome() + "/wire-" + std::to_string(at);
    harness::Helper proxy({PYTHON3, DELAYING_PROXY, "/tmp/.X11-unix/X" + xvfb.display().substr(1), "150", counts}, {});
    const std::optional<std::string> ready = proxy.nextLine();
    if (!ready || !ready->starts_with("ready ")) return;
    Launch launch;
    launch.env = {{"DISPLAY", "127.0.0.1:" + ready->substr(6)},
                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                  {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
    launch.timeoutSeconds = 100;
    runs[at].outcome = harness::run(harness::quarnel, launch);
    // The proxy tells the client's requests once the connection has closed, a delay later.
    for (int i = 0; i < 100 && harness::readFile(counts).empty(); ++i) usleep(50000);
    runs[at].counted = harness::readFile(counts);
  });
  for (std::size_t at = 0; at < runs.size(); ++at) {
    SCOPED_TRACE(cases[at].name);
    const Run& run = runs[at];
    EXPECT_FALSE(run.outcome.timedOut);
    EXPECT_EQ(run.outcome.status, 0) << run.outcome.err;
    EXPECT_EQ(run.outcome.out, "OpenGL version: " + run.version + "\n");
    std::istringstream counted(run.counted);
    std::string word;
    long requests = -1;
    long sent = -1;
    counted >> word >> requests >> word >> sent;
    ASSERT_GT(requests, 0) << "the proxy counted no request: " << run.counted;
    // GLFW 3.3.6 and earlier give up their own wait, and need nothing of the watch's.
    const bool waitsForGood = harness::loadedGlfwVersion() >= std::array<int, 3>{3, 3, 8};
    if (cases[at].hidden) {
      if (waitsForGood) {
        EXPECT_GT(sent, 0) << run.counted;
      }
    } else {
      EXPECT_EQ(sent, 0) << run.counted;
    }
  }
}

// A window manager that was killed leaves _NET_SUPPORTING_WM_CHECK on the root window, naming a window
// that is gone. Every GLFW 3 before 3.5.1 then keeps an X error handler of its initialisation's in
// place, and those built with assertions from 3.3.8 on (Debian's) abort at the window creation: the
// report says what is wrong. The others go on to the line.
TEST(DeadWindowManager, AStalePropertyIsExplainedWhereGlfwAbortsOnItAndOtherwiseChangesNothing) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const harness::Xvfb xvfb;
  Launch manager;
  manager.args = {xvfb.display()};
  const Outcome left = harness::run(DEAD_WINDOW_MANAGER, manager);
  ASSERT_EQ(left.status, 0) << left.err;
  const std::string window = left.out.substr(0, left.out.find('\n'));
  const std::string glfw = harness::loadedLibrary(harness::quarnel, "libglfw.so.3");
  const bool asserts = harness::readFile(glfw).find("_glfw.x11.errorHandler == NULL") != std::string::npos;
  const bool aborts = asserts && harness::loadedGlfwVersion() < std::array<int, 3>{3, 5, 1};
  const std::string version = harness::driverCoreVersion(xvfb.display());
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  for (int run = 0; run < 2; ++run) {  // on every run, as the property stays
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.signal, 0);
    if (!aborts) {
      EXPECT_EQ(outcome.status, 0) << glfw << ":\n" << outcome.err;
      EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
      EXPECT_EQ(outcome.err, "");
      // An abort that the property does not explain, the driver's, is told as it is.
      Launch aborting = launch;
      aborting.env["LD_PRELOAD"] = harness::glxShim;
      aborting.env["QUARNEL_GLX_FAULT"] = "abort";
      const Outcome aborted = harness::run(harness::quarnel, aborting);
      EXPECT_EQ(aborted.status, 2);
      EXPECT_TRUE(matchesStderr(aborted.err, {"panic: SIGABRT: Aborted", "", "@trace"}));
      // A GLFW that goes on past the property has left an X error handler of its own in place, and
      // quarnel has put its own back: a request that the server refuses ends in the report, where
      // GLFW's would have swallowed it.
      Launch refused = launch;
      refused.env["LD_PRELOAD"] = harness::glxShim;
      refused.env["QUARNEL_X_BAD_REQUEST"] = "1";
      const Outcome bad = harness::run(harness::quarnel, refused);
      EXPECT_EQ(bad.status, 2) << bad.err;
      EXPECT_EQ(bad.out, "");
      EXPECT_TRUE(bad.err.starts_with("panic: X protocol error: ")) << bad.err;
      continue;
    }
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // GLFW's assertion says its line first.
    std::vector<std::string> lines = harness::lines(outcome.err);
    const auto panic = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("panic: "); });
    ASSERT_NE(panic, lines.end()) << outcome.err;
    lines.erase(lines.begin(), panic);
    std::string err;
    for (const std::string& line : lines) err += line + "\n";
    EXPECT_TRUE(matchesStderr(
        err, {"panic: SIGABRT: Aborted: the root window's _NET_SUPPORTING_WM_CHECK names window " + window +
                  ", which is no longer the window manager's: a window manager that did not "
                  "exit cleanly left it, and this GLFW aborts on it; start a window manager, or "
                  "restart the X server",
              "", "@trace"}));
    EXPECT_TRUE(harness::traceStopsAtStep(err, "windowing::createWindow("));
  }
  // The explanation belongs to the window's creation alone. Where this GLFW goes on past it (made to
  // here: GLFW 3.3 links Xlib, and the shim hides the property from GLFW's reads), a later abort, the
  // driver's, is told as it is.
  if (aborts && harness::loadedGlfwVersion() < std::array<int, 3>{3, 4, 0}) {
    Launch aborting = launch;
    aborting.env["LD_PRELOAD"] = harness::glxShim;
    aborting.env["QUARNEL_X_HIDE_WM_CHECK"] = "1";
    aborting.env["QUARNEL_GLX_FAULT"] = "abort";
    const Outcome aborted = harness::run(harness::quarnel, aborting);
    EXPECT_EQ(aborted.status, 2);
    EXPECT_TRUE(matchesStderr(aborted.err, {"panic: SIGABRT: Aborted", "", "@trace"}));
  }
}

// A window manager that exits just as quarnel checks its property: the window that the property names
// is gone between quarnel's two requests about it. The check is a diagnosis, and the error of its
// request about a window of another client's is no failure of the run's: the run goes on to the line.
TEST(DeadWindowManager, OneThatExitsDuringTheCheckChangesNothing) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const harness::Xvfb xvfb;
  harness::Helper manager({DEAD_WINDOW_MANAGER, xvfb.display(), "alive"}, {});
  ASSERT_TRUE(manager.nextLine()) << "the window manager did not start";
  const std::string version = harness::driverCoreVersion(xvfb.display());
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()},
                {"LIBGL_ALWAYS_SOFTWARE", "1"},
                {"MESA_GL_VERSION_OVERRIDE", "4.6"},
                {"LD_PRELOAD", harness::glxShim},
                {"QUARNEL_X_WM_EXITS", "1"}};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
  EXPECT_EQ(outcome.err, "");
}

// Under a limit of the address space (ulimit -v, as batch systems set), llvmpipe cannot start its
// threads: Mesa crashes, aborts, fails to make the context, or waits for good. quarnel never dies by a
// signal: each run that ends gives the line or the panic report; one that hangs in the driver is
// stopped here after a while and counted.
TEST_F(RealDisplay, UnderAnAddressSpaceLimitNoRunEndsByASignal) {
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
  constexpr std::size_t megabyte = 1024 * 1024;
  std::vector<std::size_t> limits;
  for (std::size_t limit = 200; limit <= 480; limit += 8) limits.push_back(limit * megabyte);
  std::vector<Outcome> outcomes(limits.size());
  harness::sideBySide(limits.size(), [&](std::size_t at) {
    Launch launch = onDisplay();
    launch.addressSpace = limits[at];
    launch.timeoutSeconds = 10;
    outcomes[at] = harness::run(harness::quarnel, launch);
  });
  int lines = 0;
  int panics = 0;
  int stopped = 0;
  for (std::size_t at = 0; at < limits.size(); ++at) {
    const Outcome& outcome = outcomes[at];
    SCOPED_TRACE(testing::Message() << limits[at] / megabyte << " MiB");
    if (outcome.timedOut) {
      ++stopped;
      continue;
    }
    EXPECT_EQ(outcome.signal, 0) << outcome.err;
    if (outcome.status == 0) {
      ++lines;
      EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
      continue;
    }
    ++panics;
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    const std::vector<std::string> all = harness::lines(outcome.err);
    const auto panic = std::ranges::find_if(all, [](const std::string& line) { return line.starts_with("panic: "); });
    ASSERT_NE(panic, all.end()) << outcome.err;
    EXPECT_TRUE(panic + 1 != all.end() && (panic + 1)->empty()) << outcome.err;
  }
  std::cout << limits.size() << " runs from 200 to 480 MiB: " << lines << " lines, " << panics << " panic reports, "
            << stopped << " stopped after 10 s in the driver\n";
}

// An X protocol error of an extension's request is named as Xlib's own default handler names it: the
// error by the GLX library's hook, the request by the extension and Xlib's database. Also where a
// library asked for Xlib's default handler first, as GLFW 3.3.7 and earlier do: the program's own
// XSetErrorHandler takes that call.
TEST_F(RealDisplay, AnExtensionsProtocolErrorIsNamedAsXlibNamesIt) {
  Launch reference;
  reference.args = {xvfb->display()};
  const Outcome xlib = harness::run(BAD_GLX_REQUEST, reference);
  ASSERT_EQ(xlib.status, 1) << xlib.err;
  std::string error;
  std::string major;
  std::string minor;
  for (const std::string& line : harness::lines(xlib.err)) {
    for (const auto& [label, value] : {std::pair<std::string, std::string*>{"X Error of failed request:  ", &error},
                                       {"  Major opcode of failed request:  ", &major},
                                       {"  Minor opcode of failed request:  ", &minor}})
      if (line.starts_with(label)) *value = line.substr(label.size());
  }
  ASSERT_FALSE(error.empty() || major.empty() || minor.empty()) << xlib.err;
  const std::string expected =
      "panic: X protocol error: " + error + ", request " + major + ", minor " + minor + ", resource 0x3ffffe";
  for (const bool defaultHandlerFirst : {false, true}) {
    SCOPED_TRACE(defaultHandlerFirst ? "XSetErrorHandler(NULL) first" : "the handler as it is");
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_X_BAD_REQUEST"] = "1";
    if (defaultHandlerFirst) launch.env["QUARNEL_X_DEFAULT_HANDLER"] = "1";
    // Xlib is in the middle of a call: GLFW is not shut down.
    const std::string mark = harness::scratchHome() + "/protocol-error.terminated";
    launch.env["QUARNEL_TERMINATE_MARK"] = mark;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(std::remove(mark.c_str()), -1) << "GLFW was shut down inside Xlib's error callback";
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(matchesStderr(outcome.err, {expected, "", "@trace"}));
    EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "gl::load(glXGetProcAddress)"));
  }
}

TEST(NoGlx, AServerWithoutGlxEndsWithApiUnavailable) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const harness::Xvfb xvfb({"-extension", "GLX"});
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(matchesStderr(outcome.err, {"panic: APIUnavailable: GLX: GLX extension not found", "", "@trace"}));
}

// What a display that cannot be opened gives, with GLFW's `description` of it: GLFW 3.3 reports a platform
// error, which is logged, and the first hint finds GLFW not initialised; GLFW 3.4 hands back
// PlatformUnavailable from the initialisation itself.
std::vector<std::string> unopenedDisplay(const std::string& description) {
  if (harness::loadedGlfw34()) return {"panic: PlatformUnavailable: " + description, "", "@trace"};
  return {"@log PlatformError: " + description, "panic: NotInitialized: The GLFW library is not initialized", "",
          "@trace"};
}

TEST(NoDisplay, EndsWithTheReasonTheDisplayCouldNotBeOpened) {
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
    launch.env = {{"DISPLAY", c.display}, {"XDG_RUNTIME_DIR", std::nullopt}};
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(matchesStderr(outcome.err, unopenedDisplay(c.description)));
    EXPECT_TRUE(harness::traceStopsAtStep(
        outcome.err, harness::loadedGlfw34() ? "windowing::initialise()" : "windowHint(GLFW_RESIZABLE"));
  }
}

TEST_F(RealDisplay, AReaderThatHasGoneKillsTheVersionLineBySigpipe) {
  const struct {
    bool ignored;
    bool blocked;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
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

// The file of the dynamic linker that runs this process, and so quarnel: the object loaded at AT_BASE.
std::string dynamicLinker() {
  struct Found {
    ElfW(Addr) base;
    std::string name;
  } found{.base = static_cast<ElfW(Addr)>(getauxval(AT_BASE)), .name = {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<Found*>(data);
        if (info->dlpi_addr != wanted.base || info->dlpi_name == nullptr) return 0;
        wanted.name = info->dlpi_name;
        return 1;
      },
      &found);
  return found.name;
}

// The trace names quarnel's frames from quarnel's own file alone, whose build ID it checks: started
// through the dynamic linker, /proc/self/exe is ld.so, whose names must never stand for quarnel's; in
// a sandbox without /proc, quarnel's file is found by the name it was started by.
TEST(NoDisplay, TheTraceReadsQuarnelsOwnFileHoweverItWasStarted) {
  const std::string step = harness::loadedGlfw34() ? "windowing::initialise()" : "windowHint(GLFW_RESIZABLE";
  std::vector<std::string> noProc = {"--mount", "--propagation", "private"};
  if (geteuid() != 0) noProc.insert(noProc.begin(), {"--user", "--map-root-user"});
  const struct {
    std::string what;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"started through " + dynamicLinker(), dynamicLinker(), {harness::quarnel}},
      {"without /proc", "/usr/bin/unshare", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch;
    launch.env = {{"DISPLAY", std::nullopt}};
    launch.args = c.args;
    if (c.what == "without /proc") {
      if (QUARNEL_SANITIZED) {
        std::cout << "skipped without /proc: AddressSanitizer reads /proc/self/maps to start\n";
        continue;
      }
      Launch probe;
      probe.args = noProc;
      probe.args.insert(probe.args.end(), {"/bin/sh", "-c", "mount -t tmpfs none /proc && test ! -e /proc/self/exe"});
      if (harness::run("/usr/bin/unshare", probe).status != 0) {
        std::cout << "skipped: no mount namespace of its own can be made here\n";
        continue;
      }
      launch.args = noProc;
      launch.args.insert(launch.args.end(),
                         {"/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\"", harness::quarnel});
    }
    const Outcome outcome = harness::run(c.program, launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(matchesStderr(outcome.err, unopenedDisplay("X11: The DISPLAY environment variable is missing")));
    EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, step));
    EXPECT_EQ(outcome.err.find("_dl_"), std::string::npos) << outcome.err;
  }
}

TEST(NoDisplay, ALogLineIntoABrokenStandardErrorKillsBySigpipe) {
  // GLFW 3.4 logs nothing here: a missing display is the panic report alone, which never dies by a signal.
  if (harness::loadedGlfw34()) GTEST_SKIP() << "GLFW 3.4 reports no platform error for a missing display";
  Launch launch;
  launch.env = {{"DISPLAY", std::nullopt}};
  launch.err = Stream::brokenPipe;
  launch.ignoreSigpipe = true;
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.signal, SIGPIPE);
  EXPECT_EQ(outcome.out, "");
}

// Under a file-size limit (ulimit -f), a write into a file past it fails as any other: the version
// line is cut short or dropped and the run succeeds; a failing run's diagnostics go as far as they can,
// a crash report's too, and it ends with status 2. Never a death by SIGXFSZ.
TEST_F(RealDisplay, AFileSizeLimitIsAFailedWriteNeverADeathBySigxfsz) {
  if (QUARNEL_THREAD_SANITIZED)
    GTEST_SKIP() << "ThreadSanitizer's runtime ends a write past the limit by SIGXFSZ, ignored or not (so does it "
                    "for any program that ignores SIGXFSZ and writes)";
  const std::string line = "OpenGL version: " + version46 + "\n";
  const struct {
    const char* what;
    std::size_t limit;
    bool fails;  // the run fails, and its standard error goes into the file
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"the version line, no room", 0, false, {}},
      {"the version line, 20 bytes", 20, false, {}},
      {"no display, no room", 0, true, {{"DISPLAY", std::nullopt}}},
      {"no display, 12 bytes", 12, true, {{"DISPLAY", std::nullopt}}},
      {"a crash, no room", 0, true, {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_FAULT", "segv"}}},
      {"a crash, 20 bytes", 20, true, {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_FAULT", "segv"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch = onDisplay();
    launch.env.insert(c.env.begin(), c.env.end());
    for (const auto& [name, value] : c.env) launch.env[name] = value;
    (c.fails ? launch.err : launch.out) = Stream::file;
    launch.fileSize = c.limit;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.signal, 0);
    if (!c.fails) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, line.substr(0, c.limit));
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.size(), c.limit) << outcome.err;
  }
}

// The first process of a PID namespace (a container started without an init) cannot be ended by the
// SIGPIPE it sends itself: where the contract asks for that death, it ends at once all the same, with
// 141 (128 + SIGPIPE), writing nothing more and without the teardown.
TEST_F(RealDisplay, AsTheFirstProcessOfAPidNamespaceABrokenPipeEndsWith141) {
  // --kill-child: where the harness kills unshare (a run that hangs past its time), the namespace's
  // first process goes with it rather than staying behind.
  std::vector<std::string> unshare = {"--pid", "--fork", "--kill-child"};
  if (geteuid() != 0) unshare.insert(unshare.begin(), {"--user", "--map-root-user"});
  Launch probe;
  probe.args = unshare;
  probe.args.emplace_back("/bin/true");
  if (harness::run("/usr/bin/unshare", probe).status != 0)
    GTEST_SKIP() << "no PID namespace can be made here: neither root nor user namespaces";
  const struct {
    const char* what;
    bool lineIntoIt;  // standard output is the broken pipe, else standard error
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"the version line", true, {}},
      {"the version line, SIGPIPE ignored", true, {}},
      {"a log line", false, {{"DISPLAY", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.lineIntoIt && harness::loadedGlfw34()) continue;  // GLFW 3.4 and later log nothing without a display
    Launch launch = onDisplay();
    for (const auto& [name, value] : c.env) launch.env[name] = value;
    launch.args = unshare;
    launch.args.push_back(harness::quarnel);
    launch.ignoreSigpipe = std::string_view(c.what).ends_with("ignored");
    (c.lineIntoIt ? launch.out : launch.err) = Stream::brokenPipe;
    const std::string prefix = testing::TempDir() + "quarnel-pid1." + std::to_string(getpid());
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_LOG"] = prefix + ".asked";
    launch.env["QUARNEL_TERMINATE_MARK"] = prefix + ".terminated";
    // LeakSanitizer's check at the exit stops the process's threads with a tracer of its own, which
    // cannot work in a PID namespace of the process's own, and its report then fails.
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    const Outcome outcome = harness::run("/usr/bin/unshare", launch);
    const bool loaded = !harness::readFile(prefix + ".asked").empty();
    const bool terminated = access((prefix + ".terminated").c_str(), F_OK) == 0;
    std::remove((prefix + ".asked").c_str());
    std::remove((prefix + ".terminated").c_str());
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 141);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(terminated) << "the teardown ran";
    if (c.lineIntoIt) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(loaded) << "the run never got as far as the loader";
    }
  }
}

// What strace saw of a run: the calls, one a line, and the descriptor of the connection to the X server.
struct Traced {
  std::vector<std::string> calls;
  int xConnection = -1;
  std::size_t connectedAt = 0;  // the index of the connect call
};

Traced trace(Launch launch) {
  const std::string file = testing::TempDir() + "quarnel-strace." + std::to_string(getpid());
  launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";  // LeakSanitizer cannot work under ptrace
  launch.timeoutSeconds = std::max(launch.timeoutSeconds, 60);             // tracing slows the run down several times
  std::vector<std::string> args = {"-f",   "-qq", "-s",
                                   "4096", "-e",  "trace=connect,write,writev,close,fcntl,dup2,dup3",
                                   "-o",   file,  harness::quarnel};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  launch.args = args;
  const Outcome outcome = harness::run("/usr/bin/strace", launch);
  Traced traced;
  traced.calls = harness::lines(harness::readFile(file));
  std::remove(file.c_str());
  // strace -f starts each line with the pid.
  const std::regex xConnect(R"(^\d+ +connect\((\d+), \{sa_family=AF_UNIX, sun_path=@?"/tmp/\.X11-unix/X\d+"\}.*= 0$)");
  for (std::size_t i = 0; i < traced.calls.size(); ++i) {
    std::smatch m;
    if (std::regex_search(traced.calls[i], m, xConnect)) {
      traced.xConnection = std::stoi(m[1]);
      traced.connectedAt = i;
      break;
    }
  }
  return traced;
}

// The log line and each line pair of a notice are one write each, with the stamp in the same write as
// the message, so that lines of several writers never interleave within one.
TEST(FakeGlfw, TheLogLineAndEachNoticeAreOneWriteEach) {
  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  Launch launch;
  launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                {"QUARNEL_FAKE_GLFW", "current 0x10006 first\ncurrent 0x10008 second\ncurrent#1 0x10008 third"},
                {"QUARNEL_GLX_VERSION", "fake 4.6"},
                {"DISPLAY", std::nullopt}};
  const Traced traced = trace(launch);
  const std::regex toStderr(R"(^\d+ +(write|writev)\(2, (.*)\) += \d+$)");
  std::vector<std::string> writes;
  for (const std::string& call : traced.calls) {
    std::smatch m;
    if (!std::regex_search(call, m, toStderr)) continue;
    // What the call wrote, as strace shows it (escapes kept): writev's pieces joined.
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    const std::string arguments = m[2];
    std::string bytes;
    for (auto piece = std::sregex_iterator(arguments.begin(), arguments.end(), quoted); piece != std::sregex_iterator();
         ++piece)
      bytes += (*piece)[1];
    // The fake's own line of its glfwTerminate aside.
    if (bytes.find("fake-glfw: ") == std::string::npos) writes.push_back(bytes);
  }
  ASSERT_EQ(writes.size(), 3u) << "the diagnostics took " << writes.size() << " writes";
  EXPECT_NE(writes[0].find("Internal error: the windowing library reported an error that was never collected: "
                           "APIUnavailable: first\\nPlease report this"),
            std::string::npos)
      << writes[0];
  const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} PlatformError: third\\n$)");
  EXPECT_TRUE(std::regex_search(writes[2], logLine)) << writes[2];
}

// Standard output holds the version line alone: what the driver writes on descriptor 1, at once or
// through stdio's buffer that the exit flushes, and while the teardown runs, goes to standard error.
// Mesa itself does so with GALLIUM_HUD=help. Under a limit of descriptors below 64 standard output is
// not kept apart, and what the driver writes there stays there, around the line.
TEST_F(RealDisplay, WhatTheDriverWritesOnStandardOutputGoesToStandardError) {
  const std::string line = "OpenGL version: " + version46 + "\n";
  const std::vector<std::string> driver = {"driver write", "driver terminate", "driver printf"};
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    Stream out;
    int status;
    std::vector<std::string> written;  // the lines standard error must hold, in this order
    std::optional<std::size_t> openFiles = std::nullopt;
    std::optional<std::size_t> openFilesHard = std::nullopt;
  } cases[] = {
      {"the shim, a regular run",
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_PRINT", "driver"}},
       Stream::capture,
       0,
       driver},
      {"the shim, into a file",
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_PRINT", "driver"}},
       Stream::file,
       0,
       driver},
      {"the shim, a fatal stop",
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_PRINT", "driver"}, {"QUARNEL_GLX_DROP", "glBindBuffer"}},
       Stream::capture,
       2,
       {"driver write", "driver terminate", "panic: glBindBuffer", "driver printf"}},
      {"Mesa's help of GALLIUM_HUD", {{"GALLIUM_HUD", "help"}}, Stream::capture, 0, {}},
      {"the shim, under ulimit -n 32",
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_PRINT", "driver"}},
       Stream::capture,
       0,
       {},
       32},
      // The limit that counts is the soft one, which the run is held to, whatever the hard one allows.
      {"the shim, under a soft limit of 32 and a hard one of 4096",
       {{"LD_PRELOAD", harness::glxShim}, {"QUARNEL_GLX_PRINT", "driver"}},
       Stream::capture,
       0,
       {},
       32,
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mesa's help leaks the directory streams it lists, which LeakSanitizer reports as the run's own.
    if (QUARNEL_SANITIZED && c.env.contains("GALLIUM_HUD")) continue;
    Launch launch = onDisplay();
    for (const auto& [name, value] : c.env) launch.env[name] = value;
    launch.out = c.out;
    launch.openFiles = c.openFiles;
    launch.openFilesHard = c.openFilesHard;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.openFiles) {
      EXPECT_EQ(outcome.out, "driver write\n" + line + "driver terminate\ndriver printf\n");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_EQ(outcome.out, c.status == 0 ? line : "");
    const std::vector<std::string> err = harness::lines(outcome.err);
    auto from = err.begin();
    for (const std::string& expected : c.written) {
      from = std::find(from, err.end(), expected);
      EXPECT_NE(from, err.end()) << "standard error lacks \"" << expected << "\" in its place:\n" << outcome.err;
    }
    if (c.written.empty()) {
      EXPECT_NE(outcome.err.find("GALLIUM_HUD"), std::string::npos) << outcome.err;
    }
  }
}

// The line goes to the descriptor that keeps standard output, in one write, while descriptor 1 stays
// standard error's throughout: what another thread writes there meanwhile never lands on standard
// output.
TEST_F(RealDisplay, TheVersionLineIsOneWriteMadeBeforeTheXConnectionCloses) {
  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  const Traced traced = trace(onDisplay());
  ASSERT_GE(traced.xConnection, 0) << "no connection to the X server in the trace";
  std::optional<std::string> kept;
  const std::regex keeps(R"(^\d+ +fcntl\(1, F_DUPFD_CLOEXEC, 3\) += (\d+)$)");
  for (const std::string& call : traced.calls) {
    std::smatch m;
    if (std::regex_search(call, m, keeps)) kept = m[1];
  }
  ASSERT_TRUE(kept) << "standard output was never kept on a descriptor of its own";
  const std::regex lineWrite(R"(^\d+ +write\((\d+), "OpenGL version: )");
  const std::regex ontoOne(R"(^\d+ +dup[23]\(\d+, 1[,)])");
  const std::regex xClose("^\\d+ +close\\(" + std::to_string(traced.xConnection) + "\\)");
  std::vector<std::size_t> writes;
  std::optional<std::size_t> closed;
  for (std::size_t i = 0; i < traced.calls.size(); ++i) {
    std::smatch m;
    if (std::regex_search(traced.calls[i], m, lineWrite)) {
      writes.push_back(i);
      EXPECT_EQ(m[1], *kept) << traced.calls[i];
    }
    if (i > traced.connectedAt) {
      EXPECT_FALSE(std::regex_search(traced.calls[i], ontoOne))
          << "descriptor 1 changed during the run: " << traced.calls[i];
    }
    if (!closed && i > traced.connectedAt && std::regex_search(traced.calls[i], xClose)) closed = i;
  }
  ASSERT_EQ(writes.size(), 1u) << "the version line took " << writes.size() << " writes";
  const std::string& write = traced.calls[writes[0]];
  EXPECT_NE(write.find("\"OpenGL version: " + version46 + "\\n\", " + std::to_string(17 + version46.size()) + ")"),
            std::string::npos)
      << write;
  ASSERT_TRUE(closed) << "the X connection was never closed";
  EXPECT_LT(writes[0], *closed) << "the version line came after the teardown";
}

// The run is one X client: GLFW's connection, and no other of quarnel's own, so that a server with one
// client slot left, or a proxy that serves one connection at a time, answers it as it answers GLFW.
TEST_F(RealDisplay, TheRunMakesOneXConnection) {
  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  const Traced traced = trace(onDisplay());
  const std::regex xConnect(R"(^\d+ +connect\(\d+, \{sa_family=AF_UNIX, sun_path=@?"/tmp/\.X11-unix/X\d+"\}.*= 0$)");
  const auto connections =
      std::ranges::count_if(traced.calls, [&](const std::string& call) { return std::regex_search(call, xConnect); });
  EXPECT_EQ(connections, 1);
}

// A server with one client slot left: the run takes it, as the bare GLFW program does, with nothing on
// standard error (a second connection of quarnel's own would be refused, and libxcb would say so there).
TEST(FullServer, OneFreeClientSlotIsEnoughForARun) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const harness::Xvfb xvfb({"-maxclients", "64"});
  const std::string version = harness::driverCoreVersion(xvfb.display());
  // A connection without its set-up holds a slot all the same: the server makes the client as it
  // accepts it. Held until a client's set-up is refused, then one let go.
  const std::string path = "/tmp/.X11-unix/X" + xvfb.display().substr(1);
  auto connectToTheServer = [&] {
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(connection);
      return -1;
    }
    return connection;
  };
  auto readAll = [](int connection, char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, 5000) != 1) return false;
      const ssize_t n = read(connection, into + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The set-up request: little-endian, protocol 11.0, no authorization.
  const std::array<char, 12> setup{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Whether the server accepts one more client: the first byte of its answer is 1 where it does.
  auto probe = [&] {
    const int connection = connectToTheServer();
    if (connection < 0) return false;
    char answer = 0;
    const bool accepted = write(connection, setup.data(), setup.size()) == static_cast<ssize_t>(setup.size()) &&
                          readAll(connection, &answer, 1) && answer == 1;
    close(connection);
    return accepted;
  };
  // A client of the test's own, set up first, which asks the server how many clients it has (the
  // X-Resource extension's QueryClients): a slot that a closed connection held is free only once the
  // server has taken the client back, which it does some time after the close.
  const int asker = connectToTheServer();
  ASSERT_GE(asker, 0) << path;
  std::array<char, 8> accepted{};
  ASSERT_EQ(write(asker, setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
  ASSERT_TRUE(readAll(asker, accepted.data(), accepted.size()) && accepted[0] == 1) << "the server refused the asker";
  std::vector<char> rest(4 * static_cast<std::size_t>(static_cast<unsigned char>(accepted[6]) |
                                                      (static_cast<unsigned char>(accepted[7]) << 8)));
  ASSERT_TRUE(readAll(asker, rest.data(), rest.size()));
  // A number of the replies, which are in the set-up's byte order, whatever the machine's.
  auto littleEndian = [](const char* bytes) {
    std::uint32_t number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8U) | static_cast<unsigned char>(bytes[i]);
    return number;
  };
  auto reply = [&](const std::vector<char>& request) {
    std::array<char, 32> head{};
    if (write(asker, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !readAll(asker, head.data(), head.size()) || head[0] != 1)
      return std::vector<char>{};
    const std::uint32_t more = littleEndian(&head[4]);
    std::vector<char> whole(head.begin(), head.end());
    whole.resize(head.size() + (4 * static_cast<std::size_t>(more)));
    if (!readAll(asker, whole.data() + head.size(), whole.size() - head.size())) return std::vector<char>{};
    return whole;
  };
  // QueryExtension "X-Resource" (opcode 98), then its QueryClients (minor 1).
  const std::string extension = "X-Resource";
  std::vector<char> query{98, 0, 5, 0, static_cast<char>(extension.size()), 0, 0, 0};
  query.insert(query.end(), extension.begin(), extension.end());
  query.resize(20, 0);
  const std::vector<char> found = reply(query);
  ASSERT_TRUE(found.size() >= 32 && found[8] == 1) << "the server has no X-Resource extension";
  const std::vector<char> queryClients{found[9], 1, 1, 0};
  auto clients = [&] {
    const std::vector<char> told = reply(queryClients);
    return told.size() < 12 ? -1L : static_cast<long>(littleEndian(&told[8]));
  };
  // Until the server has `count` clients, asked again and again (at most 10 s).
  auto untilTheServerHas = [&](long count) {
    long now = clients();
    for (int i = 0; i < 10000 && now != count; ++i, now = clients()) usleep(1000);
    return now;
  };
  // The server's own client and the asker.
  const long alone = clients();
  ASSERT_GT(alone, 0) << "the server told no count of its clients";
  std::vector<int> held;
  for (int tries = 0; tries < 1000 && probe(); ++tries) {
    const int connection = connectToTheServer();
    ASSERT_GE(connection, 0) << path;
    held.push_back(connection);
  }
  ASSERT_FALSE(held.empty()) << "the server took no client at all";
  ASSERT_FALSE(probe()) << "the server never filled up";
  const auto full = alone + static_cast<long>(held.size());
  ASSERT_EQ(untilTheServerHas(full), full) << "the server never took back the probes";
  close(held.back());
  held.pop_back();
  ASSERT_EQ(untilTheServerHas(full - 1), full - 1) << "the server never took back the closed connection";
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run + 1);
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "OpenGL version: " + version + "\n");
    EXPECT_EQ(outcome.err, "");
    // The run's own slot, back before the next run.
    ASSERT_EQ(untilTheServerHas(full - 1), full - 1) << "the server never took back the run's connection";
  }
  for (const int connection : held) close(connection);
  close(asker);
}

// Under a tight limit of descriptors (ulimit -n), the run needs none beyond the bare GLFW program's:
// where that program gives the line, so does quarnel, with nothing on standard error; where it does
// not, quarnel's report says what the pages tell a user to look for.
TEST_F(RealDisplay, ATightDescriptorLimitEndsAsForTheBareGlfwProgram) {
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "the sanitizers keep descriptors of their own";
  int compared = 0;
  for (const std::size_t limit : {8, 9, 10, 11, 12, 16}) {
    SCOPED_TRACE(testing::Message() << "ulimit -n " << limit);
    Launch launch = onDisplay();
    launch.openFiles = limit;
    const Outcome bare = harness::run(BARE_GLFW, launch);
    if (bare.status != 0) continue;
    ++compared;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, bare.out);
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_GT(compared, 0) << "the bare GLFW program gave no line under any of the limits";
  // Under 8, where GLFW and the driver run out of descriptors, the run ends in the report, and what
  // the pages tell a user to look for comes before it: the limit in a log line where GLFW says so, or
  // a notice of an error that nothing collected.
  for (const std::size_t limit : {5, 6, 7}) {
    SCOPED_TRACE(testing::Message() << "ulimit -n " << limit);
    Launch launch = onDisplay();
    launch.openFiles = limit;
    // Where the bare program ran and GLFW failed (status 2), not where the dynamic linker found no
    // descriptor for a library (127: a build's make leaves descriptors of its own open).
    if (harness::run(BARE_GLFW, launch).status != 2) continue;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    const bool told =
        outcome.err.find("Too many open files") != std::string::npos || outcome.err.starts_with("Internal error: ");
    EXPECT_TRUE(told) << outcome.err;
    EXPECT_NE(outcome.err.find("panic: "), std::string::npos) << outcome.err;
  }
}

// A display number whose TCP port on the loopback address refuses connections.
std::string refusedLocalhostDisplay() {
  for (int n = 4000; n < 5000; ++n) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(s);
    if (refused) return "localhost:" + std::to_string(n);
  }
  throw std::runtime_error("every loopback X port from 10000 to 10999 answers");
}

TEST(BadEnvironment, OddDisplaysEndWithTheReasonWithinTenSeconds) {
  const std::string longDisplay = ":" + std::string(3000, '7');
  const std::string refused = refusedLocalhostDisplay();
  const std::string prefix = "X11: Failed to open display ";
  const struct {
    std::string display;
    std::string description;
  } cases[] = {
      {"", prefix},
      {":0\xc3\xa9\xff\x80", prefix + ":0\xc3\xa9\xff\x80"},
      // GLFW cuts its descriptions to 1023 bytes.
      {longDisplay, (prefix + longDisplay).substr(0, 1023)},
      {"/tmp/quarnel-absent/X0:0", prefix + "/tmp/quarnel-absent/X0:0"},
      {"unix:4999", prefix + "unix:4999"},
      {refused, prefix + refused},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.env = {{"DISPLAY", c.display}};
    launch.timeoutSeconds = 10;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_FALSE(outcome.timedOut) << c.display;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(matchesStderr(outcome.err, unopenedDisplay(c.description))) << c.display.substr(0, 40);
  }
}

// An authorization file of one MIT-MAGIC-COOKIE-1 entry for every display of every host (FamilyWild,
// no address, no display number), or of none where `cookie` is empty.
void writeXauthority(const std::string& path, const std::string& cookie) {
  const auto counted = [](const std::string& field) {
    return std::string{static_cast<char>(field.size() >> 8U), static_cast<char>(field.size() & 0xffU)} + field;
  };
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!cookie.empty())
    file << "\xff\xff" << counted("") << counted("") << counted("MIT-MAGIC-COOKIE-1") << counted(cookie);
}

// A server that refuses the connection: Xlib's own line comes first, then what any display that cannot
// be opened gives.
TEST(RefusedConnection, XlibsLineComesFirstThenTheReportOfAnUnopenedDisplay) {
  SKIP_IF_X_SERVERS_BLOCKED();
  const std::string home = harness::scratchHome();
  writeXauthority(home + "/server-auth", std::string(16, '\x5a'));
  const harness::Xvfb xvfb({"-auth", home + "/server-auth"});
  const struct {
    const char* what;
    std::string cookie;
    std::vector<std::string> xlib;  // Xlib's own lines
  } cases[] = {
      {"no cookie", "", {"Authorization required, but no authorization protocol specified", ""}},
      {"a wrong cookie", std::string(16, '\x33'), {"Invalid MIT-MAGIC-COOKIE-1 key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeXauthority(home + "/client-auth", c.cookie);
    Launch launch;
    launch.env = {{"DISPLAY", xvfb.display()}, {"XAUTHORITY", home + "/client-auth"}};
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    std::vector<std::string> expected = c.xlib;
    std::ranges::copy(unopenedDisplay("X11: Failed to open display " + xvfb.display()), std::back_inserter(expected));
    EXPECT_TRUE(matchesStderr(outcome.err, expected));
  }
  // The right cookie opens it, so that the refusals above are the cookies'.
  writeXauthority(home + "/client-auth", std::string(16, '\x5a'));
  Launch launch;
  launch.env = {{"DISPLAY", xvfb.display()},
                {"XAUTHORITY", home + "/client-auth"},
                {"LIBGL_ALWAYS_SOFTWARE", "1"},
                {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// The X connection must not take the place of a closed standard stream: what the program writes to
// standard output or error would go to the X server.
TEST_F(RealDisplay, ClosedStandardStreamsNeverLendTheirNumberToTheXConnection) {
  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  const struct {
    Stream in, out, err;
    bool override46;
    int status;
  } cases[] = {
      {Stream::closed, Stream::capture, Stream::capture, true, 0},
      {Stream::readOnly, Stream::closed, Stream::capture, true, 0},
      {Stream::readOnly, Stream::capture, Stream::closed, true, 0},
      {Stream::readOnly, Stream::capture, Stream::closed, false, 2},
      {Stream::closed, Stream::closed, Stream::closed, true, 0},
      {Stream::closed, Stream::closed, Stream::closed, false, 2},
      {Stream::readOnly, Stream::capture, Stream::full, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "in " << static_cast<int>(c.in) << ", out " << static_cast<int>(c.out)
                                    << ", err " << static_cast<int>(c.err) << ", 4.6 " << c.override46);
    Launch launch = onDisplay(c.override46);
    launch.in = c.in;
    launch.out = c.out;
    launch.err = c.err;
    launch.timeoutSeconds = 10;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, c.status);
    if (c.out == Stream::capture) {
      EXPECT_EQ(outcome.out, c.status == 0 ? "OpenGL version: " + version46 + "\n" : "");
    }
    if (c.err == Stream::capture) {
      EXPECT_EQ(outcome.err, "");
    }

    const Traced traced = trace(launch);
    ASSERT_GE(traced.xConnection, 0) << "no X connection in the trace";
    EXPECT_GT(traced.xConnection, 2);
  }
}

// memcheck over the whole run, the regular end and a fatal stop (which unwinds through the teardown).
TEST_F(RealDisplay, RunsCleanUnderMemcheck) {
  SKIP_UNDER_AN_EMULATOR("valgrind cannot run under an emulator");
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "memcheck cannot run a sanitizer build";
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed: Debian has none here";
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
