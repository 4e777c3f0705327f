/*
 * Turns the text of a JSON-RPC body into calls on an EmbedderStore and the outcomes back into
 * answer text. The HTTP handler checks path and method and passes the body on; the body is parsed
 * once, and each request object in it has its envelope checked before the dispatcher picks a
 * method by name. Methods read their arguments through a small reader that yields either a value
 * or a fault, and the first fault ends that call. Parameter faults and store errors meet in one
 * fault type, which becomes an error object only at the envelope level. Nothing is kept here
 * between bodies: all lasting state is in the store.
 */
#include "peers/embedder/embedder_service.hpp"

#include <functional>
#include <limits>
#include <unordered_map>

#include "core/text/utf8.hpp"
#include "peers/embedder/lexical_embedding.hpp"

namespace orvo::peers {

using core::Err;
using core::Result;
namespace json = core::json;
using json::OrderedValue;
using json::Value;

namespace {

// What a failed call carries up to the envelope. The code defaults to an internal error, so a
// fault built without one still has a valid code.
struct RpcFault {
  std::int64_t code = kRpcInternalError;
  std::string message;
};

RpcFault bad_params(std::string what) { return {kRpcInvalidParams, "Invalid params: " + what}; }

// Store errors caused by the caller keep their own codes, so a missing namespace becomes
// kRpcNotFound and a refused value reads like any other bad parameter. The return after the switch
// covers a kind that matches no case.
RpcFault from_store(const StoreError& e) {
  switch (e.kind) {
    case StoreError::Kind::NotFound: return {kRpcNotFound, e.text};
    case StoreError::Kind::Invalid: return bad_params(e.text);
    case StoreError::Kind::Storage: return {kRpcInternalError, "Internal error: " + e.text};
  }
  return {kRpcInternalError, e.text};
}

// The result of each reading step and method: a value or a fault. Sharing the fault type lets
// ORVO_ASSIGN_OR_RETURN hand a fault upwards unchanged.
template <class T>
using Reply = Result<T, RpcFault>;

// The params object of one call, read member by member with the faults a
// caller can act on.
class Params {
 public:
  // A null pointer stands for a call without params; each member then reads as absent.
  explicit Params(const Value* obj) : obj_(obj) {}

