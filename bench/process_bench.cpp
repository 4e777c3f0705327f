// Starting a child as shipped (run_process: fork, descriptors closed, death
// signal armed, both output pipes drained) against the floor of a bare
// posix_spawnp + waitpid of the same program with no pipes, alternated in
// one loop. The argument is resident memory the parent holds (MiB), since a
// fork copies the page tables of a large server.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/process/run.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double floor_spawn_seconds() {
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  const auto t = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double run_process_seconds() {
  const auto t = Clock::now();
  auto r = orvo::core::run_process({"true"});
  benchmark::DoNotOptimize(r);
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_RunProcessAgainstSpawnFloor(benchmark::State& state) {
  std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) << 20);
  std::memset(ballast.data(), 1, ballast.size());  // resident, not just reserved
  double ours = 0, floor = 0;
  for (auto _ : state) {
    ours += run_process_seconds();
    floor += floor_spawn_seconds();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_process_us"] = ours / n * 1e6;
  state.counters["floor_us"] = floor / n * 1e6;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(BM_RunProcessAgainstSpawnFloor)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
