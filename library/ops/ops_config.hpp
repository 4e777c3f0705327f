// What the library operations need of the server's settings, passed in by
// the server so that nothing here depends on its state record; and the one
// console-and-log sink of these operations.
//
// Plain values; read-only while an operation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/logger/logger.hpp"
#include "library/ai/processor_options.hpp"

namespace orvo::library::ops {

struct OpsConfig {
  std::filesystem::path libraries_dir;  // the books root
  std::string embedder_url;             // "unix://<socket>"
  std::size_t ai_concurrency = 20;
  bool force_reindex = false;
  bool push_ai = false;
  bool skip_discover = false;
  // Requests may name a code root only inside this one ("~/" expanded).
  std::string code_root = "~/code";
};

inline constexpr std::string_view kServerLogSource = "orvo_books.server";

inline void ops_info(std::string_view message) { core::console_log(kServerLogSource, core::LogLevel::Info, message); }
inline void ops_warn(std::string_view message) { core::console_log(kServerLogSource, core::LogLevel::Warn, message); }
inline void ops_error(std::string_view message) { core::console_log(kServerLogSource, core::LogLevel::Error, message); }

using library::stop_requested;

// Whole milliseconds since `start` of the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace orvo::library::ops