  // An explicit JSON null counts as absent, so `"top_k": null` gives the default and `"key": null`
  // is reported as missing. The pointer leads into the parsed request and is valid only as long as
  // that lives.
  const Value* find(std::string_view name) const {
    if (obj_ == nullptr) return nullptr;
    auto it = obj_->find(name);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  Reply<std::string> string(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return Err{bad_params("missing `" + std::string(name) + "`")};
    if (!v->is_string()) return Err{bad_params("`" + std::string(name) + "` must be a string")};
    return v->get<std::string>();
  }

  // Only an absent or null member gives an empty optional. A member of another type is still a
  // fault, so a mistyped option is not silently ignored.
  Reply<std::optional<std::string>> opt_string(std::string_view name) const {
    if (find(name) == nullptr) return std::optional<std::string>{};
    ORVO_ASSIGN_OR_RETURN(auto s, string(name));
    return std::optional<std::string>{std::move(s)};
  }

  // Hands out a borrowed pointer rather than a copy of the array, and does not look at the
  // elements: each caller checks those itself.
  Reply<const Value*> array(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return Err{bad_params("missing `" + std::string(name) + "`")};
    if (!v->is_array()) return Err{bad_params("`" + std::string(name) + "` must be an array")};
    return v;
  }

  // The namespace a call addresses: given, or the default one.
  Reply<std::string> ns(std::string_view name = "namespace") const {
    ORVO_ASSIGN_OR_RETURN(auto given, opt_string(name));
    std::string n = given ? std::move(*given) : std::string(kDefaultNamespace);
    // The limit counts bytes, not characters, so 128 two-byte UTF-8 letters just fit. An empty
    // name given by the caller is a fault and does not fall back to the default.
    if (n.empty() || n.size() > 256) return Err{bad_params("namespace names are 1 to 256 bytes")};
    // The bytes are read as unsigned on purpose: where char is signed, the bytes of non-ASCII
    // UTF-8 would be negative and fail the control character test.
    for (unsigned char c : n) {
      if (c < 0x20 || c == 0x7f) return Err{bad_params("namespace names hold no control characters")};
    }
    return n;
  }

  Reply<std::string> key() const {
    ORVO_ASSIGN_OR_RETURN(auto k, string("key"));
    if (k.empty()) return Err{bad_params("`key` must not be empty")};
    return k;
  }

 private:
  const Value* obj_;
};

OrderedValue float_array(const std::vector<float>& v) {
  OrderedValue a = OrderedValue::array();
  a.get_ref<OrderedValue::array_t&>().reserve(v.size());
  for (float f : v) a.push_back(json::f32_as_written(f));
  return a;
}

// Reads a caller's vector strictly: one bad element refuses the whole vector. `index` only serves
// the message, so the first entry is named `entries[0]`.
Reply<std::vector<float>> read_vector(const Value& v, std::size_t index) {
  const std::string where = "entries[" + std::to_string(index) + "]";
  if (!v.is_array() || v.empty()) return Err{bad_params(where + ": `vector` must be a non-empty array of numbers")};
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& n : v) {
    if (!n.is_number()) return Err{bad_params(where + ": `vector` must hold numbers only")};
    const double d = n.get<double>();
    // Checked before narrowing, because a double beyond the float range has no defined float
    // value: 1e38 passes, 1e39 is refused. The negated comparison would refuse a NaN too, since
    // comparisons with NaN are false.
    if (!(std::abs(d) <= std::numeric_limits<float>::max()))
      return Err{bad_params(where + ": a `vector` value is out of range")};
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// The members of one document or entry that both index.add and vectors.add
// take: `id`, `text` and `metadata`.
Reply<NewDocument> read_document(const Value& d, std::size_t index, std::string_view list,
                                 bool text_required) {
  const std::string where = std::string(list) + "[" + std::to_string(index) + "]";
  if (!d.is_object()) return Err{bad_params(where + " must be an object")};
  NewDocument doc;
  auto id = d.find("id");
  if (id == d.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return Err{bad_params(where + ": `id` must be a non-empty string")};
  doc.id = id->get<std::string>();
  auto text = d.find("text");
  // A string is taken as it is. A missing or null `text` is a fault only when it is required, and
  // otherwise leaves the document's text empty. Another type, such as a number, is a fault in both
  // cases.
  if (text != d.end() && text->is_string()) {
    doc.text = text->get<std::string>();
  } else if (text_required || (text != d.end() && !text->is_null())) {
    return Err{bad_params(where + ": `text` must be a string")};
  }
  auto md = d.find("metadata");
  // Without metadata the member keeps its initial value, which lets `search` tell such documents
  // from those that brought an object, even an empty one.
  if (md != d.end() && !md->is_null()) {
    if (!md->is_object()) return Err{bad_params(where + ": `metadata` must be an object")};
    doc.metadata = *md;
  }
  return doc;
}

// Holds the callable methods over a borrowed store. It has no state of its own, so one made for
// each body costs nothing and threads share only the store.
class Methods {
 public:
  explicit Methods(EmbedderStore& store) : store_(store) {}

  // Names must match exactly, including case. A new method needs a line here to be reachable, and
  // one that takes arguments must be given `p`.
  Reply<OrderedValue> call(std::string_view method, const Params& p) {
    if (method == "health") return health();
    if (method == "embed") return embed(p);
    if (method == "index.add") return index_add(p);
    if (method == "vectors.add") return vectors_add(p);
    if (method == "vectors.get") return vectors_get(p);
    if (method == "search") return search(p);
    if (method == "stats") return stats(p);
    if (method == "namespace.create") return namespace_create(p);
    if (method == "namespace.list") return namespace_list();
    if (method == "kvs.get") return kvs_get(p);
    if (method == "kvs.set") return kvs_set(p);
    if (method == "kvs.list") return kvs_list(p);
    if (method == "kvs.delete") return kvs_delete(p);
    return Err{RpcFault{kRpcMethodNotFound, "Method not found: " + std::string(method)}};
  }

 private:
  Reply<OrderedValue> health() {
    OrderedValue r = OrderedValue::object();
    r["doc_count"] = store_.total_documents();
    // A fixed flag here, whereas `stats` reports the model id under the same member name.
    r["models_loaded"] = true;
    r["reranker_available"] = false;
    r["status"] = "ok";
    r["model"] = store_.embedder().model_id;
    r["embedding"] = store_.embedder().description;
    return r;
  }

  Reply<OrderedValue> embed(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(const Value* texts, p.array("texts"));
    // The views point at the strings inside the request, so no text is copied; they must not
    // outlive `texts`.
    std::vector<std::string_view> views;
    views.reserve(texts->size());
    for (const auto& t : *texts) {
      if (!t.is_string()) return Err{bad_params("`texts` must hold strings only")};
      views.push_back(t.get_ref<const std::string&>());
    }
    OrderedValue embeddings = OrderedValue::array();
    for (const auto& v : store_.embedder().embed_many(views)) {
      OrderedValue e = OrderedValue::object();
      e["values"] = float_array(v);
      embeddings.push_back(std::move(e));
    }
    OrderedValue r = OrderedValue::object();
    // Taken from the embedder and not from the first vector, so the answer names a size even when
    // `texts` is empty.
    r["dimensions"] = store_.embedder().dimensions;
    r["embeddings"] = std::move(embeddings);
    r["precision"] = "f32";
    return r;
  }

  Reply<OrderedValue> add_reply(const std::string& ns, const AddCounts& c) {
    OrderedValue r = OrderedValue::object();
    r["added"] = c.added;
    r["namespace"] = ns;
    r["total"] = c.total;
    return r;
  }

  // Works in three passes: read every document, embed all texts in one go, then store the batch. A
  // fault in any document returns before the store is touched, so a half-valid list adds nothing.
  Reply<OrderedValue> index_add(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(const Value* docs, p.array("docs"));
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    std::vector<NewDocument> batch;
    batch.reserve(docs->size());
    for (std::size_t i = 0; i < docs->size(); ++i) {
      ORVO_ASSIGN_OR_RETURN(NewDocument d, read_document((*docs)[i], i, "docs", true));
      batch.push_back(std::move(d));
    }
    // Collected only once `batch` is complete, since the views point into its documents and moving
    // those could leave them dangling.
    std::vector<std::string_view> texts;
    texts.reserve(batch.size());
    for (const auto& d : batch) texts.push_back(d.text);
    auto vectors = store_.embedder().embed_many(texts);
    // Vectors are matched to documents by position, so the order of `texts` must stay that of
    // `batch`.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].vector = std::move(vectors[i]);
    auto counts = store_.add_documents(ns, std::move(batch));
    if (!counts.ok()) return Err{from_store(counts.error())};
    return add_reply(ns, counts.value());
  }

  // Like `index_add`, but the caller brings the vectors, so the embedder is not asked and `text`
  // may be left out. All entries are read before the first one is stored.
  Reply<OrderedValue> vectors_add(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(const Value* entries, p.array("entries"));
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    std::vector<NewDocument> batch;
    batch.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const Value& e = (*entries)[i];
      ORVO_ASSIGN_OR_RETURN(NewDocument d, read_document(e, i, "entries", false));
      // `read_document` has already refused anything but an object, so looking up a member is
      // valid here. A null `vector` counts as present and is then refused by `read_vector`.
      auto v = e.find("vector");
      if (v == e.end()) return Err{bad_params("entries[" + std::to_string(i) + "]: missing `vector`")};
      ORVO_ASSIGN_OR_RETURN(d.vector, read_vector(*v, i));
      batch.push_back(std::move(d));
    }
    auto counts = store_.add_documents(ns, std::move(batch));
    if (!counts.ok()) return Err{from_store(counts.error())};
    return add_reply(ns, counts.value());
  }

  Reply<OrderedValue> vectors_get(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string id, p.string("id"));
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    auto doc = store_.get_document(ns, id);
    if (!doc.ok()) return Err{from_store(doc.error())};
    OrderedValue r = OrderedValue::object();
    // The length of the stored vector itself, not the embedder's setting, so it agrees with the
    // `vector` array below.
    r["dimensions"] = doc->vector.size();
    r["id"] = doc->id;
    r["namespace"] = ns;
    r["text"] = doc->text;
    r["vector"] = float_array(doc->vector);
    return r;
  }

  Reply<OrderedValue> search(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string query, p.string("query"));
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    std::size_t top_k = 10;
    if (const Value* k = p.find("top_k")) {
      if (k->is_number_unsigned()) {
        // Large requests are cut to 1048576 instead of being refused: 5000000 becomes 1048576.
        // Taking the minimum in 64 bits first keeps the cast from dropping high bits where size_t
        // is narrower.
        top_k = static_cast<std::size_t>(std::min<std::uint64_t>(k->get<std::uint64_t>(), 1u << 20));
      } else if (!(k->is_number_integer() && k->get<std::int64_t>() >= 0)) {
        return Err{bad_params("`top_k` must be a non-negative integer")};
      }
    }
    if (const Value* r = p.find("use_reranker"); r != nullptr && !r->is_boolean())
      return Err{bad_params("`use_reranker` must be a boolean")};
    // Filter values must be strings: `{"year":"2024"}` is passed to the store, `{"year":2024}` is
    // a fault. An absent or null `filters` leaves the map empty.
    std::map<std::string, std::string> filters;
    if (const Value* f = p.find("filters")) {
      if (!f->is_object()) return Err{bad_params("`filters` must be an object")};
      for (auto it = f->begin(); it != f->end(); ++it) {
        if (!it->is_string()) return Err{bad_params("filter `" + it.key() + "` must be a string")};
        filters.emplace(it.key(), it->get<std::string>());
      }
    }
    // The store gets the query as text, so turning it into a vector is not done here. Its hits are
    // answered in the order it returns them.
    auto hits = store_.search_text(ns, query, top_k, filters);
    if (!hits.ok()) return Err{from_store(hits.error())};
    OrderedValue list = OrderedValue::array();
    for (auto& h : hits.value()) {
      OrderedValue hit = OrderedValue::object();
      hit["id"] = std::move(h.id);
      hit["score"] = h.score;
      hit["text"] = std::move(h.text);
      // Only a document that came with metadata answers with it: callers read
      // an object here in place of the id's parts, so an empty stand-in would
      // hide the book, page and topic that the id carries.
      if (h.metadata.is_object()) hit["metadata"] = OrderedValue(h.metadata);
      list.push_back(std::move(hit));
    }
    OrderedValue r = OrderedValue::object();
    r["hits"] = std::move(list);
    r["namespace"] = ns;
    return r;
  }

