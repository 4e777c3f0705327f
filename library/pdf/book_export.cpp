#include "library/pdf/book_export.hpp"

#include <cerrno>
#include <set>
#include <string_view>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "ico"};

BookError io_error(const std::error_code& ec) { return BookError::from_io(core::io_error_from_errno(ec.value())); }

std::string_view page_size_name(PageSize size) {
  switch (size) {
    case PageSize::Letter: return "letter";
    case PageSize::A5: return "a5";
    case PageSize::B5: return "b5";
    case PageSize::Custom: return "custom";
    case PageSize::A4: break;
  }
  return "a4";
}

std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The text after the last "." of the file name, unless that dot starts the
// name; none when it is empty or not UTF-8.
std::optional<std::string> extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool is_image_name(const fs::path& p) {
  auto ext = extension_of(p);
  if (!ext) return false;
  for (char& c : *ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto known : kImageExtensions) {
    if (*ext == known) return true;
  }
  return false;
}

Result<void, BookError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{io_error(ec)};
  return {};
}

// Copies `from` over `to` when `to` is missing or holds other bytes. Copies
// are not flushed one by one: a copy lost to a crash no longer matches the
// export's stamp (its size differs), so the next export writes it again.
Result<void, BookError> refresh_copy(const fs::path& from, const fs::path& to) {
  auto data = core::read_file(from);
  if (!data.ok()) return Err{BookError::from_io(data.error())};
  if (auto w = core::write_file_atomic_if_changed(to, *data, 0644, core::Durability::Unsynced); !w.ok()) {
    return Err{BookError::from_io(w.error())};
  }
  return {};
}

// The regular files directly in `dir` (links and subfolders are skipped) that
// `take` accepts, copied into `target` unless the copy there is the same;
// their names are added to `listed`.
template <class Take>
Result<void, BookError> copy_collection_files(const fs::path& dir, const fs::path& target, Take&& take,
                                              std::vector<std::string>& listed, std::set<std::string>& seen,
                                              ExportFiles* files) {
  std::error_code ec;
  if (files != nullptr) files->inputs.push_back(dir);
  fs::directory_iterator it(dir, ec);
  if (ec) return Err{io_error(ec)};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Err{io_error(ec)};
    if (!fs::is_regular_file(st) || !take(it->path())) continue;
    std::string name = core::utf8_lossy(it->path().filename().string());
    // The first collection with a file of that name keeps it.
    if (!seen.insert(name).second) continue;
    ORVO_TRY(refresh_copy(it->path(), target / it->path().filename()));
    if (files != nullptr) {
      files->inputs.push_back(it->path());
      files->outputs.push_back(target / it->path().filename());
    }
    listed.push_back(std::move(name));
  }
  if (ec) return Err{io_error(ec)};
  return {};
}

// The metadata file `name` of a page: beside the page's place in the
// collection, under the collection's .ai/.
fs::path metadata_source(const ExportPageSource& page, const std::string& name) {
  const fs::path rel = page.source_path.lexically_relative(page.collection_path);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  if (inside && rel.has_parent_path()) return page.collection_path / ".ai" / rel.parent_path() / name;
  return page.collection_path / ".ai" / name;
}

// The file of a page below content/. A page name met first gets
// "<page>.<ext>"; a repeated one, so that it does not overwrite the first,
// "<collection>/<page>.<ext>" when the collection is a single path component
// and that path is still free, else "<page>-<n>.<ext>" (or with the
// collection folder) for the lowest n from 2 that is free.
std::string content_file_for(const ExportPageSource& page, const std::string& ext, std::set<std::string>& names,
                             std::set<std::string>& files) {
  // The file keeps its source's own name (a page named after its path, one
  // of several of one file name, too), so it reads as the book file names it.
  const std::string own = core::utf8_lossy(page.source_path.stem().native());
  const std::string& stem = is_single_path_component(own) ? own : page.pagename;
  const std::string base = page.folder.empty() ? stem : page.folder + "/" + stem;
  std::string file = base + "." + ext;
  if (names.insert(base).second && files.insert(file).second) return file;
  const std::string folder = is_single_path_component(page.collection) ? page.collection + "/" : std::string();
  file = folder + base + "." + ext;
  for (std::uint64_t n = 2; !files.insert(file).second; ++n) {
    file = folder + base + "-" + std::to_string(n) + "." + ext;
  }
  return file;
}

}  // namespace

std::string source_folder(std::string_view src) {
  if (!core::is_valid_utf8(src)) return {};
  const fs::path folder = fs::path(std::string(src)).lexically_normal().parent_path();
  if (folder.empty() || folder.is_absolute()) return {};
  for (const fs::path& part : folder) {
    if (part == ".." || part == "." || part.empty()) return {};
  }
  return folder.generic_string();
}

