/*
 * Checks when a file stamp counts as settled, that digest text reads back equal, that damaged text
 * is refused as a whole, and that lookups need both name and stamp to match. The digest tests work
 * purely in memory with made-up stamps. The damage cases start from one good text and change a
 * single spot, so the lengths and counts spelled out in them must follow the text format.
 */
#include "library/books/tag_digest.hpp"

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::library {
namespace {

// Gives each n a stamp of its own, with a negative change time so that signed numbers are covered:
// stamp(2) is device 2049, inode 2, size 302, times 2000000014 and -2.
FileStamp stamp(std::int64_t n) { return FileStamp{2049, static_cast<ino_t>(n), 300 + n, n * 1000000007, -n}; }

// A stamp is kept only once both of its times are more than a second old.
TEST(FileStampTest, SettledOnlyWhenBothTimesAreOverASecondOld) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t t = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  constexpr std::int64_t kSecond = 1000000000;
  struct Case {
    std::int64_t mtime, ctime;
    bool settled;
  };
  // The clock moves on between taking `t` and calling settled(), so the recent times are only a
  // fifth of a second old, leaving 0.8 seconds before they would settle. Times an hour ahead, as
  // after a clock change, are unsettled too.
  const Case cases[] = {
      {t - 5 * kSecond, t - 5 * kSecond, true},
      {t - 5 * kSecond, t - kSecond / 5, false},
      {t - kSecond / 5, t - 5 * kSecond, false},
      {t + 3600 * kSecond, t - 5 * kSecond, false},
      {t - 5 * kSecond, t + 3600 * kSecond, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((FileStamp{1, 2, 3, c.mtime, c.ctime}.settled()), c.settled) << c.mtime - t << " " << c.ctime - t;
  }
}

TEST(TagDigestTest, TextReadsBackAsWritten) {
  // The odd tags imitate the format's own marks: "12:34" looks like a counted string, "end\n" like
  // the closing line, and others hold the space and newline that separate fields. Only reading by
  // byte count brings them back whole.
  const std::vector<TagDigest> cases = {
      {},
      {{".ai/intro.toml", stamp(1), {}}},
      {{".ai/a.toml", stamp(1), {"technology", "news"}},
       {".ai/b b.toml", stamp(2), {"", " ", "12:34", "line\nbreak", "tab\there", "end\n", "\xC3\xA9t\xC3\xA9"}},
       {".ai/guide/setup.toml", stamp(3), {"x"}}},
  };
  for (const TagDigest& d : cases) {
    const auto back = parse_tag_digest(tag_digest_text(d));
    ASSERT_TRUE(back.has_value()) << tag_digest_text(d);
    EXPECT_EQ(*back, d);
  }
}

TEST(TagDigestTest, DamagedOrForeignTextIsRefused) {
  const TagDigest d = {{".ai/a.toml", stamp(1), {"technology", "news"}}, {".ai/b.toml", stamp(2), {"legal"}}};
  const std::string good = tag_digest_text(d);
  ASSERT_TRUE(parse_tag_digest(good).has_value());
  // Cut short anywhere: a digest that lost its end holds nothing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_tag_digest(good.substr(0, n)).has_value()) << n;
  }
  // Changes the first match only. `from` must occur in the text, or replace throws on the position
  // find returns.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The writer does not check order, so it can produce these two texts, and the parser has to
  // refuse them.
  const TagDigest out_of_order = {d[1], d[0]};
  const TagDigest repeated = {d[0], d[0]};
  // Each row aims at one check. The bad UTF-8 tag keeps its four bytes, so its count still fits.
  // With three tags announced, the third meets the newline; with one, the second tag stands where
  // the newline belongs. A length of 9 leaves the "y" of "technology" over.
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"another version", replaced("orvo-tag-digest 1", "orvo-tag-digest 2")},
      {"another file", "orvo-stamp export\nend\n"},
      {"out of order", tag_digest_text(out_of_order)},
      {"a file twice", tag_digest_text(repeated)},
      {"not UTF-8", replaced("news", "n\xFFws")},
      {"more tags than the line holds", replaced(" 2 10:.ai/a.toml", " 3 10:.ai/a.toml")},
      {"fewer tags than the line holds", replaced(" 2 10:.ai/a.toml", " 1 10:.ai/a.toml")},
      {"a count beyond the text", replaced(" 2 10:.ai/a.toml", " 99999999999 10:.ai/a.toml")},
      {"a length beyond the text", replaced("10:technology", "99:technology")},
      {"a length short of the tag", replaced("10:technology", "9:technology")},
      {"a negative length", replaced("4:news", "-4:news")},
      {"an empty file name", replaced("10:.ai/a.toml", "0:")},
      {"a number that is not one", replaced("2049 1 ", "2049 x ")},
      {"text after the end", good + "x"},
      {"an empty line", replaced("\n2049 2 ", "\n\n2049 2 ")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_tag_digest(c.text).has_value()) << c.name;
}

TEST(TagDigestTest, AnEntryIsFoundOnlyUnderItsStamp) {
  const TagDigest d = {{".ai/a.toml", stamp(1), {"x"}}, {".ai/b.toml", stamp(2), {"y"}}, {".ai/c.toml", stamp(3), {}}};
  // One nanosecond or another inode is enough to make the entry unusable, as for a file rewritten
  // in place or replaced by rename.
  FileStamp touched = stamp(2);
  touched.mtime_ns += 1;
  FileStamp moved = stamp(2);
  moved.ino += 1;
  // The expected values are addresses, so a hit must be the digest's own entry. ".ai/" sorts
  // before the first entry and is asked with that entry's stamp, so only the name comparison
  // refuses it; ".ai/d.toml" runs past the last one.
  const struct {
    std::string file;
    FileStamp stamp;
    const TagDigestEntry* expected;
  } cases[] = {
      {".ai/a.toml", stamp(1), &d[0]},   {".ai/b.toml", stamp(2), &d[1]}, {".ai/c.toml", stamp(3), &d[2]},
      {".ai/b.toml", touched, nullptr},  {".ai/b.toml", moved, nullptr},  {".ai/b.toml", stamp(1), nullptr},
      {".ai/d.toml", stamp(2), nullptr}, {".ai/", stamp(1), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find_tag_digest_entry(d, c.file, c.stamp), c.expected) << c.file;
}

}  // namespace
}  // namespace orvo::library
