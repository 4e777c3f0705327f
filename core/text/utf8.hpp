// UTF-8 checks and conversions shared by every reader of outside bytes.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

// Where and why a byte sequence stopped being valid UTF-8.
struct Utf8Fault {
  std::size_t valid_up_to = 0;  // bytes before the first bad sequence
  std::string to_string() const;  // "invalid utf-8 sequence ... from index N"
};

// The first fault in `bytes`, or nothing when the whole text is valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are faults).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_fault(bytes).has_value();
}

// `bytes` with every invalid sequence replaced by U+FFFD (one replacement
// per maximal invalid subpart, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` (must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

// The text in double quotes, escaped the way diagnostic output shows text:
// backslash before '"' and '\', \n \r \t \0 for those characters, and
// \u{hex} for other control characters.
std::string quote_debug(std::string_view text);

}  // namespace orvo::core
