// LlmLiteProcess: a running orvo_llm_lite child for tests and benchmarks.
// Starts the binary with an argument vector, reads the port it prints, and
// stops it (SIGTERM, then reaps it) when the object goes. One owner thread.
// Header-only, so that tests of any folder can start the stand-in.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"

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

inline core::Result<std::unique_ptr<LlmLiteProcess>, std::string> LlmLiteProcess::start(
    const std::string& binary, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {binary, "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  core::ChildOutput output;
  output.capture_stdout = true;
  auto child = core::ChildProcess::spawn(args, core::testing::hermetic(), output);
  if (!child.ok()) return core::Err{"cannot start " + binary + ": " + child.error().to_string()};

  // The first line on its standard output is the bound port.
  auto line = child->read_line(std::chrono::seconds(10));
  const std::string text = line.ok() ? *line : std::string();
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!line.ok() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return core::Err{"orvo_llm_lite printed no port (got \"" + text + "\")"};
  }
  return std::unique_ptr<LlmLiteProcess>(
      new LlmLiteProcess(std::move(child).value(), static_cast<std::uint16_t>(port)));
}

inline std::string LlmLiteProcess::base_url(const std::string& base_path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + base_path;
}

}  // namespace orvo::peers
