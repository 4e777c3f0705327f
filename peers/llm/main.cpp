// orvo_llm_lite: the offline stand-in provider (see peers/llm/llm_lite.hpp).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "core/http/server.hpp"
#include "core/process/stop_signals.hpp"
#include "peers/llm/llm_lite.hpp"

// Parses the options, starts the server, prints the port, then sleeps until a stop signal. The
// exit code is 0 after a signal and 1 when the server cannot listen.
int main(int argc, char** argv) {
  CLI::App app{
      "orvo_llm_lite: a small OpenAI-compatible LLM provider of our own, for end-to-end tests and for "
      "running the whole system offline. It serves POST <base>/chat/completions and POST "
      "<base>/audio/transcriptions on a loopback TCP port and answers deterministically from the prompt's "
      "own text (Q&A extraction prompts get question/answer pairs covering every section of the document, "
      "each section under one category; the transcription clean-up gets the transcript back; other prompts a "
      "short extractive answer; transcriptions a fixed text). It is not a "
      "language model. On start it prints the bound port on standard output; SIGTERM or Ctrl+C stops it. "
      "Point a provider at it with e.g. GROQ_BASE_URL=http://127.0.0.1:<port>/v1."};
  // CLI11 wraps "-1" into an unsigned option; only plain digits are numbers here.
  const CLI::Validator digits_only(
      [](std::string& v) {
        // The empty string, "-1", "+5" and "1.5" are all refused. An empty result means accepted,
        // any other text is the error shown.
        const bool ok = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        return ok ? std::string() : std::string("must be a non-negative whole number");
      },
      "DIGITS");
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string base_path = "/v1";
  unsigned delay_ms = 0;
  app.add_option("--host", host, "Loopback address to listen on: 127.0.0.1, ::1 or localhost")
      ->capture_default_str()
      ->check(CLI::IsMember({"127.0.0.1", "::1", "localhost"}));
  // 70000 consists of digits but fails the range, which keeps the value within 16 bits.
  app.add_option("--port", port, "TCP port; 0 picks a free one")
      ->capture_default_str()
      ->check(digits_only)
      ->check(CLI::Range(0, 65535));
  app.add_option("--base-path", base_path, "Base path of the API, e.g. /v1 or /openai/v1")->capture_default_str();
  // The upper limit is ten minutes.
  app.add_option("--delay-ms", delay_ms, "Fixed delay before every answer, in milliseconds")
      ->capture_default_str()
      ->check(digits_only)
      ->check(CLI::Range(0u, 600000u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; exit prints the help or the error and gives
    // the matching code.
    return app.exit(e);
  }

  // Set up before the port is printed, so that it is in place when a parent reads the port and
  // sends SIGTERM at once.
  const orvo::core::StopSignals stop_signals;

  orvo::peers::LlmLiteOptions options;
  options.base_path = base_path;
  options.delay = std::chrono::milliseconds(delay_ms);
  orvo::core::http::ServerOptions server_options;
  server_options.body_limit = 64ull * 1024 * 1024;  // transcription uploads carry whole audio files
  // The handler holds its own copy of options.
  auto server = orvo::core::http::Server::listen_tcp(
      host, port, [options](const orvo::core::http::Request& r) { return orvo::peers::handle_llm_request(r, options); },
      server_options);
  // The error goes to standard error, because standard output is reserved for the port.
  if (!server.ok()) {
    std::cerr << "Error: " << server.error().to_string() << "\n";
    return 1;
  }
  // LlmLiteProcess::start refuses a line with anything but the number. The flush of endl matters
  // too: output to a pipe is buffered, and the parent would wait in vain.
  std::cout << server.value()->port() << std::endl;

  stop_signals.wait();
  server.value()->stop();
  server.value()->wait();
  return 0;
}
