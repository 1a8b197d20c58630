// The real binary with GLFW or GLX replaced by small scripted fakes, for the reports and drivers that
// no real display can be made to produce.

#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string_view>

#include "gl/table.hpp"
#include "tests/harness.hpp"

namespace {

using harness::Launch;
using harness::matchesStderr;
using harness::Outcome;

const std::string uncollected = "Internal error: the windowing library reported an error that was never collected: ";
const std::string refused =
    "Internal error: the windowing library reported an error of a class the caller does not accept: ";
const std::string request = "Please report this to the maintainers of quarnel's windowing layer.";
const std::string teardown = "fake-glfw: glfwTerminate";
const std::string fakeLine = "OpenGL version: fake 4.6\n";

// A scratch file that goes with the test.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))) {
    std::filesystem::remove(path_);
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] std::vector<std::string> lines() const { return harness::lines(harness::readFile(path())); }

 private:
  std::filesystem::path path_;
};

// The fake GLFW playing `script`, over the GLX shim so that the version line does not depend on a
// context the fake never made; as the GLFW `release` where one is given, else as the one quarnel loads.
Outcome runScripted(const std::string& script, const std::string& callLog = "", const char* release = nullptr) {
  Launch launch;
  launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                {"QUARNEL_FAKE_GLFW", script},
                {"QUARNEL_GLX_VERSION", "fake 4.6"},
                {"DISPLAY", std::nullopt}};
  if (!callLog.empty()) launch.env["QUARNEL_FAKE_GLFW_LOG"] = callLog;
  if (release != nullptr) launch.env["QUARNEL_FAKE_GLFW_VERSION"] = release;
  return harness::run(harness::quarnel, launch);
}

// Whatever GLFW the build had: the release that is loaded decides.
TEST(FakeGlfw, CallsInOrderWithTheFiveHintsAndTheWindowRequest) {
  const struct {
    const char* release;
    bool platformHint;
  } cases[] = {{"3.3.0", false}, {"3.3.10", false}, {"3.4.0", true}, {"3.5.1", true}, {"4.0.0", true}};
  for (const auto& [release, platformHint] : cases) {
    SCOPED_TRACE(release);
    const ScratchFile calls("quarnel-calls");
    const Outcome outcome = runScripted("", calls.path(), release);
    EXPECT_EQ(outcome.out, fakeLine);
    EXPECT_TRUE(matchesStderr(outcome.err, {teardown}));
    EXPECT_EQ(outcome.status, 0);
    std::vector<std::string> expected = {
        "glfwSetErrorCallback",
        "glfwInit",
        "glfwGetX11Display",             // for the window manager's property on the root window
        "glfwWindowHint 131075 0",       // GLFW_RESIZABLE, GLFW_FALSE
        "glfwWindowHint 139266 4",       // GLFW_CONTEXT_VERSION_MAJOR
        "glfwWindowHint 139267 6",       // GLFW_CONTEXT_VERSION_MINOR
        "glfwWindowHint 139272 204801",  // GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE
        "glfwWindowHint 139270 1",       // GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE
        "glfwCreateWindow 640 480 quarnel nomonitor noshare",
        "glfwMakeContextCurrent window",
        "glfwTerminate",
    };
    // GLFW_PLATFORM, GLFW_PLATFORM_X11: from 3.4 on; 3.3 has no such hint and is never given one.
    if (platformHint) expected.insert(expected.begin() + 1, "glfwInitHint 327683 393220");
    EXPECT_EQ(calls.lines(), expected);
  }
}

// GLFW 3.4 and later report a display that cannot be opened as PlatformUnavailable from glfwInit, which
// the initialisation hands back; 3.3 defines no such code, and one that came all the same is refused.
TEST(FakeGlfw, InitialisationHandsBackPlatformUnavailableFromGlfw34On) {
  const std::string script = "init fail\ninit 0x1000E X11: Failed to open display :9";
  const std::string panic = "panic: PlatformUnavailable: X11: Failed to open display :9";
  const struct {
    const char* release;
    std::vector<std::string> err;
  } cases[] = {
      {"3.3.8", {refused + "PlatformUnavailable: X11: Failed to open display :9", request, panic, "", "@trace"}},
      {"3.4.0", {panic, "", "@trace"}},
      {"3.5.1", {panic, "", "@trace"}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runScripted(script, "", c.release);
    EXPECT_EQ(outcome.out, "") << c.release;
    EXPECT_EQ(outcome.status, 2) << c.release;
    EXPECT_TRUE(matchesStderr(outcome.err, c.err)) << c.release;
  }
}

struct Case {
  const char* name;
  std::string script;
  std::string out;
  std::vector<std::string> err;
  int status;
};

TEST(FakeGlfw, ReportsSurfaceAsTheContractSays) {
  const Case cases[] = {
      {"two reports in one call: the first is uncollected, the second collected",
       "init 0x10008 first\ninit 0x10008 second",
       fakeLine,
       {uncollected + "PlatformError: first", request, "@log PlatformError: second", teardown},
       0},
      {"a platform error left by a successful creation is logged at make-current",
       "create 0x10008 X11: left over",
       fakeLine,
       {"@log PlatformError: X11: left over", teardown},
       0},
      {"a report left by a successful creation, then one during make-current: the first is uncollected",
       "create 0x10008 X11: left over\ncurrent 0x10008 GLX: Failed to make context current",
       fakeLine,
       {uncollected + "PlatformError: X11: left over", request,
        "@log PlatformError: GLX: Failed to make context current", teardown},
       0},
      {"several reports in a successful creation leave only the last",
       "create 0x10008 a\ncreate 0x10008 b",
       fakeLine,
       {uncollected + "PlatformError: a", request, "@log PlatformError: b", teardown},
       0},
      {"any other code left by a successful creation is fatal at make-current",
       "create 0x10005 out of memory",
       "",
       {teardown, "panic: OutOfMemory: out of memory", "", "@trace"},
       2},
      {"a code make-current does not accept: refused notice, teardown, panic",
       "create 0x10006 left over",
       "",
       {refused + "APIUnavailable: left over", request, teardown, "panic: APIUnavailable: left over", "", "@trace"},
       2},
      {"an unknown code is named in decimal, refused and fatal",
       "hint#3 0x20000 from a future GLFW",
       "",
       {refused + "ErrorCode(131072): from a future GLFW", request, teardown,
        "panic: ErrorCode(131072): from a future GLFW", "", "@trace"},
       2},
      {"line breaks in a description are tabbed in the panic line",
       "hint 0x10004 one\\ntwo\\n\\nfour",
       "",
       {teardown, "panic: InvalidValue: one", "\ttwo", "\t", "\tfour", "", "@trace"},
       2},
      {"a null description is empty", "hint#5 0x10003 (null)", "", {teardown, "panic: InvalidEnum: ", "", "@trace"}, 2},
      {"a description is never a format",
       "hint 0x10001 %s%n%d",
       "",
       {teardown, "panic: NotInitialized: %s%n%d", "", "@trace"},
       2},
      {"no GLXFBConfigs, then no suitable one",
       "create fail\ncreate 0x10006 GLX: No GLXFBConfigs returned\ncreate 0x10009 GLX: Failed to find a suitable "
       "GLXFBConfig",
       "",
       {uncollected + "APIUnavailable: GLX: No GLXFBConfigs returned", request,
        refused + "FormatUnavailable: GLX: Failed to find a suitable GLXFBConfig", request, teardown,
        "panic: FormatUnavailable: GLX: Failed to find a suitable GLXFBConfig", "", "@trace"},
       2},
      {"creation that gives no window and only a platform error",
       "create fail\ncreate 0x10008 X11: Failed to create window",
       "",
       {"@log PlatformError: X11: Failed to create window", teardown,
        "panic: glfwCreateWindow gave no window and handed back no error", "", "@trace"},
       2},
      {"creation that gives no window and hands back VersionUnavailable",
       "create fail\ncreate 0x10007 GLX: Failed to create context: GLXBadFBConfig",
       "",
       {teardown, "panic: VersionUnavailable: GLX: Failed to create context: GLXBadFBConfig", "", "@trace"},
       2},
      {"initialisation that hands back APIUnavailable: no teardown",
       "init fail\ninit 0x10006 GLX: GLX extension not found",
       "",
       {"panic: APIUnavailable: GLX: GLX extension not found", "", "@trace"},
       2},
      {"initialisation that reports a fatal code: no teardown",
       "init fail\ninit 0x10005 out of memory",
       "",
       {"panic: OutOfMemory: out of memory", "", "@trace"},
       2},
      {"initialisation that failed with a platform error arms the teardown",
       "init fail\ninit 0x10008 X11: The DISPLAY environment variable is missing\nhint 0x10001 The GLFW library is "
       "not initialized",
       "",
       {"@log PlatformError: X11: The DISPLAY environment variable is missing", teardown,
        "panic: NotInitialized: The GLFW library is not initialized", "", "@trace"},
       2},
      {"a context that cannot be made current is logged and the run goes on",
       "current 0x10008 GLX: Failed to make context current",
       fakeLine,
       {"@log PlatformError: GLX: Failed to make context current", teardown},
       0},
      {"a report during the regular teardown is never written", "terminate 0x10008 late", fakeLine, {teardown}, 0},
      {"a report during the fatal stop's teardown is never written",
       "hint#2 0x10001 early\nterminate 0x10005 late",
       "",
       {teardown, "panic: NotInitialized: early", "", "@trace"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runScripted(c.script);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_TRUE(matchesStderr(outcome.err, c.err));
    EXPECT_EQ(outcome.status, c.status);
  }
}

// Whatever the compiler inlined, the trace holds the line of the step that failed, and an inlined call
// keeps its own name there: orStop, where the step's error is handed back to it, at the step, then run.
TEST(FakeGlfw, TheTraceNamesTheLineOfTheStepThatFailed) {
  const struct {
    std::string script;
    std::string drop;  // core entry points the driver lacks
    std::string step;
    std::string inlined;  // the function called at the step whose frame comes first
  } cases[] = {
      {"init fail\ninit 0x10006 GLX: GLX extension not found", "", "windowing::initialise()", "orStop"},
      {"hint 0x10001 The GLFW library is not initialized", "", "windowHint(GLFW_RESIZABLE", "windowing::windowHint"},
      {"hint#3 0x20000 refused", "", "windowHint(GLFW_CONTEXT_VERSION_MINOR", "windowing::windowHint"},
      {"create fail\ncreate 0x10007 GLX: Failed to create context", "", "windowing::createWindow(", "orStop"},
      {"create fail\ncreate 0x10008 X11: Failed to create window", "", "windowing::createWindow(",
       "windowing::createWindow"},
      {"current 0x10005 out of memory", "", "windowing::makeContextCurrent(", "windowing::makeContextCurrent"},
      {"", "glBindBuffer", "gl::load(", "orStop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Launch launch;
    launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                  {"QUARNEL_FAKE_GLFW", c.script},
                  {"QUARNEL_GLX_DROP", c.drop},
                  {"DISPLAY", std::nullopt}};
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, c.step, c.inlined));
  }
}

// The log line and both notices into a pipe whose reader has gone end the process by SIGPIPE, also
// when it was ignored at the start: nothing after them runs, the teardown and the panic included.
TEST(FakeGlfw, DiagnosticsIntoABrokenStandardErrorKillBySigpipe) {
  const struct {
    const char* what;
    const char* script;
  } cases[] = {
      {"the log line", "current 0x10008 GLX: Failed to make context current"},
      {"the uncollected-error notice", "init 0x10008 first\ninit 0x10008 second"},
      {"the refused-error notice", "create fail\ncreate 0x10009 GLX: Failed to find a suitable GLXFBConfig"},
  };
  for (const auto& c : cases) {
    for (const bool ignored : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (ignored ? ", SIGPIPE ignored at the start" : ""));
      const ScratchFile calls("quarnel-calls");
      Launch launch;
      launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                    {"QUARNEL_FAKE_GLFW", c.script},
                    {"QUARNEL_FAKE_GLFW_LOG", calls.path()},
                    {"QUARNEL_GLX_VERSION", "fake 4.6"},
                    {"DISPLAY", std::nullopt}};
      launch.err = harness::Stream::brokenPipe;
      launch.ignoreSigpipe = ignored;
      const Outcome outcome = harness::run(harness::quarnel, launch);
      EXPECT_EQ(outcome.signal, SIGPIPE);
      EXPECT_EQ(outcome.out, "");
      const std::vector<std::string> made = calls.lines();
      EXPECT_EQ(std::ranges::count(made, "glfwTerminate"), 0) << "the teardown ran";
    }
  }
}

