/*
 * Each job gets a shared record in the table and a runner thread that spawns its shell, gathers
 * output lines and writes the end result back. The runner and the query methods meet only in the
 * record, under one mutex, and queries hand out copies. Finished runners are joined by a later
 * create, the rest by shutdown, which sets the stop flag that the runners poll.
 */
#include "peers/proc/proc_manager.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/process/run.hpp"

namespace orvo::peers {

namespace {

// Wall-clock time, for the stamps in records and log lines only. Time-outs are measured on the
// steady clock in run, so setting the system clock does not move a deadline.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The manager tells what it does on its own standard output, one line each.
void report(const std::string& line) {
  // Line and newline go out in one call, so the reports of two runner threads do not mix within a
  // line. The flush lets a reader on a pipe see it at once.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

struct ProcManager::Job {
  std::int64_t id = 0;
  // Filled before the runner thread starts and not changed afterwards, which is why run reads it,
  // like the id, without the lock.
  NewJob spec;
  // Guarded by the manager's mutex:
  std::string phase = "pending";
  // Stays empty for a job that could not start, timed out or was cancelled; only a child that was
  // waited for has a code.
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> pid;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> started_at_ms;
  // Set by finish together with the final phase. create also takes it as the sign that the runner
  // can be joined.
  std::optional<std::int64_t> finished_at_ms;
  std::deque<ProcLogLine> log;
};

ProcManager::~ProcManager() { shutdown(); }

std::int64_t ProcManager::create(NewJob spec) {
  auto job = std::make_shared<Job>();
  job->spec = std::move(spec);
  job->created_at_ms = now_ms();
  std::vector<Runner> done;
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = job->id = next_id_++;
    jobs_[id] = job;
    // The flag is tested under the same lock that shutdown sets it under, so a job either gets its
    // runner into the list before shutdown takes the list, or gets no thread at all.
    if (stopping_) {
      job->phase = "cancelled";
      return id;
    }
    // Runners of finished jobs are joined here, so threads do not pile up
    // over a long life.
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (it->job->finished_at_ms) {
        done.push_back(std::move(*it));
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread holds its own reference to the job. It starts with the lock held, so its first
    // locked step waits until the runner is in the list.
    runners_.push_back({job, std::thread([this, job] { run(job); })});
  }
  // Joined after the lock is released, so the table stays usable while a runner writes its last
  // report.
  for (auto& r : done) r.thread.join();
  return id;
}

void ProcManager::run(std::shared_ptr<Job> job) {
  auto add_line = [&](std::string line, const char* stream) {
    std::lock_guard lock(mu_);
    job->log.push_back({std::move(line), stream, now_ms()});
    // The 10001st line pushes out the oldest one.
    if (job->log.size() > kMaxJobLogLines) job->log.pop_front();
  };
  // Must be the runner's last use of the mutex. Phase, code and end time change under one lock, so
  // no query sees a half-finished job.
  auto finish = [&](const char* phase, std::optional<std::int64_t> code) {
    std::lock_guard lock(mu_);
    job->phase = phase;
    job->exit_code = code;
    job->finished_at_ms = now_ms();
  };

  core::ChildOutput output;
  output.capture_stdout = true;
  output.merge_stderr = true;
  output.inherit_stderr = false;
  output.own_group = true;
  // Running the script through the shell is the job: it is a command line.
  auto child = core::ChildProcess::spawn({"sh", "-c", job->spec.script}, {}, output);
  if (!child.ok()) {
    add_line("orvo_proc_lite: cannot start the job: " + child.error().to_string(), "stderr");
    finish("failed", std::nullopt);
    report(fmt::format("job {} {} failed to start", job->id, job->spec.name));
    return;
  }
  {
    std::lock_guard lock(mu_);
    job->phase = "running";
    job->pid = child->pid();
    job->started_at_ms = now_ms();
  }
  report(fmt::format("job {} {} running (pid {})", job->id, job->spec.name, child->pid()));

  using Clock = std::chrono::steady_clock;
  // A time-out past what the clock can hold is none (adding it would wrap).
  const auto start = Clock::now();
  const auto reachable = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const auto deadline = job->spec.timeout_ms && *job->spec.timeout_ms < reachable.count()
                            ? start + std::chrono::milliseconds(*job->spec.timeout_ms)
                            : Clock::time_point::max();
  constexpr auto kPoll = std::chrono::milliseconds(100);
  bool output_open = true;
  for (;;) {
    // Whole milliseconds, rounded down. With a time-out of 250 and a silent job the waits are
    // about 100, 100 and 50; with 0 the job is ended in the first round.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || stopping_) {
      const bool timed_out = !stopping_;
      child->stop(std::chrono::milliseconds(500));  // the whole group
      add_line(timed_out ? fmt::format("orvo_proc_lite: job ended after its timeout of {} ms", *job->spec.timeout_ms)
                         : std::string("orvo_proc_lite: job ended by the manager's shutdown"),
               "stderr");
      finish(timed_out ? "failed" : "cancelled", std::nullopt);
      report(fmt::format("job {} {} {}", job->id, job->spec.name, timed_out ? "timed out" : "cancelled"));
      return;
    }
    // Waits are cut to at most 100 ms so that the stop flag is looked at again soon, even when no
    // deadline is near.
    const auto slice = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kPoll));
    if (output_open) {
      auto line = child->read_line(slice);
      if (line.ok()) {
        add_line(std::move(line).value(), "stdout");
      } else if (line.error().code != ETIMEDOUT) {
        output_open = false;  // closed, but the job may well go on without it
      }
      // While the output is open the child's exit is not looked at, so lines still in the pipe are
      // read before the loop can end.
      continue;
    }
    if (!child->running()) break;
    std::this_thread::sleep_for(slice);
  }
  // Text after the last newline is kept as a line of its own. It is added before finish, so
  // whoever sees the final phase also finds the full log.
  if (std::string last = child->take_partial_line(); !last.empty()) add_line(std::move(last), "stdout");
  const int code = child->wait();
  finish(code == 0 ? "succeeded" : "failed", code);
  report(fmt::format("job {} {} {} (exit {})", job->id, job->spec.name, code == 0 ? "succeeded" : "failed", code));
}

