/*
 * Turns Markdown into an HTML body by parsing it with cmark-gfm and walking the tree once.
 * markdown_to_html settles the front matter, feeds the parser and hands each event to HtmlWriter,
 * which appends to one string. The writer has two modes that catch inline events before its main
 * switch: inside a heading they collect plain text, inside an image they add to the alt attribute.
 * The counters and the contents list belong to the caller and change during the walk, so the pages
 * of a book must be rendered in reading order. first_heading_line runs a separate parse that
 * touches neither.
 */
#include "library/pdf/markdown_html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "core/text/front_matter.hpp"
#include "core/text/utf8.hpp"
#include "library/doctree/text.hpp"

// The extension node types are exported by the extensions library but not
// declared in its installed headers.
extern "C" {
// These are variables set when the extensions register, not enumerators, so they can't be case
// labels; HtmlWriter::event compares them one by one after its switch.
extern cmark_node_type CMARK_NODE_TABLE, CMARK_NODE_TABLE_ROW, CMARK_NODE_TABLE_CELL, CMARK_NODE_STRIKETHROUGH;
}

namespace orvo::library {
namespace {

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The two extensions, looked up once; the registry is process-wide.
struct Extensions {
  cmark_syntax_extension* table = nullptr;
  cmark_syntax_extension* strikethrough = nullptr;
};

const Extensions& extensions() {
  // A function-local static is initialised once even when several threads arrive together.
  // Registration has to come before the two lookups, which give null for an extension that isn't
  // registered.
  static const Extensions ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough")};
  }();
  return ext;
}

std::string_view literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? std::string_view(s) : std::string_view();
}

