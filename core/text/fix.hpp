// Expansion of a leading "~" in configured paths.
//
// Both read HOME at the moment of the call and never fail: an unset or
// non-UTF-8 HOME leaves the path unchanged. Any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::core {

// "~" gives HOME; "~/rest" gives HOME followed directly by "/rest" (nothing
// removed at the seam, so HOME "/h/" gives "/h//rest"); every other path,
// "~user" included, is returned unchanged.
std::string expand_home(std::string_view path);

// "~/rest" gives HOME joined with "rest" by the path-joining rule (one
// separator; "~/" gives HOME with a trailing separator); "~" alone and every
// other path are returned unchanged.
std::filesystem::path expand_home_prefix(std::string_view path);

}  // namespace orvo::core
