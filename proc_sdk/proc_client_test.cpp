// The client's reading of the manager's replies, its time limit, and job
// submission, against a scripted manager.
#include "proc_sdk/proc_client.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "proc_sdk/call_thread.hpp"
#include "proc_sdk/fake_proc.hpp"
#include "proc_sdk/job_submit.hpp"
#include "proc_sdk/service_logs.hpp"

namespace orvo::proc_sdk {
namespace {

using namespace std::chrono_literals;
using testing::FakeProc;
using testing::on_pool;

// The default limit suits tests whose manager answers; the time-out test passes a short one. The
// Result is cast to an rvalue so the client is moved out, not copied.
ProcClient connect(const FakeProc& fake, std::chrono::milliseconds timeout = kProcCallTimeout) {
  auto c = ProcClient::connect(fake.socket(), timeout);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
  return std::move(c).value();
}

TEST(ProcClient, ReplyJudgement) {
  // Replies are given as whole envelopes, because the cases concern how `result` and `error` are
  // weighed. An error wins over a well-formed result, and a null result counts as none. The last
  // row also carries id 9, which is accepted although the request did not use it.
  struct Case {
    const char* what;
    const char* reply;
    const char* error;  // display text; "" when the call succeeds
  } cases[] = {
      {"result and error", R"({"jsonrpc":"2.0","result":{"phase":"running"},"error":{"code":-32001,"message":"gone"},"id":1})",
       "RPC error -32001: gone"},
      {"null result", R"({"jsonrpc":"2.0","result":null,"id":1})",
       "Invalid response: Response contains neither result nor error"},
      {"wrong shape", R"({"jsonrpc":"2.0","result":"running","id":1})",
       "Deserialization error: Failed to deserialize result: invalid type: string \"running\", expected struct "
       "JobStatusOutput"},
      {"repeated key keeps the last", R"({"jsonrpc":"2.0","result":{"phase":"failed","phase":"running"},"id":9})", ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own manager. The handler refers to `c`, which outlives it because the fake
    // is destroyed at the end of the iteration.
    FakeProc fake;
    fake.start([&](const std::string&, const Value&) { return std::string(c.reply); });
    auto r = connect(fake).job_status(JobStatusInput{1});
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(r->phase, "running") << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
  }
}

TEST(ProcClient, RequestsAsWritten) {
  FakeProc fake;
  fake.start([](const std::string& method, const Value&) {
    // The two log methods differ in shape: logs.get returns a bare array, job.logs an object whose
    // `value` is required.
    return FakeProc::result(method == "logs.get" ? "[]" : R"({"value":[]})");
  });
  auto client = connect(fake);
  ASSERT_TRUE(client.job_logs(JobLogsInput{5, std::nullopt}).ok());
  ASSERT_TRUE(client.logs_get(LogsGetInput{}).ok());
  const auto calls = fake.calls();
  // Exactly two requests: the probe made while connecting is not recorded as a call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"jsonrpc":"2.0","method":"job.logs","params":{"id":5},"id":1})");
  // The id rises from 1 to 2 because both calls share the client's counter. Input without members
  // still sends "params":{}.
  EXPECT_EQ(calls[1].body, R"({"jsonrpc":"2.0","method":"logs.get","params":{},"id":2})");
}

TEST(ProcClient, SilentManagerTimesOut) {
  // The answer is held until the call has returned, so only the client's own
  // time-out can end it.
  std::promise<void> release;
  FakeProc fake;
  // A shared future keeps the handler copyable, which a plain std::future capture would not.
  fake.start([held = release.get_future().share()](const std::string&, const Value&) {
    // The 10 s cap lets the handler finish even if the release never comes, and is far longer than
    // the client's 200 ms.
    held.wait_for(10s);
    return FakeProc::result("{}");
  });
  auto r = connect(fake, 200ms).job_status(JobStatusInput{1});
  // Released before the assertion, because a failed ASSERT returns at once and would leave the
  // handler waiting for its cap.
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcClientError::Kind::Timeout);
}

// --- submission ------------------------------------------------------------------

struct Submitted {
  std::string answer;
  // In order of arrival, so index 0 is the listing and index 1, if there is one, the create.
  std::vector<testing::Call> calls;
};

// Runs one submission against a manager that answers job.list with `listing` and any other method
// with `created`. The default id 77 appears in none of the listings, so a 77 in the answer proves
// that a job was created.
Submitted submit(const char* listing, const char* created = R"({"id":77,"phase":"pending"})") {
  FakeProc fake;
  fake.start([&](const std::string& method, const Value&) {
    return FakeProc::result(method == "job.list" ? listing : created);
  });
  // The empty tag list must leave `tags` out of the create request altogether.
  ProcJobArgs args{fake.socket(), "docs_build_x", "true", kDocsJobTimeoutMs, {}};
  // Run on the pool because run_job_on_thread refuses to work elsewhere. The request id 3 must
  // come back in the answer.
  auto answer = on_pool([&] { return run_job_on_thread(Value(3), args); });
  return {core::json::dump(answer.to_json()), fake.calls()};
}

// In the first row job 1 has failed, so the search goes on to job 2. In the second the pending job
// has no id, so 5 is taken. The remaining rows offer nothing reusable and end in a create.
TEST(JobSubmission, ReusesOnlyActiveJobsWithAnId) {
  struct Case {
    const char* what;
    const char* listing;
    const char* answer;
    // Whether a job.create must follow the listing.
    bool creates;
  } cases[] = {
      {"failed then running", R"({"jobs":[{"id":1,"phase":"failed"},{"id":2,"phase":"running"}]})",
       R"({"jsonrpc":"2.0","result":{"job_id":"2"},"id":3})", false},
      {"first active has no id", R"({"jobs":[{"phase":"pending"},{"id":5,"phase":"waiting"}]})",
       R"({"jsonrpc":"2.0","result":{"job_id":"5"},"id":3})", false},
      {"other case and cancelled", R"({"jobs":[{"id":1,"phase":"Running"},{"id":2,"phase":"cancelled"}]})",
       R"({"jsonrpc":"2.0","result":{"job_id":"77"},"id":3})", true},
      {"succeeded runs again", R"({"jobs":[{"id":9,"phase":"succeeded"}]})",
       R"({"jsonrpc":"2.0","result":{"job_id":"77"},"id":3})", true},
      {"no jobs member", R"({"total":0})", R"({"jsonrpc":"2.0","result":{"job_id":"77"},"id":3})", true},
  };
  for (const auto& c : cases) {
    auto s = submit(c.listing);
    EXPECT_EQ(s.answer, c.answer) << c.what;
    // The count proves that reuse sends no create, and the ASSERT guards the indexing below.
    ASSERT_EQ(s.calls.size(), c.creates ? 2u : 1u) << c.what;
    // The job name goes out as `action_id` here but as `name` in the create below; the lookup
    // relies on the two matching.
    EXPECT_EQ(s.calls[0].body,
              R"({"jsonrpc":"2.0","method":"job.list","params":{"filter":{"action_id":"docs_build_x","limit":20}},"id":1})");
    if (c.creates) {
      // Id 2 shows that the create uses the same client as the listing.
      EXPECT_EQ(s.calls[1].body,
                R"({"jsonrpc":"2.0","method":"job.create","params":{"spec":{"name":"docs_build_x","script":"true","timeout_ms":600000}},"id":2})");
    }
  }
}

TEST(JobSubmission, Failures) {
  // The empty listing has no jobs, so a create follows; its reply reads correctly but holds no id.
  EXPECT_EQ(submit("{}", "{}").answer,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"orvo_proc did not return a job id"},"id":3})");
  // Only the presence of an id is checked, so -7 is passed on as the text "-7".
  EXPECT_EQ(submit("{}", R"({"id":-7})").answer, R"({"jsonrpc":"2.0","result":{"job_id":"-7"},"id":3})");
  // A listing that cannot be read ends the submission; it is not treated as "no jobs", which would
  // start a duplicate.
  EXPECT_EQ(submit(R"({"jobs":"x"})").answer,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"job.list failed: Deserialization error: Failed to deserialize result: invalid type: string \"x\", expected a sequence"},"id":3})");

  // Nothing exists at this path, so the failure comes from connecting, before any request.
  ProcJobArgs nowhere{"/nonexistent/orvo_proc.sock", "n", "s", std::nullopt, {}};
  auto refused = on_pool([&] { return run_job_on_thread(nullptr, nowhere); });
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, -32000);
  EXPECT_EQ(refused.error->message,
            "orvo_proc connect failed: Connection error: Failed to connect to /nonexistent/orvo_proc.sock: No such "
            "file or directory (os error 2)");

  // Off the blocking pool nothing is sent.
  auto off_pool = run_job_on_thread(nullptr, nowhere);
  ASSERT_TRUE(off_pool.error);
  // The same arguments now give the runtime message and not the connect failure, which shows that
  // the thread check comes first.
  EXPECT_EQ(off_pool.error->message, kNoRuntimeMessage);
}

