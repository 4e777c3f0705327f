// The book list and the book lookup over a generated books root of 1,000
// exported books (4 libraries of 250, 20 pages each, a page-metadata file
// for every page, as Q&A processing leaves them). The cold rebuild has two
// floors, alternating with it in one run on the same threads: reading each
// book.json and page-metadata file without parsing (what a rebuild without
// the books' tag digests reads), and reading and parsing each book.json
// alone (what any book list must do). The first cold start, with no digest
// yet (each book's written), runs beside them.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "bench/alternate.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/json/json.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/tag_digest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

constexpr int kLibraries = 4;
constexpr int kBooksPerLibrary = 250;
constexpr int kPagesPerBook = 20;

struct BooksRoot {
  fs::path root;
  std::vector<fs::path> book_dirs;
  BooksRoot() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_books_bench_XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int l = 0; l < kLibraries; ++l) {
      for (int b = 0; b < kBooksPerLibrary; ++b) {
        const fs::path dir = root / fmt::format("lib{}", l) / "books" / fmt::format("book{:03}", b);
        fs::create_directories(dir / "content");
        library::ExportedBook book;
        book.title = fmt::format("Book {} of library {}", b, l);
        book.author = "Author";
        book.keywords = {"guide", fmt::format("k{}", b % 7)};
        book.generate_toc = true;
        book.toc_depth = 3;
        book.folder = dir;
        for (int p = 0; p < kPagesPerBook; ++p) {
          library::ExportedPage page;
          page.pagename = fmt::format("page_{:02}", p);
          page.collection = fmt::format("collection_{}", p % 3);
          page.collection_path = fmt::format("/srv/docs/lib{}/collections/collection_{}", l, p % 3);
          page.title = fmt::format("Page {} title", p);
          page.page_number = static_cast<std::uint64_t>(p + 1);
          page.relative_path = page.pagename + ".md";
          book.pages.push_back(std::move(page));
        }
        (void)library::write_book_json(book);
        for (int m = 0; m < kPagesPerBook; ++m) {
          library::DocumentMetadata meta;
          meta.content_hash = "0123456789abcdef";
          meta.source_path = fmt::format("page_{:02}.md", m);
          meta.generated_at = "2024-05-01T10:00:00Z";
          meta.tags = {"tag_a", fmt::format("tag_{}", m)};
          (void)library::save_document_metadata(dir / ".ai" / fmt::format("page_{:02}.toml", m), meta);
        }
        book_dirs.push_back(dir);
      }
    }
    // Files are shared between calls only once they have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ~BooksRoot() { fs::remove_all(root); }
};

BooksRoot& books_root() {
  static BooksRoot r;
  return r;
}

// Every file a cold rebuild without digests would read: each book's
// book.json and the files of its .ai folder, found by listing it; the books
// spread over the pool as the rebuild spreads them.
std::size_t read_rebuild_files(const BooksRoot& r) {
  std::atomic<std::size_t> bytes{0};
  tbb::parallel_for(std::size_t{0}, r.book_dirs.size(), [&](std::size_t i) {
    const fs::path& dir = r.book_dirs[i];
    std::size_t n = core::read_file(dir / "book.json").value().size();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / ".ai", ec)) n += core::read_file(e.path()).value().size();
    bytes += n;
  });
  return bytes.load();
}

// Every book.json read and parsed, spread as the rebuild spreads the books.
std::size_t parse_book_jsons(const BooksRoot& r) {
  std::atomic<std::size_t> values{0};
  tbb::parallel_for(std::size_t{0}, r.book_dirs.size(), [&](std::size_t i) {
    const auto text = core::read_file(r.book_dirs[i] / "book.json");
    if (!text.ok()) return;
    if (const auto v = core::json::parse(*text); v.ok() && v->is_object()) values += v->size();
  });
  return values.load();
}

