// Text helpers shared by the document tree: trimming of Unicode white
// space, line splitting, and name normalisation (lower-casing itself is in
// core/text/case.hpp).
//
// Inputs are valid UTF-8 (the scan checks every file it reads). All functions
// are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text/case.hpp"

namespace orvo::library {

// The answer of core::is_valid_utf8, found eight bytes at a time while the
// text is ASCII (as pages nearly always are).
bool is_valid_utf8_fast(std::string_view text);

using core::lower_case;

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode(std::string_view text);
bool is_unicode_space(char32_t c);

// Calls `f(line)` for every line: split at "\n", a "\r" before it removed,
// and a final "\n" does not start an empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    pos = end + 1;
  }
}

// The normalised name of a collection or page: lower case, one ".mdx" or
// ".md" dropped, "-" and "/" as "_", one leading "<digits>_" dropped, only
// a-z, 0-9 and "_" kept, runs of "_" collapsed and trimmed at both ends.
// 'Getting-Started.md' and '01-getting_started.MDX' both give
// 'getting_started'.
std::string name_fix(std::string_view name);

// "png", "jpg", "jpeg", "gif", "svg", "bmp", "ico", "webp", "tiff", in any case.
bool is_image_extension(std::string_view extension);

// The text after the last "." of a file name, unless that "." is the first
// character; empty (and `has` false) when there is none.
struct FileExtension {
  bool has = false;
  std::string_view text;
};
FileExtension file_extension(std::string_view file_name);

// ASCII case-insensitive equality with a lower-case ASCII word.
bool equals_ascii_lower(std::string_view text, std::string_view lower_word);

}  // namespace orvo::library
