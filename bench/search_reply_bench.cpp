// Reading the embedder's answer to "search" as search.query does: the whole
// answer text to the search results, beside the same through the tree and
// the JSON library's own tree reader given the same text (the peer: no
// strict checks, no records); and the request text of that search written.
// The answer (bench/testdata/search_reply.json) was recorded from
// orvo_embedder_lite with the sentence encoder, 10,000 documents, top_k 20.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/fs/atomic_write.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "library/vectorsdk/vector_store.hpp"
#include "openrpc/transport.hpp"

namespace {

using namespace orvo;

const std::string& reply() {
  static const std::string text =
      core::read_file(std::string(ORVO_SOURCE_DIR) + "/bench/testdata/search_reply.json").value_or(std::string{});
  return text;
}

// Times `read` (the answer text to search results) after the UTF-8 check
// every answer gets first.
template <class Read>
void time_reading(benchmark::State& state, Read read) {
  const std::string& text = reply();
  for (auto _ : state) {
    if (core::find_utf8_fault(text)) state.SkipWithError("invalid UTF-8");
    auto results = read(text);
    if (!results.ok()) {
      state.SkipWithError("the recorded answer does not read");
      break;
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// As shipped: tree-less for the common form.
void BM_SearchReplyToResults(benchmark::State& state) {
  if (!library::read_common_search_reply(reply())) state.SkipWithError("the recorded answer takes the tree");
  time_reading(state, [](std::string_view text) { return library::search_results_from_reply(text); });
}
BENCHMARK(BM_SearchReplyToResults)->Unit(benchmark::kMicrosecond);

// The same through the tree: envelope, result record, hits mapped.
void BM_SearchReplyToResultsByTree(benchmark::State& state) {
  time_reading(state, [](std::string_view text) -> core::Result<std::vector<library::SearchResult>, int> {
    auto out = embedder_sdk::parse_search_response(text);
    if (!out.ok() || !out->hits) return core::Err{0};
    return library::map_search_hits(std::move(*out->hits));
  });
}
BENCHMARK(BM_SearchReplyToResultsByTree)->Unit(benchmark::kMicrosecond);

// The envelope alone to a tree (strict reader).
void BM_SearchReplyEnvelopeTree(benchmark::State& state) {
  const std::string& text = reply();
  for (auto _ : state) {
    auto v = openrpc::parse_rpc_response(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SearchReplyEnvelopeTree)->Unit(benchmark::kMicrosecond);

// The peer: the JSON library's own reader, the same text to the same tree type.
void BM_SearchReplyLibraryParse(benchmark::State& state) {
  const std::string& text = reply();
  for (auto _ : state) {
    auto v = core::json::Value::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SearchReplyLibraryParse)->Unit(benchmark::kMicrosecond);

// The other end of the exchange: the request text of the same search as the
// call writes it (params record, then the envelope), beside the bare copy of
// a request text of the same length (the floor).
void BM_SearchRequestText(benchmark::State& state) {
  const embedder_sdk::SearchParams params{"how do I tune the kalo mire starter", 20, "bench", true, {}};
  for (auto _ : state) {
    auto text = openrpc::serialize_rpc_request("search", params.to_json(), 1);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SearchRequestText)->Unit(benchmark::kMicrosecond);

void BM_SearchRequestCopyFloor(benchmark::State& state) {
  const embedder_sdk::SearchParams params{"how do I tune the kalo mire starter", 20, "bench", true, {}};
  const std::string written = openrpc::serialize_rpc_request("search", params.to_json(), 1).value();
  for (auto _ : state) {
    std::string text = written;
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SearchRequestCopyFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
