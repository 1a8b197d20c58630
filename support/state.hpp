#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "support/fatal.hpp"

struct backtrace_state;

// The support layer's mutable state, all of it: how a failure ends the run, and what the report needs.
// Any other mutable global of the layer is a bug. The program's only other mutable state is the
// windowing layer's (windowing/state.hpp) and the loader's table of addresses (gl/loader.cpp).
namespace support {

// Room for what an abort's report adds, its NUL included.
inline constexpr std::size_t abortExplanationRoom = 512;

struct State {
  // Where the run is (stage, enter): changed by the main thread alone, read by every thread and by
  // the handlers of Xlib's callbacks and of fatal signals.
  std::atomic<Stage> stage{Stage::running};
  // The thread writing the panic report, 0 while none is: taken once, by the first thread that
  // reports, and never given back, as the process ends after the report.
  std::atomic<pid_t> reporter{0};
  // What the report of a SIGABRT adds (explainAborts), NUL-terminated: written on the main thread
  // before anything it explains can happen, read by the signal handler.
  std::array<char, abortExplanationRoom> abortExplanation{};
  // libbacktrace's view of the executable, made by the first trace that is told (trace.cpp); null
  // until then, and where libbacktrace could not map the memory for it. Never freed: libbacktrace
  // has no way to, and it lives only on the way to the exit.
  backtrace_state* backtrace = nullptr;
  bool backtraceMade = false;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the one state of the layer
extern constinit State state;

}  // namespace support
