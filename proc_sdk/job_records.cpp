/*
 * Converts the process manager's records to and from JSON: job definitions and request params are
 * written, job states, lists and logs are read. Writing goes through the put helpers, which leave
 * unset members out. Reading opens a RecordReader with the record's name and field names, then
 * moves member after member through take until one fails, so a caller gets either a complete
 * record or the text of the first fault. Job summaries and job statuses share one field list and
 * one reading routine. No state is kept between calls.
 */
#include "proc_sdk/job_records.hpp"

namespace orvo::proc_sdk {

namespace json = core::json;
using core::Err;
using core::Result;

namespace {

// --- writing -------------------------------------------------------------------

template <class T>
void put(OrderedValue& o, const char* key, const std::optional<T>& v) {
  // An unset member leaves no key behind, not even a null. A set one is written whatever it holds,
  // so 0, false and an empty string do reach the manager.
  if (v) o[key] = *v;
}

// Like put, for a member that is a record itself. A record that is set but has nothing in it still
// appears, as {}.
template <class R>
void put_record(OrderedValue& o, const char* key, const std::optional<R>& v) {
  if (v) o[key] = v->to_json();
}

// Like put_record, for a list of records. An unset list is left out, while an empty one is written
// as [], so the two stay distinct for the receiver.
template <class R>
void put_records(OrderedValue& o, const char* key, const std::optional<std::vector<R>>& v) {
  if (!v) return;
  OrderedValue a = OrderedValue::array();
  for (const auto& r : *v) a.push_back(r.to_json());
  o[key] = std::move(a);
}

// --- reading -------------------------------------------------------------------

// Stores a member read into `out`, or keeps the first fault in `fault`.
template <class T>
bool take(std::optional<T>& out, Result<std::optional<T>, std::string> r, std::string& fault) {
  // On a fault `out` is left untouched. The callers chain these calls with && or || and stop at
  // the first false, which is what keeps the first fault from being overwritten.
  if (!r.ok()) {
    fault = std::move(r).error();
    return false;
  }
  // Success does not mean the member was there: an optional without a value is stored just the
  // same, and the caller has to test it before use.
  out = std::move(r).value();
  return true;
}

// Gives the string list reader the one-argument form that the reader's opt call takes for tags;
// LogLines uses it as well.
Result<std::vector<std::string>, std::string> read_strings(const Value& v) {
  return json::read_array<std::string>(v, json::read_string);
}

// These 17 names must stay in step with the members taken in read_job_record and those written by
// JobRecord::to_json. The vector is filled during static initialization, so static initializers in
// other source files must not read job records.
const std::vector<std::string_view> kJobRecordFields = {
    "action_id", "attempt",      "context_name", "cpu_percent", "created_at_ms", "exit_code",
    "finished_at_ms", "id",      "is_process",   "memory_bytes", "name",         "phase",
    "pid",       "service_id",   "started_at_ms", "tags",       "uptime_secs"};

// Works for an Out type that has the 17 optional members named below. record_name is the name the
// reader is opened with, and it shows up in fault texts, as in "expected struct JobStatusOutput".
template <class Out>
Result<Out, std::string> read_job_record(const Value& v, std::string_view record_name) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, record_name, kJobRecordFields));
  Out out;
  std::string fault;
  // The chain stops at the first member that cannot be read, and the ones after it are not even
  // looked at. Since the type of r depends on the template parameter, the call for tags needs the
  // word template.
  const bool ok = take(out.action_id, r.opt_string("action_id"), fault) &&
                  take(out.attempt, r.opt_i64("attempt"), fault) &&
                  take(out.context_name, r.opt_string("context_name"), fault) &&
                  take(out.cpu_percent, r.opt_f64("cpu_percent"), fault) &&
                  take(out.created_at_ms, r.opt_i64("created_at_ms"), fault) &&
                  take(out.exit_code, r.opt_i64("exit_code"), fault) &&
                  take(out.finished_at_ms, r.opt_i64("finished_at_ms"), fault) &&
                  take(out.id, r.opt_i64("id"), fault) &&
                  take(out.is_process, r.opt_bool("is_process"), fault) &&
                  take(out.memory_bytes, r.opt_i64("memory_bytes"), fault) &&
                  take(out.name, r.opt_string("name"), fault) &&
                  take(out.phase, r.opt_string("phase"), fault) &&
                  take(out.pid, r.opt_i64("pid"), fault) &&
                  take(out.service_id, r.opt_string("service_id"), fault) &&
                  take(out.started_at_ms, r.opt_i64("started_at_ms"), fault) &&
                  take(out.tags, r.template opt<std::vector<std::string>>("tags", read_strings), fault) &&
                  take(out.uptime_secs, r.opt_i64("uptime_secs"), fault);
  // Drops the partly filled record, so a caller never sees half of one.
  if (!ok) return Err{std::move(fault)};
  return out;
}

}  // namespace

// --- job definition ------------------------------------------------------------

