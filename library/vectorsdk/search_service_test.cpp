/*
 * Checks the library search from its formatting helpers up to whole searches against an embedder
 * started for the test. The formatting tests work on hand-made results and need neither files nor
 * embedder. The fixture writes a collection and a book made from it into a temporary folder and
 * rebuilds the book list, after which search_namespaces probes, indexes, searches and judges as it
 * would in the server. Library marks, kept stores and the book list outlive a test, so fixture
 * tests use a library named after themselves. Several first run one search to index and mark the
 * library, and only then pause, script or outdate what it relies on.
 */
#include "library/vectorsdk/search_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "core/logger/logger.hpp"
#include "core/fs/atomic_write.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/vectorsdk/collection_index.hpp"
#include "library/vectorsdk/current_pages.hpp"
#include "library/vectorsdk/test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using namespace ::testing::internal;  // output capture
using testing::TempDir;

// Question and answer are the same in every result made here, so a test that expects two hits must
// give them different pages, or they collapse into one.
SearchResult result(double score, std::string book = "guide", std::string page = "intro",
                    std::string topic = "technology") {
  SearchResult r;
  r.score = score;
  r.qa = SearchQa{std::move(book), std::move(page), 3, std::move(topic), "q", "a", 0, {}, {}, {}};
  return r;
}

TEST(SearchFormat, RelevanceAndColours) {
  struct Case {
    double score, lowest, range;
    std::uint32_t percent;
  };
  // Scores are spread over the 55 points from 40 to 95: for 0.5 with lowest 0.1 and range 0.8,
  // (0.5 - 0.1) / 0.8 is one half, 40 + 27.5 gives 67.5, and 67 is expected, so the fraction is
  // dropped. A range of 0.0009 already counts as no difference, and a NaN range, which compares
  // with nothing, must end at 75 as well.
  for (const auto& c : std::vector<Case>{{0.9, 0.1, 0.8, 95},
                                         {0.5, 0.1, 0.8, 67},
                                         {0.1, 0.1, 0.8, 40},
                                         {0.5, 0.5, 0.0, 75},
                                         {0.5004, 0.5, 0.0009, 75},
                                         {0.5, 0.5, std::nan(""), 75}}) {
    EXPECT_EQ(relevance_percent(c.score, c.lowest, c.range), c.percent) << c.score << " " << c.range;
  }
  struct Colour {
    const char* topic;
    const char* colour;
  };
  // The mixed spellings show that the colour is looked up by the lowered topic while the hit keeps
  // the topic as it was written. "misc" shares its colour with "legal".
  for (const auto& c : std::vector<Colour>{{"Technology", "info"},
                                           {"legal", "secondary"},
                                           {"FINANCIAL", "dark"},
                                           {"misc", "secondary"},
                                           {"business", "primary"},
                                           {"product", "primary"},
                                           {"news", "danger"}}) {
    // No title map is set here, so formatting also has to work with a null title_to_name.
    HitFormat f;
    f.limit = 10;
    auto hits = format_search_hits({result(0.5, "guide", "intro", c.topic)}, f);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].topic_color, c.colour) << c.topic;
    EXPECT_EQ(hits[0].topic, c.topic);
  }
}

TEST(SearchFormat, LinksTopicsAndLimits) {
  HitFormat f;
  f.limit = 10;
  // Only "guide" is in the map. The result of book "other" has no entry and must keep its own name
  // in book_dir and in the link.
  f.title_to_name = std::make_shared<const TitleMap>(TitleMap{{"guide", "user-guide"}});
  SearchResult with_line = result(0.2, "other", "setup");
  with_line.qa->line_number = 12;
  with_line.qa->title = "Set up";
  // A result without its qa part has nothing to show. It is put first with the best score, so the
  // two hits expected below prove that it is skipped and does not end the formatting.
  SearchResult no_qa;
  no_qa.score = 0.9;
  // format_search_hits takes its input already sorted and keeps that order, hence the results are
  // passed by falling score: 0.9, 0.5, 0.2.
  auto hits = format_search_hits({no_qa, result(0.5), with_line}, f);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].book_dir, "user-guide");
  EXPECT_EQ(hits[0].link, "/book/user-guide/page/intro");
  // The helper leaves the title empty, so the page name stands in for it; the next hit brings a
  // title of its own and keeps it.
  EXPECT_EQ(hits[0].title, "intro");
  EXPECT_EQ(hits[1].link, "/book/other/page/setup?line=12");
  EXPECT_EQ(hits[1].title, "Set up");

  f.filter_topics = true;
  // The asked topics must be lower-cased by the caller, whereas the results' topics are lowered
  // for the comparison: "Business" and "NEWS" both match, "legal" is dropped.
  f.lowered_topics = {"business", "news"};
  auto filtered = format_search_hits({result(0.9, "g", "a", "Business"), result(0.8, "g", "b", "legal"),
                                      result(0.7, "g", "c", "NEWS")},
                                     f);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[1].page, "c");

  // Both results pass the topic filter, so it is the limit alone that leaves one hit.
  f.limit = 1;
  EXPECT_EQ(format_search_hits({result(0.9, "g", "a", "Business"), result(0.7, "g", "c", "news")}, f).size(), 1u);
  f.limit = 0;
  EXPECT_TRUE(format_search_hits({result(0.9)}, f).empty());
}

