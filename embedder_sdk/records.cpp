/*
 * Turns call parameters into JSON objects and JSON answers into structs. The writers fill an
 * OrderedValue one member at a time, so the order of the assignments is the order in the output,
 * and an unset optional adds no key. The from_json readers open a RecordReader with the record's
 * name and field list, pull the fields out one by one and return the first error unchanged. That
 * field list must stay alphabetical, because a positional array is matched to it by place. Nothing
 * is kept between calls.
 */
#include "embedder_sdk/records.hpp"

namespace orvo::embedder_sdk {

namespace json = core::json;
using core::Err;
using core::Result;

namespace {

// The member readers by name, so each record reads like its declaration.
#define ORVO_READ(out, reader, kind, member, field) \
  do {                                              \
    auto r_ = (reader).kind(field);                 \
    if (!r_.ok()) return Err{std::move(r_).error()}; \
    (out).member = std::move(r_).value();           \
  } while (0)

// Copies the elements without looking at them, so their shape is left for the caller to check.
// Null never gets this far: {"hits":null} leaves the member unset instead of failing here.
Result<std::vector<Value>, std::string> read_values(const Value& v) {
  if (!v.is_array()) return Err{json::invalid_type(v, "a sequence")};
  return std::vector<Value>(v.begin(), v.end());
}

// Cannot fail, whatever the kind of value. A null still ends as an unset member, because opt deals
// with it first.
Result<Value, std::string> read_any(const Value& v) { return v; }

// For members that need their own reader function. Like ORVO_READ it returns from the enclosing
// function on failure, so a half-filled record is dropped. A type with a comma outside
// parentheses, such as a map's, would split the macro's arguments and needs an alias first.
#define ORVO_READ_WITH(out, reader, type, fn, member, field)                  \
  do {                                                                        \
    auto r_ = (reader).template opt<type>(field, fn);                         \
    if (!r_.ok()) return Err{std::move(r_).error()};                          \
    (out).member = std::move(r_).value();                                     \
  } while (0)

// Puts the namespace after whatever the caller has already set. An empty string counts as set and
// is written.
OrderedValue with_namespace(OrderedValue o, const std::optional<std::string>& ns) {
  if (ns) o["namespace"] = *ns;
  return o;
}

OrderedValue values_array(const std::vector<Value>& values) {
  // Made an array up front so that an empty vector is written as [] and not as null.
  OrderedValue a = OrderedValue::array();
  // A sorted-map value converts member by member in its (byte-wise) order.
  for (const auto& v : values) a.push_back(OrderedValue(v));
  return a;
}

}  // namespace

// --- params ------------------------------------------------------------------

OrderedValue EmbedParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["texts"] = texts;
  return o;
}

OrderedValue IndexAddParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["docs"] = values_array(docs);
  return with_namespace(std::move(o), namespace_);
}

OrderedValue VectorsAddParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["entries"] = values_array(entries);
  return with_namespace(std::move(o), namespace_);
}

OrderedValue VectorsGetParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  // Not optional, so an empty id still goes out as {"id":""}.
  o["id"] = id;
  return with_namespace(std::move(o), namespace_);
}

// Sets the namespace itself, because with_namespace would put it last and here it belongs between
// top_k and use_reranker.
OrderedValue SearchParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["query"] = query;
  if (top_k) o["top_k"] = *top_k;
  if (namespace_) o["namespace"] = *namespace_;
  // Tests whether the flag is set, not what it holds: an explicit false is written.
  if (use_reranker) o["use_reranker"] = *use_reranker;
  if (filters) {
    // Filters that are set but empty give {}, while unset filters leave the key out.
    OrderedValue f = OrderedValue::object();
    for (const auto& [k, v] : *filters) f[k] = v;
    o["filters"] = std::move(f);
  }
  return o;
}

OrderedValue StatsParams::to_json() const {
  return with_namespace(OrderedValue::object(), namespace_);
}

OrderedValue NamespaceCreateParams::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["name"] = name;
  return o;
}

// --- results -----------------------------------------------------------------

Result<HealthOutput, std::string> HealthOutput::from_json(const Value& v) {
  // The list gives each array slot its field: [3,true,false,"ok"] sets doc_count to 3 and status
  // to "ok". A field added out of order would shift the slots after it.
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "HealthOutput",
                                    {"doc_count", "models_loaded", "reranker_available", "status"}));
  HealthOutput out;
  ORVO_READ(out, r, opt_i64, doc_count, "doc_count");
  ORVO_READ(out, r, opt_bool, models_loaded, "models_loaded");
  ORVO_READ(out, r, opt_bool, reranker_available, "reranker_available");
  ORVO_READ(out, r, opt_string, status, "status");
  return out;
}

// Lenient where the record readers are strict: elements that are not numbers are skipped, so the
// result can be shorter than the array. {"values":[1,"x",2]} gives two floats.
std::vector<float> embedding_values(const Value& element) {
  std::vector<float> out;
  if (!element.is_object()) return out;
  auto it = element.find("values");
  if (it == element.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& n : *it) {
    // Integers pass is_number too; they are read as double before the narrowing to float.
    if (n.is_number()) out.push_back(core::json::narrow_to_f32(n.get<double>()));
  }
  return out;
}

