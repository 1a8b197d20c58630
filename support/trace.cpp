#include "support/trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/output.hpp"
#include "support/state.hpp"

// libbacktrace reads the debug information of every object that dl_iterate_phdr lists, the first time
// it is asked about any address: for the C library alone, whose separate debug file libc6-dbg
// installs, that is about 100 ms and 20 MiB, more than the rest of a failing run. The frames it would
// tell from there (the C library's start-up code, the inside of GLFW and the driver) say nothing about
// what went wrong. The link sends libbacktrace's calls here (--wrap=dl_iterate_phdr): it sees the
// executable alone, and the frames of other objects are named from their dynamic symbol tables
// (dladdr) with the object they are in.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming): the linker's
// names
int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data);
int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data) {
  // The running executable is the first object listed, also where ld.so started it and gave it the
  // name it was started by. It goes to libbacktrace without a name, so that libbacktrace reads the file
  // that backtrace_create_state was given, whose build ID is the executable's (ownFile).
  struct Only {
    int (*callback)(dl_phdr_info*, std::size_t, void*);
    void* data;
    int result;
  } only{.callback = callback, .data = data, .result = 0};
  __real_dl_iterate_phdr(
      // cppcheck-suppress constParameter ; dl_iterate_phdr's callback type
      [](dl_phdr_info* info, std::size_t size, void* each) {
        Only& theirs = *static_cast<Only*>(each);
        dl_phdr_info unnamed = *info;
        unnamed.dlpi_name = "";
        theirs.result = theirs.callback(&unnamed, std::min(size, sizeof unnamed), theirs.data);
        return 1;
      },
      &only);
  return only.result;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
}

namespace support {
namespace {

// The build ID of the ELF notes in `notes`, aligned to `alignment`; empty where they have none.
std::span<const std::byte> buildIdIn(std::span<const std::byte> notes, std::size_t alignment) noexcept {
  const std::size_t align = alignment == 8 ? 8 : 4;
  auto padded = [align](std::size_t size) { return (size + align - 1) / align * align; };
  while (notes.size() >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note{};
    std::memcpy(&note, notes.data(), sizeof note);
    const std::size_t nameAt = sizeof note;
    const std::size_t descriptionAt = nameAt + padded(note.n_namesz);
    const std::size_t next = descriptionAt + padded(note.n_descsz);
    if (note.n_namesz > notes.size() || note.n_descsz > notes.size() || next > notes.size()) break;
    constexpr std::string_view gnu{"GNU\0", 4};
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == gnu.size() &&
        std::memcmp(notes.subspan(nameAt).data(), gnu.data(), gnu.size()) == 0)
      return notes.subspan(descriptionAt, note.n_descsz);
    notes = notes.subspan(next);
  }
  return {};
}

// The running executable's build ID, read from its notes in memory.
std::span<const std::byte> runningBuildId() noexcept {
  std::span<const std::byte> buildId;
  __real_dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* found) {
        auto& into = *static_cast<std::span<const std::byte>*>(found);
        for (const ElfW(Phdr) & header : std::span(info->dlpi_phdr, info->dlpi_phnum)) {
          if (header.p_type != PT_NOTE) continue;
          const auto* notes = reinterpret_cast<const std::byte*>(info->dlpi_addr + header.p_vaddr);  // NOLINT
          into = buildIdIn({notes, header.p_memsz}, header.p_align);
          if (!into.empty()) break;
        }
        return 1;  // the executable alone, which comes first
      },
      &buildId);
  return buildId;
}

// The build ID of the ELF file open as `fd`, read into `room`; empty where it has none.
std::span<const std::byte> buildIdOfFile(int fd, std::span<std::byte> room) noexcept {
  auto readAt = [fd](void* into, std::size_t size, off_t offset) {
    return pread(fd, into, size, offset) == static_cast<ssize_t>(size);
  };
  ElfW(Ehdr) file{};
  if (!readAt(&file, sizeof file, 0) || std::memcmp(std::data(file.e_ident), ELFMAG, SELFMAG) != 0 ||
      file.e_phentsize != sizeof(ElfW(Phdr)))
    return {};
  for (ElfW(Half) at = 0; at < file.e_phnum; ++at) {
    ElfW(Phdr) header{};
    if (!readAt(&header, sizeof header, static_cast<off_t>(file.e_phoff + (at * sizeof header)))) return {};
    if (header.p_type != PT_NOTE) continue;
    const std::size_t size = std::min<std::size_t>(header.p_filesz, room.size());
    if (!readAt(room.data(), size, static_cast<off_t>(header.p_offset))) continue;
    const std::span<const std::byte> found = buildIdIn(room.first(size), header.p_align);
    if (!found.empty()) return found;
  }
  return {};
}

