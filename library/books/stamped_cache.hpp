// StampedCache: values derived from files (parsed books, page tags), kept
// per path and used only while the file's stamp (device, inode, size,
// modification and change times) is the one they were made from.
//
// A file replaced by rename gets a new inode, one rewritten in place a new
// size or time, so a changed file is always read again; an unchanged one
// costs a stat and a hash lookup. File times advance in clock ticks, so two
// writes within one tick can leave the same stamp: a value is kept only once
// its file has been left alone for a second (as git treats "racy" entries).
//
// Any thread may call it. Entries are spread over shards by key, each with a
// lock of its own, so a cold rebuild storing thousands of values on every
// thread does not serialise on one lock; a lookup shares its shard's reader
// lock, a miss loads without any lock held and then stores.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <functional>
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
    Shard& shard = shard_of(key);
    {
      std::shared_lock lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end() && it->second.stamp == stamp) return it->second.value;
    }
    std::shared_ptr<const T> value = load();
    if (!stamp.settled()) return value;
    std::unique_lock lock(shard.mu);
    // Entries of removed files would otherwise pile up over a long run.
    if (shard.entries.size() >= kMaxEntries / kShards) shard.entries.clear();
    shard.entries.insert_or_assign(key, Entry{stamp, value});
    return value;
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      shard.entries.clear();
    }
  }

 private:
  static constexpr std::size_t kMaxEntries = 200000;
  static constexpr std::size_t kShards = 64;

  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const T> value;
  };
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  Shard& shard_of(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace orvo::library
