// Test-only: an EmbedderStore in a fresh temporary directory, reopened at
// will to show what survives a restart, and small vector helpers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/sentence_encoder.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers::testing {

inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

#ifdef ORVO_TEST_MODEL_DIR
// The sentence encoder of this machine's cache (tests run with a home of
// their own, where none is fetched); loaded once per test program.
inline std::shared_ptr<const SentenceEncoder> test_encoder() {
  static const std::shared_ptr<const SentenceEncoder> loaded = [] {
    auto e = SentenceEncoder::load(ORVO_TEST_MODEL_DIR);
    if (!e.ok()) {
      std::cerr << "no sentence encoder in " << ORVO_TEST_MODEL_DIR << " (" << e.error()
                << "); scripts/install-deps.sh fetches it\n";
      std::abort();
    }
    return std::shared_ptr<const SentenceEncoder>(std::move(e).value());
  }();
  return loaded;
}
#endif

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo_embedder_store_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen(TextEmbedder embedder = lexical_text_embedder()) {
    store_.reset();
    auto s = EmbedderStore::open(dir_, std::move(embedder));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    store_ = std::move(s).value();
  }
  static NewDocument doc(std::string id, std::string text, core::json::Value metadata = nullptr) {
    NewDocument d{std::move(id), std::move(text), std::move(metadata), {}};
    d.vector = lexical_embedding(d.text);
    return d;
  }
  std::filesystem::path dir_;
  std::unique_ptr<EmbedderStore> store_;
};

}  // namespace orvo::peers::testing
