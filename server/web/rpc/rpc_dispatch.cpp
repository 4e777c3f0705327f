#include "server/web/rpc/rpc_dispatch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "server/kept_answers.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
  MemoryMethodHandler from_memory = nullptr;
  TextMethodHandler as_text = nullptr;  // preferred over `handler` on the pool
  // For a method whose result depends on its params and the state this
  // gives the version of, nothing else: its results are kept per version.
  StateVersionOf kept_version = nullptr;
};

// Every method of the public API, in the order of its description.
constexpr std::array kMethods{
    MethodEntry{"books.list", rpc_books_list, nullptr, nullptr, book_list_state},
    MethodEntry{"books.get", rpc_books_get, nullptr, nullptr, book_list_state},
    MethodEntry{"books.getPages", rpc_books_get_pages, nullptr, nullptr, book_list_state},
    MethodEntry{"books.getPage", rpc_books_get_page, rpc_books_get_page_from_memory, rpc_books_get_page_text},
    MethodEntry{"books.scan", rpc_books_scan},
    MethodEntry{"books.export", rpc_books_export},
    MethodEntry{"books.reindex", rpc_books_reindex},
    MethodEntry{"books.pdf", rpc_books_pdf},
    MethodEntry{"collections.scan", rpc_collections_scan},
    MethodEntry{"collections.list", rpc_collections_list},
    MethodEntry{"collections.get", rpc_collections_get},
    MethodEntry{"collections.getPages", rpc_collections_get_pages},
    MethodEntry{"collections.getPage", rpc_collections_get_page},
    MethodEntry{"collections.getImage", rpc_collections_get_image},
    MethodEntry{"collections.getMetadata", rpc_collections_get_metadata},
    MethodEntry{"collections.putMetadata", rpc_collections_put_metadata},
    MethodEntry{"collections.process", rpc_collections_process},
    MethodEntry{"collections.add", rpc_collections_add},
    MethodEntry{"collections.remove", rpc_collections_remove},
    MethodEntry{"collections.exportToDir", rpc_collections_export_to_dir},
    MethodEntry{"libraries.list", rpc_libraries_list},
    MethodEntry{"libraries.get", rpc_libraries_get},
    MethodEntry{"server.health", rpc_server_health, rpc_server_health_from_memory},
    MethodEntry{"admin.logs.get", rpc_admin_logs_get},
    MethodEntry{"admin.logs.clear", rpc_admin_logs_clear},
    MethodEntry{"rpc.discover", rpc_discover},
    MethodEntry{"search.query", rpc_search_query, nullptr, rpc_search_query_text},
    MethodEntry{"docs.new", docs_method<proc_sdk::rpc_docs_new>},
    MethodEntry{"docs.generate", docs_method<proc_sdk::rpc_docs_generate>},
    MethodEntry{"docs.installTemplate", docs_method<proc_sdk::rpc_docs_install_template>},
    MethodEntry{"docs.updateTemplate", docs_method<proc_sdk::rpc_docs_update_template>},
    MethodEntry{"docs.build", docs_method<proc_sdk::rpc_docs_build>},
    MethodEntry{"docs.dev", docs_method<proc_sdk::rpc_docs_dev>},
    MethodEntry{"docs.publish", docs_method<proc_sdk::rpc_docs_publish>},
    MethodEntry{"docs.publishDev", docs_method<proc_sdk::rpc_docs_publish_dev>},
    MethodEntry{"docs.jobStatus", docs_method<proc_sdk::rpc_docs_job_status>},
};

// The request object is the first level; a 128th is refused.
constexpr std::size_t kMaxDepth = 127;

// Written when the answer itself cannot be (a result holding bytes that are
// not UTF-8): still a valid envelope, never an empty body.
constexpr std::string_view kUnwritableAnswer =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: the answer could not be written"},"id":null})";

const core::json::ParseOptions& request_parse_options() {
  // Repeats inside params and id are the method's business (last one kept);
  // a repeated member of the request itself makes it unreadable.
  static const core::json::ParseOptions options{kMaxDepth, {"/params", "/id", "/2", "/3"}, {}};
  return options;
}

}  // namespace

