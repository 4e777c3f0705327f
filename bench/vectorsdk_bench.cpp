// The vector store against orvo_embedder_lite: search latency through
// VectorStore beside the bare embedder call in the same run (100,000
// documents), and the unchanged re-index of a 1,000-page book.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::library;
using Clock = std::chrono::steady_clock;

// Words drawn from a fixed vocabulary, common ones more often.
class Words {
 public:
  // The fixed seed makes every Words object yield the same sequence in a given build, so a
  // benchmark that is entered again recreates the same texts.
  Words() : rng_(7) {
    const char* syl[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vo", "xi", "ber", "dal", "fen", "gor", "hul", "jin"};
    // Both ranges are inclusive: 0 to 13 must match the fourteen syllables above, and each word
    // joins two to four of them. Duplicate words may enter the vocabulary.
    std::uniform_int_distribution<int> s(0, 13), len(2, 4);
    while (vocab_.size() < 4000) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += syl[s(rng_)];
      vocab_.push_back(w);
    }
  }
  std::string phrase(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (i) t += ' ';
      // Squaring u favours low indexes: u = 0.5 gives 0.25 * 3999, so index 999, and about half of
      // all draws land in the first quarter of the 4000 words.
      t += vocab_[static_cast<std::size_t>(u * u * static_cast<double>(vocab_.size() - 1))];
    }
    return t;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
};

// ORVO_BENCH_LITE_IO_THREADS sets the stand-in's socket threads (default 1).
std::vector<std::string> peer_args() {
  const char* n = std::getenv("ORVO_BENCH_LITE_IO_THREADS");
  if (n == nullptr || *n == '\0') return {};
  return {"--io-threads", n};
}

// One peer shared by the benchmarks through get(), built on first use. Member order matters: lite
// needs dir's path, and direct_url needs lite's socket.
class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }
  testing::TempDir dir;
  testing::RecordedLite lite{dir.path(), peer_args()};
  std::string direct_url = "unix://" + lite.peer.socket();

 private:
  Rig() = default;
};

VectorStore connect(const std::string& url, const std::string& library) {
  auto s = vector_store_connect({url, library});
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    std::abort();
  }
  return std::move(s).value();
}

// Returns the sample at rank size * q of a sorted copy, leaving the caller's order alone: 100
// samples give index 50 for q = 0.5 and 99 for 0.99. The cap covers q = 1. v must not be empty.
double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

