#include "library/vectorsdk/book_index.hpp"

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ai/test_support.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/vectorsdk/test_support.hpp"
#include "library/vectorsdk/vector_cache.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace ::testing::internal;  // output capture
using testing::RecordingEmbedder;
using testing::rpc_error_body;
using testing::rpc_result_body;
using testing::TempDir;

struct PageSpec {
  std::string name;
  fs::path source;  // relative to the collection
  std::string text;
  std::vector<QAPair> pairs;  // technology pairs of its metadata file
};

QAPair pair(std::string q, std::string a) { return QAPair{std::move(q), std::move(a), {}, {}}; }

TEST(BookIndexName, FolderNameElseTitle) {
  ExportedBook book;
  book.title = "The Guide";
  book.folder = "/books/lib/books/guide";
  EXPECT_EQ(book_index_name(book), "guide");
  book.folder = "/books/lib/books/bad\xff";
  EXPECT_EQ(book_index_name(book), "The Guide");
}

class BookIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lite_ = std::make_unique<testing::RecordedLite>(dir_.path());
    ASSERT_TRUE(lite_->peer.running());
    embedder_ = &lite_->recorder;
    coll_ = dir_.path() / "handbook";
    ASSERT_TRUE(core::write_file_atomic(coll_ / ".collection", "name: handbook\n").ok());
    book_.title = "The Guide";
    book_.folder = dir_.path() / "books" / "guide";
    fs::create_directories(book_.folder / "content");
    add_page({"intro", "intro.md", "# Intro\n\nSolar panels face south.\n",
              {pair("Which way do solar panels face?", "South."), pair("What is this page?", "The intro.")}});
    add_page({"setup", "guides/setup.md", "# Setup\n\nBoil eggs for seven minutes.\n",
              {pair("How long do eggs boil?", "Seven minutes.")}});
  }

  // The page in its collection with a current metadata file where the page
  // processing writes it, and its copy in the book.
  void add_page(const PageSpec& p) {
    write_source(p);
    ExportedPage page;
    page.pagename = p.name;
    page.collection = "handbook";
    page.collection_path = coll_;
    page.title = p.name;
    page.page_number = book_.pages.size() + 1;
    page.relative_path = p.name + ".md";
    book_.pages.push_back(page);
    specs_.push_back(p);
  }
  void write_source(const PageSpec& p) {
    ASSERT_TRUE(core::write_file_atomic(coll_ / p.source, p.text).ok());
    ASSERT_TRUE(core::write_file_atomic(book_.folder / "content" / (p.name + ".md"), p.text).ok());
    DocumentMetadata m;
    m.content_hash = page_content_hash(p.text);
    m.source_path = p.source.string();
    m.generated_at = "1";
    topics_map_insert(m.topics, "technology", TopicQA{Category::Technology, p.pairs});
    ASSERT_TRUE(save_document_metadata(metadata_path_for(coll_, p.source), m).ok());
  }

  VectorStore store(const std::string& library) {
    auto s = vector_store_connect({lite_->url, library});
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }

  struct Run {
    core::Result<IndexBookStats, VectorStoreError> stats;
    std::string out;
    std::string err;
  };
  Run index(const VectorStore& s, IndexBookOptions options = {}) {
    options.sleep_for = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d);
      if (on_pause_) on_pause_();
    };
    embedder_->clear();
    CaptureStdout();
    CaptureStderr();
    auto r = index_book(s, book_, options);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    return {std::move(r), std::move(out), std::move(err)};
  }

  std::vector<SearchResult> search(const VectorStore& s, const std::string& q) {
    auto r = vector_store_search(s, q, 3, false);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<SearchResult>{};
  }

  // No provider keys: every extraction fails with a warning.
  ai::testing::ScopedEnv groq_{"GROQ_API_KEY", std::nullopt};
  ai::testing::ScopedEnv openrouter_{"OPENROUTER_API_KEY", std::nullopt};
  ai::testing::ScopedEnv sambanova_{"SAMBANOVA_API_KEY", std::nullopt};
  ai::testing::ScopedEnv deepinfra_{"DEEPINFRA_API_KEY", std::nullopt};
  TempDir dir_;
  std::unique_ptr<testing::RecordedLite> lite_;
  RecordingEmbedder* embedder_ = nullptr;
  fs::path coll_;
  ExportedBook book_;
  std::vector<PageSpec> specs_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> on_pause_;
};

