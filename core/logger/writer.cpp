#include "core/logger/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/env/env.hpp"
#include "core/fs/private_dirs.hpp"
#include "core/text/utf8.hpp"

namespace orvo::core {

std::filesystem::path logger_home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  if (auto pw = password_db_home()) return *pw;
  return std::filesystem::path("/tmp");
}

LoggerConfig logger_config_default() {
  LoggerConfig c;
  c.log_dir = logger_home_dir() / "orvo" / "var" / "logs";
  return c;
}

std::string LoggerError::to_string() const {
  switch (kind) {
    case Kind::InvalidSrc:
      return fmt::format("InvalidSrc {{ src: {} }}", quote_debug(src));
    case Kind::SrcTooDeep:
      return fmt::format("SrcTooDeep {{ src: {}, parts: {} }}", quote_debug(src), parts);
    case Kind::Io:
      return fmt::format("Io({})", io.message);
  }
  return "Io(unknown)";
}

std::string rotated_log_path(std::string_view path, std::uint64_t generation) {
  return fmt::format("{}.{}", path, generation);
}

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `data` to `fd`; the errno of the first failure otherwise.
// `written` tells how much went out before a failure.
int write_all(int fd, const char* data, std::size_t len, std::size_t& written) {
  written = 0;
  while (written < len) {
    ssize_t n = ::write(fd, data + written, len - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

struct OpenLogFile {
  int fd = -1;
  std::string buffer;  // bytes not yet in the file
  std::uint64_t size = 0;
  std::list<std::string>::iterator lru_pos;
};

// Everything only the writer thread touches.
class WriterState {
 public:
  explicit WriterState(const LoggerConfig& c) : config_(c) {}
  ~WriterState() { close_all(); }

  // Handles one entry; the error of the step that failed otherwise.
  Result<void, IoError> write_entry(const LogEntry& entry) {
    OpenLogFile* file = nullptr;
    // Runs of lines for one file are the rule: the last file is tried first,
    // which spares hashing the path (it is then already first in the LRU).
    if (last_ != nullptr && *last_path_ == entry.path) {
      file = last_;
    } else {
      auto it = files_.find(entry.path);
      if (it != files_.end()) {
        file = &it->second;
        lru_.splice(lru_.begin(), lru_, file->lru_pos);
      } else {
        ORVO_ASSIGN_OR_RETURN(file, open_file(entry.path));
      }
      last_ = file;
      last_path_ = &*file->lru_pos;
    }

    if (int e = append(*file, entry.line)) return Err{io_error_from_errno(e)};
    file->size += entry.line.size();
    if (dirty_since_ == Clock::time_point{} && !file->buffer.empty()) dirty_since_ = Clock::now();

    if (file->size >= config_.max_file_bytes) return rotate(entry.path);
    return {};
  }

  // Writes out every buffer; failures are not reported (the lines stay in
  // the buffer and go out with the next write or flush).
  void flush_all() {
    for (auto& [path, file] : files_) flush_file(file);
    dirty_since_ = Clock::time_point{};
  }

  // When the oldest buffered line must be written out; none when all is out.
  std::optional<Clock::time_point> flush_deadline() const {
    if (dirty_since_ == Clock::time_point{}) return std::nullopt;
    return dirty_since_ + std::chrono::milliseconds(config_.flush_interval_ms);
  }

  void close_all() {
    for (auto& [path, file] : files_) close_file(file);
    files_.clear();
    last_ = nullptr;
    lru_.clear();
    dirty_since_ = Clock::time_point{};
  }

 private:
  Result<OpenLogFile*, IoError> open_file(const std::string& path) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) {
      ORVO_TRY(create_private_dirs(p.parent_path()));
    }
    // Log lines tell what the users of the server did: for its own user only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err{io_error_from_errno(errno)};
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    lru_.push_front(path);
    auto [it, inserted] = files_.try_emplace(path);
    it->second.fd = fd;
    it->second.size = size;
    it->second.lru_pos = lru_.begin();
    OpenLogFile* file = &it->second;

    while (files_.size() > config_.max_open_files && lru_.size() > 1) {
      std::string victim = std::move(lru_.back());
      lru_.pop_back();
      auto v = files_.find(victim);
      if (&v->second == last_) last_ = nullptr;
      close_file(v->second);
      files_.erase(v);
    }
    return file;
  }

  int append(OpenLogFile& file, const std::string& line) {
    const std::size_t cap = config_.write_buffer_bytes;
    if (file.buffer.size() + line.size() > cap) {
      if (int e = flush_file(file)) return e;
    }
    if (line.size() > cap) {
      std::size_t written = 0;
      return write_all(file.fd, line.data(), line.size(), written);
    }
    if (file.buffer.capacity() < cap) file.buffer.reserve(cap);
    file.buffer.append(line);
    return 0;
  }

  int flush_file(OpenLogFile& file) {
    if (file.buffer.empty()) return 0;
    std::size_t written = 0;
    int e = write_all(file.fd, file.buffer.data(), file.buffer.size(), written);
    file.buffer.erase(0, written);
    return e;
  }

  void close_file(OpenLogFile& file) {
    flush_file(file);
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }

  Result<void, IoError> rotate(const std::string& path) {
    auto it = files_.find(path);
    if (&it->second == last_) last_ = nullptr;
    lru_.erase(it->second.lru_pos);
    close_file(it->second);
    files_.erase(it);

    const std::uint64_t n = config_.max_backups;
    if (n == 0) {
      if (::unlink(path.c_str()) != 0) return Err{io_error_from_errno(errno)};
      return {};
    }
    ::unlink(rotated_log_path(path, n).c_str());
    for (std::uint64_t k = n; k >= 2; --k) {
      ::rename(rotated_log_path(path, k - 1).c_str(), rotated_log_path(path, k).c_str());
    }
    if (::rename(path.c_str(), rotated_log_path(path, 1).c_str()) != 0) {
      return Err{io_error_from_errno(errno)};
    }
    return {};
  }

  const LoggerConfig& config_;
  std::unordered_map<std::string, OpenLogFile> files_;
  std::list<std::string> lru_;  // most recently written first
  OpenLogFile* last_ = nullptr;  // the file of the previous entry, if still open
  const std::string* last_path_ = nullptr;  // its path (its LRU node)
  Clock::time_point dirty_since_{};
};

}  // namespace