  Reply<OrderedValue> stats(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    // The model does not depend on the namespace, so an unknown one still
    // reports it, with no documents.
    NamespaceStats s;
    // If the store gives no figures, `s` keeps its initial values and the call still succeeds.
    if (auto found = store_.stats(ns); found.ok()) s = found.value();
    OrderedValue config = OrderedValue::object();
    config["embed_dim"] = store_.embedder().dimensions;
    config["models_loaded"] = store_.embedder().model_id;
    config["embedding"] = store_.embedder().description;
    config["reranker"] = false;
    OrderedValue memory = OrderedValue::object();
    memory["vector_bytes"] = s.vector_bytes;
    memory["dimensions"] = s.dimensions;
    OrderedValue storage = OrderedValue::object();
    storage["engine"] = "sqlite";
    storage["journal_mode"] = "wal";
    storage["kv_records"] = s.kv_records;
    OrderedValue r = OrderedValue::object();
    r["config"] = std::move(config);
    r["documents"] = s.documents;
    r["memory"] = std::move(memory);
    r["namespace"] = ns;
    r["storage"] = std::move(storage);
    return r;
  }

  Reply<OrderedValue> namespace_create(const Params& p) {
    // Checked first because `ns` replaces an absent name with the default one, and a call without
    // `name` would then create the default namespace.
    if (p.find("name") == nullptr) return Err{bad_params("missing `name`")};
    ORVO_ASSIGN_OR_RETURN(std::string name, p.ns("name"));
    auto created = store_.create_namespace(name);
    if (!created.ok()) return Err{from_store(created.error())};
    OrderedValue r = OrderedValue::object();
    r["created"] = created.value();
    r["name"] = name;
    return r;
  }

