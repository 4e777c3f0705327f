#include "library/doctree/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/text/utf8.hpp"

namespace orvo::library {
namespace {

TEST(NameFix, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"01-Getting-Started.md", "getting_started"},
      {"getting_started.MDX", "getting_started"},
      {"Intro.MDX", "intro"},
      {"docs/Setup Guide.md", "docs_setupguide"},
      {"r1.2-notes", "r12_notes"},
      {"1_2_3", "2_3"},
      {"10-_a", "a"},
      {"-1_b", "1_b"},
      {"a--b", "a_b"},
      {"__x__", "x"},
      {"x.md.md", "xmd"},
      {"x.mdx.md", "xmdx"},
      {"\xC3\x9C" "ber Uns.mdx", "beruns"},  // Über Uns.mdx
      {"2024_", ""},
      {".md", ""},
      {"", ""},
      {"42", "42"},
      {"10-intro", "intro"},
      {"10 intro", "10intro"},
      {"Getting-Started", "getting_started"},
      {"\xC4\xB0stanbul", "istanbul"},  // İ lower-cases to i + combining dot
      {"\xD9\xA3_x", "x"},             // an Arabic-Indic digit prefix is a number prefix
      {"ABC.MD", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_fix(c.in), c.out) << c.in;
}

TEST(LowerCase, FullUnicode) {
  EXPECT_EQ(lower_case("ABC def"), "abc def");
  EXPECT_EQ(lower_case("\xC3\x9C" "BER"), "\xC3\xBC" "ber");       // ÜBER
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");                   // İ -> i̇
  EXPECT_EQ(lower_case("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");    // ΣΑ -> σα
}

// The word-at-a-time check must agree with the byte-wise one wherever the
// first non-ASCII byte falls relative to an eight-byte word.
TEST(ValidUtf8Fast, AgreesWithByteWiseCheck) {
  const std::string samples[] = {
      "",
      "plain ASCII, Mixed Case",
      "\xC4\xB0stanbul",                 // U+0130
      "Stra\xC3\x9F" "e",                // ß
      "\xF0\x9F\x98\x80 emoji",          // four bytes
      "\xE2\x80\xA8",                   // U+2028
      "\xC3",                           // truncated
      "\xC3\x28",                       // bad continuation
      "\xC0\xAF",                       // overlong
      "\xED\xA0\x80",                   // surrogate
      "\xF4\x90\x80\x80",               // above U+10FFFF
      "\x80",                           // lone continuation
      "\xFF",
      std::string("nul\0inside", 10),
  };
  for (const auto& sample : samples) {
    for (std::size_t prefix = 0; prefix <= 70; ++prefix) {
      for (const char* suffix : {"", "abc", "tail of eight+", "a tail longer than a 32-byte block: \xC3\x9F"}) {
        const std::string text = std::string(prefix, 'x') + sample + suffix;
        EXPECT_EQ(is_valid_utf8_fast(text), core::is_valid_utf8(text)) << "prefix " << prefix << " in " << text;
      }
    }
  }
  EXPECT_FALSE(is_valid_utf8_fast(std::string(16, 'a') + "\xC3"));
  EXPECT_TRUE(is_valid_utf8_fast(std::string(15, 'a') + "\xC3\x9F"));
  EXPECT_FALSE(is_valid_utf8_fast(std::string(40, 'a') + "\xED\xA0\x80" + std::string(40, 'b')));
}

TEST(TrimUnicode, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \x0B\x0C", "x"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},  // NBSP, ideographic space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Lines, SplitRules) {
  auto lines = [](std::string_view text) {
    std::vector<std::string> out;
    for_each_line(text, [&](std::string_view l) {
      out.emplace_back(l);
      return true;
    });
    return out;
  };
  EXPECT_EQ(lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines("a\n\nb\r"), (std::vector<std::string>{"a", "", "b\r"}));
  EXPECT_EQ(lines("\n"), (std::vector<std::string>{""}));
  EXPECT_TRUE(lines("").empty());
}

TEST(Extensions, ImageAndFileExtension) {
  for (const char* e : {"png", "JPG", "jpeg", "gif", "svg", "bmp", "ico", "WebP", "tiff"}) {
    EXPECT_TRUE(is_image_extension(e)) << e;
  }
  for (const char* e : {"tif", "", "pdf", "md", "png "}) EXPECT_FALSE(is_image_extension(e)) << e;

  struct Case {
    const char* name;
    bool has;
    const char* ext;
  };
  const Case cases[] = {{"a.md", true, "md"}, {"a.b.PNG", true, "PNG"}, {".hidden", false, ""},
                        {"Makefile", false, ""}, {"notes.", true, ""}, {".a.b", true, "b"}};
  for (const auto& c : cases) {
    const auto e = file_extension(c.name);
    EXPECT_EQ(e.has, c.has) << c.name;
    EXPECT_EQ(e.text, c.ext) << c.name;
  }
}

}  // namespace
}  // namespace orvo::library
