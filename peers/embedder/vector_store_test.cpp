#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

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

// A stand-in model: each text's vector is the lexical one in fewer
// dimensions, and every text it embeds is counted.
TextEmbedder counting_model(std::string id, std::shared_ptr<std::size_t> calls, Fusion fusion = {}) {
  TextEmbedder e;
  e.model_id = std::move(id);
  e.dimensions = 64;
  e.with_lexical = true;
  e.fusion = fusion;
  e.embed_many = [calls](std::span<const std::string_view> texts) {
    std::vector<std::vector<float>> out;
    for (auto t : texts) out.push_back(lexical_embedding(t, 64));
    *calls += texts.size();
    return out;
  };
  return e;
}

// BM25 (k1 1.2, b 0.75, word pairs at half weight) of `query` against each
// of `texts`, over their space-separated words and word pairs as strings.
std::vector<double> bm25_scores(const std::vector<std::string>& texts, const std::string& query) {
  using Terms = std::map<std::string, double>;
  auto terms_of = [](const std::string& text, double& words) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    Terms t;
    for (std::size_t i = 0; i < w.size(); ++i) {
      t[w[i]] += 1;
      if (i + 1 < w.size()) t[w[i] + " " + w[i + 1]] += 1;
    }
    words = static_cast<double>(w.size());
    return t;
  };
  std::vector<Terms> docs;
  std::vector<double> lengths(texts.size());
  double mean = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    docs.push_back(terms_of(texts[i], lengths[i]));
    mean += lengths[i] / static_cast<double>(texts.size());
  }
  double query_words = 0;
  std::vector<double> scores(texts.size(), 0.0);
  for (const auto& [term, count] : terms_of(query, query_words)) {
    double df = 0;
    for (const auto& d : docs) df += d.count(term);
    const double n = static_cast<double>(texts.size());
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    const double weight = (term.find(' ') != std::string::npos ? 0.5 : 1.0) * count * idf;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto it = docs[i].find(term);
      if (it == docs[i].end()) continue;
      const double tf = it->second;
      scores[i] += weight * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * lengths[i] / mean));
    }
  }
  return scores;
}

