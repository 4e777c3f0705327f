// A small client of the browser's DevTools protocol: enough to launch a
// headless browser, open a tab, load a page and print it.
//
// The browser runs as a child in a process group of its own with the
// profile directory it is given; releasing the Browser closes the
// connection and ends the whole group, so no helper process outlives it.
// The browser is killed when the launching thread ends (a crash of the
// server among it), and its pid and ours are recorded in the profile, so
// that a later start can end the helpers a crash left running.
// Each command waits for its own reply; protocol events in between are
// skipped, except requests paused by the request filter, which are answered
// at once (continued or failed) whenever they arrive.
//
// Thread safety: one Browser belongs to one thread; separate Browsers share
// nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace orvo::library {

struct BrowserLaunch {
  std::filesystem::path executable;
  std::filesystem::path profile_dir;  // must exist; the caller removes it
  std::vector<std::string> extra_switches;
  // Variables set for the browser on top of ours (TMPDIR, so its own
  // scratch files stay inside the caller's directory).
  std::vector<std::pair<std::string, std::string>> env;
  // The longest silence of the browser connection before a call fails.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// Written into the profile directory at launch.
inline constexpr const char* kBrowserPidFile = "orvo-browser.pid";

// For a profile whose launching process has ended: kills its browser's
// process group, when the recorded browser still runs (same start time),
// and says true, so the caller may remove the folder. False when no browser
// was recorded there, its owner still runs, or the profile or the record is
// not our own user's alone (another user's, or writable by others).
bool end_browser_left_in(const std::filesystem::path& profile_dir);

// The browser's command line for `options` up to its debugging and page
// arguments: the executable, the headless switches every launch uses, the
// profile and the extra switches.
std::vector<std::string> browser_command_line(const BrowserLaunch& options);

// Says whether the page may load `url`; everything else is failed.
using RequestFilter = std::function<bool(std::string_view url)>;

class Browser {
 public:
  static core::Result<Browser, std::string> launch(const BrowserLaunch& options);
  Browser(Browser&&) noexcept;
  Browser& operator=(Browser&&) noexcept;
  ~Browser();

  // A new tab on about:blank, attached; gives its session id.
  core::Result<std::string, std::string> new_tab();
  // Every request of the tab passes `filter` first.
  core::Result<void, std::string> filter_requests(const std::string& session, RequestFilter filter);
  core::Result<void, std::string> navigate(const std::string& session, const std::string& url);
  // Until the tab's load event after the last navigate.
  core::Result<void, std::string> wait_for_load(const std::string& session, std::chrono::milliseconds timeout);
  // Lets paused requests through the filter while the page settles.
  core::Result<void, std::string> pump_for(std::chrono::milliseconds duration);
  // Page.printToPDF with `params_json` (a JSON object); gives the PDF bytes.
  core::Result<std::string, std::string> print_to_pdf(const std::string& session, const std::string& params_json);

  // The browser's main process id (for measurements).
  int pid() const;

 private:
  struct Impl;
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::library
