// orvo_embedder_lite through the embedder client: search latency at 10,000
// and 100,000 documents of one namespace, index.add throughput, the round
// trip of "health" over the socket, and the service's resident memory.
//
// Two services run side by side for the whole run, each a child process on a
// temporary socket and data directory: one with the sentence encoder of this
// machine's cache (argument 1 = 1) and one lexical only (0), so each figure
// has its lexical floor measured in the same run. The documents are
// synthetic Q&A texts, so every run sees the same data: words of a fixed
// made-up vocabulary for the searches, and English words for the
// throughput of short documents, which the encoder splits as it would real
// text.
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
#include <tbb/global_control.h>

#include "bench/alternate.hpp"
#include "bench/proc_status.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "openrpc/transport.hpp"
#include "peers/embedder/sentence_encoder.hpp"
#include "peers/embedder/text_embedder.hpp"
#include "peers/embedder/vector_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace std::chrono_literals;

bool accepts(const std::string& path) { return openrpc::rpc_connect_unix(path).ok(); }

// The service for the whole run; stopped and its directory removed at exit.
class Service {
 public:
  static Service& get(bool model) {
    static Service with_model(true);
    static Service lexical(false);
    return model ? with_model : lexical;
  }
  // The encoder on its earlier inner loops (--reference-kernels).
  static Service& reference() {
    static Service service(true, true);
    return service;
  }
  // VmRSS of the service, in MiB.
  double resident_mib() const {
    const long kib = bench::rss_kib(child_->pid());
    return kib < 0 ? 0 : kib / 1024.0;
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
  explicit Service(bool model, bool reference_kernels = false) {
    std::string tmpl = (fs::temp_directory_path() / "orvo_embedder_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    socket_ = (dir_ / "rpc.sock").string();
    const std::string bin = std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite";
    std::vector<std::string> args = {bin, "--socket", socket_, "--data-dir", (dir_ / "data").string()};
    if (!model) {
      args.push_back("--model-dir");
      args.push_back("");
    }
    if (reference_kernels) args.push_back("--reference-kernels");
    auto child = core::ChildProcess::spawn(args);
    if (!child.ok()) std::abort();
    child_.emplace(std::move(child).value());
    for (int i = 0; i < 3000 && !accepts(socket_); ++i) std::this_thread::sleep_for(10ms);
    auto c = embedder_sdk::EmbedderSdkClient::connect(socket_);
    if (!c.ok()) std::abort();
    client_.emplace(std::move(c).value());
  }

  fs::path dir_;
  std::string socket_;
  std::optional<core::ChildProcess> child_;
  std::optional<embedder_sdk::EmbedderSdkClient> client_;
};

// A fixed vocabulary of 5000 pronounceable words, Zipf-like in use; or,
// with `english`, the common English words below.
class Corpus {
 public:
  explicit Corpus(bool english = false) : rng_(42) {
    if (english) {
      const char* common[] = {
          "the", "a", "to", "of", "and", "in", "is", "it", "you", "that", "for", "on", "with", "as", "how",
          "what", "when", "do", "does", "can", "should", "bread", "dough", "flour", "water", "starter", "yeast",
          "oven", "bake", "loaf", "bicycle", "wheel", "chain", "brake", "tyre", "pressure", "spoke", "package",
          "install", "version", "command", "file", "folder", "server", "request", "error", "time", "day",
          "twice", "week", "keep", "check", "replace", "clean", "rise", "warm", "cold", "hours", "minutes",
          "before", "after", "until", "every", "page", "book", "library", "search", "question", "answer"};
      for (const char* w : common) words_.push_back(w);
      return;
    }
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
                                   std::size_t n, int words = 30) {
  embedder_sdk::IndexAddParams p;
  p.namespace_ = ns;
  p.docs.reserve(n);
  for (std::size_t i = start; i < start + n; ++i) {
    p.docs.push_back({{"id", "doc::" + std::to_string(i)},
                      {"text", corpus.text(words)},
                      {"metadata", {{"book", "b" + std::to_string(i % 20)}, {"page_number", i}}}});
  }
  return p;
}

// Fills namespace "search_<n>" of one service once per run.
const std::string& filled_namespace(std::size_t n, bool model) {
  static std::map<std::pair<std::size_t, bool>, std::string> done;
  auto it = done.find({n, model});
  if (it != done.end()) return it->second;
  const std::string ns = "search_" + std::to_string(n);
  Corpus corpus;
  for (std::size_t i = 0; i < n; i += 2000) {
    auto r = embedder_sdk::rpc_call_index_add(Service::get(model).client(),
                                              batch(corpus, ns, i, std::min<std::size_t>(2000, n - i)));
    if (!r.ok()) std::abort();
  }
  return done.emplace(std::make_pair(n, model), ns).first->second;
}

void report_latencies(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Median and p99 of search calls on `ns`, optionally with a metadata filter.
void run_searches(benchmark::State& state, bool model, const std::string& ns,
                  std::optional<std::map<std::string, std::string>> filters) {
  Corpus queries;
  std::vector<double> ms;
  for (auto _ : state) {
    embedder_sdk::SearchParams p{queries.text(6), 10, ns, false, filters};
    auto start = std::chrono::steady_clock::now();
    auto r = embedder_sdk::rpc_call_search(Service::get(model).client(), std::move(p));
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
  state.counters["resident_mib"] = Service::get(model).resident_mib();
}

// Arguments: documents, then 1 for the sentence encoder or 0 for lexical only.
void BM_Search(benchmark::State& state) {
  const bool model = state.range(1) != 0;
  run_searches(state, model, filled_namespace(static_cast<std::size_t>(state.range(0)), model), std::nullopt);
}
BENCHMARK(BM_Search)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_SearchFiltered(benchmark::State& state) {
  const bool model = state.range(1) != 0;
  run_searches(state, model, filled_namespace(static_cast<std::size_t>(state.range(0)), model),
               std::map<std::string, std::string>{{"book", "b3"}});
}
BENCHMARK(BM_SearchFiltered)->Args({100000, 0})->Args({100000, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Arguments: documents per call, encoder (1) or lexical only (0), words per
// document.
void BM_IndexAdd(benchmark::State& state) {
  const std::size_t per_call = static_cast<std::size_t>(state.range(0));
  const bool model = state.range(1) != 0;
  const int words = static_cast<int>(state.range(2));
  Corpus corpus(true);
  std::size_t next = 0;
  static int round = 0;
  const std::string ns = "index_" + std::to_string(++round);
  for (auto _ : state) {
    state.PauseTiming();
    auto p = batch(corpus, ns, next, per_call, words);
    next += per_call;
    state.ResumeTiming();
    auto r = embedder_sdk::rpc_call_index_add(Service::get(model).client(), std::move(p));
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexAdd)
    ->Args({1000, 0, 20})
    ->Args({1000, 1, 20})
    ->Args({1000, 0, 60})
    ->Args({1000, 1, 60})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// index.add of the encoder as shipped against the same service on the
// reference kernels (the inner loops it had before), both started in this
// run: each iteration is one round of one call to each, in alternating
// order. Arguments: documents per call, words per document.
void BM_IndexAddAgainstReference(benchmark::State& state) {
  const std::size_t per_call = static_cast<std::size_t>(state.range(0));
  const int words = static_cast<int>(state.range(1));
  static int round = 0;
  const std::string ns = "against_reference_" + std::to_string(++round);
  Corpus corpus(true);
  std::size_t next = 0;
  embedder_sdk::IndexAddParams params;
  std::vector<bench::Side> sides;
  for (auto* service : {&Service::get(true), &Service::reference()}) {
    sides.push_back({service == &Service::reference() ? "reference" : "vectorised",
                     [&, service] {
                       return embedder_sdk::rpc_call_index_add(service->client(), std::move(params)).ok();
                     },
                     [&] {
                       params = batch(corpus, ns, next, per_call, words);
                       next += per_call;
                     }});
  }
  std::size_t rounds = 0;
  for (auto _ : state) {
    if (!bench::alternate(sides, 1, rounds++)) {
      state.SkipWithError("index.add failed");
      return;
    }
  }
  bench::report(state, sides, "reference");
  for (const auto& side : sides) {
    std::vector<double> rates;
    for (double s : side.seconds) rates.push_back(static_cast<double>(per_call) / s);
    std::sort(rates.begin(), rates.end());
    state.counters[side.name + "_docs_per_s"] = bench::median(rates);
    state.counters[side.name + "_docs_per_s_min"] = rates.front();
    state.counters[side.name + "_docs_per_s_max"] = rates.back();
  }
  state.counters["speedup"] = bench::total(sides[1].seconds) / bench::total(sides[0].seconds);
}
BENCHMARK(BM_IndexAddAgainstReference)
    ->Args({200, 20})
    ->Args({200, 60})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HealthRoundTrip(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = embedder_sdk::rpc_call_health(Service::get(true).client());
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

// The sentence encoder alone on one thread, texts of `range(0)` English
// words in batches of `range(1)`: its cost per text without the service.
void BM_EncoderOneThread(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  // A question's few rows would otherwise go over the pool.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  Corpus corpus(true);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(corpus.text(static_cast<int>(state.range(0))));
  const std::size_t per = static_cast<std::size_t>(state.range(1));
  std::size_t done = 0, tokens = 0;
  for (const auto& t : texts) tokens += encoder.value()->tokenizer().encode(t).size();
  for (auto _ : state) {
    std::vector<std::string_view> batch;
    for (std::size_t i = 0; i < per; ++i) batch.push_back(texts[(done + i) % texts.size()]);
    benchmark::DoNotOptimize(encoder.value()->embed_batch(batch));
    done += per;
  }
  state.counters["texts_per_second"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["tokens_per_text"] = static_cast<double>(tokens) / static_cast<double>(texts.size());
}
BENCHMARK(BM_EncoderOneThread)->Args({20, 1})->Args({20, 8})->Args({60, 8})->Unit(benchmark::kMillisecond);

// The encoder alone in this process, as shipped against the reference
// kernels, alternating rounds of `range(3)` calls each: texts of `range(0)`
// English words, `range(1)` per call, on at most `range(2)` threads (0: all).
// One text of six words is a search's question.
void BM_EncoderAgainstReference(benchmark::State& state) {
  static const auto vectorised = peers::SentenceEncoder::load(peers::default_model_dir());
  static const auto reference =
      peers::SentenceEncoder::load(peers::default_model_dir(), peers::EncoderKernels::Reference);
  if (!vectorised.ok() || !reference.ok()) return state.SkipWithError("no model");
  std::optional<tbb::global_control> limit;
  if (state.range(2) > 0)
    limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(2)));
  Corpus corpus(true);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(corpus.text(static_cast<int>(state.range(0))));
  const std::size_t per = static_cast<std::size_t>(state.range(1)), calls = static_cast<std::size_t>(state.range(3));
  std::vector<bench::Side> sides;
  for (const auto* encoder : {vectorised.value().get(), reference.value().get()}) {
    sides.push_back({encoder == reference.value().get() ? "reference" : "vectorised", [&, encoder] {
                       for (std::size_t c = 0; c < calls; ++c) {
                         std::vector<std::string_view> batch;
                         for (std::size_t i = 0; i < per; ++i) batch.push_back(texts[(c * per + i) % texts.size()]);
                         benchmark::DoNotOptimize(encoder->embed_batch(batch));
                       }
                       return true;
                     }});
  }
  std::size_t rounds = 0;
  for (auto _ : state) bench::alternate(sides, 1, rounds++);
  bench::report(state, sides, "reference", static_cast<double>(calls));
  for (const auto& side : sides) {
    state.counters[side.name + "_ms_min"] = *std::min_element(side.seconds.begin(), side.seconds.end()) * 1000 / calls;
    state.counters[side.name + "_ms_max"] = *std::max_element(side.seconds.begin(), side.seconds.end()) * 1000 / calls;
  }
}
BENCHMARK(BM_EncoderAgainstReference)
    ->Args({6, 1, 0, 50})
    ->Args({6, 1, 1, 50})
    ->Args({20, 8, 1, 4})
    ->Args({60, 8, 1, 2})
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// `n` documents of random vectors (not unit: the store normalises) and
// texts of `corpus`; with `pages`, ten per page of twenty books in their
// metadata, as the stack uploads its pairs.
std::vector<peers::NewDocument> random_documents(std::size_t n, Corpus& corpus, bool pages) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<peers::NewDocument> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(peers::kSentenceDimensions);
    for (auto& f : v) f = normal(rng);
    core::json::Value metadata = nullptr;
    if (pages) metadata = {{"book", "b" + std::to_string(i % 20)}, {"page", "p" + std::to_string(i / 10)}};
    docs.push_back({"d" + std::to_string(i), corpus.text(20), std::move(metadata), std::move(v)});
  }
  return docs;
}

// The store's text search in this process, with the sentence encoder, over
// `range(0)` documents of random unit vectors: the search without the
// socket, the service or the embedding of the documents. range(1) 1 keeps
// the vectors quantised in memory (as the service does), 0 as float32.
void BM_StoreSearchText(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool quantised = state.range(1) != 0;
  std::string tmpl = (fs::temp_directory_path() / "orvo_store_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return state.SkipWithError("mkdtemp");
  {
    auto model = peers::sentence_text_embedder(std::shared_ptr<const peers::SentenceEncoder>(
        encoder.value().get(), [](const peers::SentenceEncoder*) {}));
    model.quantise_vectors = quantised;
    auto store = peers::EmbedderStore::open(tmpl, model);
    if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
    Corpus corpus(true);
    if (!store.value()->add_documents("ns", random_documents(n, corpus, false)).ok()) return state.SkipWithError("add");
    std::vector<double> ms;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto hits = store.value()->search_text("ns", corpus.text(6), 10, {});
      ms.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000);
      benchmark::DoNotOptimize(hits);
    }
    report_latencies(state, ms);
    // This process: the model and the store's documents (and the bench's).
    if (const long kib = bench::rss_kib(0); kib >= 0) state.counters["resident_mib"] = kib / 1024.0;
    if (auto stats = store.value()->stats("ns"); stats.ok()) state.counters["vector_mib"] = stats->vector_bytes / 1048576.0;
  }
  fs::remove_all(tmpl);
}
// The store's text search over `range(0)` documents of ten per page (book
// and page in their metadata, as the stack uploads its pairs), quantised, as
// it ships (pages ranked by their best pairs, the question's function words
// left out of its lexical score) against documents ranked alone with every
// word, as before: one store each over the same database, both sides in one
// run, the order alternating from round to round. Counters: each side's
// median call and p90 (ms), and the ratio of their totals.
void BM_StorePageRanking(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "orvo_store_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return state.SkipWithError("mkdtemp");
  {
    const auto shipped = peers::sentence_text_embedder(std::shared_ptr<const peers::SentenceEncoder>(
        encoder.value().get(), [](const peers::SentenceEncoder*) {}));
    auto before = shipped;
    before.pages.enabled = false;
    before.skip_function_words = false;
    Corpus corpus(true);
    {
      auto store = peers::EmbedderStore::open(tmpl, shipped);
      if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
      if (!store.value()->add_documents("ns", random_documents(n, corpus, true)).ok()) return state.SkipWithError("add");
    }
    auto ours = peers::EmbedderStore::open(tmpl, shipped);
    auto floor = peers::EmbedderStore::open(tmpl, before);
    if (!ours.ok() || !floor.ok()) return state.SkipWithError("open");
    std::vector<std::string> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(corpus.text(6));
    std::size_t at = 0;
    auto side = [&](const char* name, peers::EmbedderStore& store) {
      return bench::Side{name, [&store, &queries, &at] {
                           auto hits = store.search_text("ns", queries[at++ % queries.size()], 20, {});
                           benchmark::DoNotOptimize(hits);
                           return hits.ok() && !hits->empty();
                         }};
    };
    std::vector<bench::Side> sides = {side("pages", *ours.value()), side("documents", *floor.value())};
    // Untimed: each store's first search makes what it keeps per namespace.
    for (auto& s : sides) (void)s.run();
    std::size_t round = 0;
    for (auto _ : state) {
      if (!bench::alternate(sides, 1, round++)) return state.SkipWithError("search failed");
    }
    bench::report(state, sides, "documents");
    for (auto& s : sides) {
      std::sort(s.seconds.begin(), s.seconds.end());
      state.counters[s.name + "_p90_ms"] = s.seconds[std::min(s.seconds.size() - 1, s.seconds.size() * 9 / 10)] * 1000;
    }
  }
  fs::remove_all(tmpl);
}
BENCHMARK(BM_StorePageRanking)->Arg(100000)->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StoreSearchText)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);