// The log line's stamp is the local date and time: in a time zone 14 hours from UTC, on the other side
// of a date change from UTC's date at the moment of the run. POSIX TZ strings, which need no time zone
// database: "QRN-14" is 14 hours east of UTC, "QRN+12" 12 hours west.
TEST(FakeGlfw, TheLogLineHasTheLocalDateAndTimeWhateverTheTimeZone) {
  const std::time_t probe = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&probe, &utc);
  // East in the second half of the UTC day, west in the first: the local date is another day then.
  const bool east = utc.tm_hour >= 12;
  const long offset = east ? 14L * 3600 : -12L * 3600;
  const auto stamp = [&](std::time_t at) {
    const std::time_t local = at + offset;
    std::tm shifted{};
    gmtime_r(&local, &shifted);
    std::array<char, 32> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), "%Y/%m/%d %H:%M:%S", &shifted));
  };
  Launch launch;
  launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim},
                {"QUARNEL_FAKE_GLFW", "current 0x10008 GLX: Failed to make context current"},
                {"QUARNEL_GLX_VERSION", "fake 4.6"},
                {"DISPLAY", std::nullopt},
                {"TZ", east ? "QRN-14" : "QRN+12"}};
  const std::time_t before = std::time(nullptr);
  const Outcome outcome = harness::run(harness::quarnel, launch);
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string line = harness::lines(outcome.err).at(0);
  const std::string got = line.substr(0, line.find(" PlatformError: "));
  std::vector<std::string> possible;
  for (std::time_t at = before; at <= after; ++at) possible.push_back(stamp(at));
  EXPECT_NE(std::ranges::find(possible, got), possible.end()) << line << "; local time then: " << possible.front();
  // The premise: that day is not UTC's.
  std::tm utcThen{};
  gmtime_r(&before, &utcThen);
  std::array<char, 16> utcDate{};
  EXPECT_NE(got.substr(0, 10),
            std::string(utcDate.data(), std::strftime(utcDate.data(), utcDate.size(), "%Y/%m/%d", &utcThen)));
}

// The log line's stamp on a fixed clock (libfaketime, its time stood still), the same at any hour of
// the run and in any time zone: the calendar year, also in the days that belong to the ISO week of
// the year before (1 to 3 January 2027 are in 2026-W53), the hours of the 24-hour day, both ends of it,
// the month and the day with their zeros.
TEST(FakeGlfw, TheLogLineOnAFixedClockIsTheCalendarDateAndThe24HourTime) {
  const std::string faketime = FAKETIME_LIBRARY;
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
  const struct {
    const char* zone;
    const char* now;  // local time, as libfaketime takes it
  } cases[] = {
      {"UTC", "2027-01-01 00:00:07"},    {"UTC", "2027-01-03 23:59:59"}, {"QRN-14", "2027-01-02 15:04:05"},
      {"QRN+12", "2026-07-09 12:30:00"}, {"UTC", "2027-12-31 09:08:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " in " << c.zone);
    Launch launch;
    launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim + ":" + faketime},
                  {"FAKETIME", c.now},
                  {"TZ", c.zone},
                  {"QUARNEL_FAKE_GLFW", "current 0x10008 GLX: Failed to make context current"},
                  {"QUARNEL_GLX_VERSION", "fake 4.6"},
                  {"DISPLAY", std::nullopt}};
    const Outcome outcome = harness::run(harness::quarnel, launch);
    std::string stamp = c.now;
    std::ranges::replace(stamp, '-', '/');
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, stamp + " PlatformError: GLX: Failed to make context current\n" + teardown + "\n");
  }
}

