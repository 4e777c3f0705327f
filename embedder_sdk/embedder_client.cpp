/*
 * Wraps the JSON-RPC calls in one handle and turns their answers into typed results. connect
 * builds the transport, and the other operations then send their requests through the rpc_ it
 * leaves in the handle. The embedding and namespace calls use typed outputs, so an answer of the
 * wrong type fails there. The key-value calls take the raw JSON and inspect it themselves: odd
 * shapes read as absent data or, for writes, as done unless the answer plainly refuses.
 */
#include "embedder_sdk/embedder_client.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"

namespace orvo::embedder_sdk {

using core::Err;
using core::Result;

std::string socket_path_from_url(std::string_view url) {
  static constexpr std::string_view kScheme = "unix://";
  std::string out;
  out.reserve(url.size());
  std::size_t pos = 0;
  while (pos < url.size()) {
    std::size_t hit = url.find(kScheme, pos);
    if (hit == std::string_view::npos) {
      out.append(url.substr(pos));
      break;
    }
    out.append(url.substr(pos, hit - pos));
    pos = hit + kScheme.size();
  }
  return out;
}

namespace {

std::string optional_bool_text(const std::optional<bool>& b) {
  if (!b) return "None";
  return *b ? "Some(true)" : "Some(false)";
}

// An absent, negative, fractional or non-numeric count reads as 0, so one odd entry does not fail
// the whole list.
std::uint64_t doc_count_of(const Value& element) {
  auto it = element.find("doc_count");
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative count may be held as a signed number. The sign is tested before the cast, which
  // would turn -1 into a huge count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// A kvs.set or kvs.delete answer of the form {"success": false, ...} is the
// service saying the write did not happen.
std::optional<std::string> refused_write(const Value& result) {
  // Only a boolean false is a refusal; a non-object, a missing member or the text "false" lets the
  // write count as done.
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("success");
  if (it == result.end() || !it->is_boolean() || it->get<bool>()) return std::nullopt;
  std::string text = "the service reported no success";
  // "error" is preferred; when it is absent or not a string, "message" is tried.
  for (const char* member : {"error", "message"}) {
    auto m = result.find(member);
    if (m != result.end() && m->is_string()) {
      text += " (" + m->get<std::string>() + ")";
      break;
    }
  }
  return text;
}

}  // namespace

Result<EmbedderClient, EmbedderError> EmbedderClient::connect(EmbedderConfig config) {
  const std::string path = socket_path_from_url(config.url);
  std::optional<std::chrono::milliseconds> timeout;
  // Zero leaves the optional empty instead of passing on a limit of 0 ms.
  if (config.timeout_ms > 0) timeout = std::chrono::milliseconds(config.timeout_ms);
  auto sdk = EmbedderSdkClient::connect(path, timeout);
  if (!sdk.ok()) {
    return Err{EmbedderError::health_check_failed("orvo_embedder not available: " +
                                                  sdk.error().to_string())};
  }
  // The check comes before the log line and before the handle is built, so a failure returns the
  // error alone and prints nothing.
  auto health = rpc_call_health(sdk.value());
  if (!health.ok()) {
    return Err{EmbedderError::health_check_failed("orvo_embedder not available: " +
                                                  health.error().to_string())};
  }
  const HealthOutput& h = health.value();
  std::string status = h.status ? "Some(" + core::quote_debug(*h.status) + ")" : "None";
  core::console_log(kEmbedderLogSource, core::LogLevel::Info,
                    fmt::format("orvo_embedder available: status={}, models_loaded={}", status,
                                optional_bool_text(h.models_loaded)));
  // config is moved only now, after the path, the limit and the log line no longer need it.
  return EmbedderClient(std::move(config), std::move(sdk).value());
}

Result<std::vector<std::vector<float>>, EmbedderError> EmbedderClient::embed(
    std::vector<std::string> texts) const {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  // Counted before texts is moved into the request, since a moved-from vector's size can't be
  // relied on.
  const std::size_t n_texts = texts.size();
  auto out = rpc_call_embed(rpc_, EmbedParams{std::move(texts)});
  if (!out.ok()) return Err{EmbedderError::unavailable("Embedding failed: " + out.error().to_string())};

  std::vector<std::vector<float>> vectors;
  // An absent list leaves vectors empty, which the count check below reports as 0 embeddings.
  if (out->embeddings) {
    vectors.reserve(out->embeddings->size());
    for (const auto& e : *out->embeddings) vectors.push_back(embedding_values(e));
  }
  // Callers pair vector i with text i: a short, empty or ragged answer would
  // silently attach wrong or no vectors to texts, so it is a failure.
  if (vectors.size() != n_texts) {
    return Err{EmbedderError::embedding_failed(fmt::format(
        "Embedding failed: the service gave {} embeddings for {} texts", vectors.size(), n_texts))};
  }
  // Emptiness is tested first, so the length that later vectors are compared with is never zero.
  // Lengths 2 and 1 fail at index 1 with "has 1 values, expected 2".
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) {
      return Err{EmbedderError::embedding_failed(fmt::format("Embedding failed: embedding {} is empty", i))};
    }
    if (vectors[i].size() != vectors[0].size()) {
      return Err{EmbedderError::embedding_failed(
          fmt::format("Embedding failed: embedding {} has {} values, expected {}", i,
                      vectors[i].size(), vectors[0].size()))};
    }
  }

  // The guard saves building the text when debug logging is off.
  if (core::debug_enabled()) {
    std::string dims = out->dimensions ? fmt::format("Some({})", *out->dimensions) : "None";
    core::console_log(kEmbedderLogSource, core::LogLevel::Debug,
                      fmt::format("Generated {} embeddings with {} dimensions via orvo_embedder",
                                  vectors.size(), dims));
  }
  return vectors;
}