std::optional<RpcRequest> read_rpc_request(std::string_view body) {
  auto parsed = core::json::parse(body, request_parse_options());
  if (!parsed.ok()) return std::nullopt;
  Value v = std::move(parsed).value();
  RpcRequest r;
  const Value* jsonrpc = nullptr;
  const Value* method = nullptr;
  if (v.is_object()) {
    auto member = [&](const char* key) -> Value* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    jsonrpc = member("jsonrpc");
    method = member("method");
    if (Value* p = member("params")) r.params = std::move(*p);
    if (Value* i = member("id")) r.id = std::move(*i);
  } else if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    jsonrpc = &v[0];
    method = &v[1];
    r.params = std::move(v[2]);
    r.id = std::move(v[3]);
  } else {
    return std::nullopt;
  }
  if (jsonrpc == nullptr || !jsonrpc->is_string()) return std::nullopt;
  if (method == nullptr || !method->is_string()) return std::nullopt;
  r.jsonrpc = jsonrpc->get<std::string>();
  r.method = method->get<std::string>();
  return r;
}

MethodHandler find_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return m.handler;
  }
  return nullptr;
}

const std::vector<std::string_view>& served_method_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& m : kMethods) out.push_back(m.name);
    return out;
  }();
  return names;
}

std::string write_rpc_response(const RpcResponse& response) {
  auto text = core::json::write(response.to_json());
  if (!text.ok()) return std::string(kUnwritableAnswer);
  return std::move(text).value();
}

MethodResult method_result_of_text(TextMethodResult text) {
  if (!text.ok()) return core::Err{std::move(text).error()};
  auto value = core::json::parse(text.value());
  if (!value.ok()) return rpc_error(kInternalError, "Internal error: the answer could not be written");
  return std::move(value).value();
}

namespace {
// The envelope written around the result's own text: the same bytes as
// writing the whole RpcResponse, without copying the result (a search's
// hits, a book's pages) into an ordered tree first.
std::string envelope(std::string_view result, std::string_view id) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","result":)";
  constexpr std::string_view kId = R"(,"id":)";
  std::string out;
  out.reserve(kHead.size() + result.size() + kId.size() + id.size() + 1);
  out.append(kHead).append(result).append(kId).append(id).push_back('}');
  return out;
}

std::string answer_text(Value id, MethodResult outcome) {
  if (outcome.ok()) {
    auto result = core::json::write(outcome.value());
    auto id_text = core::json::write(id);
    if (!result.ok() || !id_text.ok()) return std::string(kUnwritableAnswer);
    return envelope(result.value(), id_text.value());
  }
  RpcResponse response;
  response.id = std::move(id);
  response.error = std::move(outcome).error();
  return write_rpc_response(response);
}

std::string answer_text(Value id, TextMethodResult outcome) {
  if (!outcome.ok()) return answer_text(std::move(id), MethodResult(core::Err{std::move(outcome).error()}));
  auto id_text = core::json::write(id);
  if (outcome.value().empty() || !id_text.ok()) return std::string(kUnwritableAnswer);
  return envelope(outcome.value(), id_text.value());
}


// What the plain reader takes from a request.
struct PlainRequest {
  static constexpr std::size_t kMaxParams = 4;
  std::string_view method;
  std::string_view id = "null";  // as the answer writes it
  // Params given as an object, its members in the body's order.
  bool params_object = false;
  std::array<std::pair<std::string_view, std::string_view>, kMaxParams> params;
  std::size_t param_count = 0;

  // The params as read_rpc_request gives them (a repeated name keeps its last value).
  Value params_value() const {
    if (!params_object) return Value(nullptr);
    Value out = Value::object();
    for (std::size_t i = 0; i < param_count; ++i) out[std::string(params[i].first)] = std::string(params[i].second);
    return out;
  }
};

