// Markdown to the HTML fragment that a printed page carries as its body.
//
// The writer walks the parser's events (tables and strikethrough are the
// only extensions) and writes fixed HTML with print classes: headings are
// numbered by caller-owned counters that run across the pages of a book,
// level-1 and level-2 headings are recorded for a table of contents, fenced
// "mermaid" blocks become diagram elements, local images are inlined as data
// URLs from one image directory, and raw HTML is dropped. A leading YAML
// front-matter block is not printed; its `title` becomes the page's level-1
// heading when the page has none.
//
// Thread safety: every function is pure apart from the image reads and the
// caller's counters and list; calls on different counters run side by side.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library {

// One table-of-contents line recorded while rendering.
struct TocEntry {
  std::string title;   // trimmed, manual number removed, not escaped
  std::string number;  // "2." or "2.3."
  std::string id;      // "section-2-3-0-0"
  std::uint32_t level = 1;  // 1 or 2
  bool operator==(const TocEntry&) const = default;
};

using HeadingCounters = std::array<std::uint32_t, 6>;

std::string markdown_to_html(std::string_view markdown,
                             const std::optional<std::filesystem::path>& image_dir,
                             bool number_headings, HeadingCounters& heading_counters,
                             std::vector<TocEntry>& toc_entries);

// The source line of the document's first heading of `level`, from its
// first marker (or, for an underlined heading, its first text line) to the
// line's end; nothing when there is none. Lines inside code blocks, HTML
// blocks and the like are never headings.
std::optional<std::string_view> first_heading_line(std::string_view markdown, int level);

// "&", "<" and ">" replaced by their references; with `attribute` the double
// quote as well.
std::string escape_html(std::string_view text, bool attribute = false);
void append_escaped_html(std::string& out, std::string_view text, bool attribute = false);

// The heading text without a manual number such as "2." or "1.4.".
std::string strip_heading_number(std::string_view text);

// The src of an image: remote and data addresses as written, else the file
// of that name in `image_dir` inlined, or a file:// address when unreadable.
std::string resolve_image_source(std::string_view destination,
                                 const std::optional<std::filesystem::path>& image_dir);

// By exact lower-case extension; "application/octet-stream" for the rest.
std::string_view image_mime_type(std::string_view extension);

}  // namespace orvo::library