// The book is fixed to "guide", which leaves page, question and answer to decide whether two
// results are the same hit; topic and score do not count.
SearchResult pair_result(double score, std::string page, std::string topic, std::string question,
                         std::string answer) {
  SearchResult r = result(score, "guide", std::move(page), std::move(topic));
  r.qa->question = std::move(question);
  r.qa->answer = std::move(answer);
  return r;
}

TEST(SearchFormat, IdenticalHitsCollapseBeforeTheLimit) {
  // One pair stored under two topics, one page's pair repeated, and pairs
  // that differ only in page, question or answer.
  const std::vector<SearchResult> sorted = {
      pair_result(0.9, "starter", "business", "How often?", "Daily."),
      pair_result(0.8, "starter", "legal", "How often?", "Daily."),
      pair_result(0.7, "starter", "business", "How often?", "Daily."),
      pair_result(0.6, "baking", "business", "How often?", "Daily."),
      pair_result(0.5, "starter", "business", "How warm?", "Daily."),
      pair_result(0.4, "starter", "business", "How often?", "Weekly."),
  };
  struct Case {
    std::uint64_t limit;
    std::vector<double> scores;  // of the hits kept, in order
  };
  // The results at 0.8 and 0.7 repeat the pair at 0.9. With a limit of 2 the hits are 0.9 and 0.6:
  // a repeat uses up no place. Were the limit applied first, 0.9 and 0.8 would be taken and
  // collapse into a single hit.
  const Case cases[] = {{10, {0.9, 0.6, 0.5, 0.4}}, {2, {0.9, 0.6}}, {1, {0.9}}};
  for (const auto& c : cases) {
    HitFormat f;
    f.limit = c.limit;
    std::vector<double> scores;
    // The scores are all different and reach the hit unchanged as `distance`, so they tell which
    // inputs were kept. The results are passed by value, which leaves `sorted` whole for the next
    // case although texts are moved into the hits.
    for (const auto& h : format_search_hits(sorted, f)) scores.push_back(h.distance);
    EXPECT_EQ(scores, c.scores) << c.limit;
  }
  // The kept copy is the best one, with its own topic.
  HitFormat f;
  f.limit = 10;
  EXPECT_EQ(format_search_hits(sorted, f).front().topic, "business");
}

TEST(SearchFormat, SortKeepsUncomparableScoresInPlace) {
  std::vector<SearchResult> r = {result(0.1, "a"), result(std::nan(""), "n"), result(0.5, "b"), result(0.5, "c"),
                                 result(0.9, "d")};
  // Here d (0.9) moves ahead of c and b but stops behind n, since 0.9 is not greater than NaN. So
  // a stays first even though its 0.1 is the lowest score. The sort must cope with this itself:
  // std::stable_sort requires a strict weak ordering, which a plain comparison of scores with NaN
  // among them does not give.
  sort_by_score(r);
  std::string order;
  for (const auto& x : r) order += x.qa->book;
  // NaN stops results from passing it; behind it the rest is sorted.
  EXPECT_EQ(order, "andbc");

  // The same scores without the NaN sort fully. b stays before c at an equal 0.5, which is the
  // stability callers may count on.
  std::vector<SearchResult> plain = {result(0.1, "a"), result(0.5, "b"), result(0.5, "c"), result(0.9, "d")};
  sort_by_score(plain);
  order.clear();
  for (const auto& x : plain) order += x.qa->book;
  EXPECT_EQ(order, "dbca");
}

