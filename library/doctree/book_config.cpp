/*
 * Turns the TOML text of a book into a BookConfig with toml++, and every handled failure into a
 * ProcessorError. load_book_config reads the file, checks its encoding, parses it and hands the
 * root table to read_book, which reads the nested entries through table_array. The readers look up
 * known keys only and stop at the first failure, so a caller gets either a whole record or one
 * error. Nothing is shared between calls.
 */
#include "library/doctree/book_config.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library {
using core::Err;
using core::Result;

namespace {

// Starts with a space because callers append it straight after the message text.
std::string at(const toml::source_region& where) {
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

// A node in the words of the type errors: string "x", integer `5`, ...
std::string describe(const toml::node& n) {
  if (const auto* s = n.as_string()) return fmt::format("string \"{}\"", s->get());
  if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (const auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (n.is_table()) return "map";
  if (n.is_array()) return "sequence";
  // Only TOML's date, time and date-time values get this far; the three share one word.
  return "datetime";
}

ProcessorError invalid_type(const toml::node& n, std::string_view expected, std::string_view key) {
  return ProcessorError::toml_deserialize(fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(n),
                                                      expected, key, at(n.source())));
}

Result<std::optional<std::string>, ProcessorError> opt_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  // Absent is not an error, and differs from `title = ""`, which yields a present, empty string.
  if (n == nullptr) return std::optional<std::string>{};
  if (const auto* s = n->as_string()) return std::optional<std::string>{s->get()};
  return Err{invalid_type(*n, "a string", key)};
}

Result<std::optional<bool>, ProcessorError> opt_bool(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::optional<bool>{};
  // No coercion: `pull = "yes"` and `pull = 1` are both errors.
  if (const auto* b = n->as_boolean()) return std::optional<bool>{b->get()};
  return Err{invalid_type(*n, "a boolean", key)};
}

Result<std::string, ProcessorError> required_string(const toml::table& t, std::string_view key,
                                                    std::string_view record) {
  ORVO_ASSIGN_OR_RETURN(auto v, opt_string(t, key));
  // Required means present, not filled: an empty string passes.
  if (!v) {
    // A missing key has no node to point at, so the position is where the enclosing table begins.
    return Err{ProcessorError::toml_deserialize(
        fmt::format("missing field `{}` in {}{}", key, record, at(t.source())))};
  }
  return std::move(*v);
}

// Each element of an array of tables read by `read_one`; an absent key is an
// empty list.
template <class T, class F>
Result<std::vector<T>, ProcessorError> table_array(const toml::table& t, std::string_view key,
                                                   std::string_view record, F&& read_one) {
  std::vector<T> out;
  const toml::node* n = t.get(key);
  if (n == nullptr) return out;
  const auto* arr = n->as_array();
  // Catches `[pages]` written with single brackets: that is a table, reported as a map where a
  // sequence was expected.
  if (arr == nullptr) return Err{invalid_type(*n, "a sequence", key)};
  out.reserve(arr->size());
  for (const toml::node& e : *arr) {
    const auto* table = e.as_table();
    // TOML arrays may mix types, so each element is checked; `scan = ["x"]` fails here with the
    // record name as the expected type.
    if (table == nullptr) return Err{invalid_type(e, record, key)};
    ORVO_ASSIGN_OR_RETURN(auto item, read_one(*table));
    out.push_back(std::move(item));
  }
  return out;
}

// Keys are checked in the order of these lines, not of the file: if both pull and path have wrong
// types, the error names path.
Result<ScanConfig, ProcessorError> read_scan(const toml::table& t) {
  ScanConfig s;
  ORVO_ASSIGN_OR_RETURN(s.path, opt_string(t, "path"));
  ORVO_ASSIGN_OR_RETURN(s.git_url, opt_string(t, "git_url"));
  ORVO_ASSIGN_OR_RETURN(s.reset, opt_bool(t, "reset"));
  ORVO_ASSIGN_OR_RETURN(s.pull, opt_bool(t, "pull"));
  ORVO_ASSIGN_OR_RETURN(s.namespace_, opt_string(t, "namespace"));
  return s;
}

Result<PageConfig, ProcessorError> read_page(const toml::table& t) {
  PageConfig p;
  ORVO_ASSIGN_OR_RETURN(p.src, required_string(t, "src", "struct PageConfig"));
  ORVO_ASSIGN_OR_RETURN(p.collection, required_string(t, "collection", "struct PageConfig"));
  ORVO_ASSIGN_OR_RETURN(p.title, opt_string(t, "title"));
  ORVO_ASSIGN_OR_RETURN(p.category, opt_string(t, "category"));
  return p;
}

Result<BookConfig, ProcessorError> read_book(const toml::table& t) {
  BookConfig b;
  ORVO_ASSIGN_OR_RETURN(b.name, opt_string(t, "name"));
  ORVO_ASSIGN_OR_RETURN(b.title, opt_string(t, "title"));
  ORVO_ASSIGN_OR_RETURN(b.author, opt_string(t, "author"));
  ORVO_ASSIGN_OR_RETURN(b.scan, table_array<ScanConfig>(t, "scan", "struct ScanConfig", read_scan));
  ORVO_ASSIGN_OR_RETURN(b.pages, table_array<PageConfig>(t, "pages", "struct PageConfig", read_page));
  ORVO_ASSIGN_OR_RETURN(b.git_code_path, opt_string(t, "git_code_path"));
  ORVO_ASSIGN_OR_RETURN(b.git_structure_flat, opt_bool(t, "git_structure_flat"));
  return b;
}

}  // namespace

Result<BookConfig, ProcessorError> load_book_config(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text.ok()) return Err{ProcessorError::io(text.error().to_string())};
  // Checked before parsing so that a bad encoding is reported as Io; toml++ would reject it as a
  // syntax error.
  if (!core::is_valid_utf8(*text)) return Err{ProcessorError::io("stream did not contain valid UTF-8")};
  const std::string source = path.string();
  try {
    // The parser throws on bad syntax, which includes a key defined twice. The records copy their
    // strings out of doc, so they outlive it.
    toml::table doc = toml::parse(*text, std::string_view(source));
    return read_book(doc);
  } catch (const toml::parse_error& e) {
    return Err{ProcessorError::toml_deserialize(std::string(e.description()) + at(e.source()))};
  }
}

}  // namespace orvo::library
