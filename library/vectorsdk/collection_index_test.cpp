/*
 * Runs index_collection against a recording embedder and checks what it returns, sends, logs and
 * writes. Each test puts metadata files below `.ai` in a temporary collection, calls the indexer,
 * then looks at the counts, the recorded calls and the cache files. Scripted answers replace or
 * delay single calls to bring about a failed upload or overlapping fetches. The fixture connects
 * the store before each test and clears the recorder, so the counts cover only the test's own
 * calls.
 */
#include "library/vectorsdk/collection_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/logger/logger.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "library/vectorsdk/vector_cache.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using namespace ::testing::internal;  // output capture
using testing::RecordingEmbedder;
using testing::rpc_error_body;
using testing::TempDir;

// Makes n numbered pairs for each category, such as "technology question 0", so that the texts
// within a page differ. The hash, source path and time are fixed values that index_collection does
// not read; an empty topic list gives a file that it skips.
DocumentMetadata meta_with(std::uint64_t page_number, std::vector<std::pair<Category, int>> topics) {
  DocumentMetadata m;
  m.content_hash = "0123456789abcdef";
  m.source_path = "x.md";
  m.generated_at = "1";
  m.page_number = page_number;
  for (auto [cat, n] : topics) {
    TopicQA t{cat, {}};
    for (int i = 0; i < n; ++i) {
      t.pairs.push_back(QAPair{std::string(category_name(cat)) + " question " + std::to_string(i), "answer", {}, {}});
    }
    topics_map_insert(m.topics, std::string(category_name(cat)), std::move(t));
  }
  return m;
}

class CollectionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_debug_logging(true);  // the Debug lines are part of what is checked
    lite_ = std::make_unique<testing::RecordedLite>(dir_.path());
    ASSERT_TRUE(lite_->peer.running());
    embedder_ = &lite_->recorder;
    auto s = vector_store_connect({lite_->url, "handbook"});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store_.emplace(std::move(s).value());
    // Drops whatever connecting has recorded, since one test expects a total of zero calls.
    embedder_->clear();
    // The path is only named here, not created; NoAiDirectory depends on that.
    coll_ = dir_.path() / "handbook";
  }
  // A failed assertion here ends only this helper; the calling test goes on with the failure
  // recorded.
  void save(const fs::path& rel, const DocumentMetadata& m) {
    ASSERT_TRUE(save_document_metadata(coll_ / ".ai" / rel, m).ok());
  }

  // Members are destroyed in reverse order, so the store and the server go before the directory
  // they were given.
  TempDir dir_;
  std::unique_ptr<testing::RecordedLite> lite_;
  RecordingEmbedder* embedder_ = nullptr;
  std::optional<VectorStore> store_;
  fs::path coll_;
};

// The directory is checked before anything else, so the error comes without a log line or a call
// to the server.
TEST_F(CollectionIndexTest, NoAiDirectory) {
  CaptureStdout();
  auto r = index_collection(*store_, coll_, "handbook");
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Collection not found: No .ai directory found in " + coll_.string());
  EXPECT_EQ(embedder_->total_calls(), 0u);
}

TEST_F(CollectionIndexTest, EmptyAiDirectoryUploadsNothing) {
  fs::create_directories(coll_ / ".ai");
  auto r = index_collection(*store_, coll_, "handbook");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pages_indexed + r->documents + r->skipped, 0u);
  EXPECT_EQ(embedder_->count("index.add"), 0u);
  // The model is asked for even when there are no documents; the check for held pages comes after
  // that call.
  EXPECT_EQ(embedder_->count("stats"), 1u);
}

TEST_F(CollectionIndexTest, IndexesPairsAndWritesCaches) {
  save("setup.toml", meta_with(0, {{Category::Technology, 3}, {Category::Business, 2}}));
  save("guides/deep.toml", meta_with(4, {{Category::Legal, 1}}));
  save("empty.toml", meta_with(1, {}));
  // This file and the `.bak` one must not be picked up by the extension match. Each holds one
  // pair, so either would raise the document count above 6.
  save("setup.TOML", meta_with(9, {{Category::News, 1}}));
  save("setup.toml.bak", meta_with(9, {{Category::News, 1}}));
  ASSERT_TRUE(core::write_file_atomic(coll_ / ".ai" / "other.toml", "name = 'not a page'\n").ok());

  CaptureStdout();
  CaptureStderr();
  auto r = index_collection(*store_, coll_, "handbook");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->pages_indexed, 2u);
  // Three technology and two business pairs from setup, and one legal pair from deep.
  EXPECT_EQ(r->documents, 6u);
  EXPECT_EQ(r->skipped, 2u);  // other.toml fails to load, empty.toml has no topic
  EXPECT_NE(out.find("DEBUG: Prepared 5 documents for setup\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Saved 2 vector caches (6 vectors) for handbook\n"), std::string::npos) << out;
  EXPECT_NE(err.find("WARN: Skipping other: failed to load metadata: "), std::string::npos) << err;

  ASSERT_EQ(embedder_->count("index.add"), 1u);
  std::vector<std::string> ids;
  for (const auto& [method, params] : embedder_->calls()) {
    if (method != "index.add") continue;
    for (const auto& d : params["docs"]) {
      ids.push_back(d["id"].get<std::string>());
      // A collection's documents are sent with id and text alone.
      EXPECT_FALSE(d.contains("metadata"));
    }
  }
  // The ids show the pair number starting again for each topic, the page number taken from the
  // file (4 for deep), and a page in a subfolder keeping its plain name because no other page
  // shares it.
  for (const char* id : {"handbook::setup::0::technology::0", "handbook::setup::0::technology::2",
                         "handbook::setup::0::business::1", "handbook::deep::4::legal::0"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }

  auto cache = read_vector_cache(coll_ / ".ai" / "setup.vectors.bin");
  ASSERT_TRUE(cache.ok()) << cache.error().to_string();
  // Both topics of the page go into the one cache file.
  EXPECT_EQ(cache->entries.size(), 5u);
  EXPECT_EQ(cache->entries[0].text.substr(0, 3), "Q: ");
  // The cache of a page from `guides` lies directly in `.ai`, not in the subfolder.
  EXPECT_TRUE(fs::exists(coll_ / ".ai" / "deep.vectors.bin"));
}

