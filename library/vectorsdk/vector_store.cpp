/*
 * Carries the library's traffic with the embedder service: connecting, uploading documents and
 * vectors, searching, fetching vectors and recording page hashes. Calls run through the store's
 * blocking runtime, and large uploads and vector fetches put several of them in flight from
 * different threads. Search answers first go to a strict reader that builds no JSON tree; whatever
 * it declines is parsed in full, and both ways must give equal results. The document ids, texts
 * and metadata built at the end are what the search mapping takes apart again, so those two sides
 * have to change together.
 */
#include "library/vectorsdk/vector_store.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/time/now.hpp"
#include "embedder_sdk/embedder_client.hpp"

namespace orvo::library {

namespace json = core::json;
using embedder_sdk::SearchParams;

std::string VectorStoreError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::Json: return "JSON parsing error: " + text;
    case Kind::VectorStore: return "Vector store error: " + text;
    case Kind::Embedding: return "Embedding generation error: " + text;
    case Kind::Pca: return "PCA optimization error: " + text;
    case Kind::InvalidDimensions: return "Invalid vector dimensions: " + text;
    case Kind::CollectionNotFound: return "Collection not found: " + text;
  }
  // Reached only for a kind outside the listed values. The switch has no default, which lets a
  // compiler warn when a new kind has no case.
  return text;
}

// Gives out a store only after three steps in order: a runtime, a connected client, and a health
// answer that reports loaded models. Failures of the connection and of the health call both name
// the configured url.
core::Result<VectorStore, VectorStoreError> vector_store_connect(const VectorStoreConfig& config) {
  auto rt = embedder_sdk::BlockingRuntime::create();
  if (!rt.ok()) return core::Err{VectorStoreError::vector_store("Failed to create runtime: " + rt.error().to_string())};
  const std::string socket = embedder_sdk::socket_path_from_url(config.url);
  auto unavailable = [&](const RpcClientError& e) {
    return VectorStoreError::vector_store("Orvo Embedder not available at " + config.url + ": " + e.to_string());
  };
  std::optional<std::chrono::milliseconds> timeout;
  // A configured value of zero is handed on as no time-out given, not as a wait of zero
  // milliseconds.
  if (config.timeout_ms > 0) timeout = std::chrono::milliseconds(config.timeout_ms);
  auto client = rt->block_on([&] { return embedder_sdk::EmbedderSdkClient::connect(socket, timeout); });
  if (!client.ok()) return core::Err{unavailable(client.error())};
  auto health = rt->block_on([&] { return embedder_sdk::rpc_call_health(client.value()); });
  if (!health.ok()) return core::Err{unavailable(health.error())};
  // An answer without this member counts as no models loaded, so the connection is refused instead
  // of failing at the first embedding.
  if (!health->models_loaded.value_or(false)) {
    return core::Err{VectorStoreError::vector_store("Orvo Embedder has no models loaded")};
  }
  return VectorStore(rt.value(), std::move(client).value(), config.library);
}

// True means this call made the namespace. False covers one that was there before, however the
// service reports it, and an answer that does not say, so calling this again for the same library
// is no error.
core::Result<bool, VectorStoreError> vector_store_create_namespace(const VectorStore& store) {
  auto r = store.runtime().block_on([&] {
    return embedder_sdk::rpc_call_namespace_create(store.client(), embedder_sdk::NamespaceCreateParams{store.library()});
  });
  if (r.ok()) return r->created.value_or(false);
  const std::string text = r.error().to_string();
  // The service may report an existing namespace as an error.
  if (text.find("already exists") != std::string::npos) return false;
  return core::Err{VectorStoreError::vector_store("Failed to create namespace: " + text)};
}

namespace {

// Whether some id is given twice: parts sent together may be stored in
// either order, and the later of two copies must win.
bool repeats_an_id(const std::vector<json::Value>& docs) {
  // The views point into the strings of docs, so this has to run before any document is moved into
  // a part. Documents without a string id cannot be compared and are skipped.
  std::unordered_set<std::string_view> seen;
  seen.reserve(docs.size());
  for (const auto& d : docs) {
    const auto id = d.find("id");
    if (id == d.end() || !id->is_string()) continue;
    if (!seen.insert(id->get_ref<const std::string&>()).second) return true;
  }
  return false;
}

}  // namespace