// Whether the ELF file at `path` has the build ID `buildId`. Reads with fixed buffers.
bool hasBuildId(const char* path, std::span<const std::byte> buildId) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t enoughForTheNotes = 1024;
  std::array<std::byte, enoughForTheNotes> notes{};
  const std::span<const std::byte> found = buildIdOfFile(fd, notes);
  close(fd);
  return !found.empty() && std::ranges::equal(found, buildId);
}

// The separate debug file of the executable's build ID, where the debug package puts it:
// /usr/lib/debug/.build-id/ab/cdef….debug, in `path`.
const char* debugFileOf(std::span<const std::byte> buildId, std::span<char, debugFileRoom> path) noexcept {
  constexpr std::string_view directory = "/usr/lib/debug/.build-id/";
  constexpr std::string_view suffix = ".debug";
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr unsigned bitsPerDigit = 4;
  constexpr unsigned lowDigit = 0xf;
  if (buildId.size() < 2 || directory.size() + (2 * buildId.size()) + 1 + suffix.size() + 1 > path.size())
    return nullptr;
  std::size_t used = 0;
  auto put = [&](std::string_view piece) { used += piece.copy(path.subspan(used).data(), piece.size()); };
  put(directory);
  bool first = true;
  for (const std::byte each : buildId) {
    const auto byte = std::to_integer<unsigned>(each);
    const std::array<char, 2> hex{digits.at(byte >> bitsPerDigit), digits.at(byte & lowDigit)};
    put({hex.data(), hex.size()});
    if (std::exchange(first, false)) put("/");
  }
  put(suffix);
  put({"\0", 1});
  return path.data();
}

// The file that libbacktrace reads for the running executable, as its build ID tells: the separate
// debug file where the debug package is installed, else /proc/self/exe, or else the name the
// executable was started by (ld.so started it, and /proc/self/exe is ld.so). libbacktrace takes the
// symbols of the file it is given alone, and not those of the debug file that it finds for it: given
// the executable, it would name the frames with the debug information's short names ("run"), and a
// function without any (_start) not at all, where the symbols of the executable's MiniDebugInfo name
// them in full once no debug file is installed. Given the debug file, it has both. Null where no file is
// the executable's (no /proc, a file replaced since the start) or the executable has no build ID: then
// no file is read at all, as another file's debug information would name the wrong functions. The
// dynamic linker's list gives the executable no name, however it was started; started through ld.so,
// its argv[0] is the first argument ld.so was given.
const char* ownFile() noexcept {
  const std::span<const std::byte> buildId = runningBuildId();
  if (buildId.empty()) return nullptr;
  const std::array<const char*, 3> candidates{debugFileOf(buildId, state.debugFile), "/proc/self/exe",
                                              program_invocation_name};
  const auto* const own = std::ranges::find_if(candidates, [&](const char* candidate) {
    return candidate != nullptr && *candidate != '\0' && hasBuildId(candidate, buildId);
  });
  return own != candidates.end() ? *own : nullptr;
}

// libbacktrace's view of the executable (support/state.hpp), made on first use; null where there is
// no file of the executable's or libbacktrace could not map the memory for it, and then the frames
// are told without it. Only the thread that writes the report tells frames.
backtrace_state* backtraceState() noexcept {
  if (!std::exchange(state.backtraceMade, true)) {
    if (const char* const file = ownFile(); file != nullptr)
      state.backtrace = backtrace_create_state(file, 0, nullptr, nullptr);
  }
  return state.backtrace;
}

// A frame as the debug information tells it; an inlined call gives one per level.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

// What the demangler may take of the stack for each byte of a mangled name: its recursion follows the
// name's nesting, and a name nested as deep as it demangles at all (250 levels of templates, 1 KiB
// mangled) took up to 237 bytes of stack a byte on x86-64, 234 KiB in all, more than the stack that
// a report may run on has left. Besides it, what the naming around it takes meanwhile.
constexpr std::size_t demanglingStackPerByte = 256;
constexpr std::size_t besidesTheDemangler = std::size_t{16} * 1024;

}  // namespace