// Looks exactly two levels up, from paragraph to item to list. A paragraph in a block quote inside
// a tight item has the quote as its parent, so it gives false and keeps its paragraph tags.
bool in_tight_list(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Joins the first `level` counters, each followed by a full stop: counters 2, 3, 0 give "2.3." at
// level 2 and "2.3.0." at level 3. The level must be 1 to 6, which open_heading ensures by
// clamping.
std::string heading_number(const HeadingCounters& c, int level) {
  std::string out;
  for (int i = 0; i < level; ++i) fmt::format_to(std::back_inserter(out), "{}.", c[static_cast<std::size_t>(i)]);
  return out;
}

class HtmlWriter {
 public:
  HtmlWriter(const std::optional<std::filesystem::path>& image_dir, bool number_headings,
             HeadingCounters& counters, std::vector<TocEntry>& toc, std::size_t size_hint)
      : image_dir_(image_dir), number_headings_(number_headings), counters_(counters), toc_(toc) {
    out_.reserve(size_hint + size_hint / 4);
  }

  // Containers arrive twice, on enter and on exit, while leaves such as text, code and breaks
  // arrive on enter alone, which is why their cases don't test `enter`. The heading check must
  // come before the image check: it takes image events too, so an image in a heading leaves just
  // its alt text and doesn't raise image_depth_.
  void event(cmark_event_type ev, cmark_node* node) {
    const bool enter = ev == CMARK_EVENT_ENTER;
    const cmark_node_type type = cmark_node_get_type(node);
    if (in_heading_ && inline_in_heading(type, enter, node)) return;
    if (image_depth_ > 0 && inline_in_image(type, enter, node)) return;
    switch (type) {
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        return;
      case CMARK_NODE_PARAGRAPH:
        if (!in_tight_list(node)) out_ += enter ? "<p>" : "</p>\n";
        return;
      case CMARK_NODE_HEADING:
        enter ? open_heading(cmark_node_get_heading_level(node)) : close_heading();
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        out_ += enter ? "<blockquote class=\"no-break\">" : "</blockquote>\n";
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(node);
        return;
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          out_ += enter ? "<ol>\n" : "</ol>\n";
        } else {
          out_ += enter ? "<ul>\n" : "</ul>\n";
        }
        return;
      case CMARK_NODE_ITEM:
        out_ += enter ? "<li>" : "</li>\n";
        return;
      case CMARK_NODE_TEXT:
        append_escaped_html(out_, literal(node));
        return;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        append_escaped_html(out_, literal(node));
        out_ += "</code>";
        return;
      case CMARK_NODE_SOFTBREAK:
        out_ += ' ';
        return;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br>\n";
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        out_ += "<hr>\n";
        return;
      case CMARK_NODE_EMPH:
        out_ += enter ? "<em>" : "</em>";
        return;
      case CMARK_NODE_STRONG:
        out_ += enter ? "<strong>" : "</strong>";
        return;
      case CMARK_NODE_LINK:
        if (enter) {
          out_ += "<a href=\"";
          append_escaped_html(out_, cmark_node_get_url(node), true);
          out_ += "\">";
        } else {
          out_ += "</a>";
        }
        return;
      case CMARK_NODE_IMAGE:
        if (enter) {
          out_ += "<img src=\"";
          append_escaped_html(out_, resolve_image_source(cmark_node_get_url(node), image_dir_), true);
          // The alt attribute is left open here. Raising the depth sends the following events to
          // inline_in_image, which fills it and closes the tag when the depth is back at 0.
          out_ += "\" class=\"img-fluid no-break\" alt=\"";
          ++image_depth_;
        }
        return;  // the end is written by inline_in_image
      default:
        break;
    }
    if (type == CMARK_NODE_TABLE) {
      out_ += enter ? "<table class=\"table table-bordered no-break\">\n" : "</table>\n";
    } else if (type == CMARK_NODE_TABLE_ROW) {
      if (cmark_gfm_extensions_get_table_row_is_header(node)) {
        out_ += enter ? "<thead><tr>" : "</tr></thead>\n<tbody>\n";
      } else {
        out_ += enter ? "<tr>" : "</tr>\n";
      }
    } else if (type == CMARK_NODE_TABLE_CELL) {
      out_ += enter ? "<td>" : "</td>";
    } else if (type == CMARK_NODE_STRIKETHROUGH) {
      out_ += enter ? "<del>" : "</del>";
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Inside a heading only its text counts; it is written when the heading
  // closes. True when the event was taken here.
  bool inline_in_heading(cmark_node_type type, bool enter, cmark_node* node) {
    // A line break becomes a blank so that the words on both sides stay apart. The heading's own
    // event is passed back, or close_heading would not run and the rest of the page would be
    // swallowed as heading text.
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        heading_text_ += literal(node);
        return true;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        heading_text_ += ' ';
        return true;
      case CMARK_NODE_HEADING:
        return false;
      default:
        (void)enter;
        return true;
    }
  }

  // Between an image's start and end everything is its alt text, escaped as
  // an attribute value; markup inside it is left out.
  bool inline_in_image(cmark_node_type type, bool enter, cmark_node* node) {
    // Nested images are counted, not written: when an alt text holds another image, the depth goes
    // 1, 2, 1, 0, and the step to 0 closes the tag. The outer image's enter doesn't get here,
    // since the depth is still 0 at that point.
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        append_escaped_html(out_, literal(node), true);
        return true;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out_ += ' ';
        return true;
      case CMARK_NODE_IMAGE:
        if (enter) {
          ++image_depth_;
        } else if (--image_depth_ == 0) {
          out_ += "\">\n";
        }
        return true;
      default:
        return true;
    }
  }

  void open_heading(int level) {
    heading_text_.clear();
    level_ = level < 1 ? 1 : (level > 6 ? 6 : level);
    // Raises this level and clears the deeper ones: from 1, 2, 0, 1 a level-2 heading gives 1, 3,
    // 0, 0. Higher levels are left alone, so a page that begins at level 2 gets a 0 in front.
    counters_[static_cast<std::size_t>(level_ - 1)] += 1;
    for (std::size_t i = static_cast<std::size_t>(level_); i < counters_.size(); ++i) counters_[i] = 0;
    // Four counters go into the id, so headings of level 5 and 6 share the id of the level-4
    // heading they follow. Contents entries stop at level 2 and keep distinct ids.
    heading_id_ = fmt::format("section-{}-{}-{}-{}", counters_[0], counters_[1], counters_[2], counters_[3]);
    in_heading_ = true;
  }

  void close_heading() {
    // A number typed by hand gives way to the counters: "3. D" as the second level-1 heading is
    // printed as "2. D".
    std::string title = strip_heading_number(heading_text_);
    // Built even when numbering is off, because the contents entry carries it either way.
    std::string number = heading_number(counters_, level_);
    fmt::format_to(std::back_inserter(out_), "<h{} class=\"no-break\" id=\"{}\">", level_, heading_id_);
    if (number_headings_) {
      append_escaped_html(out_, number);
      out_ += ' ';
    }
    append_escaped_html(out_, title);
    fmt::format_to(std::back_inserter(out_), "</h{}>\n", level_);
    if (level_ <= 2) {
      toc_.push_back(TocEntry{std::move(title), std::move(number), heading_id_, static_cast<std::uint32_t>(level_)});
    }
    in_heading_ = false;
  }

  void code_block(cmark_node* node) {
    const char* info = cmark_node_get_fence_info(node);
    const std::string_view code = literal(node);
    // The whole info string has to match, so "mermaid x" falls through to plain code. The diagram
    // text is escaped as well; the browser turns the references back into characters when it
    // parses the element.
    if (info && std::strcmp(info, "mermaid") == 0) {
      out_ += "<div class=\"mermaid no-break\">\n";
      append_escaped_html(out_, trim_unicode(code));
      out_ += "\n</div>\n";
      return;
    }
    out_ += "<pre><code>";
    append_escaped_html(out_, code);
    out_ += "</code></pre>\n";
  }

  const std::optional<std::filesystem::path>& image_dir_;
  const bool number_headings_;
  HeadingCounters& counters_;
  std::vector<TocEntry>& toc_;
  std::string out_;
  bool in_heading_ = false;
  int level_ = 1;
  std::string heading_text_;
  std::string heading_id_;
  int image_depth_ = 0;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text has a level-1 ATX heading outside code blocks.
bool has_top_heading(std::string_view text) {
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Up to three blanks may stand before a heading or fence. A fourth makes the line indented
    // code; it stays in `line`, so none of the prefixes below match.
    std::size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    line.remove_prefix(indent);
    if (starts_with(line, "```") || starts_with(line, "~~~")) {
      in_fence = !in_fence;
    } else if (!in_fence && (line == "#" || starts_with(line, "# ") || starts_with(line, "#\t"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string markdown_to_html(std::string_view markdown, const std::optional<std::filesystem::path>& image_dir,
                             bool number_headings, HeadingCounters& heading_counters,
                             std::vector<TocEntry>& toc_entries) {
  // A leading front-matter block is data about the page, not its text; its
  // title heads a page that has no heading of its own.
  const core::FrontMatter front = core::split_front_matter(markdown);
  // Declared out here because `markdown` may become a view into it and is read until the end of
  // the function.
  std::string titled;
  if (front.present) {
    markdown = front.body;
    if (auto title = core::front_matter_value(front.block, "title"); title && !has_top_heading(markdown)) {
      // The title goes in as Markdown, so it is counted, numbered and recorded like a heading
      // typed on the page.
      titled = "# " + *title + "\n\n";
      titled += markdown;
      markdown = titled;
    }
  }
  if (markdown.empty()) return {};
  const Extensions& ext = extensions();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (ext.table) cmark_parser_attach_syntax_extension(parser.get(), ext.table);
  if (ext.strikethrough) cmark_parser_attach_syntax_extension(parser.get(), ext.strikethrough);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // Finishing hands over the tree, to be freed apart from the parser. `iter` is declared after
  // `doc` and so is freed before the tree it walks.
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};
  HtmlWriter writer(image_dir, number_headings, heading_counters, toc_entries, markdown.size());
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) writer.event(ev, cmark_iter_get_node(iter.get()));
  return writer.take();
}

std::optional<std::string_view> first_heading_line(std::string_view markdown, int level) {
  if (markdown.empty()) return std::nullopt;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return std::nullopt;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HEADING ||
        cmark_node_get_heading_level(node) != level) {
      continue;
    }
    // Lines and columns count from 1.
    const int line = cmark_node_get_start_line(node);
    const int column = cmark_node_get_start_column(node);
    int current = 1;
    std::optional<std::string_view> found;
    for_each_line(markdown, [&](std::string_view text) {
      if (current++ < line) return true;
      // The column is used as a byte position, so column 3 drops two leading bytes. A column past
      // the end gives an empty view, which still tells the caller that a heading was found.
      const auto from = static_cast<std::size_t>(column > 0 ? column - 1 : 0);
      found = from < text.size() ? text.substr(from) : std::string_view{};
      return false;
    });
    return found;
  }
  return std::nullopt;
}

void append_escaped_html(std::string& out, std::string_view text, bool attribute) {
  // Most text has nothing to escape: find the next special byte by table and
  // copy the run before it in one piece.
  static constexpr auto kSpecial = [] {
    std::array<std::uint8_t, 256> t{};
    t['&'] = 1;
    t['<'] = 1;
    t['>'] = 1;
    t['"'] = 2;
    return t;
  }();
  // The table's bits say where a byte matters: 1 in text and attributes alike, 2 in attributes
  // alone. Mask 1 passes the double quote by, mask 3 catches all four characters.
  const std::uint8_t mask = attribute ? 3 : 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    if (!(kSpecial[static_cast<unsigned char>(*p)] & mask)) continue;
    // Writes what has gathered since the last special byte: for "a&b" that is "a", then comes the
    // reference, and the append after the loop adds "b".
    out.append(run, static_cast<std::size_t>(p - run));
    switch (*p) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      default: out.append("&quot;", 6); break;
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string escape_html(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text, attribute);
  return out;
}

std::string strip_heading_number(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  // P: one or more groups of digits, each closed by a full stop.
  std::size_t p = 0, i = 0;
  // "1.4. Setup" closes two groups and leaves p at 4. "1.2.3 Intro" also reaches 4, but there the
  // digit 3 has no full stop after it, so the loop ends.
  while (true) {
    std::size_t j = i;
    while (j < t.size() && is_ascii_digit(t[j])) ++j;
    if (j == i || j >= t.size() || t[j] != '.') break;
    i = p = j + 1;
  }
  if (p == 0) return std::string(t);
  // A digit right behind the last full stop means a value such as "3.14", not a heading number, so
  // the text is kept whole.
  if (p < t.size() && is_ascii_digit(t[p])) return std::string(t);
  std::size_t rest = p;
  if (rest < t.size()) {
    std::size_t next = rest;
    // decode_utf8_at moves `next` past the character, so a no-break space of two bytes is dropped
    // in full and not cut in the middle.
    if (is_unicode_space(core::decode_utf8_at(t, next))) rest = next;
  }
  return std::string(trim_unicode(t.substr(rest)));
}

std::string_view image_mime_type(std::string_view extension) {
  struct Mime {
    std::string_view ext, type;
  };
  static constexpr Mime kTypes[] = {{"png", "image/png"},  {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
                                    {"gif", "image/gif"},  {"svg", "image/svg+xml"}, {"webp", "image/webp"}};
  for (const auto& m : kTypes) {
    if (m.ext == extension) return m.type;
  }
  return "application/octet-stream";
}

std::string resolve_image_source(std::string_view destination,
                                 const std::optional<std::filesystem::path>& image_dir) {
  if (!image_dir || starts_with(destination, "http://") || starts_with(destination, "https://") ||
      starts_with(destination, "data:")) {
    return std::string(destination);
  }
  // Whatever stands before the last slash or colon is dropped, so "../pics/a.png" and "img:a.png"
  // both mean "a.png" in the image directory.
  const std::size_t cut = destination.find_last_of("/:");
  const std::string_view name = cut == std::string_view::npos ? destination : destination.substr(cut + 1);
  const std::filesystem::path path = *image_dir / std::string(name);
  // Only a plain file name of the image directory is ever read.
  const bool single_component = !name.empty() && name != "." && name != "..";
  // An empty name, "." and ".." aren't read at all; they take the same error path as an unreadable
  // file.
  auto bytes = single_component ? core::read_file(path) : core::Result<std::string, core::IoError>(
                                                              core::Err{core::IoError{}});
  if (!bytes.ok()) return "file://" + path.string();
  const std::size_t dot = name.rfind('.');
  const std::string_view ext = (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot + 1);
  std::string src = "data:";
  src += image_mime_type(ext);
  src += ";base64,";
  src += core::base64_encode(*bytes);
  return src;
}

}  // namespace orvo::library
