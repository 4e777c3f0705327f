/*
 * Builds the list of a book's pages, answers questions about page names and reads the text of
 * single pages. A request first looks for a list kept under the current book list version. Failing
 * that, the book is loaded, each page's file is located below content/ and read once to leave out
 * blank pages, and the rest are sorted by page number. The finished list is const and shared, so
 * holders need no lock. Page texts are not kept: they are read again by page index from the path
 * found while building, and one of the two readers resolves the path anew if that fails.
 */
#include "library/books/page_list.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

const std::array<std::unique_ptr<const RE2>, 5>& cleaning_patterns() {
  // Compiled once and shared, as matching with a const RE2 is thread-safe. The tags go but the
  // text between them stays: "<Note>Hi</Note>" leaves "Hi" and is not blank, while "<Toc />"
  // leaves nothing. Lower-case tags such as "<br>" are not matched and count as content.
  static const std::array<std::unique_ptr<const RE2>, 5> patterns = {
      std::make_unique<const RE2>(R"((?m)^import\s+.*?from\s+['"].*?['"];?\s*$)"),
      std::make_unique<const RE2>(R"(<[A-Z][a-zA-Z0-9]*[^>]*/>\s*)"),
      std::make_unique<const RE2>(R"(<[A-Z][a-zA-Z0-9]*[^>]*>\s*)"),
      std::make_unique<const RE2>(R"(</[A-Z][a-zA-Z0-9]*>\s*)"),
      std::make_unique<const RE2>(R"((?m)^export\s+.*?;\s*$)"),
  };
  return patterns;
}

std::string_view without_front_matter(std::string_view text) {
  if (!text.starts_with("---")) return text;
  // In "---\ntitle: x\n---\nBody" the closing mark is found at 12, the cut at 16 skips the line
  // feed and three dashes, and the next line feed is dropped, leaving "Body". Without a closing
  // mark the whole text counts as body.
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return text;
  std::string_view body = text.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return body;
}

}  // namespace

std::optional<fs::path> content_file(const fs::path& folder, const std::string& relative_path) {
  const fs::path rel(relative_path);
  // An absolute path has to be refused before the join below, where it would replace the folder
  // instead of extending it.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const fs::path& part : rel) {
    // Refused even where the path would stay inside, as in "a/../b.md".
    if (part == "..") return std::nullopt;
  }
  fs::path lexical = folder / "content" / rel;
  std::error_code ec;
  // Does not follow a final link, so a dangling one counts as present and goes through the checks
  // below. Where there is no entry, the plain path is returned and the caller's read reports the
  // missing file.
  if (!fs::exists(fs::symlink_status(lexical, ec))) return lexical;
  const fs::path book = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path content = fs::canonical(folder / "content", ec);
  // Both sides have had their links resolved, so real places are compared. A content/ that is a
  // link leading out of the book is refused.
  if (ec || !is_within(content.native(), book.native())) return std::nullopt;
  auto real = resolve_within(content.native(), relative_path);
  if (!real) return std::nullopt;
  return fs::path(std::move(*real));
}

std::string page_stem(const std::string& pagename) {
  // Takes the last component less its extension: "guide/intro.md" and "intro/" both give "intro",
  // and "a/b/." steps back to "b".
  std::string_view rest = pagename;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    // Nothing usable is left, as with "/" or "..", so the pagename is returned whole.
    if (last.empty() || last == "..") return pagename;
    const std::size_t dot = last.rfind('.');
    // A leading dot does not start an extension: ".hidden" stays as it is.
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
  }
}

std::string page_source(const ExportedPage& page) {
  const std::string_view rel = page.relative_path;
  if (rel.empty() || rel.front() == '/') return {};
  // Only a plain path below content/ names the page; any other is read as
  // no file at all.
  for (std::size_t at = 0; at <= rel.size();) {
    // The last part has no slash after it, so npos is cut back to the size. For "a/" the second
    // round starts at 2, equal to the size, and finds an empty part; the loop's bound includes the
    // size for this reason.
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return {};
    at = end + 1;
  }
  const std::size_t slash = rel.rfind('/');
  const std::size_t dot = rel.rfind('.');
  // A dot counts as an extension only behind the first character of the last component.
  // "guide/setup.md" gives "guide/setup", but "a.b/readme" and "a/.env" stay whole.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot <= slash + 1) || dot == 0) {
    return std::string(rel);
  }
  return std::string(rel.substr(0, dot));
}

std::string page_path(const ExportedPage& page) {
  // A file directly in content/ goes by its pagename. One in a sub-folder goes by its source, or
  // by the pagename again if the path is not plain.
  if (page.relative_path.find('/') == std::string::npos) return page.pagename;
  std::string source = page_source(page);
  return source.empty() ? page.pagename : source;
}

