/*
 * Pins the HTML text of the page template: the closing fragment by size and excerpts, the table of
 * contents by its full text, and the head by the fragments it must or must not hold. Heads are
 * built with an explicit network base, so their result does not depend on ORVO_BOOKS_CDN_URL. No
 * browser takes part; the returned strings are the whole evidence.
 */
#include "library/pdf/page_template.hpp"

#include <gtest/gtest.h>

namespace orvo::library {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(PageEndHtml, ExactClosingText) {
  // The size catches an added or lost byte anywhere in the text, while the checks below cover only
  // its start, its end and one line between.
  EXPECT_EQ(PAGE_END_HTML.size(), 444u);
  EXPECT_EQ(PAGE_END_HTML.substr(0, 30), "\n        </div>\n    </div>\n   ");
  EXPECT_TRUE(PAGE_END_HTML.ends_with("    </script>\n</body>\n</html>"));
  EXPECT_TRUE(contains(std::string(PAGE_END_HTML), "                nodeSpacing: 50,\n"));
}

TEST(HtmlHead, ThemeIsDarkOnlyForExactlyDark) {
  struct Case {
    std::string style;
    bool dark;
  } cases[] = {{"dark", true}, {"Dark", false}, {"light", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string head = html_head_with_theme("T", std::nullopt, c.style, "");
    // The two backgrounds are checked as opposites, so a head carrying both themes or neither
    // fails for every style.
    EXPECT_EQ(contains(head, "background-color: #1a1a2e;"), c.dark) << c.style;
    EXPECT_EQ(contains(head, "html { background-color: #ffffff; }"), !c.dark) << c.style;
    // render_toc receives the style separately from the head, so its link colour has to follow the
    // same rule.
    const std::string toc = render_toc({{"A", "1.", "section-1-0-0-0", 1}}, c.style, false);
    EXPECT_EQ(contains(toc, c.dark ? "color: #a8d4ff;" : "color: #0d6efd;"), true) << c.style;
  }
  const std::string dark = html_head_with_theme("T", std::nullopt, "dark", "");
  EXPECT_TRUE(contains(dark, "background-color: #2d2d4440 !important;"));
  EXPECT_TRUE(contains(dark, "border-left: 4px solid #6c757d;"));
}

TEST(HtmlHead, TitlePageAuthorAndEscaping) {
  const std::string without = html_head_with_theme("a<b&c", std::nullopt, "light", "");
  EXPECT_TRUE(contains(without, "<title>a&lt;b&amp;c</title>"));
  // "&" must be escaped before "<": the other order would turn "a<b&c" into "a&amp;lt;b&amp;c".
  EXPECT_TRUE(contains(without, "<div class=\"title-page\">\n        <h1>a&lt;b&amp;c</h1>\n    </div>"));
  EXPECT_FALSE(contains(without, "class=\"author\">"));
  // The head ends inside an open div, so body fragments follow directly; PAGE_END_HTML begins by
  // closing it.
  EXPECT_TRUE(without.ends_with("<div class=\"content\">\n"));
  const std::string with = html_head_with_theme("T", std::string("Ann & <Bo>"), "light", "");
  EXPECT_TRUE(contains(with, "<p class=\"author\">By Ann &amp; &lt;Bo&gt;</p>"));
}

TEST(HtmlHead, NetworkAssetsOnlyWithABaseAndAlwaysWithIntegrity) {
  const std::string offline = html_head_with_theme("T", std::nullopt, "light", "");
  EXPECT_FALSE(contains(offline, "<link"));
  EXPECT_FALSE(contains(offline, "<script"));
  EXPECT_TRUE(contains(offline, "img-src data: https:; style-src 'unsafe-inline'; script-src 'unsafe-inline';"));
  const std::string online = html_head_with_theme("T", std::nullopt, "light", "https://cdn.example");
  // The match stops at "sha384-", so the presence of an integrity value is checked but not the
  // digest itself.
  EXPECT_TRUE(contains(online,
                       "<link href=\"https://cdn.example/npm/bootstrap@5.3.2/dist/css/bootstrap.min.css\" "
                       "rel=\"stylesheet\" integrity=\"sha384-"));
  EXPECT_TRUE(contains(online, "<script src=\"https://cdn.example/npm/mermaid@10."));
  EXPECT_TRUE(contains(online, "script-src 'unsafe-inline' https://cdn.example;"));
}

TEST(RenderToc, EntriesAndNumbering) {
  // No entries give no text at all, not even the heading or its page break.
  EXPECT_EQ(render_toc({}, "light", true), "");
  const std::vector<TocEntry> entries = {{"Intro", "1.", "section-1-0-0-0", 1},
                                         {"Scope & aims", "2.1.", "section-2-1-0-0", 2}};
  const std::string numbered = render_toc(entries, "light", true);
  // The last field of an entry sets the look: level 1 has margin 0px, weight 600 and 12pt, level 2
  // has 20px, 400 and 11pt.
  EXPECT_EQ(numbered,
            "<div class=\"toc\" style=\"padding: 20px 0; page-break-after: always;\">\n"
            "<h1 style=\"border-bottom: none; page-break-before: avoid;\">Table of Contents</h1>\n"
            "<nav style=\"margin-top: 20px;\">\n"
            "<div style=\"margin-left: 0px; margin-bottom: 8px;\">\n<a href=\"#section-1-0-0-0\" style=\"text-decoration: "
            "none; color: #0d6efd; font-weight: 600; font-size: 12pt;\">\n1. Intro\n</a>\n</div>\n"
            "<div style=\"margin-left: 20px; margin-bottom: 8px;\">\n<a href=\"#section-2-1-0-0\" style=\"text-decoration: "
            "none; color: #0d6efd; font-weight: 400; font-size: 11pt;\">\n2.1. Scope &amp; aims\n</a>\n</div>\n"
            "</nav>\n</div>\n");
  const std::string plain = render_toc(entries, "light", false);
  EXPECT_TRUE(contains(plain, "\nScope &amp; aims\n"));
  // The anchor writes the number with hyphens, "section-2-1-0-0", so this search can only hit a
  // printed number.
  EXPECT_FALSE(contains(plain, "2.1."));
}

}  // namespace
}  // namespace orvo::library
