/*
 * Runs process_collections end to end on a temporary collection directory and checks three things:
 * the returned counts, the console text and the metadata files under `.ai/`. A scripted HTTP peer
 * answers in place of the Groq service, and a scripted Unix-socket server answers for the
 * embedder. Both are reached through environment variables, so these must be set before a run
 * starts, as the page workers build their own clients. Several tests run twice on the same
 * directory, because what the first run stored decides what the second one skips, retries or
 * keeps.
 */
#include "library/ai/collection_run.hpp"

#include <optional>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "library/ai/ai_call_limit.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/ai/page_process.hpp"
#include "library/ai/testdata/scripted_llm.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using testing::ScopedEnv;
using testing::ScriptedLlm;
using testing::category_of_request;
using testing::chat_reply_body;
using testing::pairs_json;
using ::testing::HasSubstr;

// A collection directory "docs" with a few pages, removed at the end.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side in several processes out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("pageai_run_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover directory under the same name could hold `.ai/` files whose hashes turn an
    // expected "processed" into "unchanged".
    fs::remove_all(root_);
    dir_ = root_ / "docs";
    fs::create_directories(dir_);
    // This marker is what makes `docs` a collection; without it the scan ends in
    // CollectionNotFound, as EmptyCollectionAndMissingCollection checks.
    write(".collection", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  // `rel` may name a subdirectory that does not exist yet, such as `guide/` or `.ai/`; the tests
  // rely on write_file_atomic to create it. A failed ASSERT leaves only this helper, not the
  // calling test.
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(core::write_file_atomic(dir_ / rel, text).ok());
  }
  // A file that cannot be read gives a marker text, so a comparison with expected bytes fails
  // readably instead of ending the test.
  std::string read(const std::string& rel) {
    auto r = core::read_file(dir_ / rel);
    return r.ok() ? *r : std::string("<missing>");
  }
  // `rel` is relative to `.ai/` and carries the `.toml` ending. A load failure is recorded and an
  // empty record returned, so the checks that follow still run.
  DocumentMetadata meta(const std::string& rel) {
    auto r = load_document_metadata(dir_ / ".ai" / rel);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : DocumentMetadata{};
  }

  // Points the clients that page workers build at `peer` (Groq only).
  void use_peer(const ScriptedLlm& peer) {
    // The old guards are destroyed before new ones are made; otherwise their destructors would run
    // after the new values were set. NoProviderLeavesNoHashAndRetriesNextRun switches from one
    // setup to the other this way.
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("GROQ_API_KEY", "test-key"));
    env_.push_back(std::make_unique<ScopedEnv>("GROQ_BASE_URL", peer.base_url().c_str()));
    no_other_providers();
  }
  void no_provider() {
    env_.clear();
    env_.push_back(std::make_unique<ScopedEnv>("GROQ_API_KEY", nullptr));
    no_other_providers();
  }
  // Keeps a key from the developer's own environment from adding a real provider to the run. It
  // appends to `env_`, so the caller clears the list first.
  void no_other_providers() {
    for (const char* v : {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    }
  }

  static ProcessorOptions options(std::vector<Category> categories, std::size_t concurrency = 2) {
    ProcessorOptions o;
    o.categories = std::move(categories);
    o.concurrency = concurrency;
    // Waits that go through this hook return at once, so tests with failing replies spend no real
    // time on them.
    o.sleep_for = [](std::chrono::milliseconds) {};
    return o;
  }

  // Captures standard output for the length of one run. Googletest allows one capture per stream
  // at a time, so this helper cannot be used by two threads at once.
  ProcessingStats run(const ProcessorOptions& o, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    auto r = process_collections(dir_, o);
    // The capture ends before the first expectation, since a failure message printed earlier would
    // land in the captured text.
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ProcessingStats{};
  }

  // Parent of the collection; socket directories and a second collection go here, beside `docs`,
  // so that the scan of `docs` does not see them.
  fs::path root_;
  fs::path dir_;
  // Lives until the next use_peer or no_provider call, or until the fixture is destroyed, which is
  // after TearDown.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The counts stand in the order of the summary line. They are pages, not categories or requests,
// and all four are compared even when the first differs.
void expect_stats(const ProcessingStats& s, std::uint64_t processed, std::uint64_t unchanged,
                  std::uint64_t skipped, std::uint64_t errors) {
  EXPECT_EQ(s.processed, processed);
  EXPECT_EQ(s.unchanged, unchanged);
  EXPECT_EQ(s.skipped, skipped);
  EXPECT_EQ(s.errors, errors);
}

// The reply depends on the request's category alone, so it is right in whatever order concurrent
// pages send their requests. Questions are numbered from 0: the second one for legal is "Q1legal".
ScriptedLlm::Script two_pairs_per_category() {
  return [](const http::Request& r, int) {
    return http::Response::json(200, chat_reply_body(pairs_json(2, category_of_request(r))));
  };
}

TEST_F(Collection, SecondRunLeavesFilesAndSendsNothing) {
  write("intro.md", "# Welcome\n\nText.\n");
  write("guide/setup.md", "no heading\n");
  write("notes.mdx", "  #   Notes  \n");
  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);

  std::string out;
  expect_stats(run(options({Category::Business, Category::Legal}), &out), 3, 0, 0, 0);
  EXPECT_THAT(out, HasSubstr("Processing collection 'docs' with 3 pages (concurrency: 2)\n"));
  // Progress lines show the file stem without its directory: `guide/setup.md` appears as "setup".
  EXPECT_THAT(out, HasSubstr("  Processed: intro\n"));
  EXPECT_THAT(out, HasSubstr("  Processed: setup\n"));
  EXPECT_THAT(out, ::testing::EndsWith(
                       "\nProcessing complete: 3 processed, 0 unchanged, 0 skipped, 0 errors\n"));
  // Three pages times two categories, one request each.
  EXPECT_EQ(peer.request_count(), 6u);

  const auto intro = meta("intro.toml");
  EXPECT_EQ(intro.content_hash, page_content_hash("# Welcome\n\nText.\n"));
  EXPECT_EQ(intro.source_path, "intro.md");
  EXPECT_EQ(intro.title, "Welcome");
  EXPECT_EQ(intro.tags, (std::vector<std::string>{"business", "legal"}));
  ASSERT_EQ(intro.topics.size(), 2u);
  EXPECT_EQ(intro.topics.at("legal").topic, Category::Legal);
  EXPECT_EQ(intro.topics.at("legal").pairs[1].question, "Q1legal");
  EXPECT_FALSE(intro.embeddings_generated);
  EXPECT_FALSE(meta("guide/setup.toml").title.has_value());
  EXPECT_EQ(meta("notes.toml").title, "Notes");

  // Byte equality also covers fields such as the generation time, which a rewrite could change
  // even with the same pairs.
  const std::string before = read(".ai/intro.toml");
  expect_stats(run(options({Category::Business, Category::Legal}), &out), 0, 3, 0, 0);
  EXPECT_THAT(out, HasSubstr("  Unchanged: intro\n"));
  EXPECT_EQ(read(".ai/intro.toml"), before);
  EXPECT_EQ(peer.request_count(), 6u);

  // A stored hash in upper case is not the same hash.
  auto m = meta("intro.toml");
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : m.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(save_document_metadata(dir_ / ".ai/intro.toml", m).ok());
  expect_stats(run(options({Category::Business, Category::Legal})), 1, 2, 0, 0);
}

