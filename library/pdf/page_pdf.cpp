/*
 * Prints an HTML document to PDF through a Chrome process started for that one print. html_to_pdf
 * joins callers that want the same path into one print and takes a browser slot; print_html then
 * makes a temporary directory, launches the browser, filters its requests, loads the page, waits
 * and writes the result. generate_page_pdf puts Markdown in front of that and turns error text
 * into LibError. end_leftover_browsers looks for what a crash left behind, so it and the print
 * must agree on directory prefix and profile name. Timings are kept per thread, the launch count
 * for the whole process.
 */
#include "library/pdf/page_pdf.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/private_dirs.hpp"
#include "core/logger/console.hpp"
#include "core/process/run.hpp"
#include "library/pdf/devtools_client.hpp"
#include "library/pdf/markdown_html.hpp"
#include "library/pdf/page_template.hpp"
#include "library/pdf/print_limits.hpp"

namespace orvo::library {

using core::Err;
using core::Result;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string_view> CHROME_CANDIDATES = {
    "google-chrome",
    "google-chrome-stable",
    "chromium",
    "chromium-browser",
    "/usr/bin/google-chrome",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
};

namespace {

constexpr std::string_view kNotInstalled =
    "Chrome or Chromium is not installed. Please install Google Chrome or Chromium:\n"
    "- Ubuntu/Debian: sudo apt install chromium-browser\n"
    "- macOS: brew install --cask google-chrome\n"
    "- Or download from: https://www.google.com/chrome/";

const std::vector<std::string> kBrowserExtraSwitches = {
    "--disable-dev-shm-usage", "--disable-gpu", "--disable-software-rasterizer", "--no-first-run",
    "--disable-extensions",
};

// Paper sizes are in inches, 8.27 by 11.69 being A4, and a page size set in the document's own CSS
// takes precedence. Margins are 0, so white space at the edges has to come from the document's
// styles.
constexpr std::string_view kPrintParams =
    R"({"landscape":false,"displayHeaderFooter":false,"printBackground":true,"scale":1,)"
    R"("paperWidth":8.27,"paperHeight":11.69,"marginTop":0,"marginBottom":0,"marginLeft":0,)"
    R"("marginRight":0,"preferCSSPageSize":true})";

// A fixed pause after loading, not a signal that drawing has finished; content that takes longer
// is printed as far as it got.
constexpr auto kRenderWait = std::chrono::seconds(2);
constexpr auto kLoadTimeout = std::chrono::seconds(60);

// Written on the thread that ran the print. A caller on another thread sees its own copy, even if
// it shared that print's result.
thread_local PrintTimings g_timings;

// A probe that hangs must not hang the print with it.
core::ProcessOptions probe_options() {
  core::ProcessOptions o;
  o.timeout = std::chrono::seconds(30);
  return o;
}

bool answers(const std::vector<std::string>& argv) {
  auto r = core::run_process(argv, probe_options());
  return r.ok() && r->success();
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Prints work in "<temp root>/.tmpXXXXXX" (short: the browser's own socket
// path inside must stay under the Unix limit); a later start finds what a
// crash left there by the pid file in the profile.
constexpr std::string_view kPrintDirPrefix = ".tmp";

// An empty TMPDIR counts as unset. Leftovers are searched for under this same root, so a later run
// finds them if its TMPDIR is unchanged.
fs::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? fs::path(env) : fs::path("/tmp");
}

// A directory removed with its contents when the object goes.
class TempDir {
 public:
  static Result<TempDir, std::string> create() {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real name. The directory it makes is open to its owner alone.
    std::string pattern = (temp_root() / kPrintDirPrefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Err{core::io_error_from_errno(errno).message};
    return TempDir(pattern);
  }
  // The source is left with an empty path, which its destructor skips; otherwise the directory
  // would be removed while the new object still uses it.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Gives the host without user name or port; an IPv6 host keeps its brackets, so "[::1]:80" gives
// "[::1]". The path is cut off first, because an "@" in it would otherwise be taken for the end of
// a user name. Without "://" the result is empty.
std::string_view url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Takes the four bytes in network order. The masks test ranges of the second byte: after 172, a 20
// masked with 0xF0 gives 16 and matches, while 32 stays 32 and doesn't, so 16 to 31 are covered;
// after 100 it is 64 to 127. From 224 up come multicast and reserved addresses.
bool non_public_v4(const std::uint8_t* a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         a[0] >= 224;
}

bool non_public_v6(const std::uint8_t* a) {
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                                        // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                        // link-local
  if (a[0] == 0xFF) return true;                                                 // multicast
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address mapped into IPv6 is judged by its last four bytes, under the same rules as a
  // plain one.
  if (std::memcmp(a, kMapped, 12) == 0) return non_public_v4(a + 12);
  return false;
}

// A host name counts as public only when every address it has is public.
bool resolves_to_public(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed lookup counts as not public, so print_may_load refuses the request.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool all_public = list != nullptr;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      all_public &= !non_public_v4(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      all_public &= !non_public_v6(sin6->sin6_addr.s6_addr);
    }
  }
  ::freeaddrinfo(list);
  return all_public;
}

}  // namespace

// Judges literal addresses, with or without brackets. False for a host name means that it isn't a
// literal, not that it is public; print_may_load resolves names itself.
bool is_non_public_address(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return non_public_v4(buf);
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) return non_public_v6(buf);
  return false;
}

// Decides by the cheap text tests first, so that a lookup is made just for a real host name. Of
// the file addresses the document's own alone passes, which is why a local image must be inlined
// as a data address to show up.
bool print_may_load(std::string_view url, std::string_view document_url) {
  if (url == document_url || url == "about:blank" || url.starts_with("data:")) return true;
  if (!url.starts_with("https://")) return false;
  const std::string_view host = url_host(url);
  if (host.empty()) return false;
  if (host.front() == '[' || is_non_public_address(host)) return !is_non_public_address(host);
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  std::uint8_t buf[4];
  if (::inet_pton(AF_INET, std::string(host).c_str(), buf) == 1) return true;  // a public literal
  return resolves_to_public(std::string(host));
}

// Escapes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes.
// The unsigned type matters, as std::isalnum is undefined for negative values other than EOF.
// print_may_load compares this string with the address requested, so both spellings have to agree.
std::string file_url(const fs::path& path) {
  std::string out = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

const PrintTimings& last_print_timings() { return g_timings; }

Result<fs::path, LibError> locate_chrome() { return locate_chrome(CHROME_CANDIDATES); }

Result<fs::path, LibError> locate_chrome(const std::vector<std::string_view>& candidates) {
  if (const char* env = std::getenv("CHROME_PATH"); env && *env) {
    // A CHROME_PATH that doesn't answer is passed over without an error, and the candidates are
    // tried.
    if (answers({env, "--version"})) return fs::path(env);
  }
  for (const std::string_view candidate : candidates) {
    const std::string c(candidate);
    // A hit by `which` is taken without starting the browser. When `which` fails or can't be run,
    // the candidate itself is asked for its version.
    auto which = core::run_process({"which", c}, probe_options());
    if (which.ok() && which->success()) {
      const std::string found = trim_line(which->out);
      return fs::path(found.empty() ? c : found);
    }
    if (answers({c, "--version"})) return fs::path(c);
  }
  return Err{LibError::make(LibError::Kind::ChromeNotAvailable, std::string(kNotInstalled))};
}

Result<void, LibError> find_or_install_chrome() {
  ORVO_TRY(locate_chrome());
  return {};
}

BrowserLaunch print_browser_launch(const fs::path& exe, const fs::path& scratch) {
  // Profile and TMPDIR both lie in the scratch directory, so what the browser writes there
  // vanishes with it. The name "profile" must match the folder made in print_html and looked for
  // in end_leftover_browsers.
  BrowserLaunch launch{exe, scratch / "profile", kBrowserExtraSwitches, {{"TMPDIR", scratch.string()}},
                       std::chrono::seconds(30)};
  launch.extra_switches.push_back("--window-size=1200,800");
  // The sandbox stays on; the browser refuses to start with it as root.
  if (::geteuid() == 0) launch.extra_switches.push_back("--no-sandbox");
  return launch;
}

namespace {

std::atomic<std::uint64_t> g_browsers_launched{0};

Result<void, std::string> print_html(std::string_view html, const fs::path& output_path) {
  // Cleared first, so a print that fails early doesn't show the figures of the one before.
  g_timings = {};
  // Declared before the browser and so destroyed after it: on every later return the browser
  // object goes first, then the directory it worked in.
  auto temp = TempDir::create();
  if (!temp.ok()) return Err{"Failed to create temp dir: " + temp.error()};
  const fs::path document = temp->path() / "document.html";
  const fs::path profile = temp->path() / "profile";
  if (auto w = core::write_file_atomic(document, html); !w.ok()) {
    return Err{"Failed to write HTML: " + w.error().message};
  }
  // Our own user's alone whatever the umask, or the next start would not
  // trust the record the browser leaves in it.
  if (::mkdir(profile.c_str(), 0700) != 0)
    return Err{"Failed to create temp dir: " + core::io_error_from_errno(errno).message};
  std::error_code ec;

  core::console_out_line("  Launching Chrome...");
  auto t = Clock::now();
  auto exe = locate_chrome();
  if (!exe.ok()) return Err{"Failed to launch browser: " + exe.error().to_string()};
  auto browser = Browser::launch(print_browser_launch(*exe, temp->path()));
  if (!browser.ok()) return Err{"Failed to launch browser: " + browser.error()};
  g_browsers_launched.fetch_add(1, std::memory_order_relaxed);
  g_timings.browser_pid = browser->pid();
  auto tab = browser->new_tab();
  if (!tab.ok()) return Err{"Failed to create tab: " + tab.error()};
  const std::string url = file_url(document);
  // The filter must be in place before the navigation, or the document's first requests would go
  // out unchecked.
  if (auto f = browser->filter_requests(*tab, [&url](std::string_view u) { return print_may_load(u, url); });
      !f.ok()) {
    return Err{"Failed to create tab: " + f.error()};
  }
  g_timings.launch_s = seconds_since(t);

  core::console_out_line("  Loading HTML...");
  t = Clock::now();
  if (auto n = browser->navigate(*tab, url); !n.ok()) return Err{"Failed to navigate: " + n.error()};
  if (auto w = browser->wait_for_load(*tab, kLoadTimeout); !w.ok()) {
    return Err{"Failed to wait for navigation: " + w.error()};
  }
  g_timings.load_s = seconds_since(t);

  core::console_out_line("  Waiting for content to render...");
  t = Clock::now();
  if (auto p = browser->pump_for(kRenderWait); !p.ok()) return Err{"Failed to generate PDF: " + p.error()};
  g_timings.render_wait_s = seconds_since(t);

  core::console_out_line("  Generating PDF...");
  t = Clock::now();
  auto pdf = browser->print_to_pdf(*tab, std::string(kPrintParams));
  if (!pdf.ok()) return Err{"Failed to generate PDF: " + pdf.error()};
  g_timings.print_s = seconds_since(t);

  // The folder is not created: a missing one is the caller's mistake.
  const fs::path parent = output_path.has_parent_path() ? output_path.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec)) {
    return Err{"Failed to write PDF file: " + core::io_error_from_errno(ENOENT).message};
  }
  if (auto w = core::write_file_atomic(output_path, *pdf); !w.ok()) {
    return Err{"Failed to write PDF file: " + w.error().message};
  }
  return {};
}

}  // namespace

std::uint64_t browsers_launched() { return g_browsers_launched.load(std::memory_order_relaxed); }

namespace {
// Output names carry the hash of what they hold, so callers printing to one
// path at once want one print.
SingleFlight<Result<void, std::string>>& print_flights() {
  static SingleFlight<Result<void, std::string>> flights;
  return flights;
}
}  // namespace

std::size_t prints_waiting_for_same_path() { return print_flights().waiting(); }

Result<void, std::string> html_to_pdf(std::string_view html, const fs::path& output_path) {
  auto& flights = print_flights();
  std::error_code ec;
  const fs::path absolute = fs::absolute(output_path, ec);
  // Made absolute and normalised so that "out/../a.pdf" and "a.pdf" share one key. This works on
  // the text alone: two names linked to one file remain two prints.
  const std::string key = (ec ? output_path : absolute).lexically_normal().string();
  return flights.run(key, [&]() -> Result<void, std::string> {
    // Taken inside the flight, so callers waiting for the same path don't use up slots. It is held
    // until print_html has returned.
    auto slot = browser_slots().acquire();
    if (!slot.ok()) return Err{"Failed to launch browser: " + slot.error()};
    return print_html(html, output_path);
  });
}

std::size_t end_leftover_browsers() { return end_leftover_browsers(temp_root()); }

std::size_t end_leftover_browsers(const fs::path& root) {
  std::size_t ended = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrintDirPrefix)) continue;
    // Only real folders of our own user that nobody else could write to:
    // never a link, another user's files or a record someone else put in.
    if (!core::owned_alone(it->path(), S_IFDIR)) continue;
    // The browser goes before its folder, since it could still be writing there. On false the
    // folder is left alone.
    if (!end_browser_left_in(it->path() / "profile")) continue;
    // A code of its own, because a failed removal stored in `ec` would end the search. The folder
    // is counted even then.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    ++ended;
  }
  return ended;
}

Result<void, LibError> generate_page_pdf(std::string_view markdown, PagePdfOptions options) {
  // Checked up front so that a missing browser is reported as ChromeNotAvailable; found out during
  // the print, it would come back as PdfGeneration.
  ORVO_TRY(find_or_install_chrome());
  const std::string title = options.title.value_or("Page");
  core::console_out_line("Generating page PDF: " + title);
  HeadingCounters counters{};
  std::vector<TocEntry> toc;
  std::string document = html_head_with_theme(title, options.author, options.style.value_or("light"));
  // No image directory is given, so image addresses stay as written. Numbering is off, but the
  // counters still supply the heading ids.
  document += markdown_to_html(markdown, std::nullopt, false, counters, toc);
  document += PAGE_END_HTML;
  auto printed = html_to_pdf(document, options.output_path);
  if (!printed.ok()) {
    core::console_err_line("Error generating page PDF: " + printed.error());
    return Err{LibError::make(LibError::Kind::PdfGeneration, printed.error())};
  }
  core::console_out_line("Page PDF generated: " + options.output_path);
  return {};
}

}  // namespace orvo::library
