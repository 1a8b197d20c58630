// Running out of memory: each allocation that quarnel's own code makes in a run is made to fail in turn,
// one per run, and every such run must still end as the contract says: the regular result, or the
// panic report with status 2. The runs of one kind go side by side.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.hpp"

namespace {

using harness::Launch;
using harness::Outcome;

const std::string outOfMemoryLibrary = OUT_OF_MEMORY_LIBRARY;

// One kind of run. A run that needs an X server gets a fresh one where the run ends it.
struct Kind {
  const char* name;
  bool display;       // runs on a private Xvfb
  bool freshDisplay;  // the run kills its server: a new one for every run
  // The launch on that display ("" without one), less the out-of-memory library.
  Launch (*launch)(const std::string& display, int serverPid);
};

Launch mesa(const std::string& display, const char* version) {
  Launch launch;
  launch.env = {{"DISPLAY", display}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"MESA_GL_VERSION_OVERRIDE", version}};
  return launch;
}

Launch scripted(const char* script) {
  Launch launch;
  launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                {"QUARNEL_FAKE_GLFW", script},
                {"QUARNEL_GLX_VERSION", "fake 4.6"},
                {"DISPLAY", std::nullopt}};
  return launch;
}

const Kind kinds[] = {
    {"Driver46", true, false, [](const std::string& display, int) { return mesa(display, "4.6"); }},
    {"Driver45", true, false, [](const std::string& display, int) { return mesa(display, "4.5"); }},
    {"MissingCoreEntryPoint", true, false,
     [](const std::string& display, int) {
       Launch launch = mesa(display, "4.6");
       launch.env["LD_PRELOAD"] = harness::glxShim;
       launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
       return launch;
     }},
    {"NoDisplay", false, false,
     [](const std::string&, int) {
       Launch launch;
       launch.env = {{"DISPLAY", std::nullopt}};
       return launch;
     }},
    {"DisplayThatCannotBeOpened", false, false,
     [](const std::string&, int) {
       Launch launch;
       launch.env = {{"DISPLAY", harness::absentDisplay()}};
       return launch;
     }},
    // Two reports in one call: the first is never collected, the second is logged, and the run goes on.
    {"UncollectedReport", false, false,
     [](const std::string&, int) {
       return scripted("create 0x10008 X11: the first of two\ncreate 0x10008 X11: the second of two");
     }},
    // A description of two lines: the report's further line begins with a tab, whether the report is
    // put together whole or written in pieces.
    {"MultiLineStop", false, false,
     [](const std::string&, int) { return scripted("create fail\ncreate 0x10007 GLX: one\\ntwo"); }},
    {"RefusedReport", false, false,
     [](const std::string&, int) {
       return scripted("create fail\ncreate 0x10009 GLX: Failed to find a suitable GLXFBConfig");
     }},
    {"LostConnection", true, true,
     [](const std::string& display, int serverPid) {
       Launch launch = mesa(display, "4.6");
       launch.env["LD_PRELOAD"] = harness::glxShim;
       launch.env["QUARNEL_KILL_SERVER"] = std::to_string(serverPid) + "@create";
       return launch;
     }},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The "panic: " line of standard error with the further lines of its text, and whether the empty line
// follows them; nullopt without one. A display number reads ":N", as a run with a server of its own has
// a number of its own.
std::optional<std::string> panicLine(const std::string& err, bool& emptyLineAfter) {
  static const std::regex display(":[0-9]+");
  const std::vector<std::string> all = harness::lines(err);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("panic: ", 0) != 0) continue;
    std::string text = all[i];
    while (i + 1 < all.size() && !all[i + 1].empty() && !std::regex_search(all[i + 1], std::regex(R"(^ ?\d+# )")))
      text += "\n" + all[++i];
    emptyLineAfter = i + 1 < all.size() && all[i + 1].empty();
    return std::regex_replace(text, display, ":N");
  }
  return std::nullopt;
}

// The lines of standard error before the "panic: " line, or all of them without one; the stamp of a
// log line and a display number ":N" left out, as runs differ in both.
std::vector<std::string> beforeThePanic(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex display(":[0-9]+");
  std::vector<std::string> before;
  for (const std::string& line : harness::lines(err)) {
    if (line.starts_with("panic: ")) break;
    before.push_back(std::regex_replace(std::regex_replace(line, stamp, "STAMP "), display, ":N"));
  }
  return before;
}

// Whether `line` is `regular`, or `regular` with its description lost for lack of memory.
// Whether every block of frames in `err` numbers its frames 0, 1, 2, … without a gap: a frame whose
// naming ran out of memory keeps its place, with its address's line.
testing::AssertionResult framesInOrder(const std::string& err) {
  static const std::regex frame(R"(^ ?(\d+)# )");
  int expected = 0;
  for (const std::string& line : harness::lines(err)) {
    std::smatch m;
    if (!std::regex_search(line, m, frame)) {
      expected = 0;
      continue;
    }
    if (std::stoi(m[1].str()) != expected)
      return testing::AssertionFailure() << "frame " << expected << " expected at \"" << line << "\" in:\n" << err;
    ++expected;
  }
  return testing::AssertionSuccess();
}