TEST_F(Collection, NoProviderLeavesNoHashAndRetriesNextRun) {
  write("intro.md", "# Intro\n");
  no_provider();
  std::string out;
  // One page with two failed categories counts as one error.
  expect_stats(run(options({Category::Business, Category::Legal}), &out), 0, 0, 0, 1);
  EXPECT_THAT(out, HasSubstr("    Warning: Failed to extract business Q&A: AI client error: Model "
                             "GPT-OSS 120B not available on any configured provider\n"));
  EXPECT_THAT(out, HasSubstr("  Error processing intro: AI client error: 2 of 2 categories failed, "
                             "first (business): Model GPT-OSS 120B not available on any configured "
                             "provider\n"));
  // No category gave pairs, so not even a partial record is written; compare
  // PartialFailureKeepsPairsButNotTheHash, where one category succeeds.
  EXPECT_FALSE(fs::exists(dir_ / ".ai" / "intro.toml"));

  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  // The page text is the same as before; it is taken up again because the failed run stored no
  // hash.
  expect_stats(run(options({Category::Business, Category::Legal})), 1, 0, 0, 0);
  EXPECT_EQ(meta("intro.toml").content_hash, page_content_hash("# Intro\n"));
}

TEST_F(Collection, AParagraphOverTheGuardIsCutAndTheWholePageExtracted) {
  std::string table;
  int rows = 0;
  // Rows have no blank line between them, so they form one paragraph. A row takes 92 bytes plus
  // its digits, and the loop stops after 633 rows at 60025 bytes: over the 40000-byte guard but
  // under twice that, hence two pieces.
  for (; table.size() < 60000; ++rows) table += "| row " + std::to_string(rows) + " | " + std::string(80, 'v') + " |\n";
  write("table.md", "# Table\n\nIntro text.\n\n" + table + "\nAfter the table.\n");
  ScriptedLlm peer([](const http::Request&, int index) {
    // Each request gets a question of its own, so the final check, as many pairs as requests,
    // fails if the answer for one piece of the page is lost.
    return http::Response::json(200, chat_reply_body("[{\"question\":\"Q" + std::to_string(index) + "\",\"answer\":\"A\"}]"));
  });
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  std::string out;
  expect_stats(run(options({Category::Technology}), &out), 1, 0, 0, 0);
  EXPECT_THAT(out, HasSubstr(fmt::format("    Warning: table.md line 5: a paragraph of {} bytes (\"| row 0 | vvv",
                                         table.size() + 1)));  // with the blank line after it
  EXPECT_THAT(out, HasSubstr("is over the 40000-byte guard; cut into 2 pieces\n"));
  std::string sent;
  // Joins all request bodies, since the test does not care which one carries a given part. The
  // text before the table, its last row (`rows` - 1) and the text after it must each turn up.
  for (const auto& request : peer.requests()) sent += request.body;
  EXPECT_THAT(sent, HasSubstr("Intro text."));
  EXPECT_THAT(sent, HasSubstr(fmt::format("| row {} | v", rows - 1)));
  EXPECT_THAT(sent, HasSubstr("After the table."));
  const auto m = meta("table.toml");
  EXPECT_EQ(m.content_hash, page_content_hash(read("table.md")));
  EXPECT_EQ(m.topics.at("technology").pairs.size(), peer.request_count());
}

