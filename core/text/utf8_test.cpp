#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(Utf8, FaultsAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\xc3\x28", false, "\xef\xbf\xbd("},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98", false, "\xef\xbf\xbd"},                           // truncated
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                   // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(find_utf8_fault("ab\xff")->valid_up_to, 2u);
}

// Long ASCII runs are skipped a word at a time: a fault or a valid sequence
// at any offset, on a word boundary or across one, is still seen where it is.
TEST(Utf8, FaultsFoundAtEveryOffsetOfALongText) {
  const std::string ascii(24, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    std::string bad = ascii;
    bad.insert(at, "\xff");
    ASSERT_TRUE(find_utf8_fault(bad)) << at;
    EXPECT_EQ(find_utf8_fault(bad)->valid_up_to, at);
    std::string truncated = ascii.substr(0, at) + "\xe2\x82";
    ASSERT_TRUE(find_utf8_fault(truncated)) << at;
    EXPECT_EQ(find_utf8_fault(truncated)->valid_up_to, at);
    std::string good = ascii;
    good.insert(at, "\xe2\x82\xac");  // three bytes, across a word boundary for most offsets
    EXPECT_FALSE(find_utf8_fault(good)) << at;
  }
}

TEST(Utf8, QuoteDebug) {
  EXPECT_EQ(quote_debug("ok"), "\"ok\"");
  EXPECT_EQ(quote_debug("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  EXPECT_EQ(quote_debug(std::string("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_EQ(quote_debug("\xc3\xa9"), "\"\xc3\xa9\"");
}

}  // namespace
}  // namespace orvo::core