// The channel is split into shards, each producer thread sticking to one, so
// producers on different threads rarely meet on a lock. Every entry takes a
// number from one process-wide sequence under its shard's lock, and the
// writer writes in number order, so the lines of one file keep the order
// they were handed over in across threads, not grouped by shard. The writer
// reads the next number to be given out before it drains the shards one by
// one: every entry numbered below it is then in what was drained, while one
// numbered later may have been missed in a shard drained earlier, so such
// entries wait for the next pass. The capacity is counted across all shards.
struct Logger::Impl {
  static constexpr std::size_t kShards = 16;
  struct Queued {
    std::uint64_t seq;
    LogEntry entry;
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Queued> items;
  };

  std::array<Shard, kShards> shards;
  // The writer's: entries taken from each shard and not yet written (in
  // number order), and a spare vector per shard to swap with.
  std::array<std::vector<Queued>, kShards> drained;
  std::array<std::vector<Queued>, kShards> incoming;
  std::size_t held_back = 0;  // entries in `drained` waiting for a later pass
  std::size_t capacity = 0;
  alignas(64) std::atomic<std::uint64_t> next_seq{0};
  alignas(64) std::atomic<std::uint64_t> queued{0};  // slots taken in the shards
  std::atomic<bool> stopping{false};
  std::atomic<bool> writer_sleeping{false};

  std::mutex mu;                       // guards the members below
  std::condition_variable work_cv;     // the writer waits here for entries
  std::condition_variable room_cv;     // producers wait here while full
  std::condition_variable flushed_cv;  // flush() waits here
  std::size_t room_waiters = 0;
  std::uint64_t flush_requested = 0;  // generation of the latest flush()
  std::uint64_t flush_done = 0;       // generation the writer has completed
  bool writer_done = false;

  pthread_t thread{};
  bool joinable = false;
  std::uint64_t fork_generation = 0;  // of the process that started the writer
  std::mutex stop_mu;  // one stop() at a time

  static std::size_t my_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  // True in a child made by fork() without exec: it inherited this logger
  // but not its writer thread, and its locks may have been held at the fork.
  bool in_forked_copy() const;

  void wake_writer() {
    if (writer_sleeping.load(std::memory_order_seq_cst)) {
      std::lock_guard lk(mu);
      work_cv.notify_one();
    }
  }

  bool try_reserve() {
    if (queued.fetch_add(1, std::memory_order_seq_cst) < capacity) return true;
    queued.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }

  // Moves every shard's entries behind those already in `drained`; the
  // number of entries taken.
  std::uint64_t take_all();
  // Writes the drained entries numbered below `cut` in number order and
  // keeps the rest for the next pass.
  void write_taken(WriterState& state, std::uint64_t cut);

  void run(const LoggerConfig& config);
};

