#include "support/trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include "support/output.hpp"

namespace support {
namespace {

// libbacktrace's view of the executable and the libraries it loaded, read on first use. It is never
// freed: libbacktrace has no way to, and it lives only on the way to the exit.
backtrace_state* state() noexcept {
  // libbacktrace writes its caches through the pointer.
  static backtrace_state* const made =  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
      backtrace_create_state(nullptr, 0, nullptr, nullptr);
  return made;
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

int addFrame(void* data, std::uintptr_t /*pc*/, const char* file, int line, const char* function) {
  static_cast<std::vector<Frame>*>(data)->push_back(
      {.function = demangled(function), .file = file != nullptr ? std::string(file) : std::string(), .line = line});
  return 0;
}

void setSymbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
               std::uintptr_t /*size*/) {
  *static_cast<std::string*>(data) = demangled(symbol);
}

void ignoreError(void* /*data*/, const char* /*message*/, int /*error*/) {}

// The frames of one return address: those of the debug information, innermost inlined call first, or
// else the symbol that holds the address.
std::vector<Frame> framesAt(std::uintptr_t pc) {
  std::vector<Frame> frames;
  backtrace_pcinfo(state(), pc, addFrame, ignoreError, &frames);
  std::erase_if(frames, [](const Frame& frame) { return frame.function.empty() && frame.file.empty(); });
  // The function that holds the address is the outermost frame. Its symbol, where there is one, names it
  // in full, where the debug information may give only "TestBody" for a member function.
  std::string symbol;
  backtrace_syminfo(state(), pc, setSymbol, ignoreError, &symbol);
  if (frames.empty()) return {Frame{.function = symbol, .file = {}, .line = 0}};
  if (!symbol.empty()) frames.back().function = symbol;
  return frames;
}

std::string moduleOf(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return {};  // NOLINT
  return info.dli_fname;
}

}  // namespace

[[gnu::noinline]] Trace Trace::here(int skip) noexcept {
  Trace trace;
  try {
    constexpr std::size_t deepEnough = 64;  // to show where the run was
    trace.pcs_.reserve(deepEnough);
    // This frame is not part of the path.
    backtrace_simple(
        state(), skip + 1,
        [](void* data, std::uintptr_t pc) {
          auto& pcs = *static_cast<std::vector<std::uintptr_t>*>(data);
          if (pcs.size() == pcs.capacity()) return 1;
          pcs.push_back(pc);
          return 0;
        },
        ignoreError, &trace.pcs_);
  } catch (const std::bad_alloc&) {
    trace.pcs_.clear();  // no room for the addresses: an empty trace rather than a part of one
  }
  return trace;
}

std::string Trace::framesText(std::uintptr_t pc, int& number) {
  std::string lines;
  const std::string module = moduleOf(pc);
  for (const Frame& frame : framesAt(pc)) {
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
    }
    lines += '\n';
  }
  return lines;
}

std::string Trace::text() const {
  std::string text;
  int number = 0;
  for (const std::uintptr_t pc : pcs_) text += framesText(pc, number);
  return text;
}

void Trace::write(int fd) const noexcept {
  int number = 0;
  for (const std::uintptr_t pc : pcs_) {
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
