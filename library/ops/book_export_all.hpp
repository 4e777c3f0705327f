// Export of every book of the books root into its web folder (book.json,
// content/, img/, files/), after the git library sync; and the quiet
// re-export after Q&A processing has added page metadata.
//
// Both run on the caller's thread and take no lock of their own (the sync
// takes the git checkout lock). Per-book problems are warnings.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {

// The books root, or the error met while creating it.
core::Result<std::filesystem::path, core::IoError> export_all_books(const OpsConfig& config);

void reexport_namespace(const std::filesystem::path& books_root);

}  // namespace orvo::library::ops