TEST(SearchNamespaces, EmptyBookListSearchesNothing) {
  TempDir empty;
  // The book list belongs to the process and may still hold the books of an earlier test. Built
  // from an empty folder, it has no first book whose library could be searched.
  rebuild_book_list(empty.path());
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug output on" : "debug output off");
    // set_debug_logging hands back the previous setting, which is put back right after the search
    // so that the tests that follow run under the setting they found.
    const bool was = core::set_debug_logging(debug);
    CaptureStdout();
    // Nothing listens at this socket. No library is chosen, so the search has to end without
    // needing the embedder.
    auto hits = search_namespaces({"unix://" + (empty.path() / "none.sock").string(), empty.path()}, "eggs",
                                  std::string("guide"), {"business"}, 5, std::nullopt)
                    .hits;
    const std::string out = GetCapturedStdout();
    core::set_debug_logging(was);
    EXPECT_TRUE(hits.empty());
    if (!debug) {
      EXPECT_EQ(out, "");
      continue;
    }
    // A single topic goes along as a filter next to the book. Two topics are handled differently,
    // see LibraryWithoutBooksIsMarked.
    EXPECT_NE(out.find("DEBUG: [search] query='eggs' namespaces=[] fetch_limit=5 rerank=true "
                       "filters={\"book\": \"guide\", \"topic\": \"business\"}\n"),
              std::string::npos)
        << out;
    // The elapsed time differs from run to run, so the line is checked in two pieces around the
    // number.
    EXPECT_NE(out.find("DEBUG: [search] all namespaces done in "), std::string::npos);
    EXPECT_NE(out.find("ms, total results: 0\n"), std::string::npos);
    EXPECT_NE(out.find("DEBUG: [search] total="), std::string::npos);
  }
}

// A library with one exported book whose page already has its pairs.
class SearchServiceTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every one of them starts with the book "guide" on
  // disk and in the book list, but with nothing indexed.
  void SetUp() override {
    core::set_debug_logging(true);  // the Debug lines are part of what is checked
    // Collections are written beside this folder, not inside it; rewrite_page relies on that when
    // it looks for "handbook" in the parent of the books root.
    root_ = dir_.path() / "books";
    add_book("guide", "The Guide", "handbook", "setup", "Setup", "# Setup\n\nBoil eggs for seven minutes.\n",
             QAPair{"How long do eggs boil?", "Seven minutes.", {}, {}});
  }

  // An exported book of one page, in a collection of its own whose metadata
  // holds the page's pair; the book list is rebuilt.
  fs::path add_book(const std::string& name, const std::string& title, const std::string& collection,
                    const std::string& page, const std::string& page_title, const std::string& text, QAPair pair) {
    const fs::path coll = dir_.path() / collection;
    const std::string file = page + ".md";
    EXPECT_TRUE(core::write_file_atomic(coll / ".collection", "name: " + collection + "\n").ok());
    EXPECT_TRUE(core::write_file_atomic(coll / file, text).ok());
    DocumentMetadata m;
    // Taken from the very text written to the page, so that the stored pair counts as belonging to
    // this version. A different hash would mark the pair as one of an older text.
    m.content_hash = page_content_hash(text);
    m.source_path = file;
    m.generated_at = "1";
    topics_map_insert(m.topics, "people", TopicQA{Category::People, {std::move(pair)}});
    EXPECT_TRUE(save_document_metadata(metadata_path_for(coll, file), m).ok());

    ExportedBook book;
    book.title = title;
    book.namespace_ = library_;
    book.folder = root_ / library_ / "books" / name;
    book.pages.push_back(ExportedPage{page, collection, coll, page_title, {}, 1, file});
    EXPECT_TRUE(core::write_file_atomic(book.folder / "content" / file, text).ok());
    EXPECT_TRUE(write_book_json(book).ok());
    // A hit is kept only when its book is in the book list. Without this step the new book could
    // be indexed, yet its hits would be dropped.
    rebuild_book_list(root_);
    return book.folder;
  }

  // Names no library, so the search takes that of the first book in the list, the fixture's own.
  // GoogleTest allows one capture of a stream at a time: do not call this from several threads or
  // while a capture is open; such tests call search_namespaces themselves.
  std::vector<SearchHit> search(const SearchServiceConfig& config, const std::string& q, std::string& out,
                                std::string& err) {
    CaptureStdout();
    CaptureStderr();
    auto hits = search_namespaces(config, q, std::nullopt, {}, 5, std::nullopt).hits;
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return hits;
  }

  TempDir dir_;
  fs::path root_;
  // The tables live as long as the process: a name of its own per test.
  std::string library_ = "lib_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// The fixture has debug output on, and a search that gets going writes a Debug line. Empty output
