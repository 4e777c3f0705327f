#include "core/fs/atomic_write.hpp"

#include "core/fs/unique_fd.hpp"
#include "core/text/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace orvo::core {
namespace {

std::atomic<unsigned long> temp_counter{0};

}  // namespace

IoError io_error_from_errno(int code) {
  return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                        unsigned mode) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err{io_error_from_errno(ec.value())};
  }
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
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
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

Result<std::string_view, IoError> read_file_at(int dir_fd, const char* relative, std::string& buffer) {
  UniqueFd fd(::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err{io_error_from_errno(errno)};
  if (buffer.size() < 16384) buffer.resize(16384);
  std::size_t len = 0;
  while (true) {
    if (len == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd.get(), buffer.data() + len, buffer.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{io_error_from_errno(errno)};
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), len);
}

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  std::string buffer;
  auto r = read_file_at(AT_FDCWD, path.c_str(), buffer);
  if (!r.ok()) return Err{std::move(r).error()};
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

}  // namespace orvo::core