// Reads the common form of a request without building a tree: one object
// whose members are "jsonrpc": "2.0", "method" and optionally "params"
// (null, or an object of at most four members whose names and values are
// all strings of printable ASCII without escapes) and "id" (such a string,
// an integer of up to 18 digits, or null), each once, with JSON whitespace
// between.
// For such a body read_rpc_request gives the same request, and each id here
// is written back byte for byte as core::json::write would write it. Any
// other body, valid or not, gives none and is left to read_rpc_request.
class PlainRequestReader {
 public:
  explicit PlainRequestReader(std::string_view text) : t_(text) {}

  std::optional<PlainRequest> read() {
    PlainRequest out;
    bool jsonrpc = false, method = false, params = false, id = false;
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (eat('}')) return std::nullopt;  // no method
    for (;;) {
      auto key = plain_string();
      if (!key) return std::nullopt;
      skip_ws();
      if (!eat(':')) return std::nullopt;
      skip_ws();
      if (*key == "jsonrpc") {
        auto v = plain_string();
        if (jsonrpc || !v || *v != "2.0") return std::nullopt;
        jsonrpc = true;
      } else if (*key == "method") {
        auto v = plain_string();
        if (method || !v) return std::nullopt;
        out.method = *v;
        method = true;
      } else if (*key == "params") {
        if (params || !(word("null") || plain_object(out))) return std::nullopt;
        params = true;
      } else if (*key == "id") {
        auto v = id_text();
        if (id || !v) return std::nullopt;
        out.id = *v;
        id = true;
      } else {
        return std::nullopt;
      }
      skip_ws();
      if (eat(',')) {
        skip_ws();
        continue;
      }
      if (!eat('}')) return std::nullopt;
      break;
    }
    skip_ws();
    if (i_ != t_.size() || !jsonrpc || !method) return std::nullopt;
    return out;
  }

 private:
  bool plain_object(PlainRequest& out) {
    if (!eat('{')) return false;
    out.params_object = true;
    skip_ws();
    if (eat('}')) return true;
    for (;;) {
      auto name = plain_string();
      if (!name) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      auto value = plain_string();
      if (!value || out.param_count == PlainRequest::kMaxParams) return false;
      out.params[out.param_count++] = {*name, *value};
      skip_ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      skip_ws();
    }
  }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A string's content when it needs no unescaping and no checking beyond
  // being printable ASCII.
  std::optional<std::string_view> plain_string() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++i_;
    }
    if (i_ >= t_.size()) return std::nullopt;
    return t_.substr(start, i_++ - start);
  }
  std::optional<std::string_view> id_text() {
    const std::size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '"') {
      if (!plain_string()) return std::nullopt;
      return t_.substr(start, i_ - start);
    }
    if (word("null")) return t_.substr(start, 4);
    // An integer as JSON writes it back: no "-0", no leading zero, no
    // fraction or exponent, few enough digits for every integer type.
    eat('-');
    const std::size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const std::size_t n = i_ - digits;
    if (n == 0 || n > 18 || (t_[digits] == '0' && (n > 1 || digits != start))) return std::nullopt;
    if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) return std::nullopt;
    return t_.substr(start, i_ - start);
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

const MethodEntry* method_entry(std::string_view name) {
  const auto entry =
      std::find_if(kMethods.begin(), kMethods.end(), [&](const MethodEntry& m) { return m.name == name; });
  return entry == kMethods.end() ? nullptr : &*entry;
}

bool answers_from_memory(const MethodEntry& m) { return m.from_memory != nullptr || m.kept_version != nullptr; }

const MethodEntry* memory_method(std::string_view name) {
  const MethodEntry* entry = method_entry(name);
  return entry == nullptr || !answers_from_memory(*entry) ? nullptr : entry;
}

// Results kept per version, by books root, method and params as written.
KeptAnswers<std::string>& kept_results() {
  static KeptAnswers<std::string> kept;
  return kept;
}

std::string kept_key(const AppState& app, std::string_view method, std::string_view params_text) {
  std::string key = app.libraries_dir.native();
  key.push_back('\0');
  key.append(method).push_back('\0');
  key.append(params_text);
  return key;
}

