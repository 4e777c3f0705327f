/*
 * Answers GET requests for PDFs, images and PDF version lists from disk and from the embedder's
 * key-value store. A PDF hash goes first to the CachedPdfs shared among requests; on a miss
 * serve_pdf_task prints the stored markdown into the same cache folder under a name holding the
 * hash, so a later request finds it there. An image path is decoded, checked, then searched for,
 * and the file found must resolve inside its root before it is read. Failures travel back as error
 * strings, which the PDF route sends with 404 and the image route drops.
 */
#include "server/web/http/file_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/fs/mapped_file.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/library/library_files.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/pdf_store.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using core::Err;
using core::http::Response;

// A header value may hold tab and visible bytes, not other control bytes.
bool header_safe(std::string_view v) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 names are accepted; as signed chars they
  // could be negative and fail the test against 0x20.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Yields the fallback when the metadata is not an object, lacks the name or holds something other
// than a string, so callers need no checks of their own.
std::string meta_string(const core::json::Value& meta, const char* name, std::string fallback) {
  if (meta.is_object()) {
    auto it = meta.find(name);
    if (it != meta.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The cached PDFs of one books root: the names the folder held when last
// listed, and the files served since, mapped. A request for a cached PDF
// costs one stat (the file under that name is still the one mapped) and no
// read; the folder is listed again only when no name holds the hash or the
// file named is gone.
class CachedPdfs {
 public:
  explicit CachedPdfs(fs::path folder) : folder_(std::move(folder)) {}

  // Holds shared ownership, so a mapping dropped from mapped_ by another request stays valid for
  // whoever still has this.
  struct Found {
    std::shared_ptr<const core::MappedFile> file;
    std::string name;
  };

  // The first cached PDF whose name holds the hash, in listing order.
  core::Result<std::optional<Found>, std::string> find(const std::string& hash) {
    // The first pass trusts the last listing, the second lists again. names_ starts empty, so the
    // first request always reaches the second pass. If that pass fails too, the result is an empty
    // optional, not an error.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) relist();
      std::optional<std::string> name = name_for(hash);
      if (!name) continue;
      const fs::path path = folder_ / *name;
      struct stat st {};
      // A name whose file is gone leads to a new listing on the first pass and to "not found" on
      // the second.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (auto kept = mapped(*name, st)) return std::optional<Found>(Found{std::move(kept), std::move(*name)});
      // Opened without the lock, so a slow disk does not hold up other requests. Two threads may
      // map the same file at once; the later insert_or_assign wins and both mappings work.
      auto file = core::MappedFile::open(path);
      if (!file.ok()) return Err{"Read error: " + file.error().to_string()};
      std::lock_guard lock(mu_);
      // At the limit the whole map is emptied rather than one entry chosen; files still wanted are
      // mapped again on their next request.
      if (mapped_.size() >= kMaxMapped) mapped_.clear();
      mapped_.insert_or_assign(*name, *file);
      return std::optional<Found>(Found{std::move(file).value(), std::move(*name)});
    }
    return std::optional<Found>();
  }

 private:
  // Mapped files are address space only (the pages are the file's), but a
  // long run serving many PDFs need not keep them all.
  static constexpr std::size_t kMaxMapped = 256;

  std::optional<std::string> name_for(const std::string& hash) {
    std::lock_guard lock(mu_);
    for (const std::string& name : names_)
      if (name.find(hash) != std::string::npos) return name;
    return std::nullopt;
  }

  // Returns the kept mapping only if the file now under that name is the one mapped. A file
  // renamed into place differs in inode, one rewritten in place in size or times, and the change
  // time catches a modification time that was set back. On a mismatch the old entry stays until
  // find() replaces it.
  std::shared_ptr<const core::MappedFile> mapped(const std::string& name, const struct stat& st) {
    std::lock_guard lock(mu_);
    auto it = mapped_.find(name);
    if (it == mapped_.end()) return nullptr;
    const struct stat& was = it->second->status();
    if (was.st_dev == st.st_dev && was.st_ino == st.st_ino && was.st_size == st.st_size &&
        was.st_mtim.tv_sec == st.st_mtim.tv_sec && was.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
        was.st_ctim.tv_sec == st.st_ctim.tv_sec && was.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
      return it->second;
    }
    return nullptr;
  }

  // Reads the folder before taking the lock, which then covers just the swap of names_ and the
  // pruning of mapped_. A folder that cannot be opened counts as empty, so the mappings go as
  // well.
  void relist() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // The suffix is matched in exact case: "x.PDF" is not listed and its hash counts as not
        // cached.
        if (core::is_valid_utf8(name) && name.ends_with(".pdf")) names.push_back(std::move(name));
      }
    }
    std::lock_guard lock(mu_);
    names_ = std::move(names);
    // Drops mappings of files that left the folder, which would otherwise hold on to deleted
    // files.
    std::erase_if(mapped_, [&](const auto& entry) {
      return std::find(names_.begin(), names_.end(), entry.first) == names_.end();
    });
  }

  const fs::path folder_;
  // Guards names_ and mapped_. It is not held across stat, open or the folder listing.
  std::mutex mu_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::shared_ptr<const core::MappedFile>> mapped_;
};