  Reply<OrderedValue> namespace_list() {
    OrderedValue list = OrderedValue::array();
    for (auto& [name, count] : store_.list_namespaces()) {
      OrderedValue e = OrderedValue::object();
      e["doc_count"] = count;
      // The list is a temporary owned by this loop, so its names can be moved out instead of
      // copied.
      e["name"] = std::move(name);
      list.push_back(std::move(e));
    }
    OrderedValue r = OrderedValue::object();
    r["namespaces"] = std::move(list);
    return r;
  }

  Reply<OrderedValue> kvs_get(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string key, p.key());
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    // A missing key is an ordinary answer, not a fault: `success` is false and `value` is left
    // out. Callers can thus tell it from a key that holds an empty string.
    auto value = store_.kv_get(ns, key);
    OrderedValue r = OrderedValue::object();
    r["key"] = key;
    r["namespace"] = ns;
    r["success"] = value.has_value();
    if (value) r["value"] = std::move(*value);
    return r;
  }

  Reply<OrderedValue> kvs_set(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string key, p.key());
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    // An empty string is accepted as a value, unlike an empty key; null counts as missing.
    ORVO_ASSIGN_OR_RETURN(std::string value, p.string("value"));
    auto done = store_.kv_set(ns, key, value);
    if (!done.ok()) return Err{from_store(done.error())};
    OrderedValue r = OrderedValue::object();
    r["key"] = key;
    r["namespace"] = ns;
    r["success"] = true;
    return r;
  }

