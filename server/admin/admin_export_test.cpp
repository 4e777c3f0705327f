// admin.export: its own parameter checks, the inner request it hands to the
// public dispatcher, and how that dispatcher's answer comes back.
#include <gtest/gtest.h>

#include "server/admin/admin_dispatch.hpp"
#include "server/admin/admin_test_support.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"

namespace orvo::server::admin {
namespace {

// Stands in for the public dispatcher: keeps the parsed body of each call and replies with a
// canned answer, by default a successful export of nothing.
struct Recorder {
  std::vector<Value> requests;
  std::string answer = R"({"jsonrpc":"2.0","result":{"collectionCount":0,"errors":[]},"id":1})";
};

// The hook holds r by reference, so the recorder must outlive the runtime. The answer is read at
// call time, which lets a test change it beforehand.
AdminRuntime runtime_for(Recorder& r) {
  AdminRuntime runtime;
  runtime.hooks.handle_rpc_request = [&r](const std::shared_ptr<const AppState>&, std::string_view body) {
    r.requests.push_back(core::json::parse(body).value());
    return r.answer;
  };
  return runtime;
}

// Runs a table of parameter sets and compares both what comes back and what was sent inward, so a
// refusal that still reached the dispatcher would fail.
TEST(AdminExportTest, ParametersAndTheInnerRequest) {
  auto app = std::make_shared<AppState>();
  struct Case {
    std::string name;
    Value params;
    Value outcome;              // result, or the error object
    Value inner_params;         // null: no inner call
  };
  const std::vector<Case> cases = {
      {"no destination", Value{{"path", "/src"}}, Value{{"code", -32602}, {"message", "Missing 'destination' parameter"}},
       nullptr},
      {"destination not text", Value{{"destination", 4}, {"path", "/src"}},
       Value{{"code", -32602}, {"message", "Missing 'destination' parameter"}}, nullptr},
      {"no source", Value{{"destination", "/out"}},
       Value{{"code", -32602}, {"message", "At least one of 'path' or 'gitUrl' is required"}}, nullptr},
      {"path with defaults", Value{{"destination", "/out"}, {"path", "/src"}, {"pull", "yes"}},
       Value{{"collectionCount", 0}, {"errors", Value::array()}},
       Value{{"destination", "/out"}, {"path", "/src"}, {"pull", true}, {"reset", false}}},
      {"git_url when gitUrl is absent", Value{{"destination", "/out"}, {"git_url", "https://h/r.git"}, {"reset", true}},
       Value{{"collectionCount", 0}, {"errors", Value::array()}},
       Value{{"destination", "/out"}, {"gitUrl", "https://h/r.git"}, {"pull", true}, {"reset", true}}},
      {"gitUrl present but not text hides git_url",
       Value{{"destination", "/out"}, {"gitUrl", 1}, {"git_url", "https://h/r.git"}},
       Value{{"code", -32602}, {"message", "At least one of 'path' or 'gitUrl' is required"}}, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps the request count below from including earlier calls.
    Recorder r;
    auto outcome = admin_export(app, runtime_for(r), c.params);
    // Results and errors are folded into one Value, so a single table column can hold either.
    const Value got = outcome.ok() ? outcome.value() : Value{{"code", outcome.error().code}, {"message", outcome.error().message}};
    EXPECT_EQ(got, c.outcome) << c.name;
    // Null marks a call that the parameter checks must turn down before the hook runs.
    if (c.inner_params.is_null()) {
      EXPECT_TRUE(r.requests.empty()) << c.name;
      continue;
    }
    // This has to be an ASSERT, as the next check reads element 0.
    ASSERT_EQ(r.requests.size(), 1u) << c.name;
    // The whole request is compared, so a stray key fails too: with just a path given, a "gitUrl":
    // null in the params would be caught.
    EXPECT_EQ(r.requests[0],
              (Value{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "collections.exportToDir"}, {"params", c.inner_params}}))
        << c.name;
  }
}

// The answer is an error whose message holds no URL credentials, so redaction has nothing to
// change and the text must come back as it was.
TEST(AdminExportTest, ThePublicErrorComesBackUnchangedWithAFailureLine) {
  auto app = std::make_shared<AppState>();
  Recorder r;
  r.answer = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Source path does not exist: /nope"},"id":1})";
  // Both streams are captured because the opening line is expected on stdout and the failure line
  // on stderr.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto outcome = admin_export(app, runtime_for(r), Value{{"destination", "/out"}, {"path", "/nope"}});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome.ok());
  // This differs from the fallback -32603, so it shows that the dispatcher's own code was passed
  // on.
  EXPECT_EQ(outcome.error().code, -32000);
  EXPECT_EQ(outcome.error().message, "Source path does not exist: /nope");
  EXPECT_NE(out.find("[export] Export collections from '/nope' to '/out'"), std::string::npos) << out;
  // The elapsed time varies from run to run, so the line is checked in two pieces, before and
  // after the number.
  EXPECT_NE(err.find("ERROR: [export] Failed after "), std::string::npos) << err;
  EXPECT_NE(err.find("ms: Source path does not exist: /nope"), std::string::npos) << err;
}

// Uses the real public dispatcher instead of the recorder, which shows that the inner request is
// one it accepts and that its answer has the shape admin_export reads.
TEST(AdminExportTest, ThroughThePublicDispatcher) {
  testing_support::TempDir dir;
  auto app = std::make_shared<AppState>();
  app->libraries_dir = dir.path() / "books";
  AdminRuntime runtime;
  runtime.hooks.handle_rpc_request = [](const std::shared_ptr<const AppState>& a, std::string_view body) {
    return rpc::handle_rpc_request(*a, body);
  };
  // One directory with a .collection file and one page, expected to count as one collection.
  testing_support::write_file(dir.path() / "src" / "guide" / ".collection", "");
  testing_support::write_file(dir.path() / "src" / "guide" / "intro.md", "# Intro\n");
  const auto out = dir.path() / "out";

  auto exported = admin_export(app, runtime, Value{{"destination", out.string()}, {"path", (dir.path() / "src").string()}});
  ASSERT_TRUE(exported.ok()) << exported.error().message;
  EXPECT_EQ((*exported)["collectionCount"], 1) << exported->dump();
  EXPECT_TRUE(std::filesystem::exists(out / "guide" / "intro.md"));

  // The path lies inside the test's own temporary directory and is not created, so its absence
  // does not depend on the machine.
  const auto missing = (dir.path() / "nope").string();
  auto failed = admin_export(app, runtime, Value{{"destination", out.string()}, {"path", missing}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, -32000);
  EXPECT_EQ(failed.error().message, "Source path does not exist: " + missing);
}

}  // namespace
}  // namespace orvo::server::admin
