// Scan of a generated library of 10,000 pages in 100 collections. The page
// tree is measured beside the floor of reading the same page files on the
// same threads, the two alternating in one run; the collection search, which
// reads no page, counts collections, not pages.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <fmt/format.h>

#include "bench/alternate.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/logger/logger.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/scanner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

constexpr int kCollections = 100;
constexpr int kPagesPerCollection = 100;

std::string page_text(int c, int p) {
  std::string s = fmt::format("# Page {} of collection {}\n\n", p, c);
  s += "This page explains one part of the system. It is written for people who run it\n";
  s += fmt::format("and links to [the next page](page-{:03}.md) and to ![a diagram](img/d{}.png).\n\n", p + 1, p);
  // About 3.5 KB and 8 links a page, as in a typical documentation page.
  for (int i = 0; i < 20; ++i) {
    if (i % 4 == 0) {
      s += fmt::format(
          "Paragraph {} line: configuration of [settings](Other-Collection:setup.md#part{}) and "
          "[external](https://example.com/{}) references, with some more words.\n",
          i, i, i);
    } else {
      s += fmt::format(
          "Paragraph {} line: the service reads its configuration at start-up and keeps it for its "
          "lifetime; changes need a restart.\n",
          i);
    }
    if (i % 5 == 4) s += "\n## Section\n\n";
  }
  return s;
}

struct Library {
  fs::path root;
  std::vector<std::string> files;  // every page, for the floor loop
  Library() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_doctree_bench_XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    // The scanner's progress lines go to the logger: keep them out of HOME.
    core::LoggerConfig config = core::logger_config_default();
    config.log_dir = root / "logs";
    core::logging_init(config);
    for (int c = 0; c < kCollections; ++c) {
      const fs::path dir = root / "lib" / fmt::format("coll-{:03}", c);
      fs::create_directories(dir / "chapters");
      std::ofstream(dir / ".collection") << fmt::format("name: Collection {}\n", c);
      for (int p = 0; p < kPagesPerCollection; ++p) {
        const fs::path file = dir / (p % 2 ? "chapters" : "") / fmt::format("page-{:03}.md", p);
        std::ofstream(file, std::ios::binary) << page_text(c, p);
        files.push_back(file.string());
      }
    }
  }
  ~Library() {
    core::logger_shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Library& library() {
  static const Library lib;
  return lib;
}

void report_memory(benchmark::State& state) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The floor: read every page once, no listing, no parsing.
void BM_ReadFloor(benchmark::State& state) {
  const auto& lib = library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : lib.files) {
      auto text = core::read_file(f);
      bytes += text.ok() ? text->size() : 0;
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(lib.files.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report_memory(state);
}
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The scanner over the library root: the search for collection directories
// and their markers and lists (it reads no page; its result holds none).
void BM_ScanCollections(benchmark::State& state) {
  const auto& lib = library();
  library::ScanConfig source;
  source.path = (lib.root / "lib").string();
  std::size_t found = 0;
  for (auto _ : state) {
    auto scan = library::scan_collections({source}, std::nullopt);
    found = scan.collections.size();
    benchmark::DoNotOptimize(scan);
  }
  if (found != kCollections) state.SkipWithError("wrong number of collections");
  state.counters["collections_per_s"] =
      benchmark::Counter(static_cast<double>(found * state.iterations()), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_ScanCollections)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One tree holding all collections, as the processing jobs build it: every
// page read, its links, title and summary extracted; the tree discarded.
// Adds every generated collection to `tree`; gives the number of pages read.
std::size_t scan_all_collections(const Library& lib, library::DocTree& tree) {
  std::size_t pages = 0;
  for (int c = 0; c < kCollections; ++c) {
    auto r = library::doctree_add_collection(tree, lib.root / "lib" / fmt::format("coll-{:03}", c));
    if (r.ok()) pages += (*r)->pages.size();
  }
  return pages;
}

void BM_DocTreeAllCollections(benchmark::State& state) {
  const auto& lib = library();
  // Argument: the most threads the page reading may use (0: all).
  const auto limit = bench::thread_limit(state);
  std::size_t pages = 0;
  for (auto _ : state) {
    auto tree = library::doctree_new("processing", {"~/orvo/code", false});
    pages = scan_all_collections(lib, tree);
    benchmark::DoNotOptimize(tree);
  }
  if (pages != lib.files.size()) state.SkipWithError("wrong number of pages");
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(lib.files.size() * state.iterations()), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_DocTreeAllCollections)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The page tree beside the floor of reading every page, spread over the same
// pool with the same thread limit (argument: the limit, 0 for all).
void BM_DocTreeBesideReadFloor(benchmark::State& state) {
  const auto& lib = library();
  const auto limit = bench::thread_limit(state);
  std::vector<bench::Side> sides = {
      {"doctree",
       [&] {
         auto tree = library::doctree_new("processing", {"~/orvo/code", false});
         const std::size_t pages = scan_all_collections(lib, tree);
         benchmark::DoNotOptimize(tree);
         return pages == lib.files.size();
       }},
      {"read_floor",
       [&] {
         std::atomic<std::size_t> read{0};
         tbb::parallel_for(std::size_t{0}, lib.files.size(), [&](std::size_t i) {
           auto text = core::read_file(lib.files[i]);
           read += text.ok();
           benchmark::DoNotOptimize(text);
         });
         return read.load() == lib.files.size();
       }},
  };
  for (auto _ : state) {
    if (!bench::alternate(sides, 10)) state.SkipWithError("wrong number of pages");
  }
  bench::report(state, sides, "read_floor");
  state.counters["doctree_pages_per_s"] =
      static_cast<double>(lib.files.size()) / bench::median(sides[0].seconds);
  report_memory(state);
}
BENCHMARK(BM_DocTreeBesideReadFloor)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scan on all threads, split in two stages: building the tree and
// discarding it. The discard runs on one thread and frees every string of
// every link, so it bounds what a faster scan alone can win.
void BM_DocTreeScanThenDiscard(benchmark::State& state) {
  const auto& lib = library();
  using Clock = std::chrono::steady_clock;
  double scan_ms = 0, discard_ms = 0;
  std::size_t pages = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      auto tree = library::doctree_new("processing", {"~/orvo/code", false});
      pages = scan_all_collections(lib, tree);
      benchmark::DoNotOptimize(tree);
      const auto built = Clock::now();
      scan_ms += std::chrono::duration<double, std::milli>(built - start).count();
      start = built;
    }
    discard_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  if (pages != lib.files.size()) state.SkipWithError("wrong number of pages");
  const auto n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_ms / n;
  state.counters["discard_ms"] = discard_ms / n;
  report_memory(state);
}
BENCHMARK(BM_DocTreeScanThenDiscard)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
