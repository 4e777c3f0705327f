#include "library/ops/imports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/http/blocking_pool.hpp"
#include "core/logger/console.hpp"
#include "core/text/case.hpp"
#include "core/text/front_matter.hpp"
#include "core/text/fix.hpp"
#include "core/text/utf8.hpp"
#include "library/ai/collection_run.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/scanner.hpp"
#include "library/library/ai_metadata_push.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/toml/toml_text.hpp"
#include "library/ops/background_init.hpp"
#include "library/ops/book_export_all.hpp"
#include "library/ops/git_sync.hpp"
#include "library/ops/side_by_side.hpp"
#include "library/ops/orvoscript.hpp"
#include "library/vectorsdk/collection_index.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "library/vectorsdk/vector_store.hpp"
#include "os/git/git_repo.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

ProcessorOptions import_options() {
  ProcessorOptions options;
  options.max_pairs = 10;
  options.concurrency = kImportConcurrency;
  options.force = false;
  options.generate_embeddings = false;
  options.auto_commit = false;
  options.model = ai::Model::GptOss120b;
  // A stopping server ends an import between pages.
  options.stop = &IMPORT_QUEUE().stopping();
  // Each import is a run of its own: a provider that hung is asked once.
  options.provider_skips = std::make_shared<ai::ProviderSkips>();
  return options;
}

struct Totals {
  std::uint64_t processed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t errors = 0;      // pages that could not be processed
  std::uint64_t read = 0;        // pages the run went through
  std::size_t not_indexed = 0;   // collections whose pairs did not reach the embedder
  std::uint64_t pages_with_pairs = 0;
  std::uint64_t documents = 0;
};

// `processed` is told of each collection whose Q&A run is over, in order;
// a stop leaves the rest untold.
void process_all(const std::vector<const ScannedCollection*>& collections, ProcessorOptions options,
                 const std::optional<std::string>& job_id, bool page_lines_to_job, Totals& totals,
                 const std::function<void(const ScannedCollection*)>& processed = {}) {
  if (job_id) {
    // A page that cannot be processed is named in the job, also when the
    // other page lines reach the console only.
    options.page_line = [&job_id, page_lines_to_job](const std::string& line) {
      if (page_lines_to_job || line.starts_with("  Error processing ")) append_job_log(job_id, line);
    };
  }
  std::size_t n = 0;
  for (const auto* collection : collections) {
    if (stop_requested(options.stop)) return;
    log_import_progress(job_id,
                        fmt::format("[{}/{}] Processing collection: {}", ++n, collections.size(), collection->name));
    auto stats = process_collections(collection->path, options);
    if (!stats.ok()) {
      log_import_progress(job_id, fmt::format("  Warning: Q&A error: {}", stats.error().to_string()));
    } else {
      totals.processed += stats->processed;
      totals.unchanged += stats->unchanged;
      totals.errors += stats->errors;
      totals.read += stats->processed + stats->unchanged + stats->errors;
      log_import_progress(job_id, fmt::format("  {} processed, {} unchanged", stats->processed, stats->unchanged));
    }
    if (processed) processed(collection);
  }
}

// Collections whose pairs go to the embedder side by side.
constexpr std::size_t kCollectionsUploadedAtOnce = 2;

// The upload of an import's collections to the embedder. A collection goes
// in as soon as its pairs are there, and up to kCollectionsUploadedAtOnce
// upload side by side: the embedder works on the next collection's parts
// while one collection's last part is answered and its vectors are fetched
// (and while the next collection's pairs are made). The job's lines come
// when all are done, in collection order, as one upload after the other
// gives them.
//
// Used from one thread; the uploads run on threads of their own.
class CollectionUploads {
 public:
  CollectionUploads(std::string_view ns, std::string_view embedder_url) : ns_(ns), embedder_url_(embedder_url) {}

