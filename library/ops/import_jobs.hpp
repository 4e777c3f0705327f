// Import jobs: the progress record of every import started through the
// HTTP API, the outcome every import returns, and the progress sinks.
//
// IMPORT_JOBS is one process-wide map from job id to ImportJob behind one
// mutex, held only for a single lookup plus append, insert or copy; nothing
// is printed or logged while it is held. Any thread may call everything
// here. Finished jobs beyond the most recent kMaxFinishedJobs are dropped so
// that a long-running server does not grow without bound; running jobs are
// never dropped.
#pragma once

#include <cstddef>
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

struct ImportOutcome {
  std::string status;  // "success", "warning" or "danger"
  std::string message;
  // What the import brought, for the refresh that makes it visible.
  std::string library{};
  std::vector<ImportedCollection> collections{};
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
  std::optional<ImportJob> get(std::string_view id) const;
  std::size_t size() const;
};

// The process-wide map.
ImportJobs& IMPORT_JOBS();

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
