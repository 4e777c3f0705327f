/*
 * Turns book records into JSON text and back, and finds a book by folder name or title. Reading
 * passes the parsed JSON through one converter per record type, and the first fault ends it.
 * Shared loads stat book.json first and hand that stamp to a single process-wide cache keyed by
 * folder, which calls for a read and parse when it has no match. The lookup by name goes through
 * the namespaces and leans on the book list for titles, so that it need not open every book.
 * Writing a book makes that list forget its titles, since one of them may just have changed.
 */
#include "library/books/exported_book.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/fs/atomic_write.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "library/books/book_list.hpp"
#include "library/books/stamped_cache.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {
namespace fs = std::filesystem;
namespace json = core::json;

namespace {

using Text = core::Result<std::string, std::string>;
using OptText = core::Result<std::optional<std::string>, std::string>;

// An absent string becomes an explicit null, so the member keeps its place in the text; an empty
// string stays "" and is a different value.
json::OrderedValue opt_value(const std::optional<std::string>& s) {
  return s ? json::OrderedValue(*s) : json::OrderedValue(nullptr);
}

// No items give [] rather than null, which matters on the way back: the reader rejects null where
// it wants a list.
json::OrderedValue string_array(const std::vector<std::string>& items) {
  json::OrderedValue a = json::OrderedValue::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// --- reading -------------------------------------------------------------------

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// A member that must be present and a string; null is a fault.
Text required_string(const json::RecordReader& r, std::string_view field) {
  const json::Value* v = r.member(field);
  // A null pointer means the name is absent. A member that holds JSON null is still a member and
  // goes on to read_string, which answers "invalid type: null, expected a string".
  if (v == nullptr) return core::Err{missing(field)};
  return json::read_string(*v);
}

core::Result<std::vector<std::string>, std::string> string_list(const json::Value& v) {
  // One element of another type fails the whole list: ["a",1] yields no strings at all.
  return json::read_array<std::string>(v, [](const json::Value& e) { return json::read_string(e); });
}

core::Result<std::vector<std::string>, std::string> required_string_list(const json::RecordReader& r,
                                                                         std::string_view field) {
  const json::Value* v = r.member(field);
  if (v == nullptr) return core::Err{missing(field)};
  return string_list(*v);
}

core::Result<std::uint64_t, std::string> required_u64(const json::RecordReader& r,
                                                      std::string_view field) {
  const json::Value* v = r.member(field);
  if (v == nullptr) return core::Err{missing(field)};
  // Takes whole numbers written as such: -1 and 1.5 are refused, and so is 1e2, although its value
  // is 100.
  return json::read_u64(*v);
}

core::Result<ExportedStyle, std::string> style_from_json(const json::Value& v) {
  // A value that is not an object is refused here, and the name passed in shows up in the message:
  // "style":"a4" gives "expected struct ExportedStyle". A repeated member from the list is a fault
  // too.
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "ExportedStyle",
                                    {"page_size", "font_family", "font_size", "custom_css"}));
  ExportedStyle s;
  // The one member a style cannot do without: {"font_size":"9pt"} fails, while the three others
  // may be absent.
  ORVO_ASSIGN_OR_RETURN(s.page_size, required_string(r, "page_size"));
  ORVO_ASSIGN_OR_RETURN(s.font_family, r.opt_string("font_family"));
  ORVO_ASSIGN_OR_RETURN(s.font_size, r.opt_string("font_size"));
  ORVO_ASSIGN_OR_RETURN(s.custom_css, r.opt_string("custom_css"));
  return s;
}

core::Result<ExportedPage, std::string> page_from_json(const json::Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "ExportedPage",
                                    {"pagename", "collection", "collection_path", "title",
                                     "chapter_title", "page_number", "relative_path"}));
  ExportedPage p;
  // Members are checked in this order, not in the order of the text, so a page that lacks both
  // pagename and page_number reports the missing pagename.
  ORVO_ASSIGN_OR_RETURN(p.pagename, required_string(r, "pagename"));
  ORVO_ASSIGN_OR_RETURN(p.collection, required_string(r, "collection"));
  // Absent leaves the path empty, but null is a fault, unlike for the titles below: once the
  // member is there, it has to be a string.
  if (const json::Value* cp = r.member("collection_path")) {
    ORVO_ASSIGN_OR_RETURN(std::string path, json::read_string(*cp));
    p.collection_path = std::move(path);
  }
  ORVO_ASSIGN_OR_RETURN(p.title, r.opt_string("title"));
  ORVO_ASSIGN_OR_RETURN(p.chapter_title, r.opt_string("chapter_title"));
  ORVO_ASSIGN_OR_RETURN(p.page_number, required_u64(r, "page_number"));
  ORVO_ASSIGN_OR_RETURN(p.relative_path, required_string(r, "relative_path"));
  return p;
}

