// Durable replacement of a file's contents.
//
// The data goes to a temporary file in the same directory, is flushed to
// disk and renamed over the target, so a reader sees the old or the new
// contents, never a torn file. Missing parent directories are created.
// Safe to call from several threads for different paths; writers of the same
// path race only on which complete version wins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace orvo::core {

struct IoError {
  int code = 0;         // errno, 0 when not from the system
  std::string message;  // the system's description, e.g. "No such file or directory (os error 2)"
  std::string to_string() const { return message; }
};

// The error text the system gives for errno `code`, in the form
// "<description> (os error <code>)".
IoError io_error_from_errno(int code);

// Mode bits of the new file (before umask); 0600 for secrets.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        unsigned mode = 0644);

// Reads a whole file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);
// Reads a whole file that must be UTF-8 text; other bytes fail with EILSEQ
// "stream did not contain valid UTF-8".
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Reads a whole file named relative to the open directory `dir_fd` (or
// AT_FDCWD) into `buffer`, which is reused across calls so a scan over many
// files allocates once; the view is valid until `buffer` changes.
Result<std::string_view, IoError> read_file_at(int dir_fd, const char* relative, std::string& buffer);

}  // namespace orvo::core
