// orvo_embedder_lite through the embedder client: search latency at 10,000
// and 100,000 documents of one namespace, index.add throughput, and the round
// trip of "health" over the socket.
//
// The service runs as a child process on a temporary socket and data
// directory for the whole run; the documents are synthetic Q&A texts over a
// fixed vocabulary, so every run sees the same data.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/process/run.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "openrpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace std::chrono_literals;

bool accepts(const std::string& path) { return openrpc::rpc_connect_unix(path).ok(); }

// The service for the whole run; stopped and its directory removed at exit.
class Service {
 public:
  static Service& get() {
    static Service s;
    return s;
  }
  const std::string& socket() const { return socket_; }
  embedder_sdk::EmbedderSdkClient& client() { return *client_; }

  ~Service() {
    client_.reset();
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Service() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_embedder_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    socket_ = (dir_ / "rpc.sock").string();
    const std::string bin = std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite";
    std::vector<std::string> args = {bin, "--socket", socket_, "--data-dir", (dir_ / "data").string()};
    auto child = core::ChildProcess::spawn(args);
    if (!child.ok()) std::abort();
    child_.emplace(std::move(child).value());
    for (int i = 0; i < 1000 && !accepts(socket_); ++i) std::this_thread::sleep_for(10ms);
    auto c = embedder_sdk::EmbedderSdkClient::connect(socket_);
    if (!c.ok()) std::abort();
    client_.emplace(std::move(c).value());
  }

  fs::path dir_;
  std::string socket_;
  std::optional<core::ChildProcess> child_;
  std::optional<embedder_sdk::EmbedderSdkClient> client_;
};

// A fixed vocabulary of 5000 pronounceable words, Zipf-like in use.
class Corpus {
 public:
  Corpus() : rng_(42) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vo", "xi", "ber", "dal",
                               "fen", "gor", "hul", "jin", "pra", "qua", "sti", "tro", "zen", "wil"};
    std::uniform_int_distribution<int> syl(0, 19), len(2, 4);
    while (words_.size() < 5000) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += syllables[syl(rng_)];
      words_.push_back(w);
    }
  }
  std::string text(int n_words) {
    std::string t = "Q:";
    for (int i = 0; i < n_words; ++i) {
      t += ' ';
      t += words_[pick()];
      if (i == n_words / 2) t += "?\nA:";
    }
    return t;
  }

 private:
  std::size_t pick() {
    // Squared uniform: common words are common, the tail is long.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return static_cast<std::size_t>(u * u * static_cast<double>(words_.size() - 1));
  }
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

embedder_sdk::IndexAddParams batch(Corpus& corpus, const std::string& ns, std::size_t start,
                                   std::size_t n) {
  embedder_sdk::IndexAddParams p;
  p.namespace_ = ns;
  p.docs.reserve(n);
  for (std::size_t i = start; i < start + n; ++i) {
    p.docs.push_back({{"id", "doc::" + std::to_string(i)},
                      {"text", corpus.text(30)},
                      {"metadata", {{"book", "b" + std::to_string(i % 20)}, {"page_number", i}}}});
  }
  return p;
}

// Fills namespace "search_<n>" once per run.
const std::string& filled_namespace(std::size_t n) {
  static std::map<std::size_t, std::string> done;
  auto it = done.find(n);
  if (it != done.end()) return it->second;
  const std::string ns = "search_" + std::to_string(n);
  Corpus corpus;
  for (std::size_t i = 0; i < n; i += 2000) {
    auto r = embedder_sdk::rpc_call_index_add(Service::get().client(),
                                              batch(corpus, ns, i, std::min<std::size_t>(2000, n - i)));
    if (!r.ok()) std::abort();
  }
  return done.emplace(n, ns).first->second;
}

void report_latencies(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Median and p99 of search calls on `ns`, optionally with a metadata filter.
void run_searches(benchmark::State& state, const std::string& ns,
                  std::optional<std::map<std::string, std::string>> filters) {
  Corpus queries;
  std::vector<double> ms;
  for (auto _ : state) {
    embedder_sdk::SearchParams p{queries.text(6), 10, ns, false, filters};
    auto start = std::chrono::steady_clock::now();
    auto r = embedder_sdk::rpc_call_search(Service::get().client(), std::move(p));
    auto end = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    const double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
  }
  report_latencies(state, ms);
}

void BM_Search(benchmark::State& state) {
  run_searches(state, filled_namespace(static_cast<std::size_t>(state.range(0))), std::nullopt);
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SearchFiltered(benchmark::State& state) {
  run_searches(state, filled_namespace(static_cast<std::size_t>(state.range(0))),
               std::map<std::string, std::string>{{"book", "b3"}});
}
BENCHMARK(BM_SearchFiltered)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_IndexAdd(benchmark::State& state) {
  const std::size_t per_call = static_cast<std::size_t>(state.range(0));
  Corpus corpus;
  std::size_t next = 0;
  static int round = 0;
  const std::string ns = "index_" + std::to_string(++round);
  for (auto _ : state) {
    state.PauseTiming();
    auto p = batch(corpus, ns, next, per_call);
    next += per_call;
    state.ResumeTiming();
    auto r = embedder_sdk::rpc_call_index_add(Service::get().client(), std::move(p));
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexAdd)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HealthRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = embedder_sdk::rpc_call_health(Service::get().client());
    auto end = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double>(end - start).count() * 1000);
  }
  report_latencies(state, ms);
}
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