// A creation that gives no window never leads to a make-current with it: the fatal stop after the
// teardown, as the contract says, and the call log ends there.
TEST(FakeGlfw, NoWindowIsNeverMadeCurrent) {
  const ScratchFile calls("quarnel-calls");
  const Outcome outcome = runScripted("create fail\ncreate 0x10008 X11: Failed to create window", calls.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(
      matchesStderr(outcome.err, {"@log PlatformError: X11: Failed to create window", teardown,
                                  "panic: glfwCreateWindow gave no window and handed back no error", "", "@trace"}));
  const std::vector<std::string> made = calls.lines();
  ASSERT_FALSE(made.empty()) << "no call was recorded: is the fake preloaded?";
  EXPECT_EQ(std::ranges::count_if(made, [](const std::string& l) { return l.starts_with("glfwMakeContext"); }), 0);
  EXPECT_EQ(made.back(), "glfwTerminate");
}

// The real GLFW and Mesa with the GLX shim playing a driver that lacks entry points or reports an odd
// version.
class Driver : public harness::OnXvfb {
 protected:
  static Outcome runShimmed(const std::map<std::string, std::optional<std::string>>& settings) {
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env.insert(settings.begin(), settings.end());
    return harness::run(harness::quarnel, launch);
  }
};

TEST_F(Driver, AMissingCoreEntryPointIsNamedAndTheFirstInByteOrderWins) {
  const struct {
    const char* dropped;
    const char* named;
  } cases[] = {
      {"glBindBuffer", "glBindBuffer"},
      {"glViewport,glBindBuffer,glAttachShader", "glAttachShader"},
      {"glGetString,glGetError", "glGetError"},
      {"glActiveProgramEXT,glVertexAttribP1ui", "glVertexAttribP1ui"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_DROP", c.dropped}});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(matchesStderr(outcome.err, {std::string("panic: ") + c.named, "", "@trace"})) << c.dropped;
  }
}

TEST_F(Driver, NamesAreAskedForInTableOrderUpToTheFirstMissingCoreName) {
  const ScratchFile asked("quarnel-asked");
  const Outcome outcome =
      runShimmed({{"QUARNEL_GLX_DROP", "glViewport,glBindBuffer"}, {"QUARNEL_GLX_LOG", asked.path()}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(matchesStderr(outcome.err, {"panic: glBindBuffer", "", "@trace"}));
  std::vector<std::string> expected;
  for (const gl::EntryPoint& entry : gl::entryPoints) {
    expected.emplace_back(entry.name);
    if (expected.back() == "glBindBuffer") break;
  }
  EXPECT_EQ(asked.lines(), expected);
}

TEST_F(Driver, MissingExtensionEntryPointsDoNotStopTheRun) {
  const ScratchFile asked("quarnel-asked");
  const Outcome outcome = runShimmed(
      {{"QUARNEL_GLX_DROP", "glActiveProgramEXT,glDebugMessageCallbackKHR,glViewportSwizzleNV,glBlendBarrierKHR"},
       {"QUARNEL_GLX_LOG", asked.path()}});
  EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(asked.lines().size(), gl::entryPointCount);
}

TEST_F(Driver, TheVersionIsPrintedByteForByte) {
  const struct {
    const char* reported;
    std::string line;
  } cases[] = {
      {"(null)", "OpenGL version: \n"},
      {"", "OpenGL version: \n"},
      {"4.6 \\xff\\xfe\\x80 caf\\xc3 %s%n", "OpenGL version: 4.6 \xff\xfe\x80 caf\xc3 %s%n\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_VERSION", c.reported}});
    EXPECT_EQ(outcome.out, c.line) << c.reported;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

// The address of a fault at `address` as the kernel reports it: s390x gives the page of the fault
// only, as its processor tells the kernel no more; every other architecture the address itself.
std::string faultAddress(std::uintptr_t address) {
#if defined(__s390x__)
  address &= ~static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
#endif
  std::array<char, 2 + 2 * sizeof address> text{};
  const int length = std::snprintf(text.data(), text.size(), "0x%" PRIxPTR, address);
  return {text.data(), static_cast<std::size_t>(length)};
}

// Whether `err` is a fatal signal's report with the panic line `line`: the line, the empty line, the
// frames' addresses, then an empty line and the frames with names, none of them the handler's, and
// the named frames as many as the addresses or more (inlined calls). With `named` false, the report
// ends after the addresses, as where telling the names failed.
testing::AssertionResult isCrashReport(const std::string& err, const std::string& line, bool named = true) {
  const std::vector<std::string> lines = harness::lines(err);
  auto failure = [&](const std::string& why) {
    return testing::AssertionFailure() << why << "\n--- standard error was:\n" << err << "---";
  };
  if (lines.size() < 3 || lines[0] != line || !lines[1].empty()) return failure("not the line \"" + line + "\"");
  const auto gap = std::find(lines.begin() + 2, lines.end(), "");
  const auto addresses = static_cast<std::size_t>(gap - lines.begin()) - 2;
  if (addresses == 0) return failure("no frame");
  if (named != (gap != lines.end())) return failure(named ? "no named frames" : "named frames");
  if (named && static_cast<std::size_t>(lines.end() - gap) - 1 < addresses) return failure("fewer named frames");
  // Each block numbers its frames 0, 1, 2, … without a gap: a frame that cannot be named keeps its place.
  auto numberedInOrder = [](auto begin, auto end) {
    int expected = 0;
    for (auto each = begin; each != end; ++each, ++expected) {
      const std::string prefix = (expected < 10 ? " " : "") + std::to_string(expected) + "# ";
      if (!each->starts_with(prefix)) return false;
    }
    return true;
  };
  if (!numberedInOrder(lines.begin() + 2, gap)) return failure("the addresses are not numbered 0, 1, 2, …");
  if (named && !numberedInOrder(gap + 1, lines.end())) return failure("the named frames are not numbered 0, 1, 2, …");
  for (const std::string& each : lines)
    for (const char* handlers : {"onFatalSignal", "ofSignal", "_Unwind_", "__restore_rt", "guarded"})
      if (each.find(handlers) != std::string::npos) return failure(std::string("a frame of the handler's: ") + each);
  if (const auto outside = harness::offsetOutsideItsObject(err))
    return failure("not an offset in the object: " + *outside);
  return matchesStderr(err, {line, "", "@trace"});
}

// A driver that crashes ends the run in the panic report with the signal and status 2, never by the
// signal, on every thread: the calling one, one of the driver's own, one that the driver started with
// every signal blocked but SIGSEGV and SIGSYS, as Mesa starts its threads, and whatever the launcher
// blocked; a stack overflow too, whose report has a stack of its own on every thread. The trace
// starts where the fault was: a call through a bad pointer is a frame of its own, its address, and
// the walk goes on from the call's return address to the step.
TEST_F(Driver, AFaultInsideTheDriverEndsInThePanicReportOnAnyThreadWhateverWasBlocked) {
  const std::string segv = "panic: SIGSEGV: Segmentation fault at address ";
  const struct {
    std::string fault;
    std::string line;          // the panic line, up to an address that differs from run to run
    bool exact;                // the line is all of it
    std::string firstAddress;  // what the first frame is, where it is known: the bad call's target
    bool reachesTheStep;
  } cases[] = {
      {"segv", segv + faultAddress(0x10), true, "", true},
      {"bus", "panic: SIGBUS: Bus error at address 0x", false, "", true},
      {"overflow", segv + "0x", false, "", false},
      {"abort", "panic: SIGABRT: Aborted", true, "", true},
      {"ill", "panic: SIGILL: Illegal instruction", true, "", true},
      {"fpe", "panic: SIGFPE: Floating point exception", true, "", true},
      {"null-call", segv + faultAddress(0), true, "0x0", true},
      {"bad-call", segv + faultAddress(0x10), true, "0x10", true},
      {"wild-call", segv + faultAddress(0x414141414141), true, "0x414141414141", true},
      {"smashed", segv + faultAddress(0x10), true, "", false},
      {"segv@thread", segv + faultAddress(0x10), true, "", false},
      {"segv@two-threads", segv + faultAddress(0x10), true, "", false},
      {"abort@two-threads", "panic: SIGABRT: Aborted", true, "", false},
      {"bus@thread", "panic: SIGBUS: Bus error at address 0x", false, "", false},
      {"abort@thread", "panic: SIGABRT: Aborted", true, "", false},
      {"overflow@thread", segv + "0x", false, "", false},
      {"bad-call@thread", segv + faultAddress(0x10), true, "0x10", false},
      {"segv@masked-thread", segv + faultAddress(0x10), true, "", false},
      {"bus@masked-thread", "panic: SIGBUS: Bus error at address 0x", false, "", false},
      {"ill@masked-thread", "panic: SIGILL: Illegal instruction", true, "", false},
      {"fpe@masked-thread", "panic: SIGFPE: Floating point exception", true, "", false},
      {"abort@masked-thread", "panic: SIGABRT: Aborted", true, "", false},
      {"overflow@masked-thread", segv + "0x", false, "", false},
      // thrd_create's threads, started with every signal blocked, past any pthread_sigmask.
      {"segv@c11-thread", segv + faultAddress(0x10), true, "", false},
      {"bus@c11-thread", "panic: SIGBUS: Bus error at address 0x", false, "", false},
      {"fpe@c11-thread", "panic: SIGFPE: Floating point exception", true, "", false},
      {"overflow@c11-thread", segv + "0x", false, "", false},
      // A thread with a cancellation of its own pending: the report's writes and waits never act on it.
      {"segv@cancelled-thread", segv + faultAddress(0x10), true, "", false},
      {"abort@cancelled-thread", "panic: SIGABRT: Aborted", true, "", false},
      // A function whose demangled name is over 600 characters long, as libLLVM's are: told whole.
      {"long-name", segv + faultAddress(0x10), true, "", false},
      {"long-name@thread", segv + faultAddress(0x10), true, "", false},
      // The end of a thread, once its start has returned: its pthread_key destructors.
      {"segv@key-destructor", segv + faultAddress(0x10), true, "", false},
      // A general protection fault, for which the kernel gives no address: the line names none (x86-64
      // alone: elsewhere that address is one like any other).
      {"non-canonical", "panic: SIGSEGV: Segmentation fault", true, "", true},
  };
#if defined(__x86_64__)
  constexpr bool generalProtectionFaults = true;
#else
  constexpr bool generalProtectionFaults = false;
#endif
  struct Run {
    std::size_t fault;
    bool blockedByTheLauncher;
    Outcome outcome;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].fault == "non-canonical" && !generalProtectionFaults) continue;
    for (const bool blocked : {false, true})
      runs.push_back({.fault = i, .blockedByTheLauncher = blocked, .outcome = {}});
  }
  harness::sideBySide(runs.size(), [&](std::size_t at) {
    Run& run = runs[at];
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_FAULT"] = cases[run.fault].fault;
    if (run.blockedByTheLauncher) launch.blocked = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    run.outcome = harness::run(harness::quarnel, launch);
  });
  for (const Run& run : runs) {
    const auto& c = cases[run.fault];
    SCOPED_TRACE(c.fault + (run.blockedByTheLauncher ? ", the five signals blocked by the launcher" : ""));
    const Outcome& outcome = run.outcome;
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    const std::vector<std::string> lines = harness::lines(outcome.err);
    ASSERT_GE(lines.size(), 3u) << outcome.err;
    if (c.exact) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines[0].starts_with(c.line) && lines[0].size() > c.line.size()) << lines[0];
    }
    // A thread's pthread_key destructors run once its start has returned and its report stack is given
    // back: on AddressSanitizer's own alternate stack there, which is too small for the names.
    const bool sanitizersStack = QUARNEL_SANITIZED && !QUARNEL_THREAD_SANITIZED && c.fault.ends_with("@key-destructor");
    EXPECT_TRUE(isCrashReport(outcome.err, lines[0], !sanitizersStack));
    // One report, also where two threads fault at once.
    EXPECT_EQ(
        std::ranges::count_if(lines, [](const std::string& line) { return line.find("panic: ") != std::string::npos; }),
        1)
        << outcome.err;
    // What addr2line names at a frame's offset in the shim's file.
    auto namedByAddr2line = [](const std::string& frame) {
      static const std::regex inObject(R"(^ *[0-9]+# \?\? in (\S+)\(\+(0x[0-9a-f]+)\)$)");
      std::smatch m;
      if (!std::regex_search(frame, m, inObject) || m[1].str() != harness::glxShim) return "not in the shim: " + frame;
      Launch addr2line;
      addr2line.args = {"-f", "-C", "-e", m[1].str(), m[2].str()};
      return harness::run("/usr/bin/addr2line", addr2line).out;
    };
    if (!run.blockedByTheLauncher && access("/usr/bin/addr2line", X_OK) == 0) {
      // The first frame's offset is the faulting instruction's. After a bad call, the second is the
      // call's return address stepped back into the call: the shim's call is the last instruction of
      // its function, so the return address itself is past its end.
      const auto namesOf = [&](std::size_t line, const char* function) {
        const std::string named = namedByAddr2line(lines[line]);
        EXPECT_TRUE(named.starts_with(function)) << named;
      };
      if (c.fault == "segv") namesOf(2, "(anonymous namespace)::fault(");
      if (c.fault == "bad-call") namesOf(3, "(anonymous namespace)::callThrough(");
    }
    if (c.fault.starts_with("long-name")) {
      const std::string named = " 0# void shim::faultInALongName<std::vector<std::pair<std::__cxx11::basic_string<";
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.starts_with(named) && line.size() > 600 &&
               line.ends_with(">(int volatile*) in " + harness::glxShim);
      })) << outcome.err;
    }
    if (!c.firstAddress.empty()) {
      // The bad address is the first frame, as an address and among the named frames.
      EXPECT_EQ(lines[2], " 0# " + c.firstAddress);
      EXPECT_EQ(std::ranges::count(lines, " 0# " + c.firstAddress), 2);
    }
    // qemu-user delivers a SIGILL or SIGFPE that the program raised itself as if the processor had
    // raised it, with a signal frame past which the unwinder cannot go: there the trace ends in the C
    // library, under an emulator alone.
    const bool raisedUnderAnEmulator = (c.fault == "ill" || c.fault == "fpe") && harness::emulated();
    if (c.reachesTheStep && !raisedUnderAnEmulator) {
      EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "gl::glGetString(GL_VERSION)"));
    }
  }
}

