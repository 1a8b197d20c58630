/*
 * Runs programs as child processes under chosen streams, signal states and resource limits, and
 * checks what they print. A launch goes through environment, open, fork and becomeProgram; run
 * then drains the pipes until they close or the deadline passes, waits for the process, and reads
 * scratch files last. X servers and helpers are children that live as long as their objects, and
 * servers start one at a time under a lock on the socket directory. The later functions read the
 * collected text: log lines, trace frames, library paths and driver versions. Strings and pointer
 * arrays for the child are built before fork, since the child may not allocate.
 */
#include "tests/harness.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Ownership is split: run closes child in the harness right after the fork, parent at the end of
// the stream or past the deadline, and file once its text has been read.
struct Descriptor {
  int child = -1;   // what becomes the program's descriptor; -1 leaves it closed
  int parent = -1;  // the harness's reading end, for Stream::capture
  int file = -1;    // the scratch file, for Stream::file
};

// The descriptors are close-on-exec because several runs may fork at the same time: a writing end
// inherited by another program would keep this pipe from ever reaching its end.
Descriptor open(Stream stream) {
  int ends[2];
  switch (stream) {
    case Stream::capture:
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      return {ends[1], ends[0]};
    case Stream::stalled: {
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(stalledFill));
      const std::string fill(stalledFill, '.');
      // Non-blocking while it is filled, so that a pipe with less room than stalledFill ends the
      // loop with an error instead of hanging the harness.
      fcntl(ends[1], F_SETFL, O_NONBLOCK);
      for (std::size_t put = 0; put < fill.size();) {
        const ssize_t n = write(ends[1], fill.data() + put, fill.size() - put);
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
      }
      // The flag belongs to the open pipe, not to the descriptor, so the program would inherit it:
      // its first write would fail with EAGAIN instead of waiting.
      fcntl(ends[1], F_SETFL, 0);
      return {ends[1], ends[0]};
    }
    case Stream::brokenPipe:
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      // With no reader left, the program's write raises SIGPIPE, or fails with EPIPE where that
      // signal is ignored or blocked.
      close(ends[0]);
      return {ends[1], -1};
    case Stream::readOnly:
      return {::open("/dev/null", O_RDONLY | O_CLOEXEC), -1};
    case Stream::full:
      return {::open("/dev/full", O_WRONLY | O_CLOEXEC), -1};
    case Stream::closed:
      return {};
    case Stream::file: {
      const char* const tmp = std::getenv("TMPDIR");
      std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarnel-output.XXXXXX";
      const int fd = mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("mkostemp " + path + ": " + std::strerror(errno));
      // The file lives on without a name until its last descriptor is closed, so nothing is left
      // behind even when the test process is killed.
      unlink(path.c_str());
      // Two descriptors of one open file: run closes the first after the fork and keeps the second
      // for reading. They share one file offset with the program, which matters when the text is
      // read back.
      return {fcntl(fd, F_DUPFD_CLOEXEC, 0), -1, fd};
    }
  }
  return {};
}