  void add(const ScannedCollection* collection) {
    if (!connected_) connect();
    auto& slot = *slots_.emplace_back(std::make_unique<Slot>(collection));
    if (!store_) return;
    auto upload = [this, &slot, scope = core::ConsoleScope::current()] {
      const core::ConsoleScope::Join join(scope);
      try {
        slot.indexed.emplace(index_collection(*store_, slot.collection->path, slot.collection->name));
      } catch (const std::exception& e) {
        slot.thrown = e.what();
      } catch (...) {
        slot.thrown = "internal error";
      }
    };
    if (!pool_ || !pool_->post(upload)) upload();
  }

  // Waits for every upload and counts into `totals`: the collections whose
  // pairs did not reach the embedder, and what reached it.
  void finish(const std::optional<std::string>& job_id, Totals& totals) {
    if (!connected_) connect();
    pool_.reset();  // waits for what is under way
    log_import_progress(job_id, fmt::format("Uploading embeddings to orvo_embedder namespace '{}'...", ns_));
    if (!store_) {
      log_import_progress(job_id, fmt::format("Warning: orvo_embedder connection failed: {}. Search may not work.",
                                              connect_error_));
      totals.not_indexed = slots_.size();
      note_library_to_retry(ns_);
      return;
    }
    if (namespace_error_) {
      log_import_progress(job_id, fmt::format("Warning: could not ensure namespace '{}': {}", ns_, *namespace_error_));
    }
    std::uint64_t uploaded = 0;
    std::size_t failed = 0;
    for (const auto& slot : slots_) {
      const std::string& name = slot->collection->name;
      if (!slot->thrown.empty()) throw std::runtime_error(slot->thrown);
      const auto& indexed = *slot->indexed;
      if (!indexed.ok()) {
        log_import_progress(job_id, fmt::format("  {}: indexing error: {}", name, indexed.error().to_string()));
        ++failed;
        continue;
      }
      totals.pages_with_pairs += indexed->pages_indexed;
      totals.documents += indexed->documents;
      if (indexed->unchanged) {
        log_import_progress(job_id, fmt::format("  {}: {} documents indexed (unchanged since the last import, none sent)",
                                                name, indexed->documents));
        continue;
      }
      uploaded += indexed->documents;
      log_import_progress(job_id, fmt::format("  {}: {} documents indexed", name, indexed->documents));
    }
    log_import_progress(job_id, fmt::format("Total: {} documents uploaded to namespace '{}'", uploaded, ns_));
    totals.not_indexed = failed;
    // Once the embedder takes uploads again, the library's next search puts in what is missing.
    if (failed > 0) note_library_to_retry(ns_);
  }

 private:
  struct Slot {
    explicit Slot(const ScannedCollection* c) : collection(c) {}
    const ScannedCollection* collection;
    std::optional<core::Result<IndexCollectionStats, VectorStoreError>> indexed;
    std::string thrown;  // what an upload threw, thrown again by finish
  };

  void connect() {
    connected_ = true;
    auto store = vector_store_connect(VectorStoreConfig{embedder_url_, ns_});
    if (!store.ok()) {
      connect_error_ = store.error().to_string();
      return;
    }
    store_.emplace(std::move(store).value());
    if (auto made = vector_store_create_namespace(*store_); !made.ok()) namespace_error_ = made.error().to_string();
    // Its threads start as uploads come; where none can be had, add uploads on the calling thread.
    pool_.emplace(kCollectionsUploadedAtOnce);
  }

  std::string ns_;
  std::string embedder_url_;
  bool connected_ = false;
  std::optional<VectorStore> store_;
  std::string connect_error_;
  std::optional<std::string> namespace_error_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // Last: its end waits for the uploads, which use everything above.
  std::optional<core::http::BlockingPool> pool_;
};

void upload_all(const std::vector<const ScannedCollection*>& collections, std::string_view ns,
                std::string_view embedder_url, const std::optional<std::string>& job_id, Totals& totals) {
  CollectionUploads uploads(ns, embedder_url);
  for (const auto* collection : collections) uploads.add(collection);
  uploads.finish(job_id, totals);
}

std::vector<const ScannedCollection*> in_order(const CollectionScan& scan) {
  std::vector<const ScannedCollection*> out;
  out.reserve(scan.collections.size());
  for (const auto& [name, collection] : scan.collections) out.push_back(&collection);
  return out;
}