void BM_SearchThroughStore(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  VectorStore store = connect(Rig::get().direct_url, "bench_search");
  Words words;
  // Loads in batches of 5000, outside the timed loop; 100,000 documents take 20 batches, and
  // std::min shortens the last one when n is not a multiple.
  for (std::size_t i = 0; i < n; i += 5000) {
    std::vector<core::json::Value> docs;
    for (std::size_t j = i; j < std::min(n, i + 5000); ++j) {
      SearchQa qa{"b" + std::to_string(j % 20), "p" + std::to_string(j), j, "technology", words.phrase(12),
                  words.phrase(15), 0, {}, {}, {}};
      docs.push_back({{"id", qa_document_id(qa.book, qa.page, qa.page_number, qa.topic, 0)},
                      {"text", qa_document_text(qa.question, qa.answer)},
                      {"metadata", qa_document_metadata(qa)}});
    }
    if (!vector_store_add_documents(store, std::move(docs)).ok()) std::abort();
  }
  std::vector<double> bare_ms, store_ms;
  bool store_first = false;
  for (auto _ : state) {
    const std::string q = words.phrase(6);
    // The same query both ways, one right after the other; which goes first
    // alternates, so neither side always finds the query warmed by the other.
    store_first = !store_first;
    // decltype does not run the calls, it only names their result types. Holding the results out
    // here lets the lambdas fill them and keeps their destruction outside both clocks.
    std::optional<decltype(vector_store_search(store, q, 10, true))> mapped;
    std::optional<decltype(embedder_sdk::rpc_call_search(store.client(), embedder_sdk::SearchParams{}))> bare;
    double bare_took = 0, store_took = 0;
    const auto through_store = [&] {
      const auto t = Clock::now();
      mapped.emplace(vector_store_search(store, q, 10, true));
      store_took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const auto bare_call = [&] {
      const auto t = Clock::now();
      // Query, limit, library and flag repeat by hand what the store search uses, and the client
      // is the store's own. Change one side and the ratio no longer compares like with like.
      bare.emplace(
          embedder_sdk::rpc_call_search(store.client(), embedder_sdk::SearchParams{q, 10, "bench_search", true, {}}));
      bare_took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    if (store_first) {
      through_store();
      bare_call();
    } else {
      bare_call();
      through_store();
    }
    // Checked before value() is read and before the times are stored, so a failed pair adds no
    // sample to either side.
    if (!bare->ok() || !mapped->ok()) {
      state.SkipWithError("search failed");
      break;
    }
    benchmark::DoNotOptimize(mapped->value());
    bare_ms.push_back(bare_took);
    store_ms.push_back(store_took);
    // Manual time counts the store's share alone, converted from milliseconds to seconds. The bare
    // call therefore adds to the wall time of the run but not to the reported time or the 3-second
    // minimum.
    state.SetIterationTime(store_took / 1000.0);
  }
  // A failure in the first iteration leaves no samples, and at() cannot take an empty vector.
  if (store_ms.empty()) return;
  state.counters["store_median_ms"] = at(store_ms, 0.5);
  state.counters["store_p99_ms"] = at(store_ms, 0.99);
  state.counters["embedder_median_ms"] = at(bare_ms, 0.5);
  state.counters["embedder_p99_ms"] = at(bare_ms, 0.99);
  // A ratio of two medians, not a median of per-query ratios: 2.2 ms against 2.0 ms gives 1.1.
  state.counters["ratio_median"] = at(store_ms, 0.5) / at(bare_ms, 0.5);
  state.counters["ratio_p99"] = at(store_ms, 0.99) / at(bare_ms, 0.99);
}
BENCHMARK(BM_SearchThroughStore)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A book of `pages` pages whose metadata files hold two pairs each.
ExportedBook make_book(const fs::path& root, std::size_t pages) {
  ExportedBook book;
  book.title = "Bench";
  book.folder = root / "books" / "bench";
  const fs::path coll = root / "coll";
  Words words;
  for (std::size_t i = 0; i < pages; ++i) {
    const std::string name = "page" + std::to_string(i);
    const std::string text = "# " + name + "\n\n" + words.phrase(200) + "\n";
    if (!core::write_file_atomic(coll / (name + ".md"), text).ok()) std::abort();
    if (!core::write_file_atomic(book.folder / "content" / (name + ".md"), text).ok()) std::abort();
    DocumentMetadata m;
    // Hashes the same string just written to both page files, so the metadata agrees with the
    // page.
    m.content_hash = page_content_hash(text);
    m.source_path = name + ".md";
    m.generated_at = "1";
    topics_map_insert(m.topics, "technology",
                      TopicQA{Category::Technology,
                              {QAPair{words.phrase(8), words.phrase(12), {}, {}}, QAPair{words.phrase(8), words.phrase(12), {}, {}}}});
    if (!save_document_metadata(coll / ".ai" / (name + ".toml"), m).ok()) std::abort();
    book.pages.push_back(ExportedPage{name, "coll", coll, name, {}, i + 1, name + ".md"});
  }
  return book;
}

// Indexes a fresh book once to fill the library, counts the calls of a second pass, then times
// further passes over the direct socket. All passes must see the same book and library name.
void BM_UnchangedReindex(benchmark::State& state) {
  const std::size_t pages = static_cast<std::size_t>(state.range(0));
  testing::TempDir root;
  const ExportedBook book = make_book(root.path(), pages);
  // First through the recorder, to count what an unchanged run asks.
  VectorStore recorded = connect(Rig::get().lite.url, "bench_reindex");
  if (!index_book(recorded, book, {}).ok()) std::abort();
  auto& rec = Rig::get().lite.recorder;
  // Drops the calls of the filling pass, so the counters below cover the second pass alone.
  rec.clear();
  auto counted = index_book(recorded, book, {});
  if (!counted.ok() || counted->pages_unchanged != pages) std::abort();
  state.counters["embedder_calls"] = static_cast<double>(rec.total_calls());
  state.counters["uploads"] = static_cast<double>(rec.count("index.add") + rec.count("vectors.add"));

  VectorStore store = connect(Rig::get().direct_url, "bench_reindex");
  for (auto _ : state) {
    auto r = index_book(store, book, {});
    // Without this check, a pass that indexed pages anew would be timed as if it were an unchanged
    // one.
    if (!r.ok() || r->pages_unchanged != pages) {
      state.SkipWithError("re-index was not unchanged");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
}
// Wall time is used because the indexer spreads its work over a pool, which the main thread's CPU
// time would not show.
BENCHMARK(BM_UnchangedReindex)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

namespace {

// The floor of an unchanged re-index: the same 1,000 "kvs.get" calls alone,
// spread over the pool as the indexer does.
void BM_KvsGetFloor(benchmark::State& state) {
  // Uses the library that BM_UnchangedReindex fills; that one is registered earlier and so runs
  // first, unless a filter leaves it out.
  VectorStore store = connect(Rig::get().direct_url, "bench_reindex");
  for (auto _ : state) {
    // parallel_for returns only when all calls are done, so each iteration times the full set and
    // the captured references stay valid.
    tbb::parallel_for(0, 1000, [&](int i) {
      core::json::Value p = {{"key", page_hash_key("bench", "page" + std::to_string(i))}, {"namespace", "bench_reindex"}};
      benchmark::DoNotOptimize(vector_store_raw_call(store, "kvs.get", p));
    });
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// The page count is fixed in the body, so it has to change together with the Arg(1000) of
// BM_UnchangedReindex for the two to stay comparable.
BENCHMARK(BM_KvsGetFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