ExportedBook new_exported_book(const BookDescription& d, const fs::path& folder) {
  ExportedBook book;
  book.title = d.title.empty() ? "Untitled" : d.title;
  book.subtitle = non_empty(d.subtitle);
  for (const auto& c : d.creators) {
    if (c.role == 0) {
      book.author = c.name;
      break;
    }
  }
  if (!d.font_family.empty() || !d.custom_css.empty() || d.page_size != PageSize::A4) {
    book.style = ExportedStyle{std::string(page_size_name(d.page_size)), non_empty(d.font_family),
                               non_empty(d.font_size), non_empty(d.custom_css)};
  }
  book.keywords = d.keywords;
  book.generate_toc = d.generate_toc;
  book.toc_depth = d.toc_depth;
  book.folder = folder;
  return book;
}

Result<ExportedBook, BookError> export_book_folder(const BookDescription& description,
                                                   const std::vector<ExportPageSource>& pages,
                                                   const fs::path& folder, const ExportOptions& options) {
  std::error_code ec;
  if (options.clean && fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) return Err{io_error(ec)};
  }
  for (const char* sub : {"content", "img", "files"}) ORVO_TRY(create_dirs(folder / sub));

  ExportedBook book = new_exported_book(description, folder);
  ExportFiles* files = options.files;
  std::set<std::string> collections;
  std::set<std::string> seen_images, seen_files;
  std::set<std::string> page_names, content_files;
  for (const auto& page : pages) {
    // The page name becomes file names in the folder.
    if (!is_single_path_component(page.pagename)) {
      return Err{BookError::invalid_config("page name is not a single path component: " + page.pagename)};
    }
    auto text = core::read_file(page.source_path);
    if (!text.ok()) return Err{BookError::from_io(text.error())};
    if (!core::is_valid_utf8(*text)) {
      return Err{BookError::from_io(core::IoError{EILSEQ, "stream did not contain valid UTF-8"})};
    }
    const std::string ext = extension_of(page.source_path).value_or("md");
    const std::string file = content_file_for(page, ext, page_names, content_files);
    const fs::path sub = fs::path(file).parent_path();
    if (!sub.empty()) ORVO_TRY(create_dirs(folder / "content" / sub));
    if (auto w = core::write_file_atomic_if_changed(folder / "content" / file, *text, 0644,
                                                    core::Durability::Unsynced);
        !w.ok()) {
      return Err{BookError::from_io(w.error())};
    }
    if (files != nullptr) {
      files->inputs.push_back(page.source_path);
      files->inputs.push_back(page.source_path.parent_path());
      files->outputs.push_back(folder / "content" / file);
    }
    // The metadata copies sit at the content file's place below .ai/.
    const std::string stem = file.substr(0, file.size() - ext.size() - 1);
    for (const char* kind : {".toml", ".embeddings"}) {
      const fs::path source = metadata_source(page, page.pagename + kind);
      // An absent one is an input too: one made later must be copied.
      if (files != nullptr) files->inputs.push_back(source);
      if (!fs::is_regular_file(source, ec)) continue;
      ORVO_TRY(create_dirs(folder / ".ai" / sub));
      ORVO_TRY(refresh_copy(source, folder / ".ai" / (stem + kind)));
      if (files != nullptr) files->outputs.push_back(folder / ".ai" / (stem + kind));
    }
    book.pages.push_back(ExportedPage{page.pagename, page.collection, page.collection_path, page.title,
                                      page.chapter_title, page.page_number, file});

    if (!options.copy_images && !options.copy_files) continue;
    if (!collections.insert(page.collection).second) continue;
    const fs::path& coll = page.collection_path;
    if (files != nullptr) {
      files->inputs.push_back(coll);
      files->inputs.push_back(coll / "img");
      files->inputs.push_back(coll / "files");
    }
    auto any = [](const fs::path&) { return true; };
    if (options.copy_images && fs::is_directory(coll / "img", ec)) {
      ORVO_TRY(copy_collection_files(coll / "img", folder / "img", any, book.images, seen_images, files));
    }
    if (options.copy_files && fs::is_directory(coll / "files", ec)) {
      ORVO_TRY(copy_collection_files(coll / "files", folder / "files", any, book.files, seen_files, files));
    }
    if (options.copy_images) {
      ORVO_TRY(copy_collection_files(coll, folder / "img", is_image_name, book.images, seen_images, files));
    }
  }
  if (options.write_json) ORVO_TRY(write_book_json(book));
  if (files != nullptr) {
    for (const char* sub : {"content", "img", "files"}) files->outputs.push_back(folder / sub);
  }
  return book;
}

}  // namespace orvo::library
