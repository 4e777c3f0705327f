// Chat calls through the AI client against our own orvo_llm_lite.
//
// BM_ChatCalls20Threads: 1,000 calls from 20 threads against a peer that
// waits a fixed 50 ms per answer; reports calls per second and the median
// client overhead per call, i.e. the call's wall time minus the 50 ms the
// peer spends waiting (what is left is request building, connection setup,
// transfer, the peer's own handling and reply reading).
// BM_ClientWorkOnly: the client's CPU work per call without any I/O
// (request body, strict reply reading, reply text).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ai/chat.hpp"
#include "ai/chat_request.hpp"
#include "ai/https_client.hpp"
#include "peers/llm/llm_lite_process.hpp"

namespace {

using namespace orvo;

constexpr int kThreads = 20;
constexpr int kCalls = 1000;
constexpr auto kPeerDelay = std::chrono::milliseconds(50);

std::vector<ai::ChatMessage> sample_messages() {
  return {ai::ChatMessage::system("Answer from the context. The pump moves 40 litres per minute."),
          ai::ChatMessage::user("How many litres per minute does the pump move?")};
}

void BM_ChatCalls20Threads(benchmark::State& state) {
  ai::https_global_init();
  auto peer = peers::LlmLiteProcess::start(ORVO_BIN_DIR "/orvo_llm_lite", {"--delay-ms", "50"});
  if (!peer.ok()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  ai::AiClient client;
  ai::ProviderConfig groq;
  groq.api_key = "bench-key";
  groq.base_url = peer.value()->base_url("/v1");
  groq.timeout_secs = 30;
  groq.provider = ai::Provider::Groq;
  client.set_config(groq);
  const auto messages = sample_messages();

  for (auto _ : state) {
    std::vector<double> call_ms(kCalls, 0.0);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = next.fetch_add(1); i < kCalls; i = next.fetch_add(1)) {
          const auto t0 = std::chrono::steady_clock::now();
          auto r = ai::chat_default_model(client, messages);
          const auto t1 = std::chrono::steady_clock::now();
          if (!r.ok()) failures.fetch_add(1);
          call_ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        }
      });
    }
    for (auto& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failures.load() > 0) {
      state.SkipWithError("some calls failed");
      return;
    }
    std::sort(call_ms.begin(), call_ms.end());
    const double median = call_ms[call_ms.size() / 2];
    const double p99 = call_ms[call_ms.size() * 99 / 100];
    state.counters["calls_per_s"] = kCalls / seconds;
    state.counters["median_call_ms"] = median;
    state.counters["p99_call_ms"] = p99;
    state.counters["median_overhead_ms"] = median - std::chrono::duration<double, std::milli>(kPeerDelay).count();
  }
}
BENCHMARK(BM_ChatCalls20Threads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientWorkOnly(benchmark::State& state) {
  const std::string reply =
      R"({"id":"chatcmpl-lite-1","object":"chat.completion","created":1700000000,"model":"llama-3.3-70b-versatile",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"The pump moves 40 litres per minute."},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":9,"total_tokens":39}})";
  const auto messages = sample_messages();
  for (auto _ : state) {
    ai::ChatRequest request;
    request.model = "llama-3.3-70b-versatile";
    request.messages = messages;
    request.stream = false;
    auto body = ai::chat_request_body(request);
    auto parsed = ai::read_chat_completion_response(reply);
    auto text = ai::reply_text(parsed.value());
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ClientWorkOnly);

}  // namespace
