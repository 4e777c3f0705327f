/*
 * Opens a file, checks its kind and size through the descriptor, and maps it; the mapping outlives
 * the descriptor.
 */
#include "core/fs/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include "core/fs/unique_fd.hpp"

namespace orvo::core {

Result<std::shared_ptr<const MappedFile>, IoError> MappedFile::open(const std::filesystem::path& path) {
  // Not blocking on a FIFO put in the file's place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Err{io_error_from_errno(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{io_error_from_errno(errno)};
  if (!S_ISREG(st.st_mode)) return Err{IoError{0, std::string(kNotRegularFile)}};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer, which the destructor
  // skips.
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return Err{io_error_from_errno(errno)};
  }
  // The constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<const MappedFile>(new MappedFile(data, size, st));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace orvo::core
