// Printing HTML and Markdown pages to PDF through a headless browser.
//
// Every print launches its own browser with a fresh profile in a temporary
// directory of its own, loads the page from a file there, waits a fixed two
// seconds for diagrams and images to draw and prints A4; the browser and the
// directory are gone when the call returns. The printed page may load only
// data: addresses and https: addresses of public hosts: local files,
// loopback and private networks are refused, so a page from outside cannot
// read this machine or reach its network. The PDF is written to a temporary
// name and renamed, so a failed print never leaves a partial file.
//
// Nothing is installed at run time: the browser is CHROME_PATH when set,
// else the first known browser on PATH. Progress goes to the console as
// plain lines.
//
// Concurrent prints to one output path are one print: the later callers wait
// for the first and share its result. At most ORVO_BOOKS_MAX_BROWSERS
// browsers (default 2) are alive in the process; a few dozen more prints
// wait for one, and prints past that fail at once with a "Too many PDF
// prints" error (print_limits.hpp).
//
// Thread safety: any thread may print. Calls block for seconds: callers run
// them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/books/book_error.hpp"
#include "library/pdf/devtools_client.hpp"

namespace orvo::library {

struct PagePdfOptions {
  std::string output_path;
  std::optional<std::string> style;   // absent: "light"
  std::optional<std::string> author;  // absent: no author line
  std::optional<std::string> title;   // absent: "Page"
};

// The browsers looked for, in order, after CHROME_PATH.
extern const std::vector<std::string_view> CHROME_CANDIDATES;

// The executable to launch: CHROME_PATH when it answers "--version", else
// the first candidate that "which" finds or that answers "--version".
core::Result<std::filesystem::path, LibError> locate_chrome();
core::Result<std::filesystem::path, LibError> locate_chrome(const std::vector<std::string_view>& candidates);

// Succeeds when a browser is there; never installs one.
core::Result<void, LibError> find_or_install_chrome();

// Prints a complete HTML document to `output_path` (its folder must exist).
core::Result<void, std::string> html_to_pdf(std::string_view html, const std::filesystem::path& output_path);

// Ends the browsers that prints of a process which has since ended left in
// the temporary folder (TMPDIR, else /tmp; or `root`), and removes their
// folders; the number of such prints. Only print folders of our own user
// that nobody else can write to are looked at.
std::size_t end_leftover_browsers();
std::size_t end_leftover_browsers(const std::filesystem::path& root);

// Themed page from Markdown (no table of contents, no image directory).
core::Result<void, LibError> generate_page_pdf(std::string_view markdown, PagePdfOptions options);

// --- pieces exposed for tests and benchmarks ---------------------------------

// Whether the printed page `document_url` may load `url`.
bool print_may_load(std::string_view url, std::string_view document_url);

// Loopback, private, link-local, multicast or unspecified addresses (IPv4
// and IPv6 literals, brackets allowed).
bool is_non_public_address(std::string_view host);

// "file://" and the absolute path with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path);

// How html_to_pdf launches the browser `exe`: the profile folder and the
// scratch files below `scratch`, and the switches of a print.
BrowserLaunch print_browser_launch(const std::filesystem::path& exe, const std::filesystem::path& scratch);

// Time spent in each step of the last html_to_pdf on this thread.
struct PrintTimings {
  double launch_s = 0, load_s = 0, render_wait_s = 0, print_s = 0;
  int browser_pid = 0;
};
const PrintTimings& last_print_timings();
// Browsers launched by this process so far.
std::uint64_t browsers_launched();
// Callers of html_to_pdf waiting for a print of the same path under way.
std::size_t prints_waiting_for_same_path();

}  // namespace orvo::library
