/*
 * Keeps the fixed table of known models and answers lookups against it. A Model's numeric value is
 * the index of its row, so id, display_name and model_info index the table directly, while from_id
 * searches it and turns the row number back into a Model. Row order and row count must therefore
 * change together with Model's values. The texts are views of string literals and stay valid for
 * the whole run of the program.
 */
#include "ai/model_catalogue.hpp"

#include <utility>

namespace orvo::ai {
namespace {

// One row of the table. The providers array has three slots whatever the row needs, and
// provider_count says how many are filled: llama3.1-70b fills two and leaves the third
// value-initialised. A model with a fourth provider needs a larger array.
struct Entry {
  std::string_view id;
  std::string_view name;
  std::uint32_t context_window;
  std::string_view description;
  std::array<ProviderModel, 3> providers;
  // Written by hand in each row, so it must be changed along with the list. Too low a number hides
  // a provider, too high a number exposes an empty slot, and it may not exceed 3.
  std::size_t provider_count;
};

// Short names that keep each table row to a few lines.
constexpr Provider G = Provider::Groq;
constexpr Provider OR = Provider::OpenRouter;
constexpr Provider SN = Provider::SambaNova;
constexpr Provider DI = Provider::DeepInfra;

// Leaves the pricing empty, which a reader can tell apart from a price of 0.
ProviderModel pm(Provider p, std::string_view id) { return ProviderModel{p, id, std::nullopt}; }
// Takes the input price before the output price. Both are plain floats, so swapping them would
// compile: the Groq entry of llama3.3-70b has 0.59 in and 0.79 out.
ProviderModel pm(Provider p, std::string_view id, float in, float out) {
  return ProviderModel{p, id, ModelPricing{in, out}};
}

// The table is built on the first call, and concurrent first callers wait for it; afterwards it is
// only read, so no lock is needed. Too many rows do not compile, but a missing row does: the last
// entry would then be value-initialised, with no name and no providers. Each row has its own id
// for from_id, separate from the ids its providers use: llama3.1-8b is llama-3.1-8b-instant at
// Groq and Meta-Llama-3.1-8B-Instruct at SambaNova.
const std::array<Entry, Model::kCount>& catalogue() {
  static const std::array<Entry, Model::kCount> table = {{
      {"llama3.3-70b", "Llama 3.3 70B", 131072, "Llama 3.3 70B - Fast, capable model for general tasks",
       {pm(G, "llama-3.3-70b-versatile", 0.59f, 0.79f), pm(SN, "Meta-Llama-3.3-70B-Instruct"),
        pm(OR, "meta-llama/llama-3.3-70b-instruct")}, 3},
      {"llama3.1-70b", "Llama 3.1 70B", 131072, "Llama 3.1 70B - Versatile model for various tasks",
       {pm(SN, "Meta-Llama-3.1-70B-Instruct"), pm(OR, "meta-llama/llama-3.1-70b-instruct")}, 2},
      {"llama3.1-8b", "Llama 3.1 8B", 131072, "Llama 3.1 8B - Small, fast model for simple tasks",
       {pm(G, "llama-3.1-8b-instant", 0.05f, 0.08f), pm(SN, "Meta-Llama-3.1-8B-Instruct"),
        pm(OR, "meta-llama/llama-3.1-8b-instruct")}, 3},
      {"llama4-maverick-17b", "Llama 4 Maverick 17B", 131072,
       "Llama 4 Maverick 17B - Latest Llama with 128 experts, strong reasoning",
       {pm(G, "meta-llama/llama-4-maverick-17b-128e-instruct", 0.20f, 0.60f)}, 1},
      {"llama4-scout-17b", "Llama 4 Scout 17B", 131072,
       "Llama 4 Scout 17B - Efficient Llama 4 with 16 experts, good balance",
       {pm(G, "meta-llama/llama-4-scout-17b-16e-instruct", 0.11f, 0.34f)}, 1},
      {"qwen2.5-coder-32b", "Qwen 2.5 Coder 32B", 32000, "Qwen 2.5 Coder 32B - Specialized for code generation",
       {pm(SN, "Qwen2.5-Coder-32B-Instruct"), pm(OR, "qwen/qwen-2.5-coder-32b-instruct")}, 2},
      {"qwen3-32b", "Qwen 3 32B", 131072, "Qwen 3 32B - Latest Qwen model with strong reasoning",
       {pm(G, "qwen/qwen3-32b", 0.29f, 0.59f)}, 1},
      {"deepseek-coder-v2.5", "DeepSeek Coder V2.5", 128000, "DeepSeek Coder V2.5 - Advanced coding model",
       {pm(OR, "deepseek/deepseek-coder"), pm(SN, "DeepSeek-Coder-V2-Instruct")}, 2},
      {"deepseek-v3", "DeepSeek V3", 128000, "DeepSeek V3 - Latest DeepSeek model",
       {pm(OR, "deepseek/deepseek-chat"), pm(SN, "DeepSeek-V3")}, 2},
      {"llama3.1-405b", "Llama 3.1 405B", 131072, "Llama 3.1 405B - Largest Llama model for complex tasks",
       {pm(SN, "Meta-Llama-3.1-405B-Instruct"), pm(OR, "meta-llama/llama-3.1-405b-instruct")}, 2},
      {"kimi-k2", "Kimi K2", 262144, "Kimi K2 - Moonshot's 256K context model with agentic coding",
       {pm(G, "moonshotai/kimi-k2-instruct-0905", 1.00f, 3.00f)}, 1},
      {"mixtral-8x7b", "Mixtral 8x7B", 32000, "Mixtral 8x7B - Efficient mixture of experts model",
       {pm(OR, "mistralai/mixtral-8x7b-instruct")}, 1},
      {"llama3.2-90b-vision", "Llama 3.2 90B Vision", 128000, "Llama 3.2 90B Vision - Multimodal model with vision",
       {pm(OR, "meta-llama/llama-3.2-90b-vision-instruct")}, 1},
      {"llama3.2-11b-vision", "Llama 3.2 11B Vision", 128000, "Llama 3.2 11B Vision - Smaller vision model",
       {pm(SN, "Llama-3.2-11B-Vision-Instruct"), pm(OR, "meta-llama/llama-3.2-11b-vision-instruct")}, 2},
      {"nemotron-nano-30b", "Nemotron 3 Nano 30B", 262144,
       "Nemotron 3 Nano 30B - NVIDIA MoE model with reasoning support",
       {pm(OR, "nvidia/nemotron-3-nano-30b-a3b")}, 1},
      {"nemotron-super-120b", "Nemotron 3 Super 120B", 131072,
       "Nemotron 3 Super 120B - NVIDIA MoE model, 120B total params with 12B active",
       {pm(DI, "nvidia/NVIDIA-Nemotron-3-Super-120B-A12B", 0.12f, 0.18f),
        pm(OR, "nvidia/nemotron-3-super-120b-a12b:free")}, 2},
      {"gpt-oss-120b", "GPT-OSS 120B", 131072,
       "GPT-OSS 120B - OpenAI's open-weight 120B MoE model with reasoning and tool use",
       {pm(G, "openai/gpt-oss-120b", 0.15f, 0.60f), pm(SN, "gpt-oss-120b"), pm(OR, "openai/gpt-oss-120b")}, 3},
      {"gpt-oss-20b", "GPT-OSS 20B", 131072, "GPT-OSS 20B - Smaller, faster OpenAI open-weight model",
       {pm(G, "openai/gpt-oss-20b", 0.075f, 0.30f)}, 1},
      {"gpt-5.4", "GPT-5.4", 128000, "GPT-5.4 - OpenAI's flagship model for complex reasoning and generation",
       {pm(OR, "openai/gpt-5.4", 2.50f, 10.00f)}, 1},
      {"gpt-5.4-nano", "GPT-5.4 Nano", 128000, "GPT-5.4 Nano - OpenAI's ultra-fast, cost-efficient nano model",
       {pm(OR, "openai/gpt-5.4-nano", 0.10f, 0.30f)}, 1},
      {"mercury-2", "Mercury 2", 128000,
       "Mercury 2 - Inception's extremely fast reasoning diffusion LLM, 1000+ tok/s",
       {pm(OR, "inception/mercury-2", 0.25f, 0.75f)}, 1},
      {"gemini-3.1-flash-image-preview", "Gemini 3.1 Flash Image Preview", 65536,
       "Gemini 3.1 Flash Image Preview - Fast image generation and editing",
       {pm(OR, "google/gemini-3.1-flash-image-preview", 0.50f, 3.00f)}, 1},
      {"gemini-3-pro-image-preview", "Gemini 3 Pro Image Preview", 65536,
       "Gemini 3 Pro Image Preview (Nano Banana Pro) - high-fidelity image generation",
       {pm(OR, "google/gemini-3-pro-image-preview", 2.00f, 12.00f)}, 1},
      {"claude-opus-4", "Claude Opus 4.6", 200000, "Claude Opus 4.6 - Anthropic's most capable model",
       {pm(OR, "anthropic/claude-opus-4-6", 15.00f, 75.00f)}, 1},
      {"claude-sonnet-4", "Claude Sonnet 4.5", 200000, "Claude Sonnet 4.5 - Anthropic's balanced performance model",
       {pm(OR, "anthropic/claude-sonnet-4.5", 3.00f, 15.00f)}, 1},
      {"gemini-3-flash-preview", "Gemini 3 Flash Preview", 1000000,
       "Gemini 3 Flash Preview - Google's fast million-context model",
       {pm(OR, "google/gemini-3-flash-preview", 0.10f, 0.40f)}, 1},
      {"gemini-3-pro-preview", "Gemini 3 Pro Preview", 1000000,
       "Gemini 3 Pro Preview - Google's advanced million-context model",
       {pm(OR, "google/gemini-3.1-pro-preview", 1.25f, 10.00f)}, 1},
      {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", 1000000,
       "Gemini 3.1 Flash Lite Preview - Google's lightweight, cost-efficient flash model",
       {pm(OR, "google/gemini-3.1-flash-lite-preview", 0.05f, 0.20f)}, 1},
  }};
  return table;
}

}  // namespace

// The index is not checked, so v_ must be below kCount, as it is for models made by all() and
// from_id().
std::string_view Model::id() const { return catalogue()[v_].id; }
std::string_view Model::display_name() const { return catalogue()[v_].name; }

std::array<Model, Model::kCount> Model::all() {
  // Expands the indices 0 to kCount - 1 into Model(0), Model(1) and so on, which fills the array
  // without needing a default Model. The result has the same order as the table.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Model, kCount>{Model(static_cast<Value>(I))...};
  }(std::make_index_sequence<kCount>{});
}

// Compares the exact text, including case, so "Llama3.3-70b" finds nothing. Provider ids and
// display names are not searched. The first match wins, which means a duplicate id would make the
// later row unreachable from here.
std::optional<Model> Model::from_id(std::string_view id) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (catalogue()[i].id == id) return Model(static_cast<Value>(i));
  // An unknown id is an ordinary result, left for the caller to handle.
  return std::nullopt;
}

// Returns a separate ModelInfo whose provider list holds just the filled slots, so callers need
// not know about provider_count.
ModelInfo model_info(Model m) {
  const Entry& e = catalogue()[m.value()];
  // Filled by position in ModelInfo's order, where the description comes before the context
  // window; in Entry it is the other way round.
  ModelInfo info{m, e.description, e.context_window, {}};
  // For llama4-scout-17b the count is 1, so the range ends one past the first slot and the two
  // empty ones stay out. The cast matches the signed type that iterator arithmetic uses.
  info.providers.assign(e.providers.begin(), e.providers.begin() + static_cast<std::ptrdiff_t>(e.provider_count));
  return info;
}

}  // namespace orvo::ai
