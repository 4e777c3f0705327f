/*
 * Creates owner-only folders, tightens existing paths and checks ownership, judging by the
 * effective user.
 */
#include "core/fs/private_dirs.hpp"

#include "core/fs/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvo::core {

Result<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err{io_error_from_errno(ENOTDIR)};
  }
  // Recursion ends at the first existing folder; the root is its own parent, hence the second
  // test.
  if (dir.has_parent_path() && dir.parent_path() != dir) ORVO_TRY(create_private_dirs(dir.parent_path()));
  // EEXIST counts as success, since another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{io_error_from_errno(errno)};
  return {};
}

Result<void, IoError> restrict_to_owner(const std::filesystem::path& path) {
  // Opened without following a link and changed through the descriptor, so
  // the check and the change are about one and the same file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP is what O_NOFOLLOW gives for a link, which is left alone like a missing path.
    if (errno == ENOENT || errno == ELOOP) return {};
    return Err{io_error_from_errno(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{io_error_from_errno(errno)};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
  // Keeps the owner and special bits: 0644 becomes 0600, 0755 becomes 0700.
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return Err{io_error_from_errno(errno)};
  return {};
}

bool owned_alone(const std::filesystem::path& path, unsigned type) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace orvo::core