std::optional<fs::path> find_repository_root(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    if (fs::exists(dir / ".git", ec)) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}


// The outcome of an import that went through: a warning when some page could
// not be processed, with what the import brought for the refresh.
ImportOutcome imported(std::string message, const Totals& totals, std::string_view ns,
                       const std::vector<const ScannedCollection*>& collections) {
  ImportOutcome out{"success", std::move(message)};
  if (totals.errors > 0) {
    out.status = "warning";
    out.message += fmt::format(
        "; {} page(s) could not be processed and are not searchable (see the \"Error processing\" lines)",
        totals.errors);
  }
  if (totals.not_indexed > 0) {
    out.status = "warning";
    out.message += fmt::format("; {} collection(s) could not be indexed and are not searchable (see the "
                               "\"indexing error\" lines)",
                               totals.not_indexed);
  }
  out.library = std::string(ns);
  out.counts = ImportCounts{totals.read, totals.pages_with_pairs, totals.documents};
  for (const auto* c : collections) out.collections.push_back({c->name, c->path});
  return out;
}

std::string page_title(const fs::path& file, const Page& page) {
  if (auto text = core::read_text_file(file); text.ok()) {
    if (auto title = core::front_matter_value(core::split_front_matter(*text).block, "title")) return *title;
  }
  if (page.title && !page.title->empty()) return *page.title;
  return core::utf8_lossy(page.path.stem().string());
}

// "my_docs" and "my-docs" read as "My docs".
std::string title_of(std::string_view name) {
  std::string t(name);
  std::replace_if(t.begin(), t.end(), [](char c) { return c == '_' || c == '-'; }, ' ');
  return core::upper_case_first(t);
}

// The book of one collection, named as the search index names it: its pages
// in path order, scanned from its own directory into the library. The book's
// scan names that directory by its last component (not by its `.collection`,
// which named it when it was reached through a parent folder), so its pages
// name the collection that way, or the export would find none of them.
std::string collection_book_toml(const ImportedCollection& imported, const Collection& collection,
                                 std::string_view ns) {
  const std::string scanned_name = collection_dir_scan_name(imported.dir).value_or(imported.name);
  std::string out;
  toml_text::append_string_line(out, "name", imported.name);
  toml_text::append_string_line(out, "title", title_of(imported.name));
  out += "\n[[scan]]\n";
  toml_text::append_string_line(out, "path", imported.dir);
  toml_text::append_string_line(out, "namespace", ns);
  std::vector<const Page*> pages;
  for (const auto& [name, page] : collection.pages) pages.push_back(&page);
  std::sort(pages.begin(), pages.end(), [](const Page* a, const Page* b) { return a->path < b->path; });
  for (const Page* page : pages) {
    fs::path src = page->path;
    src.replace_extension();
    out += "\n[[pages]]\n";
    toml_text::append_string_line(out, "src", core::utf8_lossy(src.generic_string()));
    toml_text::append_string_line(out, "collection", scanned_name);
    toml_text::append_string_line(out, "title", page_title(collection.path / page->path, *page));
  }
  return out;
}

// What a failed making of a book left: nothing of it may look like a book.
void remove_book_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Books written (their book.toml files), the collections that had no page,
// and the books that could not be written.
struct BooksMade {
  std::vector<fs::path> written;
  std::vector<std::string> without_pages;
  std::vector<std::string> failures;  // "'<book>': <why>"
};

BooksMade write_collection_books(const fs::path& root, std::string_view ns,
                                 const std::vector<ImportedCollection>& collections) {
  BooksMade made;
  for (const auto& imported : collections) {
    auto collection = scan_collection_dir(imported.dir);
    if (!collection.ok()) continue;
    if (collection->pages.empty()) {
      made.without_pages.push_back(imported.name);
      continue;
    }
    const auto path = book_toml_path(root, ns, imported.name);
    std::error_code ec;
    // A book of that name is the library's own: it is never overwritten.
    if (!path || fs::exists(*path, ec)) continue;
    const bool fresh_folder = !fs::exists(path->parent_path(), ec);
    if (auto written = core::write_file_atomic(*path, collection_book_toml(imported, *collection, ns));
        !written.ok()) {
      made.failures.push_back(fmt::format("'{}': {}", imported.name, written.error().to_string()));
      if (fresh_folder) remove_book_folder(path->parent_path());
      continue;
    }
    made.written.push_back(*path);
  }
  return made;
}

