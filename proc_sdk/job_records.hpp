// The records exchanged with the process manager orvo_proc.
//
// What goes out (the job definition of job.create and the filter of
// job.list) writes itself with `to_json()`: members in the manager's fixed
// wire order, absent optional members left out entirely (never null), a
// present nested record without members written as {}. The writer validates
// nothing: empty texts, negative numbers and empty lists go out unchanged.
//
// What comes back reads itself with `from_json()` by the JSON layer's strict
// record rules: every member optional (null counts as absent), unknown members
// ignored, a record may come as an array of exactly its members in declared
// order, integers are signed 64-bit and refuse fractions and exponents.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace orvo::proc_sdk {

using core::json::OrderedValue;
using core::json::Value;

// --- job definition (sent) -----------------------------------------------------

struct AiConfig {
  std::optional<std::int64_t> max_tokens;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;  // not finite: written as null
  OrderedValue to_json() const;
};

struct JobDependency {
  std::string action;
  std::optional<std::string> dep_type;
  OrderedValue to_json() const;
};

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> retries;
  std::optional<std::int64_t> start_period_ms;
  std::optional<std::int64_t> timeout_ms;
  OrderedValue to_json() const;
};

struct HealthCheck {
  std::optional<std::string> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<std::string> http_url;
  std::optional<std::string> openrpc_http_url;
  std::optional<std::string> openrpc_socket;
  std::optional<std::int64_t> tcp_port;
  OrderedValue to_json() const;
};

struct KillOther {
  std::optional<std::string> action;
  std::optional<std::vector<std::int64_t>> port;
  std::optional<std::vector<std::string>> process_filters;
  std::optional<std::vector<std::string>> socket;
  OrderedValue to_json() const;
};

struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::int64_t> max_delay_ms;
  std::optional<std::int64_t> stability_period_ms;
  std::optional<std::int64_t> start_timeout_ms;
  OrderedValue to_json() const;
};

struct SchedulePolicy {
  std::optional<std::string> cron;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> nr_of_instances;
  std::optional<std::int64_t> start_time;
  OrderedValue to_json() const;
};

struct JobSpec {
  std::optional<AiConfig> ai_config;
  std::optional<std::vector<JobDependency>> depends_on;
  std::optional<std::string> description;
  std::optional<std::string> dir;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<std::string> input_schema;
  std::optional<std::string> interpreter;
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<std::int64_t> log_level_max;
  std::string name;  // required
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  std::string script;  // required: the shell command line the job runs
  std::optional<std::string> stop_signal;
  std::optional<std::int64_t> stop_timeout_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> timeout_ms;
  std::optional<bool> tty;
  OrderedValue to_json() const;
};

// The params of job.create.
struct JobCreateInput {
  JobSpec spec;
  std::optional<std::string> context;
  std::optional<std::map<std::string, Value>> inputs;
  OrderedValue to_json() const;
};

// The filter of job.list, in the manager's order (not alphabetical around
// orvo_proc_service_name).
struct JobListFilter {
  std::optional<std::string> action_id;
  std::optional<std::string> context_name;
  std::optional<std::int64_t> created_after_ms;
  std::optional<std::int64_t> created_before_ms;
  std::optional<std::string> orvo_proc_service_name;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> phase;
  std::optional<std::int64_t> run_id;
  std::optional<std::string> service_id;
  std::optional<std::string> tag;
  OrderedValue to_json() const;
};

struct JobListInput {
  std::optional<JobListFilter> filter;
  OrderedValue to_json() const;
};

struct JobStatusInput {
  std::int64_t id = 0;
  OrderedValue to_json() const;
};

struct JobLogsInput {
  std::int64_t id = 0;
  std::optional<std::int64_t> lines;
  OrderedValue to_json() const;
};

// `name` is written before `lines`, the manager's order.
struct LogsGetInput {
  std::optional<std::string> name;
  std::optional<std::int64_t> lines;
  OrderedValue to_json() const;
};

// --- job state (received) ------------------------------------------------------

// The phase texts this system acts on; any other text may arrive and is kept.
namespace JobPhase {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace JobPhase

// A job still on its way (pending, waiting, running, retrying): exact,
// case-sensitive comparison.
bool is_active_phase(std::string_view phase);

// The seventeen members shared by a listing entry and a job's status.
struct JobRecord {
  std::optional<std::string> action_id;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> context_name;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<std::int64_t> id;
  std::optional<bool> is_process;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> name;
  std::optional<std::string> phase;
  std::optional<std::int64_t> pid;
  std::optional<std::string> service_id;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> uptime_secs;

  // Written in member order, absent members left out (the manager's side).
  OrderedValue to_json() const;
};

struct JobSummary : JobRecord {
  static core::Result<JobSummary, std::string> from_json(const Value& v);
};

struct JobStatusOutput : JobRecord {
  static core::Result<JobStatusOutput, std::string> from_json(const Value& v);
};

struct JobListOutput {
  std::optional<std::vector<JobSummary>> jobs;
  std::optional<std::int64_t> total;
  static core::Result<JobListOutput, std::string> from_json(const Value& v);
};

struct JobCreateOutput {
  std::optional<std::int64_t> id;
  std::optional<std::string> phase;
  static core::Result<JobCreateOutput, std::string> from_json(const Value& v);
};

struct JobLogLine {
  std::optional<std::string> line;
  std::optional<std::string> stream;
  std::optional<std::int64_t> timestamp_ms;
  static core::Result<JobLogLine, std::string> from_json(const Value& v);
};

struct JobLogsOutput {
  std::vector<JobLogLine> value;  // required; null is refused
  static core::Result<JobLogsOutput, std::string> from_json(const Value& v);
};

// The result of logs.get: an array of strings, in order.
struct LogLines {
  std::vector<std::string> lines;
  static core::Result<LogLines, std::string> from_json(const Value& v);
};

// The text of the next log entry that has one (an object's string `line`, or
// the entry itself when it is a string), moving `pos` just past it; none when
// the entries run out.
std::optional<std::string> next_log_line_text(const std::vector<Value>& entries, std::size_t& pos);

}  // namespace orvo::proc_sdk