TEST_F(Collection, PartialFailureKeepsPairsButNotTheHash) {
  write("intro.md", "text\n");
  // The peer reads this by reference. It is changed only between runs, when every page is done and
  // no request is pending.
  bool legal_fails = true;
  ScriptedLlm peer([&](const http::Request& r, int) {
    const std::string c = category_of_request(r);
    if (c == "legal" && legal_fails) return http::Response::json(500, "{\"error\":{\"message\":\"down\"}}");
    return http::Response::json(200, chat_reply_body(pairs_json(1, c)));
  });
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  std::string out;
  expect_stats(run(options({Category::Business, Category::Legal}), &out), 0, 0, 0, 1);
  EXPECT_THAT(out, HasSubstr("  Error processing intro: AI client error: 1 of 2 categories failed, "
                             "first (legal): All providers failed"));
  auto partial = meta("intro.toml");
  // The empty hash matches no page, so the next run takes the page up again while the business
  // pairs are already on disk.
  EXPECT_EQ(partial.content_hash, "");
  EXPECT_EQ(partial.tags, std::vector<std::string>{"business"});

  legal_fails = false;
  expect_stats(run(options({Category::Business, Category::Legal})), 1, 0, 0, 0);
  auto done = meta("intro.toml");
  EXPECT_EQ(done.content_hash, page_content_hash("text\n"));
  EXPECT_EQ(done.tags, (std::vector<std::string>{"business", "legal"}));
}