// The last line of an import that brought something: what it did.
std::string import_summary(const ImportCounts& counts, std::size_t books_made) {
  return fmt::format("Import done: {} pages read, {} pages with Q&A pairs, {} documents indexed, {} book(s) made",
                     counts.pages_read, counts.pages_with_pairs, counts.documents, books_made);
}

// The folders of the exported books of `library` with a page from one of
// the collections.
std::set<fs::path> books_drawing_on(const fs::path& root, const std::string& library,
                                    const std::vector<ImportedCollection>& collections) {
  std::set<fs::path> dirs;
  for (const auto& c : collections) dirs.insert(fs::path(c.dir));
  std::set<fs::path> out;
  if (library.empty() || !is_valid_library_name(library)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(root / library / "books", ec), end; !ec && it != end; it.increment(ec)) {
    const auto book = load_exported_book_shared(it->path());
    if (book == nullptr) continue;
    for (const auto& page : book->pages) {
      if (dirs.contains(page.collection_path)) {
        out.insert(it->path());
        break;
      }
    }
  }
  return out;
}

std::size_t books_of_library(std::string_view ns) {
  std::size_t n = 0;
  if (auto list = book_list_snapshot()) {
    for (const auto& b : *list) n += b.namespace_ == ns;
  }
  return n;
}
}  // namespace

ImportOutcome import_local_path(std::string_view path, std::string_view ns, std::string_view embedder_url,
                                const std::optional<std::string>& job_id) {
  const std::string expanded = core::expand_home(path);
  // The server's working folder is not the caller's: a relative path would
  // be looked up where the caller never put it.
  if (!fs::path(expanded).is_absolute()) {
    return {"danger", fmt::format("Path must be absolute (start with / or ~/): {}", expanded)};
  }
  std::error_code ec;
  const auto status = fs::status(expanded, ec);
  if (ec || !fs::exists(status)) return {"danger", fmt::format("Path does not exist: {}", expanded)};
  if (!fs::is_directory(status)) return {"danger", fmt::format("Path is not a directory: {}", expanded)};
  if (!is_valid_library_name(ns)) return {"danger", fmt::format("Invalid namespace: {}", ns)};

  log_import_progress(job_id, fmt::format("Scanning local path: {}", expanded));
  ScanConfig source;
  source.path = expanded;
  source.namespace_ = std::string(ns);
  const CollectionScan scan = scan_collections({source}, std::optional<std::string>{});
  if (scan.collections.empty() && scan.errors.size() == 1 && scan.errors[0].starts_with("No collections found in ")) {
    return {"warning", fmt::format("No book was made: no collection found in {}. A folder of Markdown pages is "
                                   "a collection when it holds a file named .collection with the line "
                                   "\"name: <collection name>\"; add one to each such folder and import again.",
                                   expanded)};
  }
  if (!scan.errors.empty()) return {"danger", fmt::format("Scan failed: {}", join(scan.errors, "; "))};
  if (scan.collections.empty()) {
    return {"warning", fmt::format("No collections found in {}. Directories need .collection marker files.", expanded)};
  }
  const auto collections = in_order(scan);
  log_import_progress(job_id, fmt::format("Found {} collection(s)", collections.size()));

  // Each collection uploads once its pairs are made, beside the Q&A run of the next.
  Totals totals;
  CollectionUploads uploads(ns, embedder_url);
  std::size_t handed = 0;
  process_all(collections, import_options(), job_id, /*page_lines_to_job=*/false, totals,
              [&](const ScannedCollection* collection) {
                uploads.add(collection);
                ++handed;
              });
  for (; handed < collections.size(); ++handed) uploads.add(collections[handed]);
  uploads.finish(job_id, totals);
  return imported(fmt::format("Imported {} collection(s) from local path: {} files processed, {} unchanged",
                              collections.size(), totals.processed, totals.unchanged),
                  totals, ns, collections);
}

