// The library operations end to end on our own stand-ins: imports, the
// background start with its fast restart and its stop, and the git paths
// against a local bare repository behind an https address.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/test_support.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "core/testing/silent_host.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/stamped_cache.hpp"
#include "library/ops/background_init.hpp"
#include "library/ops/git_sync.hpp"
#include "library/ops/imports.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "library/vectorsdk/vector_store.hpp"
#include "peers/llm/llm_lite_env.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai::testing::ScopedEnv;
using library::ops::OpsConfig;

const char* kIntro =
    "# Solar Panels\n\n## Installation\n\n"
    "Panels are mounted on the roof facing south. The installer checks the roof load first.\n";
const char* kSetup =
    "# Pricing\n\n## Costs\n\nA standard system costs eight thousand euros. Subsidies cover a third.\n";

// Lines of `text` in order: each expected line must come after the previous.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class LibraryOps : public ::testing::Test {
 protected:
  void SetUp() override { start_llm({}); }
  void start_llm(const std::vector<std::string>& extra) {
    llm_.reset();
    auto llm = LlmLiteEnv::start(extra);
    ASSERT_TRUE(llm.ok()) << llm.error();
    llm_ = std::move(llm).value();
  }
  void TearDown() override { llm_.reset(); }

  // A books root with one book of two pages drawn from the library's own
  // collection.
  void write_books_root(std::size_t extra_pages = 0) {
    const fs::path coll = root() / "docs/collections/guide";
    write("root/docs/collections/guide/.collection", "name: guide\n");
    write("root/docs/collections/guide/intro.md", kIntro);
    write("root/docs/collections/guide/setup.md", kSetup);
    std::string pages =
        "[[pages]]\nsrc = \"intro\"\ncollection = \"guide\"\n\n"
        "[[pages]]\nsrc = \"setup\"\ncollection = \"guide\"\n\n";
    for (std::size_t i = 0; i < extra_pages; ++i) {
      const std::string name = "p" + std::to_string(i);
      write("root/docs/collections/guide/" + name + ".md",
            "# Page " + name + "\n\n## Topic\n\nPage " + name + " explains one more thing about panels.\n");
      pages += "[[pages]]\nsrc = \"" + name + "\"\ncollection = \"guide\"\n\n";
    }
    write("root/docs/books/handbook/book.toml", "name = \"handbook\"\ntitle = \"Handbook\"\n\n[[scan]]\npath = \"" +
                                                    coll.string() + "\"\nnamespace = \"docs\"\n\n" + pages);
  }

  OpsConfig config() const {
    OpsConfig c;
    c.libraries_dir = root();
    c.embedder_url = lite_.url;
    c.ai_concurrency = 4;
    c.skip_discover = true;
    c.code_root = (dir_.path() / "code").string();
    return c;
  }

  // Runs background_init and gives what it printed.
  std::string run_init(const OpsConfig& c, const std::atomic<bool>& stop) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    library::ops::background_init(c, stop);
    std::string out = ::testing::internal::GetCapturedStdout();
    out += ::testing::internal::GetCapturedStderr();
    return out;
  }

  fs::path root() const { return dir_.path() / "root"; }
  void write(const std::string& rel, const std::string& data) const {
    ASSERT_TRUE(core::write_file_atomic(dir_.path() / rel, data).ok()) << rel;
  }

  library::testing::TempDir dir_;
  library::testing::RecordedLite lite_{dir_.path()};
  std::unique_ptr<LlmLiteEnv> llm_;
};

TEST_F(LibraryOps, LocalImportReportsEveryStepAndIsSearchable) {
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/intro.md", kIntro);
  write("incoming/guide/setup.md", kSetup);
  auto& jobs = library::ops::IMPORT_JOBS();
  const std::string id = library::ops::new_job_id();
  jobs.register_job(id, "Starting import of x into 'docs'...");

  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                                       std::optional<std::string>(id));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "success") << outcome.message << printed;
  EXPECT_EQ(outcome.message, "Imported 1 collection(s) from local path: 2 files processed, 0 unchanged");

  const auto job = jobs.get(id).value();
  EXPECT_FALSE(job.done);
  EXPECT_EQ(job.result_type, "info");
  const std::string lines = joined(job.lines);
  EXPECT_TRUE(in_order(lines, {"Scanning local path: " + (dir_.path() / "incoming").string(), "Found 1 collection(s)",
                               "[1/1] Processing collection: guide", "  2 processed, 0 unchanged",
                               "Uploading embeddings to orvo_embedder namespace 'docs'...", "  guide: ",
                               " documents indexed", "Total: ", " documents uploaded to namespace 'docs'"}));
  // Page lines of the local import reach the console only.
  EXPECT_EQ(lines.find("Processed: intro"), std::string::npos);
  EXPECT_NE(printed.find("  Processed: intro"), std::string::npos);

  auto store = library::vector_store_connect({lite_.url, "docs"});
  ASSERT_TRUE(store.ok());
  auto hits = library::vector_store_search(*store, "Where are the panels mounted?", 5, false);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_FALSE(hits->empty());

  // Made visible, the job's last line says what the import did.
  const std::string total_line = lines.substr(lines.find("Total: "));
  const std::string documents = total_line.substr(7, total_line.find(' ', 7) - 7);
  ::testing::internal::CaptureStdout();
  const auto visible = library::ops::make_import_visible(config(), outcome, std::optional<std::string>(id));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(visible.status, "success") << visible.message;
  EXPECT_EQ(jobs.get(id)->lines.back(), "Import done: 2 pages read, 2 pages with Q&A pairs, " + documents +
                                            " documents indexed, 1 book(s) made");

  // The second run finds nothing to do, and sends nothing.
  lite_.recorder.clear();
  const std::string again_id = library::ops::new_job_id();
  jobs.register_job(again_id, "again");
  ::testing::internal::CaptureStdout();
  const auto again = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                                     std::optional<std::string>(again_id));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.message, "Imported 1 collection(s) from local path: 0 files processed, 2 unchanged");
  EXPECT_EQ(lite_.recorder.count("index.add"), 0u);
  EXPECT_EQ(lite_.recorder.count("embed"), 0u);
  EXPECT_TRUE(in_order(joined(jobs.get(again_id)->lines),
                       {"  guide: " + documents + " documents indexed (unchanged since the last import, none sent)",
                        "Total: 0 documents uploaded to namespace 'docs'"}));
}

