/*
 * Checks case mappings, above all those where one character becomes two or three, and that
 * upper_case_first leaves the rest alone.
 */
#include "core/text/case.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(CaseTest, UpperCaseFirstUsesTheFullMapping) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"research", "Research"},
      {"Research", "Research"},
      {"7seas", "7seas"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},      // été -> Été
      {"\xC3\x9F" "e", "SSe"},                          // ße -> SSe
      {"\xC5\x89x", "\xCA\xBCNx"},                      // ŉx -> ʼNx
      {"\xEF\xAC\x83x", "FFIx"},                        // ﬃx: three characters
  };
  for (const Case& c : cases) EXPECT_EQ(upper_case_first(c.in), c.want) << c.in;
}

TEST(CaseTest, LowerAndUpperCaseWholeTexts) {
  // The literals are split because a hex escape takes in every hex digit that follows, and "e" and
  // "B" are hex digits.
  EXPECT_EQ(upper_case("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(lower_case("\xC3\x9C" "BER"), "\xC3\xBC" "ber");
}

}  // namespace
}  // namespace orvo::core