// Sends a small list as one call and a longer one in parts, adding their answers up to one. On
// failure the caller gets the first error in upload order and no counts; parts the embedder has
// already stored are not taken back, so an error does not mean that nothing was added.
core::Result<embedder_sdk::IndexAddOutput, RpcClientError> vector_store_add_documents(
    const VectorStore& store, std::vector<json::Value> docs) {
  using Answer = core::Result<embedder_sdk::IndexAddOutput, RpcClientError>;
  // Holds the store by reference and may run on several threads at once. That is sound only
  // because every part sent is waited for before the function returns.
  auto add = [&store](std::vector<json::Value> part) -> Answer {
    return store.runtime().block_on([&] {
      return embedder_sdk::rpc_call_index_add(store.client(),
                                              embedder_sdk::IndexAddParams{std::move(part), store.library()});
    });
  };
  if (docs.size() <= kMaxDocumentsPerUpload) return add(std::move(docs));
  // The embedder embeds every text of a call before it answers: parts keep
  // each call well inside the time-out that bounds it. Several parts are in
  // the embedder at once, so that it never waits between parts for this
  // side to read an answer and send again, and so that its pool has the
  // rows of several calls to spread (one part alone leaves cores idle as
  // its last rows finish).
  const std::size_t depth = repeats_an_id(docs) ? 1 : kUploadPartsInFlight;
  embedder_sdk::IndexAddOutput total;
  std::optional<RpcClientError> failure;
  // Runs on the calling thread alone, in the order the parts were sent, so it needs no lock. After
  // the first failure later answers are dropped. Two parts that report 3 and 2 added with totals
  // 110 and 105 give added 5 and total 110; a member that no part reports stays unset.
  auto account = [&](Answer answer) {
    if (failure) return;
    if (!answer.ok()) {
      failure = std::move(answer).error();
      return;
    }
    if (answer->added) total.added = total.added.value_or(0) + *answer->added;
    if (answer->namespace_) total.namespace_ = std::move(answer->namespace_);
    // Parts may end out of order; the namespace only grows meanwhile.
    if (answer->total) total.total = std::max(total.total.value_or(0), *answer->total);
  };
  // A future made by std::async with launch::async also waits in its destructor, so leaving early
  // by an exception still cannot let a thread outlive the store reference.
  std::deque<std::future<Answer>> in_flight;  // oldest first
  // Moving documents out leaves the size of docs unchanged, so the bounds stay right for the later
  // parts.
  for (std::size_t at = 0; at < docs.size() && !failure; at += kMaxDocumentsPerUpload) {
    const std::size_t end = std::min(docs.size(), at + kMaxDocumentsPerUpload);
    std::vector<json::Value> part(std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(at)),
                                  std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(end)));
    // With the limit reached, waits for the oldest part even if a younger one is done; this keeps
    // the accounting in upload order and caps the number of threads.
    if (in_flight.size() >= depth) {
      account(in_flight.front().get());
      in_flight.pop_front();
      // The part just cut is not sent once an earlier one has failed.
      if (failure) break;
    }
    // Stays without a result to wait for when depth is 1, which leads to the direct call further
    // down; the queue is then never filled.
    std::future<Answer> sent;
    if (depth > 1) {
      try {
        sent = std::async(std::launch::async, add, std::move(part));
      } catch (const std::system_error&) {
        // No thread to be had: this part goes the plain way below.
      }
    }
    if (!sent.valid()) {
      // One after the other: the parts before it are answered first.
      for (; !in_flight.empty(); in_flight.pop_front()) account(in_flight.front().get());
      // Skipped when one of the parts just waited for has failed.
      if (!failure) account(add(std::move(part)));
      continue;
    }
    in_flight.push_back(std::move(sent));
  }
  // Parts sent beside a failed one are still waited for.
  for (; !in_flight.empty(); in_flight.pop_front()) account(in_flight.front().get());
  if (failure) return core::Err{std::move(*failure)};
  return total;
}