TEST_F(Collection, EmptyAnswerKeepsOldPairsWithTheNewHashButAFailedOneIsRetried) {
  write("intro.md", "first text\n");
  std::string reply;  // the pairs unless set
  ScriptedLlm peer([&](const http::Request& r, int) {
    return http::Response::json(200, chat_reply_body(reply.empty() ? pairs_json(3, category_of_request(r)) : reply));
  });
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  // Stores three pairs for each of two categories, the 6 that the warning further down counts.
  expect_stats(run(options({Category::News, Category::Legal})), 1, 0, 0, 0);
  const std::string old_hash = meta("intro.toml").content_hash;

  // A reply that cannot be read is a failed category: the page keeps its
  // old record and hash and is tried again.
  write("intro.md", "# New\nsecond text\n");
  reply = "I found nothing.";
  std::string out;
  ::testing::internal::CaptureStderr();
  // `run` captures standard output only; the parse warning goes to standard error, so that stream
  // has its own capture around the call.
  expect_stats(run(options({Category::News, Category::Legal}), &out), 0, 0, 0, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("    Warning: JSON parse failed: "));
  EXPECT_EQ(meta("intro.toml").content_hash, old_hash);
  EXPECT_EQ(meta("intro.toml").topics.at("news").pairs.size(), 3u);

  // An empty answer is an answer: the old pairs stay, with the new hash.
  reply = "[]";
  // The text has not changed since the failed run, but the stored hash is still that of the first
  // text, so the page is processed again.
  expect_stats(run(options({Category::News, Category::Legal}), &out), 1, 0, 0, 0);
  EXPECT_THAT(out, HasSubstr("    Warning: extraction returned 0 Q&A but existing has 6; preserving "
                             "old data\n"));
  const auto kept = meta("intro.toml");
  EXPECT_EQ(kept.topics.at("news").pairs.size(), 3u);
  EXPECT_EQ(kept.topics.at("legal").pairs.size(), 3u);
  EXPECT_EQ(kept.content_hash, page_content_hash("# New\nsecond text\n"));
  EXPECT_EQ(kept.title, "New");
  // So the next run asks the model nothing and leaves the file alone.
  const std::size_t sent = peer.request_count();
  const std::string bytes = read(".ai/intro.toml");
  expect_stats(run(options({Category::News, Category::Legal})), 0, 1, 0, 0);
  EXPECT_EQ(peer.request_count(), sent);
  EXPECT_EQ(read(".ai/intro.toml"), bytes);
}

TEST_F(Collection, UnreadableMetadataIsKeptAside) {
  write("intro.md", "text\n");
  write(".ai/intro.toml", "this is = = not toml\n");
  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  std::string out;
  expect_stats(run(options({Category::News}), &out), 1, 0, 0, 0);
  EXPECT_THAT(out, HasSubstr("    Warning: unreadable metadata file "));
  // The unreadable bytes survive under the `.bad` name, while a fresh record takes the original
  // one.
  EXPECT_EQ(read(".ai/intro.toml.bad"), "this is = = not toml\n");
  EXPECT_EQ(meta("intro.toml").content_hash, page_content_hash("text\n"));
}

TEST_F(Collection, ForcedRunCarriesSemanticRecords) {
  write("intro.md", "text\n");
  // A hand-made record with the right hash and semantic data but no topics.
  DocumentMetadata m;
  m.content_hash = page_content_hash("text\n");
  m.source_path = "intro.md";
  m.generated_at = "1";
  m.semantic["k"] = CategorySemantics{"news", {SemanticConcept{"c", "v", 0.9f, {}}}, {}};
  m.semantic_generated = true;
  ASSERT_TRUE(save_document_metadata(dir_ / ".ai/intro.toml", m).ok());
  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);

  // The matching hash is enough for "unchanged", even though the record holds no news pairs; only
  // `force` gets past it.
  expect_stats(run(options({Category::News})), 0, 1, 0, 0);
  auto o = options({Category::News});
  o.force = true;
  expect_stats(run(o), 1, 0, 0, 0);
  const auto after = meta("intro.toml");
  // Extraction replaces the topics but must carry over the semantic part, which it does not
  // produce itself.
  EXPECT_EQ(after.semantic, m.semantic);
  EXPECT_TRUE(after.semantic_generated);
  EXPECT_EQ(after.topics.at("news").pairs.size(), 2u);
}

