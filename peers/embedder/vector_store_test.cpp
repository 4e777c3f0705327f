#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "peers/embedder/embedder_service.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/store_fixture.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using testing::dot;

using StoreTest = testing::StoreFixture;

TEST_F(StoreTest, SearchAgreesWithBruteForceCosine) {
  std::mt19937 rng(7);
  const char* vocab[] = {"river", "stone", "lamp", "green", "code", "paper", "bread", "north",
                         "quiet", "storm", "glass", "tiger", "salt", "violin", "cloud", "maple"};
  std::vector<NewDocument> docs;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int w = 0; w < 8; ++w) t += std::string(vocab[rng() % 16]) + " ";
    texts.push_back(t);
    docs.push_back(doc("d" + std::to_string(i), t, {{"parity", i % 2 == 0 ? "even" : "odd"}}));
  }
  // The second half goes in a later call, and replaces ten earlier ids.
  std::vector<NewDocument> later(std::make_move_iterator(docs.begin() + 150), std::make_move_iterator(docs.end()));
  docs.resize(150);
  for (int i = 0; i < 10; ++i) {
    texts[i] = "violin violin maple " + std::to_string(i);
    later.push_back(doc("d" + std::to_string(i), texts[i], {{"parity", i % 2 == 0 ? "even" : "odd"}}));
  }
  ASSERT_TRUE(store_->add_documents("ns", std::move(docs)).ok());
  auto counts = store_->add_documents("ns", std::move(later));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->added, 160);
  EXPECT_EQ(counts->total, 300);

  for (const std::string query : {"violin maple", "river stone lamp", "storm glass tiger salt"}) {
    for (const bool filtered : {false, true}) {
      const auto q = lexical_embedding(query);
      std::vector<std::pair<double, int>> expected;
      for (int i = 0; i < 300; ++i) {
        if (filtered && i % 2 != 0) continue;
        expected.emplace_back(dot(q, lexical_embedding(texts[i])), i);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      std::map<std::string, std::string> filters;
      if (filtered) filters["parity"] = "even";
      auto hits = store_->search("ns", lexical_sparse_embedding(query), kLexicalDimensions, 5, filters);
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), 5u);
      for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_NEAR((*hits)[k].score, expected[k].first, 1e-4) << query << " #" << k;
        if (filtered) {
          EXPECT_EQ((*hits)[k].metadata["parity"], "even");
        }
      }
    }
  }
  auto top = store_->search("ns", lexical_sparse_embedding("violin maple"), kLexicalDimensions, 1, {});
  EXPECT_TRUE((*top)[0].text.starts_with("violin violin maple"));
}

TEST_F(StoreTest, EverythingSurvivesReopening) {
  NewDocument raw{"raw", "precomputed", {{"page_number", 3}}, {0.1f, -2.5f, 3e-7f}};
  ASSERT_TRUE(store_->add_documents("vec", {raw}).ok());
  ASSERT_TRUE(store_->add_documents("text", {doc("t1", "alpha beta"), doc("t2", "gamma")}).ok());
  ASSERT_TRUE(store_->kv_set("state", "a", "1").ok());
  ASSERT_TRUE(store_->kv_set("state", "b", "2").ok());
  ASSERT_TRUE(store_->kv_delete("state", "a").ok());
  ASSERT_TRUE(store_->create_namespace("empty").ok());
  reopen();

  auto got = store_->get_document("vec", "raw");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->vector, raw.vector);
  EXPECT_EQ(got->metadata["page_number"], 3);
  EXPECT_EQ(store_->kv_get("state", "a"), std::nullopt);
  EXPECT_EQ(store_->kv_get("state", "b"), "2");
  EXPECT_EQ(store_->total_documents(), 3u);
  auto list = store_->list_namespaces();
  EXPECT_EQ(list, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"empty", 0}, {"state", 0}, {"text", 2}, {"vec", 1}}));
  // The reloaded columns search like the original ones.
  auto hits = store_->search("text", lexical_sparse_embedding("gamma"), kLexicalDimensions, 1, {});
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].id, "t2");
  EXPECT_NEAR((*hits)[0].score, 1.0, 1e-5);
  // A namespace of other vectors cannot be text-searched, and says why.
  auto mismatch = store_->search("vec", lexical_sparse_embedding("x"), kLexicalDimensions, 1, {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, StoreError::Kind::Invalid);
}

}  // namespace
}  // namespace orvo::peers