// Returns the service's parsed answer and the client's own error unchanged, for callers that need
// more than the mapped results.
core::Result<embedder_sdk::SearchOutput, RpcClientError> vector_store_search_call(const VectorStore& store,
                                                                                  SearchParams params) {
  return store.runtime().block_on([&] { return embedder_sdk::rpc_call_search(store.client(), std::move(params)); });
}

core::Result<std::vector<SearchResult>, VectorStoreError> vector_store_search(const VectorStore& store,
                                                                              std::string_view query,
                                                                              std::uint64_t top_k,
                                                                              bool use_reranker) {
  SearchParams params;
  params.query = std::string(query);
  // The embedder reads a signed count; larger asks mean "all" either way.
  params.top_k = static_cast<std::int64_t>(std::min<std::uint64_t>(top_k, std::numeric_limits<std::int64_t>::max()));
  params.namespace_ = store.library();
  params.use_reranker = use_reranker;
  auto r = vector_store_search_results(store, std::move(params));
  if (!r.ok()) return core::Err{VectorStoreError::vector_store("Search failed: " + r.error().to_string())};
  return std::move(r).value();
}

// Fetches the answer as text instead of a parsed value, which is what gives the reader without a
// tree its chance.
core::Result<std::vector<SearchResult>, RpcClientError> vector_store_search_results(const VectorStore& store,
                                                                                    SearchParams params) {
  auto body = store.runtime().block_on([&] { return embedder_sdk::rpc_call_search_text(store.client().rpc(), params); });
  if (!body.ok()) return core::Err{std::move(body).error()};
  return search_results_from_reply(body.value());
}

// The quick reading has no errors of its own: when it declines, the full parse decides whether the
// body is a fault or just an unusual answer. An answer without hits is an empty result, not an
// error.
core::Result<std::vector<SearchResult>, RpcClientError> search_results_from_reply(std::string_view body) {
  if (auto common = read_common_search_reply(body)) return std::move(*common);
  auto out = embedder_sdk::parse_search_response(body);
  if (!out.ok()) return core::Err{std::move(out).error()};
  if (!out->hits) return std::vector<SearchResult>{};
  return map_search_hits(std::move(*out->hits));
}

