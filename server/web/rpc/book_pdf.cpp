// books.pdf: one PDF per exported book in the PDF cache, rebuilt only when
// something that changes the printed book changes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "core/text/utf8.hpp"
#include "library/library/library_files.hpp"
#include "library/pdf/markdown_html.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/page_template.hpp"
#include "library/pdf/pdf_store.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

namespace {

using library::ExportedBook;
using library::ExportedPage;
using library::LibError;

// The pages in page_number order, book.json order kept among equals.
std::vector<const ExportedPage*> pages_by_number(const ExportedBook& book) {
  std::vector<const ExportedPage*> pages;
  for (const auto& p : book.pages) pages.push_back(&p);
  std::stable_sort(pages.begin(), pages.end(),
                   [](const ExportedPage* a, const ExportedPage* b) { return a->page_number < b->page_number; });
  return pages;
}

// Feeds one field framed by its length, so text moving between neighbouring
// fields (a page name into its path) still changes the digest.
void update_field(core::Sha256& sha, std::string_view field) {
  sha.update_u64_le(field.size());
  sha.update(field);
}

void update_optional(core::Sha256& sha, const std::optional<std::string>& field) {
  sha.update(field ? std::string_view("+") : std::string_view("-"));
  if (field) update_field(sha, *field);
}

// The content hash names the cached PDF, so it covers everything the printed
// book depends on: the title page (title, author), the theme and the rest of
// the style, the table-of-contents choice, and every page in print order
// (book.json order) with its name, path and text. A missing page file
// contributes a marker of its own. The form stays the first 8 bytes of the
// digest in hex, which the cache names and /pdf/{hash} rely on.
std::string content_hash(const ExportedBook& book) {
  core::Sha256 sha;
  update_field(sha, book.title);
  update_optional(sha, book.author);
  sha.update(book.style ? std::string_view("+") : std::string_view("-"));
  if (book.style) {
    update_field(sha, book.style->page_size);
    update_optional(sha, book.style->font_family);
    update_optional(sha, book.style->font_size);
    update_optional(sha, book.style->custom_css);
  }
  update_field(sha, book.generate_toc ? "toc" : "no toc");
  update_field(sha, std::to_string(book.toc_depth));
  update_field(sha, std::to_string(book.pages.size()));
  for (const ExportedPage& p : book.pages) {
    update_field(sha, p.pagename);
    update_field(sha, p.relative_path);
    auto text = read_page_file(book, p);
    update_optional(sha, text.ok() ? std::optional<std::string>(std::move(text).value()) : std::nullopt);
  }
  const auto digest = sha.finish();
  return core::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

// Deletes this book's own PDFs, book_<name>_<16 hex>.pdf, except `keep`;
// a sibling book whose name merely begins the same way is left alone.
void remove_old_pdfs(const fs::path& cache, const std::string& name, const fs::path& keep) {
  const std::string prefix = "book_" + name + "_";
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    if (!is_hashed_pdf_name(file, prefix) || entry.path() == keep) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

core::Result<void, LibError> render_book(const ExportedBook& found, const std::string& theme, const fs::path& pdf_path) {
  if (auto chrome = library::find_or_install_chrome(); !chrome.ok()) return core::Err{chrome.error()};
  auto reread = library::load_exported_book(found.folder);
  if (!reread.ok()) {
    return core::Err{LibError::make(LibError::Kind::InvalidConfig,
                                    "Failed to load exported book: " + reread.error().to_string())};
  }
  const ExportedBook& book = reread.value();
  fmt::print("Generating PDF from export: {} ({} pages)\n", book.title, book.pages.size());
  std::string head = library::html_head_with_theme(book.title, book.author, theme);
  std::string body;
  library::HeadingCounters counters{};
  std::vector<library::TocEntry> toc;
  std::size_t loaded = 0;
  std::size_t number = 0;
  for (const auto& page : book.pages) {
    fmt::print("  [{}] Loading: {}\n", ++number, page.title.value_or(page.pagename));
    auto text = read_page_text(book, page);
    if (!text.ok()) {
      fmt::print(stderr, "   Warning: Failed to read page '{}': {}\n", page.pagename, text.error());
      continue;
    }
    body += library::markdown_to_html(text.value(), book.folder / "img", true, counters, toc);
    ++loaded;
  }
  if (loaded == 0) return core::Err{LibError::make(LibError::Kind::InvalidConfig, "No pages could be loaded from export")};
  fmt::print("\nSuccessfully loaded {}/{} pages\n", loaded, book.pages.size());
  if (book.generate_toc) head += library::render_toc(toc, theme, true);
  std::string html = std::move(head);
  html += body;
  html += library::PAGE_END_HTML;
  fmt::print("Generating PDF: {}\n  Title: {}\n", core::utf8_lossy(pdf_path.native()), book.title);
  if (book.author) fmt::print("  Author: {}\n", *book.author);
  fmt::print("  Style: {} mode\n", theme);
  // The printer writes a temporary file and renames it, so the path only
  // ever holds a whole PDF.
  if (auto printed = library::html_to_pdf(html, pdf_path); !printed.ok()) {
    fmt::print(stderr, "Error generating PDF: {}\n", printed.error());
    return core::Err{LibError::make(LibError::Kind::PdfGeneration, printed.error())};
  }
  fmt::print(" \u2713 PDF generated successfully: {}\n", core::utf8_lossy(pdf_path.native()));
  return {};
}

std::string markdown_snapshot(const ExportedBook& book) {
  std::string out;
  for (const ExportedPage* p : pages_by_number(book)) {
    auto text = read_page_text(book, *p);
    if (!text.ok()) continue;
    if (!out.empty()) out += "\n\n---\n\n";
    out += text.value();
  }
  return out;
}

}  // namespace

MethodResult rpc_books_pdf(const Value& params, const AppState& app) {
  const std::string* name_ptr = name_or_first_param(params);
  if (name_ptr == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'name' parameter");
  const std::string& name = *name_ptr;
  const auto not_found = [&] { return rpc_error(kNotFound, "Book not found (not exported): " + name); };
  if (!library::is_single_path_component(name)) return not_found();
  auto book = library::load_exported_book_by_name(app.libraries_dir, name);
  if (!book) return not_found();
  auto again = library::load_exported_book_by_name(app.libraries_dir, name);
  if (!again) return rpc_error(kServerError, "Could not calculate book hash");
  const std::string hash = content_hash(*again);

  const fs::path cache = library::pdf_cache_dir(app.libraries_dir);
  auto hash_file = library::book_hash_file_path(app.libraries_dir, name);
  std::optional<std::string> stored;
  if (hash_file.ok()) {
    if (auto text = core::read_file(hash_file.value()); text.ok()) stored = std::move(text).value();
  }
  const fs::path pdf_path = cache / ("book_" + name + "_" + hash + ".pdf");
  std::error_code ec;
  const bool cached = stored == hash && fs::exists(pdf_path, ec);
  if (!cached) {
    const std::string theme = book->style ? book->style->page_size : "dark";
    if (auto built = render_book(*book, theme, pdf_path); !built.ok()) {
      return rpc_error(kServerError, "PDF generation failed: " + built.error().to_string());
    }
    remove_old_pdfs(cache, name, pdf_path);
    library::PdfMeta meta;
    meta.book_name = name;
    meta.style = theme;
    meta.title = book->title;
    meta.toc = book->generate_toc;
    meta.type = "book";
    library::store_pdf_snapshot(app.embedder_url, hash, markdown_snapshot(*book), meta.to_json());
    if (hash_file.ok()) (void)core::write_file_atomic(hash_file.value(), hash);
  }
  library::append_pdf_version(app.embedder_url, library::pdf_versions_key_for_book(name), hash);
  std::error_code size_ec;
  auto size = fs::file_size(pdf_path, size_ec);
  return Value{{"book", name},
               {"cached", cached},
               {"hash", hash},
               {"path", core::utf8_lossy(pdf_path.native())},
               {"sizeBytes", size_ec ? 0 : size}};
}

}  // namespace orvo::server::rpc
