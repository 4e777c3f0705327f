// books.scan, books.export and books.reindex: books on disk, read without
// the process-wide book list.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "library/library/book_discovery.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

namespace {

// A file name on disk can hold bytes that are not UTF-8, which JSON text cannot carry. The result
// is for showing: after a lossy conversion it may no longer open the same file.
std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// Gives JSON null for a missing text, so the key stays present in the answer.
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Returns a view into the caller's text, which must outlive it. For "  a b \r" the first kept
// index is 2 and the last is 4, so 3 characters remain: "a b". Text of whitespace alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The title: line of an ebook's config.orvo, or none.
std::optional<std::string> ebook_title(const fs::path& config) {
  auto text = core::read_file(config);
  // The check covers the whole file: one bad byte anywhere means no title, even if the title line
  // itself is fine.
  if (!text.ok() || !core::is_valid_utf8(text.value())) return std::nullopt;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; `rest` then becomes empty and the loop ends after that
    // line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim(line);
    constexpr std::string_view kKey = "title:";
    // substr() clamps its length, so a line shorter than the key just fails to match. The first
    // matching line decides, and case counts.
    if (t.substr(0, kKey.size()) != kKey) continue;
    while (t.substr(0, kKey.size()) == kKey) t.remove_prefix(kKey.size());
    // A line `title: "My Book"` is now ` "My Book"`; trimming and then dropping the quotes leaves
    // `My Book`. A bare `title:` returns an empty string, which is not the same as no title.
    t = trim(t);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return std::string(t);
  }
  return std::nullopt;
}

// Counts by file name in this one directory, without going into subdirectories. A directory that
// cannot be opened counts as 0.
std::uint64_t orvo_file_count(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so `.orvo` is skipped while `a.b.orvo`
    // counts by its last dot.
    if (dot == std::string::npos || dot == 0) continue;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "orvoscript" || ext == "orvo") ++n;
  }
  return n;
}

}  // namespace

// Joins two kinds of books in one array: definitions found under the path, then the directories in
// its `ebooks` folder. Each kind has its own count, and `count` is their sum. An existing path
// that is not a directory gives an empty list, not an error.
MethodResult rpc_books_scan(const Value& params, const AppState& app) {
  const std::string* given = string_param(params, "path");
  // A path from the request is read as given: listing it is the job.
  const fs::path path = given ? fs::path(*given) : app.libraries_dir;
  const std::string shown = given ? *given : path_text(app.libraries_dir);
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return rpc_error(kNotFound, "Path not found: " + shown);

  Value books = Value::array();
  std::uint64_t toml_count = 0;
  if (fs::is_directory(status)) {
    std::vector<library::BookInfo> found;
    if (library::find_book_definitions(path, {}, found).ok()) {
      // Books with equal names keep the order in which they were found. The ebooks added later are
      // not sorted; they follow in directory order.
      std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      for (const auto& b : found) {
        books.push_back(Value{{"format", "toml"},
                              {"name", b.name},
                              {"pageCount", b.page_count},
                              {"path", path_text(b.path)},
                              {"scanCount", b.scan_count},
                              {"title", optional_text(b.title)}});
      }
      toml_count = found.size();
    }
  }
  std::uint64_t ebook_count = 0;
  std::error_code eb;
  // With the error code a missing `ebooks` folder does not throw; it simply means there are no
  // ebooks.
  fs::directory_iterator ebooks(path / "ebooks", eb);
  if (!eb) {
    for (const auto& entry : ebooks) {
      std::error_code e;
      if (!entry.is_directory(e)) continue;
      std::string name = entry.path().filename().string();
      // A name that is not UTF-8 is replaced as a whole, while `path` below still shows its
      // readable parts.
      if (!core::is_valid_utf8(name)) name = "unknown";
      books.push_back(Value{{"format", "orvoscript"},
                            {"name", name},
                            {"pageCount", orvo_file_count(entry.path())},
                            {"path", path_text(entry.path())},
                            {"scanCount", 0},
                            {"title", optional_text(ebook_title(entry.path() / "config.orvo"))}});
      ++ebook_count;
    }
  }
  // Taken before the return expression moves `books` away.
  std::size_t count = books.size();
  return Value{{"books", std::move(books)},
               {"count", count},
               {"orvoscriptCount", ebook_count},
               {"path", shown},
               {"tomlCount", toml_count}};
}

// Reports the exported books and writes nothing to disk. `name` is compared with the title,
// exactly; a name that matches no book gives count 0 and no error.
MethodResult rpc_books_export(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  Value exported = Value::array();
  for_each_exported_book(app.libraries_dir, [&](const std::string& ns, library::ExportedBook& book) {
    if (name && *name != book.title) return;
    exported.push_back(Value{{"images", book.images.size()},
                             {"library", book.namespace_.value_or(ns)},
                             {"name", book.title},
                             {"pages", book.pages.size()},
                             {"path", path_text(book.folder)}});
  });
  std::size_t count = exported.size();
  return Value{{"count", count}, {"exported", std::move(exported)}};
}

// Indexes the matching books one after another and returns when the last is done. A book that
// fails adds a line to `errors` and the rest go on, so the call succeeds even then, and `count`
// covers only the books indexed.
MethodResult rpc_books_reindex(const Value& params, const AppState& app) {
  const std::string* name = string_param(params, "name");
  // Either source can turn force on; a request with force false does not override the server's
  // setting.
  const bool force = bool_param(params, "force").value_or(false) || app.force_reindex;
  const auto started = std::chrono::steady_clock::now();
  Value books = Value::array();
  Value errors = Value::array();
  for_each_exported_book(app.libraries_dir, [&](const std::string&, library::ExportedBook& book) {
    if (name && *name != book.title) return;
    const std::string library = book_library(book);
    // Connects anew for each book, because the store is bound to a library and the next book may
    // belong to another.
    auto store = library::vector_store_connect(library::VectorStoreConfig{app.embedder_url, library});
    if (!store.ok()) {
      errors.push_back(book.title + ": connect failed: " + store.error().to_string());
      return;
    }
    library::IndexBookOptions options;
    options.force = force;
    auto stats = library::index_book(store.value(), book, options);
    if (!stats.ok()) {
      errors.push_back(book.title + ": " + stats.error().to_string());
      return;
    }
    books.push_back(Value{{"embeddingsGenerated", stats.value().documents_uploaded},
                          {"name", book.title},
                          {"pagesProcessed", stats.value().pages_processed},
                          {"pagesUnchanged", stats.value().pages_unchanged}});
  });
  // In seconds with a fraction, so 1500 ms gives 1.5. The steady clock keeps changes of the system
  // time out of it.
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t count = books.size();
  return Value{{"books", std::move(books)}, {"count", count}, {"duration", duration}, {"errors", std::move(errors)}};
}

}  // namespace orvo::server::rpc