// therefore shows that an empty query returns before a library is even chosen.
TEST_F(SearchServiceTest, EmptyQueryTouchesNothing) {
  CaptureStdout();
  auto hits = search_namespaces({"unix:///nonexistent.sock", root_}, "", std::nullopt, {}, 5, std::nullopt).hits;
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(hits.empty());
}

TEST_F(SearchServiceTest, LazyIndexingThenFormattedHit) {
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  const SearchServiceConfig config{lite.url, root_};
  std::string out, err;
  // One call takes the whole path: the probe finds nothing, the book is indexed, and the same
  // search then finds the page it has just put in.
  auto hits = search(config, "how long do eggs boil", out, err);
  EXPECT_NE(out.find("Lazy indexing: namespace '" + library_ + "' has no embeddings, indexing now...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Lazy indexed 'The Guide': 1 pages processed, 0 unchanged\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: [search] query='how long do eggs boil' namespaces=[\"" + library_ +
                     "\"] fetch_limit=5 rerank=true filters={}\n"),
            std::string::npos)
      << out;
  ASSERT_FALSE(hits.empty());
  const SearchHit& h = hits[0];
  // The hit carries the folder name "guide" and not the title "The Guide". As book_dir it goes
  // into the link.
  EXPECT_EQ(h.book, "guide");
  EXPECT_EQ(h.book_dir, "guide");
  EXPECT_EQ(h.page, "setup");
  EXPECT_EQ(h.page_number, 1u);
  EXPECT_EQ(h.topic, "people");
  EXPECT_EQ(h.topic_color, "warning");
  EXPECT_EQ(h.question, "How long do eggs boil?");
  EXPECT_EQ(h.answer, "Seven minutes.");
  EXPECT_EQ(h.link, "/book/guide/page/setup");
  EXPECT_TRUE(namespace_indexed(library_));

  // Marked: the next search neither probes nor indexes.
  lite.recorder.clear();
  search(config, "eggs", out, err);
  EXPECT_EQ(out.find("Lazy indexing"), std::string::npos);
  EXPECT_EQ(lite.recorder.count("search"), 1u);
  EXPECT_EQ(lite.recorder.count("index.add"), 0u);
}

// A namespace that exists and answers, but holds nothing (an indexing that
// made it and then failed), is indexed like a missing one.
TEST_F(SearchServiceTest, AnEmptyNamespaceIsNoProofOfIndexing) {
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  // The namespace is made through a store of the test's own. The service therefore has no mark for
  // the library, and its probe gets a valid answer with no hits instead of an error.
  auto made = vector_store_connect({lite.url, library_});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(vector_store_create_namespace(*made).ok());
  std::string out, err;
  auto hits = search({lite.url, root_}, "how long do eggs boil", out, err);
  EXPECT_NE(out.find("Lazy indexing: namespace '" + library_ + "' has no embeddings"), std::string::npos) << out;
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].page, "setup");
}

TEST_F(SearchServiceTest, FailedConnectionLeavesTheLibraryUnmarked) {
  // Nothing listens here yet. The second half searches with the same config, so the embedder
  // started later in this folder has to come up at exactly this path.
  const fs::path socket = dir_.path() / "e.sock";
  const SearchServiceConfig config{"unix://" + socket.string(), root_};
  std::string out, err;
  EXPECT_TRUE(search(config, "eggs", out, err).empty());
  EXPECT_NE(err.find("WARN: Lazy indexing: failed to connect for '" + library_ + "': "), std::string::npos) << err;
  // A mark set here would make later searches skip the indexing, and the library would stay empty
  // after the embedder is back.
  EXPECT_FALSE(namespace_indexed(library_));

  // The embedder is back: the next search tries again and finds the page.
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  auto hits = search(config, "how long do eggs boil", out, err);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].page, "setup");
  EXPECT_TRUE(namespace_indexed(library_));
}

