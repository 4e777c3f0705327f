// Durable replacement of a file's contents.
//
// The data goes to a temporary file in the same directory, is flushed to
// disk and renamed over the target, so a reader sees the old or the new
// contents, never a torn file. Missing parent directories are created.
// Safe to call from several threads for different paths; writers of the same
// path race only on which complete version wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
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

// Whether the new contents are flushed to disk before the rename. Unsynced
// is for files derived from others and rebuilt when found lost or short
// (export copies, caches checked on reading): after a crash such a file may
// be empty or old, never torn, and readers never see a partial one. Files
// that hold data stay Synced.
enum class Durability { Synced, Unsynced };

// Mode bits of the new file (before umask); 0600 for secrets.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        unsigned mode = 0644, Durability durability = Durability::Synced);

// Whether a file name is one write_file_atomic gives its temporary file
// ("<name>.tmp.<pid>.<n>"). A crash can leave one behind; callers that
// collect a directory's files (a commit of it) leave such names out.
bool is_atomic_write_temp_name(std::string_view file_name);

// Bounds for reading a file that comes from outside (a cloned tree): a FIFO
// would block the reader, a link to /dev/zero would never end.
struct ReadLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // more fails with EFBIG
  bool regular_only = false;  // anything else fails with kNotRegularFile; opened without blocking
  // A path with a symbolic link anywhere in it fails (ELOOP; ENOSYS where the
  // kernel cannot tell): for a path resolved and checked earlier, so that a
  // link put in its way since is never followed.
  bool no_links = false;

  // For every file read back from a folder others may write to (a stamp, a
  // digest, a crash record, model files): a regular file of at most
  // `max_bytes`. A FIFO put there is never waited on, a link to a device
  // never read, a huge sparse file refused by its size before any read.
  static constexpr ReadLimits read_back(std::size_t max_bytes) { return ReadLimits{max_bytes, true, false}; }
};

// The message of the IoError (code 0) for a file refused by regular_only.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// Reads a whole file. Running out of memory is an IoError (ENOMEM), not an
// exception.
Result<std::string, IoError> read_file(const std::filesystem::path& path, const ReadLimits& limits = {});

// As write_file_atomic, but a file that already holds exactly `data` is left
// alone (no write, no sync), so refreshing unchanged output costs one read.
// True when the file was written.
Result<bool, IoError> write_file_atomic_if_changed(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode = 0644,
                                                   Durability durability = Durability::Synced);

// Reads a whole file that must be UTF-8 text; other bytes fail with EILSEQ
// "stream did not contain valid UTF-8".
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Reads a whole file named relative to the open directory `dir_fd` (or
// AT_FDCWD) into `buffer`, which is reused across calls so a scan over many
// files allocates once; the view is valid until `buffer` changes.
Result<std::string_view, IoError> read_file_at(int dir_fd, const char* relative, std::string& buffer,
                                               const ReadLimits& limits = {});

}  // namespace orvo::core
