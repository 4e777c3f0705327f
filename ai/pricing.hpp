// The built-in price table and the cost of one finished AI call.
//
// The table is a TOML text compiled into the program, read at most once per
// process (on the first call that has to be priced from it) into a read-only
// map. The one-time load is thread-safe; afterwards every thread reads the
// table without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai/chat_response.hpp"

namespace orvo::ai {

struct ModelCost {
  double input = 0;   // US dollars per million prompt tokens
  double output = 0;  // US dollars per million completion tokens
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct PricingConfig {
  // Model id (exact, case-sensitive) to price; empty when the text is unreadable.
  std::unordered_map<std::string, ModelCost, StringHash, std::equal_to<>> models;
};

// The built-in TOML text.
std::string_view builtin_pricing_text();

// Reads a pricing text; an empty table when it cannot be read.
PricingConfig parse_pricing_config(std::string_view toml_text);
PricingConfig load_pricing_config();

// The process-wide table, loaded on first access.
const PricingConfig& pricing_config();
// Whether the process-wide table has been loaded yet (for tests and diagnostics).
bool pricing_config_loaded();

// The provider's own cost when the reply carries one, else audio_seconds /
// 3600 for a transcription, else tokens priced from the table (0 for a model
// it does not hold).
double call_cost(std::string_view model, const std::optional<Usage>& usage,
                 std::optional<double> audio_seconds);

}  // namespace orvo::ai