TEST_F(Collection, EmbeddingFailureKeepsThePairs) {
  write("intro.md", "text\n");
  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  // No embedder listens below this socket directory.
  ScopedEnv sockets("ORVO_SOCKET_DIR", (root_ / "sockets").c_str());
  auto o = options({Category::News});
  o.generate_embeddings = true;
  std::string out;
  // The page counts as an error although its pairs are saved; the false flag below marks the
  // embeddings as still owed.
  expect_stats(run(o, &out), 0, 0, 0, 1);
  EXPECT_THAT(out, HasSubstr("  Error processing intro: AI client error: Failed to create embedder: "));
  EXPECT_THAT(out, HasSubstr("(Q&A saved without embeddings)"));
  const auto saved = meta("intro.toml");
  EXPECT_EQ(saved.topics.at("news").pairs.size(), 2u);
  EXPECT_FALSE(saved.embeddings_generated);
}

TEST_F(Collection, AtMostConcurrencyPagesInFlight) {
  for (int i = 0; i < 12; ++i) write("page" + std::to_string(i) + ".md", "page " + std::to_string(i));
  // The delay holds each reply back long enough for requests of different pages to overlap. With
  // one category per page, requests in flight stand for pages in flight.
  ScriptedLlm peer(two_pairs_per_category(), std::chrono::milliseconds(60));
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  expect_stats(run(options({Category::News}, 3)), 12, 0, 0, 0);
  EXPECT_LE(peer.max_in_flight(), 3);
  // Only two are demanded, not three, because thread scheduling may keep the third page from
  // overlapping; the upper bound is strict.
  EXPECT_GE(peer.max_in_flight(), 2);
}

TEST_F(Collection, ConcurrentRunsShareTheProcessWideLimit) {
  for (int i = 0; i < 8; ++i) write("page" + std::to_string(i) + ".md", "page " + std::to_string(i));
  const fs::path second = root_ / "more";
  fs::create_directories(second);
  ASSERT_TRUE(core::write_file_atomic(second / ".collection", "").ok());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(core::write_file_atomic(second / ("more" + std::to_string(i) + ".md"), "more " + std::to_string(i)).ok());
  }
  ScriptedLlm peer(two_pairs_per_category(), std::chrono::milliseconds(40));
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  // The limit belongs to the whole process, so it is put back after the join and before the
  // ASSERTs, whose early return would otherwise leave it at 3 for later tests.
  const std::size_t before = ai_concurrency_limit();
  set_ai_concurrency(3);
  ::testing::internal::CaptureStdout();
  std::optional<core::Result<ProcessingStats, ProcessorError>> other;
  // Calls process_collections directly, as `run` would start a second capture of standard output.
  // `other` is written by this thread and read only after the join.
  std::thread runner([&] { other.emplace(process_collections(second, options({Category::News}, 4))); });
  auto mine = process_collections(dir_, options({Category::News}, 4));
  runner.join();
  ::testing::internal::GetCapturedStdout();
  set_ai_concurrency(before);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(other && other->ok());
  expect_stats(*mine, 8, 0, 0, 0);
  expect_stats(**other, 8, 0, 0, 0);
  // Each run alone would allow four; together they stay within the three.
  EXPECT_LE(peer.max_in_flight(), 3);
  EXPECT_GE(peer.max_in_flight(), 2);
  // Every slot has been given back once both runs are over.
  EXPECT_EQ(ai_calls_in_use(), 0u);
}

