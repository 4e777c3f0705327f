/*
 * Turns ebook directories into TOML book files and copies such files into a library's tree. For
 * each ebook, convert_orvoscript_ebooks hashes the scripts and compares the hash with the one in
 * the previous output; only on a difference does it parse them into OrvoAction maps, pick out
 * settings and pages, and write the result. Parsing goes line by line in parse_orvoscript_actions,
 * which hands parameters to tokenize_orvoscript_params. The hash text inside the output file is
 * the only state kept between runs.
 */
#include "library/ops/orvoscript.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "core/text/utf8.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/ops_config.hpp"
#include "library/toml/toml_text.hpp"
#include "os/git/git_command.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The check keeps invalid bytes out of the source hash and out of the output, since TOML must be
// UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// A fixed ASCII set, unlike std::isspace, which depends on the locale and is undefined for
// negative char values such as bytes of UTF-8 text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Every orvoscript file of `dir`, sorted by file name in byte order.
std::vector<fs::path> orvoscript_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_orvoscript_file(it->path())) files.push_back(it->path());
  }
  // Directory iteration has no set order; sorting keeps the source hash and the page order the
  // same from run to run.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

// Null means the parameter is absent; an empty string means it was given without a value. The
// pointer is valid only while the action keeps that entry.
const std::string* param(const OrvoAction& action, const char* key) {
  auto it = action.find(key);
  return it == action.end() ? nullptr : &it->second;
}

struct EbookPage {
  std::string page;
  std::string collection;
  std::string title;
};

void append_string_entry(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  toml_text::append_basic_string(out, value);
  out += '\n';
}

// The repository's origin without credentials: the converted file is data
// that travels with the library, and a token must not be stored in it.
std::optional<std::string> origin_url(const fs::path& repo_root) {
  // A failed git run, a missing origin and an empty answer all give nullopt; the converted file
  // then names a local path in place of a URL.
  auto out = os::run_git_in(repo_root, {"remote", "get-url", "origin"});
  if (!out.ok() || !out->success()) return std::nullopt;
  const auto url = trim(out->out);
  if (url.empty()) return std::nullopt;
  return os::redact_url_credentials(core::utf8_lossy(url));
}

}  // namespace

bool is_orvoscript_file(const fs::path& file) {
  const auto ext = extension_of(file);
  return ext == "orvo" || ext == "orvoscript";
}

std::vector<fs::path> find_orvoscript_files(const fs::path& ebook_dir) {
  // These files add no pages but still count in the source hash, which is taken over the
  // unfiltered orvoscript_files list.
  static constexpr std::string_view kExcluded[] = {"scan.orvo", "menus.orvo", "config.orvo", "include.orvo"};
  auto files = orvoscript_files(ebook_dir);
  std::erase_if(files, [](const fs::path& f) {
    const auto name = f.filename().string();
    return std::find(std::begin(kExcluded), std::end(kExcluded), name) != std::end(kExcluded);
  });
  return files;
}

// Collects characters into key up to the first unquoted colon, then into value up to the next
// unquoted blank. In src:guide:intro the first colon closes the key src; the second, met inside
// the value, stays, giving guide:intro. Pairs join what action already holds, and a repeated name
// takes the later value.
void tokenize_orvoscript_params(std::string_view text, OrvoAction& action) {
  std::string key;
  std::string value;
  bool in_key = true;
  bool quoted = false;
  char quote = 0;
  auto finish_pair = [&] {
    // A word without a colon, such as index, is stored with an empty value; an empty key adds
    // nothing.
    if (!key.empty()) action[key] = std::string(trim(value));
  };
  for (const char c : text) {
    bool ordinary = false;
    if (c == '"' || c == '\'') {
      // Inside quotes the other quote mark is plain text, so "It's here" keeps its apostrophe,
      // while the enclosing marks are dropped.
      if (quoted && c != quote) {
        ordinary = true;
      } else {
        if (!quoted) quote = c;
        quoted = !quoted;
      }
    } else if (c == ':') {
      if (in_key && !quoted) {
        key = std::string(trim(key));
        in_key = false;
      } else {
        ordinary = true;
      }
    } else if (c == ' ' || c == '\t') {
      // Blanks in a key are kept for now and trimmed at its colon, so extra blanks before a pair
      // do no harm. An unquoted blank in a value ends it: title:My Title gives title the value My
      // and starts the key Title.
      if (quoted || in_key) {
        ordinary = true;
      } else {
        finish_pair();
        key.clear();
        value.clear();
        in_key = true;
      }
    } else {
      ordinary = true;
    }
    if (ordinary) (in_key ? key : value) += c;
  }
  finish_pair();
}

// An action opens at a line starting with !! and takes in the parameter lines below it, so it can
// be stored only at the next such line or at the end of the file. Parameters before the first !!
// form an action without _action, which the conversion passes over.
std::vector<OrvoAction> parse_orvoscript_actions(const fs::path& path) {
  std::vector<OrvoAction> actions;
  // A file that is not UTF-8 is left out of the source hash, so it adds
  // nothing either.
  const auto text = read_text_file(path);
  if (!text) return actions;
  OrvoAction current;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.starts_with("//") || line.starts_with("#")) continue;
    if (line.starts_with("!!")) {
      if (!current.empty()) actions.push_back(std::move(current));
      // A moved-from map has unspecified contents, so it is reset before the new action fills it.
      current = {};
      const auto space = line.find(' ');
      std::string_view head = line.substr(0, space);
      while (head.starts_with("!!")) head.remove_prefix(2);
      current["_action"] = std::string(head);
      if (space != std::string_view::npos) tokenize_orvoscript_params(line.substr(space + 1), current);
    } else if (line.find(':') != std::string_view::npos) {
      tokenize_orvoscript_params(line, current);
    }
  }
  if (!current.empty()) actions.push_back(std::move(current));
  return actions;
}

std::string strip_prefix_formatted(std::string_view name, std::string_view prefix) {
  const std::string formatted = fmt::format("{}_", prefix);
  if (name.starts_with(formatted)) return std::string(name.substr(formatted.size()));
  return std::string(name);
}

std::uint64_t convert_orvoscript_ebooks(const fs::path& ebooks_dir, const fs::path& output_dir, std::string_view ns,
                                        const fs::path& repo_root) {
  std::error_code ec;
  fs::directory_iterator it(ebooks_dir, ec);
  if (ec) return 0;
  // The namespace names the output files: it must not lead them elsewhere.
  if (!is_single_path_component(ns)) return 0;
  fs::create_directories(output_dir, ec);
  if (ec) {
    ops_warn(fmt::format("Could not create {}: {}", core::utf8_lossy(output_dir.string()), ec.message()));
    return 0;
  }
  const auto git_url = origin_url(repo_root);

  std::uint64_t written = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path ebook_dir = it->path();
    const std::string dir_name = ebook_dir.filename().string();
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || !core::is_valid_utf8(dir_name)) continue;

    const auto sources = orvoscript_files(ebook_dir);
    if (sources.empty()) continue;
    std::vector<std::string> contents;
    contents.reserve(sources.size());
    for (const auto& src : sources) {
      if (auto text = read_text_file(src)) contents.push_back(std::move(*text));
    }
    const std::string source_hash = core::hash_parts(contents);

    const fs::path out_file = output_dir / fmt::format("{}_{}.toml", ns, dir_name);
    // The searched text must match the source_hash line written further down. There it stands in a
    // TOML comment, so it is no setting of the book.
    if (auto existing = read_file(out_file);
        existing && existing->find(fmt::format("source_hash = \"{}\"", source_hash)) != std::string::npos) {
      ops_info(fmt::format("  Ebook '{}' unchanged (hash {})", dir_name, source_hash.substr(0, 8)));
      continue;
    }

    std::string name;
    std::string title;
    std::string description;
    // A missing config.orvo gives no actions and leaves the defaults below. Later actions win, so
    // a site.config_meta description replaces an earlier tagline.
    for (const auto& action : parse_orvoscript_actions(ebook_dir / "config.orvo")) {
      const std::string* kind = param(action, "_action");
      if (kind == nullptr) continue;
      if (*kind == "site.config") {
        if (auto v = param(action, "name")) name = *v;
        if (auto v = param(action, "title")) title = *v;
        if (auto v = param(action, "tagline")) description = *v;
      } else if (*kind == "site.config_meta") {
        if (auto v = param(action, "description")) description = *v;
      }
    }
    // Without settings, the directory my_guide gets the name my_guide and the title "my guide".
    if (name.empty()) name = dir_name;
    if (title.empty()) {
      title = name;
      std::replace(title.begin(), title.end(), '_', ' ');
    }

    std::vector<EbookPage> pages;
    for (const auto& file : find_orvoscript_files(ebook_dir)) {
      for (const auto& action : parse_orvoscript_actions(file)) {
        const std::string* kind = param(action, "_action");
        const std::string* src = param(action, "src");
        if (kind == nullptr || *kind != "site.page" || src == nullptr) continue;
        EbookPage page;
        // Only the first colon splits: guide:intro:more is page intro:more of collection guide.
        // Without a colon the collection is the ebook's name, which config.orvo may have set to
        // something other than the directory name.
        if (const auto colon = src->find(':'); colon != std::string::npos) {
          page.collection = src->substr(0, colon);
          page.page = src->substr(colon + 1);
        } else {
          page.collection = name;
          page.page = *src;
        }
        if (auto t = param(action, "title")) page.title = *t;
        pages.push_back(std::move(page));
      }
    }
    // No file is written, so no hash is stored for these sources and the next run parses them
    // again.
    if (pages.empty()) {
      ops_info(fmt::format("  Skipping ebook '{}': no pages found", dir_name));
      continue;
    }

    std::string text;
    text += fmt::format("# Converted from OrvoScript: {}\n", dir_name);
    text += fmt::format("# source_hash = \"{}\"\n", source_hash);
    append_string_entry(text, "name", name);
    append_string_entry(text, "title", title);
    if (!description.empty()) append_string_entry(text, "description", description);
    text += "\n[[scan]]\n";
    if (git_url) {
      append_string_entry(text, "git_url", *git_url);
    } else {
      append_string_entry(text, "path", core::utf8_lossy((repo_root / "collections").string()));
    }
    append_string_entry(text, "namespace", ns);
    text += '\n';
    for (const auto& page : pages) {
      text += "[[pages]]\n";
      append_string_entry(text, "src", page.page);
      append_string_entry(text, "collection", page.collection);
      if (!page.title.empty()) append_string_entry(text, "title", page.title);
      text += '\n';
    }

    const std::string out_name = out_file.filename().string();
    auto saved = core::write_file_atomic(out_file, text);
    // A failed write costs only this ebook: it is not counted, and the loop goes on.
    if (!saved.ok()) {
      ops_warn(fmt::format("Failed to write {}: {}", out_name, saved.error().to_string()));
      continue;
    }
    ops_info(fmt::format("  Converted ebook '{}' → {} ({} pages)", dir_name, out_name, pages.size()));
    ++written;
  }
  return written;
}

std::uint64_t place_ebook_files(const fs::path& dir, const fs::path& books_root, std::string_view ns,
                                bool require_prefix) {
  std::uint64_t placed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const std::string prefix = fmt::format("{}_", ns);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path();
    if (!has_toml_extension(file)) continue;
    const std::string stem = core::utf8_lossy(file.stem().string());
    if (require_prefix && !stem.starts_with(prefix)) continue;
    // For the namespace docs, docs_guide.toml becomes the book guide; other_x.toml, let through
    // only without require_prefix, stays other_x.
    const std::string book = strip_prefix_formatted(stem, ns);
    const auto target = book_toml_path(books_root, ns, book);
    if (!target) continue;
    std::error_code copy_ec;
    // An error here needs no check of its own: without the parent directory copy_file fails too
    // and sets copy_ec, so the file is not counted.
    fs::create_directories(target->parent_path(), copy_ec);
    fs::copy_file(file, *target, fs::copy_options::overwrite_existing, copy_ec);
    if (!copy_ec) ++placed;
  }
  return placed;
}

}  // namespace orvo::library::ops
