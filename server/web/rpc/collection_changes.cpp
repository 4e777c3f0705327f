// collections.add, collections.remove and collections.exportToDir: the
// methods that change collections and books on disk.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/logger/logger.hpp"
#include "core/text/fix.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/books/book_list.hpp"
#include "library/doctree/scanner.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/imports.hpp"
#include "library/pdf/pdf_store.hpp"
#include "os/git/git_url.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogSource = "orvo_books.server";

// "gitUrl", or "git_url" only when params has no "gitUrl" member at all.
const std::string* git_url_param(const Value& params) {
  // A "gitUrl" that is present but not a string still ends the search here: {"gitUrl": 5,
  // "git_url": "x"} yields null, and the callers see no URL at all.
  if (params.is_object() && params.contains("gitUrl")) return string_param(params, "gitUrl");
  return string_param(params, "git_url");
}

std::string text_of(const fs::path& p) { return core::utf8_lossy(p.native()); }

// The cache files of exactly this book: its book PDFs, its hash file and
// the PDFs of its own pages, all named by the book's directory name.
bool is_cache_file_of(std::string_view file, const std::string& dir_name, const library::ExportedBook& book) {
  if (file == "book_" + dir_name + ".hash") return true;
  // The trailing underscore is part of the prefix: for "guide" it is "book_guide_", which a
  // neighbour's "book_guide2_..." does not start with.
  if (is_hashed_pdf_name(file, "book_" + dir_name + "_")) return true;
  for (const auto& page : book.pages) {
    std::string page_name = page.pagename;
    // Page names may hold slashes but file names cannot, so page "sub/two" of book "guide" is
    // looked for under "page_guide_sub_two_".
    std::replace(page_name.begin(), page_name.end(), '/', '_');
    if (is_hashed_pdf_name(file, "page_" + dir_name + "_" + page_name + "_")) return true;
  }
  return false;
}

// Carries the results of one export through the recursion of export_collection_dir. It holds only
// a reference to the destination, so that path must outlive the walk; total counts copied files
// and links, not directories.
struct ExportWalk {
  const fs::path& destination;
  Value entries = Value::array();
  Value errors = Value::array();
  std::uint64_t total = 0;
};

std::string name_or(const fs::path& dir, const char* fallback) {
  std::string name = dir.filename().string();
  return core::is_valid_utf8(name) ? name : fallback;
}

// Copies `source` into `target`. Symbolic links are copied as links, never
// followed, so a copy cannot read outside the source or loop; hidden
// directories are skipped, hidden files copied.
core::Result<std::uint64_t, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  // An existing target is no error, so a copy merges into what is there; entries with no
  // counterpart in the source stay.
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return core::Err{ec.message()};
  fs::directory_iterator it(source, ec);
  if (ec) return core::Err{ec.message()};
  std::uint64_t copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code type_ec;
    const auto status = fs::symlink_status(from, type_ec);
    if (type_ec) continue;
    std::error_code copy_ec;
    if (fs::is_symlink(status)) {
      // copy_symlink fails when the name is taken, so an earlier copy goes first; otherwise a
      // second export to the same place would stop here.
      fs::remove(to, copy_ec);
      fs::copy_symlink(from, to, copy_ec);
      if (copy_ec) return core::Err{copy_ec.message()};
      ++copied;
    } else if (fs::is_directory(status)) {
      // rfind with position 0 tests the first character alone: ".ai" gives 0 and is skipped,
      // "v1.2" gives npos and is copied.
      if (from.filename().string().rfind('.', 0) == 0) continue;
      auto sub = copy_dir_recursive(from, to);
      if (!sub.ok()) return sub;
      copied += sub.value();
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) return core::Err{copy_ec.message()};
      ++copied;
    }
  }
  return copied;
}

bool skipped_in_walk(const std::string& name) {
  // Applied to the children met during the walk, not to the directory the caller names, so a
  // hidden source directory can still be exported. A name that is not valid UTF-8 is not skipped.
  return core::is_valid_utf8(name) && !name.empty() && (name[0] == '.' || name == "target" || name == "node_modules");
}

