#include "library/doctree/scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/logger/console.hpp"
#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/text.hpp"
#include "os/git/git_repo.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library {
using core::Err;
using core::Result;

namespace {

constexpr std::string_view kSource = "orvo_books.collections";
constexpr std::string_view kDefaultCodeRoot = "~/code";
constexpr std::string_view kDefaultNamespace = "default";

void report(core::LogLevel level, const std::string& message) {
  core::console_log(kSource, level, message);
}

// Every book scans its sources anew (at export, Q&A processing and
// re-export), so one collection would be listed once per book and step:
// each is listed the first time this process finds it.
void report_found(const std::string& name, const std::string& ns, const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::string> listed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!listed.insert(ns + '\n' + dir).second) return;
  }
  report(core::LogLevel::Debug, fmt::format("  Found collection: {} (namespace: {})", name, ns));
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> collection_dir_scan_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const auto slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const auto part = path.substr(begin, end - begin);
    if (!part.empty() && !(part == "." && begin > 0)) {
      if (part == "." || part == ".." || !core::is_valid_utf8(part)) return std::nullopt;
      return std::string(part);
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

namespace {

// Only the names and directories of the collections reach the result, so the
// search reads each collection's marker and lists but not its pages: a scan
// fails exactly where a full one would, without reading every page.
Result<void, DocTreeError> add_collection_header(DocTree& tree, const std::string& dir) {
  ORVO_ASSIGN_OR_RETURN(auto c, scan_collection_header(dir));
  auto key = c.name;
  tree.collections.insert_or_assign(std::move(key), std::move(c));
  return {};
}

// Searches `dir` for collection directories into `tree`. Groups are not
// loaded: no part of the result depends on them. Links that lead out of `dir`
// are not followed, whether it is a clone or a local folder: a link to "/"
// would walk the whole file system and index what it found there.
Result<void, DocTreeError> search_directory(DocTree& tree, const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) {
    return Err{DocTreeError::io(core::io_error_from_errno(errno).to_string())};
  }
  const std::string root(buf);
  if (has_entry(root, ".collection")) {
    ORVO_TRY(add_collection_header(tree, root));
  } else {
    std::optional<DocTreeError> failure;
    WalkOptions options;
    options.confine = true;
    walk_directory(root, options, [&](const WalkEntry& e) {
      if (e.type != EntryType::Directory) return true;
      const std::string path(e.path);
      if (!has_entry(path, ".collection")) return true;
      auto added = add_collection_header(tree, path);
      if (!added.ok()) {
        failure = std::move(added).error();
        return false;
      }
      return true;
    });
    if (failure) return Err{std::move(*failure)};
  }
  return {};
}

}  // namespace

const ScannedCollection* CollectionScan::find(std::string_view name) const {
  if (const auto it = collections.find(std::string(name)); it != collections.end()) return &it->second;
  const std::string wanted = name_fix(name);
  for (const auto& [key, c] : collections) {  // sorted: the first match is stable
    if (name_fix(key) == wanted) return &c;
  }
  return nullptr;
}

std::string resolve_scan_namespace(const ScanConfig& source) {
  if (source.namespace_ && !source.namespace_->empty()) return *source.namespace_;
  if (source.git_url) {
    auto [host, owner, repo] = os::git_url_host_owner_repo(*source.git_url);
    if (!owner.empty()) return owner;
  }
  return std::string(kDefaultNamespace);
}

Result<std::string, std::string> ensure_scan_repo(const ScanConfig& source,
                                                  const std::optional<std::string>& code_root) {
  if (!source.git_url) return Err{std::string("No git_url provided")};
  const std::string root = code_root ? *code_root : std::string(kDefaultCodeRoot);
  auto tree = os::git_tree_new(root);
  if (!tree.ok()) return Err{"Failed to create GitTree: " + tree.error().to_string()};
  auto spec = os::git_repo_spec_from_url(*tree, *source.git_url);
  spec.reset = source.reset.value_or(false);
  spec.pull = source.pull.value_or(false);
  spec.on_line = [](const std::string& line) { report(core::LogLevel::Info, "  " + line); };
  // A clone can take minutes: its lines are not held with the rest of a
  // book's export. Each names the repository.
  const core::ConsoleNow now;
  report(core::LogLevel::Info, fmt::format("  Git: {} ...", os::redact_url_credentials(*source.git_url)));
  auto dir = os::git_ensure_repo(spec);
  if (!dir.ok()) return Err{"Git operation failed: " + dir.error().to_string()};
  report(core::LogLevel::Info, "  Repository ready: " + *dir);
  return std::move(dir).value();
}