TEST_F(BookIndexTest, IndexSearchUnchangedRerunAndChangedPage) {
  VectorStore s = store("handbook");
  auto first = index(s);
  ASSERT_TRUE(first.stats.ok()) << first.stats.error().to_string();
  EXPECT_EQ(first.stats.value(), (IndexBookStats{2, 0, 0, 3, 3}));
  EXPECT_NE(first.out.find("Indexing book: guide\n2 pages to process, 0 to restore from cache, 0 unchanged\n") , std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Processed: setup (1 Q&A pairs) [Q&A cached]\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Book 'guide' indexed: 2 processed, 0 unchanged, 0 errors, 3 documents uploaded (3 from cache)\n"),
            std::string::npos);
  EXPECT_EQ(embedder_->count("index.add"), 1u);
  EXPECT_EQ(embedder_->count("kvs.get"), 0u);  // a new namespace: nothing to compare
  EXPECT_TRUE(pauses_.empty());
  // The metadata of a page in a subdirectory was found where it was written.
  EXPECT_TRUE(fs::exists(coll_ / ".ai" / "intro.vectors.bin"));
  EXPECT_TRUE(fs::exists(coll_ / ".ai" / "setup.vectors.bin"));

  auto hits = search(s, "how long do eggs boil");
  ASSERT_FALSE(hits.empty());
  ASSERT_TRUE(hits[0].qa);
  EXPECT_EQ(hits[0].qa->book, "guide");
  EXPECT_EQ(hits[0].qa->page, "setup");
  EXPECT_EQ(hits[0].qa->page_number, 2u);
  EXPECT_EQ(hits[0].qa->answer, "Seven minutes.");

  auto second = index(s);
  ASSERT_TRUE(second.stats.ok());
  EXPECT_EQ(second.stats.value(), (IndexBookStats{0, 2, 0, 0, 0}));
  EXPECT_EQ(embedder_->count("index.add") + embedder_->count("vectors.add") + embedder_->count("kvs.set"), 0u);
  EXPECT_EQ(embedder_->count("kvs.get"), 2u);
  EXPECT_EQ(second.out.find("Book 'guide' indexed"), std::string::npos);

  // The page changes and the page processing has made its new pairs.
  specs_[1].text = "# Setup\n\nFry the onions slowly.\n";
  specs_[1].pairs = {pair("How are onions fried?", "Slowly.")};
  write_source(specs_[1]);
  auto third = index(s);
  ASSERT_TRUE(third.stats.ok());
  EXPECT_EQ(third.stats.value(), (IndexBookStats{1, 1, 0, 1, 1}));
  EXPECT_EQ(embedder_->count("vectors.add"), 0u);  // the old cache is not the new text's
  auto fried = search(s, "how are onions fried");
  ASSERT_FALSE(fried.empty());
  ASSERT_TRUE(fried[0].qa);
  EXPECT_EQ(fried[0].qa->answer, "Slowly.");
  auto cache = read_vector_cache(coll_ / ".ai" / "setup.vectors.bin");
  ASSERT_TRUE(cache.ok());
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0].text, "Q: How are onions fried?\nA: Slowly.");
}

// A page with nothing to extract is done like any page: the next run finds
// it unchanged, whether its empty pairs came from its metadata file or from
// a provider that found none.
TEST_F(BookIndexTest, APageWithNothingToExtractIsDoneLikeAnyOther) {
  ai::testing::ScriptedPeer provider({{200, ai::testing::chat_reply_json("[]"), {}, {}}});
  ASSERT_TRUE(provider.ok());
  const ai::testing::ScopedEnv key{"GROQ_API_KEY", "test-key"};
  const ai::testing::ScopedEnv url{"GROQ_BASE_URL", provider.base_url("/openai/v1")};
  add_page({"blank", "blank.md", "---\ntitle: Blank\n---\n", {}});
  add_page({"empty", "empty.md", "", {}});
  fs::remove(metadata_path_for(coll_, "empty.md"));  // never processed: the provider is asked
  VectorStore s = store("handbook");
  auto first = index(s);
  ASSERT_TRUE(first.stats.ok()) << first.stats.error().to_string();
  EXPECT_EQ(first.stats.value(), (IndexBookStats{4, 0, 0, 3, 3}));
  EXPECT_EQ(provider.request_count(), 4u);  // one per category
  auto second = index(s);
  ASSERT_TRUE(second.stats.ok()) << second.stats.error().to_string();
  EXPECT_EQ(second.stats.value(), (IndexBookStats{0, 4, 0, 0, 0}));
  EXPECT_EQ(provider.request_count(), 4u);
}

