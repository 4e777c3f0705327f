/*
 * Exercises the import routes and the functions behind them, from the refusal of bad requests to a
 * finished import that can be searched. Requests go through the web fixture, while job bookkeeping
 * is checked directly in the process-wide job map and queue. Since those outlive a single test,
 * the tests compare job counts before and after, use ids of their own and let go of any worker
 * they hold. The local import test polls the log route as a client would, then looks for the new
 * book through the other routes.
 */
#include "server/web/http/import_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "library/books/book_list.hpp"
#include "library/ops/import_jobs.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Value;

class ImportRoutesTest : public testing::WebFixture {
 protected:
  core::http::Response post(const std::string& body) { return call("POST", "/api/import", body, "application/json"); }
};

// Each body fails one check of the POST handler, and none may leave a job in the map. The library
// name is checked before the source, so the cases without a source rely on "default" being a valid
// name.
TEST_F(ImportRoutesTest, RefusalsCreateNoJob) {
  const std::string no_source = R"({"error":"Please provide a git repository URL or local path."})";
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // "" when only the status is checked
  };
  const std::vector<Case> cases = {
      {"{}", 400, no_source},
      {"[]", 400, no_source},
      {R"({"source_type":"local","git_url":"https://h/r.git"})", 400, no_source},
      {R"({"git_url":""})", 400, no_source},
      {R"({"git_url":"https://h/r.git","namespace":".."})", 400, ""},
      {R"({"git_url":"https://h/r.git","namespace":"a/b"})", 400, ""},
      {R"({"git_url":"https://h/r.git","namespace":""})", 400, ""},
      {R"({"git_url":"https://h/r.git","namespace":"_new","new_namespace":"../x"})", 400, ""},
      {R"({"git_url":"https://h/r.git","namespace":"a\nb"})", 400, ""},
      {R"({"git_url":"https://h/r.git","namespace":"_new","new_namespace":"a\u001bb"})", 400, ""},
      {R"({"git_url":"https://h/r.git","code_root":"/etc"})", 400, ""},
  };
  // Other tests leave jobs in the shared map, so the size is compared with this one and not with
  // zero.
  const std::size_t jobs = library::ops::IMPORT_JOBS().size();
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_TRUE(core::json::parse(r.body)->contains("error")) << r.body;
  }
  EXPECT_EQ(library::ops::IMPORT_JOBS().size(), jobs);
  // A job that does not exist reads as done, so a client that polls a wrong id does not wait for
  // ever.
  EXPECT_EQ(call("GET", "/api/import/log/nope").body, R"({"done":true,"lines":["Job not found."],"result_type":"danger"})");
}

// Fills the queue to its limit and sends one more import through the route. Three held and 99
// empty tasks make 102 accepted posts, two running and a hundred waiting, so the route's own post
// is the 103rd and has no place.
TEST_F(ImportRoutesTest, AFullQueueAnswers429AndCreatesNoJob) {
  auto& queue = library::ops::IMPORT_QUEUE();
  // Held by the waiting imports themselves, and released on every way out of
  // the test: the pool is process-wide and outlives it.
  struct Gate {
    std::atomic<bool> release{false};
    std::atomic<int> busy{0};
  };
  auto gate = std::make_shared<Gate>();
  // A failed ASSERT returns from the test at once; this destructor then opens the gate, without
  // which the held workers would spin on.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->release = true; }
  } opener{gate};
  // The documented numbers, written out: two imports at once and a hundred
  // waiting. Three held imports: two run, the third waits with 99 more.
  auto held = [gate] {
    ++gate->busy;
    while (!gate->release) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.post(held)) << i;
  while (gate->busy.load() < 2) std::this_thread::sleep_for(1ms);
  // Posted once two held imports are running. If all three were still waiting, 97 more would
  // already fill the hundred places and the last two posts would be refused.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(queue.post([] {})) << i;

  // Taken just before the request: the handler registers a job and erases it again on refusal, so
  // the count has to come back to this value.
  const std::size_t jobs = library::ops::IMPORT_JOBS().size();
  auto refused = post(R"({"git_url":"https://h/r.git"})");
  // A third worker would have taken the third held import, leaving room.
  const int busy = gate->busy.load();
  // Opened before the checks, so the workers are freed as early as possible. `busy` has to be read
  // first, since the third held import starts after this and raises the count to three.
  gate->release = true;
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"Import queue is full, try again later."})");
  EXPECT_EQ(library::ops::IMPORT_JOBS().size(), jobs);
}

TEST_F(ImportRoutesTest, RequestDefaultsAndJobId) {
  // Three members have the wrong type and push_ai is missing. "no" and "yes" say the opposite of
  // the defaults, so a reader that accepted them as booleans would be caught.
  auto r = read_import_request(core::json::parse(R"({"git_url":"u","pull":"no","reset":"yes","namespace":7})").value());
  EXPECT_EQ(r.source_type, "git");
  EXPECT_EQ(r.namespace_, "default");
  EXPECT_TRUE(r.pull);
  EXPECT_FALSE(r.reset);
  EXPECT_TRUE(r.push_ai);

  // The nanoseconds convert implicitly here because the clock counts in nanoseconds, as in
  // libstdc++; a coarser system_clock would not compile.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  const std::string id = import_job_id("https://h/r.git", t);
  EXPECT_EQ(id, import_job_id("https://h/r.git", t));
  // One nanosecond, or one character of the source in the next check, is enough to give another
  // id.
  EXPECT_NE(id, import_job_id("https://h/r.git", t + std::chrono::nanoseconds(1)));
  EXPECT_NE(id, import_job_id("https://h/r.gi", t));
  EXPECT_FALSE(id.empty());
  // The id is a 64-bit number in hex without padding: at most sixteen digits, and no leading zero.
  EXPECT_LE(id.size(), 16u);
  EXPECT_NE(id.front(), '0');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Runs the closing steps around an import that reports a warning and one that throws. Both must
// leave a finished job, with the outcome's message or the exception's text as the second line.
TEST_F(ImportRoutesTest, FailedAndCrashedImportsFinishTheirJobs) {
  struct Case {
    std::function<library::ops::ImportOutcome()> import;
    std::vector<std::string> lines;
    std::string result_type;
  };
  // The throwing lambda spells out its return type: without a return statement it would be deduced
  // as void and not fit the std::function.
  const std::vector<Case> cases = {
      {[] { return library::ops::ImportOutcome{"warning", "No collections found"}; },
       {"start", "No collections found"}, "warning"},
      {[]() -> library::ops::ImportOutcome { throw std::runtime_error("boom"); },
       {"start", "Import task failed: boom"}, "danger"},
  };
  for (const auto& c : cases) {
    // The result type keeps the two cases apart, and the library name keeps them apart from jobs
    // of other tests.
    const std::string id = "job_" + c.result_type + "_" + library_;
    library::ops::IMPORT_JOBS().register_job(id, "start");
    // Runs on this thread, so the job can be read right after the call without polling.
    finish_import_job(id, app_, c.import);
    EXPECT_EQ(call_json("GET", "/api/import/log/" + id),
              (Value{{"done", true}, {"lines", c.lines}, {"result_type", c.result_type}}));
  }
}

// Imports three local folders through the route: a collection with one page, a collection without
// pages and a folder without a marker. The first must be visible in the running server; the other
// two must end in a warning that gives the reason.
TEST_F(ImportRoutesTest, LocalImportIsVisibleAtOnceOrSaysWhyNot) {
  start_embedder();
  start_llm();
  tmp_.write("notes/.collection", "name: kitchen_notes\n");
  tmp_.write("notes/boil.md", "# Boiling\n\nWater boils at one hundred degrees.\n");
  tmp_.write("empty_coll/.collection", "name: empty_coll\n");
  tmp_.write("plain/readme.md", "# Readme\n\nNo marker here.\n");
  struct Case {
    std::string folder;
    std::string library;
    std::string result_type;
    // Start of the last line, or of the line before it when a summary follows.
    std::string last_line_start;
    std::string summary;  // the last line, when the import read something
  };
  const Case cases[] = {
      {"notes", library_, "success", "Homepage refreshed \u2014 new books are now visible.",
       "Import done: 1 pages read, 1 pages with Q&A pairs, "},
      {"empty_coll", library_ + "_empty", "warning",
       "No book was made in library '" + library_ + "_empty': the collection(s) empty_coll hold no Markdown page.",
       "Import done: 0 pages read, 0 pages with Q&A pairs, 0 documents indexed, 0 book(s) made"},
      {"plain", library_ + "_plain", "warning", "No book was made: no collection found in ", ""},
  };
  // The library may hold books already, so the final count is compared with this number plus one.
  std::uint64_t books_before = 0;
  for (const auto& b : library::current_book_list()) books_before += b.namespace_ == library_;
  for (const auto& c : cases) {
    const auto dir = tmp_.path() / c.folder;
    Value started = call_json("POST", "/api/import",
                              R"({"source_type":"local","local_path":")" + dir.string() +
                                  R"(","namespace":"_new","new_namespace":")" + c.library + "\"}",
                              "application/json");
    ASSERT_TRUE(started["jobId"].is_string()) << started.dump();
    const std::string log = "/api/import/log/" + started["jobId"].get<std::string>();
    Value job;
    // Polls for up to two minutes. Running out of time merely leaves the loop; the ASSERT after it
    // reports the failure together with the last state of the job.
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      job = call_json("GET", log);
      if (job["done"] == true) break;
      EXPECT_EQ(job["result_type"], "info");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(job["done"], true) << job.dump();
    EXPECT_EQ(job["result_type"], c.result_type) << job.dump();
    const auto& lines = job["lines"];
    EXPECT_EQ(lines[0], "Starting import of " + dir.string() + " into '" + c.library + "'...");
    // With a summary the log needs three lines: start, result and summary. The result is then at
    // index size - 2, otherwise at size - 1.
    const std::size_t summary_lines = c.summary.empty() ? 0 : 1;
    ASSERT_GE(lines.size(), 2 + summary_lines) << job.dump();
    EXPECT_EQ(lines[lines.size() - 1 - summary_lines].get<std::string>().rfind(c.last_line_start, 0), 0u)
        << job.dump();
    if (!c.summary.empty()) {
      EXPECT_EQ(lines.back().get<std::string>().rfind(c.summary, 0), 0u) << job.dump();
    }
    if (c.result_type == "success") {
      // The number of indexed documents is left open; the count of books made must be one.
      EXPECT_NE(lines.back().get<std::string>().find(" documents indexed, 1 book(s) made"), std::string::npos);
    }
    if (c.result_type != "success") {
      EXPECT_EQ(job.dump().find("now visible"), std::string::npos) << job.dump();
    }
  }

  // Without a restart: the book is listed, its library is named, and the
  // MCP tool counts it.
  bool listed = false;
  // The book goes by its folder, "notes", and not by the name kitchen_notes written in its
  // .collection file.
  for (const auto& b : call_json("GET", "/api/books")) listed |= b["name"] == "notes" && b["title"] == "Notes";
  EXPECT_TRUE(listed);
  const Value namespaces = call_json("GET", "/api/namespaces");
  bool named = false;
  for (const auto& n : namespaces["namespaces"]) named |= n["name"] == library_;
  EXPECT_TRUE(named) << namespaces.dump();
  const Value mcp = call_json("POST", "/mcp",
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"libraries_list","arguments":{}}})",
                              "application/json");
  // The tool's answer is JSON carried as text inside the JSON-RPC result, hence the second parse.
  const auto libraries = core::json::parse(mcp["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(libraries.ok()) << mcp.dump();
  std::uint64_t count = 0;
  for (const auto& l : *libraries) {
    if (l["name"] == library_) count = l["book_count"].get<std::uint64_t>();
  }
  // One more, because the two warning cases used libraries of their own. A library missing from
  // the list leaves the count at zero and fails here too.
  EXPECT_EQ(count, books_before + 1) << libraries->dump();
  // The page answers a search of that library.
  const Value found = call_json("GET", "/api/search?q=when+does+water+boil&library=" + library_);
  ASSERT_FALSE(found["results"].empty()) << found.dump();
  EXPECT_EQ(found["results"][0]["page"], "boil");
  // Its link leads to the book that the import made.
  EXPECT_EQ(found["results"][0]["bookDir"], "notes");
}

}  // namespace
}  // namespace orvo::server
