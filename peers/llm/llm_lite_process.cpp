/*
 * Spawns the child with port 0, waits up to ten seconds for the first line it prints, and turns
 * the port found there into loopback URLs.
 */
#include "peers/llm/llm_lite_process.hpp"

#include <charconv>
#include <chrono>

namespace orvo::peers {

core::Result<std::unique_ptr<LlmLiteProcess>, std::string> LlmLiteProcess::start(
    const std::string& binary, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {binary, "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  core::ChildOutput output;
  output.capture_stdout = true;
  auto child = core::ChildProcess::spawn(args, {}, output);
  if (!child.ok()) return core::Err{"cannot start " + binary + ": " + child.error().to_string()};

  // The first line on its standard output is the bound port.
  auto line = child->read_line(std::chrono::seconds(10));
  const std::string text = line.ok() ? *line : std::string();
  // The number must fill the whole line: "8080" passes, while "8080 ready" stops short of the end
  // and is refused. Zero and values above 65535 are refused here, so the later cast to 16 bits
  // cannot wrap.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!line.ok() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return core::Err{"orvo_llm_lite printed no port (got \"" + text + "\")"};
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<LlmLiteProcess>(
      new LlmLiteProcess(std::move(child).value(), static_cast<std::uint16_t>(port)));
}

std::string LlmLiteProcess::base_url(const std::string& base_path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + base_path;
}

}  // namespace orvo::peers