ImportOutcome import_git_repo(const GitImportRequest& request, const OpsConfig& config,
                              const std::optional<std::string>& job_id) {
  const std::string shown_url = os::redact_url_credentials(request.git_url);
  if (auto refusal = refuse_git_url(request.git_url)) return {"danger", *refusal};
  const std::string& ns = request.namespace_;
  if (!is_valid_library_name(ns)) return {"danger", fmt::format("Invalid namespace: {}", ns)};
  const auto code_root = checked_code_root(request.code_root, config.code_root);
  if (!code_root) {
    return {"danger",
            fmt::format("Code root {} is outside the configured code root {}", request.code_root, config.code_root)};
  }

  CollectionScan scan;
  const auto checkout = git_checkout_path(request.git_url, *code_root);
  {
    // This checkout's git work only: imports of other repositories go on.
    const auto git_lock = lock_git_checkout(checkout ? *checkout : fs::path(*code_root));
    if (request.pull && !request.reset) {
      const os::GitTree tree{*code_root};
      const auto spec = os::git_repo_spec_from_url(tree, request.git_url);
      if (const auto& dir = checkout) {
        if (auto preserved = preserve_ai_metadata(*dir, spec.url)) {
          log_import_progress(job_id, preserved->empty() ? "Preserved existing .ai/ metadata before pull" : *preserved);
        }
      }
    }
    log_import_progress(job_id, fmt::format("Cloning {} into namespace '{}'...", shown_url, ns));
    ScanConfig source;
    source.git_url = request.git_url;
    source.namespace_ = ns;
    source.pull = request.pull;
    source.reset = request.reset;
    scan = scan_collections({source}, std::optional<std::string>(*code_root));
  }
  if (!scan.errors.empty()) {
    return {"danger", os::redact_url_credentials(fmt::format("Clone failed: {}", join(scan.errors, "; ")))};
  }
  if (scan.collections.empty()) {
    return {"warning",
            fmt::format("No collections found in {}. Repositories need .collection marker files.", shown_url)};
  }
  const auto collections = in_order(scan);
  log_import_progress(job_id, fmt::format("Found {} collection(s)", collections.size()));

  std::optional<fs::path> repo_root;
  for (const auto* collection : collections) {
    if ((repo_root = find_repository_root(collection->path))) break;
  }
  Totals totals;
  process_all(collections, import_options(), job_id, /*page_lines_to_job=*/true, totals);

  if (!repo_root) {
    if (request.push_ai) log_import_progress(job_id, "Push skipped: could not find git repository root");
  } else {
    const auto git_lock = lock_git_checkout(*repo_root);
    std::error_code ec;
    if (fs::is_directory(*repo_root / "ebooks", ec)) {
      log_import_progress(
          job_id, fmt::format("Discovering ebooks in {}...", core::utf8_lossy((*repo_root / "ebooks").string())));
      const auto n = convert_orvoscript_ebooks(*repo_root / "ebooks", *repo_root / ".ai" / "ebooks", ns, *repo_root);
      log_import_progress(job_id, n > 0 ? fmt::format("Converted {} ebook(s) to TOML in .ai/ebooks/", n)
                                        : std::string("No new ebooks to convert (all up to date)."));
      const auto placed =
          place_ebook_files(*repo_root / ".ai" / "ebooks", config.libraries_dir, ns, /*require_prefix=*/false);
      if (placed > 0) log_import_progress(job_id, fmt::format("Placed {} book TOML(s) into library tree", placed));
    }
    if (request.push_ai) {
      log_import_progress(job_id,
                          push_ai_metadata(*repo_root, os::split_url_credentials(request.git_url).credentials));
    }
  }

  upload_all(collections, ns, config.embedder_url, job_id, totals);
  return imported(fmt::format("Imported {} collection(s): {} files processed, {} unchanged", collections.size(),
                              totals.processed, totals.unchanged),
                  totals, ns, collections);
}

