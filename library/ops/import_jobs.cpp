#include "library/ops/import_jobs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include <malloc.h>

#include "core/http/blocking_pool.hpp"
#include "core/logger/console.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {
namespace {

struct Entry {
  ImportJob job;
  std::uint64_t finished_seq = 0;  // 0 while running
};

struct JobTable {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> jobs;
  std::map<std::uint64_t, std::string> finished;  // finish order, oldest first
  std::uint64_t next_seq = 1;
};

JobTable& table() {
  static JobTable t;
  return t;
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void ImportJobs::register_job(const std::string& id, std::string first_line) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto& entry = t.jobs[id];
  if (entry.finished_seq != 0) t.finished.erase(entry.finished_seq);
  entry = Entry{};
  entry.job.lines.push_back(std::move(first_line));
}

bool ImportJobs::append(std::string_view id, std::string line) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.jobs.find(std::string(id));
  if (it == t.jobs.end()) return false;
  it->second.job.lines.push_back(std::move(line));
  return true;
}

void ImportJobs::finish(std::string_view id, std::string result_type) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.jobs.find(std::string(id));
  if (it == t.jobs.end()) return;
  Entry& entry = it->second;
  entry.job.done = true;
  entry.job.result_type = std::move(result_type);
  if (entry.finished_seq != 0) t.finished.erase(entry.finished_seq);
  entry.finished_seq = t.next_seq++;
  t.finished.emplace(entry.finished_seq, it->first);
  while (t.finished.size() > kMaxFinishedJobs) {
    auto oldest = t.finished.begin();
    t.jobs.erase(oldest->second);
    t.finished.erase(oldest);
  }
}

void ImportJobs::erase(std::string_view id) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.jobs.find(std::string(id));
  if (it == t.jobs.end()) return;
  if (it->second.finished_seq != 0) t.finished.erase(it->second.finished_seq);
  t.jobs.erase(it);
}

std::optional<ImportJob> ImportJobs::get(std::string_view id) const {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.jobs.find(std::string(id));
  if (it == t.jobs.end()) return std::nullopt;
  return it->second.job;
}

std::size_t ImportJobs::size() const {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.jobs.size();
}

ImportJobs& IMPORT_JOBS() {
  static ImportJobs jobs;
  return jobs;
}

struct ImportQueue::Pool {
  Pool(std::size_t workers, std::size_t limit) : threads(workers, limit) {}
  core::http::BlockingPool threads;
  std::atomic<std::size_t> active{0};  // posted and not yet returned
};

ImportQueue::ImportQueue(std::size_t workers, std::size_t queue_limit)
    : pool_(std::make_unique<Pool>(workers, queue_limit)) {}

// Imports still queued see the flag and end at once; the running ones end
// at their next check of it.
ImportQueue::~ImportQueue() {
  stop();
  pool_->threads.shutdown(std::chrono::milliseconds::max());
}

bool ImportQueue::post(std::function<void()> task) {
  if (stopping_.load()) return false;
  Pool& pool = *pool_;
  pool.active.fetch_add(1);
  const bool queued = pool.threads.post([&pool, task = std::move(task)] {
    // An import's pages, replies and vectors are freed when it returns, but
    // glibc keeps the pages in its arenas; once no import is left, they go
    // back to the system, so that a storm of imports does not leave the
    // server at its peak size.
    struct Done {
      Pool& pool;
      ~Done() {
        if (pool.active.fetch_sub(1) == 1) ::malloc_trim(0);
      }
    } done{pool};
    task();
  });
  if (!queued) pool.active.fetch_sub(1);
  return queued;
}

void ImportQueue::stop() { stopping_.store(true); }

ImportQueue& IMPORT_QUEUE() {
  static ImportQueue queue(kImportWorkers, kImportQueueLimit);
  return queue;
}

std::string new_job_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

void log_import_progress(const std::optional<std::string>& job_id, std::string_view message) {
  ops_info(message);
  append_job_log(job_id, message);
}

void append_job_log(const std::optional<std::string>& job_id, std::string_view line) {
  if (job_id) IMPORT_JOBS().append(*job_id, std::string(line));
}

ImportJob import_job_or_missing(std::string_view id) {
  if (auto job = IMPORT_JOBS().get(id)) return *job;
  return ImportJob{{"Job not found."}, true, "danger"};
}

}  // namespace orvo::library::ops
