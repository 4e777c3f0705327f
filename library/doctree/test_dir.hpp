// A temporary directory for tests, removed with everything in it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvo::library::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo_doctree_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `data` to `rel`, creating parent directories.
  std::filesystem::path write(std::string_view rel, std::string_view data) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Gives `path` a modification time an hour ahead: a file changed within the
// last second whatever the machine's pace, for the guards that wait for a
// file to settle (on this file system two writes in a row never share a
// timestamp, so a test cannot make them collide). False when it cannot.
inline bool change_just_now(const std::filesystem::path& path) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, {now.tv_sec + 3600, now.tv_nsec}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Makes `at`/d/d/.../d, `levels` directories deep, with short paths only:
// the tree grows from the top, so no path handed to the system outgrows
// PATH_MAX however deep the chain is.
inline bool make_deep_chain(const std::filesystem::path& at, int levels) {
  const std::string d = (at / "d").string(), t = (at / "t").string(), td = (at / "t/d").string();
  if (::mkdir(d.c_str(), 0755) != 0) return false;
  for (int i = 1; i < levels; ++i) {
    if (::mkdir(t.c_str(), 0755) != 0 || ::rename(d.c_str(), td.c_str()) != 0 ||
        ::rename(t.c_str(), d.c_str()) != 0) {
      return false;
    }
  }
  return true;
}

// Removes what make_deep_chain made, the same way round.
inline bool remove_deep_chain(const std::filesystem::path& at) {
  const std::string d = (at / "d").string(), dd = (at / "d/d").string(), t = (at / "t").string();
  while (::access(dd.c_str(), F_OK) == 0) {
    if (::rename(dd.c_str(), t.c_str()) != 0 || ::rmdir(d.c_str()) != 0 || ::rename(t.c_str(), d.c_str()) != 0) {
      return false;
    }
  }
  return ::rmdir(d.c_str()) == 0;
}

}  // namespace orvo::library::testing
