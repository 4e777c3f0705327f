// Test-only: an EmbedderStore in a fresh temporary directory, reopened at
// will to show what survives a restart, and small vector helpers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers::testing {

inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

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
  void reopen() {
    store_.reset();
    auto s = EmbedderStore::open(dir_);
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
