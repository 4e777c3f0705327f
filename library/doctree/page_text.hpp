// What the scan derives from a page's text: its links, its title (the first
// level-one heading) and its summary (the first paragraph after the first
// heading, at most three lines).
//
// The text is not parsed as Markdown: each line is matched on its own, so
// links and headings inside code blocks count like any other. The matchers
// are hand-written and linear in the line length. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/doctree/doctree.hpp"

namespace orvo::library {

struct LinkClass {
  LinkKind link_kind = LinkKind::Internal;
  std::string collection;
  std::string page;
  TargetKind target_kind = TargetKind::Page;
};

std::vector<Link> extract_links(std::string_view text, std::string_view collection);
LinkClass classify_link(std::string_view target, bool is_image, std::string_view collection);
std::optional<std::string> extract_title(std::string_view text);
std::optional<std::string> extract_summary(std::string_view text);

// Sets the page's links, title and summary from its text.
void fill_page_from_text(Page& page, std::string_view text);

}  // namespace orvo::library