std::size_t alternateStackLeft() noexcept {
  stack_t current{};
  if (syscall(SYS_sigaltstack, nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) == 0)
    return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));  // NOLINT(*-reinterpret-cast)
  const auto bottom = reinterpret_cast<std::uintptr_t>(current.ss_sp);             // NOLINT(*-reinterpret-cast)
  return here > bottom ? here - bottom : 0;
}

namespace {

// `name` demangled; as it stands where it is no mangled name, or where demangling it might take more
// of the stack than is left (a name nested hundreds of levels deep, on a stack of a library's own).
std::string demangled(const char* name) {
  if (name == nullptr) return {};
  if ((std::strlen(name) * demanglingStackPerByte) + besidesTheDemangler > alternateStackLeft()) return name;
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// What libbacktrace's callbacks fill in. They are called from libbacktrace's C frames, which nothing
// may unwind through: memory that runs out there is noted, and the bad_alloc thrown once libbacktrace
// has returned.
struct Told {
  std::vector<Frame> frames;
  std::string symbol;
  bool outOfMemory = false;
};

int addFrame(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function) noexcept {
  Told& told = *static_cast<Told*>(data);
  try {
    told.frames.push_back(
        {.function = demangled(function), .file = file != nullptr ? std::string(file) : std::string(), .line = line});
    return 0;
  } catch (const std::bad_alloc&) {
    told.outOfMemory = true;
    return 1;
  }
}

void setSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
               std::uintptr_t /*size*/) noexcept {
  Told& told = *static_cast<Told*>(data);
  try {
    told.symbol = demangled(symbol);
  } catch (const std::bad_alloc&) {
    told.outOfMemory = true;
  }
}

void ignoreError(void* /*data*/, const char* /*message*/, int /*error*/) {}

// The frames of one return address: those of the debug information, innermost inlined call first, or
// else the symbol that holds the address.
std::vector<Frame> framesAt(std::uintptr_t pc, const Dl_info& object) {
  Told told;
  if (backtrace_state* const known = backtraceState(); known != nullptr) {
    backtrace_pcinfo(known, pc, addFrame, ignoreError, &told);
    // The function that holds the address is the outermost frame. Its symbol, where there is one, names
    // it in full, where the debug information may give only "TestBody" for a member function.
    if (!told.outOfMemory) backtrace_syminfo(known, pc, setSymbol, ignoreError, &told);
    if (told.outOfMemory) throw std::bad_alloc();
  }
  std::vector<Frame>& frames = told.frames;
  std::erase_if(frames, [](const Frame& frame) { return frame.function.empty() && frame.file.empty(); });
  // Outside the executable, or without libbacktrace: the dynamic symbol that holds the address.
  std::string& symbol = told.symbol;
  if (symbol.empty() && object.dli_saddr != nullptr) symbol = demangled(object.dli_sname);
  if (frames.empty()) return {Frame{.function = symbol, .file = {}, .line = 0}};
  if (!symbol.empty()) frames.back().function = symbol;
  return frames;
}

// The object that holds `pc` and the dynamic symbol that does, where either is known.
Dl_info objectOf(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return {};  // NOLINT(*-reinterpret-cast,*-no-int-to-ptr)
  return info;
}

// Text of fixed room, put together without memory of its own.
class FixedText {
 public:
  void add(std::string_view piece) noexcept {
    const std::span<char> rest = std::span(text_).subspan(used_);
    used_ += piece.copy(rest.data(), rest.size());
  }
  void hex(std::uintptr_t value) noexcept {
    std::array<char, std::numeric_limits<std::uintptr_t>::digits / 4> digits{};
    const std::to_chars_result end =
        std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), value, 16);
    add("0x");
    add(std::string_view(digits.data(), end.ptr));
  }
  // A frame's number as the trace shows it: " 3# ", "12# ".
  void number(int value) noexcept {
    std::array<char, std::numeric_limits<int>::digits10 + 1> digits{};
    const std::to_chars_result end =
        std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), value);
    if (end.ptr - digits.data() < 2) add(" ");
    add(std::string_view(digits.data(), end.ptr));
    add("# ");
  }
  [[nodiscard]] std::string_view view() const noexcept { return {text_.data(), used_}; }

 private:
  static constexpr std::size_t room = 4096;  // for any line of a frame
  std::array<char, room> text_{};
  std::size_t used_ = 0;
};