namespace {

// Counts the fork() calls this process descends through: a Logger whose
// recorded count differs lives in a forked copy.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void write_entry_or_report(WriterState& state, const LogEntry& e) {
  auto r = state.write_entry(e);
  if (!r.ok()) {
    std::string msg = "orvo-logger: write failed: " + r.error().to_string() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
}

// The texts of an entry were written by a producer thread and are cold in
// the writer's cache; the merge touches the shards in turn, which the
// hardware cannot predict, so the head of each shard is fetched ahead.
void prefetch_texts(const LogEntry& e) {
  __builtin_prefetch(e.path.data());
  __builtin_prefetch(e.line.data());
}

// Frees the entry's text at once, while it is still in the cache, rather
// than in a later pass over the whole batch.
void write_and_release(WriterState& state, LogEntry& e) {
  write_entry_or_report(state, e);
  std::string().swap(e.line);
  std::string().swap(e.path);
}

}  // namespace

bool Logger::Impl::in_forked_copy() const {
  return g_fork_generation.load(std::memory_order_relaxed) != fork_generation;
}

std::uint64_t Logger::Impl::take_all() {
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::vector<Queued>& into = drained[i].empty() ? drained[i] : incoming[i];
    {
      std::lock_guard lk(shards[i].mu);
      if (shards[i].items.empty()) continue;
      shards[i].items.swap(into);
    }
    taken += into.size();
    if (&into == &incoming[i]) {
      drained[i].insert(drained[i].end(), std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()));
      into.clear();
    }
  }
  return taken;
}

void Logger::Impl::write_taken(WriterState& state, std::uint64_t cut) {
  // Each shard's entries are already in number order: merge the shards.
  // The head numbers sit in one small array, and the shard with the lowest
  // head writes on for as long as it stays below the next lowest, so runs
  // of one thread cost one scan.
  struct Run {
    Queued* cur;
    Queued* end;
  };
  std::array<Run, kShards> runs;
  std::array<std::uint64_t, kShards> head;
  std::size_t n = 0;
  for (auto& d : drained) {
    if (d.empty() || d.front().seq >= cut) continue;
    Queued* end = d.data() + d.size();
    if (d.back().seq >= cut) {
      end = std::partition_point(d.data(), end, [cut](const Queued& q) { return q.seq < cut; });
    }
    runs[n] = {d.data(), end};
    head[n++] = d.front().seq;
    prefetch_texts(d.front().entry);
  }
  while (n > 1) {
    std::size_t best = 0;
    std::uint64_t second = UINT64_MAX;
    for (std::size_t k = 1; k < n; ++k) {
      if (head[k] < head[best]) {
        second = head[best];
        best = k;
      } else if (head[k] < second) {
        second = head[k];
      }
    }
    Run& r = runs[best];
    do {
      if (r.cur + 1 != r.end) prefetch_texts(r.cur[1].entry);
      write_and_release(state, r.cur->entry);
      ++r.cur;
    } while (r.cur != r.end && r.cur->seq < second);
    if (r.cur == r.end) {
      --n;
      runs[best] = runs[n];
      head[best] = head[n];
    } else {
      head[best] = r.cur->seq;
    }
  }
  if (n == 1) {
    for (Queued* q = runs[0].cur; q != runs[0].end; ++q) write_and_release(state, q->entry);
  }
  held_back = 0;
  for (auto& d : drained) {
    auto first_kept = std::find_if(d.begin(), d.end(), [cut](const Queued& q) { return q.seq >= cut; });
    d.erase(d.begin(), first_kept);
    held_back += d.size();
  }
}

void Logger::Impl::run(const LoggerConfig& config) {
  WriterState state(config);
  for (;;) {
    bool stop = false;
    std::uint64_t flush_gen = 0;
    {
      std::unique_lock lk(mu);
      for (;;) {
        stop = stopping.load();
        flush_gen = flush_requested;
        writer_sleeping.store(true, std::memory_order_seq_cst);
        if (stop || flush_gen > flush_done || held_back > 0 || queued.load(std::memory_order_seq_cst) > 0) break;
        auto deadline = state.flush_deadline();
        if (!deadline) {
          work_cv.wait(lk);
        } else if (work_cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
          break;
        }
      }
      writer_sleeping.store(false, std::memory_order_seq_cst);
    }

    // Drain the shards once; when `stop` was seen before this pass, no
    // producer can add anything after it.
    // Read before draining (see above); at stop nothing can follow, so
    // everything goes out.
    const std::uint64_t cut = stop ? UINT64_MAX : next_seq.load(std::memory_order_acquire);
    const std::uint64_t taken = take_all();
    if (taken > 0) {
      queued.fetch_sub(taken, std::memory_order_seq_cst);
      std::lock_guard lk(mu);
      if (room_waiters > 0) room_cv.notify_all();
    }
    write_taken(state, cut);

    auto deadline = state.flush_deadline();
    const bool stale = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (stale || flush_gen > flush_done || stop) state.flush_all();
    if (stop) state.close_all();
    {
      std::lock_guard lk(mu);
      if (flush_gen > flush_done) flush_done = flush_gen;
      if (stop) writer_done = true;
    }
    flushed_cv.notify_all();
    if (stop) return;
  }
}