// Compares whole components, so "a/../b" and "a/.." are caught while "a..b" passes. The `<=` lets
// the loop look at the empty component after a trailing slash; the last step sets start to size +
// 1 and ends it.
bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Whether `candidate`, links resolved, still lies below `root` (resolved too).
bool resolves_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *r != *b) return false;
  return true;
}

// Does not follow a link in the last component, so a dangling link counts as existing. Links in
// earlier components are followed.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// book.json is the library author's text, and a page's collection_path in it
// could name any folder on disk. Images are served from one only when it lies
// inside the library or is a collection (it holds the marker every scanned
// collection has, as clones below the code root do), links resolved.
bool is_servable_collection(const fs::path& books_root, const fs::path& dir) {
  // The marker is looked for in the resolved folder, so a link to a folder outside the library
  // passes only if its target is a collection.
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return false;
  return resolves_inside(books_root, real) || fs::is_regular_file(real / ".collection", ec);
}

// The first existing candidate, with the folder it must not leave.
struct Candidate {
  fs::path file;
  // For a book this is the book folder, not its content folder, so a link from content to another
  // place in the same book is allowed.
  fs::path root;
};

// Searches in two stages: first each book folder on disk, as content/<path> and then
// content/<dir>/img/<path>, afterwards the collections named by the pages of the listed books. The
// first hit ends the search, even if the caller then rejects it, so a link in a book that leads
// outside hides a file of the same name in a collection. `path` must be relative, because joining
// an absolute path with `/` would discard the folder before it.
std::optional<Candidate> find_image(const fs::path& books_root, const std::string& path) {
  std::error_code ec;
  for (const auto& lib : library::list_namespaces(books_root)) {
    fs::directory_iterator books(books_root / lib / "books", ec);
    if (ec) continue;
    for (const fs::directory_iterator end; books != end; books.increment(ec)) {
      if (ec) break;
      if (!books->is_directory(ec)) continue;
      const fs::path book_dir = books->path();
      const fs::path content = book_dir / "content";
      if (entry_exists(content / path)) return Candidate{content / path, book_dir};
      if (!entry_exists(content)) continue;
      fs::directory_iterator dirs(content, ec);
      if (ec) continue;
      for (; dirs != end; dirs.increment(ec)) {
        if (ec) break;
        if (!dirs->is_directory(ec)) continue;
        const fs::path img = dirs->path() / "img" / path;
        if (entry_exists(img)) return Candidate{img, book_dir};
      }
      ec.clear();
    }
    ec.clear();
  }
  // Books come from the current book list here, not from the disk, and one that fails to load is
  // skipped.
  for (const auto& summary : library::current_book_list()) {
    auto book = library::load_exported_book_by_name(books_root, summary.name);
    if (!book) continue;
    for (const auto& page : book->pages) {
      if (page.collection_path.empty()) continue;
      // The cheap look first: the collection's checks resolve paths.
      const fs::path img = page.collection_path / "img" / path;
      if (entry_exists(img) && is_servable_collection(books_root, page.collection_path)) {
        return Candidate{img, page.collection_path};
      }
    }
  }
  return std::nullopt;
}

Response plain(unsigned status, std::string body) { return Response::text(status, std::move(body)); }

}  // namespace

// Whoever writes PDF records must connect with this configuration too, or the routes look in
// another namespace.
embedder_sdk::EmbedderConfig pdf_records_config(const AppState& state) {
  return {state.embedder_url, std::string(library::kPdfNamespace), 30000};
}

