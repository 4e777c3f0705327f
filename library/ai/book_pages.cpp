#include "library/ai/book_pages.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"
#include "core/logger/console.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/scanner.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogSource = "orvo_books.collections";

bool is_safe_relative(const std::string& src) {
  if (src.empty()) return false;
  const fs::path p(src);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// The real location of `candidate` when it is a regular file (a link to
// one counts) inside `root` (canonical), so a link cannot pull a file in
// from elsewhere.
std::optional<std::string> real_file_inside(const fs::path& candidate, const std::string& root) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  std::string s = real.string();
  if (s.size() <= root.size() || !is_within(s, root)) return std::nullopt;
  return s;
}

// No directory link is followed on the way to a page: the directories
// between the collection and the file must be the ones named. A link such
// as "notai -> .ai" would otherwise hand out files the walk never takes.
bool reached_without_directory_links(const std::string& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path parent = (fs::path(root) / relative).lexically_normal().parent_path();
  const fs::path real_parent = fs::canonical(parent, ec);
  return !ec && real_parent == parent;
}

std::optional<fs::path> find_page_file(const fs::path& dir, const std::string& src) {
  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const std::string root = real_dir.string();

  const fs::path relatives[] = {fs::path(src + ".md"), fs::path(src + ".mdx"), fs::path(src) / "_.md",
                                fs::path(src) / "_.mdx", fs::path(src)};
  for (const auto& relative : relatives) {
    const fs::path candidate = dir / relative;
    if (real_file_inside(candidate, root) && reached_without_directory_links(root, relative)) return candidate;
  }

  const std::string md = src + ".md";
  const std::string mdx = src + ".mdx";
  std::optional<fs::path> found;
  WalkOptions walk;
  walk.follow_directory_links = false;
  walk_directory(root, walk, [&](const WalkEntry& e) {
    if (e.type != EntryType::Regular) return true;
    if (!core::is_valid_utf8(e.name) || (e.name != md && e.name != mdx)) return true;
    if (std::string(e.path).find("/.ai/") != std::string::npos) return true;
    // A link to a file is a page, but not to one inside .ai.
    const auto real = real_file_inside(fs::path(e.path), root);
    if (!real || real->find("/.ai/", root.size()) != std::string::npos) return true;
    found = fs::path(e.path);
    return false;
  });
  return found;
}

}  // namespace

std::vector<ResolvedPage> resolve_book_pages(const BookConfig& book, ScanMemo* memo) {
  ScanSettings settings;
  settings.code_root = book.git_code_path;
  settings.flat = book.git_structure_flat.value_or(false);
  const CollectionScan scan = scan_collections(book.scan, settings, memo);

  for (const auto& e : scan.errors) core::console_log(kLogSource, core::LogLevel::Error, e);
  for (const auto& w : scan.warnings) core::console_log(kLogSource, core::LogLevel::Warn, w);

  std::vector<ResolvedPage> out;
  for (std::size_t index = 0; index < book.pages.size(); ++index) {
    const PageConfig& entry = book.pages[index];
    const ScannedCollection* collection = scan.find(entry.collection);
    if (collection == nullptr) {
      core::console_err_line(fmt::format("Warning: Collection '{}' not found for page '{}'", entry.collection,
                                 entry.src));
      continue;
    }
    std::optional<fs::path> file;
    if (is_safe_relative(entry.src)) file = find_page_file(collection->path, entry.src);
    if (!file) {
      core::console_err_line(fmt::format("Warning: Page '{}' not found in collection '{}'", entry.src,
                                 entry.collection));
      continue;
    }
    out.push_back(ResolvedPage{entry.src, entry.collection, std::move(*file), collection->path,
                               entry.title, index});
  }
  return out;
}

}  // namespace orvo::library
