// Rendering benchmarks: Markdown to HTML on a 1 MB book beside cmark-gfm's
// own HTML renderer on the same parse options, and one page printed to PDF
// beside the same browser printing the same HTML file by itself
// (--print-to-pdf from the command line, fresh profile, same switches), the
// two alternating in one run. Our print waits a fixed two seconds for
// diagrams to draw, which the browser's own print does not: the figures give
// that wait as measured and what is left beyond it. Also the phases of our
// print and the browser's peak memory (PSS of all its processes).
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
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/alternate.hpp"
#include "core/process/run.hpp"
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

// The browser printing `document` to `out` by itself, launched as our print
// launches it.
bool browser_prints(const fs::path& chrome, const fs::path& document, const fs::path& out, const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch / "profile");
  const library::BrowserLaunch launch = library::print_browser_launch(chrome, scratch);
  std::vector<std::string> argv = library::browser_command_line(launch);
  argv.push_back("--no-pdf-header-footer");
  argv.push_back("--print-to-pdf=" + out.string());
  argv.push_back(library::file_url(document));
  core::ProcessOptions options;
  options.env = launch.env;
  options.timeout = std::chrono::seconds(60);
  auto r = core::run_process(argv, options);
  fs::remove_all(scratch, ec);
  return r.ok() && r->success() && fs::file_size(out, ec) > 0;
}

void BM_PagePdfBesideBrowserPrint(benchmark::State& state) {
  ::setenv("ORVO_BOOKS_CDN_URL", "", 1);
  auto chrome = library::locate_chrome();
  if (!chrome.ok()) {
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
  std::ofstream(dir / "document.html", std::ios::binary) << html;
  double launch = 0, load = 0, wait = 0, print = 0, peak = 0;
  std::string error;
  std::vector<bench::Side> sides = {
      {"ours",
       [&] {
         auto r = library::html_to_pdf(html, dir / "page.pdf");
         if (!r.ok()) {
           error = r.error();
           return false;
         }
         const auto& t = library::last_print_timings();
         launch += t.launch_s;
         load += t.load_s;
         wait += t.render_wait_s;
         print += t.print_s;
         return true;
       }},
      {"browser",
       [&] {
         if (browser_prints(*chrome, dir / "document.html", dir / "browser.pdf", dir / "scratch")) return true;
         error = "the browser's own print failed";
         return false;
       }},
  };
  constexpr std::size_t kRounds = 4;
  for (auto _ : state) {
    if (!bench::alternate(sides, kRounds)) state.SkipWithError(error.c_str());
  }
  // The memory peak from one more print, outside the timed rounds, so the
  // sampler's reads of /proc do not weigh on our side of the ratio.
  {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, descendants_pss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    (void)library::html_to_pdf(html, dir / "page.pdf");
    done = true;
    sampler.join();
  }
  const double n = static_cast<double>(sides[0].seconds.size());
  if (n > 0) {
    bench::report(state, sides, "browser");
    state.counters["launch_s"] = launch / n;
    state.counters["load_s"] = load / n;
    state.counters["render_wait_s"] = wait / n;
    state.counters["print_s"] = print / n;
    // What our print costs beyond the browser's own print and our measured wait.
    state.counters["beyond_wait_s"] = (bench::total(sides[0].seconds) - bench::total(sides[1].seconds) - wait) / n;
    state.counters["browser_peak_pss_mib"] = peak;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PagePdfBesideBrowserPrint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