TEST_F(Collection, ZeroConcurrencyRunsOneAtATime) {
  for (int i = 0; i < 3; ++i) write("p" + std::to_string(i) + ".md", "x" + std::to_string(i));
  ScriptedLlm peer(two_pairs_per_category(), std::chrono::milliseconds(20));
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  std::string out;
  expect_stats(run(options({Category::News}, 0), &out), 3, 0, 0, 0);
  EXPECT_THAT(out, HasSubstr("with 3 pages (concurrency: 0)\n"));
  // The header line shows the 0 as given, yet one worker still runs, so pages go strictly one
  // after another.
  EXPECT_EQ(peer.max_in_flight(), 1);
}

TEST_F(Collection, EmptyCollectionAndMissingCollection) {
  std::string out;
  expect_stats(run(options({Category::News}), &out), 0, 0, 0, 0);
  // Compared whole, to show that an empty collection prints nothing between the header and the
  // summary.
  EXPECT_EQ(out,
            "Processing collection 'docs' with 0 pages (concurrency: 2)\n"
            "\nProcessing complete: 0 processed, 0 unchanged, 0 skipped, 0 errors\n");

  fs::remove(dir_ / ".collection");
  auto r = process_collections(dir_, options({Category::News}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessorError::Kind::CollectionNotFound);
  EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("Collection not found: "));
}

