// Folders and files that only the process's own user may reach.
//
// State that holds other people's secrets or texts (a store, a socket, a
// settings file) is made owner-only whatever the umask the process was
// started under: the umask may take more bits away, never fewer. Plain
// functions, safe from any thread.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::core {

// Every missing folder of `dir`, created 0700, parents first; folders that
// exist already are left as they are.
Result<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Takes the group and other bits off `path` when it is a file or folder of
// this process's user (not a link) that has any: so that state made by an
// earlier run under a looser umask is closed too. A missing path is fine;
// one of another user is left alone.
Result<void, IoError> restrict_to_owner(const std::filesystem::path& path);

// Whether `path` itself (no link followed) is of type `type` (S_IFDIR,
// S_IFREG), belongs to this process's user and is writable by nobody else:
// what a file and the folders above it must be before the process acts on
// what the file says (a crash record naming processes to end).
bool owned_alone(const std::filesystem::path& path, unsigned type);

}  // namespace orvo::core
