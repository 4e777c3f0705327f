// Collection run throughput against the local stand-in provider.
//
// Full run: 1,000 generated pages, eight categories, a fixed 50 ms reply
// delay and 20 pages in flight; the ideal is pages x 8 x 50 ms / 20 = 20 s.
// Unchanged re-run: the same pages with nothing to do (hash, read, compare).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/fs/atomic_write.hpp"
#include "library/ai/collection_run.hpp"
#include "peers/llm/llm_lite_process.hpp"

namespace {

namespace fs = std::filesystem;
using orvo::library::Category;
using orvo::library::ProcessorOptions;

constexpr int kPages = 1000;
// Used both as the provider's reply delay and in the ideal time, so the two cannot drift apart.
constexpr int kDelayMs = 50;
constexpr std::size_t kConcurrency = 20;

// orvo_llm_lite on a free loopback port, stopped with SIGTERM at the end.
class LlmLite {
 public:
  LlmLite() {
    auto p = orvo::peers::LlmLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_llm_lite",
                                                {"--base-path", "/openai/v1", "--delay-ms", std::to_string(kDelayMs)});
    if (p.ok()) process_ = std::move(p).value();
  }
  // 0 stands for a provider that did not start; both benchmarks test for it and skip.
  int port() const { return process_ ? process_->port() : 0; }

 private:
  std::unique_ptr<orvo::peers::LlmLiteProcess> process_;
};

// Standard output goes to /dev/null while a run prints its 1,000 lines.
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered must leave before the descriptor is switched, or it would end up in
    // /dev/null. Redirecting the descriptor itself also covers output that bypasses stdio.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    // Flushed while the descriptor still points at /dev/null; otherwise the run's buffered lines
    // would appear in the benchmark report.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

fs::path make_collection() {
  const fs::path dir = fs::temp_directory_path() / ("pageai_bench_" + std::to_string(::getpid()));
  // The process id keeps concurrent benchmark processes apart, and a leftover directory from an
  // earlier process with the same id is cleared first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  (void)orvo::core::write_file_atomic(dir / ".collection", "");
  for (int i = 0; i < kPages; ++i) {
    std::string text = "# Page " + std::to_string(i) + "\n\n";
    for (int s = 0; s < 20; ++s) {
      text += "Sentence " + std::to_string(s) + " of page " + std::to_string(i) +
              " describes the product roadmap, the pricing and the team.\n";
    }
    (void)orvo::core::write_file_atomic(dir / ("page_" + std::to_string(i) + ".md"), text);
  }
  return dir;
}

// Member order matters: llm is declared before dir, so the provider is started before the pages
// are written and its port is known when the constructor body builds the URL. The destructor
// removes the pages first, then llm is destroyed.
struct Fixture {
  Fixture() : dir(make_collection()) {
    const std::string url = "http://127.0.0.1:" + std::to_string(llm.port()) + "/openai/v1";
    ::setenv("GROQ_API_KEY", "bench-key", 1);
    ::setenv("GROQ_BASE_URL", url.c_str(), 1);
    // Keys inherited from the caller's environment are dropped, leaving the local one set above.
    for (const char* v : {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY"}) ::unsetenv(v);
  }
  ~Fixture() { fs::remove_all(dir); }
  LlmLite llm;
  fs::path dir;
};

// Built on first use and shared by both benchmarks, so metadata written by the full run is still
// there for the re-run.
Fixture& fixture() {
  static Fixture f;
  return f;
}

ProcessorOptions bench_options(bool force) {
  ProcessorOptions o;
  o.concurrency = kConcurrency;
  o.force = force;
  return o;
}

void BM_FullRun(benchmark::State& state) {
  auto& f = fixture();
  if (f.llm.port() == 0) {
    state.SkipWithError("orvo_llm_lite did not start");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      QuietStdout quiet;
      // Forced, so every page counts as work even if it already has metadata; anything other than
      // 1,000 processed pages marks the benchmark as failed.
      auto stats = orvo::library::process_collections(f.dir, bench_options(true));
      if (!stats.ok() || stats->processed != kPages) state.SkipWithError("run did not process every page");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  // 1,000 x 8 x 50 / 1,000 / 20 = 20 seconds. A run of 23 seconds would give over_ideal_pct = 15.
  const double ideal = kPages * 8.0 * kDelayMs / 1000.0 / kConcurrency;
  state.counters["wall_s"] = seconds;
  state.counters["ideal_s"] = ideal;
  state.counters["over_ideal_pct"] = (seconds / ideal - 1.0) * 100.0;
}
// A single iteration, so the `seconds` used for the counters is the whole measurement.
BENCHMARK(BM_FullRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UnchangedRerun(benchmark::State& state) {
  auto& f = fixture();
  if (f.llm.port() == 0) {
    state.SkipWithError("orvo_llm_lite did not start");
    return;
  }
  {
    // Make sure every page has its metadata (the full run may not have run).
    QuietStdout quiet;
    (void)orvo::library::process_collections(f.dir, bench_options(false));
  }
  for (auto _ : state) {
    QuietStdout quiet;
    // Not forced, so pages whose metadata is current are skipped; the check below makes sure that
    // no page was processed again and slipped into the timing.
    auto stats = orvo::library::process_collections(f.dir, bench_options(false));
    if (!stats.ok() || stats->unchanged != kPages) state.SkipWithError("pages were not unchanged");
  }
  // The rate counter divides by elapsed time: 10 iterations in 2 seconds would show 5,000 pages
  // per second.
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(kPages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnchangedRerun)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