// Pages of one file name in two folders of a collection, as documentation
// trees often have them: both are read, indexed and pages of the book, each
// under a name of its own.
TEST_F(LibraryOps, PagesOfOneNameInTwoFoldersAreBothImported) {
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/api/index.md",
        "# API\n\n## Endpoints\n\nThe pump endpoint reports the flow rate in litres per minute.\n");
  write("incoming/guide/tutorial/index.md",
        "# Tutorial\n\n## First steps\n\nThe kettle whistles when the water reaches the boiling point.\n");
  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                                       std::nullopt);
  const auto visible = library::ops::make_import_visible(config(), outcome, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.message, "Imported 1 collection(s) from local path: 2 files processed, 0 unchanged") << printed;
  EXPECT_EQ(visible.status, "success") << visible.message;

  auto book = library::load_exported_book(root() / "docs/books/guide");
  ASSERT_TRUE(book.ok()) << book.error().to_string();
  std::vector<std::string> names;
  for (const auto& page : book->pages) names.push_back(page.pagename);
  EXPECT_EQ(names, (std::vector<std::string>{"api_index", "tutorial_index"}));

  auto store = library::vector_store_connect({lite_.url, "docs"});
  ASSERT_TRUE(store.ok());
  struct Ask {
    const char* question;
    const char* page;
  };
  for (const Ask ask : {Ask{"What does the pump endpoint report?", "api_index"},
                        Ask{"When does the kettle whistle?", "tutorial_index"}}) {
    auto hits = library::vector_store_search(*store, ask.question, 1, false);
    ASSERT_TRUE(hits.ok() && !hits->empty() && hits->front().qa) << ask.question;
    EXPECT_EQ(hits->front().qa->page, ask.page) << ask.question;
  }
}

// A folder of several collections whose markers name them apart from their
// folders (npm's manual: configuring-npm holds "name: npm_configuring_npm"):
// each book made has every page of its collection. Its scan names the
// folder by its last component, so pages naming the marker's name were all
// "not found" and the books were made empty. Each pair is embedded once: the
// books' documents take the vectors of the collections' upload.
TEST_F(LibraryOps, CollectionsNamedApartFromTheirFoldersMakeWholeBooksEmbeddedOnce) {
  write("incoming/configuring-npm/.collection", "name: npm_configuring_npm\n");
  write("incoming/configuring-npm/npmrc.md", "# npmrc\n\n## Files\n\nThe per-user config file lives in the home folder.\n");
  write("incoming/configuring-npm/folders.md", "# Folders\n\n## Prefix\n\nGlobal packages go below the prefix folder.\n");
  write("incoming/using-npm/.collection", "name: npm_using_npm\n");
  write("incoming/using-npm/scripts.md", "# Scripts\n\n## Life cycle\n\nThe prepare script runs before a package is packed.\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                                       std::nullopt);
  const auto visible = library::ops::make_import_visible(config(), outcome, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(visible.status, "success") << visible.message;
  EXPECT_EQ(printed.find("not found"), std::string::npos) << printed;

  struct Expected {
    const char* book;
    std::vector<std::string> pages;
  };
  for (const auto& e : {Expected{"npm_configuring_npm", {"folders", "npmrc"}}, Expected{"npm_using_npm", {"scripts"}}}) {
    auto book = library::load_exported_book(root() / "docs/books" / e.book);
    ASSERT_TRUE(book.ok()) << e.book << ": " << book.error().to_string();
    std::vector<std::string> names;
    for (const auto& page : book->pages) names.push_back(page.pagename);
    EXPECT_EQ(names, e.pages) << e.book;
  }

  // Documents sent to be embedded (index.add) and sent with their vectors
  // (vectors.add): the collections' once each, the books' as vectors only.
  std::size_t embedded = 0, with_vectors = 0;
  for (const auto& [method, params] : lite_.recorder.calls()) {
    if (method == "index.add") embedded += params.at("docs").size();
    if (method == "vectors.add") with_vectors += params.at("entries").size();
  }
  EXPECT_EQ(outcome.counts.documents, embedded);
  EXPECT_EQ(with_vectors, embedded);
  EXPECT_EQ(lite_.recorder.count("embed"), 0u);
}

// Lexical only: the property is the cutting of large pages and paragraphs,
// and the encoder's one batch of this import outgrows the 30 s bound of an
// embedder call when the machine is busy (tests side by side).
TEST_F(LibraryOps, LargePagesAndLongParagraphsAreSearchableToTheirEndLexicalOnly) {
  fs::create_directories(dir_.path() / "lexical");
  library::testing::RecordedLite lexical(dir_.path() / "lexical", embedder_sdk::kLexicalOnly);
  ASSERT_TRUE(lexical.peer.running()) << lexical.peer.error();
  // 120,000 bytes of sections: found by a phrase from its very end.
  std::string big = "# Pump Manual\n\n";
  for (int i = 0; big.size() < 120000; ++i) {
    big += "## Part " + std::to_string(i) + "\n\nThe housing number " + std::to_string(i) +
           " holds the rotor firmly in place. " + std::string(700, 'z') + " filler.\n\n";
  }
  big += "## Storage\n\nStore the spare impeller in a dry cellar during winter.\n";
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/manual.md", big);
  write("incoming/guide/intro.md", kIntro);
  // One paragraph alone larger than the guard (minified text): cut, and
  // found by its last sentence.
  std::string blob = "# Blob\n\n";
  for (int i = 0; blob.size() < 45000; ++i) blob += "Gasket " + std::to_string(i) + " is " + std::string(400, 'g') + ". ";
  blob += "The drain valve hides behind the blue access panel.\n";
  write("incoming/guide/blob.md", blob);
  auto& jobs = library::ops::IMPORT_JOBS();
  const std::string id = library::ops::new_job_id();
  jobs.register_job(id, "start");

  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lexical.url,
                                                       std::optional<std::string>(id));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "success") << outcome.message;
  const std::string lines = joined(jobs.get(id).value().lines);
  EXPECT_EQ(lines.find("Error processing"), std::string::npos) << lines;
  EXPECT_NE(printed.find("Warning: blob.md line 3: a paragraph of "), std::string::npos) << printed;

  auto store = library::vector_store_connect({lexical.url, "docs"});
  ASSERT_TRUE(store.ok());
  struct Case {
    const char* query;
    const char* page;
    const char* answer_part;
  } cases[] = {{"Where do I store the spare impeller in winter?", "manual", "dry cellar"},
               {"Where does the drain valve hide?", "blob", "blue access panel"}};
  for (const auto& c : cases) {
    auto hits = library::vector_store_search(*store, c.query, 3, false);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_FALSE(hits->empty()) << c.query;
    ASSERT_TRUE(hits->front().qa.has_value());
    EXPECT_EQ(hits->front().qa->page, c.page);
    EXPECT_NE(hits->front().qa->answer.find(c.answer_part), std::string::npos) << hits->front().qa->answer;
  }
}

