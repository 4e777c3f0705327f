// Export of every book of the books root into its web folder (book.json,
// content/, img/, files/), after the git library sync; and the quiet
// re-export after Q&A processing has added page metadata.
//
// Both block the caller's thread and work on several books at once (the
// export as many as the configured concurrency, up to the machine's
// threads), each book's console lines kept together; the sync takes the git
// checkout lock. Per-book problems are warnings.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/doctree/scanner.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {

// What the exports of one start learnt, for its later steps: for each book
// (by its book.toml) whose sources had not changed since its last export,
// the collection folders it draws on; and the content hash of every
// exported book whose stamp knows it (book folder to book_content_hash).
struct UnchangedBooks {
  std::map<std::filesystem::path, std::vector<std::string>> collections;
  std::map<std::filesystem::path, std::string> content_hashes;
};

// The books root, or the error met while creating it. A memo shared by the
// steps of one start scans each source once for all of them. With `notes`,
// a book whose export stamp still holds is not exported again (its stamp,
// `.export-stamp` in the book folder, lists what the export read and wrote);
// without, every book is exported.
core::Result<std::filesystem::path, core::IoError> export_all_books(const OpsConfig& config,
                                                                    ScanMemo* memo = nullptr,
                                                                    UnchangedBooks* notes = nullptr);

// `width` books are re-exported at once.
void reexport_namespace(const std::filesystem::path& books_root, ScanMemo* memo = nullptr,
                        UnchangedBooks* notes = nullptr, std::size_t width = 1);

// A book whose export failed: its book.toml and why.
struct ExportFailure {
  std::filesystem::path book_toml;
  std::string why;
};

// The re-export of the books of one library (those below
// <books_root>/<library>/), with the stamps kept in `notes`; the books whose
// export failed.
std::vector<ExportFailure> reexport_library(const std::filesystem::path& books_root, const std::string& library,
                                            UnchangedBooks* notes, std::size_t width = 1);

}  // namespace orvo::library::ops