// The cold rebuild beside its floors, alternating, on the same threads.
// state.range(0): worker threads, 0 for all.
void BM_RebuildColdBesideReadFloor(benchmark::State& state) {
  auto& r = books_root();
  const auto limit = bench::thread_limit(state);
  const fs::path held = r.root / ".held_digests";  // a dot: not a library
  fs::create_directories(held);
  std::size_t held_count = 0;
  std::vector<bench::Side> sides = {
      {"rebuild",
       [&] {
         library::rebuild_book_list(r.root);
         return library::book_list_snapshot()->size() == r.book_dirs.size();
       },
       [] {
         library::drop_cached_books();
         library::drop_cached_tags();
       }},
      {"read_floor", [&] { return read_rebuild_files(r) > 0; }},
      {"book_json_floor", [&] { return parse_book_jsons(r) > 0; }},
      {"rebuild_first",
       [&] {
         library::rebuild_book_list(r.root);
         return library::book_list_snapshot()->size() == r.book_dirs.size();
       },
       [&] {
         library::drop_cached_books();
         library::drop_cached_tags();
         // Moved aside, not removed: the file system would pass over the
         // inodes just freed when the rebuild makes the new digests, which
         // a real first start does not meet.
         for (const fs::path& dir : r.book_dirs) {
           fs::rename(dir / library::kTagDigestFile, held / std::to_string(held_count++));
         }
       }},
  };
  // The digests the cold rebuild starts from.
  library::rebuild_book_list(r.root);
  for (auto _ : state) {
    if (!bench::alternate(sides, 20)) state.SkipWithError("wrong book count");
  }
  fs::remove_all(held);
  bench::report(state, sides, "read_floor");
  const double json_floor = bench::total(sides[2].seconds);
  if (json_floor > 0) {
    state.counters["rebuild_over_book_json_floor"] = bench::total(sides[0].seconds) / json_floor;
    state.counters["rebuild_first_over_book_json_floor"] = bench::total(sides[3].seconds) / json_floor;
  }
}
BENCHMARK(BM_RebuildColdBesideReadFloor)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cold: every book.json and tag digest read and parsed again, as at
// start-up. Warm: the rebuilds after an import, where most files are
// unchanged and only stat-checked.
// state.range(0): worker threads, 0 for all; one thread shows the work
// itself, apart from how busy the machine's other cores are.
void BM_RebuildBookListCold(benchmark::State& state) {
  auto& r = books_root();
  const auto limit = bench::thread_limit(state);
  for (auto _ : state) {
    state.PauseTiming();
    library::drop_cached_books();
    library::drop_cached_tags();
    state.ResumeTiming();
    library::rebuild_book_list(r.root);
    benchmark::DoNotOptimize(library::book_list_snapshot()->size());
  }
}
void BM_RebuildBookListWarm(benchmark::State& state) {
  auto& r = books_root();
  const auto limit = bench::thread_limit(state);
  library::rebuild_book_list(r.root);
  for (auto _ : state) {
    library::rebuild_book_list(r.root);
    benchmark::DoNotOptimize(library::book_list_snapshot()->size());
  }
}
BENCHMARK(BM_RebuildBookListCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildBookListWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadExportedBookUncached(benchmark::State& state) {
  auto& r = books_root();
  const fs::path dir = r.root / "lib3" / "books" / "book200";
  for (auto _ : state) benchmark::DoNotOptimize(library::load_exported_book(dir).ok());
}
BENCHMARK(BM_LoadExportedBookUncached)->Unit(benchmark::kMicrosecond);

void lookup(benchmark::State& state, const std::string& name) {
  auto& r = books_root();
  library::rebuild_book_list(r.root);
  if (!library::load_exported_book_by_name(r.root, name)) state.SkipWithError("not found");
  for (auto _ : state) benchmark::DoNotOptimize(library::load_exported_book_by_name(r.root, name).has_value());
}

// The lookups of image and page requests: by folder, in the first library
// and in the last (which passes the title step of the three before it).
void BM_LookupByFolderFirstLibrary(benchmark::State& state) { lookup(state, "book010"); }
void BM_LookupByPrefixLastLibrary(benchmark::State& state) { lookup(state, "lib3_book200"); }
void BM_LookupByTitleLastLibrary(benchmark::State& state) { lookup(state, "Book 200 of library 3"); }
BENCHMARK(BM_LookupByFolderFirstLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByPrefixLastLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByTitleLastLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace
