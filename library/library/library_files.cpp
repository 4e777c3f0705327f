/*
 * Converts library configurations and scan summaries between files, text and plain structs, and
 * builds paths below the books root. A load checks the name, reads the file, parses it and fills
 * the struct; a failure at any of these steps becomes nullopt, so the reason is lost. A save first
 * passes ensure_library_dirs, which holds the stricter name check, and then replaces the file.
 * TOML and JSON have separate readers and writers for the same structs, so a new field in
 * LibraryConfig or ScanSource needs a change in all four.
 */
#include "library/library/library_files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "library/toml/toml_read.hpp"
#include "library/toml/toml_text.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace fs = std::filesystem;
namespace json = core::json;
using toml_read::Read;
using toml_read::Record;

namespace {

core::IoError invalid_name(std::string_view name) {
  return core::IoError{EINVAL, fmt::format("invalid name {}: not a single path component",
                                           core::quote_debug(name))};
}

core::IoError from_error_code(const std::error_code& ec) {
  return core::io_error_from_errno(ec.value());
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto text = core::read_text_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// --- TOML reading ------------------------------------------------------------

Read<std::vector<std::string>> read_string_list(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(const toml::array* arr, toml_read::read_sequence(n));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const toml::node& e : *arr) {
    ORVO_ASSIGN_OR_RETURN(auto s, toml_read::read_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

// The index of an item is the field's position in the list given to Record::open, so the case
// numbers must follow the order of that list. A scan may also be an array filled by position:
// ["u", "p", true] sets git_url, path and pull and leaves reset at its default, false.
Read<ScanSource> scan_from_toml(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "ScanSource", {"git_url", "path", "pull", "reset"}));
  ScanSource s;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(s.git_url, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(s.path, toml_read::read_string(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(s.pull, toml_read::read_bool(*v)); break; }
      case 3: { ORVO_ASSIGN_OR_RETURN(s.reset, toml_read::read_bool(*v)); break; }
    }
  }
  return s;
}

Read<LibraryConfig> config_from_toml(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "LibraryConfig", {"name", "display_name", "scans"}));
  LibraryConfig c;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(c.name, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(c.display_name, toml_read::read_string(*v)); break; }
      case 2: {
        // Needs a TOML array: [[scans]] makes one, while a single [scans] table is a fault that
        // rejects the whole file.
        ORVO_ASSIGN_OR_RETURN(const toml::array* arr, toml_read::read_sequence(*v));
        for (const toml::node& e : *arr) {
          ORVO_ASSIGN_OR_RETURN(auto s, scan_from_toml(e));
          c.scans.push_back(std::move(s));
        }
        break;
      }
    }
  }
  // Field 0, the name, is the one that must be there; absent others keep the defaults of the
  // struct.
  ORVO_TRY(rec.require({0}));
  return c;
}

// Has no required field, so an empty document gives a default state. A negative count is a fault
// and gives nothing.
Read<DocTreeState> state_from_toml(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "DocTreeState", {"collections", "last_scan_ts", "total_pages"}));
  DocTreeState s;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(s.collections, read_string_list(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(s.last_scan_ts, toml_read::read_usize(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(s.total_pages, toml_read::read_usize(*v)); break; }
    }
  }
  return s;
}

// T cannot be deduced from the arguments, so callers name it. toml::parse throws on bad syntax, a
// key defined twice included, and the catch turns that into the same nullopt as a record of the
// wrong shape. doc must stay alive while read_root runs, since the readers work on pointers into
// it.
template <class T, class F>
std::optional<T> parse_toml_record(std::string_view text, F&& read_root) {
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view("<record>"));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  auto r = read_root(doc);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// --- JSON reading ------------------------------------------------------------

// A member that must be a string when it is there; null is a fault.
core::Result<std::optional<std::string>, std::string> strict_string(const json::RecordReader& r,
                                                                    std::string_view field) {
  const json::Value* v = r.member(field);
  if (v == nullptr) return std::optional<std::string>{};
  ORVO_ASSIGN_OR_RETURN(auto s, json::read_string(*v));
  return std::optional<std::string>{std::move(s)};
}

