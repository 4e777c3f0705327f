// The options of one Q&A run and the counts and outcomes it reports.
//
// Plain values, read-only during a run and shared by all its page workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/model_catalogue.hpp"
#include "ai/provider_skips.hpp"
#include "library/ai/page_metadata.hpp"

namespace orvo::library {

// Checked between collections, books, pages and requests of long runs; a
// null flag never stops.
inline bool stop_requested(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

struct ProcessorOptions {
  std::vector<Category> categories{kAllCategories.begin(), kAllCategories.end()};
  std::size_t max_pairs = 10;   // only written into the prompt
  std::size_t concurrency = 20;  // pages in work at once; 0 acts as 1
  bool force = false;
  bool generate_embeddings = false;
  bool auto_commit = false;
  ai::Model model = ai::Model::GptOss120b;
  // The rate-limit back-off's pause; empty means a real sleep. Tests pass a
  // recorder so that they never wait for seconds.
  std::function<void(std::chrono::milliseconds)> sleep_for;
  // Also receives every per-page line (an import hands them to its job).
  std::function<void(const std::string&)> page_line;
  // When set and raised, no further page is started, and pages in work end
  // at their next request (one in flight is cut short) and stay undone.
  const std::atomic<bool>* stop = nullptr;
  // The run's list of providers passed over after a time-out or failed
  // connection; empty: the process-wide list of calls outside a run.
  std::shared_ptr<ai::ProviderSkips> provider_skips;
};

enum class PageOutcome { Processed, Unchanged };

struct ProcessingStats {
  std::uint64_t processed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
};

}  // namespace orvo::library
