/*
 * Checks the split against whole expected results and the lookup against one small block. The rows
 * cover both closing markers, CRLF line ends, a byte order mark, a closing marker with no newline
 * and a block with no lines.
 */
#include "core/text/front_matter.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(FrontMatter, SplitsOnlyAClosedLeadingBlock) {
  struct Case {
    std::string_view text;
    // Tells an empty block ("---" twice) from none at all, as `block` is empty in both.
    bool present;
    std::string_view block;
    std::string_view body;
  };
  const Case cases[] = {
      {"---\ntitle: npm-install\nsection: 1\n---\n\n### Synopsis\n", true, "title: npm-install\nsection: 1\n",
       "\n### Synopsis\n"},
      {"---\r\ntitle: x\r\n...\r\nbody", true, "title: x\r\n", "body"},
      {"\xEF\xBB\xBF---\ntitle: x\n---\nbody", true, "title: x\n", "body"},
      {"---\ntitle: x\n---", true, "title: x\n", ""},
      {"---\n---\nbody", true, "", "body"},
      // A rule or an unclosed opening line is text, kept whole.
      {"---\nno end here\n", false, "", "---\nno end here\n"},
      {"# Title\n---\nx: y\n---\n", false, "", "# Title\n---\nx: y\n---\n"},
      {"----\ntitle: x\n---\n", false, "", "----\ntitle: x\n---\n"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const FrontMatter fm = split_front_matter(c.text);
    EXPECT_EQ(fm.present, c.present) << c.text;
    EXPECT_EQ(fm.block, c.block) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(FrontMatter, ReadsTopLevelValues) {
  // The indented `title` is not at the top level, and `empty` has a colon but no value.
  const std::string_view block = "title: \"npm install\"\nsection: 1\nnested:\n  title: inner\nempty:\nq: 'one'\n";
  EXPECT_EQ(front_matter_value(block, "title"), "npm install");
  EXPECT_EQ(front_matter_value(block, "section"), "1");
  EXPECT_EQ(front_matter_value(block, "q"), "one");
  EXPECT_EQ(front_matter_value(block, "empty"), std::nullopt);
  EXPECT_EQ(front_matter_value(block, "missing"), std::nullopt);
  // The start of a key is no match: the character after "tit" is "l", not a colon.
  EXPECT_EQ(front_matter_value(block, "tit"), std::nullopt);
}

}  // namespace
}  // namespace orvo::core
