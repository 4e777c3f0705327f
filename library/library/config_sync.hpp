// Library configurations mirrored into the embedder's key-value store.
//
// Every readable library.toml is stored under "library_config:<library>" in
// the namespace "orvobooks_state" (the disk wins), then every stored record
// whose library has no library.toml is written back to disk. Nothing is
// deleted anywhere, and a restore never replaces an existing library.toml or
// writes a record into a library other than the one its key names.
//
// Blocks its caller for the whole run; call it from a plain or blocking-pool
// thread. Every problem ends as a console line and a log record under
// "orvo_books.library"; there is no result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace orvo::library {

inline constexpr std::string_view kLibraryConfigKeyPrefix = "library_config:";

void sync_library_configs(const std::filesystem::path& books_root, std::string_view embedder_url);

// Deletes the library's record, so that a deleted library is not restored
// from the store at the next start.
core::Result<void, std::string> forget_library_config(std::string_view embedder_url, std::string_view library);

}  // namespace orvo::library
