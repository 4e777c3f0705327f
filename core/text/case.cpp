/*
 * Changes case through one shared template: pure ASCII is mapped byte by byte, other text goes
 * through an ICU UTF-16 string and back. The root locale keeps the result independent of the
 * machine's language settings. upper_case_first cuts off the first character and sends just that
 * through upper_case.
 */
#include "core/text/case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/text/utf8.hpp"

namespace orvo::core {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <class AsciiMap, class IcuMap>
std::string map_case(std::string_view text, AsciiMap ascii, IcuMap icu_map) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii(c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu_map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; },
      [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string upper_case(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; },
      [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string upper_case_first(std::string_view text) {
  // decode_utf8_at needs valid UTF-8 with a character at its position, so empty or invalid text
  // goes back as it is.
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  std::size_t end = 0;
  (void)decode_utf8_at(text, end);
  // For "ße" `end` is 2, giving "SS" and then "e".
  std::string out = upper_case(text.substr(0, end));
  out.append(text.substr(end));
  return out;
}

}  // namespace orvo::core
