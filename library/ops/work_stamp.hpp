// WorkStamp: lets a restart pass over work whose inputs have not changed.
//
// A stamp lists the files and folders a piece of work read and wrote, each
// with the identity it had when the work finished (device, inode, size,
// modification and change times; or "absent"), plus a few values the work
// worked out (a content hash, the folders it drew on). It holds while every
// entry still has that identity: a file replaced by rename has a new inode,
// one rewritten in place a new size or time, and a folder whose entries were
// added, removed or renamed a new time. Checking costs a stat per entry and
// reads nothing else.
//
// An input changed within the last second could change again without a new
// identity, so such a stamp is not written and the work runs again next time
// (as git treats "racy" entries). Outputs are the work's own writes and need
// no such wait.
//
// Plain value; not shared between threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/books/stamped_cache.hpp"

namespace orvo::library::ops {

class WorkStamp {
 public:
  // `kind` names the work and the version of its output; a stamp of another
  // kind never holds.
  explicit WorkStamp(std::string kind) : kind_(std::move(kind)) {}

  void add_input(const std::filesystem::path& path) { add(path, true); }
  void add_output(const std::filesystem::path& path) { add(path, false); }
  void set_value(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
  void add_value(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }

  // The values stored under `key`, in the order added.
  const std::vector<std::string>& values(const std::string& key) const;
  std::optional<std::string> value(const std::string& key) const;

  // Writes the stamp to `file` (temporary name and rename). A stamp with an
  // input that had not settled, or a path or value that its line format
  // cannot hold, removes `file` instead, so an older one cannot hold.
  core::Result<void, core::IoError> save(const std::filesystem::path& file) const;

  // The stamp in `file` when it is of `kind` and every entry still holds.
  static std::optional<WorkStamp> load_holding(const std::filesystem::path& file, const std::string& kind);

 private:
  struct Entry {
    std::string path;
    std::optional<FileStamp> stamp;  // none: absent
  };
  void add(const std::filesystem::path& path, bool input);

  std::string kind_;
  std::vector<Entry> entries_;
  std::map<std::string, std::vector<std::string>> values_;
  bool writable_ = true;  // no unsettled input, no unwritable path
};

}  // namespace orvo::library::ops
