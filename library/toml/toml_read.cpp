/*
 * Converts toml++ nodes to plain values, or to a ReadError with a message and the position of the
 * fault. A reader opens a Record on a node, walks its items, converts each value by field index
 * with the read functions, and then calls require to find gaps. format_error joins the error with
 * the document's text for display. A Record holds pointers into the parsed document and views of
 * the field names, so both must outlive it.
 */
#include "library/toml/toml_read.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "library/toml/toml_text.hpp"

namespace orvo::library::toml_read {
namespace {

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Uses the writer's layout, so a whole float keeps its point: 5.0 is reported as `5.0` and cannot
// be mistaken for the integer `5`.
std::string float_text(double d) {
  std::string s;
  toml_text::append_float(s, d);
  return s;
}

}  // namespace

// Scalars are shown with their value; containers, dates and times only by kind.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + core::quote_debug(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "unknown value";
  }
}

ReadError invalid_type(const toml::node& n, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(n), expected), n.source().begin};
}

// Nothing is coerced: the integer 5 gives "invalid type: integer `5`, expected a string".
Read<std::string> read_string(const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  return core::Err{invalid_type(n, "a string")};
}

Read<bool> read_bool(const toml::node& n) {
  if (const auto* b = n.as_boolean()) return b->get();
  return core::Err{invalid_type(n, "a boolean")};
}

Read<std::uint64_t> read_usize(const toml::node& n) {
  if (const auto* i = n.as_integer()) {
    // A negative integer has the right type but a wrong value, hence the other wording. The test
    // must come before the cast, which would turn -1 into 18446744073709551615.
    if (i->get() < 0) {
      return core::Err{ReadError{fmt::format("invalid value: integer `{}`, expected usize", i->get()),
                                 n.source().begin}};
    }
    return static_cast<std::uint64_t>(i->get());
  }
  return core::Err{invalid_type(n, "usize")};
}

Read<float> read_f32(const toml::node& n) {
  // Out-of-range magnitudes become infinite and NaN stays NaN, by IEEE
  // conversion rules.
  if (const auto* f = n.as_floating_point()) return static_cast<float>(f->get());
  // Lets "1" stand for 1.0. Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.
  if (const auto* i = n.as_integer()) return static_cast<float>(i->get());
  return core::Err{invalid_type(n, "f32")};
}

// The pointer refers to the node itself, so it is valid only as long as the parsed document.
Read<const toml::array*> read_sequence(const toml::node& n) {
  if (const auto* a = n.as_array()) return a;
  return core::Err{invalid_type(n, "a sequence")};
}

Read<const toml::table*> read_map(const toml::node& n) {
  if (const auto* t = n.as_table()) return t;
  return core::Err{invalid_type(n, "a map")};
}

std::vector<std::pair<std::string_view, const toml::node*>> entries_in_document_order(
    const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(t.size());
  for (const auto& [key, value] : t) out.emplace_back(key.str(), &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return before(a.second->source().begin, b.second->source().begin);
  });
  return out;
}

// Both forms end as (field index, value) pairs. With fields {"q", "a"}, a table that has "a"
// before "q" gives indices 1, 0, while the array ["x", "y"] gives 0, 1.
Read<Record> Record::open(const toml::node& n, std::string_view name,
                          std::initializer_list<std::string_view> fields) {
  Record r;
  r.node_ = &n;
  r.name_ = std::string(name);
  r.fields_.assign(fields.begin(), fields.end());
  if (const auto* t = n.as_table()) {
    for (const auto& [key, value] : entries_in_document_order(*t)) {
      const auto it = std::find(r.fields_.begin(), r.fields_.end(), key);
      if (it == r.fields_.end()) continue;  // keys that name no field are skipped
      r.items_.emplace_back(static_cast<std::size_t>(it - r.fields_.begin()), value);
    }
    return r;
  }
  if (const auto* a = n.as_array()) {
    r.positional_ = true;
    // Stops at the shorter of the two: surplus elements are ignored, and a short array is left for
    // require to report.
    for (std::size_t i = 0; i < a->size() && i < r.fields_.size(); ++i) {
      r.items_.emplace_back(i, a->get(i));
    }
    return r;
  }
  return core::Err{invalid_type(n, "struct " + r.name_)};
}

core::Result<void, ReadError> Record::require(std::initializer_list<std::size_t> required) const {
  for (const std::size_t idx : required) {
    const bool present = std::any_of(items_.begin(), items_.end(),
                                     [&](const auto& item) { return item.first == idx; });
    if (present) continue;
    // Array items fill the indices from 0 without gaps, so a missing index means the array is too
    // short. Two elements for three fields give "invalid length 2, expected struct ... with 3
    // elements".
    if (positional_) {
      return core::Err{ReadError{
          fmt::format("invalid length {}, expected struct {} with {} elements", items_.size(),
                      name_, fields_.size()),
          node_->source().begin}};
    }
    // An absent value has no position of its own, so the error points to the start of the record.
    return core::Err{
        ReadError{fmt::format("missing field `{}`", fields_[idx]), node_->source().begin}};
  }
  return {};
}

std::string format_error(std::string_view text, const ReadError& error) {
  if (error.position.line == 0) return error.message;
  // The offending line, found by counting line feeds.
  std::size_t start = 0;
  for (std::uint32_t line = 1; line < error.position.line; ++line) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A position past the last line shows an empty line instead of reading beyond the text.
      start = text.size();
      break;
    }
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  // The '\r' of a CRLF ending would otherwise be printed inside the report.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string number = std::to_string(error.position.line);
  const std::string gutter(number.size(), ' ');
  // Columns count from 1, so column 5 puts four spaces before the marker. Column 0 is kept from
  // wrapping round.
  const std::size_t col = error.position.column > 0 ? error.position.column - 1 : 0;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}",
                     error.position.line, error.position.column, gutter, number, line, gutter,
                     std::string(col, ' '), error.message);
}

}  // namespace orvo::library::toml_read
