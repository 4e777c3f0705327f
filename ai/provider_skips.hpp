// ProviderSkips: the providers that timed out or could not be reached, which
// chat_with_model passes over instead of waiting out another time-out. A run
// (the background start, one import) keeps its own list without expiry, so a
// hung provider costs it one time-out; calls outside a run use the
// process-wide list, which passes a provider over only for
// kInteractiveSkipHold after its failure.
//
// A provider is known by its name and the base address it is reached at, so
// that one unreachable address says nothing of another.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the list and is held only for a look-up or an update.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ai/provider.hpp"

namespace orvo::ai {

inline constexpr std::chrono::seconds kInteractiveSkipHold{60};

class ProviderSkips {
 public:
  using Clock = std::chrono::steady_clock;
  // Without `hold` a marked provider stays skipped for the life of the list.
  explicit ProviderSkips(std::optional<Clock::duration> hold = std::nullopt) : hold_(hold) {}

  bool skipped(const ProviderConfig& provider, Clock::time_point now = Clock::now()) const;
  // True when the provider was not skipped before: the caller says so once.
  bool mark(const ProviderConfig& provider, Clock::time_point now = Clock::now());
  // Forgets every provider.
  void clear();

 private:
  std::optional<Clock::duration> hold_;
  mutable std::mutex mutex_;
  // Skipped until then, by provider name and base address.
  std::map<std::string, Clock::time_point> until_;
};

// The process-wide list of calls outside a run (kInteractiveSkipHold).
ProviderSkips& interactive_provider_skips();

}  // namespace orvo::ai
