/*
 * Turns JSON text into value trees, writes trees back as text, and reads typed values out of them
 * with descriptive errors. Parsing runs through one recursive reader whose methods share a
 * position and a single error slot: each step returns false on failure, and the callers unwind
 * without adding to the message. The text cursor borrows the same reader for single tokens, so
 * both accept the same strings and numbers. Writing either fails on invalid UTF-8 or replaces it,
 * depending on the function. Records are first opened, which checks their shape, and then queried
 * field by field, whether they came as objects or as arrays.
 */
#include "core/json/json.hpp"

#include <locale.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace orvo::core::json {
namespace {

// Recursive-descent reader. Depth is bounded by ParseOptions::max_depth, so
// the recursion cannot exhaust the stack on hostile input.
template <class J>
class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

  Result<J, ParseError> run() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    J out;
    std::string path;
    // The outermost value has depth 1, and its path is the empty string.
    if (!value(out, 1, path)) return Err{std::move(error_)};
    skip_ws();
    if (pos_ < s_.size()) return fail("trailing characters");
    return out;
  }

  // The single-token steps of TextCursor, from `at`, which moves past the
  // token when it reads.
  bool string_at(std::size_t& at, std::string& out) {
    // The caller's position is copied in and written back only on success, so a failed token
    // leaves the cursor where it was.
    pos_ = at;
    if (pos_ >= s_.size() || s_[pos_] != '"' || !string(out)) return false;
    at = pos_;
    return true;
  }
  bool number_at(std::size_t& at, J& out) {
    pos_ = at;
    // The first byte is checked here because number() reads it without a bounds check.
    if (pos_ >= s_.size() || !(s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) || !number(out)) return false;
    at = pos_;
    return true;
  }

 private:
  Err<ParseError> fail(std::string message) {
    set_error(std::move(message));
    return Err{std::move(error_)};
  }
  bool set_error(std::string message) {
    // Only the first error is kept. The position is worked out from pos_ at this moment, so a
    // caller that wants to blame an earlier byte must move pos_ back before calling.
    if (error_.message.empty()) {
      std::size_t line = 1, col = 0;
      for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
          ++line;
          col = 0;
        } else {
          ++col;
        }
      }
      // Point at the offending byte itself when there is one.
      if (pos_ < s_.size() && s_[pos_] != '\n') ++col;
      error_ = ParseError{std::move(message), line, col};
    }
    // Returning false lets callers record the error and fail in one return statement.
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }

  bool keeps_last_duplicates(const std::string& path) const {
    // A prefix matches whole path segments: "/a" covers "/a" and "/a/b" but not "/ab". An empty
    // prefix covers the whole document.
    for (const auto& prefix : opt_.keep_last_duplicates_under) {
      if (prefix.empty()) return true;
      if (path.compare(0, prefix.size(), prefix) == 0 &&
          (path.size() == prefix.size() || path[prefix.size()] == '/'))
        return true;
    }
    return false;
  }

  // Whether some unique member is a direct member of the object at `path`.
  bool has_unique_members(const std::string& path) const {
    for (const auto& m : opt_.unique_members) {
      // For the path "/a", the entry "/a/b" matches, while "/a/b/c" does not because a further "/"
      // follows. For the root the path is empty, and "/b" matches.
      if (m.size() > path.size() + 1 && m.compare(0, path.size(), path) == 0 && m[path.size()] == '/' &&
          m.find('/', path.size() + 1) == std::string::npos)
        return true;
    }
    return false;
  }

  // `member_path` is the escaped path of the member itself.
  bool is_unique_member(const std::string& member_path) const {
    for (const auto& m : opt_.unique_members)
      if (m == member_path) return true;
    return false;
  }

  // Appends "/" and the key escaped as in a JSON pointer ("~" as "~0", "/"
  // as "~1"), so a member named "a/b" is never taken for "b" inside "a".
  static void append_member(std::string& path, std::string_view key) {
    path += '/';
    for (char c : key) {
      if (c == '~') path += "~0";
      else if (c == '/') path += "~1";
      else path += c;
    }
  }

  bool value(J& out, std::size_t depth, std::string& path) {
    if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
    const char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth, path);
      case '[': return array(out, depth, path);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return literal("true", J(true), out);
      case 'f': return literal("false", J(false), out);
      case 'n': return literal("null", J(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        // Also catches a trailing comma in an array: in `[1,]` the element after the comma starts
        // with "]".
        return set_error("expected value");
    }
  }

  bool literal(std::string_view word, J v, J& out) {
    // Comparing byte by byte leaves pos_ on the first wrong byte for the error. Anything after the
    // word, as in "trues", is left for the caller to reject.
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
      if (s_[pos_] != word[i]) return set_error("expected ident");
      ++pos_;
    }
    out = std::move(v);
    return true;
  }

  bool enter(std::size_t depth) {
    // Only objects and arrays come through here, so scalars add no depth. With a limit of 2,
    // `[[1]]` passes and `[[[1]]]` fails at its third bracket.
    if (depth > opt_.max_depth) return set_error("recursion limit exceeded");
    return true;
  }

  bool object(J& out, std::size_t depth, std::string& path) {
    if (!enter(depth)) return false;
    ++pos_;  // '{'
    out = J::object();
    // Duplicate keys are errors by default. Under a keep-last prefix the later value wins, except
    // for members listed as unique, which are still refused. Whether this object has such members
    // is found once here, so most objects skip the comparison for each key.
    const bool keep_last = keeps_last_duplicates(path);
    const bool check_unique = keep_last && has_unique_members(path);
    std::set<std::string> seen;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] != '"') return set_error("key must be a string");
      const std::size_t key_pos = pos_;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] != ':') return set_error("expected `:`");
      ++pos_;
      skip_ws();
      // One path string is shared by the whole recursion. Each level appends its segment and cuts
      // it off again, so siblings start from the same parent path.
      const std::size_t base = path.size();
      append_member(path, key);
      J member;
      const bool ok = value(member, depth + 1, path);
      // Must be worked out before the path is cut back, because the test compares the full path of
      // the member.
      const bool unique = !keep_last || (check_unique && is_unique_member(path));
      path.resize(base);
      if (!ok) return false;
      // The check comes after the value is read, so a syntax error inside a repeated member is
      // reported instead of the duplicate. Moving pos_ back makes the error point at the key:
      // `{"a":1,"a":2}` fails at column 8.
      if (unique && !seen.insert(key).second) {
        pos_ = key_pos;
        return set_error(fmt::format("duplicate field `{}`", key));
      }
      // Where duplicates are allowed, this assignment overwrites the earlier value.
      out[key] = std::move(member);
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return set_error("expected `,` or `}`");
    }
  }

  bool array(J& out, std::size_t depth, std::string& path) {
    if (!enter(depth)) return false;
    ++pos_;  // '['
    out = J::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    std::size_t index = 0;
    while (true) {
      skip_ws();
      const std::size_t base = path.size();
      // Elements use their index as path segment, so a member can be addressed as "/list/0/name".
      path += '/';
      path += std::to_string(index++);
      J element;
      const bool ok = value(element, depth + 1, path);
      path.resize(base);
      if (!ok) return false;
      out.push_back(std::move(element));
      skip_ws();
      if (pos_ >= s_.size()) return set_error("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return set_error("expected `,` or `]`");
    }
  }

  // Reads exactly four hex digits into v, high digit first. On a bad digit pos_ stays on it, so
  // the error points there.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
      const char c = s_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return set_error("invalid escape");
      ++pos_;
    }
    return true;
  }

  // Where the bytes from `from` stop needing neither unescaping nor a check:
  // the first '"', '\\', control character or non-ASCII byte, or the end.
  // Eight bytes at a time, as string text is most of a peer's answer.
  static std::size_t plain_run_end(std::string_view s, std::size_t from) {
    std::size_t i = from;
    // The first byte of the text lands in the lowest bits only on little-endian machines, and the
    // search for the lowest flag depends on that. Others use the byte loop alone.
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHighs = 0x8080808080808080ull;
      // Each term flags (in bit 7) at least the lowest byte it looks for and
      // nothing below it, so the lowest flag of all is the first such byte.
      for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // memcpy allows a load from any address, whatever its alignment.
        std::memcpy(&w, s.data() + i, 8);
        // The XOR turns a matching byte into zero. Subtracting one from a zero byte borrows and
        // sets its bit 7, which is what the flags below look for.
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t flags =
            (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) & kHighs;
        // If the third byte is a quote, its flag is bit 23, and 23 / 8 gives index 2.
        if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
      }
    }
    // Handles the last bytes that do not fill a word.
    for (; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return i;
  }

  // pos_ must be on the opening quote. Text is appended to `out` without clearing it, so callers
  // pass an empty string; on failure it may hold the part read so far.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run in one go.
      const std::size_t run = plain_run_end(s_, pos_);
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // Validate one multi-byte sequence.
        const auto fault = find_utf8_fault(s_.substr(pos_, std::min<std::size_t>(4, s_.size() - pos_)));
        // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three and 0xF0 four. The
        // check against the text's end must come before the copy.
        std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
        if ((fault && fault->valid_up_to == 0) || pos_ + len > s_.size())
          return set_error("invalid unicode code point");
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return set_error("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t hi;
          if (!hex4(hi)) return false;
          if (hi >= 0xDC00 && hi <= 0xDFFF) return set_error("lone leading surrogate in hex escape");
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return set_error("unexpected end of hex escape");
            pos_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            hi = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, hi);
          break;
        }
        default:
          // The escape letter was already consumed; stepping back makes the error point at it.
          --pos_;
          return set_error("invalid escape");
      }
    }
  }

  bool number(J& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return set_error("EOF while parsing a value");
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
        return set_error("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return set_error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return set_error("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      // A minus sign selects the signed type and everything else the unsigned one. The typed
      // readers below tell the two apart by this stored type.
      if (negative) {
        std::int64_t v;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          out = v;
          return true;
        }
      }
      // Integers beyond 64 bits are read as floats, like other JSON readers.
    }
    // Reached by fractions, exponents and integers that did not fit: 18446744073709551616 is one
    // past the unsigned range and becomes a double.
    double d;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range && p == last) d = read_out_of_range(first, last);
    else if (ec != std::errc() || p != last) d = HUGE_VAL;
    // 1e400 ends here as infinity and is refused, while 1e-400 has become zero and passes. Going
    // back to `start` makes the error point at the number's first character.
    if (!std::isfinite(d)) {
      pos_ = start;
      return set_error("number out of range");
    }
    out = d;
    return true;
  }

  // from_chars refuses underflow as well as overflow; an underflowing number
  // is valid JSON and reads as the nearest double (zero or a subnormal), so
  // it is read again by strtod in the C locale, which rounds it and gives
  // infinity only for an overflow. Rare, so the copy does not matter.
  static double read_out_of_range(const char* first, const char* last) {
    // Created once and kept for the life of the process. With it the decimal point is "." whatever
    // locale the program has set.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return HUGE_VAL;
    // strtod needs a terminating null, which the middle of the text does not have.
    const std::string text(first, last);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
  }

  std::string_view s_;
  // Held by reference, so the options must outlive the reader.
  const ParseOptions& opt_;
  std::size_t pos_ = 0;
  ParseError error_;
};