// An absent member gives false, the struct's default; a null is present and therefore fails in
// read_bool.
core::Result<bool, std::string> strict_bool(const json::RecordReader& r, std::string_view field) {
  const json::Value* v = r.member(field);
  if (v == nullptr) return false;
  return json::read_bool(*v);
}

// Null is treated differently by field: for git_url and path it means unset, for pull and reset it
// is a fault.
core::Result<ScanSource, std::string> scan_from_json(const json::Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "ScanSource",
                                                         {"git_url", "path", "pull", "reset"}, 0));
  ScanSource s;
  ORVO_ASSIGN_OR_RETURN(s.git_url, r.opt_string("git_url"));
  ORVO_ASSIGN_OR_RETURN(s.path, r.opt_string("path"));
  ORVO_ASSIGN_OR_RETURN(s.pull, strict_bool(r, "pull"));
  ORVO_ASSIGN_OR_RETURN(s.reset, strict_bool(r, "reset"));
  return s;
}

// Takes an object or an array by position: ["a","A"] gives the name "a" and the display name "A".
core::Result<LibraryConfig, std::string> config_from_json(const json::Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "LibraryConfig",
                                                         {"name", "display_name", "scans"}, 1));
  LibraryConfig c;
  ORVO_ASSIGN_OR_RETURN(auto name, strict_string(r, "name"));
  if (!name) return core::Err{std::string("missing field `name`")};
  c.name = std::move(*name);
  ORVO_ASSIGN_OR_RETURN(auto display, strict_string(r, "display_name"));
  c.display_name = display.value_or("");
  if (const json::Value* scans = r.member("scans")) {
    ORVO_ASSIGN_OR_RETURN(c.scans, json::read_array<ScanSource>(*scans, scan_from_json));
  }
  return c;
}

}  // namespace

// A NUL has to be refused because it would end the path early once the path is passed to the
// system as a C string.
bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_valid_library_name(std::string_view name) {
  if (!is_single_path_component(name)) return false;
  // The bytes must be unsigned: as a signed char, 0xC3, the first byte of "é" in UTF-8, would be
  // -61, fall below 0x20 and count as a control character.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool has_toml_extension(const fs::path& file) {
  const std::string name = file.filename().native();
  const FileExtension ext = file_extension(name);
  return ext.has && ext.text == "toml";
}

std::vector<std::string> list_namespaces(const fs::path& books_root) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(books_root, ec)) return names;
  fs::directory_iterator it(books_root, ec);
  if (ec) return names;
  // An error midway ends the listing but keeps the names found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // An entry whose type cannot be read, or a link whose target is gone, counts as no directory
    // and is skipped.
    std::error_code dec;
    // The type comes with the listing; only links cost a stat.
    if (!it->is_directory(dec)) continue;
    std::string name = it->path().filename().native();
    if (name.empty() || name[0] == '.' || !core::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  // Strings compare by unsigned byte, so "Alpha" comes before "beta", and a name starting with a
  // non-ASCII character comes after both.
  std::stable_sort(names.begin(), names.end());
  return names;
}

// The name is checked before anything is created. create_directories also makes missing parents,
// the root included, and accepts directories that exist, so repeating the call is fine. If books
// fails, collections stays behind.
core::Result<void, core::IoError> ensure_library_dirs(const fs::path& books_root, std::string_view ns) {
  if (!is_valid_library_name(ns)) return core::Err{invalid_name(ns)};
  const fs::path lib = books_root / fs::path(std::string(ns));
  for (const char* sub : {"collections", "books"}) {
    std::error_code ec;
    fs::create_directories(lib / sub, ec);
    if (ec) return core::Err{from_error_code(ec)};
  }
  return {};
}

