/*
 * Turns a TOML price text into a map from model id to cost, and prices single calls from it.
 * Parsing is all or nothing: one bad entry, like a syntax error, gives an empty table. The
 * process-wide table is built from the built-in text on the first call of pricing_config(), which
 * call_cost reaches only when neither a reported cost nor an audio length settles the price. An
 * atomic flag records that load, so that asking about it does not cause it.
 */
#include "ai/pricing.hpp"

#include <atomic>
#include <exception>

#include <toml++/toml.h>

namespace orvo::ai {
namespace {

// The "#" lines are part of the string and are skipped by the TOML parser. Model ids must be
// quoted: a bare dot splits a TOML key, so llama3.3-70b would become a table llama3 with a key
// 3-70b.
constexpr std::string_view kPricingText = R"toml(# AI Model Pricing Configuration
# ─────────────────────────────────────────────────────────────────────────────
# Costs are in USD per million tokens.
# Model IDs match vuvirur_or's Model::id() values.
#
# Sources (verified 2026-03):
#   Groq:       https://groq.com/pricing (pricing tab)
#   OpenRouter: https://openrouter.ai/models
#   DeepInfra:  https://deepinfra.com/pricing
#   SambaNova:  https://cloud.sambanova.ai/plans/pricing

[models]

# ── Llama models (primarily via Groq) ────────────────────────────────────────
"llama3.3-70b"        = { input = 0.59, output = 0.79 }  # Groq
"llama3.1-70b"        = { input = 0.59, output = 0.79 }  # Groq
"llama3.1-8b"         = { input = 0.05, output = 0.08 }  # Groq
"llama4-maverick-17b" = { input = 0.20, output = 0.60 }  # Groq
"llama4-scout-17b"    = { input = 0.11, output = 0.34 }  # Groq
"llama3.1-405b"       = { input = 5.00, output = 10.00 }  # SambaNova
"llama3.2-90b-vision" = { input = 0.90, output = 0.90 }  # Groq Vision
"llama3.2-11b-vision" = { input = 0.18, output = 0.18 }  # Groq Vision

# ── Coding models ────────────────────────────────────────────────────────────
"qwen2.5-coder-32b"   = { input = 0.29, output = 0.59 }  # Groq
"qwen3-32b"           = { input = 0.29, output = 0.59 }  # Groq
"deepseek-coder-v2.5" = { input = 0.14, output = 0.28 }  # DeepInfra
"deepseek-v3"         = { input = 0.27, output = 1.10 }  # OpenRouter/DeepInfra

# ── Moonshot ─────────────────────────────────────────────────────────────────
"kimi-k2" = { input = 1.00, output = 3.00 }  # Groq

# ── Mixtral (via Groq) ───────────────────────────────────────────────────────
"mixtral-8x7b" = { input = 0.24, output = 0.24 }  # Groq

# ── NVIDIA Nemotron ──────────────────────────────────────────────────────────
"nemotron-nano-30b"   = { input = 0.10, output = 0.10 }  # Groq (est.)
"nemotron-super-120b" = { input = 0.12, output = 0.18 }  # DeepInfra

# ── OpenAI open-weight models ────────────────────────────────────────────────
"gpt-oss-120b" = { input = 0.15, output = 0.60 }  # Groq
"gpt-oss-20b"  = { input = 0.075, output = 0.30 }  # Groq
"gpt-5.4"      = { input = 2.50, output = 10.00 }  # OpenRouter
"gpt-5.4-nano" = { input = 0.10, output = 0.30 }  # OpenRouter

# ── Diffusion LLM ────────────────────────────────────────────────────────────
"mercury-2" = { input = 0.25, output = 0.75 }  # OpenRouter (Inception)

# ── Gemini (via OpenRouter) ──────────────────────────────────────────────────
"gemini-3.1-flash-image-preview" = { input = 0.50, output = 3.00 }
"gemini-3-pro-image-preview"     = { input = 2.00, output = 12.00 }
"gemini-3-flash-preview"         = { input = 0.10, output = 0.40 }
"gemini-3-pro-preview"           = { input = 1.25, output = 10.00 }
"gemini-3.1-flash-lite-preview"  = { input = 0.05, output = 0.20 }

# ── Anthropic Claude (via OpenRouter) ────────────────────────────────────────
"claude-opus-4"   = { input = 15.00, output = 75.00 }
"claude-sonnet-4" = { input = 3.00, output = 15.00 }
)toml";

std::atomic<bool> g_loaded{false};

// TOML keeps integers and floats apart, so both are accepted: "input = 1" reads as 1.0. A missing
// value (null) or another type, such as the string "1", gives nothing.
std::optional<double> number(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  if (const auto* f = n->as_floating_point()) return f->get();
  if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
  return std::nullopt;
}

// Takes a price as a table with named members, in any order, or as an array of input then output.
// Extra members and elements are ignored: [1, 2, "ignored"] reads as input 1 and output 2.
std::optional<ModelCost> read_cost(const toml::node& n) {
  const toml::node* input = nullptr;
  const toml::node* output = nullptr;
  if (const auto* t = n.as_table()) {
    input = t->get("input");
    output = t->get("output");
  } else if (const auto* a = n.as_array()) {
    if (a->size() < 2) return std::nullopt;
    input = a->get(0);
    output = a->get(1);
  } else {
    return std::nullopt;
  }
  auto in = number(input);
  auto out = number(output);
  if (!in || !out) return std::nullopt;
  return ModelCost{*in, *out};
}

}  // namespace

