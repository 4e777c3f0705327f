/*
 * Checks, repairs, builds and reads UTF-8 text. valid_sequence_at holds the rules for one
 * sequence: find_utf8_fault stops at its first refusal, while utf8_lossy writes a replacement and
 * goes on. decode_utf8_at does no checks of its own and relies on valid input, so quote_debug
 * repairs its text before it decodes it character by character.
 */
#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace orvo::core {
namespace {

// Length of the valid sequence starting at `i`, or 0 when the bytes there do
// not start one. `subpart` gets the length of the maximal invalid subpart.
std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t& subpart) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  subpart = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Limits on the second byte: below 0xA0 after 0xE0 is overlong, above 0x9F after 0xED is a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // Below 0x90 after 0xF0 the value would fit in three bytes; above 0x8F after 0xF4 it passes
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the bytes accepted so far. F0 9F 98 at the end of the text leaves 3, so utf8_lossy
    // writes one replacement; ED A0 80 fails at its second byte, leaves 1 and ends up as three.
    subpart = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string Utf8Fault::to_string() const {
  return fmt::format("invalid utf-8 sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t i = 0, subpart = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs, eight bytes at a time: peer answers are
    // checked whole before they are parsed.
    std::uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      // Copied because the bytes need not be aligned for a 64-bit read. The mask tests the top bit
      // of each byte, so byte order doesn't matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence_at(bytes, i, subpart);
    if (n == 0) return Utf8Fault{i};
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, subpart = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence_at(bytes, i, subpart);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop moves on.
      i += subpart;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t k) {
    // Past the end this gives a continuation byte with zero payload, so a cut sequence reads
    // nothing outside `s`, though `pos` may end up beyond its size.
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x80;
  };
  const unsigned char c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    const char32_t cp = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (c < 0xF0) {
    const char32_t cp = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  const char32_t cp = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) |
                      ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  const std::string clean = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::size_t i = 0;
  while (i < clean.size()) {
    const char32_t cp = decode_utf8_at(clean, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvo::core