template <class J>
Result<std::string, std::string> write_impl(const J& value, int indent) {
  // The strict handler makes dump throw on invalid UTF-8; the exception becomes an error result
  // here. An indent of -1 gives compact output on one line.
  try {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

// Shortest round-trip digits in the form JSON writers of our peers use:
// always a decimal point or an exponent, exponent without "+" or padding.
template <class F>
std::string format_float(F value) {
  // JSON has no spelling for these values, so this text is not valid JSON by itself.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  std::string s(buf, end);
  const auto e = s.find('e');
  if (e == std::string::npos) {
    // to_chars writes 1.0 as "1", which would read back as an integer; the suffix keeps it a
    // float.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool neg = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    neg = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  // The exponent loses its plus sign and leading zeros: "1e+20" becomes "1e20" and "1e-07" becomes
  // "1e-7".
  return mantissa + "e" + (neg ? "-" : "") + exponent;
}

const ParseOptions& default_options() {
  static const ParseOptions options;
  return options;
}

}  // namespace

void TextCursor::skip_ws() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
    ++pos_;
}

// Blanks stay consumed even when the character does not match, so a caller can try one character
// after another.
bool TextCursor::take(char c) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool TextCursor::string(std::string& out) {
  skip_ws();
  out.clear();
  // The reader is made for this one token and its error goes with it, so the caller learns only
  // that it failed. pos_ is passed by reference and advances on success.
  return Reader<Value>(text_, default_options()).string_at(pos_, out);
}

bool TextCursor::number(Value& out) {
  skip_ws();
  return Reader<Value>(text_, default_options()).number_at(pos_, out);
}

bool TextCursor::at_end() {
  skip_ws();
  return pos_ == text_.size();
}

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  // Both parse functions share the reader's code, so their grammar and errors agree; only the tree
  // type differs.
  return Reader<Value>(text, options).run();
}
Result<OrderedValue, ParseError> parse_ordered(std::string_view text, const ParseOptions& options) {
  return Reader<OrderedValue>(text, options).run();
}

