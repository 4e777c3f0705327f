// ProcManager: the job table of the process-manager stand-in orvo_proc_lite.
//
// A job runs its script as `sh -c <script>` in a process group of its own,
// with standard output and error kept together as its log lines. Its phase
// goes pending -> running -> succeeded (exit status 0) or failed (any other
// end). A job past its timeout_ms is ended with its whole process group and
// fails; so is every job still running when the manager shuts down
// (cancelled then). Log lines are kept per job, at most kMaxJobLogLines of the
// latest; a service's log lines are those of the jobs run under its name.
//
// Thread safety: every member may be called from any thread at once; one
// mutex guards the table, and each job is run by a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_sdk/job_records.hpp"

namespace orvo::peers {

inline constexpr std::size_t kMaxJobLogLines = 10000;

struct NewJob {
  std::string name;
  std::string script;
  std::optional<std::int64_t> timeout_ms;
  std::vector<std::string> tags;
};

struct ProcLogLine {
  std::string line;
  std::string stream;
  std::int64_t timestamp_ms = 0;
};

class ProcManager {
 public:
  ProcManager() = default;
  ~ProcManager();  // shutdown()
  ProcManager(const ProcManager&) = delete;
  ProcManager& operator=(const ProcManager&) = delete;

  // Starts the job; its id (1, 2, ...).
  std::int64_t create(NewJob job);

  // Jobs newest first, of that name and phase when given, `offset` skipped,
  // at most `limit`; and how many matched in all.
  struct Listing {
    std::vector<proc_sdk::JobRecord> jobs;
    std::int64_t total = 0;
  };
  Listing list(const std::optional<std::string>& name, const std::optional<std::string>& phase,
               std::int64_t offset, std::int64_t limit) const;

  std::optional<proc_sdk::JobRecord> status(std::int64_t id) const;
  // The last `lines` log lines of the job; none for an unknown id.
  std::optional<std::vector<ProcLogLine>> logs(std::int64_t id, std::size_t lines) const;
  // The last `lines` log lines of every job run under `name`, oldest first.
  std::vector<std::string> service_logs(const std::string& name, std::size_t lines) const;

  // Ends every running job (its whole group) and waits for the runners.
  void shutdown();

 private:
  struct Job;
  void run(std::shared_ptr<Job> job);
  static proc_sdk::JobRecord record_of(const Job& job);

  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Job>> jobs_;
  std::int64_t next_id_ = 1;
  struct Runner {
    std::shared_ptr<Job> job;
    std::thread thread;
  };
  std::vector<Runner> runners_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvo::peers