TEST_F(BookIndexTest, FailedUploadIsRetriedOnTheNextRun) {
  VectorStore s = store("handbook");
  embedder_->script("index.add", [](const Value&) { return rpc_error_body(-32603, "disk full"); });
  auto failed = index(s);
  ASSERT_FALSE(failed.stats.ok());
  EXPECT_EQ(failed.stats.error().to_string(),
            "Vector store error: Batch add with metadata failed: RPC error -32603: disk full");
  EXPECT_EQ(embedder_->count("kvs.set"), 0u);

  embedder_->unscript("index.add");
  auto retried = index(s);
  ASSERT_TRUE(retried.stats.ok());
  EXPECT_EQ(retried.stats->pages_unchanged, 0u);
  EXPECT_EQ(retried.stats->pages_processed, 2u);
  EXPECT_EQ(embedder_->count("index.add"), 1u);
  EXPECT_EQ(embedder_->count("kvs.set"), 2u);
}

TEST_F(BookIndexTest, RestoredVectorsCarryMetadataAndLongModelIdsMatch) {
  // A model id longer than the file's field is cut the same way on both sides.
  const std::string long_model = std::string(31, 'm') + "\xc3\xa9-long-model-name";
  embedder_->script("stats", [&](const Value&) {
    return rpc_result_body({{"config", {{"models_loaded", long_model}, {"embed_dim", embedder_sdk::kEncoderDimensions}}}});
  });
  ASSERT_TRUE(index(store("lib_a")).stats.ok());

  // Another library of the same book: no records there, so the caches are used.
  VectorStore b = store("lib_b");
  ASSERT_TRUE(vector_store_create_namespace(b).ok());
  auto restored = index(b);
  ASSERT_TRUE(restored.stats.ok()) << restored.stats.error().to_string();
  EXPECT_EQ(restored.stats.value(), (IndexBookStats{0, 0, 0, 3, 3}));
  EXPECT_EQ(restored.out.find("model mismatch"), std::string::npos);
  EXPECT_NE(restored.out.find("Restored 3 vectors from cache\n"), std::string::npos) << restored.out;
  EXPECT_EQ(embedder_->count("index.add"), 0u);
  EXPECT_EQ(embedder_->count("kvs.set"), 2u);

  embedder_sdk::SearchParams params{"eggs boil", 5, "lib_b", false,
                                    std::map<std::string, std::string>{{"book", "guide"}, {"topic", "technology"}}};
  auto found = vector_store_search_call(b, params);
  ASSERT_TRUE(found.ok() && found->hits);
  const auto results = map_search_hits(*found->hits);
  ASSERT_FALSE(results.empty());
  ASSERT_TRUE(results[0].qa);
  EXPECT_EQ(results[0].qa->page, "setup");
  EXPECT_EQ(results[0].qa->question, "How long do eggs boil?");
}

// The cache of a freshly indexed book holds the vectors as stored, fetched
// for its documents only: the texts are not embedded a second time (with the
// encoder that cost as much as the upload).
TEST_F(BookIndexTest, CacheFillKeepsTheStoredVectorsWithoutEmbeddingAgain) {
  VectorStore a = store("lib_a");
  auto first = index(a);
  ASSERT_TRUE(first.stats.ok()) << first.stats.error().to_string();
  EXPECT_EQ(embedder_->count("index.add"), 1u);
  EXPECT_EQ(embedder_->count("embed"), 0u);
  EXPECT_EQ(embedder_->count("vectors.get"), 3u);  // one for each of the three documents

  auto stored_vector = [&](const VectorStore& s, const std::string& id) {
    auto v = vector_store_get_vector(s, id);
    EXPECT_TRUE(v.ok() && v->has_value()) << id;
    return v.ok() && v->has_value() ? **v : std::vector<float>{};
  };
  auto cached = read_vector_cache(coll_ / ".ai" / "intro.vectors.bin");
  ASSERT_TRUE(cached.ok()) << cached.error().to_string();
  ASSERT_EQ(cached->entries.size(), 2u);
  for (const auto& e : cached->entries) EXPECT_EQ(e.vector, stored_vector(a, e.id)) << e.id;
}

