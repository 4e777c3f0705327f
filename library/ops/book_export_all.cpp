#include "library/ops/book_export_all.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/text/utf8.hpp"
#include "library/ai/book_pages.hpp"
#include "library/doctree/book_config.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/text.hpp"
#include "library/doctree/scanner.hpp"
#include "library/library/book_discovery.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/book_indexing.hpp"
#include "library/ops/git_sync.hpp"
#include "library/ops/side_by_side.hpp"
#include "library/ops/work_stamp.hpp"
#include "library/pdf/book_export.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

struct Exported {
  std::string name;
  std::string ns;
  ExportedBook book;
  bool unchanged = false;  // the export's stamp held: nothing was written
};

// Names the export's stamp format: bump it whenever the export would write
// anything differently, so that no stamp of an older export holds.
constexpr std::string_view kExportStampKind = "book-export 1";
constexpr std::string_view kExportStampFile = ".export-stamp";
constexpr std::string_view kStampCollections = "collection";
constexpr std::string_view kStampContentHash = "content_hash";

bool has_git_source(const BookConfig& config) {
  for (const auto& scan : config.scan) {
    if (scan.git_url && !scan.git_url->empty()) return true;
  }
  return false;
}

// The stamp of an export that found every page of its book; a book with a
// git source is pulled by every export and never stamped, nor is one with a
// page that was not found (its file may appear where no stamp looks).
void save_export_stamp(const fs::path& book_toml, const ExportedBook& book, const ExportFiles& files,
                       bool complete, UnchangedBooks* notes) {
  const fs::path file = book.folder / kExportStampFile;
  WorkStamp stamp{std::string(kExportStampKind)};
  if (complete) {
    stamp.add_input(book_toml);
    for (const auto& p : files.inputs) stamp.add_input(p);
    for (const auto& p : files.outputs) stamp.add_output(p);
    stamp.add_output(book.folder / "book.json");
    std::set<std::string> collections;
    for (const auto& page : book.pages) {
      if (collections.insert(page.collection_path.native()).second) {
        stamp.add_value(std::string(kStampCollections), page.collection_path.native());
      }
    }
    const std::string hash = book_content_hash(book);
    stamp.set_value(std::string(kStampContentHash), hash);
    if (notes != nullptr) notes->content_hashes[book.folder] = hash;
  }
  if (!complete) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  (void)stamp.save(file);  // an unwritable stamp removes the file instead
}

// The first namespace of the book's sources that is not "default".
std::string book_namespace(const BookConfig& config) {
  for (const auto& scan : config.scan) {
    std::string ns = resolve_scan_namespace(scan);
    if (ns != "default") return ns;
  }
  return "default";
}

// A page is named by its file's stem; pages of one collection whose stems
// give one name from different folders ("api/index", "guide/index") are
// named by their paths in the collection, as the document tree names them,
// so that each is a page of its own name.
std::vector<std::string> export_page_names(const std::vector<ResolvedPage>& resolved) {
  std::map<std::pair<fs::path, std::string>, std::set<fs::path>> folders;  // by collection and name
  auto key = [](const ResolvedPage& page) {
    return std::pair{page.collection_path, name_fix(page.path.filename().string())};
  };
  for (const auto& page : resolved) folders[key(page)].insert(page.path.parent_path());
  std::vector<std::string> names;
  names.reserve(resolved.size());
  for (const auto& page : resolved) {
    const fs::path relative = page.path.lexically_relative(page.collection_path);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    std::string name = inside && folders[key(page)].size() > 1 ? path_page_name(relative) : std::string();
    names.push_back(name.empty() ? core::utf8_lossy(page.path.stem().string()) : std::move(name));
  }
  return names;
}

std::vector<ExportPageSource> export_pages(const BookConfig& config, ScanMemo* memo) {
  std::vector<ExportPageSource> pages;
  const auto resolved = resolve_book_pages(config, memo);
  const auto names = export_page_names(resolved);
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const ResolvedPage& page = resolved[i];
    ExportPageSource source;
    source.collection = page.collection;
    source.pagename = names[i];
    source.source_path = page.path;
    source.collection_path = page.collection_path;
    source.title = page.title;
    source.page_number = page.index + 1;
    source.folder = source_folder(page.src);
    pages.push_back(std::move(source));
  }
  return pages;
}

