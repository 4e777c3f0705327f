/*
 * Checks that known byte strings and their texts convert both ways, and that near misses of a
 * valid text are refused.
 */
#include "core/text/base64url.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(Base64Url, RoundTripsWithoutPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"/a/b", "L2EvYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two characters that differ from plain base64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Url, RefusesAnythingButTheOneEncoding) {
  // Padding, a lone last character, non-zero left-over bits ("Zh" against "Zg"), the plain base64
  // characters and a space.
  for (const char* text : {"L2EvYg==", "Zg=", "Z", "Zm9vY", "Zh", "Zm9+", "Zm9/", "Zm 9"}) {
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
}

}  // namespace
}  // namespace orvo::core
