// Rendering benchmarks: Markdown to HTML on a 1 MB book beside cmark-gfm's
// own HTML renderer on the same parse options, and one page printed to PDF
// with its wall time split into launch, load, the fixed render wait and
// printing, plus the browser's peak memory (PSS of all its processes).
#include <stdlib.h>
#include <unistd.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "library/pdf/markdown_html.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/page_template.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

std::string book_markdown(std::size_t target) {
  std::string md;
  for (int i = 1; md.size() < target; ++i) {
    md += fmt::format(
        "# Chapter {0}. Working with part {0}\n\n"
        "Some *emphasis*, some **strong text**, a ~~removed~~ word, `inline code` and a "
        "[link](https://example.org/{0}) in a paragraph that runs on for a while so that the\n"
        "text between the markup is realistic & has entities like &amp; and < signs.\n\n"
        "## Section {0}.1\n\n- first item\n- second item with `code`\n- third item\n\n"
        "1. one\n2. two\n\n> A quoted remark about part {0}.\n\n"
        "| name | value | note |\n|---|---:|:---|\n| a | {0} | first |\n| b | {1} | second |\n\n"
        "```cpp\nint main() {{ return {0}; }}\n```\n\n"
        "### Detail {0}.1.1\n\nA closing paragraph with a hard break  \nand a second line.\n\n---\n\n",
        i, i * 2);
  }
  return md;
}

const std::string& book() {
  static const std::string md = book_markdown(1 << 20);
  return md;
}

void BM_MarkdownToHtml(benchmark::State& state) {
  const std::string& md = book();
  for (auto _ : state) {
    library::HeadingCounters counters{};
    std::vector<library::TocEntry> toc;
    std::string html = library::markdown_to_html(md, std::nullopt, true, counters, toc);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_MarkdownToHtml)->Unit(benchmark::kMillisecond);

// The floor: cmark-gfm parsing with the same two extensions and rendering
// with its own HTML writer.
void BM_CmarkRenderHtml(benchmark::State& state) {
  const std::string& md = book();
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
    cmark_parser_feed(parser, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_CmarkRenderHtml)->Unit(benchmark::kMillisecond);

// PSS of every descendant of this process, in MiB.
double descendants_pss_mib() {
  std::map<int, int> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state_char;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state_char, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  const int self = ::getpid();
  double kib = 0;
  for (const auto& [pid, ppid] : parent) {
    int p = ppid;
    while (p > 1 && p != self) {
      const auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p != self) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (rollup >> key) {
      if (key == "Pss:") {
        double v = 0;
        rollup >> v;
        kib += v;
        break;
      }
    }
  }
  return kib / 1024.0;
}

void BM_PagePdf(benchmark::State& state) {
  ::setenv("ORVO_BOOKS_CDN_URL", "", 1);
  if (!library::locate_chrome().ok()) {
    state.SkipWithError("no browser installed");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("orvo-pdf-bench-{}", ::getpid());
  fs::create_directories(dir);
  library::HeadingCounters counters{};
  std::vector<library::TocEntry> toc;
  const std::string html = library::html_head_with_theme("Bench", std::nullopt, "light") +
                           library::markdown_to_html(book().substr(0, 4000), std::nullopt, false, counters, toc) +
                           std::string(library::PAGE_END_HTML);
  double launch = 0, load = 0, wait = 0, print = 0, peak = 0, total = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double run_peak = 0;
    std::thread sampler([&] {
      while (!done) {
        run_peak = std::max(run_peak, descendants_pss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = library::html_to_pdf(html, dir / "page.pdf");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    const auto& t = library::last_print_timings();
    launch += t.launch_s;
    load += t.load_s;
    wait += t.render_wait_s;
    print += t.print_s;
    peak = std::max(peak, run_peak);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["launch_s"] = launch / n;
  state.counters["load_s"] = load / n;
  state.counters["render_wait_s"] = wait / n;
  state.counters["print_s"] = print / n;
  state.counters["floor_s"] = (launch + 2.0 * n + print) / n;
  state.counters["total_s"] = total / n;
  state.counters["over_floor"] = total / (launch + 2.0 * n + print);
  state.counters["browser_peak_pss_mib"] = peak;
  fs::remove_all(dir);
}
BENCHMARK(BM_PagePdf)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
