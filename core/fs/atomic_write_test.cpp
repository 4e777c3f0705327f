/*
 * Exercises the atomic writer and the bounded reader against the real file system. Most tests
 * build a folder under the system's temporary directory, clear it before use and remove it at the
 * end. The pid in its name keeps parallel runs apart. Checks go through stat as well as file
 * contents, since the mode and the inode show whether a file was really replaced.
 */
#include "core/fs/atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace orvo::core {
namespace {

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  for (const Durability durability : {Durability::Synced, Durability::Unsynced}) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvo_atomic_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto path = dir / "sub" / "f.txt";
    ASSERT_TRUE(write_file_atomic(path, "first version, longer", 0640, durability).ok());
    // The second text is shorter, so any rest of the first one would show in the comparison below.
    ASSERT_TRUE(write_file_atomic(path, "second", 0640, durability).ok());
    EXPECT_EQ(read_file(path).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0640, 0640u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "sub")) ++entries;
    // A leftover temporary file would lie in the same folder and make the count 2.
    EXPECT_EQ(entries, 1);
    std::filesystem::remove_all(dir);
  }
}

// Files written into a user's library (digests, stamps) take that user's
// umask and never more than the mode asked for, also over an older file.
TEST(AtomicWrite, NewFilesTakeTheUmaskAndNoWiderMode) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvo_atomic_mode_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  struct Case {
    mode_t umask;
    unsigned mode;
    unsigned expected;
  };
  // Expected is the mode without the umask bits: 0666 under 022 gives 0644, and 0644 under 077
  // gives 0600.
  const Case cases[] = {{0, 0644, 0644}, {022, 0666, 0644}, {077, 0644, 0600}, {027, 0644, 0640}};
  for (const Case& c : cases) {
    const auto path = dir / "f";
    // The chmod that follows makes the old file 0666 whatever the umask, so a narrower mode
    // afterwards must come from the new file.
    ASSERT_TRUE(write_file_atomic(path, "old", 0666).ok());
    ::chmod(path.c_str(), 0666);
    const mode_t saved = ::umask(c.umask);
    // The result is kept and asserted later, because a failed ASSERT returns at once and would
    // leave the changed umask on the whole process.
    const bool written = write_file_atomic(path, "new", c.mode).ok();
    ::umask(saved);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.umask << " " << c.mode;
  }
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
  // "abd" is as long as "abc", so the size check passes and the comparison of contents has to find
  // the change.
  EXPECT_TRUE(write_file_atomic_if_changed(path, "abd").value());
  EXPECT_EQ(read_file(path).value(), "abd");
  std::filesystem::remove_all(dir);
}

TEST(AtomicWrite, ReportsSystemErrors) {
  auto r = read_file("/nonexistent/orvo/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // /proc takes no new folders, so the write already fails while creating the parent.
  EXPECT_FALSE(write_file_atomic("/proc/orvo_cannot_write/x", "data").ok());
}

TEST(ReadFile, LimitsRefuseWhatAnOutsideTreeCanPlant) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvo_read_limits_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(write_file_atomic(dir / "eight", "12345678").ok());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  struct Case {
    std::filesystem::path path;
    ReadLimits limits;
    int code;  // -1: read succeeds
  };
  // A limit equal to the size passes: eight bytes fit 8 but not 7. The FIFO, the device and the
  // folder are refused by kind with code 0. Without regular_only, /dev/zero is read until the
  // total passes 1 << 20.
  const Case cases[] = {
      {dir / "eight", {8, true}, -1},
      {dir / "eight", {7, true}, EFBIG},
      {dir / "fifo", {1024, true}, 0},
      {"/dev/zero", {1024, true}, 0},
      {"/dev/zero", {1 << 20, false}, EFBIG},  // a device has no size: the read itself stops
      {dir, {1024, true}, 0},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path, c.limits);
    if (c.code < 0) {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(*r, "12345678");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    if (c.code == 0) {
      EXPECT_EQ(r.error().message, kNotRegularFile) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
TEST(AtomicWrite, TellsItsTemporaryNames) {
  struct Case {
    const char* name;
    bool temp;
  };
  // The false cases each break one part of the pattern: ".tmp.1.2" has no name in front,
  // "a.tmp..2" lacks the first number, "a.tmp.1." the last, and "a.tmpx1.2" has no dot after
  // "tmp".
  const Case cases[] = {
      {"intro.toml.tmp.4242.0", true}, {"a.tmp.1.22", true},     {"intro.toml", false},
      {"x.tmp.toml", false},           {"a.tmp.1.2.toml", false}, {".tmp.1.2", false},
      {"a.tmp..2", false},             {"a.tmp.1.", false},       {"a.tmpx1.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_write_temp_name(c.name), c.temp) << c.name;
}

}  // namespace orvo::core