// One kvs.list tells which pages have records: a book new to an existing
// library looks none up, a book indexed before looks up only those.
TEST_F(BookIndexTest, OnlyRecordedPagesAreLookedUp) {
  VectorStore a = store("lib_a");
  ASSERT_TRUE(vector_store_create_namespace(a).ok());
  auto first = index(a);
  ASSERT_TRUE(first.stats.ok()) << first.stats.error().to_string();
  EXPECT_EQ(embedder_->count("kvs.list"), 1u);
  EXPECT_EQ(embedder_->count("kvs.get"), 0u);
  EXPECT_EQ(first.stats->pages_processed, 2u);

  auto again = index(a);
  ASSERT_TRUE(again.stats.ok()) << again.stats.error().to_string();
  EXPECT_EQ(embedder_->count("kvs.get"), 2u);
  EXPECT_EQ(again.stats->pages_unchanged, 2u);

  // An answer without keys: every page is looked up by itself.
  embedder_->script("kvs.list", [](const Value&) { return rpc_result_body({{"count", 0}}); });
  auto unlisted = index(a);
  ASSERT_TRUE(unlisted.stats.ok());
  EXPECT_EQ(embedder_->count("kvs.get"), 2u);
  EXPECT_EQ(unlisted.stats->pages_unchanged, 2u);
}