TEST_F(StoreTest, AnotherModelEmbedsTheTextsAgainOnce) {
  ASSERT_TRUE(store_->add_documents("ns", {doc("a", "alpha beta"), doc("b", "gamma delta")}).ok());
  NewDocument own{"own", "", nullptr, lexical_embedding("a caller's vector")};
  ASSERT_TRUE(store_->add_documents("ns", {own}).ok());
  ASSERT_TRUE(store_->kv_set("ns", "k", "v").ok());

  auto calls = std::make_shared<std::size_t>(0);
  struct Step {
    const char* model;
    std::size_t embedded;   // texts embedded by the opening
    std::size_t documents;  // left afterwards
    std::size_t dims;
  };
  const Step steps[] = {
      {"lexical", 0, 3, kLexicalDimensions},  // the same model: nothing to do
      {"m2", 2, 2, 64},   // a new model: the texts again, the textless vector gone
      {"m2", 0, 2, 64},   // a restart with stored vectors
      {"lexical", 2, 2, kLexicalDimensions},
  };
  for (const auto& step : steps) {
    *calls = 0;
    if (std::string_view(step.model) == "lexical") {
      reopen();
    } else {
      reopen(counting_model(step.model, calls));
    }
    SCOPED_TRACE(step.model);
    EXPECT_EQ(store_->reembedded_at_open(), step.embedded);
    if (std::string_view(step.model) != "lexical") {
      EXPECT_EQ(*calls, step.embedded);
    }
    EXPECT_EQ(store_->total_documents(), step.documents);
    auto a = store_->get_document("ns", "a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->vector, lexical_embedding("alpha beta", step.dims));
    EXPECT_EQ(store_->kv_get("ns", "k"), "v");
  }
}

TEST_F(StoreTest, TextSearchFusesTheModelWithTheLexicalScore) {
  const std::vector<std::string> texts = {"violin maple bow", "river stone lamp", "maple syrup pancakes",
                                          "storm over the river", "glass lamp violin"};
  for (const Fusion fusion : {Fusion{Fusion::Kind::Weighted, 0.3f, 60}, Fusion{Fusion::Kind::ZScores, 0.3f, 60},
                              Fusion{Fusion::Kind::Ranks, 0, 60}}) {
    auto calls = std::make_shared<std::size_t>(0);
    reopen(counting_model("m", calls, fusion));
    std::vector<NewDocument> docs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      NewDocument d{"d" + std::to_string(i), texts[i], {{"odd", i % 2 ? "yes" : "no"}}, lexical_embedding(texts[i], 64)};
      docs.push_back(std::move(d));
    }
    ASSERT_TRUE(store_->add_documents("f", std::move(docs)).ok());
    for (const std::string query : {"violin maple", "river lamp", "pancakes"}) {
      // Brute force: both cosines per document, fused as the store says;
      // the model's about the mean of the namespace's vectors.
      std::vector<double> mean(64, 0.0);
      for (const auto& t : texts) {
        const auto v = lexical_embedding(t, 64);
        for (std::size_t j = 0; j < 64; ++j) mean[j] += v[j] / static_cast<double>(texts.size());
      }
      auto centred = [&](std::vector<float> v) {
        std::vector<float> c(64);
        for (std::size_t j = 0; j < 64; ++j) c[j] = static_cast<float>(v[j] - mean[j]);
        return c;
      };
      const auto qm = centred(lexical_embedding(query, 64));
      std::vector<double> model;
      for (const auto& t : texts) {
        const auto d = centred(lexical_embedding(t, 64));
        model.push_back(dot(qm, d) / std::sqrt(dot(qm, qm) * dot(d, d)));
      }
      // Document frequencies and the mean length over the whole namespace,
      // filtered or not.
      const std::vector<double> lexical = bm25_scores(texts, query);
      auto rank_of = [](const std::vector<double>& s, std::size_t i) {
        std::size_t r = 1;
        for (std::size_t j = 0; j < s.size(); ++j) r += s[j] > s[i] || (s[j] == s[i] && j < i);
        return r;
      };
      for (const bool filtered : {false, true}) {
        std::map<std::string, std::string> filters;
        if (filtered) filters["odd"] = "yes";
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (!filtered || i % 2 == 1) rows.push_back(i);
        }
        // z-scores over the documents the search considers, not the namespace.
        auto z = [&](const std::vector<double>& s, std::size_t i) {
          double mean = 0, var = 0;
          for (std::size_t r : rows) mean += s[r] / static_cast<double>(rows.size());
          for (std::size_t r : rows) var += (s[r] - mean) * (s[r] - mean) / static_cast<double>(rows.size());
          return var > 1e-12 ? (s[i] - mean) / std::sqrt(var) : 0.0;
        };
        std::vector<std::pair<double, std::size_t>> want;
        for (std::size_t i : rows) {
          double f = 0;
          if (fusion.kind == Fusion::Kind::Weighted) {
            f = 0.7 * model[i] + 0.3 * lexical[i];
          } else if (fusion.kind == Fusion::Kind::ZScores) {
            f = 0.7 * z(model, i) + 0.3 * z(lexical, i);
          } else {
            if (model[i] > 0) f += 1.0 / (60.0 + static_cast<double>(rank_of(model, i)));
            if (lexical[i] > 0) f += 1.0 / (60.0 + static_cast<double>(rank_of(lexical, i)));
          }
          want.emplace_back(f, i);
        }
        std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
        auto hits = store_->search_text("f", query, 3, filters);
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        ASSERT_EQ(hits->size(), std::min<std::size_t>(3, want.size())) << query;
        for (std::size_t k = 0; k < hits->size(); ++k) {
          EXPECT_NEAR((*hits)[k].score, want[k].first, 1e-5) << query << " #" << k;
          EXPECT_EQ((*hits)[k].id, "d" + std::to_string(want[k].second)) << query << " #" << k;
        }
      }
    }
    // A namespace of one document has no spread to scale by: its hit is
    // still found, with a score that compares (no division by zero).
    ASSERT_TRUE(store_->add_documents("one", {NewDocument{"x", "violin", nullptr, lexical_embedding("violin", 64)}}).ok());
    auto single = store_->search_text("one", "violin maple", 3, {});
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->size(), 1u);
    EXPECT_TRUE(std::isfinite((*single)[0].score));
    // Vectors of another length than the model's cannot be text-searched.
    ASSERT_TRUE(store_->add_documents("other", {NewDocument{"x", "violin", nullptr, {1.0f, 0.0f}}}).ok());
    auto mismatch = store_->search_text("other", "violin", 3, {});
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind, StoreError::Kind::Invalid);
    store_.reset();
    fs::remove_all(dir_);
  }
}

