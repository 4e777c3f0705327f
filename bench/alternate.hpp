// Two or more sides of one comparison measured in the same run: each round
// runs every side once, and the order rotates from round to round, so a
// side neither always warms what the next one uses nor always meets the
// machine in the same state. A ratio is only taken between sides measured
// this way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

namespace orvo::bench {

struct Side {
  std::string name;
  // One measured unit of work; false stops the run as failed.
  std::function<bool()> run;
  // Untimed work before each run (dropping a cache for a cold run).
  std::function<void()> prepare{};
  std::vector<double> seconds{};  // one entry a round
};

// Runs `rounds` rounds; false when a side failed. `first_round` numbers the
// first of them, so that a benchmark calling this once an iteration, with
// its iteration's number, goes on rotating the order.
inline bool alternate(std::vector<Side>& sides, std::size_t rounds, std::size_t first_round = 0) {
  using Clock = std::chrono::steady_clock;
  for (std::size_t r = first_round; r < first_round + rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(r + k) % sides.size()];
      if (side.prepare) side.prepare();
      const auto t0 = Clock::now();
      if (!side.run()) return false;
      side.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  return true;
}

// The thread limit of a benchmark whose state.range(0) is the most worker
// threads its parallel work may use (0: all); kept for as long as the
// returned value lives.
inline std::optional<tbb::global_control> thread_limit(const benchmark::State& state) {
  if (state.range(0) <= 0) return std::nullopt;
  return std::optional<tbb::global_control>(std::in_place, tbb::global_control::max_allowed_parallelism,
                                            static_cast<std::size_t>(state.range(0)));
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double total(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// Counters "<name>_ms" (the median round over the `units` of work a round
// does: one call's time when a round makes `units` calls) for every side, and
// "<name>_over_<floor>" (ratio of the totals) for every side against `floor`.
inline void report(benchmark::State& state, const std::vector<Side>& sides, const std::string& floor,
                   double units = 1) {
  const auto base = std::find_if(sides.begin(), sides.end(), [&](const Side& s) { return s.name == floor; });
  for (const Side& s : sides) {
    state.counters[s.name + "_ms"] = median(s.seconds) * 1000.0 / units;
    if (base != sides.end() && &s != &*base && total(base->seconds) > 0)
      state.counters[s.name + "_over_" + floor] = total(s.seconds) / total(base->seconds);
  }
}

// Counters "<name>_median_ms", "<name>_min_ms" and "<name>_max_ms" over
// one time a round, each over the `units` of work a round does (its books,
// for a time a book): the median and the spread of the rounds.
inline void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& seconds,
                          double units = 1) {
  if (seconds.empty()) return;
  const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
  state.counters[name + "_median_ms"] = median(seconds) * 1000.0 / units;
  state.counters[name + "_min_ms"] = *lo * 1000.0 / units;
  state.counters[name + "_max_ms"] = *hi * 1000.0 / units;
}

}  // namespace orvo::bench