namespace {

// What one source gives, before it is merged with the book's other sources.
ScanMemo::SourceScan scan_one_source(const ScanConfig& source, const std::optional<std::string>& code_root,
                                     const std::string& ns) {
  ScanMemo::SourceScan out;
  std::string dir;
  const bool from_git = source.git_url && !source.git_url->empty();
  if (from_git) {
    auto repo = ensure_scan_repo(source, code_root);
    if (!repo.ok()) {
      out.error = fmt::format("Failed to clone {}: {}", os::redact_url_credentials(*source.git_url), repo.error());
      return out;
    }
    dir = std::move(repo).value();
  } else if (source.path) {
    dir = *source.path;
  } else {
    return out;
  }

  if (!path_exists(dir)) {
    out.error = "Path does not exist: " + dir;
    return out;
  }

  if (has_entry(dir, ".collection")) {
    auto name = collection_dir_scan_name(dir);
    if (!name) return out;
    report_found(*name, ns, dir);
    out.is_collection = true;
    out.found.push_back(ScannedCollection{*name, dir, ns});
    return out;
  }

  DocTree tree = doctree_new("orvotools", DocTreeConfig{"~/orvo/code", false});
  auto searched = search_directory(tree, dir);
  if (!searched.ok()) {
    out.error = fmt::format("Failed to scan {}: {}", dir, searched.error().to_string());
    return out;
  }
  if (tree.collections.empty()) {
    out.error =
        fmt::format("No collections found in {}: expected .collection file or subdirectories with collections", dir);
    return out;
  }
  for (const auto& [name, c] : tree.collections) {
    out.found.push_back(ScannedCollection{c.name, core::utf8_lossy(c.path.string()), ns});
  }
  std::sort(out.found.begin(), out.found.end(),
            [](const ScannedCollection& a, const ScannedCollection& b) { return a.name < b.name; });
  for (const auto& c : out.found) report_found(c.name, ns, c.path);
  return out;
}

// Everything that can change what a source gives, one field per line.
std::string source_key(const ScanConfig& source, const std::optional<std::string>& code_root,
                       const std::string& ns) {
  std::string key = ns;
  key += '\n';
  if (source.git_url && !source.git_url->empty()) {
    key += "git\n" + *source.git_url + '\n' + (code_root ? *code_root : std::string("\x01")) + '\n';
    key += source.pull.value_or(false) ? '1' : '0';
    key += source.reset.value_or(false) ? '1' : '0';
  } else if (source.path) {
    key += "path\n" + *source.path;
  }
  return key;
}

}  // namespace

ScanMemo::SourceScan ScanMemo::scan(const ScanConfig& source, const std::optional<std::string>& code_root,
                                    const std::string& ns) {
  const std::string key = source_key(source, code_root, ns);
  {
    std::lock_guard lock(mu_);
    if (auto it = results_.find(key); it != results_.end()) return it->second;
  }
  SourceScan result = scan_one_source(source, code_root, ns);
  std::lock_guard lock(mu_);
  return results_.emplace(key, std::move(result)).first->second;
}

std::size_t ScanMemo::size() const {
  std::lock_guard lock(mu_);
  return results_.size();
}

CollectionScan scan_collections(const std::vector<ScanConfig>& sources, const std::optional<std::string>& code_root,
                                ScanMemo* memo) {
  CollectionScan scan;
  for (const auto& source : sources) {
    const std::string ns = resolve_scan_namespace(source);
    ScanMemo::SourceScan one = memo != nullptr ? memo->scan(source, code_root, ns)
                                               : scan_one_source(source, code_root, ns);
    if (one.error) {
      scan.errors.push_back(std::move(*one.error));
      continue;
    }
    for (auto& c : one.found) {
      // A directory named as a collection replaces one found earlier; a
      // searched one never does.
      std::string key = c.name;
      if (one.is_collection) scan.collections.insert_or_assign(std::move(key), std::move(c));
      else scan.collections.emplace(std::move(key), std::move(c));
    }
  }
  return scan;
}

CollectionScan scan_collections(const std::vector<ScanConfig>& sources,
                                const std::optional<std::string>& code_root) {
  return scan_collections(sources, code_root, nullptr);
}

CollectionScan scan_collections(const std::vector<ScanConfig>& sources, const ScanSettings& settings,
                                ScanMemo* memo) {
  return scan_collections(sources, settings.code_root, memo);
}

}  // namespace orvo::library
