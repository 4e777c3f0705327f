/*
 * Builds the HTML that surrounds a page's rendered content. A document is put together in a fixed
 * order: the head with its title page, an optional table of contents, the content, then
 * PAGE_END_HTML, which closes the elements the head leaves open. The style string selects the
 * palette for the head and the link colour for the contents list. The CDN base, read once per
 * process unless the caller passes one, decides both which network assets are linked and what the
 * page's security policy admits.
 */
#include "library/pdf/page_template.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace orvo::library {
namespace {

// Values are positional and must follow the member order of Theme. Keep them as six-digit hex: the
// stylesheet appends two alpha digits to some of them, so "#f8f9fa" followed by 40 becomes
// "#f8f9fa40", about a quarter opaque. A short form or a colour name would make those rules
// invalid.
constexpr Theme kLight{"#ffffff", "#212529", "#1a1a2e", "#1a1a2e", "#dee2e6", "#f8f9fa", "#d63384", "#0d6efd"};
constexpr Theme kDark{"#1a1a2e", "#e0e0e0", "#ffffff", "#ffffff", "#404060", "#2d2d44", "#a8d4ff", "#6c757d"};

// Exact releases, so the integrity digests below stay true.
constexpr std::string_view kBootstrapPath = "/npm/bootstrap@5.3.2/dist/css/bootstrap.min.css";
// Path and digest must change together. The browser discards a stylesheet whose bytes don't match,
// and the page would then print without it; a mirror set as the CDN base therefore has to serve
// identical files.
constexpr std::string_view kBootstrapIntegrity =
    "sha384-T3c6CoIi6uLrA9TneNEoa7RxnatzjcDSCmG1MXxSR1GAsXEV/Dwwykc2MPK8M2HN";
constexpr std::string_view kMermaidPath = "/npm/mermaid@10.9.1/dist/mermaid.min.js";
constexpr std::string_view kMermaidIntegrity =
    "sha384-WmdflGW9aGfoBdHc4rRyWzYuAjEmDwMdGdiPNacbwfGKxBW/SO6guzuQ76qjnSlr";

// This is a fmt format string: doubled braces come out as single CSS braces, while a name in
// single braces is replaced by a theme colour, so new rules need their braces doubled. The title
// page is 100vh minus 30mm high to allow for the 15mm page margins at top and bottom. Each h1
// starts a new page except the first among its siblings, which would otherwise leave a blank page
// after the title page.
constexpr std::string_view kStyleTemplate = R"(    <style>
        @page {{ size: A4; margin: 15mm; background-color: {bg}; }}
        * {{ -webkit-print-color-adjust: exact !important; print-color-adjust: exact !important; }}
        html {{ background-color: {bg}; }}
        body {{ font-family: 'Segoe UI', system-ui, -apple-system, sans-serif; font-size: 11pt; line-height: 1.6; color: {text}; background-color: {bg}; padding: 0; margin: 0; min-height: 100vh; }}
        .container {{ max-width: 100%; padding: 0; }}
        .title-page {{ display: flex; flex-direction: column; justify-content: center; align-items: center; min-height: calc(100vh - 30mm); background-color: {bg}; color: {title}; text-align: center; page-break-after: always; padding: 40px; }}
        .title-page h1 {{ font-size: 42pt; font-weight: 700; margin-bottom: 20px; color: {title}; }}
        .title-page .author {{ font-size: 18pt; opacity: 0.9; }}
        h1, h2, h3, h4, h5, h6 {{ color: {heading}; font-weight: 600; margin-top: 1.5em; margin-bottom: 0.5em; }}
        h1 {{ font-size: 24pt; page-break-before: always; padding-top: 20px; border-bottom: 2px solid {border}; padding-bottom: 10px; }}
        h1:first-of-type {{ page-break-before: avoid; }}
        h2 {{ font-size: 18pt; border-bottom: 1px solid {border}; padding-bottom: 5px; }}
        h3 {{ font-size: 14pt; }}
        h4 {{ font-size: 12pt; }}
        h5, h6 {{ font-size: 11pt; }}
        p {{ margin-bottom: 0.8em; text-align: justify; }}
        ul, ol {{ margin-bottom: 1em; padding-left: 2em; }}
        li {{ margin-bottom: 0.3em; }}
        code {{ font-family: 'Consolas', 'Monaco', 'Courier New', monospace; font-size: 9pt; background-color: {surface}; color: {code}; padding: 2px 6px; border-radius: 4px; }}
        pre {{ background-color: {surface}; border: 1px solid {border}; border-radius: 8px; padding: 15px; overflow-x: auto; page-break-inside: avoid; margin: 1em 0; }}
        pre code {{ background: none; padding: 0; font-size: 9pt; color: {text}; }}
        table, .table {{ width: 100%; border-collapse: collapse; margin: 1em 0; page-break-inside: avoid; background-color: {bg} !important; --bs-table-bg: {bg} !important; --bs-table-striped-bg: {surface} !important; }}
        table th, table td, .table th, .table td, .table > thead > tr > th, .table > tbody > tr > td {{ border: 1px solid {border} !important; padding: 8px 12px; text-align: left; background-color: {bg} !important; color: {text} !important; }}
        table th, .table th, .table > thead > tr > th, thead th {{ background-color: {surface} !important; font-weight: 600; color: {text} !important; }}
        table tr:nth-child(even) td, .table tr:nth-child(even) td {{ background-color: {surface}40 !important; }}
        blockquote {{ border-left: 4px solid {accent}; margin: 1em 0; padding: 10px 20px; background-color: {surface}60; font-style: italic; page-break-inside: avoid; }}
        img {{ max-width: 100%; height: auto; display: block; margin: 1em auto; page-break-inside: avoid; border-radius: 8px; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.3); }}
        .img-caption {{ text-align: center; font-size: 9pt; color: {text}99; margin-top: -0.5em; margin-bottom: 1em; }}
        .mermaid {{ display: flex; justify-content: center; margin: 1.5em 0; page-break-inside: avoid; }}
        .page-break {{ page-break-after: always; }}
        .no-break {{ page-break-inside: avoid; }}
        .toc {{ padding-top: 0; }}
        .toc nav {{ column-count: 1; orphans: 3; widows: 3; }}
        .content {{ padding: 20px 0; }}
        @media print {{
            body {{ background-color: {bg} !important; }}
            .title-page {{ background-color: {bg} !important; }}
            a {{ color: {text}; text-decoration: none; }}
            a[href]:after {{ content: none !important; }}
        }}
    </style>
)";

