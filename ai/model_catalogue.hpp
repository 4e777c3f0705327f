// The fixed catalogue of the 28 chat models: for each its id (the key of the
// price table and the model text of the usage log), its display name, and
// its providers in fallback order with each provider's own model id.
// Built into the program; pure functions, any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"

namespace orvo::ai {

class Model {
 public:
  // Declaration order is the catalogue order; the value is the model number.
  enum Value : std::uint8_t {
    Llama33_70b,
    Llama31_70b,
    Llama31_8b,
    Llama4Maverick17b,
    Llama4Scout17b,
    Qwen25Coder32b,
    Qwen3_32b,
    DeepSeekCoderV25,
    DeepSeekV3,
    Llama31_405b,
    KimiK2,
    Mixtral8x7b,
    Llama32_90bVision,
    Llama32_11bVision,
    NemotronNano30b,
    NemotronSuper120b,
    GptOss120b,
    GptOss20b,
    Gpt54,
    Gpt54Nano,
    Mercury2,
    Gemini31FlashImagePreview,
    Gemini3ProImagePreview,
    ClaudeOpus4,
    ClaudeSonnet4,
    Gemini3FlashPreview,
    Gemini3ProPreview,
    Gemini31FlashLitePreview,
  };
  static constexpr std::size_t kCount = 28;

  // The default model: the catalogue's first.
  constexpr Model() : v_(Llama33_70b) {}
  constexpr Model(Value v) : v_(v) {}
  constexpr Value value() const { return v_; }
  constexpr auto operator<=>(const Model&) const = default;

  // "llama3.3-70b", ...
  std::string_view id() const;
  // "Llama 3.3 70B", ...: carried by the model-not-available error.
  std::string_view display_name() const;

  static std::array<Model, kCount> all();
  static std::optional<Model> from_id(std::string_view id);

 private:
  Value v_;
};

struct ModelPricing {
  float input = 0;   // US dollars per million prompt tokens
  float output = 0;  // US dollars per million completion tokens
};

struct ProviderModel {
  Provider provider = Provider::Groq;
  std::string_view model_id;  // the `model` sent to that provider
  std::optional<ModelPricing> pricing;
};

struct ModelInfo {
  Model model = Model::Llama33_70b;
  std::string_view description;
  std::uint32_t context_window = 0;
  std::vector<ProviderModel> providers;  // fallback order, 1 to 3 entries
};

ModelInfo model_info(Model m);

}  // namespace orvo::ai
