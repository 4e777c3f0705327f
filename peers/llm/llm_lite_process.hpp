// LlmLiteProcess: a running orvo_llm_lite child for tests and benchmarks.
// Starts the binary with an argument vector, reads the port it prints, and
// stops it (SIGTERM, then reaps it) when the object goes. One owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/process/run.hpp"

namespace orvo::peers {

class LlmLiteProcess {
 public:
  // `binary` is the path of orvo_llm_lite; `extra_args` follow "--port 0".
  static core::Result<std::unique_ptr<LlmLiteProcess>, std::string> start(
      const std::string& binary, const std::vector<std::string>& extra_args = {});
  LlmLiteProcess(const LlmLiteProcess&) = delete;
  LlmLiteProcess& operator=(const LlmLiteProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `base_path`.
  std::string base_url(const std::string& base_path = "/v1") const;

 private:
  LlmLiteProcess(core::ChildProcess child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  core::ChildProcess child_;  // stopped (SIGTERM, then reaped) when this goes
  std::uint16_t port_;
};

}  // namespace orvo::peers
