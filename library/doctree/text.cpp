#include "library/doctree/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/text/utf8.hpp"

namespace orvo::library {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unicode_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}

// Start of the code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t previous_code_point(std::string_view text, std::size_t end) {
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace

bool is_valid_utf8_fast(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, text.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & kHigh) != 0) break;
  }
  // An ASCII byte is a whole code point, so the rest stands on its own.
  return core::is_valid_utf8(text.substr(i));
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = core::decode_utf8_at(text, next);
    if (!is_unicode_space(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_code_point(text, end);
    std::size_t next = start;
    const char32_t c = core::decode_utf8_at(text, next);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string name_fix(std::string_view name) {
  std::string s = lower_case(name);
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".mdx") == 0) {
    s.resize(s.size() - 4);
  } else if (s.size() >= 3 && s.compare(s.size() - 3, 3, ".md") == 0) {
    s.resize(s.size() - 3);
  }
  for (char& c : s) {
    if (c == '-' || c == '/') c = '_';
  }
  // One leading "<digits>_" (decimal digits of any script, as "\d" reads).
  std::size_t start = 0;
  {
    std::size_t pos = 0;
    std::size_t digits = 0;
    while (pos < s.size()) {
      std::size_t next = pos;
      const char32_t c = core::decode_utf8_at(s, next);
      if (!is_unicode_digit(c)) break;
      pos = next;
      ++digits;
    }
    if (digits > 0 && pos < s.size() && s[pos] == '_') start = pos + 1;
  }
  std::string out;
  out.reserve(s.size() - start);
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) continue;
    if (c == '_' && (out.empty() || out.back() == '_')) continue;  // collapse, and trim the front
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool equals_ascii_lower(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool is_image_extension(std::string_view extension) {
  // Full lower-casing maps no non-ASCII character onto these letters except
  // the Kelvin sign ('k'), which none of them holds, so ASCII folding is exact.
  static constexpr std::array<std::string_view, 9> kImage{"png", "jpg",  "jpeg", "gif", "svg",
                                                          "bmp", "ico", "webp", "tiff"};
  return std::any_of(kImage.begin(), kImage.end(),
                     [&](std::string_view e) { return equals_ascii_lower(extension, e); });
}

FileExtension file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {true, file_name.substr(dot + 1)};
}

}  // namespace orvo::library
