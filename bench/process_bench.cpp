// Starting a child as shipped (run_process: fork, descriptors closed, death
// signal armed, both output pipes drained) against the floor of a bare
// posix_spawnp + waitpid of the same program with no pipes, alternated in
// one loop, the order turning each iteration. The argument is resident
// memory the parent holds (MiB), since a fork copies the page tables of a
// large server.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alternate.hpp"
#include "core/process/run.hpp"

extern char** environ;

namespace {

bool floor_spawn() {
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

bool run_true() {
  auto r = orvo::core::run_process({"true"});
  benchmark::DoNotOptimize(r);
  return true;
}

void BM_RunProcessAgainstSpawnFloor(benchmark::State& state) {
  std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) << 20);
  std::memset(ballast.data(), 1, ballast.size());  // resident, not just reserved
  std::vector<orvo::bench::Side> sides = {{"run_process", run_true}, {"floor", floor_spawn}};
  std::size_t round = 0;
  for (auto _ : state) {
    if (!orvo::bench::alternate(sides, 1, round++)) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
  }
  const double ours = orvo::bench::total(sides[0].seconds);
  const double floor = orvo::bench::total(sides[1].seconds);
  const double n = static_cast<double>(state.iterations());
  state.counters["run_process_us"] = ours / n * 1e6;
  state.counters["floor_us"] = floor / n * 1e6;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(BM_RunProcessAgainstSpawnFloor)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