// A home of the test process's own for everything it starts, made on first use and removed with all
// that was put in it when the process ends. Mesa keeps its shader cache under $XDG_CACHE_HOME, or else
// $HOME/.cache, and says so on standard error where it cannot make it (a build daemon's HOME is a
// directory that does not exist): the runs write nothing into the home of whoever runs the tests, and
// what they write to standard error is theirs alone.
class ScratchHome {
 public:
  ScratchHome() {
    const char* const tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarnel-home.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~ScratchHome() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds the child's environment in layers, a later one replacing an earlier: the test process's
// own, the scratch home, the launch's settings, then sanitizer defaults. Each name appears once.
// The split is at the first equals sign, so A=b=c gives the name A and the value b=c; an entry
// without one is dropped.
std::vector<std::string> environment(const Launch& launch) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  merged["HOME"] = scratchHome();
  merged["XDG_CACHE_HOME"] = scratchHome() + "/.cache";
  for (const auto& [name, value] : launch.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  // A launch that names the variable keeps its own choice, even when that choice is to unset it:
  // contains looks at the name, not at the value.
  if (QUARNEL_THREAD_SANITIZED && !launch.env.contains("TSAN_OPTIONS")) {
    // The report's names take memory inside the handler, as they must, once what is certain is out and
    // the deadline is armed.
    merged["TSAN_OPTIONS"] = "report_signal_unsafe=0";
  }
  if (QUARNEL_SANITIZED && !QUARNEL_THREAD_SANITIZED) {
    // The fakes are preloaded ahead of the AddressSanitizer runtime, which it accepts when told to.
    if (!launch.env.contains("ASAN_OPTIONS")) merged["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    if (!launch.env.contains("LSAN_OPTIONS"))
      merged["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0";
    // Mesa's software driver keeps a block of 128 bytes in a global of its own, and glfwTerminate unloads
    // the driver: LeakSanitizer no longer sees that global and reports the block as leaked. Preloaded,
    // the driver stays mapped until exit; every other leak is still reported.
    const std::string driver = MESA_SWRAST_DRIVER;
    std::string& preload = merged["LD_PRELOAD"];
    // The driver goes after what the launch preloads, so those libraries keep their place in
    // symbol lookup: a.so becomes a.so, a colon, then the driver.
    if (!driver.empty()) preload = preload.empty() ? driver : preload + ":" + driver;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The result points into the strings themselves: they must outlive it and stay unchanged until
// exec. The closing null is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(const Descriptor (&streams)[3], const Launch& launch, char** argv, char** envp) {
  // First move every descriptor above 2, so that placing one cannot close another.
  int moved[3];
  // Duplicates land on the lowest free number from 10 up. Without this, putting one stream on
  // descriptor 1 could overwrite another stream's source that happened to be number 1.
  for (int fd = 0; fd < 3; ++fd) moved[fd] = streams[fd].child >= 0 ? fcntl(streams[fd].child, F_DUPFD, 10) : -1;
  for (int fd = 0; fd < 3; ++fd) {
    if (moved[fd] >= 0) {
      // The copy made by dup2 is not close-on-exec, so it survives into the program, while the
      // descriptors from open vanish at execve. The duplicate from F_DUPFD would survive too,
      // hence the explicit close.
      dup2(moved[fd], fd);
      close(moved[fd]);
    } else {
      close(fd);
    }
  }
  struct sigaction action = {};
  // Set in both cases, because an ignored signal stays ignored across exec: the program must not
  // inherit whatever the test process was started with.
  action.sa_handler = launch.ignoreSigpipe ? SIG_IGN : SIG_DFL;
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  if (launch.blockSigpipe) sigaddset(&mask, SIGPIPE);
  for (const int signal : launch.blocked) sigaddset(&mask, signal);
  // Replaces the whole mask instead of adding to it, so signals blocked in the forking thread do
  // not stay blocked in the program.
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  for (const int signal : launch.ignored) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal, &ignore, nullptr);
  }
  if (launch.fileSize) {
    const rlimit limit{.rlim_cur = *launch.fileSize, .rlim_max = *launch.fileSize};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (launch.addressSpace != 0) {
    const rlimit limit{.rlim_cur = launch.addressSpace, .rlim_max = launch.addressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  // The limit comes after the streams are in place: with openFiles at 3, duplicating to descriptor
  // 10 or above would fail. Descriptors already open are not affected by it.
  if (launch.openFiles) {
    const rlimit limit{.rlim_cur = *launch.openFiles, .rlim_max = launch.openFilesHard.value_or(*launch.openFiles)};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  execve(argv[0], argv, envp);
  // Reached only when execve fails; the caller then sees status 127, as from a shell. _exit skips
  // the exit handlers and static destructors copied from the test process, which would otherwise
  // delete the scratch home still in use.
  _exit(127);
}

}  // namespace

const std::string& scratchHome() {
  static const ScratchHome home;
  return home.path();
}

std::string stacksOf(pid_t pid) {
  const std::string gdb = "/usr/bin/gdb";
  if (access(gdb.c_str(), X_OK) != 0) return "(gdb is not installed: scripts/install-deps test installs it)\n";
  Launch asking;
  asking.args = {"-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
  asking.timeoutSeconds = 60;
  // run calls this function for a program past its time, so a gdb that hangs must not ask for its
  // own stacks: that would recurse without end.
  asking.stacksPastItsTime = false;
  const Outcome told = run(gdb, asking);
  return told.out + (told.status == 0 ? "" : told.err);
}

// Returns once the program has ended and been reaped, whether by itself or by SIGKILL. A program
// that was killed has timedOut set, with what it wrote to its pipes until then kept in the
// outcome.
Outcome run(const std::string& program, const Launch& launch) {
  std::vector<std::string> args{program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = environment(launch);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  const Descriptor streams[3] = {open(launch.in), open(launch.out), open(launch.err)};
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) becomeProgram(streams, launch, argv.data(), envp.data());
  // As long as the harness holds a writing end itself, read never reports the end of the stream,
  // and the loop below would run to the deadline each time.
  for (const Descriptor& d : streams)
    if (d.child >= 0) close(d.child);

  if (launch.whileRunning) launch.whileRunning(pid);
  Outcome outcome;
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int readers[2] = {streams[1].parent, streams[2].parent};
  // The clock starts after whileRunning has returned, so time spent in that callback does not
  // count against timeoutSeconds.
  const auto deadline = Clock::now() + std::chrono::seconds(launch.timeoutSeconds);
  while (readers[0] >= 0 || readers[1] >= 0) {
    // poll skips negative descriptors, so a stream that is closed or was never a pipe can keep its
    // place here. When neither stream is a pipe, the loop is not entered.
    pollfd polls[2] = {{readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      outcome.timedOut = true;
      // The stacks have to be taken while the process still exists, so before the kill.
      if (launch.stacksPastItsTime) outcome.err += "\n--- past its time; the stacks of its threads:\n" + stacksOf(pid);
      kill(pid, SIGKILL);
      break;
    }
    // After an interrupted poll both revents are still the zeroes set above: nothing is read, and
    // the next round works out the remaining time afresh.
    if (poll(polls, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a closed writing end may report only POLLHUP, and
      // the read that follows then returns 0 and retires the descriptor.
      if (readers[i] < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(readers[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(readers[i]);
        readers[i] = -1;
      }
    }
  }
  for (int reader : readers)
    if (reader >= 0) close(reader);

  int status = 0;
  while (true) {
    // The end of both pipes does not mean the end of the program, which may have closed its output
    // or write to a file. So it is polled each millisecond until the deadline; after a kill the
    // wait blocks, since the end is certain.
    const pid_t done = waitpid(pid, &status, outcome.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (Clock::now() > deadline) {
      outcome.timedOut = true;
      kill(pid, SIGKILL);
      continue;
    }
    usleep(1000);
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  for (int i = 0; i < 2; ++i) {
    const int file = streams[i + 1].file;
    if (file < 0) continue;
    char buffer[4096];
    // A plain read would start at the shared offset, which the program's own writes have moved to
    // the end. For 5000 bytes and an empty sink this takes 4096 at offset 0, 904 at offset 4096,
    // then stops at 0.
    for (ssize_t n = 0; (n = pread(file, buffer, sizeof buffer, static_cast<off_t>(sinks[i]->size()))) > 0;)
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    close(file);
  }
  return outcome;
}

// Every X server of the scripts, tests and benchmarks picks its display number holding an flock on X's
// socket directory, which any account can open for reading: x_start_lock in scripts/lib.sh says why.
class StartLock {
 public:
  StartLock() {
    constexpr const char* directory = "/tmp/.X11-unix";
    // mkdir's mode is cut down by the umask, so a directory made here gets its full mode, sticky
    // bit included, from chmod. An existing directory is left as it is.
    if (mkdir(directory, 01777) == 0) chmod(directory, 01777);
    // Close-on-exec matters for the lock as well: an flock lasts while any copy of the descriptor
    // is open, so a server that inherited one would hold the lock for its whole life.
    fd_ = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // The wait is bounded: after 30 seconds, or when the directory cannot be opened, the caller
    // goes on without the lock.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0 && Clock::now() < deadline) usleep(10000);
  }
  ~StartLock() {
    if (fd_ >= 0) close(fd_);
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

Xvfb::Xvfb(const std::vector<std::string>& extraArgs) {
  // Held to the end of the constructor, that is until the server has told its number and so has
  // settled on a display.
  const StartLock lock;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Without -noreset the server resets each time its last client goes, and a client that connects
  // meanwhile is refused (EAGAIN or a reset connection): on a loaded machine, a run now and then.
  std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "3", "-noreset",    "-nolisten",
                                "tcp",           "-screen",    "0", "1280x1024x24"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv = pointers(args);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // This number must match the 3 after -displayfd in the arguments: the server writes its
    // display number there.
    dup2(ends[1], 3);
    const int quiet = ::open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 1);
    dup2(quiet, 2);
    // In a group of its own, the server does not get an interrupt that a terminal sends to the
    // tests' group.
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this end closed, a server that dies early shows up as the end of the stream at once, not
  // as a wait of 20 seconds.
  close(ends[1]);
  std::string number;
  pollfd ready{ends[0], POLLIN, 0};
  // The number may come in pieces, and only the newline says it is whole: 1 followed by 2 and a
  // newline is display 12, not display 1.
  while (number.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0) {
    char buffer[32];
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  if (number.find('\n') == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not tell its display number");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // A server that a test killed stays a zombie until it is waited for, so the SIGTERM above
  // changes nothing and the status still tells of SIGKILL. After any other end there is no socket
  // to look after here.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return;
  // A server that a test killed could not remove its socket file. Another server may have taken the
  // number since and put its own socket there: under the start lock, which every server of the tests
  // holds while it binds, the file goes only when nothing answers on it.
  const StartLock lock;
  const std::string path = "/tmp/.X11-unix/X" + display_.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // ECONNREFUSED means that the socket file exists but nobody listens on it. A successful
  // connection or any other error leaves the file alone.
  if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
    unlink(path.c_str());
  if (probe >= 0) close(probe);
}

Helper::Helper(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
  Launch launch;
  launch.env = env;
  std::vector<std::string> environmentStrings = environment(launch);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(environmentStrings);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(ends[1], STDOUT_FILENO);
    const int quiet = ::open("/dev/null", O_RDONLY);
    dup2(quiet, STDIN_FILENO);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Both sides set the group, so it exists whichever runs first; the destructor's kill of the
  // whole group relies on it. Once the child has called exec, this call fails without harm.
  setpgid(pid_, pid_);
  close(ends[1]);
  out_ = ends[0];
}

Helper::~Helper() {
  // Both kills come before waitpid, which frees the process ID for reuse. The group's kill also
  // ends what the helper itself started; the second covers a helper whose group was not set.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(out_);
}

// The deadline spans the whole call, however many reads it takes. Bytes past the first newline
// stay in buffered_ for later calls, as does an unfinished line when time runs out. At the end of
// the stream, a last line without a newline is not returned.
std::optional<std::string> Helper::nextLine(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{out_, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

// Reads until the end instead of asking for the size first, so it also works for files under
// /proc, which report a size of 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string loadedLibrary(const std::string& program, const std::string& soname) {
  Launch launch;
  // With this variable set, the dynamic linker lists the libraries it resolves and exits without
  // running the program. A line such as "libglfw.so.3 => /usr/lib/libglfw.so.3 (0x7f00)" yields
  // the path between the arrow and the parenthesis.
  launch.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  const Outcome outcome = run(program, launch);
  const std::string key = soname + " => ";
  for (const std::string& line : lines(outcome.out)) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at + key.size());
    return path.substr(0, path.find(" ("));
  }
  return "";
}

std::array<int, 3> loadedGlfwVersion() {
  // Worked out once per process, even with several threads asking. If the lambda throws, the value
  // stays unset and the next call tries again.
  static const std::array<int, 3> version = [] {
    const std::string library = loadedLibrary(quarnel, "libglfw.so.3");
    if (library.empty()) throw std::runtime_error(quarnel + " loads no libglfw.so.3");
    // Loaded only to ask; glfwGetVersion needs no initialisation.
    void* const handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error("cannot load " + library + ": " + dlerror());
    using GetVersion = void (*)(int*, int*, int*);
    const auto getVersion = reinterpret_cast<GetVersion>(dlsym(handle, "glfwGetVersion"));
    if (getVersion == nullptr) throw std::runtime_error(library + " has no glfwGetVersion");
    std::array<int, 3> told{};
    getVersion(&told[0], &told[1], &told[2]);
    return told;
  }();
  return version;
}

// Arrays compare element by element as numbers, so 3.10.0 counts as later than 3.4.0, and 3.3.9 as
// earlier.
bool loadedGlfw34() { return loadedGlfwVersion() >= std::array<int, 3>{3, 4, 0}; }

unsigned sideBySide() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  // One core gives 2, three give 6, sixteen give 8. When the affinity cannot be read, one core is
  // assumed.
  return static_cast<unsigned>(std::clamp(2 * cores, 2, 8));
}

// The callback runs on several threads at once, so what it shares needs its own protection, and an
// exception that leaves it ends the process. The shared counter gives each index to one worker; a
// worker stops when it draws an index at or past count.
void sideBySide(std::size_t count, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < sideBySide(); ++i)
    workers.emplace_back([&] {
      for (std::size_t at = next++; at < count; at = next++) each(at);
    });
  for (std::thread& worker : workers) worker.join();
}

// A final newline adds no empty line, so "a" gives the same result with or without one; empty
// lines in between are kept. A caller that cares about the last newline has to look at the text
// itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

bool signalPending(const std::string& status, int signal) {
  for (const std::string& line : lines(readFile(status))) {
    if (!line.starts_with("SigPnd:")) continue;
    const unsigned long long pending = std::stoull(line.substr(std::string_view("SigPnd:").size()), nullptr, 16);
    // Signal n is bit n - 1 of the hexadecimal mask: SIGPIPE, 13, is pending when the mask has
    // 0x1000 set.
    return ((pending >> (signal - 1)) & 1U) != 0;
  }
  return false;
}

}  // namespace harness

#include <regex>

namespace harness {

// Walks the expected and the actual lines in step, with at as the next actual line not yet
// accounted for. "@trace" takes all the remaining lines and ends the comparison, so nothing listed
// after it is looked at.
testing::AssertionResult matchesStderr(const std::string& err, const std::vector<std::string>& expected) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex frame(R"(^ ?\d+# .+)");
  const std::vector<std::string> actual = lines(err);
  auto failure = [&](const std::string& why) {
    return testing::AssertionFailure() << why << "\n--- standard error was:\n" << err << "---";
  };
  std::size_t at = 0;
  for (const std::string& want : expected) {
    if (want == "@trace") {
      if (at == actual.size()) return failure("no trace after the panic line");
      // A crash report's trace comes twice: the addresses, an empty line, then the frames named.
      const std::size_t first = at;
      bool named = false;
      for (; at < actual.size(); ++at) {
        // One empty line is accepted, and only between frames: not first, not last, and not a
        // second time.
        if (actual[at].empty() && !named && at > first && at + 1 < actual.size()) {
          named = true;
          continue;
        }
        if (!std::regex_search(actual[at], frame)) return failure("not a trace frame: " + actual[at]);
      }
      return testing::AssertionSuccess();
    }
    if (at == actual.size()) return failure("missing line: " + want);
    const std::string& got = actual[at++];
    if (want.rfind("@log ", 0) == 0) {
      std::smatch m;
      // The pattern is anchored at the start, so the match's length is where the message begins; 5
      // is the length of "@log ". The message itself is compared literally.
      if (!std::regex_search(got, m, stamp) || got.substr(m.length()) != want.substr(5))
        return failure("not the log line \"" + want.substr(5) + "\": " + got);
    } else if (got != want) {
      // at has already moved past this line, which makes it the line's number counted from 1.
      return failure("line " + std::to_string(at) + " is \"" + got + "\", not \"" + want + "\"");
    }
  }
  if (at != actual.size()) return failure("unexpected line: " + actual[at]);
  if (!err.empty() && err.back() != '\n') return failure("the last line has no newline");
  return testing::AssertionSuccess();
}

std::optional<std::string> emulated() {
  // This build's architecture, and the kernels' that run it natively.
#if defined(__x86_64__)
  const std::string build = "x86_64";
  const std::vector<std::string> natively = {"x86_64"};
#elif defined(__i386__)
  const std::string build = "i386";
  const std::vector<std::string> natively = {"i386", "i486", "i586", "i686", "x86_64"};
#elif defined(__aarch64__)
  const std::string build = "aarch64";
  const std::vector<std::string> natively = {"aarch64"};
#elif defined(__arm__)
  const std::string build = "arm";
  const std::vector<std::string> natively = {"arm", "armv5tel", "armv6l", "armv7l", "armv8l", "aarch64"};
#elif defined(__s390x__)
  const std::string build = "s390x";
  const std::vector<std::string> natively = {"s390x"};
#elif defined(__powerpc64__)
  const std::string build = "ppc64le";
  const std::vector<std::string> natively = {"ppc64le", "ppc64"};
#elif defined(__mips64)
  const std::string build = "mips64";
  const std::vector<std::string> natively = {"mips64"};
#elif defined(__mips__)
  const std::string build = "mips";
  const std::vector<std::string> natively = {"mips", "mips64"};
#elif defined(__riscv)
  const std::string build = "riscv64";
  const std::vector<std::string> natively = {"riscv64"};
#else
  const std::string build;
  const std::vector<std::string> natively;
#endif
  std::string kernel = readFile("/proc/sys/kernel/arch");
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  // An i386 build on an x86_64 kernel finds the kernel in its list and gives nullopt; an aarch64
  // build on that kernel gives the reason. An unknown build or a kernel that tells nothing counts
  // as real hardware.
  if (build.empty() || kernel.empty() || std::ranges::find(natively, kernel) != natively.end()) return std::nullopt;
  return "under an emulator: the kernel is " + kernel + "'s, the build " + build + "'s";
}

std::optional<std::string> offsetOutsideItsObject(const std::string& err) {
  static const std::regex offset(R"(^ ?\d+# .* in (\S+)\(\+0x([0-9a-f]+)\)$)");
  for (const std::string& frame : lines(err)) {
    std::smatch m;
    if (!std::regex_search(frame, m, offset)) continue;
    std::error_code error;
    const auto size = std::filesystem::file_size(m[1].str(), error);
    // The last byte of a file lies at size - 1, so an offset equal to the size is already outside.
    // A frame whose object cannot be measured, say because no such file exists, is returned as
    // well.
    if (error || std::stoull(m[2].str(), nullptr, 16) >= size) return frame;
  }
  return std::nullopt;
}

// Finds the step's line number in the source as it is now, so that source must be the one the
// binary was built from. The first line containing the text decides, so step should be text that
// occurs nowhere earlier in main.cpp.
testing::AssertionResult traceStopsAtStep(const std::string& err, const std::string& step, const std::string& inlined) {
  const std::vector<std::string> source = lines(readFile(QUARNEL_SOURCE_DIR "/main.cpp"));
  std::size_t line = 0;
  while (line < source.size() && source[line].find(step) == std::string::npos) ++line;
  if (line == source.size()) return testing::AssertionFailure() << "main.cpp has no line with " << step;
  // Inlined in the optimised build, a frame of its own in the sanitizer build.
  const std::regex frame(R"(^ ?\d+# (\(anonymous namespace\)::)?run(\(\))? at main\.cpp:)" + std::to_string(line + 1) +
                         "$");
  const std::vector<std::string> frames = lines(err);
  for (std::size_t at = 0; at < frames.size(); ++at) {
    if (!std::regex_search(frames[at], frame)) continue;
    if (inlined.empty()) return testing::AssertionSuccess();
    // Demangled, a template's name may come after its return type and namespace.
    const std::regex called(R"(^ ?\d+# (.*[ :])?)" + inlined + "[<(]");
    if (at > 0 && std::regex_search(frames[at - 1], called)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the frame before the step's is not of " << inlined << " in:\n" << err;
  }
  return testing::AssertionFailure() << "no frame of run at main.cpp:" << line + 1 << " (" << step << ") in:\n" << err;
}

std::string driverCoreVersion(const std::string& display) {
  Launch launch;
  launch.args = {"-B"};
  launch.env = {{"DISPLAY", display}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"MESA_GL_VERSION_OVERRIDE", "4.6"}};
  const Outcome outcome = run("/usr/bin/glxinfo", launch);
  const std::string key = "OpenGL core profile version string: ";
  for (const std::string& line : lines(outcome.out))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  throw std::runtime_error("glxinfo reported no core profile version:\n" + outcome.out + outcome.err);
}

std::optional<std::string> xServersBlocked() {
  constexpr const char* directory = "/tmp/.X11-unix";
  struct stat info = {};
  // A missing directory blocks nothing, as StartLock makes it. lstat does not follow links, so a
  // symbolic link in its place is reported as not being a directory.
  if (lstat(directory, &info) != 0) return std::nullopt;
  if (!S_ISDIR(info.st_mode))
    return std::string(directory) + " is not a directory: no X server can make its socket there";
  // Root's server mends the directory's mode.
  if (geteuid() != 0 && ((info.st_mode & S_ISVTX) == 0 || access(directory, W_OK) != 0)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", info.st_mode & 07777U);
    return std::string(directory) + " has mode " + mode + " and owner uid " + std::to_string(info.st_uid) +
           ", not 1777: no X server of this account can make its socket there";
  }
  return std::nullopt;
}

void OnXvfb::SetUpTestSuite() {
  // Leaves xvfb null. SetUp makes the same check and skips each test, so no test body gets to
  // onDisplay, which needs the server.
  if (xServersBlocked()) return;
  xvfb = std::make_unique<Xvfb>();
  version46 = driverCoreVersion(xvfb->display());
}

void OnXvfb::TearDownTestSuite() { xvfb.reset(); }

void OnXvfb::SetUp() { SKIP_IF_X_SERVERS_BLOCKED(); }

Launch OnXvfb::onDisplay(bool offer46) {
  Launch launch;
  // A driver without 4.6 is made, never assumed: llvmpipe offers 4.5 by itself up to Mesa 25, 4.6 from 26.
  launch.env = {{"DISPLAY", xvfb->display()},
                {"LIBGL_ALWAYS_SOFTWARE", "1"},
                {"MESA_GL_VERSION_OVERRIDE", offer46 ? "4.6" : "4.5"}};
  return launch;
}

std::string absentDisplay() {
  for (int n = 5000;; ++n) {
    struct stat info = {};
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // Both files must be absent, since either can be there without the other. The number is only
    // found free, not reserved.
    if (stat(socket.c_str(), &info) != 0 && stat(lock.c_str(), &info) != 0) return ":" + std::to_string(n);
  }
}

}  // namespace harness
