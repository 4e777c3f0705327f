// Front matter: the YAML block that many Markdown pages open with, between
// a first line "---" and the next line "---" (or "..."). Renderers and the
// Q&A stand-in leave it out of the page's text and take its `title`.
//
// Pure functions over the caller's text; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

struct FrontMatter {
  std::string_view block;  // the lines between the markers; empty when there is none
  std::string_view body;   // the text after the closing marker's line (all of it without a block)
  bool present = false;
};

// A block only when the text's first line is "---" and a later line closes
// it; an unclosed opening line is ordinary text.
FrontMatter split_front_matter(std::string_view text);

// The value of `key: value` at the block's top level, quotes removed; none
// when absent or empty.
std::optional<std::string> front_matter_value(std::string_view block, std::string_view key);

}  // namespace orvo::core