ImportOutcome make_import_visible(const OpsConfig& config, ImportOutcome outcome,
                                  const std::optional<std::string>& job_id) {
  // A refusal, or a warning that nothing was imported, changes nothing.
  if (outcome.status == "danger" || (outcome.status == "warning" && outcome.collections.empty())) return outcome;
  log_import_progress(job_id, "Re-exporting books for homepage...");
  BooksMade made = write_collection_books(config.libraries_dir, outcome.library, outcome.collections);
  if (!made.written.empty()) {
    log_import_progress(job_id, fmt::format("Made {} book(s) in library '{}'", made.written.size(), outcome.library));
  }
  // Only the import's own library: the books of the others have not changed.
  UnchangedBooks notes;
  const auto export_failures =
      reexport_library(config.libraries_dir, outcome.library, &notes, book_step_width(config.ai_concurrency));
  for (const auto& failure : export_failures) {
    // A book this import made and could not export is taken back whole.
    if (std::find(made.written.begin(), made.written.end(), failure.book_toml) == made.written.end()) continue;
    remove_book_folder(failure.book_toml.parent_path());
    made.written.erase(std::find(made.written.begin(), made.written.end(), failure.book_toml));
    made.failures.push_back(fmt::format("'{}': {}", core::utf8_lossy(failure.book_toml.parent_path().filename().string()),
                                        failure.why));
  }
  rebuild_book_list(config.libraries_dir);
  update_shared_state(library_display_names(config.libraries_dir));
  if (!made.failures.empty()) {
    outcome.status = "danger";
    outcome.message = fmt::format("Could not make the book(s) {} in library '{}'; import again once that is mended",
                                  join(made.failures, "; "), outcome.library);
    log_import_progress(job_id, outcome.message);
    return outcome;
  }
  // Indexed now, with their state saved, the next start passes over them.
  if (const auto books = books_drawing_on(config.libraries_dir, outcome.library, outcome.collections);
      !books.empty()) {
    log_import_progress(job_id, fmt::format("Indexing {} book(s) for search...", books.size()));
    const auto saved = index_books(config, books, notes.content_hashes, IMPORT_QUEUE().stopping());
    log_import_progress(job_id, fmt::format("Saved the indexed state of {} book(s)", saved));
  }
  if (!outcome.library.empty() && books_of_library(outcome.library) == 0) {
    outcome.status = "warning";
    outcome.message = fmt::format(
        "No book was made in library '{}': {} no Markdown page. Add .md pages to the folders that hold the "
        ".collection file and import again.",
        outcome.library,
        made.without_pages.empty() ? std::string("its collections hold")
                                   : fmt::format("the collection(s) {} hold", join(made.without_pages, ", ")));
    log_import_progress(job_id, outcome.message);
    log_import_progress(job_id, import_summary(outcome.counts, made.written.size()));
    return outcome;
  }
  log_import_progress(job_id, "Homepage refreshed \u2014 new books are now visible.");
  log_import_progress(job_id, import_summary(outcome.counts, made.written.size()));
  return outcome;
}

void run_import_task(const OpsConfig& config, const std::string& job_id, const std::function<ImportOutcome()>& import,
                     std::string_view failed) {
  const std::optional<std::string> job(job_id);
  auto failure = [&](std::string_view why) { return ImportOutcome{"danger", fmt::format("{}: {}", failed, why)}; };
  ImportOutcome outcome;
  try {
    outcome = import();
  } catch (const std::exception& e) {
    outcome = failure(e.what());
  } catch (...) {
    outcome = failure("internal error");
  }
  log_import_progress(job, outcome.message);
  try {
    outcome = make_import_visible(config, std::move(outcome), job);
  } catch (const std::exception& e) {
    outcome = failure(e.what());
    log_import_progress(job, outcome.message);
  } catch (...) {
    outcome = failure("internal error");
    log_import_progress(job, outcome.message);
  }
  IMPORT_JOBS().finish(job_id, outcome.status);
}

}  // namespace orvo::library::ops