// The unwinder's own walk, which needs no state of libbacktrace's and no memory. Frames are left out
// while `skip` is above 0, or, with `fromInterrupted`, up to the frame that a signal interrupted: the
// one whose address is that of an instruction not yet run rather than a return address, which is
// kept only with `keepInterrupted`.
struct Walk {
  Trace* into = nullptr;
  int skip = 0;
  bool fromInterrupted = false;
  bool keepInterrupted = false;
  // The interrupted frame's address is the return address of a call through a bad pointer, which
  // Trace::ofSignal has put there.
  bool interruptedReturns = false;
};

}  // namespace

bool Trace::add(std::uintptr_t pc) noexcept {
  if (count_ == pcs_.size()) return false;
  *std::next(pcs_.begin(), static_cast<std::ptrdiff_t>(count_++)) = pc;
  return true;
}

namespace {

_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk.fromInterrupted) {
    if (beforeInstruction == 0) return _URC_NO_REASON;
    walk.fromInterrupted = false;
    if (!walk.keepInterrupted) return _URC_NO_REASON;
    if (walk.interruptedReturns) --pc;
  } else if (beforeInstruction == 0) {
    // A return address: the call is the instruction before it, as libbacktrace counts too.
    --pc;
  }
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  return walk.into->add(pc) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The interrupted instruction in a signal's context, and the step back to the caller of a call
// through a bad pointer: where the call left its return address (on the stack, or in the link
// register), the context is made to look as if that return had been made, so that the unwinder, which
// reads the registers of the signal's frame from the context, goes on from there. The handler never
// returns into the context it changes. The pc is put one byte before the return address, inside the
// call: a call that never returns is its function's last instruction, and its return address is past
// the function's end, where the unwinder, which takes a signal frame's pc as it stands, would find the
// next function's rules or none and end the walk there. On a processor not listed, the unwinder alone
// finds the interrupted frame.
#if defined(__x86_64__) || defined(__i386__)
// The call pushed its return address: the return pops it.
#ifdef __x86_64__
constexpr int pcRegister = REG_RIP;
constexpr int stackRegister = REG_RSP;
#else
constexpr int pcRegister = REG_EIP;
constexpr int stackRegister = REG_ESP;
#endif
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) {
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[pcRegister]);
}
void returnFromBadCall(ucontext_t& context) {
  greg_t& stack = context.uc_mcontext.gregs[stackRegister];
  std::uintptr_t ret = 0;
  std::memcpy(&ret, reinterpret_cast<const void*>(stack), sizeof ret);  // NOLINT(*-reinterpret-cast,*-no-int-to-ptr)
  context.uc_mcontext.gregs[pcRegister] = static_cast<greg_t>(ret - 1);
  stack += static_cast<greg_t>(sizeof ret);
}
#elifdef __aarch64__
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) { return context.uc_mcontext.pc; }
void returnFromBadCall(ucontext_t& context) { context.uc_mcontext.pc = context.uc_mcontext.regs[30] - 1; }
#elifdef __arm__
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) { return context.uc_mcontext.arm_pc; }
// The link register's low bit is the Thumb state: the pc is left at the return address, and the
// frame's address is stepped back in the walk alone.
void returnFromBadCall(ucontext_t& context) { context.uc_mcontext.arm_pc = context.uc_mcontext.arm_lr; }
#elifdef __powerpc64__
constexpr bool knowsTheContext = true;
constexpr int nip = 32;   // PT_NIP
constexpr int link = 36;  // PT_LNK
std::uintptr_t interruptedPc(const ucontext_t& context) { return context.uc_mcontext.gp_regs[nip]; }
void returnFromBadCall(ucontext_t& context) {
  context.uc_mcontext.gp_regs[nip] = context.uc_mcontext.gp_regs[link] - 1;
}
#elifdef __s390x__
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) { return context.uc_mcontext.psw.addr; }
void returnFromBadCall(ucontext_t& context) { context.uc_mcontext.psw.addr = context.uc_mcontext.gregs[14] - 1; }
#elifdef __mips__
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) { return static_cast<std::uintptr_t>(context.uc_mcontext.pc); }
void returnFromBadCall(ucontext_t& context) { context.uc_mcontext.pc = context.uc_mcontext.gregs[31] - 1; }
#elifdef __riscv
constexpr bool knowsTheContext = true;
std::uintptr_t interruptedPc(const ucontext_t& context) { return context.uc_mcontext.__gregs[REG_PC]; }
void returnFromBadCall(ucontext_t& context) {
  context.uc_mcontext.__gregs[REG_PC] = context.uc_mcontext.__gregs[REG_RA] - 1;
}
#else
constexpr bool knowsTheContext = false;
std::uintptr_t interruptedPc(const ucontext_t& /*context*/) { return 0; }
void returnFromBadCall(ucontext_t& /*context*/) {}
#endif