TEST_F(CollectionIndexTest, ManyPairsGoInBatchesAndAllArrive) {
  // Two full batches and a rest of 50 make the three calls expected below.
  save("big.toml", meta_with(0, {{Category::Technology, static_cast<int>(2 * kAddBatch + 50)}}));
  CaptureStdout();
  CaptureStderr();
  auto r = index_collection(*store_, coll_, "handbook");
  // Reading the captured text also ends the capture; the text itself is not checked.
  GetCapturedStdout();
  GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->documents, 2 * kAddBatch + 50);
  EXPECT_EQ(embedder_->count("index.add"), 3u);
  std::set<std::string> ids;
  for (const auto& [method, params] : embedder_->calls()) {
    if (method != "index.add") continue;
    EXPECT_LE(params["docs"].size(), kAddBatch);
    for (const auto& d : params["docs"]) ids.insert(d["id"].get<std::string>());
  }
  // The set drops repeated ids, so this size shows that every document arrived under an id of its
  // own.
  EXPECT_EQ(ids.size(), 2 * kAddBatch + 50);
  // Pairs are counted from 0, so the last of 2 * kAddBatch + 50 has the number 2 * kAddBatch + 49.
  EXPECT_TRUE(ids.count("handbook::big::0::technology::" + std::to_string(2 * kAddBatch + 49)));
}

// The vectors of the cache files are fetched several at once: each fetch
// is held until another is under way beside it (or a wait a client fetching
// one after the other would need for every vector has passed), and each
// page's cache still holds its own documents' stored vectors, in order.
TEST_F(CollectionIndexTest, CacheVectorsAreFetchedSideBySide) {
  save("setup.toml", meta_with(0, {{Category::Technology, 4}}));
  save("deep.toml", meta_with(2, {{Category::Business, 3}}));
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t in_flight = 0;
  std::size_t most_at_once = 0;
  embedder_->script("vectors.get", [&](const auto&) {
    std::unique_lock<std::mutex> lock(mutex);
    most_at_once = std::max(most_at_once, ++in_flight);
    arrived.notify_all();
    // Waiting releases the mutex, which lets a second fetch in. The condition looks at the highest
    // count, which never falls, so a fetch passes even if its neighbour has already left. One
    // fetch at a time would wait out 2 seconds for each of 7 vectors, about 14 in all, and then
    // fail the check below instead of hanging.
    arrived.wait_for(lock, std::chrono::seconds(2), [&] { return most_at_once > 1; });
    --in_flight;
    return std::string();  // on to the stand-in
  });
  CaptureStdout();
  auto r = index_collection(*store_, coll_, "handbook");
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(out.find("Saved 2 vector caches (7 vectors) for handbook\n"), std::string::npos) << out;
  EXPECT_GT(most_at_once, 1u);
  EXPECT_EQ(embedder_->count("vectors.get"), 7u);
  // The handler refers to local variables of this test, and the lookups below should go straight
  // to the recorder.
  embedder_->unscript("vectors.get");

  // The ids are listed in the order of the pairs, because the entries are compared by position.
  const struct {
    const char* cache;
    std::vector<std::string> ids;
  } pages[] = {
      {"setup.vectors.bin",
       {"handbook::setup::0::technology::0", "handbook::setup::0::technology::1", "handbook::setup::0::technology::2",
        "handbook::setup::0::technology::3"}},
      {"deep.vectors.bin",
       {"handbook::deep::2::business::0", "handbook::deep::2::business::1", "handbook::deep::2::business::2"}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.cache);
    auto cache = read_vector_cache(coll_ / ".ai" / page.cache);
    ASSERT_TRUE(cache.ok()) << cache.error().to_string();
    // This has to stop the test on a mismatch, since the loop indexes the entries by the expected
    // count.
    ASSERT_EQ(cache->entries.size(), page.ids.size());
    for (std::size_t i = 0; i < page.ids.size(); ++i) {
      EXPECT_EQ(cache->entries[i].id, page.ids[i]);
      auto stored = vector_store_get_vector(*store_, page.ids[i]);
      ASSERT_TRUE(stored.ok() && stored->has_value()) << page.ids[i];
      // The vector is compared with the one the store gives for the same id, so a result placed
      // with the wrong document shows up wherever the two vectors differ.
      EXPECT_EQ(cache->entries[i].vector, **stored) << page.ids[i];
    }
  }
}

TEST_F(CollectionIndexTest, FailedUploadWritesNoCache) {
  save("setup.toml", meta_with(0, {{Category::Technology, 1}}));
  // Each upload call is answered with an error, so index_collection returns before it reaches the
  // cache step.
  embedder_->script("index.add", [](const auto&) { return rpc_error_body(-32603, "disk full"); });
  CaptureStdout();
  auto r = index_collection(*store_, coll_, "handbook");
  const std::string out = GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  // index_collection puts "Batch add failed: " in front of the error from the store and keeps that
  // text whole.
  EXPECT_EQ(r.error().to_string(), "Vector store error: Batch add failed: RPC error -32603: disk full");
  EXPECT_EQ(out.find("Saved"), std::string::npos);
  EXPECT_FALSE(fs::exists(coll_ / ".ai" / "setup.vectors.bin"));
}

}  // namespace
}  // namespace orvo::library