// In the second case a bare "#", a "#" with only spaces, a level-two heading and "#Tight" without
// a space are all passed over; the indented heading wins and loses its trailing spaces and
// carriage return. The third case trims no-break spaces (bytes C2 A0) at both ends.
TEST(PageTitle, FirstHeadingLine) {
  struct Case {
    const char* text;
    std::optional<std::string> title;
  } cases[] = {
      {"no heading\n", std::nullopt},
      {"#\n#   \n##  Two\n#Tight\n   # Real title   \r\nlater", "Real title"},
      {"\xc2\xa0# Spaced\xc2\xa0\n", "Spaced"},
      {"# a\n# b\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_title_from_text(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace orvo::library

namespace orvo::library {
namespace {

// A scripted embedder on <socket dir>/orvo_embedder/rpc.sock: answers
// "health", and "embed" with one small vector per text, recording the batch
// sizes; the batch numbered `fail_batch` gets a JSON-RPC error.
class ScriptedEmbedder {
 public:
  // `fail_batch` counts from 1; with 0 no batch fails, since the count is at least 1 when it is
  // compared.
  ScriptedEmbedder(const fs::path& socket_dir, int fail_batch) : fail_batch_(fail_batch) {
    fs::create_directories(socket_dir / "orvo_embedder");
    // The directory must exist before the socket is bound. The whole path must also fit a Unix
    // socket address, 108 bytes on Linux, and it contains the test's name, so keep names of tests
    // using this class short.
    auto server = http::Server::listen_unix(
        (socket_dir / "orvo_embedder" / "rpc.sock").string(),
        [this](const http::Request& r) { return handle(r); });
    if (server.ok()) server_ = std::move(server).value();
  }
  bool ok() const { return server_ != nullptr; }
  // Returns a copy under the lock, as requests are handled on the server's side while the test
  // reads.
  std::vector<std::size_t> batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  http::Response handle(const http::Request& r) {
    auto req = core::json::parse(r.body);
    if (!req.ok()) return http::Response::json(400, "{}");
    core::json::Value answer = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}};
    if ((*req)["method"] == "health") {
      answer["result"] = {{"status", "ok"}, {"models_loaded", true}};
    } else {
      const std::size_t n = (*req)["params"]["texts"].size();
      // Held from recording the batch to comparing its number, so two requests cannot see the same
      // count.
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(n);
      if (static_cast<int>(batches_.size()) == fail_batch_) {
        // A JSON-RPC error travels in the body; the HTTP status stays 200.
        answer["error"] = {{"code", -32000}, {"message", "model crashed"}};
      } else {
        core::json::Value vectors = core::json::Value::array();
        for (std::size_t i = 0; i < n; ++i) {
          vectors.push_back({{"values", core::json::Value::array({0.5, 0.25})}});
        }
        answer["result"] = {{"embeddings", vectors}, {"dimensions", 2}};
      }
    }
    return http::Response::json(200, core::json::dump(answer));
  }

  int fail_batch_;
  std::mutex mutex_;
  std::vector<std::size_t> batches_;
  // Declared last so that it is destroyed first, while the mutex and the list its handler uses
  // still exist.
  std::unique_ptr<http::Server> server_;
};

TEST_F(Collection, EmbedsPairsInBatchesOfTen) {
  for (const int fail_batch : {0, 2}) {
    SCOPED_TRACE(fail_batch);
    // Without this the second pass would find the hash stored by the first and report the page
    // unchanged.
    fs::remove_all(dir_ / ".ai");
    write("intro.md", "text\n");
    ScriptedLlm peer([](const http::Request&, int) {
      return http::Response::json(200, chat_reply_body(pairs_json(25)));
    });
    ASSERT_TRUE(peer.ok());
    use_peer(peer);
    const fs::path sockets = root_ / ("s" + std::to_string(fail_batch));
    ScopedEnv socket_dir("ORVO_SOCKET_DIR", sockets.c_str());
    ScriptedEmbedder embedder(sockets, fail_batch);
    ASSERT_TRUE(embedder.ok());
    auto o = options({Category::News});
    o.generate_embeddings = true;
    std::string out;
    const auto stats = run(o, &out);
    SCOPED_TRACE(out);
    EXPECT_THAT(out, HasSubstr("    Using orvo_embedder for embeddings\n"));
    const auto saved = meta("intro.toml");
    EXPECT_EQ(saved.topics.at("news").pairs.size(), 25u);
    if (fail_batch == 0) {
      expect_stats(stats, 1, 0, 0, 0);
      // 25 pairs in tens: 10, 10 and the remaining 5.
      EXPECT_EQ(embedder.batches(), (std::vector<std::size_t>{10, 10, 5}));
      EXPECT_TRUE(saved.embeddings_generated);
    } else {
      expect_stats(stats, 0, 0, 0, 1);
      // The failing second batch is recorded too; the third is never sent.
      EXPECT_EQ(embedder.batches(), (std::vector<std::size_t>{10, 10}));
      EXPECT_THAT(out, HasSubstr("  Error processing intro: AI client error: Embedding failed: "));
      EXPECT_FALSE(saved.embeddings_generated);
    }
  }
}

TEST_F(Collection, PairsSavedWithoutEmbeddingsAreEmbeddedOnTheNextRun) {
  write("intro.md", "text\n");
  ScriptedLlm peer(two_pairs_per_category());
  ASSERT_TRUE(peer.ok());
  use_peer(peer);
  const fs::path sockets = root_ / "sockets";
  ScopedEnv socket_dir("ORVO_SOCKET_DIR", sockets.c_str());
  auto o = options({Category::News});
  o.generate_embeddings = true;
  expect_stats(run(o), 0, 0, 0, 1);  // no embedder yet: pairs kept, flag false
  const auto requests_after_first = peer.requests().size();
  ASSERT_FALSE(meta("intro.toml").embeddings_generated);

  ScriptedEmbedder embedder(sockets, 0);
  ASSERT_TRUE(embedder.ok());
  // The text is unchanged, but embeddings are asked for and the stored flag is false, so the page
  // counts as processed and its two stored pairs go out as one batch.
  expect_stats(run(o), 1, 0, 0, 0);
  EXPECT_EQ(peer.requests().size(), requests_after_first);  // the model is not asked again
  EXPECT_EQ(embedder.batches(), (std::vector<std::size_t>{2}));
  const auto saved = meta("intro.toml");
  EXPECT_TRUE(saved.embeddings_generated);
  EXPECT_EQ(saved.topics.at("news").pairs.size(), 2u);

  expect_stats(run(o), 0, 1, 0, 0);  // now nothing is left to do
}

}  // namespace
}  // namespace orvo::library