TEST_F(SearchServiceTest, ABookThatFailedKeepsTheLibraryUnmarkedUntilItsRetryIndexesIt) {
  // A second book whose upload the embedder refuses at first.
  const fs::path garden = add_book("garden", "Garden", "garden", "soil", "Soil", "# Soil\n\nWater tomatoes every morning.\n",
                                   QAPair{"When are tomatoes watered?", "Every morning.", {}, {}});

  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  // An empty string from the script lets the call go on to the real embedder; any other text is
  // the answer itself. Only the garden book mentions tomatoes, so the guide is indexed while the
  // garden's upload is refused.
  lite.recorder.script("index.add", [](const core::json::Value& params) {
    return core::json::dump(params).find("tomatoes") != std::string::npos
               ? testing::rpc_error_body(-32603, "embedder overloaded")
               : std::string();
  });
  const SearchServiceConfig config{lite.url, root_};
  std::string out, err;
  search(config, "how long do eggs boil", out, err);
  EXPECT_FALSE(namespace_indexed(library_));
  // Books are noted by folder, and only the one that failed is noted: the guide does not have to
  // be indexed again.
  EXPECT_EQ(books_to_retry(library_), (std::set<fs::path>{garden}));
  EXPECT_NE(err.find("1 book(s) failed; retried on its next search"), std::string::npos) << err;

  // Still refused: the book stays pending and the library unmarked.
  search(config, "eggs", out, err);
  // The query is about eggs and the pending book about tomatoes: a retry is set off by a search of
  // the library, whatever it asks for.
  EXPECT_NE(out.find("Retrying 1 book(s) of library '" + library_ + "' that failed to index"), std::string::npos)
      << out;
  EXPECT_FALSE(namespace_indexed(library_));

  lite.recorder.unscript("index.add");
  auto hits = search(config, "when are tomatoes watered", out, err);
  EXPECT_NE(out.find("Indexed 'Garden' on retry"), std::string::npos) << out;
  // Marking waits until the set of pending books is empty, so the two checks belong together: a
  // marked library with books left over would contradict the rule of note_books_to_retry.
  EXPECT_TRUE(namespace_indexed(library_));
  EXPECT_TRUE(books_to_retry(library_).empty());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].page, "soil");
}

TEST_F(SearchServiceTest, LibraryWithoutBooksIsMarked) {
  testing::RecordedLite lite(dir_.path());
  const std::string empty_lib = library_ + "_empty";
  std::string out, err;
  CaptureStdout();
  // A library of its own folder and no books.
  fs::create_directories(root_ / empty_lib);
  // The library is given by name, which takes precedence over that of the book list's first book.
  // Without its folder the name would stand for a library that does not exist.
  auto hits = search_namespaces({lite.url, root_}, "eggs", std::nullopt, {"Business", "news"}, 5, empty_lib).hits;
  out = GetCapturedStdout();
  EXPECT_TRUE(hits.empty());
  EXPECT_NE(out.find("Lazy indexing: namespace '" + empty_lib + "'"), std::string::npos);
  // With no books there is nothing that could fail, so the library counts as looked at and later
  // searches are spared the probe and the indexing.
  EXPECT_TRUE(namespace_indexed(empty_lib));
  // Two topics send no topic filter.
  for (const auto& [method, params] : lite.recorder.calls()) {
    if (method == "search" && params["query"] == "eggs") {
      // With two or more topics the narrowing happens afterwards, on the results, through
      // filter_topics and lowered_topics of HitFormat.
      EXPECT_FALSE(params.contains("filters"));
    }
  }
}

