// Test support for the web routes: the sample library, the router of
// these routes, and our stand-ins (embedder, LLM provider) on temporary sockets and ports.
//
// One test thread owns a fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/test_support.hpp"
#include "core/json/json.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/books/book_list.hpp"
#include "library/doctree/test_dir.hpp"
#include "peers/llm/llm_lite_process.hpp"
#include "server/run_server.hpp"
#include "server/web/web_routes.hpp"
#include "server/web/web_sample_library.hpp"

namespace orvo::server::testing {

namespace fs = std::filesystem;
using core::json::Value;

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // No provider key from the machine's environment reaches the AI client.
    for (const char* key : {"GROQ_API_KEY", "OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY"})
      env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>(key, std::nullopt));
    root_ = tmp_.path() / "books";
    ASSERT_TRUE(write_sample_library(tmp_.path(), library_));
    library::rebuild_book_list(root_);
    library::publish_library_names({{library_, "The Library"}});

    app_.libraries_dir = root_;
    app_.embedder_url = "unix://" + (tmp_.path() / "no_embedder.sock").string();
    build();
  }

  // The router over the current AppState.
  void build() {
    auto router = build_router(std::make_shared<const AppState>(app_), "/nowhere/proc.sock", {web_routes_registrar()});
    ASSERT_TRUE(router.ok()) << router.error();
    router_ = std::move(router).value();
  }

  // Starts our embedder stand-in and points the routes at it.
  void start_embedder() {
    embedder_.emplace(ORVO_BIN_DIR, tmp_.path() / "e.sock", tmp_.path() / "edata");
    ASSERT_TRUE(embedder_->running());
    app_.embedder_url = embedder_->url();
    build();
  }

  // Starts our LLM stand-in and gives the AI client a key for it; without
  // this no provider is configured.
  void start_llm() {
    auto llm = peers::LlmLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_llm_lite");
    ASSERT_TRUE(llm.ok()) << llm.error();
    llm_ = std::move(llm).value();
    env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("GROQ_API_KEY", "test-key"));
    env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("GROQ_BASE_URL", llm_->base_url("/v1")));
  }

  core::http::Response call(const std::string& method, const std::string& target, std::string body = {},
                            std::optional<std::string> content_type = std::nullopt) const {
    core::http::Request r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    if (content_type) r.headers.push_back({"content-type", *content_type});
    return router_->handle(r);
  }
  Value call_json(const std::string& method, const std::string& target, std::string body = {},
                  std::optional<std::string> content_type = std::nullopt) const {
    auto r = call(method, target, std::move(body), std::move(content_type));
    auto v = core::json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.status << " " << r.body;
    return v.ok() ? *v : Value();
  }

  library::testing::TempDir tmp_;
  fs::path root_;
  // Process-wide tables (book list, indexed libraries) outlive a test: a
  // library name of its own per test.
  std::string library_ = "lib_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  AppState app_;
  std::shared_ptr<const Router> router_;
  std::optional<embedder_sdk::LitePeerProcess> embedder_;
  std::unique_ptr<peers::LlmLiteProcess> llm_;
  std::vector<std::unique_ptr<ai::testing::ScopedEnv>> env_;
};

}  // namespace orvo::server::testing
