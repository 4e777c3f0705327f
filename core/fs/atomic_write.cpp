/*
 * Replaces files by writing a temporary file and renaming it, and reads whole files within limits.
 * A write goes through create, write, optional fsync, close and rename in that order, and a
 * failure after the create unlinks the temporary file. Both read_file and read_text_file end in
 * read_file_at, which checks the open descriptor rather than the path. The conditional write
 * compares the current contents first and falls back to the full replacement. Errors carry an
 * errno, or code 0 for a file that is not regular.
 */
#include "core/fs/atomic_write.hpp"

#include "core/fs/unique_fd.hpp"
#include "core/text/utf8.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>

namespace orvo::core {
namespace {

std::atomic<unsigned long> temp_counter{0};

int open_for_reading(int dir_fd, const char* relative, int flags, bool no_links) {
  if (!no_links) return ::openat(dir_fd, relative, flags);
  // Zeroed because the kernel refuses an openat2 call that has a mode without O_CREAT.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how));
}

}  // namespace

IoError io_error_from_errno(int code) {
  return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

bool is_atomic_write_temp_name(std::string_view file_name) {
  // From the end: digits, ".", digits, ".tmp.", and a name before it.
  auto strip_digits = [&file_name] {
    std::size_t n = 0;
    while (n < file_name.size() && file_name[file_name.size() - 1 - n] >= '0' &&
           file_name[file_name.size() - 1 - n] <= '9')
      ++n;
    file_name.remove_suffix(n);
    return n > 0;
  };
  // For "a.tmp.1.22" this takes off "22" and the dot, then "1", which leaves "a.tmp." for the last
  // test. An empty run of digits fails at either place.
  if (!strip_digits() || !file_name.ends_with('.')) return false;
  file_name.remove_suffix(1);
  if (!strip_digits()) return false;
  // ".tmp." is five characters, so a longer rest means there is a name before it.
  return file_name.size() > 5 && file_name.ends_with(".tmp.");
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        unsigned mode, Durability durability) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err{io_error_from_errno(ec.value())};
  }
  // The pid separates processes and the counter separates threads and calls within one. The file
  // sits beside its target because rename cannot cross file systems.
  const auto temp = path.string() + fmt::format(".tmp.{}.{}", ::getpid(), temp_counter.fetch_add(1));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err{io_error_from_errno(errno)};
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::unlink(temp.c_str());
      return Err{io_error_from_errno(e)};
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushing must come before the rename, or a crash could leave the new name on unwritten data.
  // Close can report a late write error, so it is checked too. The errno is saved before unlink
  // can change it.
  if ((durability == Durability::Synced && ::fsync(fd.get()) != 0) || ::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err{io_error_from_errno(e)};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err{io_error_from_errno(e)};
  }
  return {};
}

Result<std::string_view, IoError> read_file_at(int dir_fd, const char* relative, std::string& buffer,
                                               const ReadLimits& limits) {
  // O_NONBLOCK lets the open of a FIFO without a writer return, so that fstat can refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  UniqueFd fd(open_for_reading(dir_fd, relative, flags, limits.no_links));
  if (!fd.valid()) return Err{io_error_from_errno(errno)};
  constexpr std::size_t kMinBuffer = 16384;
  std::size_t expected = 0;
  // With default limits there is nothing to check, so fstat is skipped and `expected` stays 0.
  if (limits.regular_only || limits.max_bytes != std::numeric_limits<std::size_t>::max()) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Err{io_error_from_errno(errno)};
    if (!S_ISREG(st.st_mode)) {
      if (limits.regular_only) return Err{IoError{0, std::string(kNotRegularFile)}};
    } else {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > limits.max_bytes) return Err{io_error_from_errno(EFBIG)};
      expected = static_cast<std::size_t>(size);
    }
  }
  try {
    // One byte more than the size, so the end is seen without growing.
    const std::size_t want = std::max(kMinBuffer, expected + 1);
    // The buffer is not shrunk between calls, so its size says nothing about the file; the length
    // of the returned view does.
    if (buffer.size() < want) buffer.resize(want);
    std::size_t len = 0;
    while (true) {
      // A full buffer must grow before the read: a read of zero bytes returns 0 and would pass for
      // the end of the file.
      if (len == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t n = ::read(fd.get(), buffer.data() + len, buffer.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{io_error_from_errno(errno)};
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
      if (len > limits.max_bytes) return Err{io_error_from_errno(EFBIG)};  // grew while being read
    }
    return std::string_view(buffer.data(), len);
  } catch (const std::bad_alloc&) {
    // The swap gives the memory back, where clear() would keep the capacity.
    std::string().swap(buffer);
    return Err{io_error_from_errno(ENOMEM)};
  }
}

Result<std::string, IoError> read_file(const std::filesystem::path& path, const ReadLimits& limits) {
  std::string buffer;
  auto r = read_file_at(AT_FDCWD, path.c_str(), buffer, limits);
  if (!r.ok()) return Err{std::move(r).error()};
  // Cuts off the unused tail; the contents start at the front of the buffer.
  buffer.resize(r->size());
  return buffer;
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text.ok() && !is_valid_utf8(*text)) {
    return Err{IoError{EILSEQ, "stream did not contain valid UTF-8"}};
  }
  return text;
}

Result<bool, IoError> write_file_atomic_if_changed(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode, Durability durability) {
  std::error_code ec;
  // Comparing sizes first saves reading a file that must differ. A missing or unreadable file
  // falls through to the write.
  if (std::filesystem::file_size(path, ec) == data.size() && !ec) {
    auto current = read_file(path);
    if (current.ok() && *current == data) return false;
  }
  ORVO_TRY(write_file_atomic(path, data, mode, durability));
  return true;
}

}  // namespace orvo::core