namespace {

// Moved out: the hits are read once and dropped.
std::string take_string_member(json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

std::string string_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A count from a metadata member: 0 for a negative integer or a non-integer.
std::uint64_t count_of(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::uint64_t count_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? 0 : count_of(*it);
}

// Digits with an optional leading "+"; 0 for anything else or an overflow.
std::uint64_t parse_u64_or_zero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the maximum without computing it, as the product itself
    // could wrap. With v at 1844674407370955161, a next digit of 5 still fits, giving
    // 18446744073709551615, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty parts, so n separators always give n + 1 parts: "a::p::1::t::0" gives five, and an
// empty id gives one empty part.
std::vector<std::string_view> split_id(std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = id.find("::", start);
    if (at == std::string_view::npos) {
      parts.push_back(id.substr(start));
      return parts;
    }
    parts.push_back(id.substr(start, at - start));
    start = at + 2;
  }
}

// Maps one hit, preferring its metadata object and falling back to its id and text. It always
// returns a result, a default one if the hit is not an object, so results match the hits in number
// and order.
SearchResult map_one(json::Value& hit) {
  SearchResult r;
  if (!hit.is_object()) return r;
  if (auto s = hit.find("score"); s != hit.end() && s->is_number()) r.score = s->get<double>();
  if (auto md = hit.find("metadata"); md != hit.end() && md->is_object()) {
    SearchQa qa;
    qa.book = take_string_member(*md, "book");
    qa.page = take_string_member(*md, "page");
    qa.topic = take_string_member(*md, "topic");
    qa.question = take_string_member(*md, "question");
    qa.answer = take_string_member(*md, "answer");
    qa.page_number = count_member(*md, "page_number");
    qa.pair_index = count_member(*md, "pair_index");
    // Left unset when absent, so that a caller can tell a missing hash from an empty one.
    if (auto h = md->find("content_hash"); h != md->end() && h->is_string()) qa.content_hash = std::move(h->get_ref<std::string&>());
    r.qa = std::move(qa);
    return r;
  }
  const std::string id = string_member(hit, "id");
  const auto parts = split_id(id);
  // An id with any other number of parts cannot be assigned to fields; the result then carries its
  // score but no qa.
  if (parts.size() != 5) return r;
  SearchQa qa;
  qa.book = std::string(parts[0]);
  qa.page = std::string(parts[1]);
  qa.page_number = parse_u64_or_zero(parts[2]);
  qa.topic = std::string(parts[3]);
  qa.pair_index = parse_u64_or_zero(parts[4]);
  if (auto t = hit.find("text"); t != hit.end() && t->is_string()) {
    const std::string& text = t->get_ref<const std::string&>();
    std::string_view rest(text);
    if (rest.starts_with("Q: ")) {
      rest.remove_prefix(3);
      // Splits at the first answer marker, so later ones stay in the answer. For "Q: x\nA: y" the
      // rest is "x\nA: y" and the marker lies at 1, which gives question "x" and, 4 characters on,
      // answer "y".
      const std::size_t at = rest.find("\nA: ");
      if (at != std::string_view::npos) {
        qa.question = std::string(rest.substr(0, at));
        qa.answer = std::string(rest.substr(at + 4));
      } else {
        // Without an answer marker the whole text becomes the question, its "Q: " included, and
        // the answer stays empty.
        qa.question = text;
      }
    } else {
      qa.question = text;
    }
  }
  r.qa = std::move(qa);
  return r;
}

// The tree-less reading of the common answer. Every step that meets
// something else (a member it does not know or sees twice, a type map_one
// would read otherwise, an error member, a fault) gives up, and the tree
// reading answers instead, so results and fault texts stay the tree's.
class CommonReplyReader {
 public:
  explicit CommonReplyReader(std::string_view body) : c_(body) {}

  // Accepts the three members in any order, each exactly once. Results are collected locally, so
  // giving up halfway hands nothing partial to the caller.
  std::optional<std::vector<SearchResult>> read() {
    std::vector<SearchResult> results;
    bool jsonrpc = false, id = false, result = false;
    if (!c_.take('{')) return std::nullopt;
    do {
      if (!c_.string(key_) || !c_.take(':')) return std::nullopt;
      if (key() == "jsonrpc") {
        // The value is read only to get past it; what it says is not compared with anything.
        if (jsonrpc || !c_.string(scratch_)) return std::nullopt;
        jsonrpc = true;
      } else if (key() == "id") {
        // The id read_u64 takes.
        if (id || !c_.number(number_) || !number_.is_number_unsigned()) return std::nullopt;
        id = true;
      } else if (key() == "result") {
        if (result || !read_result(results)) return std::nullopt;
        result = true;
      } else {
        return std::nullopt;
      }
    } while (c_.take(','));
    // Text after the closing brace or a missing member also sends the body to the full parse.
    if (!c_.take('}') || !c_.at_end() || !jsonrpc || !id || !result) return std::nullopt;
    return results;
  }

 private:
  bool read_result(std::vector<SearchResult>& results) {
    bool hits = false, ns = false;
    if (!c_.take('{')) return false;
    do {
      if (!c_.string(key_) || !c_.take(':')) return false;
      if (key() == "hits") {
        if (hits || !read_hits(results)) return false;
        hits = true;
      } else if (key() == "namespace") {
        if (ns || !c_.string(scratch_)) return false;
        ns = true;
      } else {
        return false;
      }
    } while (c_.take(','));
    return c_.take('}') && hits;
  }

  bool read_hits(std::vector<SearchResult>& results) {
    if (!c_.take('[')) return false;
    // The loop below insists on at least one hit, so an empty list has to be accepted here.
    if (c_.take(']')) return true;
    do {
      if (!read_hit(results.emplace_back())) return false;
    } while (c_.take(','));
    return c_.take(']');
  }