// Directory links are not walked: the walk stays inside the source.
void export_collection_dir(const fs::path& dir, ExportWalk& walk) {
  std::error_code ec;
  // A marker makes this directory one unit: it is copied whole and the walk goes no deeper, so a
  // collection nested inside it travels along without an entry of its own.
  if (fs::exists(fs::symlink_status(dir / ".collection", ec))) {
    const std::string name = name_or(dir, "unknown");
    auto copied = copy_dir_recursive(dir, walk.destination / name);
    if (!copied.ok()) {
      // A failed collection is recorded and its siblings still run; the files it managed to copy
      // are not added to total.
      walk.errors.push_back("Failed to export collection '" + name + "': " + copied.error());
      return;
    }
    walk.total += copied.value();
    walk.entries.push_back(Value{{"files", copied.value()}, {"name", name}, {"source", text_of(dir)}});
    return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    walk.errors.push_back("Failed to read " + text_of(dir) + ": " + ec.message());
    return;
  }
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(status)) continue;
    if (skipped_in_walk(it->path().filename().string())) continue;
    subdirs.push_back(it->path());
  }
  for (const auto& sub : subdirs) export_collection_dir(sub, walk);
}

}  // namespace

// Checks all parameters before importing, then runs one import and makes its result visible. A
// "path" wins when both sources are given, and the git URL is then ignored.
MethodResult rpc_collections_add(const Value& params, const AppState& app) {
  const std::string* path = string_param(params, "path");
  const std::string* git_url = git_url_param(params);
  const std::string* ns_param = string_param(params, "namespace");
  const std::string ns = ns_param != nullptr ? *ns_param : "default";
  if (path == nullptr && git_url == nullptr) {
    return rpc_error(kInvalidParams, "Invalid params: at least one of 'path' or 'gitUrl' is required");
  }
  if (!library::is_valid_library_name(ns)) {
    return rpc_error(kInvalidParams, "Invalid params: 'namespace' must be a library name (not empty, not '.' or "
                                     "'..', no '/')");
  }
  library::ops::ImportOutcome outcome;
  if (path != nullptr) {
    outcome = library::ops::import_local_path(*path, ns, app.embedder_url, std::nullopt);
  } else {
    library::ops::OpsConfig config;
    config.libraries_dir = app.libraries_dir;
    config.embedder_url = app.embedder_url;
    config.ai_concurrency = app.ai_concurrency;
    config.code_root = core::expand_home_prefix("~/orvo/code").string();
    library::ops::GitImportRequest request;
    request.git_url = *git_url;
    request.namespace_ = ns;
    request.pull = true;
    outcome = library::ops::import_git_repo(request, config, std::nullopt);
  }
  // Only "danger" counts as failure, and it must return before the import is made visible; any
  // other status goes on.
  if (outcome.status == "danger") return rpc_error(kServerError, outcome.message);
  outcome = library::ops::make_import_visible(server::ops_config_for(app), std::move(outcome), std::nullopt);
  if (path != nullptr) {
    return Value{{"message", outcome.message}, {"namespace", ns}, {"path", *path}, {"source", "local"}};
  }
  return Value{{"gitUrl", os::redact_url_credentials(*git_url)}, {"message", outcome.message}, {"namespace", ns},
               {"source", "git"}};
}

