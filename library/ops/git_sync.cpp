#include "library/ops/git_sync.hpp"

#include <fmt/format.h>

#include <map>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs/atomic_write.hpp"
#include "core/text/fix.hpp"
#include "core/text/utf8.hpp"
#include "library/doctree/book_config.hpp"
#include "library/doctree/scanner.hpp"
#include "library/library/ai_metadata_push.hpp"
#include "library/library/book_discovery.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/ops_config.hpp"
#include "library/ops/orvoscript.hpp"
#include "os/git/git_command.hpp"
#include "os/git/git_repo.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      *pw.pw_dir != '\0') {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Conversion and placement of the ebooks of one checkout; the counts.
std::pair<std::uint64_t, std::uint64_t> convert_and_place(const fs::path& repo, const fs::path& books_root,
                                                          std::string_view ns) {
  if (!is_dir(repo / "ebooks")) return {0, 0};
  const auto converted = convert_orvoscript_ebooks(repo / "ebooks", repo / ".ai" / "ebooks", ns, repo);
  const auto placed = place_ebook_files(repo / ".ai" / "ebooks", books_root, ns, /*require_prefix=*/true);
  return {converted, placed};
}

}  // namespace

std::unique_lock<std::mutex> lock_git_checkout(const fs::path& dir) {
  static std::mutex table_mu;
  static std::map<fs::path, std::mutex> locks;  // map nodes stay where they are
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) key = dir.lexically_normal();
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(table_mu);
    m = &locks[key];
  }
  return std::unique_lock(*m);
}

