// Full Unicode case mapping (ICU, root locale), shared by the name rules of
// the document tree and the display names of libraries.
//
// Inputs are valid UTF-8. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace orvo::core {

// 'İ' becomes "i̇", 'Σ' "σ"; ASCII text takes a fast path.
std::string lower_case(std::string_view text);
// 'ß' becomes "SS", 'ŉ' "ʼN".
std::string upper_case(std::string_view text);

// `text` with its first character replaced by its full upper-case mapping
// (one to three characters); the rest unchanged.
std::string upper_case_first(std::string_view text);

}  // namespace orvo::core
