#include "core/fs/atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace orvo::core {
namespace {

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvo_atomic_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "sub" / "f.txt";
  ASSERT_TRUE(write_file_atomic(path, "first version, longer").ok());
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(read_file(path).value(), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1);
  std::filesystem::remove_all(dir);
}

TEST(AtomicWrite, UnchangedContentIsNotRewritten) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvo_atomic_same_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "f.txt";
  EXPECT_TRUE(write_file_atomic_if_changed(path, "abc").value());
  const auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode();
  EXPECT_FALSE(write_file_atomic_if_changed(path, "abc").value());
  EXPECT_EQ(inode(), first);  // a rename would have replaced the inode
  EXPECT_TRUE(write_file_atomic_if_changed(path, "abd").value());
  EXPECT_EQ(read_file(path).value(), "abd");
  std::filesystem::remove_all(dir);
}

TEST(AtomicWrite, ReportsSystemErrors) {
  auto r = read_file("/nonexistent/orvo/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(write_file_atomic("/proc/orvo_cannot_write/x", "data").ok());
}

}  // namespace
}  // namespace orvo::core