TEST_F(SearchServiceTest, StoppedEmbedderFailsTheSearchWithinItsTimeout) {
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  SearchServiceConfig config{lite.peer.url(), root_};
  config.embedder_timeout_ms = 400;
  std::string out, err;
  // Has to come before the pause: it indexes and marks the library and leaves a store kept for it,
  // so the four searches below go straight to the search call and have just that to wait for.
  ASSERT_FALSE(search(config, "how long do eggs boil", out, err).empty());

  lite.peer.pause();
  // Output capture covers the whole process, so one capture is opened around all the threads
  // instead of one in each.
  CaptureStdout();
  std::vector<std::thread> searches;
  std::atomic<int> empty{0};
  for (int i = 0; i < 4; ++i) {
    searches.emplace_back([&] {
      if (search_namespaces(config, "eggs", std::nullopt, {}, 5, std::nullopt).hits.empty()) ++empty;
    });
  }
  for (auto& t : searches) t.join();
  out = GetCapturedStdout();
  lite.peer.resume();
  EXPECT_EQ(empty.load(), 4);
  // Each gave up on the configured time-out, not the client's default of 30 s.
  std::size_t timed_out = 0;
  for (auto at = out.find("within 400 ms"); at != std::string::npos; at = out.find("within 400 ms", at + 1)) ++timed_out;
  // Four messages for four searches: each reported one time-out, and none added a second by trying
  // again.
  EXPECT_EQ(timed_out, 4u) << out;

  // Back again: the same kept store answers.
  EXPECT_FALSE(search(config, "how long do eggs boil", out, err).empty());
}

TEST_F(SearchServiceTest, SearchesOfOneLibraryRunSideBySide) {
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  const SearchServiceConfig config{lite.url, root_};
  std::string out, err;
  // Indexes the library before the script is in place, so that no probe is counted among the four
  // searches.
  ASSERT_FALSE(search(config, "how long do eggs boil", out, err).empty());
  // Each search waits in the embedder until all four are in it at once,
  // which they only ever are when nothing makes them take turns (the wait is
  // bounded so that searches taking turns fail the test instead of hanging).
  constexpr int kSearches = 4;
  std::atomic<int> inside{0}, met{0};
  lite.recorder.script("search", [&](const core::json::Value&) {
    ++inside;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inside.load() < kSearches && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // `inside` only grows. If searches took turns, the first three would each wait 5 s and leave
    // with 1, 2 and 3 counted, and only the fourth would see 4. `met` would end at 1, which is why
    // it is compared with 4 and not merely with zero.
    if (inside.load() >= kSearches) ++met;
    return std::string();
  });
  std::vector<std::thread> searches;
  std::atomic<int> found{0};
  for (int i = 0; i < kSearches; ++i) {
    searches.emplace_back([&] {
      if (!search_namespaces(config, "eggs", std::nullopt, {}, 5, std::nullopt).hits.empty()) ++found;
    });
  }
  // The threads are joined before the script is removed and the function ends, because the script
  // refers to the local counters.
  for (auto& t : searches) t.join();
  lite.recorder.unscript("search");
  EXPECT_EQ(found.load(), kSearches);
  EXPECT_EQ(met.load(), kSearches);
}

TEST(BookTitleMap, BuiltOncePerBookListVersion) {
  TempDir root;
  rebuild_book_list(root.path());
  auto first = book_title_map();
  ASSERT_TRUE(first);
  EXPECT_EQ(book_title_map(), first);  // the same map, not a copy
  rebuild_book_list(root.path());
  auto second = book_title_map();
  // `first` is still held, so its map is alive and the new one cannot have the same address:
  // comparing the pointers is a sound test for a new map. The contents are equal because both
  // lists come from the same empty folder.
  EXPECT_NE(second, first);  // a new list gets its own
  EXPECT_EQ(*second, *first);
}

// The page changes on disk as an export leaves it: the collection's file and
// metadata, the book's copy and book.json.
void rewrite_page(const fs::path& root, const std::string& library, const std::string& text,
                  const std::vector<QAPair>& pairs, bool keep_in_book = true) {
  // The same folder add_book used for the guide's collection, one level above the books root.
  const fs::path coll = root.parent_path() / "handbook";
  ASSERT_TRUE(core::write_file_atomic(coll / "setup.md", text).ok());
  DocumentMetadata m;
  m.content_hash = page_content_hash(text);
  m.source_path = "setup.md";
  m.generated_at = "2";
  topics_map_insert(m.topics, "people", TopicQA{Category::People, pairs});
  ASSERT_TRUE(save_document_metadata(metadata_path_for(coll, "setup.md"), m).ok());
  ExportedBook book;
  book.title = "The Guide";
  book.namespace_ = library;
  book.folder = root / library / "books" / "guide";
  // Without the page in book.json its file is still written to the content folder below. What
  // belongs to a book is decided by the list in book.json and not by the files that lie there.
  if (keep_in_book) book.pages.push_back(ExportedPage{"setup", "handbook", coll, "Setup", {}, 1, "setup.md"});
  ASSERT_TRUE(core::write_file_atomic(book.folder / "content" / "setup.md", text).ok());
  // The book list is not rebuilt on purpose of the checks that follow: a search has to notice the
  // new book.json by itself.
  ASSERT_TRUE(write_book_json(book).ok());
}

