#include "support/trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <array>
#include <charconv>
#include <cstdlib>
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
  struct Only {
    int (*callback)(dl_phdr_info*, std::size_t, void*);
    void* data;
  } only{.callback = callback, .data = data};
  return __real_dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* each) {
        // The executable is the object without a name, listed first.
        const Only& theirs = *static_cast<Only*>(each);
        return info->dlpi_name == nullptr || *info->dlpi_name == '\0' ? theirs.callback(info, size, theirs.data) : 0;
      },
      &only);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
}

namespace support {
namespace {

// libbacktrace's view of the executable (support/state.hpp), made on first use; null where
// libbacktrace could not map the memory for it, and then the frames are told without it. Only the
// thread that writes the report tells frames.
backtrace_state* backtraceState() noexcept {
  if (!std::exchange(state.backtraceMade, true)) state.backtrace = backtrace_create_state(nullptr, 0, nullptr, nullptr);
  return state.backtrace;
}

// A frame as the debug information tells it; an inlined call gives one per level.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

std::string demangled(const char* name) {
  if (name == nullptr) return {};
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

// The unwinder's own walk, which needs no state of libbacktrace's and no memory. Frames are left out
// while `skip` is above 0, or, with `fromInterrupted`, up to the frame that a signal interrupted: the
// one whose address is that of an instruction not yet run rather than a return address.
struct Walk {
  std::span<std::uintptr_t> pcs;
  std::size_t count;
  int skip;
  bool fromInterrupted;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk.fromInterrupted) {
    if (beforeInstruction == 0) return _URC_NO_REASON;
    walk.fromInterrupted = false;
  } else if (beforeInstruction == 0) {
    // A return address: the call is the instruction before it, as libbacktrace counts too.
    --pc;
  }
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  if (walk.count == walk.pcs.size()) return _URC_END_OF_STACK;
  *std::next(walk.pcs.begin(), static_cast<std::ptrdiff_t>(walk.count++)) = pc;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] Trace Trace::here(int skip) noexcept {
  Trace trace;
  // This frame is not part of the path.
  Walk walk{.pcs = trace.pcs_, .count = 0, .skip = skip + 1, .fromInterrupted = false};
  _Unwind_Backtrace(step, &walk);
  trace.count_ = walk.count;
  return trace;
}

[[gnu::noinline]] Trace Trace::ofInterrupted() noexcept {
  Trace trace;
  Walk walk{.pcs = trace.pcs_, .count = 0, .skip = 0, .fromInterrupted = true};
  _Unwind_Backtrace(step, &walk);
  // An unwinder that could not step through the signal's frame: the whole path rather than none.
  if (walk.count == 0) {
    walk = {.pcs = trace.pcs_, .count = 0, .skip = 1, .fromInterrupted = false};
    _Unwind_Backtrace(step, &walk);
  }
  trace.count_ = walk.count;
  return trace;
}

std::string Trace::framesText(std::uintptr_t pc, int& number) {
  std::string lines;
  const Dl_info object = objectOf(pc);
  const std::string module = object.dli_fname != nullptr ? object.dli_fname : "";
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
        std::array<char, 2 * sizeof(std::uintptr_t)> digits{};
        const std::uintptr_t offset =
            pc - reinterpret_cast<std::uintptr_t>(object.dli_fbase);  // NOLINT(*-reinterpret-cast)
        const std::to_chars_result end =
            std::to_chars(std::to_address(digits.begin()), std::to_address(digits.end()), offset, 16);
        lines += "(+0x" + std::string(digits.data(), end.ptr) + ")";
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

void Trace::write(int fd) const noexcept {
  int number = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uintptr_t pc = pcs_.at(i);
    try {
      int next = number;
      writeAll(fd, framesText(pc, next), BrokenPipe::ignore);
      number = next;
    } catch (const std::bad_alloc&) {
      continue;  // not enough memory to tell these frames: on to the next address, which may need less
    }
  }
}

}  // namespace support
