// Makes one chosen allocation of quarnel's own fail, preloaded into the real binary, as running out of
// memory would.
//
// An allocation is quarnel's own when the nearest caller outside the C and C++ runtimes (libc,
// libstdc++, libgcc_s, the dynamic loader and this library) is the program's executable: its code and
// libbacktrace, built into it. GLFW, Xlib, Mesa and the other fakes keep every allocation of theirs.
// The runtime includes the executable's own copies of its templates that it exports, as the runtime
// calls them in its place.
//
//   QUARNEL_FAIL_ALLOCATION  N: the Nth allocation of quarnel's own (from 1) fails, and only that one;
//                            unset or 0: none fails
//   QUARNEL_FAIL_ONCE_REPORTED  1: every allocation of quarnel's own fails from the moment the report's
//                            first piece, "panic: ", is written on standard error
//   QUARNEL_FAIL_MMAP        1: every anonymous mmap of quarnel's own fails, as where the address space
//                            is used up: libbacktrace takes its memory so
//   QUARNEL_ALLOCATION_LOG   a file that holds the number of quarnel's own allocations so far,
//                            rewritten at each one, so that it is there however the process ends
//
// A failing malloc, calloc, realloc or aligned allocation returns null with ENOMEM; a failing
// operator new throws std::bad_alloc, its nothrow forms return null.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

extern "C" {
void* __libc_malloc(std::size_t size);                           // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t count, std::size_t size);        // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void* old, std::size_t size);               // NOLINT(bugprone-reserved-identifier)
void* __libc_memalign(std::size_t alignment, std::size_t size);  // NOLINT(bugprone-reserved-identifier)
}

namespace {

// The address ranges of the objects that count as the runtime, and of the executable.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
constexpr int maxRanges = 64;
Range runtime[maxRanges];
int runtimeCount = 0;
Range program[maxRanges];
int programCount = 0;

std::atomic<bool> ready{false};
long failing = 0;
bool failingMaps = false;
int logFd = -1;
std::atomic<long> counted{0};
bool failingOnceReported = false;
std::atomic<bool> reported{false};
using Write = ssize_t (*)(int, const void*, std::size_t);
Write realWrite = nullptr;
using Writev = ssize_t (*)(int, const iovec*, int);
Writev realWritev = nullptr;

// Set while this thread is inside the interposer, so that what the unwinder or the real allocator
// allocates meanwhile passes straight through.
__thread bool busy __attribute__((tls_model("initial-exec"))) = false;

using ProgramHeader = ElfW(Phdr);

// Whether the file name of `path` begins with `prefix`: "libc.so" for /lib/x86_64-linux-gnu/libc.so.6.
bool named(const char* path, const char* prefix) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  return std::strncmp(base, prefix, std::strlen(prefix)) == 0;
}

// dl_iterate_phdr's callback, given this library's load address: records the executable's and the
// runtime's code.
int addObject(dl_phdr_info* info, std::size_t /*size*/, void* mine) {
  static bool first = true;  // the first object is the executable
  const bool executable = std::exchange(first, false);
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const bool isRuntime = named(name, "libc.so") || named(name, "libstdc++.so") || named(name, "libgcc_s.so") ||
                         named(name, "ld-linux") || named(name, "libm.so") ||
                         info->dlpi_addr == reinterpret_cast<std::uintptr_t>(mine);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ProgramHeader& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const Range range{info->dlpi_addr + segment.p_vaddr, info->dlpi_addr + segment.p_vaddr + segment.p_memsz};
    if (executable && programCount < maxRanges) program[programCount++] = range;
    if (isRuntime && runtimeCount < maxRanges) runtime[runtimeCount++] = range;
  }
  return 0;
}

bool inAny(const Range* ranges, int count, std::uintptr_t pc) {
  for (int i = 0; i < count; ++i)
    if (pc >= ranges[i].begin && pc < ranges[i].end) return true;
  return false;
}

enum class Owner : std::uint8_t { unknown, theRuntime, theProgram, another };

Owner ownerOf(std::uintptr_t pc) {
  if (inAny(program, programCount, pc)) {
    // The executable's copies of the runtime's templates (std::string's, for one) are exported, and the
    // runtime's own calls bind to them; nothing else of the executable is.
    Dl_info symbol{};
    if (dladdr(reinterpret_cast<void*>(pc), &symbol) != 0 && symbol.dli_sname != nullptr) return Owner::theRuntime;
    return Owner::theProgram;
  }
  if (inAny(runtime, runtimeCount, pc)) return Owner::theRuntime;
  return Owner::another;
}

struct Walk {
  Owner found = Owner::unknown;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  const Owner owner = ownerOf(_Unwind_GetIP(context));
  if (owner == Owner::theRuntime) return _URC_NO_REASON;
  walk.found = owner;
  return _URC_END_OF_STACK;
}

// Whether the allocation that `caller` (the interposed function's return address) asked for is one of
// quarnel's own.
bool quarnels(void* caller) {
  switch (ownerOf(reinterpret_cast<std::uintptr_t>(caller))) {
    case Owner::theProgram:
      return true;
    case Owner::another:
      return false;
    default:
      break;
  }
  Walk walk;
  _Unwind_Backtrace(step, &walk);
  return walk.found == Owner::theProgram;
}

