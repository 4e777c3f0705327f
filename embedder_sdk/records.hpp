// The params and result records of the embedder service's methods.
//
// Params records write themselves with `to_json()`: members in declared
// order, unset optional members left out (never null). Result records read
// themselves with `from_json()` by the lenient record rules of the JSON layer:
// every member optional, null the same as absent, unknown members ignored, a
// positional array accepted in declared (alphabetical) member order, integers
// signed 64-bit. A failed read gives the reader's fault description.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace orvo::embedder_sdk {

using core::json::OrderedValue;
using core::json::Value;

// --- health ------------------------------------------------------------------

struct HealthOutput {
  std::optional<std::int64_t> doc_count;
  std::optional<bool> models_loaded;
  std::optional<bool> reranker_available;
  std::optional<std::string> status;
  static core::Result<HealthOutput, std::string> from_json(const Value& v);
};

// --- embed -------------------------------------------------------------------

struct EmbedParams {
  std::vector<std::string> texts;
  OrderedValue to_json() const;
};

struct EmbedOutput {
  std::optional<std::int64_t> dimensions;
  std::optional<std::vector<Value>> embeddings;  // each as the service sent it
  std::optional<std::string> precision;
  static core::Result<EmbedOutput, std::string> from_json(const Value& v);
};

// The numbers of one element of `embeddings` ({"values": [...]}); empty
// when it holds none.
std::vector<float> embedding_values(const Value& element);

// --- index and vectors -------------------------------------------------------

// Documents and entries are whole JSON values; objects go out with their
// members in byte-wise order.
struct IndexAddParams {
  std::vector<Value> docs;
  std::optional<std::string> namespace_;
  OrderedValue to_json() const;
};

struct IndexAddOutput {
  std::optional<std::int64_t> added;
  std::optional<std::string> namespace_;
  std::optional<std::int64_t> total;
  static core::Result<IndexAddOutput, std::string> from_json(const Value& v);
};

struct VectorsAddParams {
  std::vector<Value> entries;
  std::optional<std::string> namespace_;
  OrderedValue to_json() const;
};

struct VectorsAddOutput {
  std::optional<std::int64_t> added;
  std::optional<std::string> namespace_;
  std::optional<std::int64_t> total;
  static core::Result<VectorsAddOutput, std::string> from_json(const Value& v);
};

struct VectorsGetParams {
  std::string id;
  std::optional<std::string> namespace_;
  OrderedValue to_json() const;
};

struct VectorsGetOutput {
  std::optional<std::int64_t> dimensions;
  std::optional<std::string> id;
  std::optional<std::string> namespace_;
  std::optional<std::string> text;
  std::optional<std::vector<double>> vector;
  static core::Result<VectorsGetOutput, std::string> from_json(const Value& v);
};

// --- search and stats --------------------------------------------------------

struct SearchParams {
  std::string query;
  std::optional<std::int64_t> top_k;
  std::optional<std::string> namespace_;
  std::optional<bool> use_reranker;
  // Metadata members a hit must equal; written in the map's order.
  std::optional<std::map<std::string, std::string>> filters;
  OrderedValue to_json() const;
};

// A hit is an object with `id`, `score`, `text` and `metadata`.
struct SearchOutput {
  std::optional<std::vector<Value>> hits;
  std::optional<std::string> namespace_;
  static core::Result<SearchOutput, std::string> from_json(const Value& v);
  // The same reading, the hits moved out of `v` instead of copied: a search
  // answer is read once per query and its hits are most of it.
  static core::Result<SearchOutput, std::string> from_json(Value&& v);
};

struct StatsParams {
  std::optional<std::string> namespace_;
  OrderedValue to_json() const;
};

// `config` carries `models_loaded` (the model's name) and `embed_dim`.
struct StatsOutput {
  std::optional<Value> config;
  std::optional<Value> documents;
  std::optional<Value> memory;
  std::optional<std::string> namespace_;
  std::optional<Value> storage;
  static core::Result<StatsOutput, std::string> from_json(const Value& v);
};

// --- namespaces --------------------------------------------------------------

struct NamespaceCreateParams {
  std::string name;
  OrderedValue to_json() const;
};

struct NamespaceCreateOutput {
  std::optional<bool> created;
  std::optional<std::string> name;
  static core::Result<NamespaceCreateOutput, std::string> from_json(const Value& v);
};

struct NamespaceListOutput {
  std::optional<std::vector<Value>> namespaces;  // each as the service sent it
  static core::Result<NamespaceListOutput, std::string> from_json(const Value& v);
};

// One namespace as EmbedderClient::list_namespaces gives it.
struct NamespaceInfo {
  std::string name;
  std::uint64_t doc_count = 0;
  bool operator==(const NamespaceInfo&) const = default;
};

}  // namespace orvo::embedder_sdk
