// A running orvo_llm_lite that the AI client of this process is pointed at
// through the environment (the GROQ provider, the other providers' keys
// cleared), for tests; both undone when the object goes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/test_support.hpp"
#include "core/base/result.hpp"
#include "peers/llm/llm_lite_process.hpp"

namespace orvo::peers {

class LlmLiteEnv {
 public:
  // `extra_args` follow "--base-path /openai/v1".
  static core::Result<std::unique_ptr<LlmLiteEnv>, std::string> start(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args = {"--base-path", "/openai/v1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto llm = LlmLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_llm_lite", args);
    if (!llm.ok()) return core::Err{llm.error()};
    std::unique_ptr<LlmLiteEnv> env(new LlmLiteEnv(std::move(llm).value()));
    env->env_.emplace_back("GROQ_API_KEY", "offline-test-key");
    env->env_.emplace_back("GROQ_BASE_URL", env->llm_->base_url("/openai/v1"));
    for (const char* other : {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY"}) {
      env->env_.emplace_back(other, std::nullopt);
    }
    return env;
  }
  ~LlmLiteEnv() {
    env_.clear();
    llm_.reset();
  }
  LlmLiteEnv(const LlmLiteEnv&) = delete;
  LlmLiteEnv& operator=(const LlmLiteEnv&) = delete;

 private:
  explicit LlmLiteEnv(std::unique_ptr<LlmLiteProcess> llm) : llm_(std::move(llm)) {}
  std::unique_ptr<LlmLiteProcess> llm_;
  std::deque<ai::testing::ScopedEnv> env_;
};

}  // namespace orvo::peers