std::vector<LibraryLine> parse_libraries_txt(std::string_view text) {
  std::vector<LibraryLine> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::string_view line = strip(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t split = 0;
    while (split < line.size() && !is_blank(line[split])) ++split;
    LibraryLine entry;
    entry.text = std::string(line);
    if (split == line.size()) {
      entry.kind = LibraryLine::Kind::Invalid;
    } else {
      entry.ns = std::string(line.substr(0, split));
      entry.url = std::string(strip(line.substr(split)));
    }
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::optional<std::string> refuse_git_url(std::string_view url) {
  const std::string shown = os::redact_url_credentials(url);
  // "-..." would be read as an option, "<helper>::<address>" runs a remote
  // helper program.
  if (url.empty() || url.front() == '-' || url.find("::") != std::string_view::npos) {
    return fmt::format("Refused repository address '{}'", shown);
  }
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const auto scheme = url.substr(0, sep);
    if (scheme != "https" && scheme != "ssh" && scheme != "git") {
      return fmt::format("Refused repository address '{}': only https, ssh and git addresses are accepted", shown);
    }
  }
  if (os::git_url_has_query(url)) {
    return fmt::format("Refused repository address '{}': {}", shown, os::git_url_query_refusal());
  }
  return std::nullopt;
}

std::optional<std::string> checked_code_root(std::string_view code_root, std::string_view allowed_root) {
  const fs::path allowed = fs::path(expand_code_root(allowed_root)).lexically_normal();
  if (code_root.empty()) return allowed.string();
  const fs::path wanted = fs::path(expand_code_root(code_root)).lexically_normal();
  if (!wanted.is_absolute() || !allowed.is_absolute()) return std::nullopt;
  // Compared after resolving the parts that exist, so a link inside the
  // allowed root cannot lead out of it.
  std::error_code ec;
  const fs::path real_allowed = fs::weakly_canonical(allowed, ec);
  if (ec) return std::nullopt;
  const fs::path real_wanted = fs::weakly_canonical(wanted, ec);
  if (ec) return std::nullopt;
  const auto rel = real_wanted.lexically_relative(real_allowed);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  // A dangling link is not resolved above, but a clone would follow it.
  fs::path prefix = real_allowed;
  for (const auto& part : rel) {
    prefix /= part;
    if (fs::is_symlink(prefix, ec)) return std::nullopt;
  }
  return wanted.string();
}

std::string expand_code_root(std::string_view root) {
  if (root.starts_with("~/")) {
    if (auto home = home_directory()) return (fs::path(*home) / root.substr(2)).string();
  }
  return std::string(root);
}

std::string default_code_dir() {
  if (auto home = home_directory()) return (fs::path(*home) / "code").string();
  return "~/code";
}

std::optional<std::string> preserve_ai_metadata(const fs::path& dir, const std::string& wanted_url) {
  if (!path_exists(dir / ".git")) return std::nullopt;
  auto origin = os::git_check_origin(dir.string(), wanted_url);
  if (!origin.ok()) {
    return fmt::format("Refused to touch {}: {}", core::utf8_lossy(dir.string()), origin.error().to_string());
  }
  (void)os::run_git_in(dir, {"-C", dir.string(), "add", "-A", ":(glob)**/.ai/**"});
  // Only the .ai paths: whatever the user has staged stays staged and out
  // of this commit.
  (void)os::run_git_in(dir, {"-C", dir.string(), "commit", "-m", "auto: preserve .ai/ metadata before pull",
                             "--no-verify", "--", ":(glob)**/.ai/**"});
  (void)os::run_git_in(dir, {"-C", dir.string(), "config", "pull.rebase", "true"});
  (void)os::run_git_in(dir, {"-C", dir.string(), "checkout", "--", "."});
  (void)os::run_git_in(dir, {"-C", dir.string(), "clean", "-fd"});
  return std::string();
}

void sync_git_libraries(const fs::path& books_root) {
  // Pass 1: the repositories of libraries.txt.
  const fs::path list_file = books_root / "libraries.txt";
  if (path_exists(list_file)) {
    auto text = core::read_text_file(list_file);
    if (!text.ok()) {
      ops_warn(fmt::format("Could not read {}: {}", core::utf8_lossy(list_file.string()), text.error().to_string()));
    } else if (auto tree = os::git_tree_new("~/code"); !tree.ok()) {
      ops_warn(fmt::format("Could not create GitTree: {}", tree.error().to_string()));
    } else {
      for (const auto& line : parse_libraries_txt(*text)) {
        if (line.kind == LibraryLine::Kind::Invalid) {
          ops_warn(fmt::format("[libraries] Invalid line in libraries.txt: {}", os::redact_url_credentials(line.text)));
          continue;
        }
        const std::string shown_url = os::redact_url_credentials(line.url);
        if (!is_single_path_component(line.ns)) {
          ops_warn(fmt::format("[libraries] Invalid namespace in libraries.txt: {}", line.ns));
          continue;
        }
        if (auto refusal = refuse_git_url(line.url)) {
          ops_warn(fmt::format("[libraries] {}", *refusal));
          continue;
        }
        ops_info(fmt::format("[libraries] Ensuring repo for '{}': {}", line.ns, shown_url));
        // Per repository: an import of it waits for its git work at most,
        // never for the whole list.
        const auto checkout = git_checkout_path(line.url, tree->base);
        const auto git_lock = lock_git_checkout(checkout ? *checkout : fs::path(tree->base));
        os::GitRepoSpec spec = os::git_repo_spec_from_url(*tree, line.url);
        spec.pull = true;
        spec.reset = false;
        if (const auto& dir = checkout) {
          if (auto preserved = preserve_ai_metadata(*dir, spec.url); preserved && !preserved->empty()) {
            ops_warn(fmt::format("[libraries]   Failed to clone/pull {}: {}", shown_url, *preserved));
            continue;
          }
        }
        auto repo = os::git_ensure_repo(spec);
        if (!repo.ok()) {
          ops_warn(fmt::format("[libraries]   Failed to clone/pull {}: {}", shown_url, repo.error().to_string()));
          continue;
        }
        ops_info(fmt::format("[libraries]   Ready: {}", *repo));
        const auto [converted, placed] = convert_and_place(*repo, books_root, line.ns);
        if (converted > 0) ops_info(fmt::format("[libraries]   Converted {} ebook(s)", converted));
        if (placed > 0) ops_info(fmt::format("[libraries]   Placed {} book TOML(s) into library tree", placed));
      }
    }
  }

  // Pass 2: the repositories that books' [[scan]] entries name.
  auto books = scan_books(books_root);
  if (!books.ok()) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> seen;
  for (const auto& book : *books) {
    auto config = load_book_config(book.path);
    if (!config.ok()) continue;
    for (const auto& scan : config->scan) {
      if (!scan.git_url || scan.git_url->empty() || !seen.insert(*scan.git_url).second) continue;
      pairs.emplace_back(*scan.git_url, resolve_scan_namespace(scan));
    }
  }
  const std::string code_dir = default_code_dir();
  for (const auto& [url, ns] : pairs) {
    if (!is_single_path_component(ns)) continue;
    const auto dir = git_checkout_path(url, code_dir);
    if (!dir || !path_exists(*dir)) continue;
    const auto git_lock = lock_git_checkout(*dir);
    const auto [converted, placed] = convert_and_place(*dir, books_root, ns);
    if (converted > 0) {
      ops_info(fmt::format("[ebooks] Converted {} new ebook(s) from {} (namespace: {})", converted,
                           os::redact_url_credentials(url), ns));
    }
    if (placed > 0) ops_info(fmt::format("[ebooks] Placed {} book TOML(s) into library tree", placed));
  }
}

}  // namespace orvo::library::ops
