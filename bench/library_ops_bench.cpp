// The background start against our stand-ins.
//
// FastRestart/N: N unchanged books of 20 pages (all drawn from one
// collection whose metadata is current, their states persisted), timed from
// the start of background_init to its completion line; counters give the
// embedder calls of the run and how many of them were vector-store work
// (index.add, embed, search, vectors.add). The aim is no vector-store work
// at all and a time that grows linearly with N.
//
// FirstStart: 200 new pages in 10 books with orvo_llm_lite answering after
// 50 ms; the Q&A step's time against its ideal at the configured
// concurrency (pages / concurrency, times one reply per category).
//
// ImportTwice: a real documentation folder (ORVO_BENCH_DOCS, e.g. a set of
// bench/search_quality/fetch_docs.sh) imported into a new library and made
// visible, then imported again unchanged; see its comment.
//
// The embedder stand-in runs with its sentence encoder, as shipped;
// ORVO_BENCH_LEXICAL=1 starts it without (the configuration earlier figures
// were taken in), so that two runs side by side tell the encoder's share.
// FastRestart, RestartLayout, FirstStart and FirstStartAtScale are timed
// five times (each first start on new stand-ins and a new tree); counters
// give the median and the spread (min, max) of the rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/alternate.hpp"
#include "core/fs/atomic_write.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/ai/collection_run.hpp"
#include "library/books/exported_book.hpp"
#include "library/library/namespace_discovery.hpp"
#include "library/ops/background_init.hpp"
#include "library/ops/book_export_all.hpp"
#include "library/ops/book_indexing.hpp"
#include "library/ops/book_state.hpp"
#include "library/ops/imports.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "peers/llm/llm_lite_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::library;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& data) {
  if (!core::write_file_atomic(p, data).ok()) std::abort();
}

// A books root: `pages` pages in collections of `per_collection` pages, and
// `books` books that each take `per_book` consecutive pages (wrapping).
void make_root(const fs::path& root, std::size_t pages, std::size_t per_collection, std::size_t books,
               std::size_t per_book) {
  for (std::size_t i = 0; i < pages; ++i) {
    const std::string coll = "c" + std::to_string(i / per_collection);
    const fs::path dir = root / "docs/collections" / coll;
    if (i % per_collection == 0) write(dir / ".collection", "name: " + coll + "\n");
    write(dir / ("p" + std::to_string(i) + ".md"), "# Page " + std::to_string(i) + "\n\n## Topic\n\nPage " +
                                                       std::to_string(i) +
                                                       " explains how the panels on the roof are cleaned.\n");
  }
  for (std::size_t b = 0; b < books; ++b) {
    std::string toml = "name = \"b" + std::to_string(b) + "\"\ntitle = \"Book " + std::to_string(b) + "\"\n\n";
    std::size_t first = (b * per_book) % pages;
    std::vector<std::string> colls;
    std::string page_lines;
    for (std::size_t k = 0; k < per_book; ++k) {
      const std::size_t i = (first + k) % pages;
      const std::string coll = "c" + std::to_string(i / per_collection);
      if (std::find(colls.begin(), colls.end(), coll) == colls.end()) colls.push_back(coll);
      page_lines += "[[pages]]\nsrc = \"p" + std::to_string(i) + "\"\ncollection = \"" + coll + "\"\n\n";
    }
    for (const auto& c : colls) {
      toml += "[[scan]]\npath = \"" + (root / "docs/collections" / c).string() + "\"\nnamespace = \"docs\"\n\n";
    }
    write(root / "docs/books" / ("b" + std::to_string(b)) / "book.toml", toml + page_lines);
  }
}

ops::OpsConfig config_for(const fs::path& root, const std::string& url, std::size_t concurrency) {
  ops::OpsConfig c;
  c.libraries_dir = root;
  c.embedder_url = url;
  c.ai_concurrency = concurrency;
  c.skip_discover = true;
  return c;
}