  Reply<OrderedValue> kvs_list(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    ORVO_ASSIGN_OR_RETURN(auto prefix, p.opt_string("prefix"));
    OrderedValue keys = OrderedValue::array();
    // Without a prefix the store is asked with an empty one, so both forms of the call give the
    // same keys.
    for (auto& k : store_.kv_list(ns, prefix.value_or(""))) keys.push_back(std::move(k));
    OrderedValue r = OrderedValue::object();
    r["keys"] = std::move(keys);
    r["namespace"] = ns;
    return r;
  }

  Reply<OrderedValue> kvs_delete(const Params& p) {
    ORVO_ASSIGN_OR_RETURN(std::string key, p.key());
    ORVO_ASSIGN_OR_RETURN(std::string ns, p.ns());
    auto deleted = store_.kv_delete(ns, key);
    if (!deleted.ok()) return Err{from_store(deleted.error())};
    // Deleting a key that is not there leaves the store as asked: success.
    OrderedValue r = OrderedValue::object();
    // Passes on what the store reports about the removal, while `success` says only that the store
    // did not fail.
    r["deleted"] = deleted.value();
    r["key"] = key;
    r["namespace"] = ns;
    r["success"] = true;
    return r;
  }

  // Borrowed, so the store must outlive the service and the calls running on it.
  EmbedderStore& store_;
};

// Members are written in the order they are set here, and tests compare the resulting text, so
// reordering these lines changes the answers. A nullptr passed as `id` becomes JSON null.
OrderedValue error_envelope(const RpcFault& f, OrderedValue id) {
  OrderedValue e = OrderedValue::object();
  e["code"] = f.code;
  e["message"] = f.message;
  OrderedValue o = OrderedValue::object();
  o["jsonrpc"] = "2.0";
  o["error"] = std::move(e);
  o["id"] = std::move(id);
  return o;
}