OrderedValue AiConfig::to_json() const {
  // Starting from object() makes a record with nothing set come out as {} and not as null; the
  // other writers below do the same.
  OrderedValue o = OrderedValue::object();
  put(o, "max_tokens", max_tokens);
  put(o, "model", model);
  put(o, "system_prompt", system_prompt);
  put(o, "temperature", temperature);  // the writer turns a non-finite value into null
  return o;
}

OrderedValue JobDependency::to_json() const {
  OrderedValue o = OrderedValue::object();
  // Written without a check, so it appears even when empty; dep_type is left out when unset.
  o["action"] = action;
  put(o, "dep_type", dep_type);
  return o;
}

OrderedValue HealthCheckPolicy::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "interval_ms", interval_ms);
  put(o, "retries", retries);
  put(o, "start_period_ms", start_period_ms);
  put(o, "timeout_ms", timeout_ms);
  return o;
}

OrderedValue HealthCheck::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "action", action);
  // The policy nests as an object under its own key, and is left out if unset.
  put_record(o, "health_check_policy", health_check_policy);
  put(o, "http_url", http_url);
  put(o, "openrpc_http_url", openrpc_http_url);
  put(o, "openrpc_socket", openrpc_socket);
  put(o, "tcp_port", tcp_port);
  return o;
}

OrderedValue KillOther::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "action", action);
  if (port) o["port"] = OrderedValue(*port);
  if (process_filters) o["process_filters"] = OrderedValue(*process_filters);
  if (socket) o["socket"] = OrderedValue(*socket);
  return o;
}

OrderedValue RetryPolicy::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "backoff", backoff);
  put(o, "delay_ms", delay_ms);
  put(o, "max_attempts", max_attempts);
  put(o, "max_delay_ms", max_delay_ms);
  put(o, "stability_period_ms", stability_period_ms);
  put(o, "start_timeout_ms", start_timeout_ms);
  return o;
}

OrderedValue SchedulePolicy::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "cron", cron);
  put(o, "end_time", end_time);
  put(o, "interval_ms", interval_ms);
  put(o, "nr_of_instances", nr_of_instances);
  put(o, "start_time", start_time);
  return o;
}

// Name and script are the two members written in every case; the others appear when set. An unset
// timeout_ms therefore leaves no key at all, which is how a job without a time limit is sent.
OrderedValue JobSpec::to_json() const {
  OrderedValue o = OrderedValue::object();
  put_record(o, "ai_config", ai_config);
  put_records(o, "depends_on", depends_on);
  put(o, "description", description);
  put(o, "dir", dir);
  // An environment that is set but empty is written as {}, unlike an unset one, which leaves no
  // key.
  if (env) {
    OrderedValue e = OrderedValue::object();
    for (const auto& [k, v] : *env) e[k] = v;
    o["env"] = std::move(e);
  }
  put_records(o, "health_checks", health_checks);
  put(o, "input_schema", input_schema);
  put(o, "interpreter", interpreter);
  put(o, "is_process", is_process);
  put_record(o, "kill_other", kill_other);
  put(o, "log_level_max", log_level_max);
  o["name"] = name;
  put_record(o, "retry_policy", retry_policy);
  put_record(o, "schedule_policy", schedule_policy);
  o["script"] = script;
  put(o, "stop_signal", stop_signal);
  put(o, "stop_timeout_ms", stop_timeout_ms);
  if (tags) o["tags"] = OrderedValue(*tags);
  put(o, "timeout_ms", timeout_ms);
  put(o, "tty", tty);
  return o;
}

// The spec is always present, as an object of its own under "spec"; context and inputs stand
// beside it, not inside it.
OrderedValue JobCreateInput::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["spec"] = spec.to_json();
  put(o, "context", context);
  if (inputs) {
    OrderedValue m = OrderedValue::object();
    for (const auto& [k, v] : *inputs) m[k] = OrderedValue(v);
    o["inputs"] = std::move(m);
  }
  return o;
}

OrderedValue JobListFilter::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "action_id", action_id);
  put(o, "context_name", context_name);
  put(o, "created_after_ms", created_after_ms);
  put(o, "created_before_ms", created_before_ms);
  put(o, "orvo_proc_service_name", orvo_proc_service_name);
  put(o, "limit", limit);
  put(o, "offset", offset);
  put(o, "phase", phase);
  put(o, "run_id", run_id);
  put(o, "service_id", service_id);
  put(o, "tag", tag);
  return o;
}

// Without a filter the params are {}. A filter with nothing set gives {"filter":{}}.
OrderedValue JobListInput::to_json() const {
  OrderedValue o = OrderedValue::object();
  put_record(o, "filter", filter);
  return o;
}

OrderedValue JobStatusInput::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["id"] = id;
  return o;
}

// The id is always sent and the line limit when set: id 7 with a limit of 10 gives
// {"id":7,"lines":10}.
OrderedValue JobLogsInput::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["id"] = id;
  put(o, "lines", lines);
  return o;
}

// Here the name is optional too, so the params may be {}.
OrderedValue LogsGetInput::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "name", name);
  put(o, "lines", lines);
  return o;
}