const ExportedPage* find_book_page(const ExportedBook& book, std::string_view page) {
  for (const ExportedPage& p : book.pages) {
    // Each page is tried under all three names before the next one. The test for an empty query is
    // needed because page_source gives an empty string for a path it refuses, which would
    // otherwise match.
    if (p.pagename == page || p.relative_path == page || (!page.empty() && page_source(p) == page)) return &p;
  }
  return nullptr;
}

bool names_page(std::string_view current_page, std::string_view pagename, std::string_view relative_path) {
  if (current_page == pagename || current_page == relative_path) return true;
  // The size test keeps the index from wrapping below zero, and the slash makes the match cover a
  // whole component: "guide/intro" names "intro", "reintro" does not.
  return current_page.size() > pagename.size() && current_page.ends_with(pagename) &&
         current_page[current_page.size() - pagename.size() - 1] == '/';
}

bool is_blank_page(std::string_view markdown) {
  // With the front matter gone first, a page that has nothing but metadata is blank. The copy is
  // needed because the replacing is done in place.
  std::string body(without_front_matter(markdown));
  for (const auto& re : cleaning_patterns()) RE2::GlobalReplace(&body, *re, "");
  return trim_unicode(body).empty();
}

std::optional<std::size_t> BookPages::find(std::string_view page) const {
  const auto it = by_name.find(page);
  if (it == by_name.end()) return std::nullopt;
  // Counts in the book's pages, and so fits sources and files, but not entries, which leave out
  // the blank pages.
  return it->second;
}

namespace {

// Sources and files hold one element per page at the page's own index. Entries holds the listed
// pages only, and entry_pages at the same position leads back to the page index; the two must be
// kept in step.
std::shared_ptr<const BookPages> make_book_pages(std::shared_ptr<const ExportedBook> book) {
  auto out = std::make_shared<BookPages>();
  const std::size_t n = book->pages.size();
  out->sources.reserve(n);
  out->files.resize(n);
  out->entries.reserve(n);
  out->entry_pages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ExportedPage& page = book->pages[i];
    out->sources.push_back(page_source(page));
    // The first page to have a name keeps it; no page is named by an
    // empty source.
    out->by_name.try_emplace(page.pagename, i);
    out->by_name.try_emplace(page.relative_path, i);
    if (!out->sources.back().empty()) out->by_name.try_emplace(out->sources.back(), i);
    BookPages::File& file = out->files[i];
    // A page whose path is refused keeps inside at false and is listed all the same.
    if (auto found = content_file(book->folder, page.relative_path)) {
      file.inside = true;
      file.path = std::move(*found);
      // Read only to judge whether the page is blank; the text is then thrown away.
      auto text = core::read_text_file(file.path);
      // A missing file was given back unresolved: it is found again when read.
      file.read = text.ok() || text.error().code == EILSEQ;
      // Leaves out just the pages that were read and found blank. One that is missing or
      // unreadable stays in the list.
      if (text.ok() && is_blank_page(*text)) continue;
    }
    BookPageEntry e;
    e.name = page.pagename;
    e.title = page.title ? *page.title : page_stem(page.pagename);
    e.path = page_path(page);
    e.page_number = page.page_number;
    out->entries.push_back(std::move(e));
    out->entry_pages.push_back(i);
  }
  // Sorted together: entries by page number, book order kept among equals.
  std::vector<std::size_t> order(out->entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not entries, so one order can rearrange both vectors. Pages numbered 2, 1, 1
  // give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return out->entries[a].page_number < out->entries[b].page_number;
  });
  std::vector<BookPageEntry> entries;
  std::vector<std::size_t> entry_pages;
  entries.reserve(order.size());
  entry_pages.reserve(order.size());
  for (std::size_t i : order) {
    entries.push_back(std::move(out->entries[i]));
    entry_pages.push_back(out->entry_pages[i]);
  }
  out->entries = std::move(entries);
  out->entry_pages = std::move(entry_pages);
  // Moved last, because everything above reads the pages through this pointer.
  out->book = std::move(book);
  return out;
}

// The kept page lists of the current book list version, by root and name.
struct KeptBooks {
  static constexpr std::size_t kMaxBooks = 4096;  // a long run asking many names
  std::shared_mutex mu;
  // The one book list version that all the kept lists belong to; guarded by the mutex together
  // with the map.
  std::uint64_t version = 0;
  std::unordered_map<std::string, std::shared_ptr<const BookPages>> books;
};

KeptBooks& kept_books() {
  static KeptBooks kept;
  return kept;
}

}  // namespace