TEST_F(SearchServiceTest, OldTextOfAChangedOrRemovedPageIsNeverFound) {
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  const SearchServiceConfig config{lite.url, root_};
  rewrite_page(root_, library_, "# Setup\n\nBoil eggs for seven minutes. Salt the water well.\n",
               {{"How long do eggs boil?", "Seven minutes.", {}, {}},
                {"How much salt goes in the water?", "Plenty of salt.", {}, {}}});
  std::string out, err;
  auto before = search(config, "how much salt goes in the water", out, err);
  ASSERT_FALSE(before.empty()) << out;
  EXPECT_EQ(before[0].answer, "Plenty of salt.");

  // The edit leaves one pair: the second pair's document is not replaced.
  rewrite_page(root_, library_, "# Setup\n\nSteam the eggs for six minutes.\n",
               {{"How long are eggs steamed?", "Six minutes.", {}, {}}});
  CaptureStdout();
  // Called directly because the library is marked by the search above, and a further search would
  // not index it again.
  index_namespace_books(config, library_, IndexBookOptions{});
  GetCapturedStdout();
  // The embedder still holds it...
  auto store = vector_store_connect({lite.url, library_});
  ASSERT_TRUE(store.ok());
  // Asks the embedder through a store of the test's own. This goes round the service's judging of
  // hits and shows what the index really holds.
  auto raw = vector_store_search(*store, "how much salt goes in the water", 5, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(std::any_of(raw->begin(), raw->end(),
                          [](const SearchResult& r) { return r.qa && r.qa->answer == "Plenty of salt."; }));
  // ...but the search does not give it.
  auto after = search(config, "how much salt goes in the water", out, err);
  for (const auto& h : after) {
    EXPECT_NE(h.answer, "Plenty of salt.");
    // The first old pair must be gone too, although its question is close to the new one.
    EXPECT_NE(h.answer, "Seven minutes.");
  }
  // Makes sure that outdated hits are dropped by their version and that the check does not simply
  // reject everything from this page.
  auto current = search(config, "how long are eggs steamed", out, err);
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current[0].answer, "Six minutes.");

  // A page taken out of its book is found no more.
  rewrite_page(root_, library_, "# Setup\n\nSteam the eggs for six minutes.\n",
               {{"How long are eggs steamed?", "Six minutes.", {}, {}}}, /*keep_in_book=*/false);
  // Nothing is indexed again, and the text and its hash are those of the last rewrite. The indexed
  // pair is thus still of the right version, and only its absence from book.json can keep it out.
  EXPECT_TRUE(search(config, "how long are eggs steamed", out, err).empty());
}

TEST_F(SearchServiceTest, ADeletedBookIsFoundNoMore) {
  const fs::path garden = add_book("garden", "Garden", "garden", "soil", "Soil", "# Soil\n\nWater tomatoes every morning.\n",
                                   QAPair{"When are tomatoes watered?", "Every morning.", {}, {}});
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  const SearchServiceConfig config{lite.url, root_};
  std::string out, err;
  auto before = search(config, "when are tomatoes watered", out, err);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].book, "garden");

  // Its folder removed and the book list rebuilt, as a restart does; the
  // embedder still holds its documents.
  fs::remove_all(garden);
  // The library stays marked, so the searches below run on the old index; the garden's documents
  // can be kept out only by judging hits against the book list.
  rebuild_book_list(root_);
  auto store = vector_store_connect({lite.url, library_});
  ASSERT_TRUE(store.ok());
  auto raw = vector_store_search(*store, "when are tomatoes watered", 5, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(std::any_of(raw->begin(), raw->end(), [](const SearchResult& r) { return r.qa && r.qa->book == "garden"; }));
  // The queries go from the exact question to one word of it and on to another subject, since a
  // search returns near matches as well and a leftover could turn up in any of them.
  for (const char* q : {"when are tomatoes watered", "tomatoes", "eggs"}) {
    for (const auto& h : search(config, q, out, err)) EXPECT_NE(h.book, "garden") << q;
  }
  // The books left are found as before.
  auto eggs = search(config, "how long do eggs boil", out, err);
  ASSERT_FALSE(eggs.empty());
  EXPECT_EQ(eggs[0].book, "guide");
}