std::string_view content_type_for_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" has no type, while "a/b.png"
  // yields "png". With "x.tar.gz" only "gz" counts, which the table lacks.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"html", "text/html"},       {"htm", "text/html"},
      {"css", "text/css"},         {"js", "application/javascript"},
      {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"svg", "image/svg+xml"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},  {"txt", "text/plain"},
      {"md", "text/plain"},        {"mdx", "text/plain"},
  }};
  if (!core::is_valid_utf8(ext)) return "application/octet-stream";
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

// Decodes once, left to right, so "%252e" becomes the text "%2e" and not a dot.
std::string decode_image_path(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  // Two bytes are enough, since an escape reaches at most 0xFF. "%C3" gives code point 0xC3,
  // written as C3 83, so "%C3%A9" turns into four bytes rather than the two of "é".
  auto put_code_point = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < path.size();) {
    const char c = path[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%') {
      // May be shorter than two characters at the end of the path: "a%4" decodes to the character
      // 4, and "a%" takes nothing and keeps its percent sign.
      const std::string_view taken = path.substr(i + 1, 2);
      bool digits = !taken.empty();
      unsigned value = 0;
      for (char d : taken) {
        const int h = hex(d);
        if (h < 0) digits = false;
        value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
      }
      if (digits) {
        put_code_point(value);
      } else {
        out += '%';
        out += taken;
      }
      // A malformed escape is copied and skipped as a whole, so its characters are not looked at
      // again: "%%41" takes "%4", copies it, then copies "1" and comes out unchanged.
      i += 1 + taken.size();
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// True for an empty text; the callers check the length.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_content_hash(std::string_view hash) { return (hash.size() == 16 || hash.size() == 64) && is_lower_hex(hash); }

bool is_url_pdf_hash(std::string_view hash) { return hash.size() == 64 && is_lower_hex(hash); }

// The hash must have passed is_content_hash, since it goes unchecked into the record keys and the
// file name. The markdown record is required; without metadata, or with metadata that does not
// parse, the defaults below apply.
core::Result<ServedFile, std::string> serve_pdf_task(const AppState& state, const std::string& hash) {
  const fs::path cache = library::pdf_cache_dir(state.libraries_dir);
  auto client = embedder_sdk::embedder_connect(pdf_records_config(state));
  if (!client.ok()) return Err{std::string("PDF service unavailable")};
  auto markdown = embedder_sdk::embedder_kvs_get(*client, std::nullopt, "pdf:md:" + hash);
  if (!markdown.ok() || !*markdown) return Err{std::string("PDF not found for this hash")};
  std::string meta_text = "{}";
  if (auto m = embedder_sdk::embedder_kvs_get(*client, std::nullopt, "pdf:meta:" + hash); m.ok() && *m) meta_text = **m;
  auto parsed = core::json::parse(meta_text);
  const core::json::Value meta = parsed.ok() ? std::move(*parsed) : core::json::Value();

  const std::string type = meta_string(meta, "type", "page");
  const bool has_title = meta.is_object() && meta.contains("title") && meta["title"].is_string();
  const std::string title = meta_string(meta, "title", "Document");
  // Stays empty when neither a book title nor a title is stored; the "Document" default is not
  // passed off as an author.
  std::optional<std::string> author;
  if (meta.is_object() && meta.contains("book_title") && meta["book_title"].is_string()) {
    author = meta["book_title"].get<std::string>();
  } else if (has_title) {
    author = title;
  }
  const std::string style = meta_string(meta, "style", "dark");
  // Stored names become parts of one file name: a name that is not a single
  // path component falls back to the default rather than naming a path.
  std::string book_name = meta_string(meta, "book_name", "unknown");
  if (!library::is_single_path_component(book_name)) book_name = "unknown";
  std::string page_name = meta_string(meta, "page_name", "page");
  // A slash would make the page name a path: "guide/intro" becomes "guide_intro".
  for (auto& c : page_name)
    if (c == '/') c = '_';
  if (page_name.find('\0') != std::string::npos) page_name = "page";
  const std::string file_name =
      type == "book" ? "book_" + book_name + "_" + hash + ".pdf" : "page_" + book_name + "_" + page_name + "_" + hash + ".pdf";
  const fs::path output = cache / file_name;

  auto printed = library::generate_page_pdf(**markdown, {output.string(), style, author, title});
  if (!printed.ok()) {
    const auto& e = printed.error();
    return Err{"PDF regeneration failed: " + (e.kind == library::LibError::Kind::PdfGeneration ? e.text : e.to_string())};
  }
  auto bytes = core::read_file(output);
  if (!bytes.ok()) return Err{"Read error: " + bytes.error().to_string()};
  return ServedFile{std::move(*bytes), file_name};
}

// The checks run on the decoded text, so "%2e%2e" is refused like "..". An embedded NUL is refused
// because system calls would end the path there.
core::Result<ServedFile, std::string> read_image_task(const fs::path& books_root, std::string_view raw_path) {
  const std::string path = decode_image_path(raw_path);
  if (path.empty() || path.front() == '/' || has_dotdot_component(path) || path.find('\0') != std::string::npos)
    return Err{std::string("Invalid path")};
  auto found = find_image(books_root, path);
  if (!found) return Err{std::string("Image not found")};
  // The textual checks cannot see symbolic links, so the resolved location is compared before
  // anything is read.
  if (!resolves_inside(found->root, found->file)) return Err{std::string("Invalid path")};
  std::error_code ec;
  if (fs::is_directory(found->file, ec)) return Err{std::string("Read error: Is a directory")};
  auto bytes = core::read_file(found->file);
  if (!bytes.ok()) return Err{"Read error: " + bytes.error().to_string()};
  return ServedFile{std::move(*bytes), std::string(content_type_for_extension(found->file.string()))};
}

// "url/abc" gives "pdf:versions:url:abc", and "a/b/c" gives "pdf:versions:a:b/c" with its second
// slash kept.
std::string pdf_versions_key(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "pdf:versions:" + std::string(rest);
  return "pdf:versions:" + std::string(rest.substr(0, slash)) + ":" + std::string(rest.substr(slash + 1));
}

// An unreachable embedder, a failed read and a missing key all give an empty list. A stored value
// is passed on as it is, without being parsed.
std::string read_pdf_versions(const AppState& state, std::string_view rest) {
  auto client = embedder_sdk::embedder_connect(pdf_records_config(state));
  if (!client.ok()) return "[]";
  auto value = embedder_sdk::embedder_kvs_get(*client, std::nullopt, pdf_versions_key(rest));
  if (!value.ok() || !*value) return "[]";
  return std::move(**value);
}

void register_file_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app) {
  // The handler's closure owns this, so listings and mappings outlast the single request.
  auto pdfs = std::make_shared<CachedPdfs>(library::pdf_cache_dir(app->libraries_dir));
  routes.route("GET", "/pdf/{hash}", [app, pdfs](const RequestContext& ctx) {
    const std::string hash(ctx.param("hash").value_or(""));
    // Must come before find(), which matches any part of a name: an empty or short text would hit
    // some unrelated PDF.
    if (!is_content_hash(hash)) return plain(404, "PDF not found for this hash");
    Response r;
    auto cached = pdfs->find(hash);
    if (!cached.ok()) return plain(404, std::move(cached).error());
    std::string name;
    if (*cached) {
      name = std::move((*cached)->name);
      // The view is taken before the pointer is moved away; the response then holds the mapping
      // that the view points into.
      const std::string_view bytes = (*cached)->file->bytes();
      r.share_body(std::move((*cached)->file), bytes);
    } else {
      auto served = serve_pdf_task(*app, hash);
      if (!served.ok()) return plain(404, std::move(served).error());
      name = std::move(served->name_or_type);
      r.body = std::move(served->bytes);
    }
    // The name may come from the disk or from stored metadata, so it is checked on both paths
    // before it goes into the header.
    if (!header_safe(name)) return plain(500, "failed to parse header value");
    r.set_header("content-type", "application/pdf");
    r.set_header("content-disposition", "inline; filename=\"" + name + "\"");
    return r;
  });
  routes.route("GET", "/img/{*path}", [app](const RequestContext& ctx) {
    auto served = read_image_task(app->libraries_dir, ctx.param("path").value_or(""));
    if (!served.ok()) {
      Response missing;
      missing.status = 404;
      return missing;
    }
    Response r;
    r.set_header("content-type", served->name_or_type);
    r.body = std::move(served->bytes);
    return r;
  });
  routes.route("GET", "/api/pdf-versions/{*rest}", [app](const RequestContext& ctx) {
    return Response::json(200, read_pdf_versions(*app, ctx.param("rest").value_or("")));
  });
}

}  // namespace orvo::server