#ifdef __arm__
constexpr bool returnsPastTheCall = true;
#else
constexpr bool returnsPastTheCall = false;
#endif

// Whether `pc` lies in an object that the dynamic linker loaded: code the unwinder can read.
bool inAnObject(std::uintptr_t pc) noexcept {
  dl_find_object found{};
  return _dl_find_object(reinterpret_cast<void*>(pc), &found) == 0;  // NOLINT(*-reinterpret-cast,*-no-int-to-ptr)
}

}  // namespace

[[gnu::noinline]] Trace Trace::here(int skip) noexcept {
  Trace trace;
  // This frame is not part of the path.
  Walk walk{.into = &trace, .skip = skip + 1};
  _Unwind_Backtrace(step, &walk);
  return trace;
}

bool copyIfReadable(void* into, const void* from, std::size_t size) noexcept {
  const int callersErrno = errno;
  iovec local{.iov_base = into, .iov_len = size};
  iovec remote{.iov_base = const_cast<void*>(from), .iov_len = size};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  const bool unreadable = copied >= 0 || errno == EFAULT;
  errno = callersErrno;
  if (unreadable) return std::cmp_equal(copied, size);
  std::memcpy(into, from, size);
  return true;
}

namespace {

// The pc of the frame that the signal interrupted, as the unwinder finds it: the first frame whose
// address is that of an instruction not yet run, past the handler's (its sigreturn frame's registers,
// which the kernel saved); 0 where the walk finds none.
_Unwind_Reason_Code findTheInterrupted(_Unwind_Context* context, void* data) {
  int beforeInstruction = 0;
  const std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (beforeInstruction == 0) return _URC_NO_REASON;
  *static_cast<std::uintptr_t*>(data) = pc;
  // Any answer but _URC_NO_REASON ends the walk; ARM's unwinder has no _URC_NORMAL_STOP.
  return _URC_END_OF_STACK;
}

// Whether `context` is the signal's own: readable, linked to no other context, on the stack the handler
// runs on above the handler's frames, where the kernel put it (within the alternate stack, where the handler runs on
// one), and, where the unwinder finds the interrupted frame, with that frame's pc (up to the lowest bit, which ARM's
// Thumb code may keep in one of them). The unwinder is not asked where the context's pc is in no object: it would read
// the instructions there, as it does after a call through a bad pointer.
bool isTheSignalsContext(const void* context) noexcept {
  ucontext_t copy{};
  if (!copyIfReadable(&copy, context, sizeof copy)) return false;
  // The kernel links no context to a signal's own: bytes that only lie where one would are no context.
  if (copy.uc_link != nullptr) return false;
  const auto where = reinterpret_cast<std::uintptr_t>(context);                    // NOLINT(*-reinterpret-cast)
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));  // NOLINT(*-reinterpret-cast)
  if (where < here) return false;
  stack_t alternate{};
  if (syscall(SYS_sigaltstack, nullptr, &alternate) == 0 && (alternate.ss_flags & SS_ONSTACK) != 0 &&
      where >= reinterpret_cast<std::uintptr_t>(alternate.ss_sp) + alternate.ss_size)  // NOLINT(*-reinterpret-cast)
    return false;
  const std::uintptr_t pc = interruptedPc(copy);
  if (!inAnObject(pc)) return true;
  std::uintptr_t found = 0;
  _Unwind_Backtrace(findTheInterrupted, &found);
  return found == 0 || (found >> 1U) == (pc >> 1U);
}

}  // namespace

std::uintptr_t interruptedInstruction(const void* context) noexcept {
  if (!knowsTheContext || context == nullptr) return 0;
  return interruptedPc(*static_cast<const ucontext_t*>(context));
}

const void* objectHolding(const void* address) noexcept {
  dl_find_object found{};
  return _dl_find_object(const_cast<void*>(address), &found) == 0 ? found.dlfo_link_map : nullptr;  // NOLINT
}

