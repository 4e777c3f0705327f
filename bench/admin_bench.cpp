// Admin statistics on a books root of 1,000 books, with the book list built
// once beforehand (as the server keeps it) and orvo_embedder_lite answering
// the probe. The embedder probe alone is the floor: statistics add only the
// count of the cached list and a copy of the library names to it. The two are
// measured in alternating rounds of the same run, and the ratio taken there.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/alternate.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "server/admin/admin_dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

struct Fixture {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_admin_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const fs::path root = dir / "books";
    for (int i = 0; i < 1000; ++i) {
      library::ExportedBook book;
      book.title = "Book " + std::to_string(i);
      library::ExportedPage page;
      page.pagename = "intro";
      page.page_number = 1;
      page.relative_path = "intro.md";
      book.pages.push_back(page);
      const fs::path folder = root / ("lib" + std::to_string(i % 10)) / "books" / ("book" + std::to_string(i));
      fs::create_directories(folder);
      std::ofstream(folder / "book.json") << library::book_json_text(book).value();
    }
    library::rebuild_book_list(root);
    embedder.emplace(ORVO_BIN_DIR, dir / "embedder.sock", dir / "embedder-data");
    auto app = std::make_shared<server::AppState>();
    app->libraries_dir = root;
    app->embedder_url = embedder->url();
    for (int i = 0; i < 10; ++i) app->library_names["lib" + std::to_string(i)] = "Lib " + std::to_string(i);
    context.started = std::chrono::steady_clock::now();
    context.app_state = app;
  }
  ~Fixture() {
    embedder.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::optional<embedder_sdk::LitePeerProcess> embedder;
  server::AdminContext context;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AdminStats1000Books(benchmark::State& state) {
  Fixture& f = fixture();
  const server::admin::AdminRuntime runtime;
  for (auto _ : state) {
    std::string answer = server::admin::admin_rpc_dispatch(f.context, runtime, R"({"id":1,"method":"admin.stats"})");
    if (answer.find("\"book_count\":1000") == std::string::npos) state.SkipWithError("wrong book count");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AdminStats1000Books)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// Rounds of 50 calls each side, alternating which side goes first.
void BM_AdminStatsBesideProbe(benchmark::State& state) {
  Fixture& f = fixture();
  const server::admin::AdminRuntime runtime;
  constexpr int kCalls = 50;
  std::vector<bench::Side> sides = {
      {"stats",
       [&] {
         for (int i = 0; i < kCalls; ++i) {
           std::string answer =
               server::admin::admin_rpc_dispatch(f.context, runtime, R"({"id":1,"method":"admin.stats"})");
           if (answer.find("\"book_count\":1000") == std::string::npos) return false;
           benchmark::DoNotOptimize(answer);
         }
         return true;
       }},
      {"probe",
       [&] {
         for (int i = 0; i < kCalls; ++i)
           benchmark::DoNotOptimize(server::admin::probe_embedder_info(f.context.app_state->embedder_url));
         return true;
       }},
  };
  for (auto _ : state) {
    if (!bench::alternate(sides, 40)) state.SkipWithError("wrong book count");
  }
  bench::report(state, sides, "probe", kCalls);
}
BENCHMARK(BM_AdminStatsBesideProbe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