// An import whose upload the embedder refused (its store full) into a
// library the start had indexed: once uploads go through again, the
// library's next search indexes what is missing, no restart.
TEST_F(LibraryOps, AnImportWhoseUploadFailedIsIndexedByTheNextSearch) {
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/intro.md", kIntro);
  library::mark_namespace_indexed("docs");
  lite_.recorder.script("index.add", [](const core::json::Value&) {
    return library::testing::rpc_error_body(-32603, "database or disk is full");
  });
  ::testing::internal::CaptureStdout();
  auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url, std::nullopt);
  outcome = library::ops::make_import_visible(config(), outcome, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(outcome.message.find("1 collection(s) could not be indexed"), std::string::npos) << outcome.message;
  EXPECT_FALSE(library::namespace_indexed("docs"));

  lite_.recorder.unscript("index.add");
  ::testing::internal::CaptureStdout();
  const auto hits = library::search_namespaces({lite_.url, root()}, "Which way do the panels on the roof face?",
                                               std::nullopt, {}, 5, std::string("docs"))
                        .hits;
  const std::string searched = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(hits.empty()) << searched;
  EXPECT_EQ(hits[0].page, "intro");
  EXPECT_TRUE(library::namespace_indexed("docs"));
}

// The second collection's pairs go out while the first's are still in the
// embedder (its upload is held until they arrive, or for a wait that
// collections uploaded one after the other would need); the second's upload
// fails. It is reported as today, in collection order, and nothing of it is
// marked as indexed: no upload record, no vector cache, the library left to
// retry, and the next import sends it again.
TEST_F(LibraryOps, ASecondCollectionsUploadFailingBesideTheFirstIsReported) {
  for (const std::string name : {"alpha", "beta"}) {
    write("incoming/" + name + "/.collection", "name: " + name + "\n");
    write("incoming/" + name + "/intro.md", kIntro);
  }
  library::mark_namespace_indexed("docs");
  std::mutex mutex;
  std::condition_variable arrived;
  bool beta_arrived = false;
  bool beta_beside_alpha = false;
  lite_.recorder.script("index.add", [&](const core::json::Value& params) {
    const bool beta = params["docs"][0]["id"].get<std::string>().starts_with("beta::");
    std::unique_lock<std::mutex> lock(mutex);
    if (beta) {
      beta_arrived = true;
      arrived.notify_all();
      return library::testing::rpc_error_body(-32603, "database or disk is full");
    }
    beta_beside_alpha = arrived.wait_for(lock, 20s, [&] { return beta_arrived; });
    return std::string();  // on to the stand-in
  });
  auto& jobs = library::ops::IMPORT_JOBS();
  const std::string id = library::ops::new_job_id();
  jobs.register_job(id, "import");
  ::testing::internal::CaptureStdout();
  auto outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                                 std::optional<std::string>(id));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(beta_beside_alpha);
  EXPECT_EQ(outcome.status, "warning");
  EXPECT_NE(outcome.message.find("1 collection(s) could not be indexed"), std::string::npos) << outcome.message;
  const std::string lines = joined(jobs.get(id)->lines);
  EXPECT_TRUE(in_order(lines, {"[1/2] Processing collection: alpha", "[2/2] Processing collection: beta",
                               "Uploading embeddings to orvo_embedder namespace 'docs'...", "  alpha: ",
                               " documents indexed\n",
                               "  beta: indexing error: Vector store error: Batch add failed: RPC error -32603: "
                               "database or disk is full\n",
                               "Total: "}));
  const std::string alpha_docs = lines.substr(lines.find("  alpha: ") + 9, lines.find(" documents indexed") -
                                                                              lines.find("  alpha: ") - 9);
  EXPECT_NE(lines.find("Total: " + alpha_docs + " documents uploaded to namespace 'docs'"), std::string::npos) << lines;
  EXPECT_TRUE(fs::exists(dir_.path() / "incoming/alpha/.ai/intro.vectors.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "incoming/beta/.ai/intro.vectors.bin"));
  std::size_t records = 0;
  for (const auto& [method, params] : lite_.recorder.calls()) {
    records += method == "kvs.set" && params["key"].get<std::string>().starts_with("collection_upload:");
  }
  EXPECT_EQ(records, 1u);
  EXPECT_FALSE(library::namespace_indexed("docs"));

  lite_.recorder.unscript("index.add");
  const std::string again = library::ops::new_job_id();
  jobs.register_job(again, "again");
  ::testing::internal::CaptureStdout();
  outcome = library::ops::import_local_path((dir_.path() / "incoming").string(), "docs", lite_.url,
                                            std::optional<std::string>(again));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "success") << outcome.message;
  EXPECT_TRUE(in_order(joined(jobs.get(again)->lines),
                       {"  alpha: " + alpha_docs + " documents indexed (unchanged since the last import, none sent)",
                        "  beta: " + alpha_docs + " documents indexed\n",
                        "Total: " + alpha_docs + " documents uploaded to namespace 'docs'"}));
}

TEST_F(LibraryOps, LocalImportWhosePairsReachNoEmbedderIsAWarning) {
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/intro.md", kIntro);
  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_local_path(
      (dir_.path() / "incoming").string(), "docs", "unix://" + (dir_.path() / "nobody.sock").string(), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "warning");
  EXPECT_NE(outcome.message.find("1 collection(s) could not be indexed and are not searchable"), std::string::npos)
      << outcome.message;
}

