// The console-and-log lines of the indexers, under one log source.
#pragma once

#include <string_view>

#include "core/logger/logger.hpp"

namespace orvo::library {

inline constexpr std::string_view kVectorsdkLogSource = "orvo_books.vectorsdk";

inline void vectorsdk_log(core::LogLevel level, std::string_view message) {
  core::console_log(kVectorsdkLogSource, level, message);
}

}  // namespace orvo::library