// Removes one whole book, the first that has a page of the named collection, even if its other
// pages belong to other collections. Further books with that collection stay until the method is
// called again.
MethodResult rpc_collections_remove(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  if (name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'name' parameter");
  std::optional<library::ExportedBook> found;
  std::string found_library;
  for_each_exported_book(app.libraries_dir, [&](const std::string& library, library::ExportedBook& book) {
    if (found) return;
    for (const auto& page : book.pages) {
      if (page.collection == *name) {
        // Moving the book takes away the pages this loop runs over, so the return must follow
        // before the loop takes its next step.
        found = std::move(book);
        found_library = library;
        return;
      }
    }
  });
  if (!found) return rpc_error(kNotFound, "Collection '" + *name + "' not found in any library");
  const std::string& title = found->title;
  const std::string dir_name = found->folder.filename().string();

  std::vector<std::string> details;
  std::error_code ec;
  // A folder that is already gone is not an error: the state key and the cache are still cleared.
  // A failed delete returns before those steps.
  if (fs::exists(fs::symlink_status(found->folder, ec))) {
    fs::remove_all(found->folder, ec);
    if (ec) return rpc_error(kServerError, "Failed to remove: Failed to delete book dir: " + ec.message());
    details.push_back("Deleted " + text_of(found->folder));
  }

  embedder_sdk::EmbedderConfig config{app.embedder_url, "orvobooks_state", 30000};
  // Best effort: without an embedder the removal still succeeds, and the KVS line is then missing
  // from details. The key uses the title, the cache names below use the directory name.
  if (auto client = embedder_sdk::embedder_connect(config); client.ok()) {
    if (client.value().kvs_delete("book:" + title, std::string_view("orvobooks_state")).ok()) {
      details.push_back("Deleted KVS key 'book:" + title + "'");
    }
  }

  const fs::path cache = library::pdf_cache_dir(app.libraries_dir);
  fs::directory_iterator it(cache, ec);
  if (!ec) {
    // Matches are collected first, because whether a running directory iterator sees removals is
    // unspecified.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_cache_file_of(it->path().filename().string(), dir_name, *found)) doomed.push_back(it->path());
    }
    for (const auto& file : doomed) {
      std::error_code rm;
      // remove returns false for a failure and for a file already gone, so details names only
      // files this call deleted.
      if (fs::remove(file, rm)) details.push_back("Deleted cache " + text_of(file.filename()));
    }
  }
  // Has to follow the deletion of the folder, otherwise the book would be read back into the list.
  library::rebuild_book_list(app.libraries_dir);

  std::string joined_semicolon;
  std::string joined_lines;
  for (std::size_t i = 0; i < details.size(); ++i) {
    joined_semicolon += (i ? "; " : "") + details[i];
    joined_lines += (i ? "\n" : "") + details[i];
  }
  core::console_log(kLogSource, core::LogLevel::Info,
                    "Deleted book '" + title + "' from library '" + found_library + "': " + joined_semicolon);
  return Value{{"book", title},
               {"collection", *name},
               {"details", joined_lines},
               {"namespace", found_library},
               {"success", true}};
}

// Exports the collections under a source, or the whole source when it has none. Here "gitUrl" wins
// over "path", the reverse of collections.add. Failures while copying are listed in "errors" and
// the call still succeeds.
MethodResult rpc_collections_export_to_dir(const Value& params, const AppState&) {
  const std::string* path = string_param(params, "path");
  const std::string* git_url = git_url_param(params);
  const std::string* destination = string_param(params, "destination");
  const bool pull = bool_param(params, "pull").value_or(true);
  const bool reset = bool_param(params, "reset").value_or(false);
  if (destination == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'destination' parameter");
  if (path == nullptr && git_url == nullptr) {
    return rpc_error(kInvalidParams, "Invalid params: at least one of 'path' or 'gitUrl' is required as source");
  }
  fs::path source;
  if (git_url != nullptr) {
    // The git layer checks the URL before anything runs.
    library::ScanConfig repo;
    repo.git_url = *git_url;
    repo.pull = pull;
    repo.reset = reset;
    auto dir = library::ensure_scan_repo(repo, std::nullopt);
    if (!dir.ok()) return rpc_error(kServerError, os::redact_url_credentials("Failed to clone git repo: " + dir.error()));
    source = dir.value();
  } else {
    source = *path;
  }
  std::error_code ec;
  // Checked before the destination is created, so a mistyped source leaves no empty directory
  // behind.
  if (!fs::exists(source, ec)) return rpc_error(kServerError, "Source path does not exist: " + text_of(source));
  const fs::path target(*destination);
  fs::create_directories(target, ec);
  if (ec) return rpc_error(kServerError, "Failed to create destination: " + ec.message());

  ExportWalk walk{target};
  export_collection_dir(source, walk);
  // The fallback needs both lists empty, so a failed collection or an unreadable directory does
  // not set off a bulk copy. Contents go straight into the target and the name is a mere label:
  // plain/x/y.md becomes x/y.md there. Unlike the walk, this copy keeps "target" and
  // "node_modules".
  if (walk.entries.empty() && walk.errors.empty()) {
    auto copied = copy_dir_recursive(source, target);
    if (!copied.ok()) {
      walk.errors.push_back("Failed to copy source directory: " + copied.error());
    } else {
      walk.total += copied.value();
      walk.entries.push_back(Value{{"files", copied.value()}, {"name", name_or(source, "root")}});
    }
  }
  std::size_t count = walk.entries.size();
  return Value{{"collectionCount", count},
               {"collections", std::move(walk.entries)},
               {"destination", *destination},
               {"errors", std::move(walk.errors)},
               {"source", git_url != nullptr ? os::redact_url_credentials(*git_url) : *path},
               {"totalFiles", walk.total}};
}

}  // namespace orvo::server::rpc