// --- job state -----------------------------------------------------------------

bool is_active_phase(std::string_view phase) {
  // Waiting and retrying count as active although nothing may be running at that moment. A text
  // that matches none of the four, the empty one included, counts as not active.
  return phase == JobPhase::kPending || phase == JobPhase::kWaiting || phase == JobPhase::kRunning ||
         phase == JobPhase::kRetrying;
}

// Writes the same 17 members that read_job_record reads, so a field added to one has to be added
// to the other and to kJobRecordFields.
OrderedValue JobRecord::to_json() const {
  OrderedValue o = OrderedValue::object();
  put(o, "action_id", action_id);
  put(o, "attempt", attempt);
  put(o, "context_name", context_name);
  put(o, "cpu_percent", cpu_percent);
  put(o, "created_at_ms", created_at_ms);
  put(o, "exit_code", exit_code);
  put(o, "finished_at_ms", finished_at_ms);
  put(o, "id", id);
  put(o, "is_process", is_process);
  put(o, "memory_bytes", memory_bytes);
  put(o, "name", name);
  put(o, "phase", phase);
  put(o, "pid", pid);
  put(o, "service_id", service_id);
  put(o, "started_at_ms", started_at_ms);
  if (tags) o["tags"] = OrderedValue(*tags);
  put(o, "uptime_secs", uptime_secs);
  return o;
}

Result<JobSummary, std::string> JobSummary::from_json(const Value& v) {
  return read_job_record<JobSummary>(v, "JobSummary");
}

Result<JobStatusOutput, std::string> JobStatusOutput::from_json(const Value& v) {
  return read_job_record<JobStatusOutput>(v, "JobStatusOutput");
}

// Both members are optional: an answer without "jobs" is accepted and leaves the list unset, which
// callers must tell apart from an empty list.
Result<JobListOutput, std::string> JobListOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "JobListOutput", {"jobs", "total"}));
  JobListOutput out;
  std::string fault;
  auto read_jobs = [](const Value& a) { return json::read_array<JobSummary>(a, JobSummary::from_json); };
  // The || stops at the first failing take, so total is not read once jobs has failed and the
  // fault text stays that of jobs.
  if (!take(out.jobs, r.opt<std::vector<JobSummary>>("jobs", read_jobs), fault) ||
      !take(out.total, r.opt_i64("total"), fault)) {
    return Err{std::move(fault)};
  }
  return out;
}

// Accepts an answer without an id, so a caller that needs one must check for it after a successful
// read.
Result<JobCreateOutput, std::string> JobCreateOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "JobCreateOutput", {"id", "phase"}));
  JobCreateOutput out;
  std::string fault;
  if (!take(out.id, r.opt_i64("id"), fault) || !take(out.phase, r.opt_string("phase"), fault)) {
    return Err{std::move(fault)};
  }
  return out;
}

// A log entry may lack any of its three members: {"stream":"x"} is a valid entry with no line, and
// whoever joins the lines has to skip it.
Result<JobLogLine, std::string> JobLogLine::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "JobLogLine", {"line", "stream", "timestamp_ms"}));
  JobLogLine out;
  std::string fault;
  if (!take(out.line, r.opt_string("line"), fault) || !take(out.stream, r.opt_string("stream"), fault) ||
      !take(out.timestamp_ms, r.opt_i64("timestamp_ms"), fault)) {
    return Err{std::move(fault)};
  }
  return out;
}

Result<JobLogsOutput, std::string> JobLogsOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "JobLogsOutput", {"value"}));
  // The one required member: absent is "missing field", null a type fault.
  const Value* lines = r.member("value");
  if (lines == nullptr) return Err{std::string("missing field `value`")};
  // A null value gets past the check above, because the member exists, and is turned down here for
  // not being an array.
  ORVO_ASSIGN_OR_RETURN(auto entries, json::read_array<JobLogLine>(*lines, JobLogLine::from_json));
  JobLogsOutput out;
  out.value = std::move(entries);
  return out;
}

// Unlike JobLogsOutput, the answer is a bare array of strings with no object around it.
Result<LogLines, std::string> LogLines::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto lines, read_strings(v));
  return LogLines{std::move(lines)};
}

// Walks mixed entries, plain strings or objects with a "line", one text per call; the caller
// starts pos at 0 and passes it back until nothing is returned. For {"line":"a"}, {"stream":"x"},
// "b" the first call gives "a" and leaves pos at 1, the second skips one entry, gives "b" and
// leaves pos at 3, and the third gives nothing.
std::optional<std::string> next_log_line_text(const std::vector<Value>& entries, std::size_t& pos) {
  while (pos < entries.size()) {
    // Advancing before the entry is examined means skipped entries are used up too, so the loop
    // always ends and no entry is returned twice.
    const Value& e = entries[pos++];
    if (e.is_object()) {
      auto it = e.find("line");
      // An object whose "line" is missing or not a string is passed over without a fault.
      if (it != e.end() && it->is_string()) return it->get<std::string>();
    } else if (e.is_string()) {
      return e.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace orvo::proc_sdk
