#include "peers/embedder/sentence_tokenizer.hpp"

#include <gtest/gtest.h>

namespace orvo::peers {
namespace {

// A vocabulary small enough to work out by hand: ids 0-5 reserved, then
// pieces whose scores decide between the ways of covering a text.
constexpr const char* kVocabulary = R"([
  ["<unk>", 0], ["<s>", 0], ["</s>", 0], ["x1", 0], ["x2", 0], ["x3", null],
  ["\u2581", -2.0],
  ["\u2581the", -1.0],
  ["\u2581th", -1.5],
  ["e", -1.5],
  ["\u2581cat", -2.0],
  ["\u2581ca", -0.5],
  ["t", -0.5],
  ["s", -3.0],
  ["fi", -1.0],
  ["\u2581five", -1.0],
  ["\u00e9", -2.0],
  ["\u2581caf", -2.0],
  ["<s>x", null]
])";

TEST(SentenceTokenizerTest, HighestScoringCover) {
  auto t = SentenceTokenizer::from_vocabulary(kVocabulary);
  ASSERT_TRUE(t.ok()) << t.error();
  struct Case {
    const char* text;
    std::vector<std::int32_t> ids;
  };
  const Case cases[] = {
      // "▁the" (-1) beats "▁th"+"e" (-3).
      {"the", {7}},
      // "▁ca"+"t" (-1) beats "▁cat" (-2).
      {"cat", {11, 12}},
      {"the cat", {7, 11, 12}},
      {"cats", {11, 12, 13}},
      // Repeated spaces each become a "▁" of their own.
      {"the  cat", {7, 6, 11, 12}},
      {" the", {6, 7}},
      // NFKC folds the ligature "ﬁ" into "fi", and composes "e" + U+0301
      // into "é".
      {"\xef\xac\x81ve", {15}},
      // An unknown code point scores 0, so "▁ca" + "f" (unknown) + "é"
      // (-2.5) beats "▁caf" + "é" (-4).
      {"cafe\xcc\x81", {11, 0, 16}},
      // No piece starts with "q" or with any CJK character: each run of
      // unknown code points is one unknown token.
      {"the qq cat", {7, 6, 0, 11, 12}},
      {"\xe6\x97\xa5\xe6\x9c\xac", {6, 0}},
      {"the \xf0\x9f\x98\x80\xf0\x9f\x98\x80", {7, 6, 0}},
      // Reserved pieces are never matched, even when the text spells them.
      {"<s>", {6, 0, 13, 0}},
      {"", {}},
      {" ", {6, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.value().encode(c.text), c.ids) << c.text;
  }
}

TEST(SentenceTokenizerTest, RefusesMalformedVocabularies) {
  const char* bad[] = {
      "{}",
      R"([["a", 0]])",
      R"([["<unk>",0],["<s>",0],["</s>",0],["x1",0],["x2",0],["x3",0],["a"]])",
      R"([["<unk>",0],["<s>",0],["</s>",0],["x1",0],["x2",0],["x3",0],["a","high"]])",
      R"([["<unk>",0],["<s>",0],["</s>",0],["x1",0],["x2",0],["x3",0],["",-1]])",
      "not json",
  };
  for (const char* v : bad) EXPECT_FALSE(SentenceTokenizer::from_vocabulary(v).ok()) << v;
}

}  // namespace
}  // namespace orvo::peers
