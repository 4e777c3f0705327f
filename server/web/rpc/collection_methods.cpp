// The read-side collections.* methods and collections.process. Collections
// are known here from the page entries of the exported books, not from
// collection directories; only collections.scan runs the scanner.
#include <algorithm>
#include <chrono>
#include <string>

#include "library/doctree/scanner.hpp"
#include "library/library/library_files.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

// Keeps titles in the order first met. The search is linear, and two books with the same title
// share one entry.
void add_once(std::vector<std::string>& titles, const std::string& title) {
  if (std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(title);
}

const char* kMissingName = "Invalid params: missing 'name' parameter";

}  // namespace

// Scans the source from params or, with neither parameter given, the server's own collections
// directory; "reset" and "pull" are read only in the first case. Scan errors and warnings are part
// of a successful answer.
MethodResult rpc_collections_scan(const Value& params, const AppState& app) {
  library::ScanConfig source;
  const std::string* path = string_param(params, "path");
  const std::string* git_url = string_param(params, "git_url");
  if (path == nullptr && git_url == nullptr) {
    source.path = (app.libraries_dir / "collections").string();
  } else {
    // Paths and URLs go to the scanner as given; git URLs pass the git
    // layer's own checks there.
    if (path != nullptr) source.path = *path;
    if (git_url != nullptr) source.git_url = *git_url;
    // An absent flag stays an empty optional and not false, which leaves the default to the
    // scanner.
    source.reset = bool_param(params, "reset");
    source.pull = bool_param(params, "pull");
  }
  auto scan = library::scan_collections({source}, std::optional<std::string>());
  Value collections = Value::array();
  for (const auto& [name, c] : scan.collections) collections.push_back(Value{{"name", name}, {"path", c.path}});
  return Value{{"collections", std::move(collections)}, {"errors", scan.errors}, {"warnings", scan.warnings}};
}

// Groups the pages of the exported books by collection name. A name used in several libraries
// gives one row: page_count adds up over all of them, while path and namespace come from the first
// page met.
MethodResult rpc_collections_list(const Value&, const AppState& app) {
  struct Entry {
    std::string name;
    std::string path;
    std::string library;
    std::uint64_t page_count = 0;
    std::vector<std::string> books;
  };
  std::vector<Entry> entries;
  // Holds positions and not pointers, because entries moves its elements when it grows.
  std::map<std::string, std::size_t> index;
  for_each_exported_book(app.libraries_dir, [&](const std::string& ns, library::ExportedBook& book) {
    for (const auto& page : book.pages) {
      if (page.collection.empty()) continue;
      // One call does the lookup and the insert; entries.size() is the place the new entry takes
      // just below. With "guide", "other", "guide" the positions are 0, 1 and again 0, the last
      // with fresh false.
      auto [it, fresh] = index.emplace(page.collection, entries.size());
      if (fresh) entries.push_back(Entry{page.collection, page.collection_path.string(), ns, 0, {}});
      Entry& e = entries[it->second];
      ++e.page_count;
      add_once(e.books, book.title);
    }
  });
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Value out = Value::array();
  for (const auto& e : entries) {
    // "processed" is constant: a collection shows up here only because an exported book has a page
    // of it.
    out.push_back(Value{{"books", e.books},
                        {"name", e.name},
                        {"namespace", e.library},
                        {"page_count", e.page_count},
                        {"path", e.path},
                        {"processed", true}});
  }
  return out;
}