// A thread that gives itself an alternate stack of its own, through the C library's sigaltstack or the
// system call itself: the report finds itself on that stack and writes no more than fits, once, and
// nothing below the stack: on 8 KiB the line alone, on 32 KiB the line and the addresses, without the
// names.
TEST_F(Driver, AFaultOnASmallStackOfTheThreadsOwnWritesNoMoreThanFits) {
  const std::string line = "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10);
  for (const char* fault : {"segv@small-stack-thread", "segv@raw-small-stack-thread"}) {
    SCOPED_TRACE(fault);
    const Outcome small = runShimmed({{"QUARNEL_GLX_FAULT", fault}});
    EXPECT_EQ(small.signal, 0);
    EXPECT_EQ(small.status, 2);
    EXPECT_EQ(small.out, "");
    EXPECT_EQ(small.err, line + "\n\n");
  }
  const Outcome medium = runShimmed({{"QUARNEL_GLX_FAULT", "segv@raw-medium-stack-thread"}});
  EXPECT_EQ(medium.signal, 0);
  EXPECT_EQ(medium.status, 2);
  EXPECT_TRUE(isCrashReport(medium.err, line, false));
}

// A name whose demangling may take more of the stack than the report has left (one nested 140 levels
// deep takes over 150 KiB) is told as it stands, mangled, on a library's own alternate stack of 160
// KiB as on the report's own: one report, every frame named. A long name that fits is demangled there.
TEST_F(Driver, ANameThatMayNotDemangleInTheStackLeftIsToldMangled) {
  const struct {
    const char* fault;
    const char* named;  // how the first named frame begins
  } cases[] = {
      {"nested-name@raw-large-stack-thread", " 0# _ZN4shim16faultInALongNameIJNS_4NestINS1_INS1_I"},
      {"nested-name@thread", " 0# _ZN4shim16faultInALongNameIJNS_4NestINS1_INS1_I"},
      {"long-name@raw-large-stack-thread", " 0# void shim::faultInALongName<std::vector<std::pair<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", c.fault}});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)));
    const std::vector<std::string> lines = harness::lines(outcome.err);
    const auto named = std::find(lines.begin() + 2, lines.end(), "");
    ASSERT_NE(named, lines.end()) << outcome.err;
    ASSERT_NE(named + 1, lines.end()) << outcome.err;
    EXPECT_TRUE(named[1].starts_with(c.named)) << named[1];
  }
}

