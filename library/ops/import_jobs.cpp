#include "library/ops/import_jobs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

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