TEST_F(LibraryOps, LocalImportRefusals) {
  write("a_file", "x");
  write("empty/readme.md", "x");
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::string path;
    std::string ns;
    std::string message_start;
  };
  const Case cases[] = {
      {missing, "docs", "Path does not exist: " + missing},
      {(dir_.path() / "a_file").string(), "docs", "Path is not a directory: "},
      {(dir_.path() / "empty").string(), "../escape", "Invalid namespace: ../escape"},
      // A relative path names a folder beside the caller, not the server.
      {"incoming", "docs", "Path must be absolute (start with / or ~/): incoming"},
      {"./incoming/", "docs", "Path must be absolute (start with / or ~/): ./incoming/"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const auto outcome = library::ops::import_local_path(c.path, c.ns, lite_.url, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, "danger") << c.path;
    EXPECT_EQ(outcome.message.rfind(c.message_start, 0), 0u) << outcome.message;
  }
  // A folder without a collection marker is no failure of the import: the
  // warning says what to add.
  ::testing::internal::CaptureStdout();
  const auto unmarked = library::ops::import_local_path((dir_.path() / "empty").string(), "docs", lite_.url, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(unmarked.status, "warning");
  EXPECT_EQ(unmarked.message.rfind("No book was made: no collection found in " + (dir_.path() / "empty").string(), 0),
            0u)
      << unmarked.message;
  EXPECT_NE(unmarked.message.find("a file named .collection with the line \"name: <collection name>\""),
            std::string::npos);
}

// An import exports and indexes the books of its own library only, and
// saves their state: the next start passes over them.
TEST_F(LibraryOps, AnImportIsIndexedOnceAndTouchesOnlyItsLibrary) {
  write_books_root();
  std::atomic<bool> stop{false};
  run_init(config(), stop);
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/intro.md", kIntro);
  write("incoming/guide/setup.md", kSetup);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto outcome =
      library::ops::import_local_path((dir_.path() / "incoming").string(), "manuals", lite_.url, std::nullopt);
  const auto visible = library::ops::make_import_visible(config(), outcome, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(visible.status, "success") << visible.message << printed;
  EXPECT_NE(printed.find("  Re-exported 'guide' with Q&A metadata (namespace: manuals)"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Re-exported 'handbook'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  Persisting 'Guide' — ns=manuals, pages=2, hash="), std::string::npos) << printed;

  const std::string restart = run_init(config(), stop);
  EXPECT_EQ(restart.find("Re-indexing 'Guide'"), std::string::npos) << restart;
  EXPECT_TRUE(in_order(restart, {"  Skipping 'Guide' — unchanged (hash ", "Background initialization complete."}));
}

// A books root without room: the import fails naming the system's error and
// leaves nothing of the book, whether there was no room for its book file
// or room for that and not for its pages; once there is room again, an
// import makes the whole book. A small file system of its own needs root.
TEST_F(LibraryOps, ABooksRootWithoutRoomFailsTheImportAndLeavesNoHalfBook) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  fs::create_directories(root());
  if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root()};
  write("incoming/guide/.collection", "name: guide\n");
  write("incoming/guide/intro.md", kIntro);
  write("incoming/guide/setup.md", kSetup);
  auto import_once = [&] {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto outcome =
        library::ops::import_local_path((dir_.path() / "incoming").string(), "manuals", lite_.url, std::nullopt);
    auto visible = library::ops::make_import_visible(config(), outcome, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return visible;
  };
  // Fills the file system but for `room` bytes.
  const fs::path filler = root() / "filler";
  auto fill_leaving = [&](std::uint64_t room) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root().c_str(), &st), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free_bytes, room);
    const std::string block(4096, 'f');
    std::ofstream out(filler, std::ios::binary);
    for (std::uint64_t n = 0; n + room < free_bytes; n += block.size()) out.write(block.data(), block.size());
  };
  for (const std::uint64_t room : {std::uint64_t{0}, std::uint64_t{4096}}) {
    SCOPED_TRACE(room);
    fill_leaving(room);
    const auto failed = import_once();
    EXPECT_EQ(failed.status, "danger");
    EXPECT_NE(failed.message.find("No space left on device"), std::string::npos) << failed.message;
    EXPECT_FALSE(fs::exists(root() / "manuals/books/guide")) << failed.message;
    fs::remove(filler);
  }
  const auto made = import_once();
  EXPECT_EQ(made.status, "success") << made.message;
  auto book = library::load_exported_book(root() / "manuals/books/guide");
  ASSERT_TRUE(book.ok()) << book.error().to_string();
  EXPECT_EQ(book->pages.size(), 2u);
}

TEST_F(LibraryOps, BackgroundStartThenFastRestart) {
  write_books_root();
  std::atomic<bool> stop{false};
  const std::string first = run_init(config(), stop);
  EXPECT_TRUE(in_order(
      first, {"[init] Discovering namespaces from embedder...", "Skipping library discovery (--skip-discover).",
              "Exporting 1 books for web serving...", "Export complete (1 books) in ",
              "Export directory: " + root().string(), "Processing collections for Q&A extraction...", "  Collection '",
              "Collection Q&A processing complete (1 collections) in ", "Re-exporting books with Q&A metadata...",
              "  Re-exported 'handbook' with Q&A metadata (namespace: docs)", "Indexing books for vector search...",
              "  Re-indexing 'Handbook' — no persisted state found (new or first run)",
              "Found 1 namespaces to index: [\"docs\"] (0 books skipped as unchanged)",
              "Indexing 1 books to namespace 'docs'", "  Indexed 'Handbook': 2 pages, ",
              "Indexing complete: 2 pages processed", "  Persisting 'Handbook' — ns=docs, pages=2, hash=",
              "Persisted state for 1 books in orvo_embedder KVS", "Background initialization complete."}));
  EXPECT_TRUE(fs::exists(root() / "docs/books/handbook/book.json"));
  EXPECT_TRUE(fs::exists(root() / "docs/library.toml"));

  lite_.recorder.clear();
  const std::string second = run_init(config(), stop);
  EXPECT_TRUE(
      in_order(second, {"Loaded persisted state for 1 books from KVS", "  Skipping 'Handbook' — unchanged (hash ",
                        "All 1 books unchanged — skipping indexing (fast restart)", "  Persisting 'Handbook'",
                        "Background initialization complete."}));
  EXPECT_EQ(second.find("Processing collections for Q&A extraction...\n  Collection"), std::string::npos) << second;
  EXPECT_EQ(lite_.recorder.count("index.add"), 0u);
  EXPECT_EQ(lite_.recorder.count("embed"), 0u);
  // The book's record holds the same text: it is not written again (the
  // library configuration sync writes its own record).
  for (const auto& [method, params] : lite_.recorder.calls()) {
    if (method == "kvs.set") {
      EXPECT_NE(params.dump().find("library_config:"), std::string::npos) << params.dump();
    }
  }

  // A changed page is indexed again; a forced run indexes without asking.
  write("root/docs/collections/guide/setup.md", std::string(kSetup) + "\nInverters last twelve years.\n");
  const std::string third = run_init(config(), stop);
  EXPECT_TRUE(in_order(
      third, {"  Re-indexing 'Handbook' — hash changed (", "Indexing complete: 1 pages processed, 1 unchanged"}));
  OpsConfig forced = config();
  forced.force_reindex = true;
  const std::string fourth = run_init(forced, stop);
  EXPECT_EQ(fourth.find("  Skipping 'Handbook'"), std::string::npos);
  EXPECT_EQ(fourth.find("  Re-indexing 'Handbook'"), std::string::npos);
  EXPECT_TRUE(
      in_order(fourth, {"Found 1 namespaces to index", "Force re-indexing enabled — all pages will be re-processed",
                        "Indexing complete: 2 pages processed", "Background initialization complete."}));
}

