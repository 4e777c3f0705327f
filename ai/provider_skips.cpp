/*
 * Keeps a map from provider and address to the time until which it is passed over; entries past
 * that time stay but no longer count.
 */
#include "ai/provider_skips.hpp"

namespace orvo::ai {
namespace {

// Uses the trimmed address, so a trailing "/" makes no second entry.
std::string key_of(const ProviderConfig& provider) {
  return std::string(provider_name(provider.provider)) + ' ' + provider.effective_base_url();
}

}  // namespace

bool ProviderSkips::skipped(const ProviderConfig& provider, Clock::time_point now) const {
  const std::string key = key_of(provider);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = until_.find(key);
  return it != until_.end() && now < it->second;
}

bool ProviderSkips::mark(const ProviderConfig& provider, Clock::time_point now) {
  const std::string key = key_of(provider);
  // Without a hold the end is the clock's maximum, which no real time reaches.
  const Clock::time_point until = hold_ ? now + *hold_ : Clock::time_point::max();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = until_.try_emplace(key, until);
  const bool was_skipped = !inserted && now < it->second;
  // Marking again restarts the hold, even while one is running.
  it->second = until;
  return !was_skipped;
}

void ProviderSkips::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  until_.clear();
}

ProviderSkips& interactive_provider_skips() {
  static ProviderSkips skips(std::chrono::duration_cast<ProviderSkips::Clock::duration>(kInteractiveSkipHold));
  return skips;
}

}  // namespace orvo::ai