// With a model that cannot tell the texts apart, the lexical score alone
// orders them: a word few texts hold counts for more than one most hold, and
// two words that share a dimension of the folded lexical vectors are still
// two words.
TEST_F(StoreTest, SharedWordsCountByRarityAndNeverByCollision) {
  TextEmbedder same;
  same.model_id = "same";
  same.dimensions = 4;
  same.with_lexical = true;
  same.embed_many = [](std::span<const std::string_view> texts) {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0, 0});
  };
  reopen(same);
  const auto folded = [](const char* word) { return lexical_sparse_embedding(word).at(0); };
  ASSERT_EQ(folded("chain").index, folded("cache").index);
  ASSERT_EQ(folded("chain").weight, folded("cache").weight);
  struct Case {
    std::vector<std::string> texts;
    std::string query;
    std::size_t first;
  };
  const Case cases[] = {
      // "install" is in four texts of five, "tokens" in one; the longer text
      // holding the rare word still comes first.
      {{"install the package", "install the tarball", "install from git", "install scripts run",
        "tokens for automation systems"},
       "install tokens",
       4},
      {{"chain guide", "cache guide", "other words"}, "cache", 1},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const std::string ns = "case" + std::to_string(c);
    std::vector<NewDocument> docs;
    for (std::size_t i = 0; i < cases[c].texts.size(); ++i) {
      docs.push_back({std::to_string(i), cases[c].texts[i], nullptr, {1, 0, 0, 0}});
    }
    ASSERT_TRUE(store_->add_documents(ns, std::move(docs)).ok());
    auto hits = store_->search_text(ns, cases[c].query, 2, {});
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, std::to_string(cases[c].first)) << cases[c].query;
    EXPECT_GT((*hits)[0].score, (*hits)[1].score) << cases[c].query;
  }
}