// The caller must hold the mutex. The name fills both the name and the action id, and empty tags
// are left unset.
proc_sdk::JobRecord ProcManager::record_of(const Job& job) {
  proc_sdk::JobRecord r;
  r.action_id = job.spec.name;
  r.attempt = 1;
  r.created_at_ms = job.created_at_ms;
  r.exit_code = job.exit_code;
  r.finished_at_ms = job.finished_at_ms;
  r.id = job.id;
  r.is_process = false;
  r.name = job.spec.name;
  r.phase = job.phase;
  r.pid = job.pid;
  r.started_at_ms = job.started_at_ms;
  if (!job.spec.tags.empty()) r.tags = job.spec.tags;
  return r;
}

ProcManager::Listing ProcManager::list(const std::optional<std::string>& name, const std::optional<std::string>& phase,
                                       std::int64_t offset, std::int64_t limit) const {
  Listing out;
  std::lock_guard lock(mu_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const Job& job = *it->second;
    if (name && job.spec.name != *name) continue;
    if (phase && job.phase != *phase) continue;
    ++out.total;
    // Matches outside the page are still counted. With 10 matches, offset 2 and limit 3, the third
    // to fifth are returned and the total is 10.
    if (out.total <= offset || static_cast<std::int64_t>(out.jobs.size()) >= limit) continue;
    out.jobs.push_back(record_of(job));
  }
  return out;
}

std::optional<proc_sdk::JobRecord> ProcManager::status(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return record_of(*it->second);
}

std::optional<std::vector<ProcLogLine>> ProcManager::logs(std::int64_t id, std::size_t lines) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  const auto& log = it->second->log;
  // With 250 lines kept and 100 asked for, copying starts at index 150; asking for more than there
  // are gives them all.
  const std::size_t from = log.size() > lines ? log.size() - lines : 0;
  return std::vector<ProcLogLine>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
}

std::vector<std::string> ProcManager::service_logs(const std::string& name, std::size_t lines) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // Goes by rising job id, so the lines of jobs that overlapped in time come job after job, not
  // interleaved.
  for (const auto& [id, job] : jobs_) {
    if (job->spec.name != name) continue;
    for (const auto& l : job->log) out.push_back(l.line);
  }
  if (out.size() > lines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(lines));
  return out;
}

void ProcManager::shutdown() {
  std::vector<Runner> runners;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    runners.swap(runners_);
  }
  // Joined without the lock, because the runners need it to log and finish; holding it here would
  // deadlock. A later call finds the list empty.
  for (auto& r : runners) r.thread.join();
}

}  // namespace orvo::peers
