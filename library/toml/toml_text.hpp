// The pieces of TOML text that our fixed-layout writers emit.
//
// Page metadata files and library.toml have a fixed key order and fixed
// string forms, which a general TOML writer (sorted keys, literal strings)
// cannot give; the writers build their text line by line from these helpers.
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::library::toml_text {

// A key bare when it is made only of ASCII letters, digits, '-' and '_',
// otherwise as a basic string.
void append_key(std::string& out, std::string_view key);

// A text as a basic string when it needs no escaping; a text with line
// breaks as a multi-line literal string where that holds it exactly; any
// other text as an escaped basic string. Invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view text);
// Always one escaped basic string: backslash, quote and every control
// character escaped. Invalid UTF-8 becomes U+FFFD.
void append_basic_string(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same double, never in
// exponent form, ".0" after an integral value; nan, inf, -inf.
void append_float(std::string& out, double value);

// `key = value` lines.
void append_string_line(std::string& out, std::string_view key, std::string_view value);
void append_bool_line(std::string& out, std::string_view key, bool value);
void append_float_line(std::string& out, std::string_view key, double value);

}  // namespace orvo::library::toml_text
