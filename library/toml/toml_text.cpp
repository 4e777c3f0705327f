/*
 * Appends TOML keys, strings, floats and whole "key = value" lines to a string the caller owns,
 * without clearing what it holds. The line functions write the key, then the value, then a line
 * feed. Keys and strings that are not valid UTF-8 are first repaired with utf8_lossy. Strings take
 * the most readable form that can hold them, with the escaped form as the last resort, and finite
 * floats are written with a decimal point so that they read back as floats.
 */
#include "library/toml/toml_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text/utf8.hpp"

namespace orvo::library::toml_text {
namespace {

// Plain ASCII ranges, independent of the locale. A key such as "a.b" fails and is quoted; bare,
// its dot would make it a dotted key.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Takes an unsigned char on purpose: where char is signed, the bytes of a multi-byte character
// would be negative and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_basic_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

void append_key(std::string& out, std::string_view key) {
  // An empty key cannot be bare and is written as "".
  bool bare = !key.empty();
  for (const char c : key) bare = bare && is_bare_key_char(c);
  if (bare) {
    out += key;
  } else {
    append_basic_escaped(out, core::is_valid_utf8(key) ? std::string(key) : core::utf8_lossy(key));
  }
}

void append_basic_string(std::string& out, std::string_view raw) {
  if (core::is_valid_utf8(raw)) {
    append_basic_escaped(out, raw);
  } else {
    append_basic_escaped(out, core::utf8_lossy(raw));
  }
}

void append_string(std::string& out, std::string_view raw) {
  // Declared outside the branch because `text` may view it until the end of the function.
  std::string lossy;
  std::string_view text = raw;
  if (!core::is_valid_utf8(raw)) {
    lossy = core::utf8_lossy(raw);
    text = lossy;
  }
  bool needs_escape = false;
  bool has_newline = false;
  bool other_control = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A tab sets this flag but not `other_control`: it may stand in a multi-line literal, while on
    // a single line it leads to the escaped form.
    if (c == '"' || c == '\\' || is_control(c)) needs_escape = true;
    if (c == '\n') {
      has_newline = true;
    } else if (is_control(c) && c != '\t') {
      other_control = true;
    }
  }
  // The empty string leaves here too, so the later call of text.back() has a character to look at.
  if (!needs_escape) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // A multi-line literal keeps page text readable in the file. It cannot
  // hold ''' nor end in a quote (that would merge with the delimiter), and
  // the line break right after the opening delimiter is dropped by readers.
  if (has_newline && !other_control && text.find("'''") == std::string_view::npos &&
      text.back() != '\'') {
    // The line break written here is the one readers drop, so a text that itself begins with a
    // line feed keeps it.
    out += "'''\n";
    out += text;
    out += "'''";
    return;
  }
  if (!has_newline && !other_control && text.find('\'') == std::string_view::npos &&
      text.find('\t') == std::string_view::npos) {
    // Reached by texts with a double quote or backslash but no single quote: C:\dir is written as
    // 'C:\dir', without doubling.
    out += '\'';
    out += text;
    out += '\'';
    return;
  }
  append_basic_escaped(out, text);
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells them apart.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out in fixed
  // notation: d.ddddde±x.
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot be too small.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 125 arrives as 1.25e+02 and gives "125" with exponent
  // 2, so `point` is 3.
  for (const char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // The decimal point stands after digit number exponent + 1.
  const int point = exponent + 1;
  if (negative) out += '-';
  // 0.00125 is 1.25e-03, so `point` is -2: "0.", two zeros, then "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 is 1.5e+03: digits "15" and `point` 4, so two zeros are added and the result is
    // "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 is 1.25e+01, so `point` is 2 and splits "125" into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

// The entry can span several lines of the file when the value contains line breaks.
void append_string_line(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  out += " = ";
  append_string(out, value);
  out += '\n';
}

void append_bool_line(std::string& out, std::string_view key, bool value) {
  append_key(out, key);
  out += value ? " = true\n" : " = false\n";
}

void append_float_line(std::string& out, std::string_view key, double value) {
  append_key(out, key);
  out += " = ";
  append_float(out, value);
  out += '\n';
}

}  // namespace orvo::library::toml_text