bool sameOrLost(const std::string& line, const std::string& regular) {
  constexpr std::string_view lost = "(GLFW's description was lost: out of memory)";
  if (line == regular) return true;
  const std::size_t at = line.find(lost);
  return at != std::string::npos && regular.starts_with(line.substr(0, at));
}

// The notices, log lines and teardown of a run with a failed allocation against the regular run's:
// the same lines (a description may be lost), or, where the run stopped short with "panic: out of
// memory", the first of them and the teardown where the regular run has one.
testing::AssertionResult sameDiagnostics(const std::vector<std::string>& failing,
                                         const std::vector<std::string>& regular, bool stoppedShort) {
  constexpr std::string_view teardown = "fake-glfw: glfwTerminate";
  std::size_t at = 0;
  for (; at < failing.size() && at < regular.size() && sameOrLost(failing[at], regular[at]); ++at) {
  }
  const bool allOfThem = at == failing.size() && at == regular.size();
  const bool aFrontAndTheTeardown =
      stoppedShort && (at == failing.size() || (at + 1 == failing.size() && failing[at] == teardown &&
                                                std::ranges::count(regular, teardown) == 1));
  if (allOfThem || aFrontAndTheTeardown) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure()
                 << "the diagnostics differ from the regular run's at line " << at + 1 << "\n--- this run's:\n";
  for (const std::string& line : failing) failure << line << "\n";
  failure << "--- the regular run's:\n";
  for (const std::string& line : regular) failure << line << "\n";
  return failure;
}

class OutOfMemory : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (QUARNEL_SANITIZED) GTEST_SKIP() << "the sanitizer build replaces the allocator";
    if (GetParam().display) SKIP_IF_X_SERVERS_BLOCKED();
    if (GetParam().freshDisplay) SKIP_UNDER_AN_EMULATOR("an X server for every run takes longer than a run may there");
    if (GetParam().display && !GetParam().freshDisplay) shared = std::make_unique<harness::Xvfb>();
  }

  // One run of the kind with the `failing`th allocation of quarnel's own failed (none for 0), and how
  // many of them it made. Runs may be made side by side: each has a log of its own, and a server of its
  // own where the run ends it.
  struct Run {
    Outcome outcome;
    long made = 0;
  };
  Run runFailing(long failing, bool failingMaps = false) const {
    std::unique_ptr<harness::Xvfb> fresh;
    if (GetParam().freshDisplay) fresh = std::make_unique<harness::Xvfb>();
    const harness::Xvfb* server = fresh ? fresh.get() : shared.get();
    Launch launch =
        GetParam().launch(server != nullptr ? server->display() : "", server != nullptr ? server->pid() : 0);
    const auto preloaded = launch.env.find("LD_PRELOAD");
    launch.env["LD_PRELOAD"] = outOfMemoryLibrary + (preloaded != launch.env.end() ? ":" + *preloaded->second : "");
    launch.env["QUARNEL_FAIL_ALLOCATION"] = std::to_string(failing);
    if (failingMaps) launch.env["QUARNEL_FAIL_MMAP"] = "1";
    const std::string log = logPrefix + std::to_string(failing);
    launch.env["QUARNEL_ALLOCATION_LOG"] = log;
    Run run{harness::run(harness::quarnel, launch), 0};
    std::istringstream(harness::readFile(log)) >> run.made;
    std::remove(log.c_str());
    return run;
  }

  std::unique_ptr<harness::Xvfb> shared;
  const std::string logPrefix = testing::TempDir() + "quarnel-allocations." + std::to_string(getpid()) + ".";
};

