/*
 * Tests the order of the pricing rules, the contents of the built-in table and the forms of TOML
 * the parser accepts. Each rule is a row of a case table, with the model or the text printed on
 * failure.
 */
#include "ai/pricing.hpp"

#include <gtest/gtest.h>

namespace orvo::ai {
namespace {

Usage tokens(std::uint32_t p, std::uint32_t c, std::optional<double> cost = std::nullopt) {
  return Usage{p, c, p + c, cost};
}

TEST(CallCost, RulesInOrder) {
  struct Case {
    const char* model;
    std::optional<Usage> usage;
    std::optional<double> audio;
    double cost;
  };
  // The rows cover a reported cost beating both tokens and audio, then audio, then the table. The
  // last three show that the look-up is exact: other case, a leading space or the display name
  // find no price and cost 0.
  const Case cases[] = {
      {"llama3.3-70b", tokens(1000, 500), {}, 0.001 * 0.59 + 0.0005 * 0.79},
      {"llama3.3-70b", tokens(1000, 500, 0.0), {}, 0.0},
      {"llama3.3-70b", tokens(1000, 500, 0.42), 90.0, 0.42},
      {"Whisper Large V3 Turbo", std::nullopt, 90.0, 0.025},
      {"Whisper Large V3 Turbo", std::nullopt, std::nullopt, 0.0},
      {"llama3.3-70b", std::nullopt, std::nullopt, 0.0},
      {"gpt-oss-20b", tokens(2000000, 0), {}, 0.15},
      {"claude-opus-4", tokens(0, 1000000), {}, 75.0},
      {"LLAMA3.3-70B", tokens(1000, 500), {}, 0.0},
      {" llama3.3-70b", tokens(1000, 500), {}, 0.0},
      {"Llama 3.3 70B", tokens(1000, 500), {}, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(call_cost(c.model, c.usage, c.audio), c.cost) << c.model;
  // Holds because rows with neither a reported cost nor audio have made call_cost load the table
  // by now.
  EXPECT_TRUE(pricing_config_loaded());
}

TEST(PricingText, BuiltInTableReads) {
  const std::string_view text = builtin_pricing_text();
  EXPECT_EQ(text.substr(0, 32), "# AI Model Pricing Configuration");
  EXPECT_EQ(text.back(), '\n');
  const PricingConfig table = load_pricing_config();
  ASSERT_EQ(table.models.size(), 28u);
  // Exact comparison works, as the literal and the parsed text round to the same double.
  EXPECT_EQ(table.models.at("gpt-oss-20b").input, 0.075);
  EXPECT_EQ(table.models.at("llama3.1-405b").output, 10.0);
  EXPECT_EQ(table.models.at("deepseek-v3").output, 1.10);
}

TEST(PricingText, ReadingRules) {
  struct Case {
    const char* text;
    std::size_t models;
  };
  // The expected count is 0 both for a text that fails to parse and for one without usable rows,
  // since the parser reports neither apart.
  const Case cases[] = {
      {"[models]\na = { input = 1, output = 2.5 }\n", 1},
      {"[models]\na = [1, 2, \"ignored\"]\n", 1},
      {"[models]\na = [1]\n", 0},
      {"[models]\na = { input = \"1\", output = 2 }\n", 0},
      {"[models]\na = { input = 1 }\n", 0},
      {"[models]\na = { input = 1, output = 2, note = \"x\" }\nb = { output = 1, input = 2 }\n", 2},
      {"other = 1\n[models]\n", 0},
      {"models = 5\n", 0},
      {"[models]\na = { input = 1, output = 2 }\na = { input = 1, output = 2 }\n", 0},
      {"[models\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pricing_config(c.text).models.size(), c.models) << c.text;
  EXPECT_EQ(parse_pricing_config("[models]\na = { input = 1, output = 2.5 }\n").models.at("a").output, 2.5);
}

}  // namespace
}  // namespace orvo::ai
