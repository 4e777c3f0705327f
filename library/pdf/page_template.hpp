// The pieces of every printed HTML document: the themed page head with its
// title page, the table of contents and the fixed closing text.
//
// A document is head, optional table of contents, body fragments
// (markdown_html.hpp) and PAGE_END_HTML, with nothing between them. The
// style sheet and diagram script come from a content-delivery network set by
// ORVO_BOOKS_CDN_URL (read once); an empty setting links nothing from
// outside, so pages print offline. The head carries a content security
// policy that lets the page load images only as data: or https: addresses
// and scripts and styles only inline or from that network.
//
// Thread safety: all functions are pure; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/pdf/markdown_html.hpp"

namespace orvo::library {

struct Theme {
  std::string_view background_color;
  std::string_view text_color;
  std::string_view title_color;
  std::string_view heading_color;
  std::string_view border_color;
  std::string_view surface_color;
  std::string_view code_color;
  std::string_view accent_color;
};

// Exactly "dark" gives the dark theme; everything else the light one.
const Theme& theme_for_style(std::string_view style);

extern const std::string_view PAGE_END_HTML;

// The default network base of the two page assets.
inline constexpr std::string_view kDefaultCdnUrl = "https://cdn.jsdelivr.net";

// ORVO_BOOKS_CDN_URL as read at first use (unset: the default), without a
// trailing "/".
const std::string& cdn_base_url();

// The head for a given network base; html_head_with_theme uses cdn_base_url().
std::string html_head_with_theme(std::string_view title, const std::optional<std::string>& author,
                                 std::string_view style, std::string_view cdn_url);
std::string html_head_with_theme(std::string_view title, const std::optional<std::string>& author,
                                 std::string_view style);

std::string render_toc(const std::vector<TocEntry>& entries, std::string_view style, bool numbered);

}  // namespace orvo::library