// The plain keys must come before the first [[scans]] header, because in TOML a key after a header
// belongs to that table.
std::string library_config_to_toml(const LibraryConfig& config) {
  std::string out;
  toml_text::append_string_line(out, "name", config.name);
  toml_text::append_string_line(out, "display_name", config.display_name);
  if (config.scans.empty()) {
    out += "scans = []\n";
    return out;
  }
  for (const ScanSource& s : config.scans) {
    out += "\n[[scans]]\n";
    // TOML has no null, so an unset field is written as no line at all and reads back as unset.
    if (s.git_url) toml_text::append_string_line(out, "git_url", *s.git_url);
    if (s.path) toml_text::append_string_line(out, "path", *s.path);
    toml_text::append_bool_line(out, "pull", s.pull);
    toml_text::append_bool_line(out, "reset", s.reset);
  }
  return out;
}

std::optional<LibraryConfig> library_config_from_toml(std::string_view text) {
  return parse_toml_record<LibraryConfig>(text, [](const toml::table& t) { return config_from_toml(t); });
}

std::optional<DocTreeState> doctree_state_from_toml(std::string_view text) {
  return parse_toml_record<DocTreeState>(text, [](const toml::table& t) { return state_from_toml(t); });
}

// The members go in by hand in a fixed order, which the ordered value keeps; the tests compare
// this text exactly.
std::string library_config_to_json(const LibraryConfig& config) {
  json::OrderedValue scans = json::OrderedValue::array();
  for (const ScanSource& s : config.scans) {
    json::OrderedValue o = json::OrderedValue::object();
    if (s.git_url) o["git_url"] = *s.git_url;
    if (s.path) o["path"] = *s.path;
    o["pull"] = s.pull;
    o["reset"] = s.reset;
    scans.push_back(std::move(o));
  }
  json::OrderedValue v = json::OrderedValue::object();
  v["name"] = config.name;
  v["display_name"] = config.display_name;
  v["scans"] = std::move(scans);
  return json::dump(v);
}

// Checks the shape only and takes the name as it stands: {"name":".."} gives a config, and it is
// save_library_config that refuses it.
std::optional<LibraryConfig> library_config_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  auto c = config_from_json(*v);
  if (!c.ok()) return std::nullopt;
  return std::move(c).value();
}

// Uses the looser name check, so a directory that could not be created under today's rule for new
// names can still be read. The returned name is the one in the file and need not equal ns.
std::optional<LibraryConfig> load_library_config(const fs::path& books_root, std::string_view ns) {
  if (!is_single_path_component(ns)) return std::nullopt;
  auto text = read_utf8_file(books_root / fs::path(std::string(ns)) / "library.toml");
  if (!text) return std::nullopt;
  return library_config_from_toml(*text);
}

// The directories come first, since the file needs its parent; a refused name returns here before
// anything is written.
core::Result<void, core::IoError> save_library_config(const fs::path& books_root,
                                                      const LibraryConfig& config) {
  ORVO_TRY(ensure_library_dirs(books_root, config.name));
  return core::write_file_atomic(books_root / fs::path(config.name) / "library.toml",
                                 library_config_to_toml(config), 0666);
}

std::optional<DocTreeState> load_doctree_state(const fs::path& books_root, std::string_view ns) {
  if (!is_single_path_component(ns)) return std::nullopt;
  auto text = read_utf8_file(books_root / fs::path(std::string(ns)) / "doctree.toml");
  if (!text) return std::nullopt;
  return doctree_state_from_toml(*text);
}

// Only builds the path and does not look at the disk, so a result does not mean that the book
// exists.
std::optional<fs::path> book_dir(const fs::path& books_root, std::string_view ns, std::string_view book) {
  if (!is_single_path_component(ns) || !is_single_path_component(book)) return std::nullopt;
  return books_root / fs::path(std::string(ns)) / "books" / fs::path(std::string(book));
}

std::optional<fs::path> book_toml_path(const fs::path& books_root, std::string_view ns,
                                       std::string_view book) {
  auto dir = book_dir(books_root, ns, book);
  if (!dir) return std::nullopt;
  return *dir / "book.toml";
}

}  // namespace orvo::library