core::Result<ExportedBook, std::string> book_from_json(const json::Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "ExportedBook",
                                    {"title", "subtitle", "author", "namespace", "pages", "images",
                                     "files", "style", "keywords", "generate_toc", "toc_depth"}));
  ExportedBook b;
  ORVO_ASSIGN_OR_RETURN(b.title, required_string(r, "title"));
  ORVO_ASSIGN_OR_RETURN(b.subtitle, r.opt_string("subtitle"));
  ORVO_ASSIGN_OR_RETURN(b.author, r.opt_string("author"));
  ORVO_ASSIGN_OR_RETURN(b.namespace_, r.opt_string("namespace"));
  {
    const json::Value* pages = r.member("pages");
    if (pages == nullptr) return core::Err{missing("pages")};
    // A single page that does not convert fails the whole book; no partial page list comes back.
    ORVO_ASSIGN_OR_RETURN(b.pages, json::read_array<ExportedPage>(*pages, page_from_json));
  }
  ORVO_ASSIGN_OR_RETURN(b.images, required_string_list(r, "images"));
  ORVO_ASSIGN_OR_RETURN(b.files, required_string_list(r, "files"));
  // Absent and null both read as no style. A style that is present must convert in full.
  ORVO_ASSIGN_OR_RETURN(b.style, r.opt<ExportedStyle>("style", style_from_json));
  // May be left out, unlike images and files, but a null in its place is still refused as not
  // being a list.
  if (const json::Value* kw = r.member("keywords")) {
    ORVO_ASSIGN_OR_RETURN(b.keywords, string_list(*kw));
  }
  {
    const json::Value* toc = r.member("generate_toc");
    if (toc == nullptr) return core::Err{missing("generate_toc")};
    ORVO_ASSIGN_OR_RETURN(b.generate_toc, json::read_bool(*toc));
  }
  {
    const json::Value* depth = r.member("toc_depth");
    if (depth == nullptr) return core::Err{missing("toc_depth")};
    // These three checks leave only 0 to 255 for the cast at the end. Without this first one 256
    // would wrap to 0.
    if (depth->is_number_unsigned() && depth->get<std::uint64_t>() > 255) {
      return core::Err{json::invalid_value(*depth, "u8")};
    }
    // Parsed whole numbers from zero up are held as unsigned, so an integer that is not unsigned
    // is negative, such as -1. It counts as a bad value, whereas the fraction or string caught
    // next is a bad type.
    if (depth->is_number_integer() && !depth->is_number_unsigned()) {
      return core::Err{json::invalid_value(*depth, "u8")};
    }
    if (!depth->is_number_integer()) return core::Err{json::invalid_type(*depth, "u8")};
    b.toc_depth = static_cast<std::uint8_t>(depth->get<std::uint64_t>());
  }
  return b;
}

// --- the lookup ----------------------------------------------------------------

StampedCache<ExportedBook>& book_cache() {
  // Built on first use, which the language makes thread-safe, so no order of start-up between
  // source files matters.
  static StampedCache<ExportedBook> cache;
  return cache;
}

// A thread's read buffer is given back past this size, so one large file
// does not stay in memory for good.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

