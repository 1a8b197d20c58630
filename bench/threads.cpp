// The cost of a thread's start and end through quarnel's pthread_create, against the C library's own:
// threads made and joined one at a time, and many alive at once then joined, with the mappings each of
// those adds. The program installs quarnel's handler as quarnel does; its pthread_create is quarnel's.
//
// Usage: threads [--libc] [COUNT]   (1000 threads; --libc: the C library's pthread_create)
// Prints: "<who> one at a time: N us a thread; COUNT alive: M ms to make and join; K mappings a thread".

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fatal.hpp"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> go{false};

void* nothing(void* /*unused*/) { return nullptr; }

void* waitForGo(void* /*unused*/) {
  go.wait(false);
  return nullptr;
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  support::reportFatalSignals();
  bool libc = false;
  int count = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--libc") {
      libc = true;
    } else {
      count = std::atoi(argv[i]);
    }
  }
  const Create create = libc ? reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create")) : pthread_create;  // NOLINT
  using Clock = std::chrono::steady_clock;
  // Warm: the first thread looks the C library's function up.
  pthread_t warm{};
  create(&warm, nullptr, nothing, nullptr);
  pthread_join(warm, nullptr);

  auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    pthread_t thread{};
    if (create(&thread, nullptr, nothing, nullptr) != 0) return 1;
    pthread_join(thread, nullptr);
  }
  const double oneAtATime = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / count;

  std::vector<pthread_t> threads(static_cast<std::size_t>(count));
  const std::size_t before = mappings();
  go.store(false);
  started = Clock::now();
  for (pthread_t& thread : threads)
    if (create(&thread, nullptr, waitForGo, nullptr) != 0) return 1;
  const std::size_t during = mappings();
  go.store(true);
  go.notify_all();
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  const double alive = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::printf("%s one at a time: %.1f us a thread; %d alive: %.1f ms to make and join; %.2f mappings a thread\n",
              libc ? "C library" : "quarnel", oneAtATime, count, alive, static_cast<double>(during - before) / count);
  return 0;
}
