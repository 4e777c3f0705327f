// Lenient record reading from toml++ nodes, shared by the page metadata,
// semantic and library file readers: keys in any order (read in document order), unknown keys
// skipped, records also given as arrays of their fields, and the fault texts
// "invalid type: {found}, expected {wanted}", "missing field `{}`" and
// "invalid length {}, expected {}". Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/base/result.hpp"

namespace orvo::library::toml_read {

// A broken rule and where the offending value starts (line 0: nowhere).
struct ReadError {
  std::string message;
  toml::source_position position{};
};

template <class T>
using Read = core::Result<T, ReadError>;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "map", "sequence", "datetime".
std::string describe(const toml::node& n);
ReadError invalid_type(const toml::node& n, std::string_view expected);

Read<std::string> read_string(const toml::node& n);
Read<bool> read_bool(const toml::node& n);
Read<std::uint64_t> read_usize(const toml::node& n);
// A float narrowed to the nearest f32, or an integer converted.
Read<float> read_f32(const toml::node& n);
// An array (inline or of tables); a table gives "invalid type: map, expected
// a sequence".
Read<const toml::array*> read_sequence(const toml::node& n);
Read<const toml::table*> read_map(const toml::node& n);

// A table's entries in the order they stand in the text (toml++ keeps them
// sorted by key, but faults must be reported in document order).
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_document_order(
    const toml::table& t);

// The fields of one record, as (field index, value) in document order.
class Record {
 public:
  // `name` as in "struct QAPair"; `fields` in declared order.
  static Read<Record> open(const toml::node& n, std::string_view name,
                           std::initializer_list<std::string_view> fields);

  const std::vector<std::pair<std::size_t, const toml::node*>>& items() const { return items_; }
  // Call after reading: the first required field (indices ascending) that
  // was not among the items fails.
  core::Result<void, ReadError> require(std::initializer_list<std::size_t> required) const;

 private:
  const toml::node* node_ = nullptr;
  bool positional_ = false;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<std::pair<std::size_t, const toml::node*>> items_;
};

// The whole document's error text: "TOML parse error at line L, column C",
// the line with a marker under the column, then the message.
std::string format_error(std::string_view text, const ReadError& error);

}  // namespace orvo::library::toml_read
