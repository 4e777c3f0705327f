#include "library/library/book_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include <toml++/toml.h>

#include "core/text/utf8.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

BookScanError io_error(core::IoError e) { return BookScanError{BookScanError::Kind::Io, std::move(e), {}}; }
BookScanError io_error(const std::error_code& ec) { return io_error(core::io_error_from_errno(ec.value())); }

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> toml_string(const toml::table& t, std::string_view key) {
  if (const auto* s = t.get_as<std::string>(key)) return s->get();
  return std::nullopt;
}

std::uint64_t array_size(const toml::table& t, std::string_view key) {
  const toml::array* a = t.get_as<toml::array>(key);
  return a == nullptr ? 0 : a->size();
}

std::string name_from_path(const fs::path& path) {
  const fs::path file = path.filename();
  if (file.empty() || file == "..") return "unknown";
  const std::string stem = file.stem().native();
  if (!core::is_valid_utf8(stem)) return "unknown";
  if (stem != "book") return stem;
  const std::string dir = path.parent_path().filename().native();
  if (!dir.empty() && core::is_valid_utf8(dir)) return dir;
  return "book";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Step 3 of the directory search: a regular *.toml file is read.
core::Result<void, BookScanError> read_candidate(const fs::path& candidate, std::vector<BookInfo>& found) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec) || !has_toml_extension(candidate)) return {};
  ORVO_ASSIGN_OR_RETURN(auto info, read_book_toml(candidate));
  if (info) found.push_back(std::move(*info));
  return {};
}

}  // namespace

std::string BookScanError::to_string() const {
  return kind == Kind::Io ? io.to_string() : toml;
}

core::Result<std::optional<BookInfo>, BookScanError> read_book_toml(const fs::path& path) {
  auto text = core::read_text_file(path);
  if (!text.ok()) return core::Err{io_error(std::move(text).error())};
  if (text->find("[[pages]]") == std::string::npos && text->find("[[scan]]") == std::string::npos) {
    return std::optional<BookInfo>{};
  }
  toml::table doc;
  try {
    doc = toml::parse(*text, std::string_view(path.native()));
  } catch (const toml::parse_error& e) {
    return core::Err{BookScanError{BookScanError::Kind::Toml, {}, std::string(e.description())}};
  }
  BookInfo info;
  auto name = toml_string(doc, "name");
  info.name = name ? std::move(*name) : name_from_path(path);
  info.path = path;
  info.title = toml_string(doc, "title");
  info.author = toml_string(doc, "author");
  info.page_count = array_size(doc, "pages");
  info.scan_count = array_size(doc, "scan");
  return std::optional<BookInfo>{std::move(info)};
}

core::Result<std::vector<BookInfo>, BookScanError> scan_books(const fs::path& books_root,
                                                              std::vector<BookFileFault>* faults) {
  std::vector<BookInfo> books;
  if (!exists_followed(books_root)) return books;
  std::error_code ec;
  fs::directory_iterator root(books_root, ec);
  if (ec) return core::Err{io_error(ec)};
  for (; root != fs::directory_iterator(); root.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(root->path(), dec)) continue;
    if (core::utf8_lossy(root->path().filename().native()).starts_with('.')) continue;
    const fs::path books_dir = root->path() / "books";
    if (!exists_followed(books_dir)) continue;
    std::error_code bec;
    fs::directory_iterator it(books_dir, bec);
    if (bec) return core::Err{io_error(bec)};
    for (; it != fs::directory_iterator(); it.increment(bec)) {
      if (bec) break;
      std::error_code sec;
      if (!fs::is_directory(it->path(), sec)) continue;
      const fs::path toml_path = it->path() / "book.toml";
      if (!exists_followed(toml_path)) continue;
      auto info = read_book_toml(toml_path);
      if (!info.ok()) {
        if (faults != nullptr) faults->push_back({toml_path, std::move(info).error()});
        continue;
      }
      if (info->has_value()) books.push_back(std::move(**info));
    }
  }
  std::stable_sort(books.begin(), books.end(),
                   [](const BookInfo& a, const BookInfo& b) { return a.name < b.name; });
  return books;
}

core::Result<void, BookScanError> find_book_definitions(const fs::path& dir,
                                                        const std::vector<std::string>& exclusions,
                                                        std::vector<BookInfo>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Err{io_error(ec)};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path();
    const std::string last = core::utf8_lossy(candidate.filename().native());
    if (last.starts_with('.') && !ends_with(last, ".book")) continue;
    const std::string whole = core::utf8_lossy(candidate.native());
    if (std::any_of(exclusions.begin(), exclusions.end(),
                    [&](const std::string& x) { return whole.find(x) != std::string::npos; })) {
      continue;
    }
    ORVO_TRY(read_candidate(candidate, found));
    std::error_code dec;
    if (!ends_with(last, ".book") || !fs::is_directory(candidate, dec)) continue;
    std::error_code lec;
    fs::directory_iterator inner(candidate, lec);
    if (lec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(lec)) {
      if (lec) break;
      ORVO_TRY(read_candidate(inner->path(), found));
    }
  }
  return {};
}

}  // namespace orvo::library