// One request object to its answer; none for a notification.
std::optional<OrderedValue> answer_one(Methods& methods, const Value& req) {
  if (!req.is_object()) return error_envelope({kRpcInvalidRequest, "Invalid Request: not an object"}, nullptr);
  OrderedValue id = nullptr;
  auto id_it = req.find("id");
  // Only a missing `id` makes a notification. A request with `"id": null` is still answered, with
  // a null id.
  const bool notification = id_it == req.end();
  if (!notification) {
    if (!(id_it->is_string() || id_it->is_number() || id_it->is_null()))
      return error_envelope({kRpcInvalidRequest, "Invalid Request: `id` must be a string, number or null"}, nullptr);
    id = OrderedValue(*id_it);
  }
  auto version = req.find("jsonrpc");
  // Envelope faults are answered even when there is no `id`: `{"method":"health"}` gets
  // kRpcInvalidRequest with a null id. From the params check on, a notification stays silent.
  if (version == req.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return error_envelope({kRpcInvalidRequest, "Invalid Request: `jsonrpc` must be \"2.0\""}, std::move(id));
  auto method = req.find("method");
  if (method == req.end() || !method->is_string())
    return error_envelope({kRpcInvalidRequest, "Invalid Request: `method` must be a string"}, std::move(id));
  auto params = req.find("params");
  const Value* obj = nullptr;
  if (params != req.end() && !params->is_null()) {
    // Only named parameters are taken; a positional list such as `[1]` is refused before the
    // method is looked up.
    if (!params->is_object()) {
      if (notification) return std::nullopt;
      return error_envelope(bad_params("params must be an object"), std::move(id));
    }
    obj = &*params;
  }
  // A notification is carried out like any other request, and only its result or fault is dropped.
  // The return below must therefore stay after this call, or a `kvs.set` without an id would store
  // nothing.
  auto result = methods.call(method->get_ref<const std::string&>(), Params(obj));
  if (notification) return std::nullopt;
  if (!result.ok()) return error_envelope(result.error(), std::move(id));
  OrderedValue o = OrderedValue::object();
  o["jsonrpc"] = "2.0";
  o["result"] = std::move(result).value();
  o["id"] = std::move(id);
  return o;
}

}  // namespace

std::optional<std::string> EmbedderService::handle_body(std::string_view body) {
  // Text that cannot be parsed gets a single error with a null id, even if it was meant as a
  // batch, because no request in it can be told apart.
  auto parsed = json::parse(body);
  if (!parsed.ok()) {
    return json::dump(error_envelope({kRpcParseError, "Parse error: " + parsed.error().to_string()}, nullptr));
  }
  Methods methods(store_);
  const Value& req = parsed.value();
  if (!req.is_array()) {
    auto one = answer_one(methods, req);
    if (!one) return std::nullopt;
    return json::dump(*one);
  }
  // An empty batch is answered with one error object, not with an array.
  if (req.empty()) return json::dump(error_envelope({kRpcInvalidRequest, "Invalid Request: empty batch"}, nullptr));
  OrderedValue answers = OrderedValue::array();
  // Requests run one after another in the order given, so a later one sees what an earlier one
  // stored. A faulty element gets its own error and does not stop the rest.
  for (const auto& r : req) {
    if (auto one = answer_one(methods, r)) answers.push_back(std::move(*one));
  }
  // With nothing to answer there must be no text at all, not an empty array. A single answer still
  // goes out inside an array.
  if (answers.empty()) return std::nullopt;
  return json::dump(answers);
}

core::http::Response EmbedderService::handle_http(const core::http::Request& request) {
  // The path is checked before the method, so a GET to another path gives 404, not 405.
  if (request.path() != "/rpc") return core::http::Response::text(404, "Not Found\n");
  if (request.method != "POST") {
    auto r = core::http::Response::text(405, "Method Not Allowed\n");
    // HTTP asks for an Allow header with each 405 answer.
    r.set_header("Allow", "POST");
    return r;
  }
  auto answer = handle_body(request.body);
  // Only notifications were sent, so the success status is one that carries no body.
  if (!answer) {
    core::http::Response r;
    r.status = 204;
    return r;
  }
  // RPC faults also travel with status 200; a client has to look for `error` in the body.
  return core::http::Response::json(200, std::move(*answer));
}

}  // namespace orvo::peers
