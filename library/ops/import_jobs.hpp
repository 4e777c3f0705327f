// Import jobs: the progress record of every import started through the
// HTTP API, the outcome every import returns, and the progress sinks.
//
// IMPORT_JOBS is one process-wide map from job id to ImportJob behind one
// mutex, held only for a single lookup plus append, insert or copy; nothing
// is printed or logged while it is held. Any thread may call everything
// here. Finished jobs beyond the most recent kMaxFinishedJobs are dropped so
// that a long-running server does not grow without bound; running jobs are
// never dropped.
//
// IMPORT_QUEUE runs the imports: kImportWorkers at once, at most
// kImportQueueLimit more waiting; a post past that is refused, so an import
// storm costs neither threads nor memory. Any thread may post.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library::ops {

// A collection an import brought: its name as the scan and the index know
// it, and its directory.
struct ImportedCollection {
  std::string name;
  std::string dir;
  bool operator==(const ImportedCollection&) const = default;
};

// What an import did, for its last line.
struct ImportCounts {
  std::uint64_t pages_read = 0;        // pages the Q&A run went through
  std::uint64_t pages_with_pairs = 0;  // pages whose pairs are in the index
  std::uint64_t documents = 0;         // documents in the index for them
  bool operator==(const ImportCounts&) const = default;
};

struct ImportOutcome {
  std::string status;  // "success", "warning" or "danger"
  std::string message;
  // What the import brought, for the refresh that makes it visible.
  std::string library{};
  std::vector<ImportedCollection> collections{};
  ImportCounts counts{};
  bool operator==(const ImportOutcome&) const = default;
};

struct ImportJob {
  std::vector<std::string> lines;
  bool done = false;
  std::string result_type = "info";
  bool operator==(const ImportJob&) const = default;
};

inline constexpr std::size_t kMaxFinishedJobs = 1000;

class ImportJobs {
 public:
  // Inserts a running job holding `first_line`, replacing an entry of the
  // same id whole.
  void register_job(const std::string& id, std::string first_line);
  // False when there is no such job.
  bool append(std::string_view id, std::string line);
  // Marks the job done with `result_type`; the oldest finished jobs beyond
  // the cap are dropped.
  void finish(std::string_view id, std::string result_type);
  // Drops a job whatever its state (one that was never started).
  void erase(std::string_view id);
  std::optional<ImportJob> get(std::string_view id) const;
  std::size_t size() const;
};

// The process-wide map.
ImportJobs& IMPORT_JOBS();

inline constexpr std::size_t kImportWorkers = 2;
inline constexpr std::size_t kImportQueueLimit = 100;

class ImportQueue {
 public:
  ImportQueue(std::size_t workers, std::size_t queue_limit);
  ~ImportQueue();
  ImportQueue(const ImportQueue&) = delete;
  ImportQueue& operator=(const ImportQueue&) = delete;

  // False (the task dropped) when the queue is full or stopping.
  bool post(std::function<void()> task);
  // Raised by stop(): imports check it between pages, and one still waiting
  // when it is raised should end without starting. stop() does not wait; the
  // destructor waits for every posted task.
  const std::atomic<bool>& stopping() const { return stopping_; }
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The process-wide queue (kImportWorkers, kImportQueueLimit).
ImportQueue& IMPORT_QUEUE();

// A fresh job id (random, 32 hex digits).
std::string new_job_id();

// Console, log (Info under "orvo_books.server"), then the job's lines.
void log_import_progress(const std::optional<std::string>& job_id, std::string_view message);
// The job's lines only.
void append_job_log(const std::optional<std::string>& job_id, std::string_view line);

// The job's answer of the progress route: its lines, done and result_type,
// or "Job not found." done as "danger".
ImportJob import_job_or_missing(std::string_view id);

}  // namespace orvo::library::ops
