// PDFs of Markdown documents on the web.
//
// A URL PDF is named by its content hash (SHA-256 of the Markdown followed
// by the title), rendered once into "url_{hash}.pdf" in the PDF cache in
// the dark theme, and recorded with its snapshot, metadata and an entry in
// the version list of its URL. The page is printed under the same load rule
// as every page (page_pdf.hpp): its images load only from public https:
// addresses or data:, never from local files or private networks, whether
// they are inline or reference-style.
//
// Thread safety: any pool thread may call these. Two conversions of the
// same content may render at once; each writes the file by rename, so the
// cache never holds a partial PDF.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace orvo::library {

// Relative image destinations put after `base_url` (the source URL up to
// and including its last "/"), leading "./" removed.
std::string rewrite_markdown_image_links(std::string_view markdown, std::string_view base_url);

// The line without its leading "# " marks.
std::string markdown_title(std::string_view line);

// The document's title: markdown_title of the line of its first level-one
// heading, else the last path segment of the URL (else the URL).
std::string title_for_markdown(std::string_view markdown, std::string_view source_url);

// The Markdown at `url` (https:, or http: on loopback only); an HTML answer
// or an error status is refused.
core::Result<std::string, std::string> fetch_markdown_url(const std::string& url);

// The 64-digit content hash, after the PDF is in the cache and recorded.
core::Result<std::string, std::string> generate_url_pdf(const std::filesystem::path& books_root,
                                                        const std::string& embedder_url,
                                                        const std::string& source_url, const std::string& title,
                                                        const std::string& markdown);

}  // namespace orvo::library