// Books whose names meet in one folder are exported one after the other,
// so that no folder is left with files of both.
class FolderClaims {
 public:
  std::unique_lock<std::mutex> hold(const fs::path& folder) {
    std::mutex* m = nullptr;
    {
      std::lock_guard lock(mu_);
      m = &locks_[folder];  // map nodes stay where they are
    }
    return std::unique_lock(*m);
  }

 private:
  std::mutex mu_;
  std::map<fs::path, std::mutex> locks_;
};

// Steps shared by the export and the re-export; `loud` reports the failures
// that the re-export passes over in silence.
// `why`, when given, is told why a book was not exported.
std::optional<Exported> export_one(const BookInfo& info, const fs::path& root, bool loud, ScanMemo* memo,
                                   UnchangedBooks* notes, FolderClaims& claims, std::string* why = nullptr) {
  auto failed = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  auto config = load_book_config(info.path);
  if (!config.ok()) {
    if (loud) ops_warn(fmt::format("Failed to load book '{}': {}", info.name, config.error().to_string()));
    return failed(config.error().to_string());
  }
  Exported out;
  out.name = config->name ? *config->name : info.name;
  out.ns = book_namespace(*config);
  // Both come from book files that a repository may bring: they must stay
  // single path components before they name folders.
  if (!is_single_path_component(out.ns)) {
    ops_warn(fmt::format("Failed to create library dirs for '{}': not a single path component", out.ns));
    return failed("library name is not a single path component");
  }
  const auto folder = book_dir(root, out.ns, out.name);
  if (!folder) {
    if (loud) ops_warn(fmt::format("Failed to export '{}': book name is not a single path component", out.name));
    return failed("book name is not a single path component");
  }
  const auto claim = claims.hold(*folder);
  if (auto dirs = ensure_library_dirs(root, out.ns); !dirs.ok()) {
    ops_warn(fmt::format("Failed to create library dirs for '{}': {}", out.ns, dirs.error().to_string()));
    return failed(dirs.error().to_string());
  }
  const bool stampable = notes != nullptr && !has_git_source(*config);
  if (stampable) {
    // Nothing the export reads or writes has changed since it last ran: its
    // result stands, and the later steps of the start learn what it knew.
    if (auto stamp = WorkStamp::load_holding(*folder / kExportStampFile, std::string(kExportStampKind))) {
      auto shared = load_exported_book_shared(*folder);
      if (shared != nullptr) {
        out.book = *shared;
        out.unchanged = true;
        auto& dirs = notes->collections[info.path];
        dirs = stamp->values(std::string(kStampCollections));
        if (auto hash = stamp->value(std::string(kStampContentHash))) notes->content_hashes[*folder] = *hash;
        return out;
      }
    }
  }
  BookDescription description;
  description.title = config->title ? *config->title : out.name;
  // book.json is written once, below, with the namespace set: the same file
  // as writing it in the export and again after, at half the writes.
  ExportFiles files;
  ExportOptions options{false, true, true, false};
  if (stampable) options.files = &files;
  const auto pages = export_pages(*config, memo);
  auto book = export_book_folder(description, pages, *folder, options);
  if (!book.ok()) {
    if (loud) ops_warn(fmt::format("Failed to export '{}': {}", out.name, book.error().to_string()));
    return failed(book.error().to_string());
  }
  out.book = std::move(book).value();
  out.book.namespace_ = out.ns;
  auto saved = write_book_json(out.book);
  if (!saved.ok() && loud) {
    ops_warn(fmt::format("Failed to save namespace for '{}': {}", out.name, saved.error().to_string()));
  }
  if (!saved.ok() && why != nullptr) *why = saved.error().to_string();
  if (stampable) save_export_stamp(info.path, out.book, files, saved.ok() && pages.size() == config->pages.size(), notes);
  return out;
}