// Enough documents for several search chunks; the model's score alone
// (lexical weight 0) against the brute-force cosine about the mean.
TEST_F(StoreTest, QuantisedVectorsRankAsTheFloatOnes) {
  constexpr std::size_t kDocs = 9000, kDims = 64, kTop = 10;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<NewDocument> docs;
  std::vector<std::vector<float>> unit;
  std::vector<double> mean(kDims, 0.0);
  for (std::size_t i = 0; i < kDocs; ++i) {
    std::vector<float> v(kDims);
    for (auto& f : v) f = normal(rng);
    std::vector<float> u = v;
    const double norm = std::sqrt(dot(v, v));
    for (std::size_t j = 0; j < kDims; ++j) {
      u[j] = static_cast<float>(v[j] / norm);
      mean[j] += u[j] / static_cast<double>(kDocs);
    }
    unit.push_back(std::move(u));
    docs.push_back({"d" + std::to_string(i), "text " + std::to_string(i), nullptr, std::move(v)});
  }
  auto centred = [&](const std::vector<float>& u) {
    std::vector<float> c(kDims);
    for (std::size_t j = 0; j < kDims; ++j) c[j] = static_cast<float>(u[j] - mean[j]);
    return c;
  };
  const std::vector<std::string> queries = {"violin maple", "river stone lamp", "storm", "glass tiger salt"};
  // Brute force: every document's score per query.
  std::vector<std::vector<double>> truth;
  for (const auto& query : queries) {
    auto q = lexical_embedding(query, kDims);
    const auto qc = centred(q);
    std::vector<double> scores;
    for (const auto& u : unit) {
      const auto d = centred(u);
      scores.push_back(dot(qc, d) / std::sqrt(dot(qc, qc) * dot(d, d)));
    }
    truth.push_back(std::move(scores));
  }
  for (const bool quantised : {false, true}) {
    SCOPED_TRACE(quantised ? "quantised" : "float32");
    auto calls = std::make_shared<std::size_t>(0);
    auto model = counting_model("m", calls, Fusion{Fusion::Kind::Weighted, 0.0f, 60});
    model.quantise_vectors = quantised;
    store_.reset();
    fs::remove_all(dir_);
    reopen(model);
    ASSERT_TRUE(store_->add_documents("ns", docs).ok());
    std::vector<std::vector<SearchHit>> before;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto hits = store_->search_text("ns", queries[q], kTop, {});
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), kTop);
      std::vector<std::size_t> order(kDocs);
      for (std::size_t i = 0; i < kDocs; ++i) order[i] = i;
      std::partial_sort(order.begin(), order.begin() + kTop, order.end(),
                        [&](std::size_t a, std::size_t b) { return truth[q][a] > truth[q][b]; });
      std::size_t shared = 0;
      for (std::size_t k = 0; k < kTop; ++k) {
        const std::size_t row = std::stoul((*hits)[k].id.substr(1));
        // Each component is off by at most 1/254 of the vector's largest.
        EXPECT_NEAR((*hits)[k].score, truth[q][row], quantised ? 0.02 : 1e-4) << queries[q] << " #" << k;
        if (!quantised) {
          EXPECT_EQ(row, order[k]) << queries[q] << " #" << k;
        }
        for (std::size_t m = 0; m < kTop; ++m) shared += order[m] == row;
      }
      EXPECT_GE(shared, quantised ? kTop - 3 : kTop) << queries[q];
      before.push_back(std::move(hits).value());
    }
    // The caller's vector comes back as given, also after a restart, and the
    // reloaded store ranks exactly as before.
    reopen(model);
    for (const std::size_t row : {std::size_t{0}, kDocs / 2, kDocs - 1}) {
      auto got = store_->get_document("ns", docs[row].id);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->vector, docs[row].vector);
    }
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto hits = store_->search_text("ns", queries[q], kTop, {});
      ASSERT_TRUE(hits.ok());
      ASSERT_EQ(hits->size(), kTop);
      for (std::size_t k = 0; k < kTop; ++k) {
        EXPECT_EQ((*hits)[k].id, before[q][k].id);
        EXPECT_EQ((*hits)[k].score, before[q][k].score);
      }
    }
    auto stats = store_->stats("ns");
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->vector_bytes, kDocs * (quantised ? kDims + sizeof(float) : kDims * sizeof(float)));
  }
}

// The distinct pages of the first `n` hits, in order.
std::vector<std::string> first_pages(const std::vector<SearchHit>& hits, std::size_t n = 3) {
  std::vector<std::string> pages;
  for (const auto& h : hits) {
    const std::string page = h.metadata["page"].get<std::string>();
    if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    if (pages.size() == n) break;
  }
  return pages;
}