Logger::Logger(LoggerConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Logger::~Logger() {
  // In a forked copy the state is left as it is: its condition variables
  // still count the parent's writer as a waiter, and destroying them would
  // wait for it forever. The copy of the process owns only this memory.
  if (impl_ && impl_->in_forked_copy()) {
    (void)impl_.release();
    return;
  }
  stop();
}

bool Logger::send(LogEntry entry, SendMode mode) const {
  Impl& s = *impl_;
  // No writer would ever take it, and waiting for room would never end.
  if (s.in_forked_copy()) return false;
  if (s.stopping.load(std::memory_order_relaxed)) return false;
  while (!s.try_reserve()) {
    if (mode == SendMode::DropWhenFull) return false;
    std::unique_lock lk(s.mu);
    ++s.room_waiters;
    s.room_cv.wait(lk, [&] { return s.stopping.load() || s.queued.load() < s.capacity; });
    --s.room_waiters;
    if (s.stopping.load()) return false;
  }
  Impl::Shard& shard = s.shards[Impl::my_shard()];
  {
    std::lock_guard lk(shard.mu);
    // Checked under the shard lock: the writer's last pass takes this lock
    // after stopping is set, so an entry put in before is still written.
    if (s.stopping.load(std::memory_order_relaxed)) {
      s.queued.fetch_sub(1);
      return false;
    }
    // Numbered under the shard lock, so a shard's entries stay in number
    // order and an entry handed over later always has a higher number.
    shard.items.push_back({s.next_seq.fetch_add(1, std::memory_order_release), std::move(entry)});
  }
  s.wake_writer();
  return true;
}

void Logger::flush() const {
  Impl& s = *impl_;
  if (s.in_forked_copy()) return;  // no writer thread to wait for
  std::unique_lock lk(s.mu);
  if (s.writer_done) return;
  const std::uint64_t gen = ++s.flush_requested;
  s.work_cv.notify_one();
  s.flushed_cv.wait(lk, [&] { return s.writer_done || s.flush_done >= gen; });
}

void Logger::stop() {
  if (!impl_) return;
  Impl& s = *impl_;
  // A forked child inherits the handle but not the thread: nothing to stop.
  if (s.in_forked_copy()) return;
  std::lock_guard stop_lk(s.stop_mu);
  {
    std::lock_guard lk(s.mu);
    s.stopping.store(true);
    s.work_cv.notify_one();
    s.room_cv.notify_all();
  }
  if (s.joinable) {
    if (pthread_equal(pthread_self(), s.thread)) return;  // never join oneself
    pthread_join(s.thread, nullptr);
    s.joinable = false;
  }
}

namespace {

struct ThreadStart {
  Logger::Impl* impl;
  const LoggerConfig* config;
};

void* writer_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  Logger::Impl* impl = start->impl;
  const LoggerConfig* config = start->config;
  delete start;
  pthread_setname_np(pthread_self(), "orvo-logger");
  impl->run(*config);
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Logger>, LoggerError> logger_start(LoggerConfig config) {
  std::unique_ptr<Logger> logger(new Logger(std::move(config)));
  Logger::Impl& s = *logger->impl_;
  s.capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, logger->config_.channel_capacity));
  static const bool fork_handler = (::pthread_atfork(nullptr, nullptr, note_fork_in_child), true);
  (void)fork_handler;
  s.fork_generation = g_fork_generation.load(std::memory_order_relaxed);

  auto io_fail = [](int code) {
    LoggerError e;
    e.kind = LoggerError::Kind::Io;
    e.io = io_error_from_errno(code);
    return Err{std::move(e)};
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return io_fail(rc);
  if (logger->config_.writer_stack_bytes != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, logger->config_.writer_stack_bytes)) {
      pthread_attr_destroy(&attr);
      return io_fail(rc);
    }
  }
  auto* start = new ThreadStart{&s, &logger->config_};
  int rc = pthread_create(&s.thread, &attr, writer_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return io_fail(rc);
  }
  s.joinable = true;
  return logger;
}

}  // namespace orvo::core