TEST_F(LibraryOps, ReindexWithoutAProviderIsRetriedAtTheNextStart) {
  write_books_root();
  std::atomic<bool> stop{false};
  run_init(config(), stop);

  // The page changes while no provider answers: nothing new reaches the
  // index, so the book must not be recorded as indexed.
  write("root/docs/collections/guide/setup.md", std::string(kSetup) + "Inverters last twelve years.\n");
  llm_.reset();
  const std::string failed = run_init(config(), stop);
  EXPECT_TRUE(in_order(failed, {"  Re-indexing 'Handbook' — hash changed (", "Indexing complete: 1 pages processed"}));
  EXPECT_EQ(failed.find("  Persisting 'Handbook'"), std::string::npos) << failed;

  start_llm({});
  const std::string retried = run_init(config(), stop);
  EXPECT_TRUE(in_order(retried, {"  Re-indexing 'Handbook' — hash changed (",
                                 "Indexing complete: 1 pages processed, 1 unchanged", "  Persisting 'Handbook'"}));
  auto store = library::vector_store_connect({lite_.url, "docs"});
  ASSERT_TRUE(store.ok());
  // The new sentence reached the index: the question finds it among the
  // book's answers (which of the two pages ranks first is the encoder's call).
  auto hits = library::vector_store_search(*store, "How long do inverters last?", 5, false);
  ASSERT_TRUE(hits.ok() && !hits->empty());
  const bool found = std::any_of(hits->begin(), hits->end(), [](const auto& h) {
    return h.qa && h.qa->answer.find("Inverters last twelve years.") != std::string::npos;
  });
  EXPECT_TRUE(found);

  // Started once more, the book is unchanged.
  EXPECT_NE(run_init(config(), stop).find("  Skipping 'Handbook' — unchanged"), std::string::npos);
}

// Identity of a file as a restart that leaves it alone keeps it.
std::optional<library::FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return library::FileStamp::of(st);
}

// A first start that processed pages leaves the stamps a start finding
// nothing changed leaves: the restart after it passes over the collection
// and the book as later restarts do, instead of reading them once more.
TEST_F(LibraryOps, TheFirstRestartPassesOverWhatTheFirstStartProcessed) {
  write_books_root();
  std::this_thread::sleep_for(1100ms);  // a library made before the server's first start
  std::atomic<bool> stop{false};
  const std::string first = run_init(config(), stop);
  EXPECT_NE(first.find("  Collection '"), std::string::npos) << first;  // its pages were processed
  std::this_thread::sleep_for(1100ms);
  const fs::path export_stamp = root() / "docs/books/handbook/.export-stamp";
  const auto stamp_before = stamp_of(export_stamp);
  EXPECT_TRUE(stamp_before.has_value());
  const std::string restart = run_init(config(), stop);
  EXPECT_EQ(stamp_of(export_stamp), stamp_before) << "the book's export was stamped again";
  EXPECT_NE(restart.find("  1 collections unchanged since their last run, not read again"), std::string::npos)
      << restart;
  EXPECT_NE(restart.find("  Skipping 'Handbook' — unchanged (hash "), std::string::npos) << restart;
}

