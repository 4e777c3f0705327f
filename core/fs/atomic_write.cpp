#include "core/fs/atomic_write.hpp"

#include "core/fs/unique_fd.hpp"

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

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err{io_error_from_errno(errno)};
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{io_error_from_errno(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orvo::core
