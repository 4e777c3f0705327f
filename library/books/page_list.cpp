#include "library/books/page_list.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <re2/re2.h>

#include "core/fs/atomic_write.hpp"
#include "library/books/exported_book.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

const std::array<std::unique_ptr<const RE2>, 5>& cleaning_patterns() {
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
  const std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return text;
  std::string_view body = text.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return body;
}

}  // namespace

std::optional<fs::path> content_file(const fs::path& folder, const std::string& relative_path) {
  const fs::path rel(relative_path);
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const fs::path& part : rel) {
    if (part == "..") return std::nullopt;
  }
  fs::path lexical = folder / "content" / rel;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(lexical, ec))) return lexical;
  const fs::path book = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path content = fs::canonical(folder / "content", ec);
  if (ec || !is_within(content.native(), book.native())) return std::nullopt;
  auto real = resolve_within(content.native(), relative_path);
  if (!real) return std::nullopt;
  return fs::path(std::move(*real));
}

std::string page_stem(const std::string& pagename) {
  std::string_view rest = pagename;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "..") return pagename;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
  }
}

bool is_blank_page(std::string_view markdown) {
  std::string body(without_front_matter(markdown));
  for (const auto& re : cleaning_patterns()) RE2::GlobalReplace(&body, *re, "");
  return trim_unicode(body).empty();
}

std::vector<BookPageEntry> list_book_pages(const fs::path& books_root, std::string_view book_name,
                                           std::optional<std::string_view> current_page) {
  std::vector<BookPageEntry> entries;
  auto book = load_exported_book_by_name(books_root, book_name);
  if (!book) return entries;
  for (const ExportedPage& page : book->pages) {
    if (auto file = content_file(book->folder, page.relative_path)) {
      auto text = core::read_text_file(*file);
      if (text.ok() && is_blank_page(*text)) continue;
    }
    BookPageEntry e;
    e.name = page.pagename;
    e.title = page.title ? *page.title : page_stem(page.pagename);
    e.path = page.pagename;
    e.page_number = page.page_number;
    if (current_page) {
      e.is_current = *current_page == page.pagename || *current_page == page.relative_path ||
                     current_page->ends_with(page.pagename);
    }
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BookPageEntry& a, const BookPageEntry& b) {
    return a.page_number < b.page_number;
  });
  return entries;
}

}  // namespace orvo::library
