/*
 * Checks the catalogue in two ways: by rules that hold for all models, and by whole rows written
 * out as literals. The first test walks the list of models, looks each one up again by its id, and
 * compares it with the price table that pricing.hpp parses. The second picks single models and
 * flattens their provider lists to text, so that fallback order, provider model ids and the
 * presence of a price are compared in one string.
 */
#include "ai/model_catalogue.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ai/pricing.hpp"

namespace orvo::ai {
namespace {

TEST(ModelCatalogue, InvariantsOverAllModels) {
  // Sets drop duplicates, so their sizes at the end prove that no two models share an id or a
  // display name.
  std::set<std::string_view> ids, names;
  const PricingConfig table = load_pricing_config();
  ASSERT_EQ(table.models.size(), Model::kCount);
  for (Model m : Model::all()) {
    ids.insert(m.id());
    names.insert(m.display_name());
    EXPECT_EQ(Model::from_id(m.id()), m);
    ModelInfo info = model_info(m);
    EXPECT_EQ(info.model, m);
    EXPECT_FALSE(info.description.empty());
    // Stops the test rather than going on, because providers[0] is read further down and an empty
    // list has no such element.
    ASSERT_GE(info.providers.size(), 1u);
    ASSERT_LE(info.providers.size(), 3u);
    std::set<Provider> seen;
    for (std::size_t i = 0; i < info.providers.size(); ++i) {
      // The second member is false when the provider was already in the set, so a provider may
      // stand only once in a model's fallback list.
      EXPECT_TRUE(seen.insert(info.providers[i].provider).second) << m.id();
      if (i > 0) {
        // Only the first entry may carry a price; the fallbacks after it must have none.
        EXPECT_FALSE(info.providers[i].pricing) << m.id();
      }
    }
    auto row = table.models.find(m.id());
    ASSERT_NE(row, table.models.end()) << m.id();
    // The catalogue holds floats and the table doubles. The table value is narrowed first, since
    // 0.59 as a double differs from 0.59 as a float.
    if (const auto& p = info.providers[0].pricing) {
      EXPECT_EQ(p->input, static_cast<float>(row->second.input)) << m.id();
      EXPECT_EQ(p->output, static_cast<float>(row->second.output)) << m.id();
    }
  }
  EXPECT_EQ(ids.size(), Model::kCount);
  EXPECT_EQ(names.size(), Model::kCount);
}

std::string providers_of(Model m) {
  std::string out;
  for (const auto& p : model_info(m).providers) {
    if (!out.empty()) out += "; ";
    out += std::string(provider_name(p.provider)) + " " + std::string(p.model_id);
    // A trailing " $" marks an entry that carries a price, as in "Groq x $; OpenRouter y".
    if (p.pricing) out += " $";
  }
  return out;
}

TEST(ModelCatalogue, RowsThatAreEasyToGetWrong) {
  struct Case {
    Model model;
    std::string_view id, name;
    std::uint32_t window;
    std::string providers;
  };
  const Case cases[] = {
      {Model::Llama33_70b, "llama3.3-70b", "Llama 3.3 70B", 131072,
       "Groq llama-3.3-70b-versatile $; SambaNova Meta-Llama-3.3-70B-Instruct; OpenRouter "
       "meta-llama/llama-3.3-70b-instruct"},
      {Model::Qwen25Coder32b, "qwen2.5-coder-32b", "Qwen 2.5 Coder 32B", 32000,
       "SambaNova Qwen2.5-Coder-32B-Instruct; OpenRouter qwen/qwen-2.5-coder-32b-instruct"},
      {Model::Mixtral8x7b, "mixtral-8x7b", "Mixtral 8x7B", 32000, "OpenRouter mistralai/mixtral-8x7b-instruct"},
      {Model::NemotronSuper120b, "nemotron-super-120b", "Nemotron 3 Super 120B", 131072,
       "DeepInfra nvidia/NVIDIA-Nemotron-3-Super-120B-A12B $; OpenRouter nvidia/nemotron-3-super-120b-a12b:free"},
      {Model::GptOss120b, "gpt-oss-120b", "GPT-OSS 120B", 131072,
       "Groq openai/gpt-oss-120b $; SambaNova gpt-oss-120b; OpenRouter openai/gpt-oss-120b"},
      {Model::Gemini31FlashImagePreview, "gemini-3.1-flash-image-preview", "Gemini 3.1 Flash Image Preview", 65536,
       "OpenRouter google/gemini-3.1-flash-image-preview $"},
      {Model::Gemini3ProPreview, "gemini-3-pro-preview", "Gemini 3 Pro Preview", 1000000,
       "OpenRouter google/gemini-3.1-pro-preview $"},
      {Model::ClaudeOpus4, "claude-opus-4", "Claude Opus 4.6", 200000, "OpenRouter anthropic/claude-opus-4-6 $"},
      {Model::ClaudeSonnet4, "claude-sonnet-4", "Claude Sonnet 4.5", 200000,
       "OpenRouter anthropic/claude-sonnet-4.5 $"},
      {Model::Gemini31FlashLitePreview, "gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", 1000000,
       "OpenRouter google/gemini-3.1-flash-lite-preview $"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.id(), c.id);
    EXPECT_EQ(c.model.display_name(), c.name);
    EXPECT_EQ(model_info(c.model).context_window, c.window) << c.id;
    EXPECT_EQ(providers_of(c.model), c.providers);
  }
  // Models whose first provider has no price; the comparison with the table in the test above
  // passes over them.
  for (Model m : {Model::Llama31_70b, Model::Qwen25Coder32b, Model::DeepSeekCoderV25, Model::DeepSeekV3,
                  Model::Llama31_405b, Model::Mixtral8x7b, Model::Llama32_90bVision, Model::Llama32_11bVision,
                  Model::NemotronNano30b})
    EXPECT_FALSE(model_info(m).providers[0].pricing) << m.id();
  EXPECT_EQ(model_info(Model::GptOss20b).providers[0].pricing->input, 0.075f);
  // Values count from 0, so the last of the 28 models is 27.
  EXPECT_EQ(static_cast<int>(Model(Model::Gemini31FlashLitePreview).value()), 27);
}

}  // namespace
}  // namespace orvo::ai
