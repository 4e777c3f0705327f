#include "library/ops/book_export_all.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/text/utf8.hpp"
#include "library/ai/book_pages.hpp"
#include "library/doctree/book_config.hpp"
#include "library/doctree/scanner.hpp"
#include "library/library/book_discovery.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/git_sync.hpp"
#include "library/pdf/book_export.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

struct Exported {
  std::string name;
  std::string ns;
  ExportedBook book;
};

// The first namespace of the book's sources that is not "default".
std::string book_namespace(const BookConfig& config) {
  for (const auto& scan : config.scan) {
    std::string ns = resolve_scan_namespace(scan);
    if (ns != "default") return ns;
  }
  return "default";
}

std::vector<ExportPageSource> export_pages(const BookConfig& config) {
  std::vector<ExportPageSource> pages;
  for (const auto& page : resolve_book_pages(config)) {
    ExportPageSource source;
    source.collection = page.collection;
    source.pagename = core::utf8_lossy(page.path.stem().string());
    source.source_path = page.path;
    source.collection_path = page.collection_path;
    source.title = page.title;
    source.page_number = page.index + 1;
    pages.push_back(std::move(source));
  }
  return pages;
}

// Steps shared by the export and the re-export; `loud` reports the failures
// that the re-export passes over in silence.
std::optional<Exported> export_one(const BookInfo& info, const fs::path& root, bool loud) {
  auto config = load_book_config(info.path);
  if (!config.ok()) {
    if (loud) ops_warn(fmt::format("Failed to load book '{}': {}", info.name, config.error().to_string()));
    return std::nullopt;
  }
  Exported out;
  out.name = config->name ? *config->name : info.name;
  out.ns = book_namespace(*config);
  // Both come from book files that a repository may bring: they must stay
  // single path components before they name folders.
  if (!is_single_path_component(out.ns)) {
    ops_warn(fmt::format("Failed to create library dirs for '{}': not a single path component", out.ns));
    return std::nullopt;
  }
  const auto folder = book_dir(root, out.ns, out.name);
  if (!folder) {
    if (loud) ops_warn(fmt::format("Failed to export '{}': book name is not a single path component", out.name));
    return std::nullopt;
  }
  if (auto dirs = ensure_library_dirs(root, out.ns); !dirs.ok()) {
    ops_warn(fmt::format("Failed to create library dirs for '{}': {}", out.ns, dirs.error().to_string()));
    return std::nullopt;
  }
  BookDescription description;
  description.title = config->title ? *config->title : out.name;
  // book.json is written once, below, with the namespace set: the same file
  // as writing it in the export and again after, at half the writes.
  const ExportOptions options{false, true, true, false};
  auto book = export_book_folder(description, export_pages(*config), *folder, options);
  if (!book.ok()) {
    if (loud) ops_warn(fmt::format("Failed to export '{}': {}", out.name, book.error().to_string()));
    return std::nullopt;
  }
  out.book = std::move(book).value();
  out.book.namespace_ = out.ns;
  if (auto saved = write_book_json(out.book); !saved.ok() && loud) {
    ops_warn(fmt::format("Failed to save namespace for '{}': {}", out.name, saved.error().to_string()));
  }
  return out;
}

}  // namespace

core::Result<fs::path, core::IoError> export_all_books(const OpsConfig& config) {
  const fs::path& root = config.libraries_dir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return core::Err{core::io_error_from_errno(ec.value())};

  if (config.skip_discover) {
    ops_info("Skipping library discovery (--skip-discover). Use Import UI to add books.");
  } else {
    sync_git_libraries(root);
  }
  std::vector<BookFileFault> faults;
  auto books = scan_books(root, &faults);
  // A book file that does not parse would otherwise vanish without a word.
  for (const auto& fault : faults) {
    ops_warn(fmt::format("Failed to load book '{}': {}", core::utf8_lossy(fault.path.string()),
                         fault.error.to_string()));
  }
  if (!books.ok() || (books->empty() && faults.empty())) {
    ops_info(fmt::format("No books found in {}", core::utf8_lossy(root.string())));
    return root;
  }
  ops_info(fmt::format("Exporting {} books for web serving...", books->size()));
  const auto start = std::chrono::steady_clock::now();
  std::size_t failed = faults.size();
  for (const auto& info : *books) {
    auto exported = export_one(info, root, /*loud=*/true);
    if (!exported) {
      ++failed;
      continue;
    }
    std::error_code look_ec;
    if (!fs::exists(root / exported->ns / "library.toml", look_ec)) {
      (void)save_library_config(root, new_library_config(exported->ns));
    }
    ops_info(fmt::format("  Exported '{}': {} pages, {} images (namespace: {})", exported->name,
                         exported->book.pages.size(), exported->book.images.size(), exported->ns));
  }
  const std::size_t total = books->size() + faults.size();
  if (failed == 0) {
    ops_info(fmt::format("Export complete ({} books) in {}ms", total, elapsed_ms(start)));
  } else {
    ops_info(fmt::format("Export complete ({} books, {} failed) in {}ms", total, failed, elapsed_ms(start)));
  }
  return root;
}

void reexport_namespace(const fs::path& books_root) {
  auto books = scan_books(books_root);
  if (!books.ok() || books->empty()) return;
  ops_info("Re-exporting books with Q&A metadata...");
  for (const auto& info : *books) {
    if (auto exported = export_one(info, books_root, /*loud=*/false)) {
      ops_info(fmt::format("  Re-exported '{}' with Q&A metadata (namespace: {})", exported->name, exported->ns));
    }
  }
}

}  // namespace orvo::library::ops