  // A hit with its metadata object; its id and text are not read then.
  bool read_hit(SearchResult& r) {
    // One bit per member, so that a single number records which were seen and shows a repeat.
    enum : unsigned { kId = 1, kScore = 2, kText = 4, kMetadata = 8 };
    unsigned seen = 0;
    if (!c_.take('{')) return false;
    do {
      if (!c_.string(key_) || !c_.take(':')) return false;
      unsigned bit = 0;
      if (key() == "id" || key() == "text") {
        bit = key() == "id" ? kId : kText;
        if (!c_.string(scratch_)) return false;
      } else if (key() == "score") {
        bit = kScore;
        if (!c_.number(number_)) return false;
        r.score = number_.get<double>();
      } else if (key() == "metadata") {
        bit = kMetadata;
        if (!read_metadata(r.qa.emplace())) return false;
      } else {
        return false;
      }
      // A repeated member has overwritten its field by now, but giving up discards the whole
      // reading, so the value never reaches a caller.
      if (seen & bit) return false;
      seen |= bit;
    } while (c_.take(','));
    // A hit without metadata has to be read from its id and text, which were only skipped here, so
    // it is left to map_one.
    return c_.take('}') && (seen & kMetadata);
  }

  // Fills the fields straight from the text under the names map_one looks up. Bits 0 to 4 are
  // positions in kTexts, 5 and 6 the two counts and 7 the hash: "page" at position 2 sets the
  // value 4. A sixth text would collide with bit 5 unless the others move.
  bool read_metadata(SearchQa& qa) {
    struct Text {
      std::string_view name;
      std::string SearchQa::*member;
    };
    static constexpr Text kTexts[] = {{"answer", &SearchQa::answer}, {"book", &SearchQa::book},
                                      {"page", &SearchQa::page},     {"question", &SearchQa::question},
                                      {"topic", &SearchQa::topic}};
    unsigned seen = 0;
    if (!c_.take('{')) return false;
    // Empty metadata is valid and leaves the fields at their defaults, the same outcome as in
    // map_one.
    if (c_.take('}')) return true;
    do {
      if (!c_.string(key_) || !c_.take(':')) return false;
      unsigned bit = 0;
      if (key() == "page_number" || key() == "pair_index") {
        bit = key() == "page_number" ? 1u << 5 : 1u << 6;
        if (!c_.number(number_)) return false;
        (key() == "page_number" ? qa.page_number : qa.pair_index) = count_of(number_);
      } else if (key() == "content_hash") {
        bit = 1u << 7;
        if (!c_.string(qa.content_hash.emplace())) return false;
      } else {
        std::size_t i = 0;
        while (i < std::size(kTexts) && kTexts[i].name != key()) ++i;
        // map_one ignores names it does not know, so an unknown one costs only the quick reading,
        // not the result.
        if (i == std::size(kTexts)) return false;
        bit = 1u << i;
        if (!c_.string(qa.*kTexts[i].member)) return false;
      }
      if (seen & bit) return false;
      seen |= bit;
    } while (c_.take(','));
    return c_.take('}');
  }

  // A view of key_, valid until the next member name is read into it; a value must therefore never
  // be read into key_.
  std::string_view key() const { return key_; }

  json::TextCursor c_;
  std::string key_;
  // Takes the strings that are only skipped, and is reused so that each does not need a buffer of
  // its own.
  std::string scratch_;
  // Kept as a JSON value so that count_of and the conversion of the score treat a number just as
  // the tree reading does.
  json::Value number_;
};

}  // namespace

// An empty return means that the body was not of the common form, not that it is faulty; the
// caller must then parse it in full.
std::optional<std::vector<SearchResult>> read_common_search_reply(std::string_view body) {
  return CommonReplyReader(body).read();
}

// Takes the hits by value because map_one moves strings out of them.
std::vector<SearchResult> map_search_hits(std::vector<json::Value> hits) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(map_one(h));
  return out;
}

