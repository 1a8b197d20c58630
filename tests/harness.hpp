#pragma once

// Starts the real quarnel binary the way a shell, a script or a broken pipeline would, and a private
// Xvfb for it to talk to.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// What a standard stream of the program is connected to.
enum class Stream {
  capture,     // a pipe the harness reads to the end
  brokenPipe,  // a pipe whose reading end is closed before the program starts
  readOnly,    // /dev/null opened for reading only
  full,        // /dev/full: every write fails with ENOSPC
  closed,      // no descriptor at all
  file,        // a scratch file, read once the program has ended, as a redirection into a file
  stalled,     // a pipe that is full as the program starts (stalledFill bytes of '.'), and that the harness
               // reads only once Launch::whileRunning has returned: the program's first write waits
};

// How many bytes a Stream::stalled pipe holds as the program starts: its whole room.
inline constexpr std::size_t stalledFill = 65536;

struct Launch {
  std::vector<std::string> args;
  // Set (a value) or unset (nullopt) on top of the test process's environment, in which HOME and
  // XDG_CACHE_HOME are always the scratch home's (scratchHome).
  std::map<std::string, std::optional<std::string>> env;
  Stream in = Stream::readOnly;
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  bool ignoreSigpipe = false;                // start the program with SIGPIPE ignored
  bool blockSigpipe = false;                 // start the program with SIGPIPE blocked
  std::vector<int> blocked;                  // start the program with these signals blocked, as a launcher may
  std::vector<int> ignored;                  // and with these ignored
  std::optional<std::size_t> fileSize;       // bytes the program may write into a file (RLIMIT_FSIZE, as ulimit -f)
  std::size_t addressSpace = 0;              // bytes of address space the program may map (RLIMIT_AS); 0: no limit
  std::optional<std::size_t> openFiles;      // descriptors the program may have open (RLIMIT_NOFILE, as ulimit -n)
  std::optional<std::size_t> openFilesHard;  // the hard limit of that, where it is not the same
  int timeoutSeconds = 30;
  // Past its time, the program's threads' stacks are told (gdb, where it is installed) at the end of its
  // standard error before it is killed, so that a hang seen once can be explained from the log.
  bool stacksPastItsTime = true;
  // Called with the program's process ID once it has started, before the harness reads its output.
  std::function<void(pid_t)> whileRunning;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when a signal ended the program
  int signal = 0;   // the signal that ended it, or 0
  bool timedOut = false;
};

Outcome run(const std::string& program, const Launch& launch);

// The stacks of every thread of process `pid`, as gdb tells them, or why they cannot be told.
std::string stacksOf(pid_t pid);

// The home of the test process's own that every program it starts gets as HOME, with XDG_CACHE_HOME
// inside it: made on first use, removed with all it holds when the process ends.
const std::string& scratchHome();

// A private X server on a display number it picks itself (-displayfd), stopped when this goes.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extraArgs = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// A program that runs beside the tests' runs, in a process group of its own, killed with its group
// when this goes. Its standard output is read line by line; standard error is passed on.
class Helper {
 public:
  Helper(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Waits up to `seconds` for the next line of its standard output; nullopt when none came.
  std::optional<std::string> nextLine(int seconds = 10);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// How many runs go side by side: two for each core this process may use, so that a core whose run
// waits for its server takes the next one, and at most eight.
unsigned sideBySide();

// Calls `each` for every index below `count`, sideBySide() at a time, each index taken by the next free
// worker; returns once all are done.
void sideBySide(std::size_t count, const std::function<void(std::size_t)>& each);

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);

// Whether `signal` is among the pending signals (SigPnd) of the thread whose /proc status file is
// `status`; false once the file is gone.
bool signalPending(const std::string& status, int signal);

// What the file at `path` holds; empty when it cannot be read.
std::string readFile(const std::string& path);

// The file of the library `soname` that `program` loads, as the dynamic linker finds it; empty where it
// loads none.
std::string loadedLibrary(const std::string& program, const std::string& soname);

}  // namespace harness

#include <gtest/gtest.h>

namespace harness {

// Paths of what the build made, set by the test tree.
inline const std::string quarnel = QUARNEL_BINARY;
inline const std::string fakeGlfw = FAKE_GLFW_LIBRARY;
inline const std::string glxShim = GLX_SHIM_LIBRARY;

// Whether the GLFW that quarnel loads (whatever header either was built with) is 3.4 or later: quarnel
// asks it for the X11 platform, and it reports a display that cannot be opened as PlatformUnavailable,
// where 3.3 reports a platform error and then NotInitialized. Asked of that library's glfwGetVersion.
bool loadedGlfw34();
// The release of that GLFW, as its glfwGetVersion tells it: major, minor, revision.
std::array<int, 3> loadedGlfwVersion();

// Standard error as a list of expected lines. A line that begins with "@log " stands for a log line:
// a local date and time, then the rest. "@trace", last, stands for the trace: one or more frames, or, as
// a fatal signal's report has them, the frames' addresses, an empty line, and the frames with names.
testing::AssertionResult matchesStderr(const std::string& err, const std::vector<std::string>& expected);

// Whether the trace in `err` has a frame of the function that runs the start-up sequence at the line of
// main.cpp that holds `step`, the text of the statement that failed; with `inlined`, right after a
// frame of the function of that name that the step calls, inlined or not.
testing::AssertionResult traceStopsAtStep(const std::string& err, const std::string& step,
                                          const std::string& inlined = "");

// The core-profile version string the driver reports on `display` when it offers OpenGL 4.6, as
// glxinfo reads it.
std::string driverCoreVersion(const std::string& display);

// What a leftover stops every X server of this account with, where one does: the same check as
// x_servers_blocked in scripts/lib.sh.
std::optional<std::string> xServersBlocked();

// For a test that starts an X server: skipped, with what stops it, where a leftover does.
#define SKIP_IF_X_SERVERS_BLOCKED()                                                \
  do {                                                                             \
    if (const auto blocked = harness::xServersBlocked()) GTEST_SKIP() << *blocked; \
  } while (false)

// The first frame of the trace in `err` of the form "?? in OBJECT(+0xOFFSET)" whose offset lies past the
// end of the object's file, as an absolute address would; nullopt where every one lies inside.
std::optional<std::string> offsetOutsideItsObject(const std::string& err);

// Why this process runs under an emulator (qemu-user), where it does: the kernel's architecture
// (/proc/sys/kernel/arch, which qemu-user passes through) cannot run this build's natively. nullopt on
// real hardware, also for a build that the kernel runs in a compatible mode (armhf on arm64, i386 on
// amd64), and where the kernel does not say.
std::optional<std::string> emulated();

// For a test that cannot run under an emulator (ptrace and valgrind are the emulator's there, and it
// is slow): skipped there, with the reason; never on real hardware.
#define SKIP_UNDER_AN_EMULATOR(what)                                                      \
  do {                                                                                    \
    if (const auto under = harness::emulated()) GTEST_SKIP() << (what) << ": " << *under; \
  } while (false)

// A display number on which no X server listens.
std::string absentDisplay();

// A test suite that shares one private Xvfb, and the core-profile version string the driver reports
// on it with OpenGL 4.6 offered.
class OnXvfb : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Skips the test where a leftover stops every X server of this account, and so the suite's.
  void SetUp() override;

  // A launch on the suite's display with Mesa's software renderer offering OpenGL 4.6, or at most 4.5
  // (a driver without 4.6) when not `offer46`.
  static Launch onDisplay(bool offer46 = true);

  static inline std::unique_ptr<Xvfb> xvfb;
  static inline std::string version46;
};

}  // namespace harness
