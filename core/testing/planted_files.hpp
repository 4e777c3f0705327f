// Test-only: what another process can leave where a program reads back a
// file of its own (a stamp, a digest, a crash record, a model file), for
// tables of cases that check each is taken as absent or refused, and that
// no read of one blocks or runs without end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvo::core::testing {

enum class PlantedForm {
  Fifo,        // no writer: a blocking open or read would wait for ever
  DevZero,     // a link to /dev/zero: a read to the end would never end
  HugeSparse,  // 2 GiB of holes: no disk, but read whole it fills memory
  Directory,
};

inline const char* planted_form_name(PlantedForm form) {
  switch (form) {
    case PlantedForm::Fifo: return "FIFO";
    case PlantedForm::DevZero: return "link to /dev/zero";
    case PlantedForm::HugeSparse: return "huge sparse file";
    case PlantedForm::Directory: return "directory";
  }
  return "?";
}

inline constexpr PlantedForm kPlantedForms[] = {PlantedForm::Fifo, PlantedForm::DevZero, PlantedForm::HugeSparse,
                                                PlantedForm::Directory};

// Replaces whatever is at `path` with `form`; false when that fails.
inline bool plant(const std::filesystem::path& path, PlantedForm form) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path.parent_path(), ec);
  switch (form) {
    case PlantedForm::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case PlantedForm::DevZero: return ::symlink("/dev/zero", path.c_str()) == 0;
    case PlantedForm::HugeSparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const bool sized = ::ftruncate(fd, off_t{2} << 30) == 0;
      return ::close(fd) == 0 && sized;
    }
    case PlantedForm::Directory: return std::filesystem::create_directory(path, ec);
  }
  return false;
}

}  // namespace orvo::core::testing