// The caller has stat'ed book.json already. The text goes through a buffer
// kept per thread: a cold rebuild reads a thousand of them side by side,
// and a fresh buffer each is a large allocation and free each.
std::shared_ptr<const ExportedBook> cached_book(const fs::path& dir, const struct stat& st) {
  // The stamp comes from a stat made before the read. If the file is replaced in between, the new
  // text goes with the older stamp, which the next caller's stat no longer matches, so the book is
  // read again.
  return book_cache().get(dir.native(), FileStamp::of(st), [&]() -> std::shared_ptr<const ExportedBook> {
    thread_local std::string buffer;
    auto text = core::read_file_at(AT_FDCWD, (dir / "book.json").c_str(), buffer);
    std::shared_ptr<const ExportedBook> out;
    // The bytes come back unchecked, hence the UTF-8 test. Any failure in reading, encoding or
    // parsing leaves the result null, and callers pass over such a folder as if it held no book.
    if (text.ok() && core::is_valid_utf8(*text)) {
      if (auto book = parse_book_json(*text); book.ok()) {
        book->folder = dir;
        out = std::make_shared<const ExportedBook>(std::move(book).value());
      }
    }
    // Must follow the parse, as the text is a view into this buffer. Swapping with a temporary
    // gives the memory back, where clear() would keep the capacity.
    if (buffer.size() > kKeptBufferBytes) std::string().swap(buffer);
    return out;
  });
}

// The first book of <books dir> whose title is `title`, in listing order,
// read from the disk.
std::shared_ptr<const ExportedBook> scan_for_title(const fs::path& books, std::string_view title) {
  // The handle closes on every way out, the early return of a match included. A library without a
  // readable books/ folder simply has no match.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(books.c_str()), ::closedir);
  if (d == nullptr) return nullptr;
  std::string relative;
  // readdir promises no sorting, so of two books with the same title the one the file system
  // happens to list first is returned.
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    relative.assign(entry);
    relative += "/book.json";
    // Fails for entries that are not directories (links followed) or hold no
    // book.json: neither can load.
    struct stat st {};
    // Resolved against the open directory rather than by the full path. The zero flag follows
    // links, as stat does in load_exported_book_shared, so both ways to the cache take the stamp
    // of the same file.
    if (::fstatat(::dirfd(d.get()), relative.c_str(), &st, 0) != 0) continue;
    auto book = cached_book(books / fs::path(std::string(entry)), st);
    if (book != nullptr && book->title == title) return book;
  }
  return nullptr;
}

// The title step of one library. The book list knows every title as of its
// last rebuild; while no book folder has come or gone since, it names the
// candidates and only those are read (and checked) from the disk.
std::shared_ptr<const ExportedBook> find_by_title(const fs::path& books_root, const std::string& library,
                                                  std::string_view title) {
  auto listed = listed_books_titled(books_root, library, title);
  // No value means the list cannot answer for this library, so the folder is scanned. An empty
  // list is an answer: the loop below then reads nothing and the result is null.
  if (!listed) return scan_for_title(books_root / library / "books", title);
  for (const fs::path& dir : *listed) {
    auto book = load_exported_book_shared(dir);
    // The list can be older than the file. A book listed as "The Manual" and since retitled on
    // disk is loaded here, fails this comparison and is passed over.
    if (book != nullptr && book->title == title) return book;
  }
  return nullptr;
}

}  // namespace

core::Result<std::string, BookError> book_json_text(const ExportedBook& book) {
  json::OrderedValue pages = json::OrderedValue::array();
  for (const ExportedPage& p : book.pages) {
    // Checked apart from the other strings because a path is raw bytes from the file system. Those
    // others are left to write_pretty at the end, whose failure also comes back as a Json error.
    if (!core::is_valid_utf8(p.collection_path.native())) {
      return core::Err{BookError::json("path contains invalid UTF-8 characters")};
    }
    // Members are written in the order they are first assigned, so the order of these lines is the
    // order in the file. Swapping two of them changes the text of every book.
    json::OrderedValue o = json::OrderedValue::object();
    o["pagename"] = p.pagename;
    o["collection"] = p.collection;
    o["collection_path"] = p.collection_path.native();
    o["title"] = opt_value(p.title);
    o["chapter_title"] = opt_value(p.chapter_title);
    o["page_number"] = p.page_number;
    o["relative_path"] = p.relative_path;
    pages.push_back(std::move(o));
  }
  // Starts as null, so a book without a style still gets the member.
  json::OrderedValue style(nullptr);
  if (book.style) {
    style = json::OrderedValue::object();
    style["page_size"] = book.style->page_size;
    style["font_family"] = opt_value(book.style->font_family);
    style["font_size"] = opt_value(book.style->font_size);
    style["custom_css"] = opt_value(book.style->custom_css);
  }
  // The book's folder is not written: it says where the record lies, and the loaders fill it in
  // again from the path they were given.
  json::OrderedValue v = json::OrderedValue::object();
  v["title"] = book.title;
  v["subtitle"] = opt_value(book.subtitle);
  v["author"] = opt_value(book.author);
  v["namespace"] = opt_value(book.namespace_);
  v["pages"] = std::move(pages);
  v["images"] = string_array(book.images);
  v["files"] = string_array(book.files);
  v["style"] = std::move(style);
  v["keywords"] = string_array(book.keywords);
  v["generate_toc"] = book.generate_toc;
  v["toc_depth"] = book.toc_depth;
  auto text = json::write_pretty(v);
  if (!text.ok()) return core::Err{BookError::json(std::move(text).error())};
  return std::move(text).value();
}