Result<std::string, std::string> write(const Value& v) { return write_impl(v, -1); }
Result<std::string, std::string> write(const OrderedValue& v) { return write_impl(v, -1); }
Result<std::string, std::string> write_pretty(const Value& v) { return write_impl(v, 2); }
Result<std::string, std::string> write_pretty(const OrderedValue& v) { return write_impl(v, 2); }

bool append_string(std::string& out, std::string_view text) {
  // Checked before anything is appended, so a false return leaves `out` as it was.
  if (find_utf8_fault(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up stay in the run and are copied unchanged, since the whole text has
    // already passed the UTF-8 check.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The next run starts after the escaped byte, which is written separately below.
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies what follows the last escape, or the whole text if nothing needed one.
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

std::string dump(const Value& v) {
  // Invalid UTF-8 is replaced by U+FFFD here, where write() would return an error.
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string dump(const OrderedValue& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

float narrow_to_f32(double d) {
  // Halfway between the largest float and 2^128: from here round-to-nearest
  // (ties to even) goes to infinity. Checked here because converting an
  // out-of-range double is undefined in C++.
  constexpr double kFirstOverflow = 0x1.ffffffp127;
  if (d >= kFirstOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kFirstOverflow) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and stays NaN through the cast.
  return static_cast<float>(d);
}

// Goes through the shortest decimal text of the float. Widening 0.1f directly gives
// 0.10000000149011612, while "0.1" read back as a double gives 0.1.
double f32_as_written(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

std::string format_f64(double d) { return format_float(d); }
std::string format_f32(float f) { return format_float(f); }

template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::detail::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return "floating point `" + format_f64(v.template get<double>()) + "`";
    case nlohmann::detail::value_t::string:
      return "string " + quote_debug(v.template get_ref<const std::string&>());
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "unknown value";
  }
}
// The template body is in this source file, so these two instantiations are what other files link
// against.
template std::string describe<Value>(const Value&);
template std::string describe<OrderedValue>(const OrderedValue&);

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

Result<std::int64_t, std::string> read_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A number of the right kind but out of range gives invalid_value, while another kind gives
    // invalid_type. 9223372036854775808 is the first value refused here.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Err{invalid_value(v, "i64")};
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Err{invalid_type(v, "i64")};
}

Result<std::uint64_t, std::string> read_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // is_number_integer() is also true for unsigned values, so the unsigned test has to come first;
  // what is left here is stored as signed.
  if (v.is_number_integer()) return Err{invalid_value(v, "u64")};
  return Err{invalid_type(v, "u64")};
}

Result<double, std::string> read_f64(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return Err{invalid_type(v, "f64")};
}

Result<float, std::string> read_f32(const Value& v) {
  // Checking first puts "f32" in the message and ensures that read_f64 succeeds, so value() can be
  // called without a test.
  if (!v.is_number()) return Err{invalid_type(v, "f32")};
  auto d = read_f64(v);
  return narrow_to_f32(d.value());
}

Result<bool, std::string> read_bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Err{invalid_type(v, "a boolean")};
}

Result<std::string, std::string> read_string(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return Err{invalid_type(v, "a string")};
}

Result<RecordReader, std::string> RecordReader::open(const Value& v, std::string_view record_name,
                                                     std::initializer_list<std::string_view> fields) {
  return open(v, record_name, std::vector<std::string_view>(fields));
}

Result<RecordReader, std::string> RecordReader::open(const Value& v, std::string_view record_name,
                                                     const std::vector<std::string_view>& fields) {
  // The reader receives the address of `v`, so the value must outlive it. Objects are not checked
  // for missing or unknown members here.
  if (v.is_object()) return RecordReader(&v, fields);
  if (v.is_array()) {
    const std::size_t n = fields.size();
    // An array stands for a record by position, so its length must equal the number of fields. Two
    // elements for three fields gives "invalid length 2, expected struct ... with 3 elements".
    if (v.size() < n) {
      return Err{invalid_length(v.size(), fmt::format("struct {} with {} element{}", record_name, n,
                                                      n == 1 ? "" : "s"))};
    }
    if (v.size() > n) return Err{invalid_length(v.size(), "fewer elements in array")};
    return RecordReader(&v, fields);
  }
  return Err{invalid_type(v, "struct " + std::string(record_name))};
}

Result<RecordReader, std::string> RecordReader::open(const Value& v, std::string_view record_name,
                                                     const std::vector<std::string_view>& fields,
                                                     std::size_t min_elements) {
  // Lets trailing fields be left out of an array. With 5 fields and a minimum of 3, lengths 3 and
  // 4 are taken here and 2 is refused below; 5, 6 and objects go to the strict overload, which
  // takes 5 and refuses 6.
  if (v.is_array() && v.size() >= min_elements && v.size() < fields.size())
    return RecordReader(&v, fields);
  if (v.is_array() && v.size() < min_elements) {
    return Err{invalid_length(v.size(), fmt::format("struct {} with {} element{}", record_name,
                                                    min_elements, min_elements == 1 ? "" : "s"))};
  }
  return open(v, record_name, fields);
}

const Value* RecordReader::member(std::string_view field) const {
  if (value_->is_object()) {
    auto it = value_->find(field);
    return it != value_->end() ? &*it : nullptr;
  }
  // In an array the field's place in the list given to open() is its index, so the order of that
  // list matters. A name not in the list, or a place beyond a shortened array, gives nullptr.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

const Value* RecordReader::find(std::string_view field) const {
  const Value* found = member(field);
  // An explicit null counts as absent; member() is the call that keeps the two apart.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// Generates one optional getter per field type, each handing the matching read function above to
// opt().
#define ORVO_RECORD_OPT(name, type, reader)                                                   \
  Result<std::optional<type>, std::string> RecordReader::name(std::string_view field) const { \
    return opt<type>(field, reader);                                                          \
  }
ORVO_RECORD_OPT(opt_i64, std::int64_t, read_i64)
ORVO_RECORD_OPT(opt_u64, std::uint64_t, read_u64)
ORVO_RECORD_OPT(opt_f64, double, read_f64)
ORVO_RECORD_OPT(opt_f32, float, read_f32)
ORVO_RECORD_OPT(opt_bool, bool, read_bool)
ORVO_RECORD_OPT(opt_string, std::string, read_string)
#undef ORVO_RECORD_OPT

}  // namespace orvo::core::json
