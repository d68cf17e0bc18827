// How long two cores take to hand a cache line back and forth:
// `core_round_trip A B` prints the round trip between cores A and B in
// nanoseconds. A threaded render shares each block's work between cores, so
// this is what every handover costs (bench/threads_by_core_pair.sh).
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

bool Pin(int core) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(core, &cpus);
  return pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: core_round_trip CORE CORE\n");
    return 2;
  }
  const int a = std::atoi(argv[1]);
  const int b = std::atoi(argv[2]);
  constexpr int kTrips = 200000;
  alignas(64) std::atomic<int> turn{0};
  std::atomic<bool> pinned{true};
  std::thread other([&] {
    if (!Pin(b)) pinned = false;
    for (int i = 0; i < kTrips; ++i) {
      while (turn.load(std::memory_order_acquire) != 1) {
      }
      turn.store(0, std::memory_order_release);
    }
  });
  if (!Pin(a)) pinned = false;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTrips; ++i) {
    turn.store(1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 0) {
    }
  }
  const auto end = std::chrono::steady_clock::now();
  other.join();
  if (!pinned) {
    std::fprintf(stderr, "core_round_trip: cannot run on cores %d and %d\n", a, b);
    return 1;
  }
  std::printf("%.0f\n", std::chrono::duration<double>(end - start).count() * 1e9 / kTrips);
  return 0;
}