core::Result<ExportedBook, std::string> parse_book_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return core::Err{v.error().to_string()};
  // The folder of the result is still empty here; whoever knows the place sets it.
  return book_from_json(*v);
}

core::Result<void, BookError> write_book_json(const ExportedBook& book) {
  // The text is made before anything on disk is touched, so a book that cannot be serialized
  // leaves the existing file as it was.
  ORVO_ASSIGN_OR_RETURN(std::string text, book_json_text(book));
  std::error_code ec;
  if (!fs::is_directory(book.folder, ec)) {
    // When the path exists but is not a directory, no error code is set, and ENOENT stands in for
    // it.
    return core::Err{BookError::from_io(core::io_error_from_errno(ec ? ec.value() : ENOENT))};
  }
  auto written = core::write_file_atomic_if_changed(book.folder / "book.json", text, 0666);
  if (!written.ok()) return core::Err{BookError::from_io(std::move(written).error())};
  // The title may have changed under a folder the book list has listed.
  forget_listed_titles();
  return {};
}

core::Result<ExportedBook, BookError> load_exported_book(const fs::path& dir) {
  const fs::path file = dir / "book.json";
  struct stat st {};
  // Sets a missing book apart from one that fails to read. A directory named book.json passes this
  // test and then fails in the read below as Io. Any stat failure counts as not found, whatever
  // its cause.
  if (::stat(file.c_str(), &st) != 0) {
    return core::Err{BookError::export_directory("book.json not found in " +
                                                 core::utf8_lossy(dir.native()))};
  }
  // Goes straight to the disk and past the cache, so the caller gets a book of its own to change.
  auto text = core::read_text_file(file);
  if (!text.ok()) return core::Err{BookError::from_io(std::move(text).error())};
  auto book = parse_book_json(*text);
  if (!book.ok()) return core::Err{BookError::json(std::move(book).error())};
  book->folder = dir;
  return std::move(book).value();
}

std::shared_ptr<const ExportedBook> load_exported_book_shared(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / "book.json").c_str(), &st) != 0) return nullptr;
  // The cache key is the path as spelled, so one folder reached by two spellings takes two
  // entries.
  return cached_book(dir, st);
}

// Books already handed out live on through their shared pointers.
void drop_cached_books() { book_cache().clear(); }

std::shared_ptr<const ExportedBook> load_exported_book_by_name_shared(const fs::path& books_root,
                                                                     std::string_view name) {
  // All steps run for one namespace before the next is looked at, so a title match in an earlier
  // namespace beats a folder match in a later one.
  for (const std::string& ns : list_namespaces(books_root)) {
    if (auto dir = book_dir(books_root, ns, name)) {
      // A folder whose book does not load ends nothing: the prefix and title steps still get their
      // turn.
      if (auto book = load_exported_book_shared(*dir)) return book;
    }
    // The size test asks for at least one character after the underscore and keeps the index in
    // range. In namespace beta, "beta_guide" looks for folder "guide", but "beta_" has 5
    // characters, not more than 5, and is not cut to an empty name.
    if (name.size() > ns.size() + 1 && name.substr(0, ns.size()) == ns && name[ns.size()] == '_') {
      if (auto dir = book_dir(books_root, ns, name.substr(ns.size() + 1))) {
        if (auto book = load_exported_book_shared(*dir)) return book;
      }
    }
    if (auto book = find_by_title(books_root, ns, name)) return book;
  }
  return nullptr;
}

std::optional<ExportedBook> load_exported_book_by_name(const fs::path& books_root, std::string_view name) {
  auto book = load_exported_book_by_name_shared(books_root, name);
  if (book == nullptr) return std::nullopt;
  // Copied because the shared book is const and may be in use by other threads.
  return *book;
}

}  // namespace orvo::library
