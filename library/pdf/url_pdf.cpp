/*
 * Turns a Markdown document on the web into a cached PDF. A caller fetches the text, points its
 * relative image links at the source, derives a title and passes both to generate_url_pdf, the
 * order the test follows. That last step names the PDF by a hash of text and title, renders it if
 * the cache lacks it, and adds the hash to the URL's version list. The functions keep no state
 * between calls; what lasts is the cache file and the records behind the embedder URL.
 */
#include "library/pdf/url_pdf.hpp"

#include <re2/re2.h>

#include "ai/https_client.hpp"
#include "core/hash/hash.hpp"
#include "library/doctree/text.hpp"
#include "library/pdf/markdown_html.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/pdf_store.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

bool is_absolute_source(std::string_view dest) {
  return dest.starts_with("http://") || dest.starts_with("https://") || dest.starts_with("data:");
}

// The media type without parameters, lower-cased.
std::string media_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. Trimming comes last, so
  // "Text/HTML ; charset=utf-8" ends as "text/html".
  std::string t(content_type.substr(0, content_type.find(';')));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(trim_unicode(t));
}

}  // namespace

std::string rewrite_markdown_image_links(std::string_view markdown, std::string_view base_url) {
  // Group 1 is the alt text, group 2 all up to the next ')', an optional "T" title included. The
  // '+' wants at least one character, so "![x]()" is left alone.
  static const RE2 kImage(R"(!\[([^\]]*)\]\(([^)]+)\))");
  std::string out;
  out.reserve(markdown.size());
  std::size_t pos = 0;
  re2::StringPiece groups[3];
  const re2::StringPiece text(markdown.data(), markdown.size());
  while (pos <= markdown.size() && kImage.Match(text, pos, markdown.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into the buffer of `markdown`, so subtracting pointers gives the offset of
    // the match.
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - markdown.data());
    const std::size_t end = start + groups[0].size();
    out.append(markdown.substr(pos, start - pos));
    std::string_view dest(groups[2].data(), groups[2].size());
    if (is_absolute_source(dest)) {
      out.append(groups[0].data(), groups[0].size());
    } else {
      while (dest.starts_with("./")) dest.remove_prefix(2);
      out += "![";
      out.append(groups[1].data(), groups[1].size());
      out += "](";
      out += base_url;
      out += dest;
      out += ')';
    }
    // A match is at least six characters long, so `pos` moves forward on every turn and the loop
    // ends.
    pos = end;
  }
  if (pos < markdown.size()) out.append(markdown.substr(pos));
  return out;
}

std::string markdown_title(std::string_view line) {
  while (line.starts_with("# ")) line.remove_prefix(2);
  return std::string(line);
}

std::string title_for_markdown(std::string_view markdown, std::string_view source_url) {
  // The parsed document's heading, so a "# " line inside a code block is
  // never taken for one.
  if (auto line = first_heading_line(markdown, 1)) {
    // A "#" with nothing after it is an empty heading.
    const bool empty = line->starts_with('#') && trim_unicode(line->substr(1)).empty();
    // The flag is needed because a bare "#" has no "# " prefix to strip: markdown_title would
    // return "#" and it would pass for a title.
    if (std::string title = markdown_title(*line); !empty && !title.empty()) return title;
  }
  std::string_view path = source_url.substr(0, source_url.find_first_of("?#"));
  while (path.ends_with("/")) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // With trailing slashes gone, the last segment is empty only when nothing is left of the path.
  return std::string(last.empty() ? source_url : last);
}

Result<std::string, std::string> fetch_markdown_url(const std::string& url) {
  ai::HttpsRequest request;
  request.url = url;
  request.get = true;
  request.timeout_secs = 60;
  request.error_status_is_failure = true;
  auto answer = ai::https_post(request);
  // The whole message goes through redaction, because the client's own text is joined to the URL
  // here.
  if (!answer.ok()) return Err{os::redact_url_credentials("Failed to fetch " + url + ": " + answer.error().text)};
  if (media_type(answer->content_type) == "text/html") {
    return Err{"The URL returned an HTML page, not Markdown: " + os::redact_url_credentials(url)};
  }
  return std::move(answer->body);
}

Result<std::string, std::string> generate_url_pdf(const fs::path& books_root, const std::string& embedder_url,
                                                  const std::string& source_url, const std::string& title,
                                                  const std::string& markdown) {
  core::Sha256 hasher;
  hasher.update(markdown);
  hasher.update(title);
  const auto digest = hasher.finish();
  const std::string hash = core::to_hex(digest);
  const fs::path pdf = pdf_cache_dir(books_root) / ("url_" + hash + ".pdf");
  std::error_code ec;
  // With the error_code overload a failed lookup counts as absent, which leads to a rendering and
  // not to an exception.
  if (!fs::exists(pdf, ec)) {
    auto printed = generate_page_pdf(markdown, {pdf.string(), std::string("dark"), std::nullopt, title});
    if (!printed.ok()) {
      const LibError& e = printed.error();
      return Err{"PDF generation failed: " + (e.kind == LibError::Kind::PdfGeneration ? e.text : e.to_string())};
    }
    // The listing of URL PDFs shows this to every client of the socket.
    const PdfMeta meta{std::nullopt, os::redact_url_credentials(source_url), "dark", title, std::nullopt, "url"};
    // Reached only after a successful print, so a failed rendering leaves neither snapshot nor
    // version entry.
    store_pdf_snapshot(embedder_url, hash, markdown, meta.to_json());
  }
  // Runs for cached PDFs too: when two URLs serve the same text under the same title, they share
  // one file and each still lists it.
  append_pdf_version(embedder_url, pdf_versions_key_for_url(source_url), hash);
  return hash;
}

}  // namespace orvo::library
