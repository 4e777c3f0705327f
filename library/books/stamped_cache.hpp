// StampedCache: values derived from files (parsed books, page tags), kept
// per path and used only while the file's stamp (device, inode, size,
// modification and change times) is the one they were made from.
//
// A file replaced by rename gets a new inode, one rewritten in place a new
// size or time, so a changed file is always read again; an unchanged one
// costs a stat and a hash lookup. File times advance in clock ticks, so two
// writes within one tick can leave the same stamp: a value is kept only once
// its file has been left alone for a second (as git treats "racy" entries). Any thread may call it: lookups share a
// reader lock, a miss loads without any lock held and then stores.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace orvo::library {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;

  // False while a later write could still leave the same stamp: within a
  // second of the file's last change.
  bool settled() const {
    constexpr std::int64_t kSettleNs = 1000000000;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return mtime_ns < now_ns - kSettleNs && ctime_ns < now_ns - kSettleNs;
  }

  static FileStamp of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
};

template <class T>
class StampedCache {
 public:
  // The value for `key` made from the file version `stamp`; `load()` (giving
  // a shared_ptr<const T>, null for a version that does not load) runs when
  // no such value is kept.
  template <class Load>
  std::shared_ptr<const T> get(const std::string& key, const FileStamp& stamp, Load&& load) {
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.stamp == stamp) return it->second.value;
    }
    std::shared_ptr<const T> value = load();
    if (!stamp.settled()) return value;
    std::unique_lock lock(mu_);
    // Entries of removed files would otherwise pile up over a long run.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{stamp, value};
    return value;
  }

  void clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 200000;

  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const T> value;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orvo::library