std::shared_ptr<const BookPages> kept_book_pages(const fs::path& books_root, std::string_view book_name) {
  // Read first: pages made while the list changes are kept under the older
  // version, which no later read asks for.
  const std::uint64_t version = book_list_version();
  std::string key = books_root.native();
  // A file system path holds no NUL, so the first one marks where the root ends and two different
  // pairs cannot share a key.
  key.push_back('\0');
  key.append(book_name);
  KeptBooks& kept = kept_books();
  {
    // Released before the book is loaded, so slow disk work holds up no other reader. Two threads
    // may then build the same list; the later one replaces the earlier in the map, and both
    // results can be used.
    std::shared_lock lock(kept.mu);
    if (kept.version == version) {
      if (auto it = kept.books.find(key); it != kept.books.end()) return it->second;
    }
  }
  auto book = load_exported_book_by_name_shared(books_root, book_name);
  // A miss is not remembered: an unknown name is searched for again on each call.
  if (book == nullptr) return nullptr;
  auto pages = make_book_pages(std::move(book));
  std::unique_lock lock(kept.mu);
  // Another thread has already moved the map on to a newer version, so these pages go to the
  // caller without being kept.
  if (kept.version > version) return pages;
  // A newer version makes everything kept so far outdated. A full map is emptied in the same way,
  // as a whole, rather than by picking entries to drop.
  if (kept.version < version || kept.books.size() >= KeptBooks::kMaxBooks) {
    kept.books.clear();
    kept.version = version;
  }
  kept.books.insert_or_assign(std::move(key), pages);
  return pages;
}

void drop_kept_book_pages() {
  KeptBooks& kept = kept_books();
  std::unique_lock lock(kept.mu);
  kept.books.clear();
}

namespace {

// The page's file at the real path found when the pages were made, opened
// only while no link stands in it, into `buffer`.
core::Result<std::string_view, core::IoError> read_found_page_file(const BookPages::File& file, std::string& buffer,
                                                                    core::ReadLimits limits) {
  limits.no_links = true;
  return core::read_file_at(AT_FDCWD, file.path.c_str(), buffer, limits);
}

}  // namespace

std::optional<std::string_view> read_small_kept_page_text(const BookPages& pages, std::size_t index,
                                                          std::size_t max_bytes) {
  const BookPages::File& file = pages.files.at(index);
  if (!file.inside || !file.read) return std::nullopt;
  // The view returned below points into this buffer, so it holds until the next call on the same
  // thread; a caller that needs the text for longer has to copy it.
  thread_local std::string buffer;
  auto text = read_found_page_file(file, buffer, core::ReadLimits::read_back(max_bytes));
  if (!text.ok() || !core::is_valid_utf8(*text)) return std::nullopt;
  return *text;
}

core::Result<std::string, std::string> read_kept_page_text(const BookPages& pages, std::size_t index) {
  const BookPages::File& file = pages.files.at(index);
  if (!file.inside) return core::Err{std::string("page path is outside the book's content folder")};
  if (file.read) {
    // A different buffer from the one in read_small_kept_page_text, so a call here does not
    // disturb a view obtained there.
    thread_local std::string buffer;
    auto text = read_found_page_file(file, buffer, {});
    // A failed read is not final, since the file may have moved or become a link since the list
    // was made; control then drops to the resolving below. Text that is not UTF-8 is reported at
    // once.
    if (text.ok()) {
      if (!core::is_valid_utf8(*text)) return core::Err{std::string("stream did not contain valid UTF-8")};
      // Copied out before the buffer may be given back on the next line.
      std::string out(*text);
      if (buffer.size() > (std::size_t{1} << 20)) std::string().swap(buffer);
      return out;
    }
  }
  // Applies the full checks of content_file again. This also serves pages whose file did not exist
  // when the list was made and has appeared since.
  const auto again = content_file(pages.book->folder, pages.book->pages[index].relative_path);
  if (!again) return core::Err{std::string("page path is outside the book's content folder")};
  auto text = core::read_text_file(*again);
  if (!text.ok()) return core::Err{text.error().to_string()};
  return std::move(text).value();
}

std::vector<BookPageEntry> list_book_pages(const fs::path& books_root, std::string_view book_name,
                                           std::optional<std::string_view> current_page) {
  auto pages = kept_book_pages(books_root, book_name);
  // An unknown book gives the same empty list as a book with no pages to show.
  if (pages == nullptr) return {};
  // The kept entries are shared between callers, so the marks for the current page go on a copy.
  std::vector<BookPageEntry> entries = pages->entries;
  if (current_page) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entry and page indices differ once a blank page is left out or the sort moves one: with
      // page 0 blank, entry 0 can be page 1.
      const ExportedPage& page = pages->book->pages[pages->entry_pages[i]];
      entries[i].is_current = names_page(*current_page, page.pagename, page.relative_path);
    }
  }
  return entries;
}

}  // namespace orvo::library