// A fault before the driver has started a thread or changed a mask, where the launcher blocked the five
// signals: the program unblocked them as it started, and the fault ends in the report.
TEST_F(Driver, AFaultBeforeTheDriverIsLoadedEndsInTheReportWhateverTheLauncherBlocked) {
  Launch launch = onDisplay();
  launch.env["LD_PRELOAD"] = harness::glxShim;
  launch.env["QUARNEL_GLX_FAULT"] = "segv";
  launch.env["QUARNEL_GLX_FAULT_AT"] = "create";
  launch.blocked = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)));
}

// A fatal signal that the processor did not raise, but a process sent (kill, from outside or from the
// driver itself), has no faulting address: the line names the signal alone.
TEST_F(Driver, ASignalSentByKillHasNoAddress) {
  const struct {
    const char* fault;
    const char* line;
  } cases[] = {
      {"sent-segv", "panic: SIGSEGV: Segmentation fault"},
      {"sent-bus", "panic: SIGBUS: Bus error"},
      {"sent-ill", "panic: SIGILL: Illegal instruction"},
      {"sent-fpe", "panic: SIGFPE: Floating point exception"},
      {"sent-segv@thread", "panic: SIGSEGV: Segmentation fault"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", c.fault}});
    EXPECT_EQ(outcome.status, 2) << c.fault;
    EXPECT_EQ(outcome.out, "") << c.fault;
    EXPECT_TRUE(isCrashReport(outcome.err, c.line)) << c.fault;
  }
}

// Signals that another process sends while the report is written (1000 kill -SEGV) change nothing of
// it: each is returned from, and the one report, names and all, ends the run with status 2.
TEST_F(Driver, SignalsSentWhileTheReportIsWrittenAreReturnedFrom) {
  // qemu-user 7.2 ends a program that handles SIGSEGV, and has it unblocked, by that signal's default
  // action under such a flood: a handler of a few lines that loops meets the same.
  SKIP_UNDER_AN_EMULATOR("the emulator takes a flood of SIGSEGV from outside for a fault of its own");
  const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", "segv"}, {"QUARNEL_REPORT_STEP", "flooded"}});
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)));
}

// A child that a library forks while the window is made, and that starts a thread of its own, starts
// nothing of the parent's: the visibility watch that waits for the creation's first thread is the
// parent's alone. The child gains its own thread, no more.
TEST_F(Driver, AChildThatALibraryForksStartsNothingOfTheParents) {
  const std::string log = harness::scratchHome() + "/forked-threads";
  const Outcome outcome = runShimmed({{"QUARNEL_FORK_THREAD", log}});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // ThreadSanitizer's runtime starts a thread of its own in a child at its first thread.
  const long sanitizers = QUARNEL_THREAD_SANITIZED ? 1 : 0;
  EXPECT_EQ(harness::readFile(log), std::to_string(1 + sanitizers) + "\n")
      << "threads that the child gained with its own";
}

// A run whose window is shown never waits for the visibility watch: the watch, which waits on a
// condition until the time of its next look, is woken as the creation ends (where its timer is
// deleted), and none of its waits runs on to its own time past that. Its first look would come 0.3 s
// after the creation began, which a normal creation, a few tens of milliseconds long, is far from;
// only a stall of 0.1 s between the end of the timer and the wake would come near the bound.
TEST_F(Driver, ANormalRunNeverWaitsForTheWatch) {
  SKIP_UNDER_AN_EMULATOR("the emulator has no host signal for the watch's timer, whose end the test reads");
  if (QUARNEL_THREAD_SANITIZED)
    GTEST_SKIP() << "ThreadSanitizer's runtime takes pthread_cond_clockwait in front of the shim's";
  const std::string log = harness::scratchHome() + "/watch-waits";
  const Outcome outcome = runShimmed({{"QUARNEL_WATCH_WAITS", log}});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  long waits = -1;
  std::string stopped;
  long pastTheStop = -1;
  std::istringstream(harness::readFile(log)) >> waits >> stopped >> pastTheStop;
  EXPECT_GT(waits, 0) << "the watch never waited: " << harness::readFile(log);
  EXPECT_EQ(stopped, "stopped") << "the watch's timer was never deleted";
  EXPECT_LT(pastTheStop, 100) << "ms that a wait of the watch's ran on past the creation's end";
}

// A C11 thread's int result reaches thrd_join, as the C library keeps it, through quarnel's start, and
// where there is no memory for its report stack, through the C library's own start.
TEST_F(Driver, AC11ThreadsResultReachesThrdJoin) {
  if (QUARNEL_THREAD_SANITIZED)
    GTEST_SKIP() << "ThreadSanitizer sees the thread's start but not thrd_join, which the C library makes past "
                    "pthread_join, and takes the joined thread for a leak";
  for (const bool noMemory : {false, true}) {
    SCOPED_TRACE(noMemory ? "every anonymous map of quarnel's failing" : "with memory");
    // The sanitizer build replaces the allocator, which the failing maps then meet (memory_test.cpp
    // leaves such runs out too).
    if (noMemory && QUARNEL_SANITIZED) continue;
    const std::string log = harness::scratchHome() + "/c11-result";
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] =
        noMemory ? std::string(OUT_OF_MEMORY_LIBRARY) + ":" + harness::glxShim : harness::glxShim;
    launch.env["QUARNEL_C11_RESULT"] = log;
    if (noMemory) launch.env["QUARNEL_FAIL_MMAP"] = "1";
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(harness::readFile(log), "42\n");
  }
}

// A library's handler that passes SIGSEGV on to the program's as a plain handler of one argument
// leaves garbage in place of the info and the context: the report tells the signal without an
// address, as nothing of the info is certain, and the trace is the unwinder's own walk from the
// fault, down to the step.
TEST_F(Driver, AHandlerThatPassesTheSignalOnWithoutItsContextStillGivesTheTrace) {
  for (const char* how : {"plain-junk", "plain-unmapped", "plain-stack"}) {
    SCOPED_TRACE(how);
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", "segv"}, {"QUARNEL_CHAIN_HANDLER", how}});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault"));
    EXPECT_NE(outcome.err.find("gl::glGetString"), std::string::npos) << outcome.err;
  }
}