TEST_F(BookIndexTest, ChangedPageWithStaleMetadataIsNotRestored) {
  ASSERT_TRUE(index(store("lib_a")).stats.ok());
  // The text changes but nothing has made new pairs yet.
  const std::string changed = "# Setup\n\nSomething else entirely.\n";
  ASSERT_TRUE(core::write_file_atomic(book_.folder / "content" / "setup.md", changed).ok());
  VectorStore b = store("lib_b");
  ASSERT_TRUE(vector_store_create_namespace(b).ok());
  auto run = index(b);
  ASSERT_TRUE(run.stats.ok());
  EXPECT_EQ(run.stats.value(), (IndexBookStats{1, 0, 1, 2, 2, 1}));  // intro restored, setup processed and failed
  EXPECT_NE(run.out.find("Processed: setup (0 Q&A pairs)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("WARN: Failed to extract business Q&A for setup: "), std::string::npos) << run.err;
  // Only intro's two vectors were restored; setup's old ones were not sent.
  for (const auto& [method, p] : embedder_->calls()) {
    if (method == "vectors.add") {
      EXPECT_EQ(p["entries"].size(), 2u);
    }
  }
  EXPECT_EQ(embedder_->count("kvs.set"), 1u);  // setup failed, so no record
}

TEST_F(BookIndexTest, CacheOfAnotherModelIsReplaced) {
  ASSERT_TRUE(index(store("lib_a")).stats.ok());
  auto before = read_vector_cache(coll_ / ".ai" / "intro.vectors.bin");
  ASSERT_TRUE(before.ok());
  embedder_->script("stats", [](const Value&) {
    return rpc_result_body({{"config", {{"models_loaded", "other-model"}, {"embed_dim", embedder_sdk::kEncoderDimensions}}}});
  });
  VectorStore b = store("lib_b");
  ASSERT_TRUE(vector_store_create_namespace(b).ok());
  auto run = index(b);
  ASSERT_TRUE(run.stats.ok());
  EXPECT_NE(run.out.find("Vector cache model mismatch: cached=" + before->model_id +
                         ", current=other-model. Will re-embed.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.stats->pages_processed, 2u);
  EXPECT_EQ(embedder_->count("vectors.add"), 0u);
  auto after = read_vector_cache(coll_ / ".ai" / "intro.vectors.bin");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->model_id, "other-model");
}

TEST_F(BookIndexTest, FailedRecordKeepsEarlierPages) {
  add_page({"third", "third.md", "# Third\n\nA third page.\n", {pair("Which page is this?", "The third.")}});
  VectorStore s = store("handbook");
  int sets = 0;
  embedder_->script("kvs.set", [&](const Value&) {
    return ++sets == 2 ? rpc_error_body(-32603, "disk full") : std::string();
  });
  auto failed = index(s);
  ASSERT_FALSE(failed.stats.ok());
  EXPECT_EQ(failed.stats.error().to_string(),
            "Vector store error: KVS set page hash failed: Vector store error: KVS set failed: RPC error -32603: disk "
            "full");
  EXPECT_EQ(sets, 2);
  embedder_->unscript("kvs.set");
  auto next = index(s);
  ASSERT_TRUE(next.stats.ok());
  EXPECT_EQ(next.stats->pages_unchanged, 1u);  // the page recorded before the failure
  EXPECT_EQ(next.stats->pages_processed, 2u);
}

TEST_F(BookIndexTest, ForceAsksTheProviderForEveryPage) {
  VectorStore s = store("handbook");
  ASSERT_TRUE(index(s).stats.ok());
  IndexBookOptions force;
  force.force = true;
  auto run = index(s, force);
  ASSERT_TRUE(run.stats.ok());
  EXPECT_EQ(run.stats.value(), (IndexBookStats{2, 0, 2, 0, 0, 2}));
  EXPECT_EQ(embedder_->count("kvs.get"), 0u);
  // Without provider keys every category fails, on both pages, and the
  // pages are three seconds apart.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)}));
  EXPECT_NE(run.err.find("WARN: Failed to extract people Q&A for setup: "), std::string::npos) << run.err;
  // The metadata files made earlier are left as they were.
  auto kept = load_document_metadata(metadata_path_for(coll_, "guides/setup.md"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->topics.size(), 1u);
}

TEST_F(BookIndexTest, AStopLeavesThePagesNotUploadedForTheNextRun) {
  struct Case {
    const char* name;
    bool raised_before;         // else raised during the pause after the first page
    std::uint64_t processed;
  };
  const Case cases[] = {{"raised before", true, 0}, {"raised between pages", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorStore s = store(std::string("handbook-") + (c.raised_before ? "before" : "between"));
    std::atomic<bool> stop{c.raised_before};
    on_pause_ = [&] { stop = true; };
    IndexBookOptions stopping;
    stopping.force = true;  // every page asks the provider, so pages are paused between
    stopping.stop = &stop;
    auto run = index(s, stopping);
    ASSERT_TRUE(run.stats.ok()) << run.stats.error().to_string();
    EXPECT_EQ(run.stats->pages_processed, c.processed);
    EXPECT_EQ(run.stats->documents_uploaded, 0u);
    EXPECT_EQ(embedder_->count("index.add") + embedder_->count("kvs.set"), 0u);
    EXPECT_NE(run.out.find("left for the next run"), std::string::npos) << run.out;
    on_pause_ = nullptr;

    auto next = index(s);
    ASSERT_TRUE(next.stats.ok());
    EXPECT_EQ(next.stats->pages_unchanged, 0u);
    EXPECT_EQ(next.stats->documents_uploaded, 3u);  // processed, or restored from the first case's vectors
    EXPECT_EQ(embedder_->count("kvs.set"), 2u);
  }
}

TEST_F(BookIndexTest, LargeBookIsCheckedInBookOrder) {
  // Enough pages for the checks to run on the pool.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "extra" + std::to_string(i);
    add_page({name, name + ".md", "# " + name + "\n\nPage " + std::to_string(i) + ".\n",
              {pair("What is " + name + "?", "Page " + std::to_string(i) + ".")}});
  }
  VectorStore s = store("handbook");
  auto first = index(s);
  ASSERT_TRUE(first.stats.ok());
  EXPECT_EQ(first.stats->pages_processed, 42u);
  // Lines keep book order whatever order the checks ran in.
  EXPECT_LT(first.out.find("Processed: extra0 "), first.out.find("Processed: extra39 "));
  specs_[7].text += "changed\n";
  specs_[7].pairs = {pair("Is extra5 changed?", "Yes.")};
  write_source(specs_[7]);
  auto second = index(s);
  ASSERT_TRUE(second.stats.ok());
  EXPECT_EQ(second.stats.value(), (IndexBookStats{1, 41, 0, 1, 1}));
  EXPECT_NE(second.out.find("Processed: extra5 (1 Q&A pairs) [Q&A cached]\n"), std::string::npos) << second.out;
  EXPECT_EQ(embedder_->count("kvs.get"), 42u);
}

TEST_F(BookIndexTest, OutsideNamesStayInside) {
  add_page({"escape", "escape.md", "# Escape\n\nA page with a hostile name.\n", {pair("Is it safe?", "Yes.")}});
  book_.pages.back().pagename = "../escape";
  book_.pages.back().relative_path = "escape.md";
  add_page({"outside", "outside.md", "text", {pair("q", "a")}});
  book_.pages.back().relative_path = "../../outside.md";
  auto run = index(store("handbook"));
  ASSERT_TRUE(run.stats.ok()) << run.stats.error().to_string();
  EXPECT_EQ(run.stats->pages_processed, 3u);  // the page outside content/ is not read
  EXPECT_FALSE(fs::exists(coll_ / "escape.vectors.bin"));
  EXPECT_FALSE(fs::exists(coll_ / ".ai" / ".." / "escape.vectors.bin"));
}

TEST_F(BookIndexTest, EmptyBook) {
  book_.pages.clear();
  auto run = index(store("handbook"));
  ASSERT_TRUE(run.stats.ok());
  EXPECT_EQ(run.stats.value(), IndexBookStats{});
  EXPECT_EQ(run.out, "Indexing book: guide\n0 pages to process, 0 to restore from cache, 0 unchanged\n");
}

}  // namespace
}  // namespace orvo::library
