// MappedFile: a whole file mapped read-only into memory, so its bytes can be
// sent or read without copying them into a buffer first.
//
// The mapping shows the file as it is on disk: replacing the file by rename
// (as every writer of this system does) leaves the mapped bytes as they were.
// Immutable once made; any thread may read it. The mapping goes with the
// last owner.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::core {

class MappedFile {
 public:
  // Maps the regular file at `path`; a file of any other kind fails with
  // kNotRegularFile (code 0). status() is the file's as it was mapped.
  static Result<std::shared_ptr<const MappedFile>, IoError> open(const std::filesystem::path& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  const struct stat& status() const { return st_; }

 private:
  MappedFile(void* data, std::size_t size, const struct stat& st) : data_(data), size_(size), st_(st) {}
  void* data_ = nullptr;  // null for an empty file
  std::size_t size_ = 0;
  struct stat st_ {};
};

}  // namespace orvo::core