// A signal sent from outside (kill -SEGV, kill -ABRT) while the version line's write waits on a full
// pipe is returned from: the run ends with status 0 once the whole line is out, never without it. So
// too a library's signal whose handler does not ask for restarted calls (SIGUSR1 here): the write it
// interrupts before any byte went out fails with EINTR, and is made again.
TEST_F(Driver, ASignalSentWhileTheLineWaitsOnAFullPipeLeavesTheLineWhole) {
  for (const int signal : {SIGSEGV, SIGABRT, SIGUSR1}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    const std::string mark = harness::scratchHome() + "/line-" + std::to_string(signal);
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_LINE_MARK"] = mark;
    launch.env["QUARNEL_INTERRUPTING_HANDLER"] = "1";
    launch.out = harness::Stream::stalled;
    bool sent = false;
    launch.whileRunning = [&](pid_t program) {
      for (int i = 0; i < 2000 && access(mark.c_str(), F_OK) != 0; ++i) usleep(10000);
      // To the main thread, the one whose write waits, as the signal of a process's kill may come.
      sent = access(mark.c_str(), F_OK) == 0 && syscall(SYS_tgkill, program, program, signal) == 0;
      // The pipe is read only once the thread has taken the signal, which is then no longer pending:
      // the write it interrupted cannot have gone through first on room made by the reading.
      const std::string status = "/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/status";
      for (int i = 0; sent && i < 2000 && harness::signalPending(status, signal); ++i) usleep(1000);
    };
    const Outcome outcome = harness::run(harness::quarnel, launch);
    ASSERT_TRUE(sent) << "the line's write never began\n" << outcome.err;
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::size_t filled = outcome.out.find_first_not_of('.');
    EXPECT_EQ(filled == std::string::npos ? "" : outcome.out.substr(filled), "OpenGL version: " + version46 + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// Another thread's exit(0), as a library's, while a report is written: the report goes on to its end,
// and the run ends with status 2, for a fault and for a fatal stop alike.
TEST_F(Driver, AnotherThreadsExitWhileAReportIsWrittenEndsWithTheReport) {
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> settings;
    std::string line;
  } cases[] = {
      {"a fault",
       {{"QUARNEL_GLX_FAULT", "segv"}},
       "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)},
      {"a fatal stop", {{"QUARNEL_GLX_DROP", "glBindBuffer"}}, "panic: glBindBuffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::optional<std::string>> settings = c.settings;
    settings["QUARNEL_REPORT_STEP"] = "exiting";
    const Outcome outcome = runShimmed(settings);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(isCrashReport(outcome.err, c.line));
  }
}

// Another thread's exit(0) while the version line waits on a full pipe lets the line out whole first,
// and the run ends with status 0; one during a fatal stop's teardown waits for the stop's report, and
// the run ends with status 2.
TEST_F(Driver, AnotherThreadsExitWaitsForTheLineOrTheFatalStopsReport) {
  // Once the line is out, the exiting thread's exit goes on to the libraries' destructors (Xlib's
  // frees its locks) while the main thread tears GLFW down: a race of the fixture's own making, as of
  // any library that exits on a thread of its own, which ThreadSanitizer reports.
  if (QUARNEL_THREAD_SANITIZED) GTEST_SKIP() << "the fixture's exit races with the teardown, as ThreadSanitizer says";
  const std::string mark = harness::scratchHome() + "/exit-line";
  Launch line = onDisplay();
  line.env["LD_PRELOAD"] = harness::glxShim;
  line.env["QUARNEL_EXIT_AT"] = "line";
  line.env["QUARNEL_LINE_MARK"] = mark;
  line.out = harness::Stream::stalled;
  line.whileRunning = [&](pid_t) {
    for (int i = 0; i < 2000 && access(mark.c_str(), F_OK) != 0; ++i) usleep(10000);
    // The exiting thread has begun its exit by the time the pipe is read.
    usleep(300000);
  };
  const Outcome written = harness::run(harness::quarnel, line);
  EXPECT_EQ(written.signal, 0);
  EXPECT_EQ(written.status, 0) << written.err;
  const std::size_t filled = written.out.find_first_not_of('.');
  EXPECT_EQ(filled == std::string::npos ? "" : written.out.substr(filled), "OpenGL version: " + version46 + "\n");

  const Outcome stopped = runShimmed({{"QUARNEL_EXIT_AT", "terminate"}, {"QUARNEL_GLX_DROP", "glBindBuffer"}});
  EXPECT_EQ(stopped.signal, 0);
  EXPECT_EQ(stopped.status, 2);
  EXPECT_EQ(stopped.out, "");
  EXPECT_TRUE(isCrashReport(stopped.err, "panic: glBindBuffer"));
}

// What a library does with signals of its own changes nothing of a fault's report, which ends the run
// with its frames named: a SIGSEGV handler that it installed before the program's main (a preloaded
// library's constructor) is replaced, not kept, and a timer of its own that sends SIGALRM every
// millisecond, with a handler of its own, never ends the report: only the report's own deadline does.
TEST_F(Driver, ALibrarysOwnSignalsLeaveTheReportWhole) {
  for (const char* setting : {"QUARNEL_EARLY_HANDLER", "QUARNEL_ALARMS"}) {
    SCOPED_TRACE(setting);
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", "segv"}, {setting, "1"}});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)));
  }
}

// A driver whose renderer is a process of its own that died (its socket closed, as virgl's server's
// when it is killed) fails as a driver does, with an abort, where the write would otherwise have ended
// the process by SIGPIPE: the report and status 2 before the line, the line and status 0 after it.
TEST_F(Driver, ADriverWhoseRendererDiedEndsAsAnyOtherFailure) {
  for (const bool afterTheLine : {false, true}) {
    SCOPED_TRACE(afterTheLine ? "in the teardown after the line" : "before the line");
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_FAULT"] = "dead-renderer";
    if (afterTheLine) launch.env["QUARNEL_GLX_FAULT_AT"] = "terminate";
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.signal, 0);
    if (afterTheLine) {
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGABRT: Aborted"));
    }
  }
}

// quarnel's SIGPIPE handler does nothing, rather than ignore the signal: a program that the driver
// starts gets SIGPIPE's default action back at its exec, and an ignored one where the launcher ignored
// it, as without quarnel. The real-time signal of the visibility watch's timer, which quarnel takes
// while GLFW makes the window, is given back too: its action and mask are the launcher's once the
// window is made, every real-time signal's ignored and blocked where the launcher left them so, and
// neither where it did not.
TEST_F(Driver, AProgramThatTheDriverStartsHasTheSignalsAsTheLauncherLeftThem) {
  SKIP_UNDER_AN_EMULATOR(
      "the helper's /proc/self/status tells qemu-user's own signal dispositions, not the emulated "
      "process's");
  auto bit = [](int signal) { return 1ULL << static_cast<unsigned>(signal - 1); };
  unsigned long long realTime = 0;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) realTime |= bit(signal);
  for (const bool leftAlone : {true, false}) {
    SCOPED_TRACE(leftAlone ? "every signal left to its default"
                           : "SIGPIPE and the real-time signals ignored, "
                             "the real-time ones blocked too");
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    // The helper, without the preloaded shim, writes on descriptor 1, which is standard error: its own
    // ignored signals, and the mask of quarnel's main thread, which waits for it (the shell that runs
    // the helper clears its own mask).
    launch.env["QUARNEL_GLX_SPAWN"] =
        "LD_PRELOAD= grep '^SigIgn:' /proc/self/status; LD_PRELOAD= grep '^SigBlk:' /proc/$PPID/status";
    launch.ignoreSigpipe = !leftAlone;
    if (!leftAlone) {
      for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        launch.ignored.push_back(signal);
        launch.blocked.push_back(signal);
      }
    }
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::map<std::string, unsigned long long> sets;
    for (const std::string& line : harness::lines(outcome.err)) {
      const std::size_t colon = line.find(':');
      ASSERT_NE(colon, std::string::npos) << outcome.err;
      sets[line.substr(0, colon)] = std::stoull(line.substr(line.find_first_not_of(" \t", colon + 1)), nullptr, 16);
    }
    ASSERT_EQ(sets.size(), 2U) << outcome.err;
    EXPECT_EQ((sets["SigIgn"] & bit(SIGPIPE)) != 0, !leftAlone) << outcome.err;
    EXPECT_EQ(sets["SigIgn"] & realTime, leftAlone ? 0 : realTime) << outcome.err;
    EXPECT_EQ(sets["SigBlk"] & realTime, leftAlone ? 0 : realTime) << outcome.err;
  }
}

// A run of `launch` whose report cannot tell the names ends all the same, well within its time, with
// status 2 and what is certain: the line `line` and the frames' addresses.
void endsInTimeWithTheLineAndTheAddresses(Launch launch, const std::string& line) {
  launch.timeoutSeconds = 20;
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(isCrashReport(outcome.err, line, false));
}

// A report whose own steps fail still ends with status 2 once what is certain is out, the line and
// the frames' addresses: where telling the names faults, and where it waits for good on a lock that
// the crash left held, for which the deadline comes also when the launcher blocked and ignored
// SIGALRM, and when another thread's alarm(0) would have taken back an alarm. A fatal stop's report
// is written the same way: where a library's constructor on another thread holds the dynamic linker's
// lock for good, which the names wait for, the stop's line and its addresses are out before that.
// Where no timer can be made, there is no deadline, and the report ends after the addresses without
// asking for the names, which might wait for good.
TEST_F(Driver, AReportWhoseOwnStepsFailEndsWithTheLineAndTheAddresses) {
  const struct {
    const char* step;
    bool blockAlarm;
    bool chained = false;   // a library's handler passes SIGSEGV on, leaving it blocked
    bool stopped = false;   // a missing core entry point makes a fatal stop of the run, and nothing faults
    bool noTimers = false;  // every timer_create fails
    const char* fault = "segv";
  } cases[] = {{"fault", false},
               {"stuck", false},
               {"stuck", true},
               {"fault", false, true},
               {"stuck-unalarmed", false},
               {"locked", false},
               {"locked", false, false, true},
               {"stuck", false, false, false, true},
               {"locked", false, false, true, true},
               // On a thread of the driver's: the deadline's signal goes to that thread, which takes it.
               {"stuck", true, false, false, false, "segv@thread"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << (c.blockAlarm ? ", SIGALRM blocked and ignored" : "")
                                    << (c.chained ? ", through a chaining handler" : "")
                                    << (c.stopped ? ", a fatal stop" : "") << (c.noTimers ? ", no timers" : "") << ", "
                                    << c.fault);
    if (QUARNEL_THREAD_SANITIZED && std::string_view(c.step) == "locked" && !c.noTimers) {
      // ThreadSanitizer runs a signal's handler only at a call that it intercepts, and a wait for the
      // dynamic linker's lock is none: its deadline cannot come there.
      continue;
    }
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    if (c.stopped) {
      launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
    } else {
      launch.env["QUARNEL_GLX_FAULT"] = c.fault;
    }
    launch.env["QUARNEL_REPORT_STEP"] = c.step;
    launch.env["QUARNEL_SLOW_LIBRARY"] = SLOW_CONSTRUCTOR_LIBRARY;
    if (c.chained) launch.env["QUARNEL_CHAIN_HANDLER"] = "1";
    if (c.noTimers) launch.env["QUARNEL_NO_TIMERS"] = "1";
    if (c.blockAlarm) {
      launch.blocked = {SIGALRM};
      launch.ignored = {SIGALRM};
    }
    endsInTimeWithTheLineAndTheAddresses(
        launch, c.stopped ? std::string("panic: glBindBuffer")
                          : "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10));
  }
}

// A thread's start allocates nothing: 200 idle threads started through quarnel take the address space
// of their stacks and of their report stacks (256 KiB and a guard page each), and no arena of the
// allocator's each (64 MiB of address space, up to eight for each core). Once they have ended, nothing
// of theirs is kept (the C library's own cache of thread stacks is turned off for the count), and 200
// more started one at a time take no new address space, nor do 200 creations that fail. The report
// stacks take a few mappings for many threads.
TEST_F(Driver, IdleThreadsTakeNoMoreThanTheirStacksAndReportStacks) {
  if (QUARNEL_SANITIZED) GTEST_SKIP() << "the sanitizers give every thread memory of their own";
  SKIP_UNDER_AN_EMULATOR("the emulator's own memory counts in the process's");
  constexpr long threads = 200;
  const std::string log = harness::scratchHome() + "/idle-threads";
  const Outcome outcome = runShimmed({{"QUARNEL_IDLE_THREADS", std::to_string(threads) + ":" + log},
                                      {"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  long beyond = -1;
  long kept = -1;
  long oneAtATime = -1;
  long mappings = -1;
  long failed = -1;
  long afterFailures = -1;
  std::istringstream(harness::readFile(log)) >> beyond >> kept >> oneAtATime >> mappings >> failed >> afterFailures;
  ASSERT_GE(beyond, 0) << "the shim wrote no figure";
  ASSERT_NE(oneAtATime, -1) << "the shim wrote no figure for the threads one at a time";
  const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
  const long reportStacksKiB = threads * (256 + pageKiB);
  constexpr long slackKiB = 16 * 1024;  // the C library's and the driver's own bookkeeping meanwhile
  EXPECT_LE(beyond, reportStacksKiB + slackKiB) << "kB of address space beyond the threads' own stacks";
  EXPECT_LE(kept, slackKiB) << "kB of address space that 200 ended threads left behind";
  EXPECT_LE(oneAtATime, slackKiB) << "kB of address space that 200 threads one at a time took";
  // Report stacks are mapped eight at a time, one mapping and a guard for eight threads.
  EXPECT_LE(mappings, threads / 2) << "mappings that 200 threads took beyond their stacks and guards";
  // A creation that fails gives its report stack back.
  EXPECT_EQ(failed, threads) << "creations of a thread with a stack larger than any address space that failed";
  EXPECT_LE(afterFailures, slackKiB) << "kB of address space that 200 failed creations left behind";
}

// Every library is told the truth by the C library's own signal state functions, which quarnel leaves
// alone: a library that blocks SIGABRT (as libsystemd's sd_event_add_signal does) has it blocked, a bad
// pointer fails with EFAULT, and no name binds to a function of the program's; an alternate stack
// that a thread installed itself is its own until the thread's very end, and the report stack that a
// thread was started with is no longer its alternate stack then (it is kept for another thread, or
// unmapped, by then). A tool's own
// pthread_create, preloaded in front of the C library's, sees every thread that the process starts,
// as many as the kernel makes (but ThreadSanitizer's own, which its runtime makes with clone).
TEST_F(Driver, EveryLibraryGetsTheCLibrarysSignalStateAndAToolSeesEveryThread) {
  const std::string log = harness::scratchHome() + "/signal-calls";
  const Outcome outcome = runShimmed({{"QUARNEL_SIGNAL_CALLS", log}});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(harness::readFile(log),
            "pthread_sigmask: SIGABRT blocked\nsigprocmask: SIGABRT blocked\n"
            "sigaltstack through a bad pointer: -1 EFAULT\npthread_sigmask: not the program's\n"
            "sigprocmask: not the program's\nsigaltstack: not the program's\nexit: not the program's\n"
            "the thread's own alternate stack at its end: its own\n"
            "the alternate stack that a thread started with, at its end: gone\n");

  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  const std::string threads = harness::scratchHome() + "/threads";
  const std::string traced = harness::scratchHome() + "/threads.strace";
  Launch launch = onDisplay();
  launch.env["QUARNEL_COUNT_THREADS"] = threads;
  launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  launch.args = {"-f",   "-qq",           "-E", "LD_PRELOAD=" + harness::glxShim, "-e", "trace=clone,clone3", "-o",
                 traced, harness::quarnel};
  launch.timeoutSeconds = 60;
  const Outcome run = harness::run("/usr/bin/strace", launch);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> calls = harness::lines(harness::readFile(traced));
  const auto made = std::ranges::count_if(calls, [](const std::string& call) {
    return call.find("CLONE_THREAD") != std::string::npos && call.find("= -1") == std::string::npos;
  });
  EXPECT_GT(made, 0) << harness::readFile(traced);
  const long sanitizers = QUARNEL_THREAD_SANITIZED ? 1 : 0;
  EXPECT_EQ(harness::readFile(threads), std::to_string(made - sanitizers) + "\n");
}

// From the signal to the end of the panic line, the only system calls are the one that tells a vforked
// child from the process, and the line's one write: a sandbox that allows what a normal run makes lets
// the line through, and a cancellation that is pending acts nowhere.
TEST_F(Driver, NothingButTheLinesWriteComesBeforeThePanicLine) {
  SKIP_UNDER_AN_EMULATOR("strace cannot trace a program that an emulator runs");
  if (QUARNEL_THREAD_SANITIZED)
    GTEST_SKIP() << "ThreadSanitizer's runtime takes the signal first, and maps memory of its own";
  for (const char* fault : {"segv", "segv@masked-thread", "abort@thread", "segv@cancelled-thread"}) {
    SCOPED_TRACE(fault);
    const std::string traced = harness::scratchHome() + "/fault.strace";
    Launch launch = onDisplay();
    launch.env["QUARNEL_GLX_FAULT"] = fault;
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    launch.args = {"-f", "-qq", "-E", "LD_PRELOAD=" + harness::glxShim, "-s", "64", "-o", traced, harness::quarnel};
    launch.timeoutSeconds = 60;
    const Outcome run = harness::run("/usr/bin/strace", launch);
    EXPECT_EQ(run.status, 2) << run.err;
    // The faulting thread's calls from its signal on, up to the write of the line.
    const std::regex signalled(R"(^(\d+) +--- SIG(SEGV|ABRT) \{si_signo)");
    std::string thread;
    std::vector<std::string> after;
    for (const std::string& call : harness::lines(harness::readFile(traced))) {
      std::smatch m;
      if (thread.empty()) {
        if (std::regex_search(call, m, signalled)) thread = m[1];
        continue;
      }
      if (!call.starts_with(thread + " ")) continue;
      const std::string name = call.substr(call.find_first_not_of(' ', thread.size()));
      after.push_back(name.substr(0, name.find('(')));
      if (name.find("\"panic: ") != std::string::npos) break;
    }
    ASSERT_FALSE(thread.empty()) << "no fatal signal in the trace";
    EXPECT_EQ(after, (std::vector<std::string>{"getpid", "writev"}));
  }
}

// A child that a library forked or vforked, and that faults or aborts, ends as it would without
// quarnel, by its signal, writing nothing; the parent's run goes on to its line as if nothing happened.
// Under qemu-user the emulator itself tells on the child's standard error that the child died by its
// signal ("qemu: uncaught target signal 11 (Segmentation fault) - core dumped"): that line is the
// emulator's, and it is the only one let through there.
TEST_F(Driver, AChildsFaultEndsTheChildByItsSignalAndTheRunGoesOn) {
  for (const char* fault : {"segv@child", "abort@child", "segv@vfork-child", "bus@vfork-child"}) {
    SCOPED_TRACE(fault);
    const Outcome outcome = runShimmed({{"QUARNEL_GLX_FAULT", fault}});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
    std::string err;
    for (const std::string& line : harness::lines(outcome.err))
      if (!(harness::emulated() && line.starts_with("qemu: uncaught target signal "))) err += line + "\n";
    EXPECT_EQ(err, "");
  }
}

// A fatal stop whose teardown crashes, or loses its X connection (a report written from inside Xlib's
// call), with a lock held that telling the names needs: the stop's own line and its trace's addresses
// are out before anything that may wait, and the deadline ends it.
TEST_F(Driver, AStuckReportOfAFailingTeardownHasTheStopsLineAndAddresses) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the X server killed in the teardown" : "a crash in the teardown");
    // ThreadSanitizer runs a signal's handler only at a call that it intercepts, and a wait for the
    // dynamic linker's lock is none: its deadline cannot come there.
    if (lost && QUARNEL_THREAD_SANITIZED) continue;
    // A server of the case's own, which it may kill.
    std::unique_ptr<harness::Xvfb> own;
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
    if (lost) {
      own = std::make_unique<harness::Xvfb>();
      launch.env["DISPLAY"] = own->display();
      launch.env["QUARNEL_KILL_SERVER"] = std::to_string(own->pid()) + "@terminate";
      launch.env["QUARNEL_REPORT_STEP"] = "locked";
      launch.env["QUARNEL_SLOW_LIBRARY"] = SLOW_CONSTRUCTOR_LIBRARY;
    } else {
      launch.env["QUARNEL_GLX_FAULT"] = "segv";
      launch.env["QUARNEL_GLX_FAULT_AT"] = "terminate";
      launch.env["QUARNEL_REPORT_STEP"] = "stuck";
    }
    endsInTimeWithTheLineAndTheAddresses(launch, "panic: glBindBuffer");
  }
}

// The line and a report never both: a thread of the driver's that faults at any moment around the
// version line ends the run either before it, in the report, or after it, with the line and status 0.
// The thread is joined at exit, as Mesa joins its threads, and the run never hangs.
TEST_F(Driver, AThreadFaultingAroundTheLineGivesTheLineOrTheReportNeverBoth) {
  constexpr std::size_t runs = 24;
  std::vector<Outcome> outcomes(runs);
  harness::sideBySide(runs, [&](std::size_t at) {
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_FAULT"] = "segv@racing-thread:" + std::to_string(at * 40);
    launch.timeoutSeconds = 20;
    outcomes[at] = harness::run(harness::quarnel, launch);
  });
  for (std::size_t at = 0; at < runs; ++at) {
    const Outcome& outcome = outcomes[at];
    SCOPED_TRACE(testing::Message() << "the thread faults " << at * 40 << " µs after glGetString");
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    if (outcome.status == 0) {
      EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(isCrashReport(outcome.err, "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10)));
    }
  }
}

// A thread that faults while the run is ending another way takes the end that the run has: each side
// held by the shim until the other is at its point. Where the thread's report has begun, the main
// thread never writes the line, and the report ends the run; where the main thread's report of a fatal
// stop is under way, the thread waits for it, and ends the process with status 2 once it is out, also
// as the main thread goes on to the exit, where a handler joins that thread; where the line is being
// written, the thread waits for the write, and the run ends with the line and status 0.
TEST_F(Driver, AThreadThatFaultsAsTheRunEndsTakesTheRunsEnd) {
  const std::string segv = "panic: SIGSEGV: Segmentation fault at address " + faultAddress(0x10);
  const struct {
    const char* place;
    bool stopped;  // a missing core entry point makes a fatal stop of the run
    int status;
    std::string report;  // the report's line, or none for the run's line
  } cases[] = {
      {"reporting-thread", false, 2, segv},
      {"losing-thread", true, 2, "panic: glBindBuffer"},
      {"answered-thread", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    Launch launch = onDisplay();
    launch.env["LD_PRELOAD"] = harness::glxShim;
    launch.env["QUARNEL_GLX_FAULT"] = std::string("segv@") + c.place;
    if (c.stopped) launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
    launch.timeoutSeconds = 30;
    const Outcome outcome = harness::run(harness::quarnel, launch);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.report.empty()) {
      EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(matchesStderr(outcome.err, {c.report, "", "@trace"}));
    EXPECT_EQ(std::ranges::count(harness::lines(outcome.err), c.report), 1) << outcome.err;
  }
}

// A fatal stop (a missing core entry point) whose teardown fails reports the stop's own error, with
// its trace to the step: where glfwTerminate crashes, where the X server's error of a request made
// there would end the run, and where a thread of the driver's faults during the teardown or while the
// stop's report is written, joined at exit. The same faults in the teardown after the line change
// nothing.
TEST_F(Driver, AFailingTeardownReportsTheStopsOwnError) {
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> settings;
  } cases[] = {
      {"a crash", {{"QUARNEL_GLX_FAULT", "segv"}}},
      {"an abort", {{"QUARNEL_GLX_FAULT", "abort"}}},
      {"a crash on a thread", {{"QUARNEL_GLX_FAULT", "bus@thread"}}},
      {"an X protocol error", {{"QUARNEL_X_BAD_REQUEST", "terminate"}}},
      {"a thread faulting at once", {{"QUARNEL_GLX_FAULT", "segv@racing-thread:0"}}},
      {"a thread faulting 500 µs later", {{"QUARNEL_GLX_FAULT", "segv@racing-thread:500"}}},
      {"a thread faulting 3 ms later", {{"QUARNEL_GLX_FAULT", "segv@racing-thread:3000"}}},
  };
  for (const auto& c : cases) {
    for (const bool stopped : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (stopped ? " in a fatal stop's teardown" : " after the line"));
      Launch launch = onDisplay();
      launch.env["LD_PRELOAD"] = harness::glxShim;
      launch.env["QUARNEL_GLX_FAULT_AT"] = "terminate";
      launch.env.insert(c.settings.begin(), c.settings.end());
      if (stopped) launch.env["QUARNEL_GLX_DROP"] = "glBindBuffer";
      launch.timeoutSeconds = 20;
      const Outcome outcome = harness::run(harness::quarnel, launch);
      EXPECT_FALSE(outcome.timedOut);
      EXPECT_EQ(outcome.signal, 0);
      if (!stopped) {
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "OpenGL version: " + version46 + "\n");
        EXPECT_EQ(outcome.err, "");
        continue;
      }
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(matchesStderr(outcome.err, {"panic: glBindBuffer", "", "@trace"}));
      EXPECT_TRUE(harness::traceStopsAtStep(outcome.err, "orStop(gl::load(glXGetProcAddress))"));
    }
  }
}

TEST(FakeGlfwAndDriver, AMissingCoreEntryPointStopsAfterTheTeardown) {
  Launch launch;
  launch.env = {{"LD_PRELOAD", harness::fakeGlfw + ":" + harness::glxShim}, {"QUARNEL_GLX_DROP", "glBindBuffer"}};
  const Outcome outcome = harness::run(harness::quarnel, launch);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(matchesStderr(outcome.err, {teardown, "panic: glBindBuffer", "", "@trace"}));
}

}  // namespace
