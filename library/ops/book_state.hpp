// The persisted state of one exported book: the key-value record
// "book:<title>" in the namespace "orvobooks_state" that lets the next start
// skip books whose content has not changed.
//
// The value is compact JSON with its keys in byte order. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "library/books/exported_book.hpp"

namespace orvo::library::ops {

inline constexpr std::string_view kBookStateKeyPrefix = "book:";

struct PersistedBookState {
  std::string namespace_ = "default";
  std::string content_hash;
  std::uint64_t page_count = 0;
  bool operator==(const PersistedBookState&) const = default;
};

using PersistedBookStates = std::map<std::string, PersistedBookState>;

std::string book_state_key(const ExportedBook& book);

// `book.namespace_`, else `library`.
std::string book_state_namespace(const ExportedBook& book, std::string_view library);

std::string book_state_value(const ExportedBook& book, std::string_view library, const std::filesystem::path& dir,
                             std::string_view content_hash);

// Reads one stored value into `states` under its name; false when the value
// is not JSON or lacks a name or a content hash (nothing is inserted).
bool read_book_state(std::string_view value, PersistedBookStates& states);

}  // namespace orvo::library::ops