std::string_view builtin_pricing_text() { return kPricingText; }

PricingConfig parse_pricing_config(std::string_view toml_text) {
  PricingConfig config;
  try {
    toml::table root = toml::parse(toml_text, std::string_view("pricing.toml"));
    // Null when the key is absent or holds something other than a table, as in "models = 5"; both
    // count as an empty table.
    const toml::table* models = root["models"].as_table();
    if (models == nullptr) return config;
    for (const auto& [key, node] : *models) {
      auto cost = read_cost(node);
      // Returns a new empty table, not the rows gathered so far, so a caller never gets part of a
      // price list.
      if (!cost) return PricingConfig{};
      config.models.emplace(std::string(key.str()), *cost);
    }
  } catch (const std::exception&) {
    // Syntax errors arrive here as exceptions, and so does a key defined twice, which TOML
    // forbids.
    return PricingConfig{};
  }
  return config;
}

PricingConfig load_pricing_config() { return parse_pricing_config(kPricingText); }

const PricingConfig& pricing_config() {
  // A function-local static is initialised once; threads that arrive during the first call wait
  // for it to finish.
  static const PricingConfig config = [] {
    PricingConfig c = load_pricing_config();
    // Pairs with the acquire load in pricing_config_loaded().
    g_loaded.store(true, std::memory_order_release);
    return c;
  }();
  return config;
}

bool pricing_config_loaded() { return g_loaded.load(std::memory_order_acquire); }

double call_cost(std::string_view model, const std::optional<Usage>& usage,
                 std::optional<double> audio_seconds) {
  // A reported cost wins even when it is 0, so a free reply is not priced from the table.
  if (usage && usage->cost) return *usage->cost;
  // The model plays no part here: 90 seconds give 90 / 3600 = 0.025.
  if (audio_seconds) return *audio_seconds / 3600.0;
  const PricingConfig& table = pricing_config();
  auto it = table.models.find(model);
  if (it == table.models.end()) return 0.0;
  const double p = usage ? static_cast<double>(usage->prompt_tokens) : 0.0;
  const double c = usage ? static_cast<double>(usage->completion_tokens) : 0.0;
  // For llama3.3-70b, 1000 prompt and 500 completion tokens give 0.001 * 0.59 + 0.0005 * 0.79 =
  // 0.000985. Without usage both counts are 0, and so is the cost.
  return (p / 1000000.0) * it->second.input + (c / 1000000.0) * it->second.output;
}

}  // namespace orvo::ai