TEST_F(LibraryOps, RestartPassesOverUnchangedBooksAndSeesEveryEdit) {
  write_books_root();
  std::atomic<bool> stop{false};
  const fs::path book = root() / "docs/books/handbook";
  // Stamps are written only for files left alone for a second; the start
  // after that writes them, and the one after passes over the book.
  auto settle_and_stamp = [&] {
    std::this_thread::sleep_for(1100ms);
    run_init(config(), stop);
  };
  run_init(config(), stop);
  settle_and_stamp();
  EXPECT_TRUE(fs::exists(book / ".export-stamp"));

  const auto json_before = stamp_of(book / "book.json");
  const std::string quiet = run_init(config(), stop);
  EXPECT_EQ(stamp_of(book / "book.json"), json_before) << "an unchanged book was exported again";
  EXPECT_NE(quiet.find("  1 collections unchanged since their last run, not read again"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("  Skipping 'Handbook' — unchanged (hash "), std::string::npos) << quiet;

  struct Edit {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const fs::path coll = root() / "docs/collections/guide";
  const Edit edits[] = {
      {"page text",
       [&] { write("root/docs/collections/guide/setup.md", std::string(kSetup) + "\nInverters last twelve years.\n"); },
       [&] {
         auto text = core::read_file(book / "content/setup.md");
         ASSERT_TRUE(text.ok());
         EXPECT_NE(text->find("Inverters last twelve years."), std::string::npos);
       }},
      {"book title",
       [&] {
         auto toml = core::read_file(root() / "docs/books/handbook/book.toml");
         ASSERT_TRUE(toml.ok());
         std::string t = *toml;
         t.replace(t.find("title = \"Handbook\""), 18, "title = \"Panel Handbook\"");
         write("root/docs/books/handbook/book.toml", t);
       },
       [&] {
         auto loaded = library::load_exported_book(book);
         ASSERT_TRUE(loaded.ok());
         EXPECT_EQ(loaded->title, "Panel Handbook");
       }},
      {"exported copy removed", [&] { fs::remove(book / "content/intro.md"); },
       [&] { EXPECT_TRUE(fs::exists(book / "content/intro.md")); }},
      {"image added", [&] { write("root/docs/collections/guide/img/roof.png", "png"); },
       [&] {
         auto loaded = library::load_exported_book(book);
         ASSERT_TRUE(loaded.ok());
         EXPECT_NE(std::find(loaded->images.begin(), loaded->images.end(), "roof.png"), loaded->images.end());
       }},
      {"page metadata removed", [&] { fs::remove(coll / ".ai/intro.toml"); },
       [&] { EXPECT_TRUE(fs::exists(coll / ".ai/intro.toml")); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    e.change();
    run_init(config(), stop);
    e.check();
    settle_and_stamp();
  }
}

// Two books, each from a collection of its own, go through the start side
// by side: the lines that do not name their collection or book are led by
// its name, those that do stay as they are.
TEST_F(LibraryOps, UnitsStartedSideBySideNameTheirLines) {
  for (const std::string name : {"handbook", "manual"}) {
    const fs::path coll = root() / "docs/collections" / (name + "_pages");
    write("root/docs/collections/" + name + "_pages/.collection", "name: " + name + "_pages\n");
    write("root/docs/collections/" + name + "_pages/intro.md", kIntro);
    write("root/docs/books/" + name + "/book.toml",
          "name = \"" + name + "\"\ntitle = \"" + name + "\"\n\n[[scan]]\npath = \"" + coll.string() +
              "\"\nnamespace = \"docs\"\n\n[[pages]]\nsrc = \"intro\"\ncollection = \"" + name + "_pages\"\n");
  }
  std::atomic<bool> stop{false};
  const std::string out = "\n" + run_init(config(), stop);
  for (const std::string name : {"handbook", "manual"}) {
    const std::string collection = name + "_pages";
    for (const std::string& line :
         {"\nProcessing collection '" + collection + "' with 1 pages (concurrency: 4)\n",
          "\n[" + collection + "]   Processed: intro\n",
          "\n\n[" + collection + "] Processing complete: 1 processed, 0 unchanged, 0 skipped, 0 errors\n",
          "\nIndexing book: " + name + "\n", "\n[" + name + "] Processed: intro (",
          "\nBook '" + name + "' indexed: 1 processed, ", "\n  Indexed '" + name + "': 1 pages, "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
  }
}

TEST_F(LibraryOps, EmbedderDownStillCompletesAndPersistsNothing) {
  write_books_root();
  OpsConfig c = config();
  c.embedder_url = "unix://" + (dir_.path() / "nobody.sock").string();
  std::atomic<bool> stop{false};
  const std::string out = run_init(c, stop);
  EXPECT_TRUE(in_order(out, {"WARN: Cannot load persisted state (orvo_embedder unavailable): ",
                             "ERROR: Error connecting to orvo_embedder for namespace 'docs': "}));
  EXPECT_NE(out.find("WARN: Cannot persist state (orvo_embedder unavailable): "), std::string::npos) << out;
  EXPECT_NE(out.find("Background initialization complete."), std::string::npos);
  EXPECT_EQ(out.find("  Persisting '"), std::string::npos);
}

TEST_F(LibraryOps, StopEndsALongFirstRunPromptly) {
  start_llm({"--delay-ms", "100"});
  write_books_root(/*extra_pages=*/40);
  OpsConfig c = config();
  c.ai_concurrency = 2;
  // Each processed page leaves its metadata file; stop is raised as soon as
  // the first one is there.
  const fs::path metadata = root() / "docs/collections/guide/.ai";
  const auto pages_done = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(metadata, ec)) n += e.path().extension() == ".toml";
    return n;
  };
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    for (int i = 0; i < 6000 && pages_done() == 0; ++i) std::this_thread::sleep_for(5ms);
    stop = true;
  });
  const std::string out = run_init(c, stop);
  raiser.join();
  // Pages in work when stop came finish; nothing further starts. Of the 42,
  // at most the first round of the two workers, the round in work and the
  // page the feeder already holds are done.
  EXPECT_GE(pages_done(), 1u) << out;
  EXPECT_LE(pages_done(), 3 * c.ai_concurrency) << out;
  EXPECT_NE(out.find("Processing collections for Q&A extraction..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Background initialization complete."), std::string::npos) << out;
  EXPECT_EQ(out.find("Indexing books for vector search..."), std::string::npos) << out;
}

// Git paths: an https address that a test-only git configuration maps onto a
// local bare repository.
class GitLibraryOps : public LibraryOps {
 protected:
  void SetUp() override {
    LibraryOps::SetUp();
    git_env_.emplace_back("HOME", dir_.path().string());
    write("gitconfig",
          "[user]\n\tname = T\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n"
          "[protocol \"file\"]\n\tallow = always\n[url \"file://" +
              (dir_.path() / "remotes").string() + "/\"]\n\tinsteadOf = https://host.test/\n");
    git_env_.emplace_back("GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string());
    git_env_.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    write("work/collections/guide/.collection", "name: guide\n");
    write("work/collections/guide/intro.md", kIntro);
    write("work/collections/guide/setup.md", kSetup);
    write("work/ebooks/my_book/config.orvo", "!!site.config name:my_book title:'My Book'\n");
    write("work/ebooks/my_book/pages.orvo", "!!site.page src:guide:intro\n");
    fs::create_directories(dir_.path() / "remotes/acme/handbook.git");
    git({"init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
    git({"init", "-q", "--bare", (dir_.path() / "remotes/acme/handbook.git").string()});
    git({"push", "-q", (dir_.path() / "remotes/acme/handbook.git").string(), "main"});
    git({"remote", "add", "origin", "https://host.test/acme/handbook.git"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", (dir_.path() / "work").string()});
    auto r = core::run_process(args, core::testing::hermetic());
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().to_string());
  }
  std::deque<ScopedEnv> git_env_;
};

TEST_F(GitLibraryOps, GitImportProcessesPagesIntoTheJobAndPlacesEbooks) {
  auto& jobs = library::ops::IMPORT_JOBS();
  const std::string id = library::ops::new_job_id();
  jobs.register_job(id, "Starting import");
  library::ops::GitImportRequest request;
  request.git_url = "https://host.test/acme/handbook.git";
  request.namespace_ = "docs";
  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_git_repo(request, config(), std::optional<std::string>(id));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "success") << outcome.message << printed;
  EXPECT_EQ(outcome.message, "Imported 1 collection(s): 2 files processed, 0 unchanged");
  const std::string checkout = (dir_.path() / "code/handbook").string();
  EXPECT_TRUE(
      in_order(joined(jobs.get(id)->lines),
               {"Cloning https://host.test/acme/handbook.git into namespace 'docs'...", "Found 1 collection(s)",
                "[1/1] Processing collection: guide", "  Processed: ", "  2 processed, 0 unchanged",
                "Discovering ebooks in " + checkout + "/ebooks...", "Converted 1 ebook(s) to TOML in .ai/ebooks/",
                "Placed 1 book TOML(s) into library tree", "Total: "}));
  const auto placed = core::read_file(root() / "docs/books/my_book/book.toml");
  ASSERT_TRUE(placed.ok());
  // git reports the origin with the test's address rewriting applied.
  EXPECT_NE(placed->find("git_url = \"file://" + (dir_.path() / "remotes/acme/handbook.git").string() + "\""),
            std::string::npos)
      << *placed;

  // Pull of a checkout with uncommitted .ai/ files: they are committed first.
  request.pull = true;
  ::testing::internal::CaptureStdout();
  const auto again = library::ops::import_git_repo(request, config(), std::nullopt);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.status, "success") << again.message << second;
  EXPECT_NE(second.find("Preserved existing .ai/ metadata before pull"), std::string::npos) << second;
  EXPECT_EQ(again.message, "Imported 1 collection(s): 0 files processed, 2 unchanged");
}

// A loopback port free a moment later.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A start that left pages out of the index (the provider gone, the
// embedder refusing uploads) leaves their library unmarked: once the peer
// is back, the library's next search indexes what is missing, no restart.
TEST_F(LibraryOps, PagesAStartLeftOutAreIndexedByTheNextSearch) {
  std::deque<ScopedEnv> dead_provider;  // the provider's address while it is away
  struct Case {
    std::string library;
    std::function<void()> fail;
    std::function<void()> recover;
    std::vector<std::string> lines;  // of the start, in order
  };
  const Case cases[] = {
      {"gone",
       [&] {
         dead_provider.emplace_back("GROQ_BASE_URL",
                                    "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/openai/v1");
       },
       [&] { dead_provider.clear(); },
       {"Book 'handbook' indexed: 1 processed, 0 unchanged, 1 errors, 0 documents uploaded",
        "  Indexed 'Handbook': 1 pages, 0 documents, 1 errors",
        "1 book(s) of namespace 'gone' failed to index; retried on its next search",
        "Indexing complete: 1 pages processed, 0 unchanged, 1 errors, 0 documents"}},
      {"full",
       [&] {
         lite_.recorder.script("index.add", [](const core::json::Value&) {
           return library::testing::rpc_error_body(-32603, "database or disk is full");
         });
       },
       [&] { lite_.recorder.unscript("index.add"); },
       {"Error indexing book 'Handbook': ", "database or disk is full",
        "1 book(s) of namespace 'full' failed to index; retried on its next search"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const fs::path books = dir_.path() / c.library;
    const fs::path coll = books / c.library / "collections/guide";
    write(c.library + "/" + c.library + "/collections/guide/.collection", "name: guide\n");
    write(c.library + "/" + c.library + "/collections/guide/intro.md", kIntro);
    write(c.library + "/" + c.library + "/books/handbook/book.toml",
          "name = \"handbook\"\ntitle = \"Handbook\"\n\n[[scan]]\npath = \"" + coll.string() +
              "\"\nnamespace = \"" + c.library + "\"\n\n[[pages]]\nsrc = \"intro\"\ncollection = \"guide\"\n");
    OpsConfig config = this->config();
    config.libraries_dir = books;
    c.fail();
    std::atomic<bool> stop{false};
    const std::string out = run_init(config, stop);
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_FALSE(library::namespace_indexed(c.library));

    c.recover();
    const library::SearchServiceConfig search{lite_.url, books};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto hits = library::search_namespaces(search, "Which way do the panels on the roof face?", std::nullopt, {},
                                                 5, c.library)
                          .hits;
    const std::string searched = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(hits.empty()) << searched;
    EXPECT_EQ(hits[0].page, "intro");
    EXPECT_NE(hits[0].answer.find("facing south"), std::string::npos) << hits[0].answer;
    EXPECT_TRUE(library::namespace_indexed(c.library));
  }
}

// What a clone killed part-way leaves (earlier versions: a .git with no
// commit and a stale shallow.lock in place; now: a hidden sibling folder of
// the dead process), then the import from a repository served by a loopback
// git daemon, asked each way.
TEST_F(GitLibraryOps, AnImportAfterAnInterruptedCloneSucceeds) {
  const std::string port = std::to_string(free_loopback_port());
  auto daemon = core::ChildProcess::spawn({"git", "daemon", "--reuseaddr", "--listen=127.0.0.1", "--port=" + port,
                                           "--export-all", "--base-path=" + (dir_.path() / "remotes").string(),
                                           (dir_.path() / "remotes").string()});
  ASSERT_TRUE(daemon.ok());
  write("gitconfig", *core::read_file(dir_.path() / "gitconfig") + "[url \"git://127.0.0.1:" + port +
                         "/\"]\n\tinsteadOf = https://daemon.test/\n");
  // Until the daemon listens, a clone is refused.
  for (int i = 0; i < 200; ++i) {
    auto probe = core::run_process({"git", "ls-remote", "git://127.0.0.1:" + port + "/acme/handbook.git"});
    if (probe.ok() && probe->success()) break;
    std::this_thread::sleep_for(25ms);
  }
  auto gone = core::ChildProcess::spawn({"true"});
  ASSERT_TRUE(gone.ok());
  const int dead = gone->pid();
  gone->wait();

  struct Case {
    bool pull;
    bool reset;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    const fs::path checkout = dir_.path() / "code/handbook";
    fs::remove_all(checkout);
    fs::create_directories(checkout);
    ASSERT_TRUE(core::run_process({"git", "-C", checkout.string(), "init", "-q"}).ok());
    ASSERT_TRUE(core::run_process({"git", "-C", checkout.string(), "remote", "add", "origin",
                                   "https://daemon.test/acme/handbook.git"})
                    .ok());
    write("code/handbook/.git/shallow.lock", "");
    const fs::path partial = dir_.path() / "code" / (".handbook.partial-" + std::to_string(dead) + "-0");
    fs::create_directories(partial / ".git");

    ::testing::internal::CaptureStdout();
    library::ops::remove_crash_leftovers(config());
    library::ops::GitImportRequest request;
    request.git_url = "https://daemon.test/acme/handbook.git";
    request.namespace_ = "docs";
    request.pull = c.pull;
    request.reset = c.reset;
    const auto outcome = library::ops::import_git_repo(request, config(), std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, "success") << outcome.message << printed;
    EXPECT_NE(printed.find(checkout.string() + " holds an unfinished clone (no commit checked out): removing it and "
                                               "cloning again"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[init] Removed 1 unfinished clone(s) an earlier run left in " +
                           (dir_.path() / "code").string()),
              std::string::npos)
        << printed;
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(checkout / "collections/guide/intro.md"));
  }
}

// A clone whose host accepts and never answers holds only its own
// checkout: an import of another repository, here one whose host refuses
// the connection, ends beside it.
TEST_F(GitLibraryOps, AHungCloneHoldsUpNoImportOfAnotherRepository) {
  core::testing::SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  const std::string refused_port = std::to_string(free_loopback_port());
  write("gitconfig", *core::read_file(dir_.path() / "gitconfig") + "[url \"http://127.0.0.1:" +
                         std::to_string(silent.port()) + "/\"]\n\tinsteadOf = https://silent.test/\n[url \"http://127.0.0.1:" +
                         refused_port + "/\"]\n\tinsteadOf = https://refused.test/\n");
  auto import_of = [&](const std::string& url) {
    library::ops::GitImportRequest request;
    request.git_url = url;
    request.namespace_ = "docs";
    return library::ops::import_git_repo(request, config(), std::nullopt);
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::atomic<bool> hung_done{false};
  library::ops::ImportOutcome hung;
  std::thread hung_import([&] {
    hung = import_of("https://silent.test/acme/slow.git");
    hung_done = true;
  });
  const bool called = silent.wait_for_caller(20s);
  std::atomic<bool> other_done{false};
  library::ops::ImportOutcome other;
  std::thread other_import([&] {
    other = import_of("https://refused.test/acme/handbook.git");
    other_done = true;
  });
  // The other import ends while the hung one still waits on its host.
  for (int i = 0; i < 2000 && !other_done; ++i) std::this_thread::sleep_for(10ms);
  const bool other_ended_first = other_done && !hung_done;
  silent.close();
  other_import.join();
  hung_import.join();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(called);
  EXPECT_TRUE(other_ended_first);
  EXPECT_EQ(other.status, "danger");
  EXPECT_EQ(other.message.rfind("Clone failed: ", 0), 0u) << other.message;
  EXPECT_EQ(hung.status, "danger") << hung.message;
}

TEST_F(GitLibraryOps, GitImportRefusals) {
  struct Case {
    std::string url;
    std::string ns;
    std::string code_root;
    std::string message_start;
  };
  const Case cases[] = {
      {"--upload-pack=touch /tmp/x", "docs", "", "Refused repository address"},
      {"file:///etc", "docs", "", "Refused repository address"},
      {"https://host.test/acme/handbook.git", "docs", "/", "Code root / is outside the configured code root"},
      {"https://host.test/acme/handbook.git", "a/b", "", "Invalid namespace: a/b"},
      {"https://u:s3cret@host.test/acme/missing.git", "docs", "", "Clone failed: "},
  };
  for (const auto& c : cases) {
    library::ops::GitImportRequest request;
    request.git_url = c.url;
    request.namespace_ = c.ns;
    request.code_root = c.code_root;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto outcome = library::ops::import_git_repo(request, config(), std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.status, "danger") << c.url;
    EXPECT_EQ(outcome.message.rfind(c.message_start, 0), 0u) << outcome.message;
    EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos) << outcome.message;
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
  }
}

// Every form a secret can take in an address: the job's lines, its outcome
// and what is printed never show it, nor does a folder name.
TEST_F(GitLibraryOps, NoAddressFormShowsItsSecretInTheJob) {
  struct Case {
    std::string url;
    std::string status;
  };
  const std::string secret = "S3cr3t-x";
  const Case cases[] = {
      {"https://alice:pa ss" + secret + "@host.test/acme/handbook.git", "success"},
      {"https://alice:it's" + secret + "@host.test/acme/handbook.git", "success"},
      {"https://host.test/acme/handbook?access_token=" + secret, "danger"},
      {"https://host.test/acme/handbook.git?ref=main&private_token=" + secret, "danger"},
      {"alice:" + secret + "@host.test:acme/handbook", "danger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove_all(dir_.path() / "code");
    auto& jobs = library::ops::IMPORT_JOBS();
    const std::string id = library::ops::new_job_id();
    jobs.register_job(id, "Starting import");
    library::ops::GitImportRequest request;
    request.git_url = c.url;
    request.namespace_ = "docs";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto outcome = library::ops::import_git_repo(request, config(), std::optional<std::string>(id));
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.status, c.status) << outcome.message << printed;
    const std::string lines = joined(jobs.get(id)->lines);
    for (const std::string* text : {&outcome.message, &printed, &lines}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
    if (c.status == "danger") {
      EXPECT_FALSE(fs::exists(dir_.path() / "code/handbook"));
    } else {
      EXPECT_NE(lines.find("Cloning https://***@host.test/acme/handbook.git into namespace 'docs'..."),
                std::string::npos)
          << lines;
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path() / "code", ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_EQ(it->path().filename().string().find(secret), std::string::npos) << it->path();
    }
  }
}

TEST_F(GitLibraryOps, PreserveRefusesACheckoutOfAnotherRepository) {
  // A directory where the clone of handbook would live, holding another
  // repository: nothing in it may be reset or cleaned.
  fs::create_directories(dir_.path() / "code/handbook");
  write("code/handbook/untracked.txt", "keep me");
  const std::string handbook = (dir_.path() / "code/handbook").string();
  ASSERT_TRUE(core::run_process({"git", "-C", handbook, "init", "-q"}, core::testing::hermetic()).ok());
  ASSERT_TRUE(core::run_process({"git", "-C", handbook, "remote", "add", "origin",
                                 "https://host.test/other/handbook.git"},
                                core::testing::hermetic())
                  .ok());
  library::ops::GitImportRequest request;
  request.git_url = "https://host.test/acme/handbook.git";
  request.namespace_ = "docs";
  request.pull = true;
  ::testing::internal::CaptureStdout();
  const auto outcome = library::ops::import_git_repo(request, config(), std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, "danger");
  EXPECT_NE(printed.find("Refused to touch " + (dir_.path() / "code/handbook").string()), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(dir_.path() / "code/handbook/untracked.txt"));
}

TEST_F(GitLibraryOps, LibrariesTxtSyncClonesConvertsAndPlaces) {
  write("root/libraries.txt",
        "# libraries\n\ndocs https://host.test/acme/handbook.git\r\nlonely\n"
        "bad/ns https://host.test/acme/handbook.git\nx --upload-pack=evil\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  library::ops::sync_git_libraries(root());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      in_order(out, {"[libraries] Ensuring repo for 'docs': https://host.test/acme/handbook.git",
                     "[libraries]   Ready: " + (dir_.path() / "code/handbook").string(),
                     "[libraries]   Converted 1 ebook(s)", "[libraries]   Placed 1 book TOML(s) into library tree"}));
  EXPECT_TRUE(in_order(err, {"WARN: [libraries] Invalid line in libraries.txt: lonely",
                             "WARN: [libraries] Invalid namespace in libraries.txt: bad/ns",
                             "WARN: [libraries] Refused repository address"}));
  EXPECT_TRUE(fs::exists(root() / "docs/books/my_book/book.toml"));
}

}  // namespace
}  // namespace orvo::peers