// Has three outcomes: the vector, an empty optional when there is none for this id, and an error
// for everything else. Callers must tell the last two apart, since only the error means the
// question went unanswered.
core::Result<std::optional<std::vector<float>>, VectorStoreError> vector_store_get_vector(const VectorStore& store,
                                                                                          std::string_view id) {
  auto r = store.runtime().block_on([&] {
    return embedder_sdk::rpc_call_vectors_get(store.client(),
                                              embedder_sdk::VectorsGetParams{std::string(id), store.library()});
  });
  if (!r.ok()) {
    const std::string text = r.error().to_string();
    // A missing vector is recognized by these words in the error text, so the check depends on how
    // the error is worded.
    if (text.find("not found") != std::string::npos) return std::optional<std::vector<float>>{};
    return core::Err{VectorStoreError::vector_store("Get vector failed: " + text)};
  }
  if (!r->vector) return std::optional<std::vector<float>>{};
  std::vector<float> v;
  v.reserve(r->vector->size());
  for (double d : *r->vector) v.push_back(static_cast<float>(d));
  return std::optional<std::vector<float>>{std::move(v)};
}

// Gives one answer per id in the order of ids, whichever thread fetched it. A failure stays in its
// own slot and does not stop the other fetches.
std::vector<core::Result<std::optional<std::vector<float>>, VectorStoreError>> vector_store_get_vectors(
    const VectorStore& store, const std::vector<std::string>& ids) {
  using Answer = core::Result<std::optional<std::vector<float>>, VectorStoreError>;
  // Each answer is a short read for the embedder: one call after the other
  // the round trips add up to seconds for a large collection.
  std::vector<std::optional<Answer>> answers(ids.size());
  // Each increment hands out an index once, so no two threads write the same slot and answers
  // needs no lock. A worker stops at its first index past the end.
  std::atomic<std::size_t> next{0};
  auto fetch = [&] {
    for (std::size_t i = next++; i < ids.size(); i = next++) answers[i].emplace(vector_store_get_vector(store, ids[i]));
  };
  {
    // Leaving this block joins the helpers, which makes it certain that every slot is written
    // before the answers are gathered.
    std::vector<std::jthread> helpers;
    // Counts from 1 because the calling thread is a worker too: three ids start at most two
    // helpers, and one or no id starts none.
    for (std::size_t n = 1; n < std::min(kVectorsFetchedAtOnce, ids.size()); ++n) {
      try {
        helpers.emplace_back(fetch);
      } catch (const std::system_error&) {
        break;  // fewer at once: the calling thread fetches the rest
      }
    }
    fetch();
  }
  std::vector<Answer> out;
  out.reserve(ids.size());
  // Each slot holds a value here, since the workers together took every index below ids.size().
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

// Sends all entries in a single call, without the splitting that documents get.
core::Result<embedder_sdk::VectorsAddOutput, RpcClientError> vector_store_add_vectors(
    const VectorStore& store, std::vector<json::Value> entries) {
  return store.runtime().block_on([&] {
    return embedder_sdk::rpc_call_vectors_add(store.client(),
                                              embedder_sdk::VectorsAddParams{std::move(entries), store.library()});
  });
}

// Adds no namespace of its own, unlike the typed calls; a method that needs one must find it in
// params.
core::Result<json::Value, RpcClientError> vector_store_raw_call(const VectorStore& store, std::string_view method,
                                                                const json::Value& params) {
  return store.runtime().block_on([&] { return embedder_sdk::call_raw(store.client(), method, params); });
}

// Book "a" and page "p" give "page:a:p". Whatever looks up a stored page hash has to build the
// same key.
std::string page_hash_key(std::string_view book, std::string_view page) {
  std::string key = "page:";
  key.append(book).append(":").append(page);
  return key;
}

// Stores the hash and the current Unix time joined by a colon, so "abc" at second 1700000000
// becomes "abc:1700000000". A reader has to cut the time off before it compares hashes.
core::Result<void, VectorStoreError> set_page_hash(const VectorStore& store, std::string_view book,
                                                   std::string_view page, std::string_view content_hash) {
  std::string value(content_hash);
  value.append(":").append(std::to_string(core::now_unix_secs()));
  json::Value params = json::Value::object();
  params["key"] = page_hash_key(book, page);
  params["namespace"] = store.library();
  params["value"] = std::move(value);
  // Wraps the reason twice, so the message names both the page hash step and the underlying set
  // call.
  auto failed = [](const std::string& why) {
    const VectorStoreError inner = VectorStoreError::vector_store("KVS set failed: " + why);
    return core::Err{VectorStoreError::vector_store("KVS set page hash failed: " + inner.to_string())};
  };
  auto r = vector_store_raw_call(store, "kvs.set", params);
  if (!r.ok()) return failed(r.error().to_string());
  // A refusal reported in the answer is a failure too: a record that was not
  // stored must not let the page count as indexed.
  if (r->is_object()) {
    auto s = r->find("success");
    // Only an explicit false is a refusal; an answer without this member, or with another type in
    // it, counts as stored.
    if (s != r->end() && s->is_boolean() && !s->get<bool>()) return failed("the service answered success false");
  }
  return {};
}

// A failed call is an error, but an answer without a config object is a success with default
// values, so callers must be ready for an empty model id.
core::Result<EmbedderModelInfo, VectorStoreError> vector_store_model_info(const VectorStore& store) {
  auto r = store.runtime().block_on([&] {
    return embedder_sdk::rpc_call_stats(store.client(), embedder_sdk::StatsParams{store.library()});
  });
  if (!r.ok()) return core::Err{VectorStoreError::vector_store("Failed to get stats: " + r.error().to_string())};
  EmbedderModelInfo info;
  if (!r->config || !r->config->is_object()) return info;
  const json::Value& config = *r->config;
  info.model_id = string_member(config, "models_loaded");
  if (auto d = config.find("embed_dim"); d != config.end() && d->is_number_integer()) {
    // The value is read as a signed 64-bit number below, so one beyond that range is passed over
    // and dims keeps its default.
    const bool beyond_i64 =
        d->is_number_unsigned() && d->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!beyond_i64) info.dims = static_cast<std::uint16_t>(static_cast<std::uint64_t>(d->get<std::int64_t>()) & 0xFFFFu);
  }
  return info;
}