std::string read_cdn_setting() {
  const char* v = std::getenv("ORVO_BOOKS_CDN_URL");
  // Unset and empty differ: unset takes the default, while an empty value stays empty and turns
  // the network assets off. Trailing slashes are then dropped because the asset paths begin with
  // one; a value made only of slashes ends up empty too.
  std::string url = v ? std::string(v) : std::string(kDefaultCdnUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Closes the content and container divs left open by html_head_with_theme. It is appended as it
// stands, not formatted, so its braces are single. The inline script relies on 'unsafe-inline' in
// the policy, and startOnLoad makes diagrams draw without a further call.
const std::string_view PAGE_END_HTML =
    "\n        </div>\n    </div>\n    <script>\n        mermaid.initialize({\n            startOnLoad: true,\n"
    "            theme: 'default',\n            flowchart: {\n                nodeSpacing: 50,\n"
    "                rankSpacing: 50,\n                curve: 'basis',\n                useMaxWidth: true,\n"
    "                padding: 15\n            },\n            sequence: {\n                useMaxWidth: true\n"
    "            }\n        });\n    </script>\n</body>\n</html>";

// Only the exact string "dark" selects the dark palette; "Dark", an empty string or an unknown
// name falls back to light instead of failing. The reference is to a constant with static
// lifetime, so callers may keep it.
const Theme& theme_for_style(std::string_view style) { return style == "dark" ? kDark : kLight; }

const std::string& cdn_base_url() {
  // Initialised on the first call, which the language makes safe across threads; changing the
  // environment variable after that has no effect.
  static const std::string url = read_cdn_setting();
  return url;
}

std::string html_head_with_theme(std::string_view title, const std::optional<std::string>& author,
                                 std::string_view style, std::string_view cdn_url) {
  const Theme& t = theme_for_style(style);
  // Escaped once for all its uses, which are inside attribute values. In the policy below it is
  // added with a leading space to the style, script and font sources; when empty it adds nothing,
  // so only inline styles and scripts and data: fonts remain.
  const std::string cdn = escape_html(cdn_url, true);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  // The printed page may load nothing but inline code, data: or https:
  // images and the two network assets: no local file, no plain http.
  fmt::format_to(std::back_inserter(out),
                 "    <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data: "
                 "https:; style-src 'unsafe-inline'{0}; script-src 'unsafe-inline'{0}; font-src data:{0}\">\n",
                 cdn.empty() ? std::string() : " " + cdn);
  out += "    <title>";
  append_escaped_html(out, title);
  out += "</title>\n";
  // Without a base the policy would block both assets, so their tags are left out as well. The
  // base is joined directly to paths that start with a slash, so a caller passing its own should
  // omit the trailing one. The crossorigin attribute is needed for the integrity check on files
  // from another origin.
  if (!cdn.empty()) {
    fmt::format_to(std::back_inserter(out),
                   "    <link href=\"{0}{1}\" rel=\"stylesheet\" integrity=\"{2}\" crossorigin=\"anonymous\">\n"
                   "    <script src=\"{0}{3}\" integrity=\"{4}\" crossorigin=\"anonymous\"></script>\n",
                   cdn, kBootstrapPath, kBootstrapIntegrity, kMermaidPath, kMermaidIntegrity);
  }
  fmt::format_to(std::back_inserter(out), kStyleTemplate, fmt::arg("bg", t.background_color),
                 fmt::arg("text", t.text_color), fmt::arg("title", t.title_color),
                 fmt::arg("heading", t.heading_color), fmt::arg("border", t.border_color),
                 fmt::arg("surface", t.surface_color), fmt::arg("code", t.code_color),
                 fmt::arg("accent", t.accent_color));
  out += "</head>\n<body>\n    <div class=\"title-page\">\n        <h1>";
  append_escaped_html(out, title);
  out += "</h1>\n";
  // Only an absent author drops the line; an empty string still prints "By ".
  if (author) {
    out += "        <p class=\"author\">By ";
    append_escaped_html(out, *author);
    out += "</p>\n";
  }
  // The container and content divs stay open on purpose, for the caller's content to follow.
  out += "    </div>\n    <div class=\"container\">\n        <div class=\"content\">\n";
  return out;
}

std::string html_head_with_theme(std::string_view title, const std::optional<std::string>& author,
                                 std::string_view style) {
  return html_head_with_theme(title, author, style, cdn_base_url());
}

std::string render_toc(const std::vector<TocEntry>& entries, std::string_view style, bool numbered) {
  // No entries gives an empty string rather than a bare heading, which would take up a page
  // because the block forces a break after itself.
  if (entries.empty()) return {};
  // Set inline on each link, since the stylesheet's print rule would otherwise give links the body
  // text colour.
  const std::string_view link = style == "dark" ? "#a8d4ff" : "#0d6efd";
  std::string out =
      "<div class=\"toc\" style=\"padding: 20px 0; page-break-after: always;\">\n"
      "<h1 style=\"border-bottom: none; page-break-before: avoid;\">Table of Contents</h1>\n"
      "<nav style=\"margin-top: 20px;\">\n";
  for (const auto& e : entries) {
    // Level 1 sits at 0px, level 2 at 20px and level 3 at 40px. The cast keeps the subtraction
    // signed, so a level of 0 gives -20 and does not wrap.
    const long indent = static_cast<long>(e.level) * 20 - 20;
    const bool top = e.level == 1;
    const std::string text = numbered ? e.number + " " + e.title : e.title;
    // The id has to equal the id of the heading in the content for the link to jump there. Number
    // and title are joined first and escaped together as text.
    fmt::format_to(std::back_inserter(out),
                   "<div style=\"margin-left: {}px; margin-bottom: 8px;\">\n<a href=\"#{}\" style=\"text-decoration: "
                   "none; color: {}; font-weight: {}; font-size: {};\">\n{}\n</a>\n</div>\n",
                   indent, escape_html(e.id, true), link, top ? "600" : "400", top ? "12pt" : "11pt",
                   escape_html(text));
  }
  out += "</nav>\n</div>\n";
  return out;
}

}  // namespace orvo::library
