/*
 * Splits text into a leading metadata block and a body, and looks up single values in such a
 * block. Both work line by line without a YAML parser. split_front_matter copies nothing: its
 * views point into the caller's text, which must outlive them. front_matter_value expects the
 * block without its markers.
 */
#include "core/text/front_matter.hpp"

namespace orvo::core {
namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter out;
  out.body = text;
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  const auto first_end = rest.find('\n');
  // The CR goes first, since trim_blanks stops at it. A text with no newline has no block, even if
  // it is just "---".
  if (first_end == std::string_view::npos || trim_blanks(strip_cr(rest.substr(0, first_end))) != "---") return out;
  const std::size_t block_start = first_end + 1;
  std::size_t pos = block_start;
  while (pos < rest.size()) {
    auto end = rest.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = rest.size();
    const std::string_view line = trim_blanks(strip_cr(rest.substr(pos, end - pos)));
    if (line == "---" || line == "...") {
      out.present = true;
      out.block = rest.substr(block_start, pos - block_start);
      out.body = last ? std::string_view{} : rest.substr(end + 1);
      return out;
    }
    pos = end + 1;
  }
  return out;
}

std::optional<std::string> front_matter_value(std::string_view block, std::string_view key) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = strip_cr(block.substr(pos, end - pos));
    // Moved on before the test below, so `continue` can't stay on the same line.
    pos = end + 1;
    // Nested keys are indented; only the top level names the page.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = trim_blanks(line.substr(key.size() + 1));
    // A lone quote mark is shorter than two and is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first matching line decides: an empty value ends the search, even if the key comes
    // again.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace orvo::core