Result<EmbedOutput, std::string> EmbedOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(
      auto r, json::RecordReader::open(v, "EmbedOutput", {"dimensions", "embeddings", "precision"}));
  EmbedOutput out;
  ORVO_READ(out, r, opt_i64, dimensions, "dimensions");
  ORVO_READ_WITH(out, r, std::vector<Value>, read_values, embeddings, "embeddings");
  ORVO_READ(out, r, opt_string, precision, "precision");
  return out;
}

namespace {
// One body for both add answers, which have the same fields. The name is passed in so that an
// error text names the right struct.
template <class Out>
Result<Out, std::string> read_add_output(const Value& v, std::string_view name) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, name, {"added", "namespace", "total"}));
  Out out;
  ORVO_READ(out, r, opt_i64, added, "added");
  ORVO_READ(out, r, opt_string, namespace_, "namespace");
  ORVO_READ(out, r, opt_i64, total, "total");
  return out;
}
}  // namespace

Result<IndexAddOutput, std::string> IndexAddOutput::from_json(const Value& v) {
  return read_add_output<IndexAddOutput>(v, "IndexAddOutput");
}

Result<VectorsAddOutput, std::string> VectorsAddOutput::from_json(const Value& v) {
  return read_add_output<VectorsAddOutput>(v, "VectorsAddOutput");
}

Result<VectorsGetOutput, std::string> VectorsGetOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "VectorsGetOutput",
                                    {"dimensions", "id", "namespace", "text", "vector"}));
  VectorsGetOutput out;
  ORVO_READ(out, r, opt_i64, dimensions, "dimensions");
  ORVO_READ(out, r, opt_string, id, "id");
  ORVO_READ(out, r, opt_string, namespace_, "namespace");
  ORVO_READ(out, r, opt_string, text, "text");
  // Unlike `hits`, the elements are checked: 1 becomes 1.0, but the null in [1,null] fails the
  // whole record.
  auto read_vector = [](const Value& e) { return json::read_array<double>(e, json::read_f64); };
  ORVO_READ_WITH(out, r, std::vector<double>, read_vector, vector, "vector");
  return out;
}

Result<SearchOutput, std::string> SearchOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "SearchOutput", {"hits", "namespace"}));
  SearchOutput out;
  ORVO_READ_WITH(out, r, std::vector<Value>, read_values, hits, "hits");
  ORVO_READ(out, r, opt_string, namespace_, "namespace");
  return out;
}

// Chosen for an rvalue argument. After success the hits are gone from `v`, so the caller must not
// read them there.
Result<SearchOutput, std::string> SearchOutput::from_json(Value&& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "SearchOutput", {"hits", "namespace"}));
  // Checked as the copying form checks, in its order, before anything moves.
  const Value* hits = r.find("hits");
  // Relies on find giving nullptr for a null member as well as for a missing one. With
  // {"hits":{},"namespace":7} the error is the one about hits.
  if (hits != nullptr && !hits->is_array()) return Err{json::invalid_type(*hits, "a sequence")};
  SearchOutput out;
  // Can still fail, so it comes before the move.
  ORVO_READ(out, r, opt_string, namespace_, "namespace");
  // `hits` points into `v`, which this call owns.
  if (hits != nullptr) out.hits = std::move(const_cast<Value*>(hits)->get_ref<Value::array_t&>());
  return out;
}

Result<StatsOutput, std::string> StatsOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(
                                    v, "StatsOutput",
                                    {"config", "documents", "memory", "namespace", "storage"}));
  StatsOutput out;
  // The sections are kept as whole JSON values, so a number is as good as an object.
  ORVO_READ_WITH(out, r, Value, read_any, config, "config");
  ORVO_READ_WITH(out, r, Value, read_any, documents, "documents");
  ORVO_READ_WITH(out, r, Value, read_any, memory, "memory");
  ORVO_READ(out, r, opt_string, namespace_, "namespace");
  ORVO_READ_WITH(out, r, Value, read_any, storage, "storage");
  return out;
}

Result<NamespaceCreateOutput, std::string> NamespaceCreateOutput::from_json(const Value& v) {
  ORVO_ASSIGN_OR_RETURN(
      auto r, json::RecordReader::open(v, "NamespaceCreateOutput", {"created", "name"}));
  NamespaceCreateOutput out;
  ORVO_READ(out, r, opt_bool, created, "created");
  ORVO_READ(out, r, opt_string, name, "name");
  return out;
}

Result<NamespaceListOutput, std::string> NamespaceListOutput::from_json(const Value& v) {
  // With one field, the positional form is a list inside a list: [["a"]] reads, [] is too short.
  ORVO_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(v, "NamespaceListOutput", {"namespaces"}));
  NamespaceListOutput out;
  ORVO_READ_WITH(out, r, std::vector<Value>, read_values, namespaces, "namespaces");
  return out;
}

#undef ORVO_READ
#undef ORVO_READ_WITH

}  // namespace orvo::embedder_sdk