TEST_P(OutOfMemory, EachOwnAllocationFailedInTurnEndsAsTheContractSays) {
  const Run regular = runFailing(0);
  ASSERT_FALSE(regular.outcome.timedOut);
  ASSERT_TRUE(regular.outcome.status == 0 || regular.outcome.status == 2) << regular.outcome.err;
  ASSERT_GT(regular.made, 0) << "no allocation of quarnel's own was seen: is the library preloaded?";
  bool emptyLineAfter = false;
  const std::optional<std::string> regularPanic = panicLine(regular.outcome.err, emptyLineAfter);
  const long count = regular.made;
  std::cout << GetParam().name << ": " << count << " allocations of quarnel's own, each failed in turn, "
            << harness::sideBySide() << " runs side by side\n";

  // Every run of its own, side by side; checked in order afterwards.
  std::vector<Run> runs(static_cast<std::size_t>(count));
  harness::sideBySide(runs.size(), [&](std::size_t at) {
    try {
      runs[at] = runFailing(static_cast<long>(at) + 1);
    } catch (const std::exception& error) {  // a server that did not start, say: a failure of this run
      runs[at].outcome.err = std::string("the run could not be made: ") + error.what();
    }
  });

  for (long failing = 1; failing <= count; ++failing) {
    SCOPED_TRACE(testing::Message() << "allocation " << failing << " of " << count << " failed");
    const auto& [outcome, made] = runs[static_cast<std::size_t>(failing - 1)];
    ASSERT_GE(made, failing) << "the run made fewer allocations than the regular one";
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("terminate called"), std::string::npos) << outcome.err;
    if (outcome.status == 0) {
      // The lost allocation was not needed: the regular result, to the byte, and its diagnostics.
      EXPECT_EQ(regular.outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out, regular.outcome.out);
      EXPECT_TRUE(sameDiagnostics(beforeThePanic(outcome.err), beforeThePanic(regular.outcome.err), false));
      continue;
    }
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "") << "standard output after a failure";
    const std::optional<std::string> panic = panicLine(outcome.err, emptyLineAfter);
    ASSERT_TRUE(panic) << "no panic line in:\n" << outcome.err;
    EXPECT_TRUE(emptyLineAfter) << "no empty line after the panic line in:\n" << outcome.err;
    // The regular run's report, or one that says what happened.
    if (panic != regularPanic) {
      EXPECT_NE(panic->find("out of memory"), std::string::npos) << "the panic line does not say so: " << *panic;
    }
    EXPECT_TRUE(sameDiagnostics(beforeThePanic(outcome.err), beforeThePanic(regular.outcome.err),
                                *panic == "panic: out of memory"));
    EXPECT_TRUE(framesInOrder(outcome.err));
    if (*panic == "panic: out of memory") {
      // Where memory ran out is gone with the stack: the line and the empty line, and no frame.
      EXPECT_FALSE(std::regex_search(outcome.err, std::regex(R"((^|\n) ?\d+# )"))) << outcome.err;
    }
  }
}

// No anonymous map of quarnel's own can be had, as where the address space is used up: libbacktrace
// has no memory for its view of the executable. The run ends as it would otherwise, the same lines up
// to the trace, whose frames are told without the debug information then.
TEST_P(OutOfMemory, EveryOwnAnonymousMapFailedEndsAsTheContractSays) {
  const Run regular = runFailing(0);
  const Run mapless = runFailing(0, true);
  EXPECT_FALSE(mapless.outcome.timedOut);
  EXPECT_EQ(mapless.outcome.signal, 0) << mapless.outcome.err;
  EXPECT_EQ(mapless.outcome.status, regular.outcome.status) << mapless.outcome.err;
  EXPECT_EQ(mapless.outcome.out, regular.outcome.out);
  bool emptyLineAfter = false;
  const std::optional<std::string> panic = panicLine(mapless.outcome.err, emptyLineAfter);
  EXPECT_EQ(panic, panicLine(regular.outcome.err, emptyLineAfter)) << mapless.outcome.err;
  if (!panic) return;
  // What comes before the report as in the regular run; then frames.
  EXPECT_EQ(beforeThePanic(mapless.outcome.err), beforeThePanic(regular.outcome.err));
  EXPECT_NE(mapless.outcome.err.find("\n\n 0# "), std::string::npos) << "no trace:\n" << mapless.outcome.err;
}

// Memory that runs out once a crash's report has begun: the line and the addresses need none, and in
// the named block every frame keeps its number and its address's line, as none can be named.
TEST(OutOfMemoryInTheReport, EveryFrameKeepsItsNumberAndItsAddressLine) {
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "the sanitizer build replaces the allocator";
  SKIP_IF_X_SERVERS_BLOCKED();
  const harness::Xvfb xvfb;
  Launch launch = mesa(xvfb.display(), "4.6");
  launch.env["LD_PRELOAD"] = outOfMemoryLibrary + ":" + harness::glxShim;
  launch.env["QUARNEL_GLX_FAULT"] = "segv";
  launch.env["QUARNEL_FAIL_ONCE_REPORTED"] = "1";
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 2);
  const std::vector<std::string> lines = harness::lines(outcome.err);
  ASSERT_GE(lines.size(), 2u) << outcome.err;
  EXPECT_TRUE(lines[0].starts_with("panic: SIGSEGV: Segmentation fault at address ")) << outcome.err;
  EXPECT_EQ(lines[1], "");
  const auto gap = std::find(lines.begin() + 2, lines.end(), "");
  const std::vector<std::string> addresses(lines.begin() + 2, gap);
  const std::vector<std::string> named(gap == lines.end() ? gap : gap + 1, lines.end());
  EXPECT_GE(addresses.size(), 3u) << outcome.err;
  EXPECT_EQ(named, addresses) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, OutOfMemory, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<Kind>& run) { return std::string(run.param.name); });

}  // namespace