[[gnu::noinline]] void Trace::ofSignal(void* context, Trace& into) noexcept {
  into.count_ = 0;
  Walk walk{.into = &into, .fromInterrupted = true, .keepInterrupted = true};
  if (knowsTheContext && context != nullptr && isTheSignalsContext(context)) {
    ucontext_t& interrupted = *static_cast<ucontext_t*>(context);
    const std::uintptr_t pc = interruptedPc(interrupted);
    into.add(pc);
    walk.keepInterrupted = false;
    if (!inAnObject(pc)) {
      // The unwinder would read the instructions at the bad address, and fault again: it goes on
      // from the return address instead, or not at all.
      returnFromBadCall(interrupted);
      if (!inAnObject(interruptedPc(interrupted))) return;
      walk.keepInterrupted = true;
      walk.interruptedReturns = returnsPastTheCall;
    }
  }
  _Unwind_Backtrace(step, &walk);
}

namespace {

// A frame's line without a name, " 3# ?? in module(+0x1a2b)", or " 3# 0x10" for an address in no
// object: put together without memory or a lock.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an address and a frame's number
FixedText addressLine(std::uintptr_t pc, int number) noexcept {
  FixedText line;
  line.number(number);
  dl_find_object found{};
  // NOLINTNEXTLINE(*-reinterpret-cast,*-no-int-to-ptr)
  if (_dl_find_object(reinterpret_cast<void*>(pc), &found) == 0 && found.dlfo_link_map != nullptr) {
    const char* const name = found.dlfo_link_map->l_name;
    line.add("?? in ");
    // The executable has no name of its own in the dynamic linker's list: the one it was started by.
    line.add(name != nullptr && *name != '\0' ? name : program_invocation_name);
    line.add("(+");
    line.hex(pc - found.dlfo_link_map->l_addr);
    line.add(")");
  } else {
    line.hex(pc);
  }
  line.add("\n");
  return line;
}

}  // namespace

std::string Trace::framesText(std::uintptr_t pc, int& number) {
  std::string lines;
  const Dl_info object = objectOf(pc);
  const std::string module = object.dli_fname != nullptr ? object.dli_fname : "";
  if (module.empty() && number == 0) {
    // The interrupted instruction of a call through a bad pointer, in no object at all.
    FixedText address;
    address.number(number++);
    address.hex(pc);
    address.add("\n");
    return std::string(address.view());
  }
  for (const Frame& frame : framesAt(pc, object)) {
    if (frame.function.empty() && frame.file.empty() && module.empty()) continue;  // the outermost, unknown
    const std::string index = std::to_string(number++);
    lines += std::string(index.size() < 2 ? 2 - index.size() : 0, ' ') + index + "# ";
    lines += frame.function.empty() ? std::string("??") : frame.function;
    if (!frame.file.empty()) {
      // A file of the build directory's own level reads "./main.cpp": the same path as "main.cpp".
      const std::string_view file = std::string_view(frame.file).starts_with("./")
                                        ? std::string_view(frame.file).substr(2)
                                        : std::string_view(frame.file);
      lines += " at " + std::string(file) + ":" + std::to_string(frame.line);
    } else if (!module.empty()) {
      lines += " in " + module;
      // Where nothing names the function, the offset in its object, for addr2line.
      if (frame.function.empty() && object.dli_fbase != nullptr) {
        FixedText offset;
        offset.hex(pc - reinterpret_cast<std::uintptr_t>(object.dli_fbase));  // NOLINT(*-reinterpret-cast)
        lines += "(+" + std::string(offset.view()) + ")";
      }
    }
    lines += '\n';
  }
  return lines;
}

std::string Trace::text() const {
  std::string text;
  int number = 0;
  for (std::size_t i = 0; i < count_; ++i) text += framesText(pcs_.at(i), number);
  return text;
}

void Trace::write(int fd, std::string_view before) const noexcept {
  int number = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uintptr_t pc = pcs_.at(i);
    bool told = false;
    try {
      int next = number;
      const std::string lines = framesText(pc, next);
      if (!lines.empty()) {
        writeAll(fd, {std::exchange(before, {}), lines}, BrokenPipe::ignore);
        number = next;
        told = true;
      }
    } catch (const std::bad_alloc&) {
      told = false;  // not enough memory to tell these frames; the next address may need less
    }
    if (told) continue;
    // A frame that cannot be named keeps its number and its line of the addresses, so that both blocks
    // have the same frames in the same order.
    const FixedText line = addressLine(pc, number++);
    writeAll(fd, {std::exchange(before, {}), line.view()}, BrokenPipe::ignore);
  }
}

void Trace::writeAddresses(int fd) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    const FixedText line = addressLine(pcs_.at(i), static_cast<int>(i));
    writeAll(fd, line.view(), BrokenPipe::ignore);
  }
}

}  // namespace support