TEST_F(SearchServiceTest, HitsOfAnImportedCollectionSayWhereTheirPageIsInItsBook) {
  // An import indexes the collection's pairs under the book's name, with
  // the file's stem for the page and no page number.
  add_book("kitchen", "Kitchen", "kitchen", "boiling", "Boiling eggs well", "# Boiling\n\nBoil eggs for seven minutes.\n",
           QAPair{"How long do eggs boil in the kitchen?", "Seven minutes.", {}, {}});
  testing::RecordedLite lite(dir_.path());
  ASSERT_TRUE(lite.peer.running());
  auto store = vector_store_connect({lite.url, library_});
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(index_collection(*store, dir_.path() / "kitchen", "kitchen").ok());
  // Keeps the search from indexing the exported book itself. That would bring in entries with the
  // book's page details, and the test would no longer show how an imported entry is completed.
  mark_namespace_indexed(library_);

  std::string out, err;
  auto hits = search({lite.url, root_}, "how long do eggs boil in the kitchen", out, err);
  ASSERT_FALSE(hits.empty()) << out << err;
  EXPECT_EQ(hits[0].book, "kitchen");
  EXPECT_EQ(hits[0].page, "boiling");
  // The title differs from the file's stem "boiling" and the entry was uploaded without a page
  // number, so both values must have been filled in from the book's own page.
  EXPECT_EQ(hits[0].title, "Boiling eggs well");
  EXPECT_EQ(hits[0].page_number, 1u);
}

TEST_F(SearchServiceTest, CurrentPagesJudgeOnlyWhatTheyKnow) {
  // Must be the text that SetUp writes, character for character; otherwise the "current version"
  // case would be judged as an older one.
  const std::string hash = page_content_hash("# Setup\n\nBoil eggs for seven minutes.\n");
  auto qa = [](std::string book, std::string page, std::optional<std::string> h) {
    SearchQa q;
    q.book = std::move(book);
    q.page = std::move(page);
    q.content_hash = std::move(h);
    return q;
  };
  struct Case {
    const char* name;
    std::string library;
    SearchQa qa;
    bool current;
  };
  // A missing hash is accepted only where the book and page are known, since there is then no
  // version to compare. An unknown book or library is refused with or without a hash, and a page
  // missing from a known book is refused even with a matching one.
  const std::vector<Case> cases = {
      {"current version", library_, qa("guide", "setup", hash), true},
      {"older version", library_, qa("guide", "setup", "0000"), false},
      {"page gone from the book", library_, qa("guide", "intro", hash), false},
      {"uploaded without a hash", library_, qa("guide", "setup", std::nullopt), true},
      {"book not in the book list", library_, qa("other", "setup", "0000"), false},
      {"book not in the book list, no hash", library_, qa("other", "setup", std::nullopt), false},
      {"library not in the book list", library_ + "_x", qa("guide", "setup", hash), false},
  };
  const auto pages = current_pages();
  for (const auto& c : cases) EXPECT_EQ(pages->is_current(c.library, c.qa), c.current) << c.name;
  // A current hit's page as the book shows it.
  const auto verdict = pages->judge(library_, qa("guide", "setup", std::nullopt));
  ASSERT_NE(verdict.page, nullptr);
  EXPECT_EQ(verdict.page->title, "Setup");
  EXPECT_EQ(verdict.page->page_number, 1u);
  // The table follows the books: a book.json written since is read anew.
  rewrite_page(root_, library_, "# Setup\n\nNew.\n", {{"q", "a", {}, {}}});
  // Asked through a new current_pages() call, as `pages` was taken before the rewrite. The hash
  // that was current above is now the outdated one.
  EXPECT_FALSE(current_pages()->is_current(library_, qa("guide", "setup", hash)));
  EXPECT_TRUE(current_pages()->is_current(library_, qa("guide", "setup", page_content_hash("# Setup\n\nNew.\n"))));
}

}  // namespace
}  // namespace orvo::library