// For "a", "p", 1, "t", 0 this gives "a::p::1::t::0", the five parts that map_one splits apart
// when a hit has no metadata.
std::string qa_document_id(std::string_view book, std::string_view page, std::uint64_t page_number,
                           std::string_view topic, std::uint64_t pair_index) {
  std::string id;
  // The 32 leaves room for the 8 separator bytes and 24 digits; longer numbers only make the
  // string grow.
  id.reserve(book.size() + page.size() + topic.size() + 32);
  id.append(book).append("::").append(page).append("::").append(std::to_string(page_number));
  id.append("::").append(topic).append("::").append(std::to_string(pair_index));
  return id;
}

// map_one looks for exactly these two markers, whose 3 and 4 bytes are the 7 reserved.
std::string qa_document_text(std::string_view question, std::string_view answer) {
  std::string t;
  t.reserve(question.size() + answer.size() + 7);
  t.append("Q: ").append(question).append("\nA: ").append(answer);
  return t;
}

// These names must match those in map_one and CommonReplyReader. A name added here alone makes the
// quick reader decline each hit that carries it, so searches fall back to the full parse.
json::Value qa_document_metadata(const SearchQa& qa) {
  json::Value m = json::Value::object();
  m["answer"] = qa.answer;
  m["book"] = qa.book;
  // Left out when unset, so that it reads back as unset and not as an empty hash.
  if (qa.content_hash) m["content_hash"] = *qa.content_hash;
  m["page"] = qa.page;
  m["page_number"] = qa.page_number;
  m["pair_index"] = qa.pair_index;
  m["question"] = qa.question;
  m["topic"] = qa.topic;
  return m;
}

}  // namespace orvo::library