// Standard output and error sent to /dev/null while it lives, so the
// figures are not the terminal's.
class Quiet {
 public:
  Quiet() {
    if (std::getenv("ORVO_BENCH_VERBOSE") != nullptr) return;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A scratch folder with both stand-ins: the embedder behind a recorder that
// counts its calls, and the LLM provider, which the environment names while
// it lives. A benchmark goes on only when both started.
std::vector<std::string> embedder_args() {
  const char* lexical = std::getenv("ORVO_BENCH_LEXICAL");
  if (lexical != nullptr && std::string_view(lexical) == "1") return embedder_sdk::kLexicalOnly;
  return {};
}

struct StandIns {
  explicit StandIns(const std::vector<std::string>& llm_args = {})
      : lite(dir.path(), embedder_args()), llm(peers::LlmLiteEnv::start(llm_args)) {}
  bool ready(benchmark::State& state) {
    if (!lite.peer.running()) {
      state.SkipWithError(lite.peer.error().c_str());
      return false;
    }
    if (llm.ok()) return true;
    state.SkipWithError(llm.error().c_str());
    return false;
  }
  testing::TempDir dir;
  testing::RecordedLite lite;
  core::Result<std::unique_ptr<peers::LlmLiteEnv>, std::string> llm;
};

// The calls of a start that are vector-store work (the aim of a restart: none).
double vector_calls(const testing::RecordedLite& lite) {
  return static_cast<double>(lite.recorder.count("index.add") + lite.recorder.count("embed") +
                             lite.recorder.count("search") + lite.recorder.count("vectors.add"));
}

double timed_init(const ops::OpsConfig& c) {
  Quiet quiet;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  ops::background_init(c, stop);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A start once the files have settled: it leaves the stamps that let a
// restart pass over what has not changed (they are written only for files
// left alone for a second).
void start_after_settling(const ops::OpsConfig& c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  timed_init(c);
}

void FastRestart(benchmark::State& state) {
  const auto books = static_cast<std::size_t>(state.range(0));
  StandIns stand_ins;
  if (!stand_ins.ready(state)) return;
  const testing::TempDir& dir = stand_ins.dir;
  testing::RecordedLite& lite = stand_ins.lite;
  const fs::path root = dir.path() / "root";
  make_root(root, 20, 20, books, 20);
  const auto c = config_for(root, lite.url, 20);

  // Prepare: current page metadata, the exports, and the persisted states
  // that an earlier start would have left.
  {
    Quiet quiet;
    (void)process_collections(root / "docs/collections/c0", ProcessorOptions{});
    (void)ops::export_all_books(c);
    ops::reexport_namespace(root);
  }
  auto client = embedder_sdk::EmbedderClient::connect({lite.url, std::string(kStateNamespace), 30000});
  if (!client.ok()) {
    state.SkipWithError("embedder");
    return;
  }
  (void)client->create_namespace(kStateNamespace);
  ops::for_each_exported_book_dir(root, nullptr, [&](const std::string& library, const fs::path& d) {
    auto book = load_exported_book(d);
    if (!book.ok()) return;
    (void)client->kvs_set(ops::book_state_key(*book),
                          ops::book_state_value(*book, library, d, ops::book_content_hash(*book)), kStateNamespace);
  });

  start_after_settling(c);
  std::vector<double> restarts;
  for (auto _ : state) {
    lite.recorder.clear();
    restarts.push_back(timed_init(c));
    state.SetIterationTime(restarts.back());
  }
  bench::report_spread(state, "restart", restarts);
  state.counters["embedder_calls"] = static_cast<double>(lite.recorder.total_calls());
  state.counters["vector_calls"] = vector_calls(lite);
  state.counters["books"] = static_cast<double>(books);
}
BENCHMARK(FastRestart)->Arg(20)->Arg(200)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// N books of 20 pages each, every book in a collection of its own; each
// book's [[scan]] names the whole collections folder (`shared`, the sample
// library's layout) or only its own collection folder.
void make_layout_root(const fs::path& root, std::size_t books, bool shared) {
  const fs::path collections = root / "docs/collections";
  for (std::size_t b = 0; b < books; ++b) {
    const std::string coll = "c" + std::to_string(b);
    write(collections / coll / ".collection", "name: " + coll + "\n");
    std::string toml = "name = \"b" + std::to_string(b) + "\"\ntitle = \"Book " + std::to_string(b) +
                       "\"\n\n[[scan]]\npath = \"" + (shared ? collections : collections / coll).string() +
                       "\"\nnamespace = \"docs\"\n\n";
    for (std::size_t k = 0; k < 20; ++k) {
      const std::string page = "p" + std::to_string(b) + "_" + std::to_string(k);
      write(collections / coll / (page + ".md"),
            "# Page " + page + "\n\n## Topic\n\nPage " + page + " explains how the panels on the roof are cleaned.\n");
      toml += "[[pages]]\nsrc = \"" + page + "\"\ncollection = \"" + coll + "\"\n\n";
    }
    write(root / "docs/books" / ("b" + std::to_string(b)) / "book.toml", toml);
  }
}

// RestartLayout/N/shared: N unchanged books of 20 pages each, every book
// in a collection of its own. With `shared` = 1 every book's [[scan]] names
// the whole collections folder (the sample library's layout), with 0 only
// its own collection folder. Beside it, alternating with it (the order
// turning each iteration), the same start on an empty books root (what a
// start costs before any book); ms_per_book is the judged time over N, for
// the linearity check between N = 100 and 1,000.
void RestartLayout(benchmark::State& state) {
  const auto books = static_cast<std::size_t>(state.range(0));
  const bool shared = state.range(1) != 0;
  StandIns stand_ins;
  if (!stand_ins.ready(state)) return;
  const testing::TempDir& dir = stand_ins.dir;
  testing::RecordedLite& lite = stand_ins.lite;
  const fs::path root = dir.path() / "root";
  make_layout_root(root, books, shared);
  const auto c = config_for(root, lite.url, 20);
  // The first start leaves what a restart finds: metadata, exports and
  // persisted states.
  timed_init(c);
  start_after_settling(c);
  const fs::path empty_root = dir.path() / "empty";
  fs::create_directories(empty_root);
  const auto floor_config = config_for(empty_root, lite.url, 20);
  // The calls of the last judged start, taken before the floor's next one.
  double embedder_calls = 0;
  double vectors = 0;
  std::vector<bench::Side> sides = {
      {"empty_start",
       [&] {
         timed_init(floor_config);
         return true;
       }},
      {"restart",
       [&] {
         timed_init(c);
         embedder_calls = static_cast<double>(lite.recorder.total_calls());
         vectors = vector_calls(lite);
         return true;
       },
       [&] { lite.recorder.clear(); }},
  };
  std::size_t round = 0;
  for (auto _ : state) {
    bench::alternate(sides, 1, round++);
    state.SetIterationTime(sides[1].seconds.back());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms_per_book"] = bench::total(sides[1].seconds) / n * 1000.0 / static_cast<double>(books);
  bench::report_spread(state, "restart", sides[1].seconds);
  bench::report_spread(state, "restart_per_book", sides[1].seconds, static_cast<double>(books));
  bench::report_spread(state, "empty_start", sides[0].seconds);
  state.counters["embedder_calls"] = embedder_calls;
  state.counters["vector_calls"] = vectors;
}
BENCHMARK(RestartLayout)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// FirstRestart/N: N books of 20 pages, each in a collection of its own,
// whose files were left alone for a second (as a library made before the
// server's first start); then the first start, and timed after it, each a
// second after what went before, the first restart and the restart after
// that. A first start that leaves the stamps
// a start finding nothing changed leaves makes the two restarts cost the
// same: first_over_next near 1. Each iteration has stand-ins and a books
// root of its own (the embedder's records of one would make the next
// iteration's start a restart); the two sides cannot swap order, as the
// second is defined by following the first.
void FirstRestart(benchmark::State& state) {
  const auto books = static_cast<std::size_t>(state.range(0));
  std::vector<bench::Side> sides = {{"first_restart", {}}, {"next_restart", {}}};
  for (auto _ : state) {
    StandIns stand_ins;
    if (!stand_ins.ready(state)) return;
    const fs::path root = stand_ins.dir.path() / "root";
    make_layout_root(root, books, false);
    const auto c = config_for(root, stand_ins.lite.url, 20);
    start_after_settling(c);
    // Each restart comes a second after what went before, as a restart
    // does (a start writes stamps only for files left alone for a second).
    for (auto& side : sides) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      side.seconds.push_back(timed_init(c));
    }
    state.SetIterationTime(sides[0].seconds.back());
  }
  bench::report(state, sides, "next_restart");
  state.counters["first_over_next"] = bench::median(sides[0].seconds) / bench::median(sides[1].seconds);
  for (auto& side : sides) {
    const auto [lo, hi] = std::minmax_element(side.seconds.begin(), side.seconds.end());
    state.counters[side.name + "_min_ms"] = *lo * 1000.0;
    state.counters[side.name + "_max_ms"] = *hi * 1000.0;
  }
}
BENCHMARK(FirstRestart)->Arg(20)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// A first start of 1,000 books takes minutes, but one iteration of it left
// the two restarts' ratio to noise (0.62 and 1.29 in two runs): five.
BENCHMARK(FirstRestart)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void FirstStart(benchmark::State& state) {
  constexpr std::size_t kPages = 200;
  constexpr std::size_t kConcurrency = 20;
  constexpr double kReplySeconds = 0.050;
  ProcessorOptions options;
  options.concurrency = kConcurrency;
  const double categories = static_cast<double>(options.categories.size());
  const double ideal = static_cast<double>(kPages) / kConcurrency * categories * kReplySeconds;
  std::vector<double> starts, qa;
  for (auto _ : state) {
    // Each round a first start indeed: new stand-ins and a new tree.
    StandIns stand_ins({"--delay-ms", "50"});
    if (!stand_ins.ready(state)) return;
    testing::RecordedLite& lite = stand_ins.lite;
    const fs::path root = stand_ins.dir.path() / "root";
    make_root(root, kPages, kPages, 10, kPages / 10);
    // The Q&A step alone, on the one collection, then the whole start.
    {
      Quiet quiet;
      const auto qa_start = Clock::now();
      (void)process_collections(root / "docs/collections/c0", options);
      qa.push_back(std::chrono::duration<double>(Clock::now() - qa_start).count());
    }
    for (const auto& p : fs::recursive_directory_iterator(root / "docs/collections/c0/.ai")) {
      if (p.is_regular_file()) fs::remove(p.path());
    }
    lite.recorder.clear();
    starts.push_back(timed_init(config_for(root, lite.url, kConcurrency)));
    state.SetIterationTime(starts.back());
    // Every embedder call of the start, per page: the aim is at most two.
    state.counters["embedder_calls_per_page"] =
        static_cast<double>(lite.recorder.total_calls()) / static_cast<double>(kPages);
    for (const char* method : {"vectors.get", "kvs.get", "kvs.set", "index.add", "embed"}) {
      state.counters[std::string(method) + "_calls"] = static_cast<double>(lite.recorder.count(method));
    }
  }
  bench::report_spread(state, "first_start", starts);
  bench::report_spread(state, "qa", qa);
  state.counters["ideal_seconds"] = ideal;
  state.counters["qa_over_ideal"] = bench::median(qa) / ideal;
}
BENCHMARK(FirstStart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// FirstStartAtScale/N: the first start of N new books of 20 pages (each in
// a collection of its own) with the LLM stand-in answering at once: Q&A,
// export, indexing and state persistence of every page, timed from the start
// of background_init to its completion line; the embedder calls per page
// and per method beside it.
void FirstStartAtScale(benchmark::State& state) {
  const auto books = static_cast<std::size_t>(state.range(0));
  const double pages = static_cast<double>(books * 20);
  std::vector<double> starts;
  for (auto _ : state) {
    // Each round a first start indeed: new stand-ins (an empty embedder) and
    // a new tree, made before the clock starts.
    StandIns stand_ins;
    if (!stand_ins.ready(state)) return;
    testing::RecordedLite& lite = stand_ins.lite;
    const fs::path root = stand_ins.dir.path() / "root";
    make_layout_root(root, books, false);
    starts.push_back(timed_init(config_for(root, lite.url, 20)));
    state.SetIterationTime(starts.back());
    state.counters["embedder_calls_per_page"] = static_cast<double>(lite.recorder.total_calls()) / pages;
    for (const char* method : {"vectors.get", "kvs.get", "kvs.set", "kvs.list", "index.add", "embed"}) {
      state.counters[std::string(method) + "_calls"] = static_cast<double>(lite.recorder.count(method));
    }
  }
  bench::report_spread(state, "first_start", starts);
  bench::report_spread(state, "first_start_per_book", starts, static_cast<double>(books));
}
BENCHMARK(FirstStartAtScale)->Arg(10)->Arg(100)->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ImportTwice: each round copies the folder of ORVO_BENCH_DOCS (a
// documentation set with nested folders) afresh, marks it a collection and
// imports it into a library of its own, the way POST /api/import does
// (import, then make visible: books made, exported, indexed); then imports
// the unchanged copy again. The second depends on the first, so the order
// cannot turn; rounds alternate nothing else. Counters: the medians of both
// sides, their spread (max - min), second_over_first (ratio of the
// medians, the aim: under 0.1), the documents the second imports sent, and
// the vector-store calls of a start after all rounds (the aim: none, as the
// imports saved the state of their books). The LLM stand-in answers at once,
// so the first import is as fast as it can be.
void ImportTwice(benchmark::State& state) {
  const char* docs = std::getenv("ORVO_BENCH_DOCS");
  if (docs == nullptr || !fs::is_directory(docs)) {
    state.SkipWithError("set ORVO_BENCH_DOCS to a documentation folder (bench/search_quality/fetch_docs.sh)");
    return;
  }
  StandIns stand_ins;
  if (!stand_ins.ready(state)) return;
  testing::RecordedLite& lite = stand_ins.lite;
  const fs::path root = stand_ins.dir.path() / "root";
  fs::create_directories(root);
  auto c = config_for(root, lite.url, 20);
  std::vector<double> first, second;
  double sent_again = 0;
  std::size_t round = 0;
  bool ok = true;
  auto import_into = [&](const fs::path& folder, const std::string& library) {
    Quiet quiet;
    const auto start = Clock::now();
    auto outcome = ops::import_local_path(folder.string(), library, lite.url, std::nullopt);
    outcome = ops::make_import_visible(c, std::move(outcome), std::nullopt);
    ok = ok && outcome.status == "success";
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    const std::string library = "docs" + std::to_string(round);
    const fs::path folder = stand_ins.dir.path() / ("in" + std::to_string(round++)) / "docs";
    fs::create_directories(folder.parent_path());
    fs::copy(docs, folder, fs::copy_options::recursive);
    write(folder / ".collection", "name: docs\n");
    first.push_back(import_into(folder, library));
    lite.recorder.clear();
    second.push_back(import_into(folder, library));
    sent_again += static_cast<double>(lite.recorder.count("index.add") + lite.recorder.count("vectors.add"));
    state.SetIterationTime(first.back() + second.back());
  }
  if (!ok) {
    state.SkipWithError("an import did not succeed");
    return;
  }
  lite.recorder.clear();
  timed_init(c);
  auto spread = [](const std::vector<double>& v) {
    return (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) * 1000.0;
  };
  state.counters["first_ms"] = bench::median(first) * 1000.0;
  state.counters["first_spread_ms"] = spread(first);
  state.counters["second_ms"] = bench::median(second) * 1000.0;
  state.counters["second_spread_ms"] = spread(second);
  state.counters["second_over_first"] = bench::median(second) / bench::median(first);
  state.counters["second_upload_calls"] = sent_again;
  state.counters["restart_vector_calls"] = vector_calls(lite);
}
BENCHMARK(ImportTwice)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