// The result text of a kept method at its present version, when kept.
std::shared_ptr<const std::string> kept_result(const MethodEntry& entry, const AppState& app,
                                               std::string_view params_text) {
  return kept_results().find(kept_key(app, entry.name, params_text), entry.kept_version(app));
}

// The method's result as text, kept when the method's results are.
TextMethodResult run_method(const MethodEntry& entry, const Value& params, const AppState& app) {
  const std::uint64_t version = entry.kept_version != nullptr ? entry.kept_version(app) : 0;
  TextMethodResult result = TextMethodResult(std::string());
  if (entry.as_text != nullptr) {
    result = entry.as_text(params, app);
  } else {
    MethodResult value = entry.handler(params, app);
    if (!value.ok()) return core::Err{std::move(value).error()};
    auto text = core::json::write(value.value());
    result = text.ok() ? std::move(text).value() : std::string();
  }
  if (entry.kept_version != nullptr && result.ok() && !result.value().empty()) {
    auto params_text = core::json::write(params);
    if (params_text.ok()) {
      kept_results().keep(kept_key(app, entry.name, params_text.value()), version,
                          std::make_shared<const std::string>(result.value()));
    }
  }
  return result;
}
}  // namespace

std::string handle_rpc_request(const AppState& app, std::string_view body) {
  auto request = read_rpc_request(body);
  if (!request) return write_rpc_response(RpcResponse::failure(nullptr, kParseError, "Parse error"));
  if (request->jsonrpc != "2.0") {
    return write_rpc_response(RpcResponse::failure(std::move(request->id), kInvalidRequest, "Invalid Request"));
  }
  const MethodEntry* entry = method_entry(request->method);
  if (entry == nullptr) {
    return write_rpc_response(RpcResponse::failure(std::move(request->id), kMethodNotFound,
                                                   "Method not found: " + request->method));
  }
  try {
    return answer_text(std::move(request->id), run_method(*entry, request->params, app));
  } catch (const std::exception& e) {
    // A fault inside a method ends this request only; the server goes on.
    return answer_text(std::move(request->id), MethodResult(core::Err{JsonRpcError{
                                                    kInternalError, std::string("Internal error: ") + e.what(), std::nullopt}}));
  }
}

namespace {
// The answer of `method` from memory: its kept result for these params, or
// its own answer from memory; none when neither is there.
std::optional<std::string> memory_answer(const AppState& app, std::string_view method, const Value& params,
                                         std::string_view id_text) {
  const MethodEntry* entry = memory_method(method);
  if (entry == nullptr) return std::nullopt;
  if (entry->kept_version != nullptr) {
    auto params_text = core::json::write(params);
    if (!params_text.ok()) return std::nullopt;
    if (auto kept = kept_result(*entry, app, params_text.value())) return envelope(*kept, id_text);
  }
  if (entry->from_memory == nullptr) return std::nullopt;
  auto result = entry->from_memory(params, app);
  if (!result) return std::nullopt;
  return envelope(*result, id_text);
}
}  // namespace

std::optional<std::string> answer_rpc_from_memory(const AppState& app, std::string_view body) {
  // A body that cannot name such a method is not even read (one that names
  // it with escapes is answered by handle_rpc_request all the same).
  const bool named = std::any_of(kMethods.begin(), kMethods.end(), [&](const MethodEntry& m) {
    return answers_from_memory(m) && body.find(m.name) != std::string_view::npos;
  });
  if (!named) return std::nullopt;
  try {
    if (auto plain = PlainRequestReader(body).read()) {
      return memory_answer(app, plain->method, plain->params_value(), plain->id);
    }
    auto request = read_rpc_request(body);
    if (!request || request->jsonrpc != "2.0") return std::nullopt;
    auto id_text = core::json::write(request->id);
    if (!id_text.ok()) return std::nullopt;
    return memory_answer(app, request->method, request->params, id_text.value());
  } catch (const std::exception&) {
    return std::nullopt;  // the pool's run of the method answers it
  }
}

}  // namespace orvo::server::rpc
