// The project's one JSON layer: a strict reader, lenient record reading and
// the two writers.
//
// Values are nlohmann-json values. `Value` keeps object members sorted
// byte-wise (the form for objects built at run time); `OrderedValue` keeps
// insertion order (envelopes and records with a fixed member order).
//
// The reader is ours rather than nlohmann's because peers' answers must be
// read strictly: a repeated member, text after the value, invalid UTF-8 or
// nesting past the limit is an error with its line and column, and integers
// stay apart from floats.
//
// Record reading follows one lenient rule set used by every peer client:
// absent and null members read as none, unknown members are skipped, a record
// may be given as an array of its members in declared order, and faults are
// described as "invalid type: {found}, expected {wanted}".
//
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace orvo::core::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted; the top value is depth 1.
  std::size_t max_depth = 128;
  // Object members repeated below one of these JSON-pointer paths keep their
  // last value ("/result" covers the result and everything inside it);
  // anywhere else a repeated member is an error. "" covers the whole text.
  std::vector<std::string> keep_last_duplicates_under;
  // JSON-pointer paths of members that may not repeat even where the paths
  // above keep the last value ("/id" is the top-level member id), so a record
  // can reject its own members given twice while skipping repeats elsewhere.
  std::vector<std::string> unique_members;
};

struct ParseError {
  std::string message;  // e.g. "trailing characters"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based byte column; 0 before the first byte
  std::string to_string() const;  // "{message} at line {line} column {column}"
};

// Reads exactly one JSON value; only whitespace may follow it.
Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});
Result<OrderedValue, ParseError> parse_ordered(std::string_view text,
                                               const ParseOptions& options = {});

// Steps through one JSON text token by token with parse()'s own reading of
// strings and numbers, for a caller that reads a shape it knows straight into
// its own structs and hands any other text to parse(). Each step says only
// whether it matched; the fault texts are parse()'s to give. Every step skips
// the whitespace before its token.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}
  // Takes `c` when it comes next.
  bool take(char c);
  // A string, unescaped and checked as parse() reads it, into `out`.
  bool string(std::string& out);
  // A number, to the value parse() gives it (integers apart from floats).
  bool number(Value& out);
  // Nothing but whitespace is left.
  bool at_end();

 private:
  void skip_ws();
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Compact text ("{"a":1}"). Fails with nlohmann's description when a string
// holds invalid UTF-8.
Result<std::string, std::string> write(const Value& value);
Result<std::string, std::string> write(const OrderedValue& value);
// Pretty text: two-space indent, "key": value, one member per line.
Result<std::string, std::string> write_pretty(const Value& value);
Result<std::string, std::string> write_pretty(const OrderedValue& value);

// Appends `text` as a JSON string, quotes included, byte for byte as write()
// gives a string value, for answers written as text without a tree. False
// (and `out` as it was) when `text` is not valid UTF-8, where write() fails.
bool append_string(std::string& out, std::string_view text);

// Values known to hold valid UTF-8 (built from our own strings) can skip the
// Result; invalid bytes are replaced by U+FFFD instead of failing.
std::string dump(const Value& value);
std::string dump(const OrderedValue& value);

// `d` rounded to the nearest float, as the hardware converts: values that
// round to the largest float (3.4028235e38, its shortest text) stay finite;
// only a magnitude that rounds past it is the infinity of its sign.
float narrow_to_f32(double d);

// The double whose shortest decimal form is the shortest form of `f`, so a
// JSON writer prints 0.7f as 0.7 rather than 0.699999988079071.
double f32_as_written(float f);
// Shortest round-trip decimal forms: 1 -> "1.0", 0.1 -> "0.1", 1e16 -> "1e16".
std::string format_f64(double d);
std::string format_f32(float f);

// --- describing faults -------------------------------------------------------

// A value in the words of fault descriptions: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
template <class J>
std::string describe(const J& value);
template <class J>
std::string invalid_type(const J& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}
template <class J>
std::string invalid_value(const J& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected);

// --- reading values ----------------------------------------------------------
// Each gives the value or the fault description. The expected words are
// "i64", "u64", "f64", "f32", "a boolean", "a string", "a sequence".

Result<std::int64_t, std::string> read_i64(const Value& v);
Result<std::uint64_t, std::string> read_u64(const Value& v);
Result<double, std::string> read_f64(const Value& v);
Result<float, std::string> read_f32(const Value& v);
Result<bool, std::string> read_bool(const Value& v);
Result<std::string, std::string> read_string(const Value& v);

// A JSON array read element by element with `read_one` (a callable taking a
// `const Value&` and giving Result<T, std::string>).
template <class T, class F>
Result<std::vector<T>, std::string> read_array(const Value& v, F&& read_one) {
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read_one(e);
    if (!r.ok()) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

// --- reading records ---------------------------------------------------------

// One result record, given as an object or as an array of exactly one value
// per member in declared order. Open it with the record's name (for the
// "struct <Name>" texts) and its member names in declared order.
class RecordReader {
 public:
  static Result<RecordReader, std::string> open(const Value& v, std::string_view record_name,
                                                std::initializer_list<std::string_view> fields);
  static Result<RecordReader, std::string> open(const Value& v, std::string_view record_name,
                                                const std::vector<std::string_view>& fields);

  // As above, but an array may leave off trailing members down to
  // `min_elements` values; the members left off read as absent.
  static Result<RecordReader, std::string> open(const Value& v, std::string_view record_name,
                                                const std::vector<std::string_view>& fields,
                                                std::size_t min_elements);

  // The member's value, or nullptr when it is absent or null.
  const Value* find(std::string_view field) const;
  // The member's value with null kept (for members where null is a fault);
  // nullptr only when the member is absent.
  const Value* member(std::string_view field) const;

  Result<std::optional<std::int64_t>, std::string> opt_i64(std::string_view field) const;
  Result<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view field) const;
  Result<std::optional<double>, std::string> opt_f64(std::string_view field) const;
  Result<std::optional<float>, std::string> opt_f32(std::string_view field) const;
  Result<std::optional<bool>, std::string> opt_bool(std::string_view field) const;
  Result<std::optional<std::string>, std::string> opt_string(std::string_view field) const;

  // Any member type: `read_one` as for read_array.
  template <class T, class F>
  Result<std::optional<T>, std::string> opt(std::string_view field, F&& read_one) const {
    const Value* v = find(field);
    if (v == nullptr) return std::optional<T>{};
    auto r = read_one(*v);
    if (!r.ok()) return Err{std::move(r).error()};
    return std::optional<T>{std::move(r).value()};
  }

 private:
  RecordReader(const Value* v, std::vector<std::string_view> fields)
      : value_(v), fields_(std::move(fields)) {}
  const Value* value_;
  std::vector<std::string_view> fields_;
};

}  // namespace orvo::core::json