void writeCount(long count) {
  char text[24];
  std::memset(text, ' ', sizeof text);
  text[sizeof text - 1] = '\n';
  for (int at = static_cast<int>(sizeof text) - 2; at >= 0; --at) {
    text[at] = static_cast<char>('0' + count % 10);
    count /= 10;
    if (count == 0) break;
  }
  if (logFd >= 0 && pwrite(logFd, text, sizeof text, 0) < 0) logFd = -1;
}

// Whether this allocation is to fail: counts it first when it is quarnel's own.
bool fails(void* caller) {
  if (!ready.load(std::memory_order_acquire) || busy) return false;
  busy = true;
  bool fail = false;
  if (quarnels(caller)) {
    const long number = counted.fetch_add(1) + 1;
    writeCount(number);
    fail = number == failing || reported.load();
  }
  busy = false;
  return fail;
}

[[gnu::constructor]] void setUp() {
  busy = true;
  Dl_info mine{};
  dladdr(reinterpret_cast<void*>(&setUp), &mine);
  dl_iterate_phdr(addObject, mine.dli_fbase);
  if (const char* n = std::getenv("QUARNEL_FAIL_ALLOCATION")) failing = std::strtol(n, nullptr, 10);
  if (const char* maps = std::getenv("QUARNEL_FAIL_MMAP")) failingMaps = std::strcmp(maps, "1") == 0;
  if (const char* once = std::getenv("QUARNEL_FAIL_ONCE_REPORTED")) failingOnceReported = std::strcmp(once, "1") == 0;
  realWrite = reinterpret_cast<Write>(reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, "write")));
  realWritev = reinterpret_cast<Writev>(reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, "writev")));
  if (const char* path = std::getenv("QUARNEL_ALLOCATION_LOG"))
    logFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  writeCount(0);
  // The unwinder's first use loads what it needs; not inside an allocation.
  Walk walk;
  _Unwind_Backtrace(step, &walk);
  busy = false;
  ready.store(true, std::memory_order_release);
}

void* failed() {
  errno = ENOMEM;
  return nullptr;
}

void* allocate(std::size_t size, std::size_t alignment, void* caller) {
  if (fails(caller)) throw std::bad_alloc();
  void* made = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (made == nullptr) throw std::bad_alloc();
  return made;
}

void* allocateNothrow(std::size_t size, std::size_t alignment, void* caller) noexcept {
  if (fails(caller)) return nullptr;
  return alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
}

}  // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

void* malloc(std::size_t size) { return fails(CALLER) ? failed() : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return fails(CALLER) ? failed() : __libc_calloc(count, size); }
void* realloc(void* old, std::size_t size) { return fails(CALLER) ? failed() : __libc_realloc(old, size); }
void* memalign(std::size_t alignment, std::size_t size) {
  return fails(CALLER) ? failed() : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return fails(CALLER) ? failed() : __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (fails(CALLER)) return ENOMEM;
  void* made = __libc_memalign(alignment, size);
  if (made == nullptr) return ENOMEM;
  *out = made;
  return 0;
}

// The report's writes, which QUARNEL_FAIL_ONCE_REPORTED watches for its first piece.
void watchForTheReport(int fd, const void* bytes, std::size_t size) {
  if (failingOnceReported && fd == STDERR_FILENO &&
      std::string_view(static_cast<const char*>(bytes), size).starts_with("panic: "))
    reported.store(true);
}
ssize_t write(int fd, const void* bytes, std::size_t size) {
  watchForTheReport(fd, bytes, size);
  return realWrite(fd, bytes, size);
}
ssize_t writev(int fd, const iovec* pieces, int count) {
  if (count > 0) watchForTheReport(fd, pieces[0].iov_base, pieces[0].iov_len);
  return realWritev(fd, pieces, count);
}

// Not counted among the allocations: a map fails every time or never.
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  static const auto real = reinterpret_cast<void* (*)(void*, std::size_t, int, int, int, off_t)>(
      reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, "mmap")));  // NOLINT(*-reinterpret-cast)
  if (failingMaps && (flags & MAP_ANONYMOUS) != 0 && ready.load(std::memory_order_acquire) && !busy) {
    busy = true;
    const bool own = quarnels(CALLER);
    busy = false;
    if (own) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
  }
  return real(address, length, protection, flags, fd, offset);
}

}  // extern "C"

void* operator new(std::size_t size) { return allocate(size, 0, CALLER); }
void* operator new[](std::size_t size) { return allocate(size, 0, CALLER); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), CALLER);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), CALLER);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocateNothrow(size, 0, CALLER);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocateNothrow(size, 0, CALLER);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*tag*/) noexcept {
  return allocateNothrow(size, static_cast<std::size_t>(alignment), CALLER);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*tag*/) noexcept {
  return allocateNothrow(size, static_cast<std::size_t>(alignment), CALLER);
}
