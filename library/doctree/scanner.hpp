// The collection scanner: turns a list of scan sources into one set of
// collections, each with its directory and the namespace it belongs to.
//
// A git source is first cloned or updated below a code root through the git
// layer; a directory that is itself a collection is one collection; any
// other directory is searched at any depth for collection directories with a
// document tree of its own. A failing source becomes one error text and the
// other sources are still scanned. Progress lines go to the console and the
// logger under "orvo_books.collections"; repository addresses in them and in
// the errors never carry credentials.
//
// Runs on the calling thread and blocks on the file system and `git`; call it
// from blocking work. It keeps nothing between calls unless it is handed a
// ScanMemo, which any thread may share.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/doctree/book_config.hpp"

namespace orvo::library {

struct ScannedCollection {
  std::string name;        // equal to its key
  std::string path;        // the collection directory
  std::string namespace_;  // of the source it was found through
};

struct CollectionScan {
  std::map<std::string, ScannedCollection> collections;  // by name
  std::vector<std::string> errors;    // at most one per source, in source order
  std::vector<std::string> warnings;  // always empty; callers print it with errors

  // The collection a book names: an exact key first, else the key equal to
  // `name` after name_fix on both sides (a book may write 'Getting-Started'
  // for the collection 'getting_started'). Null when there is none.
  const ScannedCollection* find(std::string_view name) const;
};

// What a book hands the scanner besides its sources.
struct ScanSettings {
  std::optional<std::string> code_root;  // absent: "~/code"
  bool flat = false;                     // carried; no step depends on it
};

// What each source gave during one piece of work (a start, an import), so
// that books scanning the same folder or repository share one search and
// one clone or pull instead of one each. Results are never refreshed: make a
// new memo for work that must see later changes.
class ScanMemo {
 public:
  struct SourceScan {
    std::optional<std::string> error;
    bool is_collection = false;            // the source directory is itself one
    std::vector<ScannedCollection> found;  // sorted by name
  };
  SourceScan scan(const ScanConfig& source, const std::optional<std::string>& code_root, const std::string& ns);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SourceScan> results_;
};

CollectionScan scan_collections(const std::vector<ScanConfig>& sources,
                                const std::optional<std::string>& code_root);
CollectionScan scan_collections(const std::vector<ScanConfig>& sources, const std::optional<std::string>& code_root,
                                ScanMemo* memo);
CollectionScan scan_collections(const std::vector<ScanConfig>& sources, const ScanSettings& settings,
                                ScanMemo* memo = nullptr);

// The name a scan source whose path is itself a collection directory gives
// that collection: the path's last plain component as written, whatever its
// `.collection` says ('docs/' gives 'docs'; '.', '..' and '/' give none).
std::optional<std::string> collection_dir_scan_name(std::string_view path);

// `namespace` when set and not empty, else the owner of git_url, else "default".
std::string resolve_scan_namespace(const ScanConfig& source);

// Clones or updates the source's repository; the local directory, or an
// error text ("No git_url provided", "Failed to create GitTree: {}",
// "Git operation failed: {}").
core::Result<std::string, std::string> ensure_scan_repo(const ScanConfig& source,
                                                        const std::optional<std::string>& code_root);

}  // namespace orvo::library