Result<bool, EmbedderError> EmbedderClient::create_namespace(std::string_view name) const {
  auto out = rpc_call_namespace_create(rpc_, NamespaceCreateParams{std::string(name)});
  if (!out.ok()) {
    return Err{EmbedderError::unavailable("Namespace create failed: " + out.error().to_string())};
  }
  // An answer without the member is taken as an existing namespace, not as a failure.
  const bool created = out->created.value_or(false);
  if (created) {
    core::console_log(kEmbedderLogSource, core::LogLevel::Info,
                      fmt::format("Created namespace '{}'", name));
  } else if (core::debug_enabled()) {
    core::console_log(kEmbedderLogSource, core::LogLevel::Debug,
                      fmt::format("Namespace '{}' already exists", name));
  }
  return created;
}

Result<std::vector<NamespaceInfo>, EmbedderError> EmbedderClient::list_namespaces() const {
  auto out = rpc_call_namespace_list(rpc_);
  if (!out.ok()) {
    return Err{EmbedderError::unavailable("Namespace list failed: " + out.error().to_string())};
  }
  std::vector<NamespaceInfo> list;
  if (!out->namespaces) return list;
  list.reserve(out->namespaces->size());
  for (const auto& e : *out->namespaces) {
    // One record per entry, even for an entry that is not an object, which keeps its default
    // fields; the list stays as long as the answer and in its order.
    NamespaceInfo info;
    if (e.is_object()) {
      auto name = e.find("name");
      if (name != e.end() && name->is_string()) info.name = name->get<std::string>();
      info.doc_count = doc_count_of(e);
    }
    list.push_back(std::move(info));
  }
  return list;
}

namespace {
// Only an absent namespace falls back; a given empty name is sent as it stands.
std::string ns_or(std::optional<std::string_view> ns, const std::string& fallback) {
  return ns ? std::string(*ns) : fallback;
}
}  // namespace

Result<void, EmbedderError> EmbedderClient::kvs_set(std::string_view key, std::string_view value,
                                                    std::optional<std::string_view> ns) const {
  Value params = Value::object();
  params["key"] = std::string(key);
  params["namespace"] = ns_or(ns, namespace_);
  // Sent as a JSON string even when the text is itself JSON, so the service gets it quoted and not
  // as a nested object.
  params["value"] = std::string(value);
  auto out = call_raw(rpc_, "kvs.set", params);
  if (!out.ok()) return Err{EmbedderError::unavailable("KVS set failed: " + out.error().to_string())};
  // A call that went through can still carry a refusal in its answer, so the answer is read before
  // success is reported.
  if (auto refused = refused_write(out.value())) {
    return Err{EmbedderError::unavailable("KVS set failed: " + *refused)};
  }
  return {};
}

Result<std::optional<std::string>, EmbedderError> EmbedderClient::kvs_get(
    std::string_view key, std::optional<std::string_view> ns) const {
  Value params = Value::object();
  params["key"] = std::string(key);
  params["namespace"] = ns_or(ns, namespace_);
  auto out = call_raw(rpc_, "kvs.get", params);
  if (!out.ok()) return Err{EmbedderError::unavailable("KVS get failed: " + out.error().to_string())};
  const Value& r = out.value();
  if (!r.is_object()) return std::optional<std::string>{};
  auto success = r.find("success");
  // Anything but a boolean true here means "no value" and not an error: {"success":1,"value":"v"}
  // gives nullopt.
  if (success == r.end() || !success->is_boolean() || !success->get<bool>())
    return std::optional<std::string>{};
  auto value = r.find("value");
  // An empty string is a stored value and is returned as "", distinct from nullopt.
  if (value == r.end() || !value->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{value->get<std::string>()};
}

Result<std::vector<std::string>, EmbedderError> EmbedderClient::kvs_list(
    std::optional<std::string_view> ns, std::optional<std::string_view> prefix) const {
  Value params = Value::object();
  params["namespace"] = ns_or(ns, namespace_);
  // A given empty prefix is still sent, as "".
  if (prefix) params["prefix"] = std::string(*prefix);
  auto out = call_raw(rpc_, "kvs.list", params);
  if (!out.ok()) return Err{EmbedderError::unavailable("KVS list failed: " + out.error().to_string())};
  std::vector<std::string> keys;
  const Value& r = out.value();
  if (!r.is_object()) return keys;
  auto it = r.find("keys");
  if (it == r.end() || !it->is_array()) return keys;
  keys.reserve(it->size());
  for (const auto& k : *it) {
    // Entries that are not strings are dropped; order and duplicates stay, so ["a",1,null,"b","a"]
    // gives a, b, a.
    if (k.is_string()) keys.push_back(k.get<std::string>());
  }
  return keys;
}

Result<void, EmbedderError> EmbedderClient::kvs_delete(std::string_view key,
                                                       std::optional<std::string_view> ns) const {
  Value params = Value::object();
  params["key"] = std::string(key);
  params["namespace"] = ns_or(ns, namespace_);
  auto out = call_raw(rpc_, "kvs.delete", params);
  if (!out.ok()) {
    return Err{EmbedderError::unavailable("KVS delete failed: " + out.error().to_string())};
  }
  // The rule of kvs_set applies: deleting an unknown key fails only if the service answers with an
  // error or a refusal.
  if (auto refused = refused_write(out.value())) {
    return Err{EmbedderError::unavailable("KVS delete failed: " + *refused)};
  }
  return {};
}

}  // namespace orvo::embedder_sdk