TEST(JobSubmission, AbnormalEndIsCaught) {
  // An exception becomes an empty outcome and does not reach the caller. The return type is
  // spelled out because a lambda that only throws would be deduced as void.
  EXPECT_FALSE(run_proc_call([]() -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(run_proc_call([] { return 4; }), 4);
}

// --- service log lines ----------------------------------------------------------

TEST(ServiceLogs, LinesOrNothing) {
  // A failed connection gives none, with no error text; the error reply below is treated alike.
  EXPECT_FALSE(proc_logs_get_blocking("/nonexistent/orvo_proc.sock", "orvo_books_server", 100));

  FakeProc error;
  error.start([](const std::string&, const Value&) {
    return std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no"},"id":1})");
  });
  EXPECT_FALSE(proc_logs_get_blocking(error.socket(), "orvo_books_server", 100));

  FakeProc lines;
  lines.start([](const std::string&, const Value& params) {
    // The answer depends on the requested count, so the lines come back only if 100 really reached
    // the manager.
    return FakeProc::result(params.value("lines", 0) == 100 ? R"(["a","b"])" : "[]");
  });
  auto got = proc_logs_get_blocking(lines.socket(), "orvo_books_server", 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  auto none = proc_logs_get_blocking(lines.socket(), "orvo_books_server", 5);
  // An empty log is a present, empty list, unlike the none that marks a failure.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(lines.calls()[0].body,
            R"({"jsonrpc":"2.0","method":"logs.get","params":{"name":"orvo_books_server","lines":100},"id":1})");
}

}  // namespace
}  // namespace orvo::proc_sdk