// Without the model (the embedder's lexical-only fallback), a word that only
// one page holds finds that page: sixty pages of words that many pages
// share, three pairs each, one pair of every page holding a word of its own. In 384 folded dimensions every such word shares its dimension with
// common words of other pages.
TEST_F(StoreTest, LexicalOnlyFindsThePageOfItsRareWord) {
  std::mt19937 rng(11);
  auto made_up = [&](int letters) {
    std::string word;
    for (int c = 0; c < letters; ++c) word += static_cast<char>('a' + rng() % 26);
    return word;
  };
  // As many distinct words as a real manual's pages share.
  std::vector<std::string> common;
  for (int w = 0; w < 400; ++w) common.push_back(made_up(6));
  std::vector<NewDocument> docs;
  std::vector<std::string> rare;
  for (int p = 0; p < 60; ++p) {
    const std::string word = made_up(9);
    rare.push_back(word);
    for (int k = 0; k < 3; ++k) {
      std::string t = "Q: How do I";
      for (int w = 0; w < 14; ++w) t += " " + common[rng() % common.size()];
      if (k == 1) t += " with " + word;
      t += "?\nA: The";
      for (int w = 0; w < 20; ++w) t += " " + common[rng() % common.size()];
      docs.push_back(doc("p" + std::to_string(p) + "-" + std::to_string(k), t, {{"page", "page" + std::to_string(p)}}));
    }
  }
  ASSERT_TRUE(store_->add_documents("ns", std::move(docs)).ok());
  int found = 0;
  std::string missed;
  for (int p = 0; p < 60; ++p) {
    auto hits = store_->search_text("ns", rare[p], 20, {});
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    const auto pages = first_pages(*hits);
    if (std::find(pages.begin(), pages.end(), "page" + std::to_string(p)) != pages.end()) {
      ++found;
    } else {
      missed += " " + rare[p];
    }
  }
  EXPECT_EQ(found, 60) << "missed:" << missed;
}

// A long query costs what a question does: only its leading words count, and
// of them at most a few chunks reach the model. Counted with the sentence
// encoder (chunks it embedded) and with a model that records the texts it
// is given.
TEST_F(StoreTest, ALongQueryIsCutToItsLeadingPart) {
  auto given = std::make_shared<std::vector<std::size_t>>();
  TextEmbedder recording;
  recording.model_id = "recording";
  recording.dimensions = 64;
  recording.with_lexical = true;
  recording.embed_many = [given](std::span<const std::string_view> texts) {
    std::vector<std::vector<float>> out;
    for (auto t : texts) {
      given->push_back(t.size());
      out.push_back(lexical_embedding(t, 64));
    }
    return out;
  };
  struct Case {
    std::string name;
    TextEmbedder model;
  };
  const Case models[] = {{"recording", recording},
                         {"sentence encoder", sentence_text_embedder(testing::test_encoder())},
                         {"lexical", lexical_text_embedder()}};
  std::string filler;
  while (filler.size() < (1u << 20)) filler += "the central bank raised interest rates again; ";
  struct Query {
    std::string text;
    bool cut;
    std::size_t chunks;  // with the sentence encoder
  };
  const Query queries[] = {
      {"violin maple", false, 1},
      {"violin maple " + filler.substr(0, 400), false, 1},
      {"violin maple " + filler.substr(0, 8 << 10), true, kQueryChunks},
      {"violin maple " + filler, true, kQueryChunks},
      // No word for a megabyte: the byte bound cuts it.
      {"violin maple " + std::string(1u << 20, '-'), true, kQueryChunks},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    store_.reset();
    fs::remove_all(dir_);
    reopen(m.model);
    std::vector<NewDocument> docs;
    for (const std::string t : {"violin maple bow", "river stone lamp", "the central bank raised rates"}) {
      docs.push_back({t.substr(0, t.find(' ')), t, nullptr, m.model.embed(t)});
    }
    ASSERT_TRUE(store_->add_documents("ns", std::move(docs)).ok());
    for (const auto& q : queries) {
      given->clear();
      QueryWork work;
      auto hits = store_->search_text("ns", q.text, 3, {}, &work);
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ(work.cut, q.cut) << q.text.size();
      // Words and word pairs of at most kQueryWords words.
      EXPECT_LE(work.terms_taken, 2 * kQueryWords - 1) << q.text.size();
      EXPECT_GE(work.terms_taken, std::size_t{3}) << q.text.size();
      if (m.name == "recording") {
        ASSERT_EQ(given->size(), 1u);
        EXPECT_LE(given->front(), kQueryBytes) << q.text.size();
        EXPECT_EQ(given->front() == q.text.size(), !q.cut) << q.text.size();
      } else if (m.name == "lexical") {
        EXPECT_EQ(work.chunks_embedded, 0u);
      } else {
        EXPECT_EQ(work.chunks_embedded, q.chunks) << q.text.size();
      }
      if (q.text.size() < 20) {
        EXPECT_EQ((*hits)[0].id, "violin");
      }
    }
  }
}