// Gathers the collection's pages across all libraries in the order the books are visited. Pages of
// several books can follow each other and page_number may repeat; "book" tells them apart.
MethodResult rpc_collections_get(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  if (name == nullptr) return rpc_error(kInvalidParams, kMissingName);
  std::string path;
  std::string library;
  Value pages = Value::array();
  std::vector<std::string> books;
  for_each_exported_book(app.libraries_dir, [&](const std::string& ns, library::ExportedBook& book) {
    bool matched = false;
    for (const auto& page : book.pages) {
      if (page.collection != *name) continue;
      matched = true;
      pages.push_back(Value{{"book", book.title},
                            {"page_number", page.page_number},
                            {"pagename", page.pagename},
                            {"relative_path", page.relative_path},
                            {"title", page.title ? Value(*page.title) : Value(nullptr)}});
      // path and library are set together, so both describe the same page. The first page with a
      // collection path settles them.
      if (path.empty()) {
        path = page.collection_path.string();
        library = ns;
      }
    }
    if (matched) add_once(books, book.title);
  });
  // Collections are known only through their pages, so one without pages is the same as an unknown
  // name.
  if (pages.empty()) return rpc_error(kNotFound, "Collection '" + *name + "' not found");
  std::size_t count = pages.size();
  return Value{{"books", books},     {"name", *name},        {"namespace", library},
               {"page_count", count}, {"pages", std::move(pages)}, {"path", path}};
}

MethodResult rpc_collections_get_pages(const Value& params, const AppState&) {
  if (string_param(params, "name") == nullptr) return rpc_error(kInvalidParams, kMissingName);
  return Value::array();
}

MethodResult rpc_collections_get_page(const Value& params, const AppState&) {
  if (string_param(params, "collection") == nullptr || string_param(params, "pageId") == nullptr) {
    return rpc_error(kInvalidParams, "Invalid params: missing 'collection' or 'pageId' parameter");
  }
  return Value::object();
}

MethodResult rpc_collections_get_image(const Value& params, const AppState&) {
  if (string_param(params, "collection") == nullptr || string_param(params, "imageId") == nullptr) {
    return rpc_error(kInvalidParams, "Invalid params: missing 'collection' or 'imageId' parameter");
  }
  return Value::object();
}

MethodResult rpc_collections_get_metadata(const Value& params, const AppState&) {
  if (string_param(params, "name") == nullptr) return rpc_error(kInvalidParams, kMissingName);
  return Value::object();
}

MethodResult rpc_collections_put_metadata(const Value& params, const AppState&) {
  if (string_param(params, "name") == nullptr || !params.contains("metadata")) {
    return rpc_error(kInvalidParams, "Invalid params: missing 'name' or 'metadata' parameter");
  }
  return true;
}

// Indexes one exported book in the vector store. The name is looked up as that of a book, though
// the answer calls it "collection".
MethodResult rpc_collections_process(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  if (name == nullptr) return rpc_error(kInvalidParams, kMissingName);
  // The server-wide setting can only add force: "force": false in params does not override it.
  const bool force = bool_param(params, "force").value_or(false) || app.force_reindex;
  const auto not_found = [&] { return rpc_error(kNotFound, "Collection '" + *name + "' not found"); };
  // A name that is more than one path component must not reach the lookup in the libraries
  // directory. It gets the same answer as an unknown name.
  if (!library::is_single_path_component(*name)) return not_found();
  auto book = library::load_exported_book_by_name(app.libraries_dir, *name);
  if (!book) return not_found();

  auto store = library::vector_store_connect(library::VectorStoreConfig{app.embedder_url, book_library(*book)});
  if (!store.ok()) {
    return rpc_error(kInternalError, "Internal error: Orvo Embedder connection failed: " + store.error().to_string());
  }
  library::IndexBookOptions options;
  options.force = force;
  // Started after the connection is made, so duration covers indexing alone, in seconds with
  // fractions: 1500 ms gives 1.5. The steady clock is unaffected by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  auto stats = library::index_book(store.value(), *book, options);
  if (!stats.ok()) return rpc_error(kInternalError, "Internal error: Indexing failed: " + stats.error().to_string());
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto& s = stats.value();
  return Value{{"collection", *name},
               {"duration", duration},
               {"embeddingsGenerated", s.documents_uploaded},
               {"errors", s.errors},
               {"processed", s.pages_processed},
               {"unchanged", s.pages_unchanged}};
}

}  // namespace orvo::server::rpc