// export_one for every book, `width` books at once (they share no folder
// but their library's); each book's notes are taken in its own record and
// merged under one lock. `done` or `failed` runs on the book's thread,
// inside its console batch.
// `failed` is given the book's index and why.
template <typename Done, typename Failed>
void export_side_by_side(const std::vector<BookInfo>& books, const fs::path& root, bool loud, ScanMemo* memo,
                         UnchangedBooks* notes, std::size_t width, const Done& done, const Failed& failed) {
  std::mutex notes_mu;
  FolderClaims claims;
  run_side_by_side(books.size(), width, [&](std::size_t i) {
    UnchangedBooks own;
    std::string why;
    auto exported = export_one(books[i], root, loud, memo, notes != nullptr ? &own : nullptr, claims, &why);
    if (notes != nullptr) {
      std::lock_guard lock(notes_mu);
      for (auto& [path, dirs] : own.collections) notes->collections.insert_or_assign(path, std::move(dirs));
      for (auto& [folder, hash] : own.content_hashes) notes->content_hashes.insert_or_assign(folder, std::move(hash));
    }
    if (exported && why.empty()) {
      done(*exported);
    } else {
      failed(i, why);
    }
  });
}

}  // namespace

core::Result<fs::path, core::IoError> export_all_books(const OpsConfig& config, ScanMemo* memo,
                                                       UnchangedBooks* notes) {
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
  std::atomic<std::size_t> failed{faults.size()};
  std::mutex library_config_mu;  // one library.toml creation per library
  export_side_by_side(*books, root, /*loud=*/true, memo, notes, book_step_width(config.ai_concurrency),
                      [&](const Exported& exported) {
                        {
                          std::lock_guard lock(library_config_mu);
                          std::error_code look_ec;
                          if (!fs::exists(root / exported.ns / "library.toml", look_ec)) {
                            (void)save_library_config(root, new_library_config(exported.ns));
                          }
                        }
                        ops_info(fmt::format("  Exported '{}': {} pages, {} images (namespace: {})", exported.name,
                                             exported.book.pages.size(), exported.book.images.size(), exported.ns));
                      },
                      [&](std::size_t, const std::string&) { failed.fetch_add(1); });
  const std::size_t total = books->size() + faults.size();
  if (failed.load() == 0) {
    ops_info(fmt::format("Export complete ({} books) in {}ms", total, elapsed_ms(start)));
  } else {
    ops_info(fmt::format("Export complete ({} books, {} failed) in {}ms", total, failed.load(), elapsed_ms(start)));
  }
  return root;
}

namespace {

std::vector<ExportFailure> reexport_books(const std::vector<BookInfo>& books, const fs::path& books_root,
                                          ScanMemo* memo, UnchangedBooks* notes, std::size_t width) {
  std::vector<ExportFailure> failures;
  if (books.empty()) return failures;
  ops_info("Re-exporting books with Q&A metadata...");
  std::mutex failures_mu;
  export_side_by_side(
      books, books_root, /*loud=*/false, memo, notes, width,
      [](const Exported& exported) {
        ops_info(fmt::format("  Re-exported '{}' with Q&A metadata (namespace: {})", exported.name, exported.ns));
      },
      [&](std::size_t i, const std::string& why) {
        std::lock_guard lock(failures_mu);
        failures.push_back(ExportFailure{books[i].path, why});
      });
  return failures;
}

}  // namespace

void reexport_namespace(const fs::path& books_root, ScanMemo* memo, UnchangedBooks* notes, std::size_t width) {
  auto books = scan_books(books_root);
  if (!books.ok()) return;
  reexport_books(*books, books_root, memo, notes, width);
}

std::vector<ExportFailure> reexport_library(const fs::path& books_root, const std::string& library,
                                            UnchangedBooks* notes, std::size_t width) {
  auto books = scan_books(books_root);
  if (!books.ok()) return {};
  std::vector<BookInfo> own;
  for (auto& book : *books) {
    const fs::path relative = book.path.lexically_relative(books_root);
    if (!relative.empty() && *relative.begin() == library) own.push_back(std::move(book));
  }
  return reexport_books(own, books_root, nullptr, notes, width);
}

}  // namespace orvo::library::ops