// Pages rank as pages: by their best pairs, not by how many pairs they
// have; a question's function words ("how can I") do not pull the pages
// whose pairs are phrased alike; and the answer gives each page a few of its
// best pairs, so a page of many pairs does not fill it. With the sentence
// encoder and without (lexical only), each question's page first.
TEST_F(StoreTest, PagesRankByTheirBestPairsNotTheirCount) {
  struct Pair {
    std::string page, text;
    std::string book = "manual";
  };
  std::vector<Pair> pairs;
  // A page that talks about everything: thirty pairs that share the
  // manual's words with every question.
  const char* topics[] = {"install", "publish", "version", "config", "scripts", "cache"};
  for (int i = 0; i < 30; ++i) {
    const std::string t = topics[i % 6];
    pairs.push_back({"developers", "Q: What does developers say about " + t + "? A: You " + t +
                                       " a package with npm; see the " + t + " command for the dependencies."});
  }
  // A page whose one pair is phrased as the questions are.
  pairs.push_back({"registry", "Q: Registry: How can I keep my package out of the public registry? A: Set private to true."});
  pairs.push_back({"npm-fund", "Q: What does fund say? A: npm fund lists the funding links that maintainers of your dependencies give, so you can sponsor them."});
  pairs.push_back({"npm-fund", "Q: Which output? A: Each dependency with its funding URL."});
  pairs.push_back({"npm-uninstall", "Q: What does uninstall do? A: It removes a package from node_modules and from the dependencies of package.json."});
  pairs.push_back({"npm-cache", "Q: What does cache clean do? A: It clears the folder of cached package tarballs."});
  // The same page name in another book is another page.
  pairs.push_back({"npm-cache", "Q: What is kept? A: Tarballs of every package fetched, by integrity.", "other"});
  struct Question {
    std::string text, page;
  };
  const Question questions[] = {
      {"How can I sponsor the maintainers of my dependencies?", "npm-fund"},
      {"How do I remove a package from node_modules?", "npm-uninstall"},
      {"How can I clean the cache of package tarballs?", "npm-cache"},
  };
  for (const bool encoder : {false, true}) {
    SCOPED_TRACE(encoder ? "sentence encoder" : "lexical only");
    store_.reset();
    fs::remove_all(dir_);
    const TextEmbedder model = encoder ? sentence_text_embedder(testing::test_encoder()) : lexical_text_embedder();
    reopen(model);
    std::vector<NewDocument> docs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      docs.push_back({"p" + std::to_string(i), pairs[i].text, {{"book", pairs[i].book}, {"page", pairs[i].page}},
                      model.embed(pairs[i].text)});
    }
    ASSERT_TRUE(store_->add_documents("ns", std::move(docs)).ok());
    for (const auto& q : questions) {
      auto hits = store_->search_text("ns", q.text, 10, {});
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ((*hits)[0].metadata["page"], q.page) << q.text;
      // At most three pairs of a page, every hit with its page's score, and
      // pages best first.
      std::map<std::string, int> per_page;
      for (std::size_t k = 0; k < hits->size(); ++k) {
        const auto& h = (*hits)[k];
        const std::string key = h.metadata["book"].get<std::string>() + "/" + h.metadata["page"].get<std::string>();
        EXPECT_LE(++per_page[key], 3) << q.text << " " << key;
        if (k > 0) {
          EXPECT_LE(h.score, (*hits)[k - 1].score) << q.text << " #" << k;
        }
      }
      EXPECT_GE(per_page.size(), 4u) << q.text;
    }
    // Filters hold: only the other book's page.
    auto filtered = store_->search_text("ns", "How can I clean the cache of package tarballs?", 10, {{"book", "other"}});
    ASSERT_TRUE(filtered.ok());
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ((*filtered)[0].metadata["book"], "other");
  }
}

}  // namespace
}  // namespace orvo::peers
