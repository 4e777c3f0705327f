// The process manager's records: the fixed written order of what is sent and
// the strict reading of what comes back.
#include "proc_sdk/job_records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvo::proc_sdk {
namespace {

using core::json::dump;
using core::json::parse;

// A parse failure is recorded against the literal and a default Value is returned, so the test
// runs on. EXPECT is used because the ASSERT macros work only in functions returning void.
Value json(const char* text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Value();
}

// Compares the dumped text byte for byte, so member order, omitted members and number spelling all
// count.
TEST(JobRecordsWrite, FixedOrdersAndAbsentMembers) {
  JobCreateInput minimal;
  minimal.spec.name = "n";
  minimal.spec.script = "s";

  // Each variant starts as a copy of `minimal`, so its expected text differs only by the members
  // set on it.
  JobCreateInput with_timeout = minimal;
  with_timeout.spec.timeout_ms = 600000;

  JobCreateInput nested = minimal;
  // A present but empty record must come out as {}, whereas leaving the optional unset drops the
  // key.
  nested.spec.retry_policy = RetryPolicy{};
  // With `dep_type` absent, the list element is written as {"action":"build"}.
  nested.spec.depends_on = std::vector<JobDependency>{{"build", std::nullopt}};
  nested.spec.tags = std::vector<std::string>{};
  // Aggregate values follow declaration order: action, port, process_filters, socket. The last two
  // have the same type, so swapping those fields in the struct would still compile here. The lists
  // are present but empty and must appear as [].
  nested.spec.kill_other = KillOther{std::nullopt, std::vector<std::int64_t>{}, std::vector<std::string>{},
                                     std::vector<std::string>{}};
  // A whole-number double keeps its fraction: the expected text is 1.0, not 1.
  nested.spec.ai_config = AiConfig{std::nullopt, std::nullopt, std::nullopt, 1.0};
  // `context` belongs to the outer input, so it is written beside `spec` and after it.
  nested.context = "ctx";

  JobCreateInput not_finite = minimal;
  // Sets a present NaN beside an absent `system_prompt`: the first is written as null, the second
  // is left out, so the two cases stay distinguishable.
  not_finite.spec.ai_config = AiConfig{7, "m", std::nullopt, std::numeric_limits<double>::quiet_NaN()};

  // `limit` is assigned before `action_id`, yet `action_id` must be written first: assignment
  // order has no influence.
  JobListFilter filter;
  filter.limit = 20;
  filter.action_id = "docs_x";
  JobListFilter service_order;
  // Assigned out of wire order again, to pin the service name between created_before_ms and limit.
  // The -5 shows that a negative time goes out unchanged.
  service_order.tag = "t";
  service_order.orvo_proc_service_name = "svc";
  service_order.limit = 1;
  service_order.created_before_ms = -5;

  struct Case {
    const char* what;
    // Filled by to_json() while the table is initialised, so every input above must be complete
    // before this point.
    OrderedValue written;
    const char* expected;
  } cases[] = {
      {"name and script only", minimal.to_json(), R"({"spec":{"name":"n","script":"s"}})"},
      {"timeout after script", with_timeout.to_json(), R"({"spec":{"name":"n","script":"s","timeout_ms":600000}})"},
      {"nested records and empty lists", nested.to_json(),
       R"({"spec":{"ai_config":{"temperature":1.0},"depends_on":[{"action":"build"}],"kill_other":{"port":[],"process_filters":[],"socket":[]},"name":"n","retry_policy":{},"script":"s","tags":[]},"context":"ctx"})"},
      {"non-finite temperature", not_finite.to_json(),
       R"({"spec":{"ai_config":{"max_tokens":7,"model":"m","temperature":null},"name":"n","script":"s"}})"},
      {"filter action_id first", JobListInput{filter}.to_json(), R"({"filter":{"action_id":"docs_x","limit":20}})"},
      {"filter service name before limit", service_order.to_json(),
       R"({"created_before_ms":-5,"orvo_proc_service_name":"svc","limit":1,"tag":"t"})"},
      {"list without filter", JobListInput{}.to_json(), "{}"},
      {"list with empty filter", JobListInput{JobListFilter{}}.to_json(), R"({"filter":{}})"},
      {"logs without count", JobLogsInput{42, std::nullopt}.to_json(), R"({"id":42})"},
      {"negative id", JobStatusInput{-7}.to_json(), R"({"id":-7})"},
      {"logs.get empty", LogsGetInput{}.to_json(), "{}"},
      {"logs.get name before lines", LogsGetInput{"orvo_books_server", 100}.to_json(),
       R"({"name":"orvo_books_server","lines":100})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.written), c.expected) << c.what;
}

// Record members keep their fixed order, but a parsed Value is written with sorted keys:
// {"b":null,"a":[1]} goes out as a, then b. Its null is kept, because leaving out absent members
// applies to the records and not to caller data.
TEST(JobRecordsWrite, InputsMapAndEnvGoOutAsObjects) {
  JobCreateInput in;
  in.spec.name = "n";
  in.spec.script = "s";
  in.spec.env = std::map<std::string, std::string>{{"A", "1"}};
  in.inputs = std::map<std::string, Value>{{"k", json(R"({"b":null,"a":[1]})")}};
  EXPECT_EQ(dump(in.to_json()), R"({"spec":{"env":{"A":"1"},"name":"n","script":"s"},"inputs":{"k":{"a":[1],"b":null}}})");
}

TEST(JobRecordsRead, StatusObjectAndPositionalForms) {
  // `unknown` is ignored and the null `pid` reads as absent; neither makes the record fail.
  auto phase_only = JobStatusOutput::from_json(json(R"({"phase":"running","unknown":1,"pid":null})"));
  ASSERT_TRUE(phase_only.ok()) << phase_only.error();
  // Comparing the optional itself simply fails when `phase` is absent, where dereferencing it
  // would be undefined.
  EXPECT_EQ(phase_only->phase, "running");
  EXPECT_FALSE(phase_only->pid);
  EXPECT_FALSE(phase_only->id);
  EXPECT_FALSE(phase_only->name);

  // An integer is accepted for a double member. The reverse is refused: 3.0 for an integer is one
  // of the faults below.
  auto cpu = JobStatusOutput::from_json(json(R"({"cpu_percent":12,"tags":["a","b"]})"));
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  EXPECT_DOUBLE_EQ(*cpu->cpu_percent, 12.0);
  EXPECT_EQ(*cpu->tags, (std::vector<std::string>{"a", "b"}));

  // Positions count from zero in declared order: 7 is id (42), 10 name, 11 phase, 12 pid and 16
  // uptime_secs. Inserting or moving a JobRecord field shifts what each position means.
  auto positional = JobStatusOutput::from_json(json(
      R"(["docs_x",1,null,0.5,10,0,20,42,false,1024,"docs_x","succeeded",99,null,15,["t"],3])"));
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->id, 42);
  EXPECT_EQ(positional->name, "docs_x");
  EXPECT_EQ(positional->phase, "succeeded");
  EXPECT_EQ(positional->pid, 99);
  EXPECT_EQ(positional->uptime_secs, 3);
  // The null at position 2 reads as absent but still takes up its place, so later members do not
  // move.
  EXPECT_FALSE(positional->context_name);
}

// The exact wording matters because these texts are carried into the client's error and on into
// the submission's answer. Too short and too long an array give different messages, and
// 9223372036854775808 is one more than the largest signed 64-bit integer.
TEST(JobRecordsRead, Faults) {
  struct Case {
    const char* what;
    core::Result<JobStatusOutput, std::string> (*read)(const Value&);
    const char* input;
    const char* fault;
  } cases[] = {
      {"float for an integer", JobStatusOutput::from_json, R"({"attempt":3.0})",
       "invalid type: floating point `3.0`, expected i64"},
      {"past 64 bits", JobStatusOutput::from_json, R"({"pid":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"string for a record", JobStatusOutput::from_json, R"("running")",
       "invalid type: string \"running\", expected struct JobStatusOutput"},
      {"17 elements wanted", JobStatusOutput::from_json, R"([1,2])",
       "invalid length 2, expected struct JobStatusOutput with 17 elements"},
      {"18 elements", JobStatusOutput::from_json, R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 18, expected fewer elements in array"},
      {"tag that is no string", JobStatusOutput::from_json, R"({"tags":["a",5]})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(json(c.input));
    // Stops here on an unexpected success, before error() is asked of a result that holds a value.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.fault) << c.what;
  }
}

TEST(JobRecordsRead, ListingCreateAndLogs) {
  // Null leaves `jobs` absent, while [] below gives a present, empty list. Callers must test the
  // optional before looping.
  auto no_jobs = JobListOutput::from_json(json(R"({"jobs":null,"total":0})"));
  ASSERT_TRUE(no_jobs.ok());
  EXPECT_FALSE(no_jobs->jobs);
  auto empty = JobListOutput::from_json(json(R"({"jobs":[]})"));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->jobs);
  EXPECT_TRUE(empty->jobs->empty());
  // One bad entry fails the whole listing, and the text is the entry's own fault without its index
  // or member name.
  auto bad_entry = JobListOutput::from_json(json(R"({"jobs":[{"id":"x"}]})"));
  ASSERT_FALSE(bad_entry.ok());
  EXPECT_EQ(bad_entry.error(), "invalid type: string \"x\", expected i64");
  // The inner [1] is taken as a positional record with one of 17 members. The message names
  // JobSummary, although JobStatusOutput has the same members.
  auto short_summary = JobListOutput::from_json(json(R"({"jobs":[[1]]})"));
  ASSERT_FALSE(short_summary.ok());
  EXPECT_EQ(short_summary.error(), "invalid length 1, expected struct JobSummary with 17 elements");

  // Positional form again: id, then phase. An empty object also reads, leaving a missing id for
  // the caller to judge.
  auto created = JobCreateOutput::from_json(json("[7,\"pending\"]"));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->id, 7);
  EXPECT_FALSE(JobCreateOutput::from_json(json("{}"))->id);

  // In the positional form the outer array is the record and its single element is `value`, so
  // [[{"line":"a"}]] reads as one line, while [] is a record lacking its member, not an empty log.
  struct LogCase {
    const char* input;
    const char* fault;  // "" when it reads
  } logs[] = {
      {R"({"value":[{"line":"a"},{"stream":"stderr"}]})", ""},
      {R"([[{"line":"a"}]])", ""},
      {R"({"logs":[]})", "missing field `value`"},
      {R"({"value":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct JobLogsOutput with 1 element"},
      {R"({"value":[[1,2]]})", "invalid length 2, expected struct JobLogLine with 3 elements"},
  };
  for (const auto& c : logs) {
    auto r = JobLogsOutput::from_json(json(c.input));
    // Looks at the first character because == on two const char* would compare addresses.
    if (*c.fault == '\0') {
      EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.fault) << c.input;
    }
  }

  // Here the array is the list itself, not a record in positional form. A single non-string
  // element refuses the whole reply.
  auto lines = LogLines::from_json(json(R"(["a","b"])"));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(LogLines::from_json(json(R"(["a",1])")).ok());
}

// Entries 0, 1 and 4 give text; the number 5 and the object whose `line` is 7 are passed over
// without ending the walk.
TEST(JobRecords, NextLogLineTextSkipsEntriesWithoutText) {
  const std::vector<Value> entries = {json(R"({"line":"a"})"), json(R"("b")"), json("5"), json(R"({"line":7})"),
                                      json(R"({"line":"c"})")};
  // Carries the position from call to call; resetting it would start the walk again.
  std::size_t pos = 0;
  std::vector<std::string> got;
  while (auto t = next_log_line_text(entries, pos)) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  // Asking again after the end still gives none.
  EXPECT_FALSE(next_log_line_text(entries, pos));
}

TEST(JobRecords, ActivePhasesAreExact) {
  for (const char* p : {"pending", "waiting", "running", "retrying"}) EXPECT_TRUE(is_active_phase(p)) << p;
  // "Running" fails on case alone, and the empty text counts as inactive.
  for (const char* p : {"succeeded", "failed", "cancelled", "Running", ""}) EXPECT_FALSE(is_active_phase(p)) << p;
}

}  // namespace
}  // namespace orvo::proc_sdk
