/*
 * Turns the routes gathered by a RouterBuilder into a fixed table with one entry per pattern, and
 * answers requests from it on two paths. Both start in select, which checks credentials and picks
 * the best pattern and its method; read_request then applies the route's rules and fills the
 * context before a handler or memory answer runs. An answer returned by either step ends the
 * request early, and none means go on. After build the stores of kept answers, which lock for
 * themselves, are the one part of the table that requests write to.
 */
#include "server/router.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"
#include "server/basic_auth.hpp"
#include "server/kept_answers.hpp"

namespace orvo::server {

using core::http::header_name_equals;

std::optional<std::string_view> RequestContext::param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// The view points into query_params, so it must not outlive the context. A name given without a
// value yields an empty view, which differs from the none of an absent name. Without query_map the
// list stays empty and each lookup gives none.
std::optional<std::string_view> RequestContext::query_param(std::string_view name) const {
  // Read as a map: a name given twice keeps its last value.
  for (auto it = query_params.rbegin(); it != query_params.rend(); ++it)
    if (it->first == name) return std::string_view(it->second);
  return std::nullopt;
}

namespace {

struct Segment {
  enum class Kind { Literal, Param, Wildcard };
  Kind kind = Kind::Literal;
  std::string text;  // the literal, or the capture's name
};

// One method of a path. build creates `kept` exactly when `kept_version` is set, so testing either
// one is enough. The pointer lets a const route still write into its store.
struct MethodRoute {
  std::string method;
  RouteHandler handler;
  RouteOptions options;
  MemoryAnswer from_memory;
  StateVersion kept_version;
  std::shared_ptr<KeptAnswers<Response>> kept;  // by target, with kept_version
};

struct PathEntry {
  std::string pattern;
  std::vector<Segment> segments;
  bool cors = true;
  std::vector<MethodRoute> methods;
  std::string allow;  // the `allow` header of a 405
};

// Splits "/a/b" into {"a", "b"}; "/" gives {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // The first byte is skipped unchecked, so callers make sure it is a slash. A trailing slash
  // yields a last empty part: "/rpc/" gives {"rpc", ""} and so differs from "/rpc".
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Gives the segments, or the first fault as text. "/img/{*path}" becomes the literal "img" and a
// wildcard named "path". Braces count just when they enclose a whole part; "a{b}" is a literal.
core::Result<std::vector<Segment>, std::string> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return core::Err{"pattern must begin with '/': " + std::string(pattern)};
  std::vector<Segment> out;
  const auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    Segment s;
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      p = p.substr(1, p.size() - 2);
      if (!p.empty() && p.front() == '*') {
        if (i + 1 != parts.size()) return core::Err{"wildcard must be last: " + std::string(pattern)};
        s.kind = Segment::Kind::Wildcard;
        p.remove_prefix(1);
      } else {
        s.kind = Segment::Kind::Param;
      }
      if (p.empty()) return core::Err{"capture without a name: " + std::string(pattern)};
    }
    s.text = std::string(p);
    out.push_back(std::move(s));
  }
  return out;
}

// Rank of a match, compared lexicographically: literals over captures over
// the wildcard, segment by segment.
using Rank = std::vector<int>;

// Tests one entry and fills `rank` and `caps`, which are cleared first because select reuses them
// from entry to entry. They count only when the result is true, since a mismatch part-way leaves
// them half filled. Captures are views into `path`, still percent-encoded, paired with pointers
// into the entry's segments.
bool match(const PathEntry& e, std::string_view path, const std::vector<std::string_view>& parts,
           Rank& rank, std::vector<std::pair<const Segment*, std::string_view>>& caps) {
  rank.clear();
  caps.clear();
  const auto& segs = e.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s.kind == Segment::Kind::Wildcard) {
      // "/img" against "/img/{*path}" ends here, as the literal has used up its one part. For
      // "/img/a/b.png" the second part begins at offset 5, so the rest is "a/b.png"; for "/img/"
      // the rest is empty and refused below.
      if (i >= parts.size()) return false;
      // The rest of the raw path from this segment on.
      const std::string_view rest = path.substr(static_cast<std::size_t>(parts[i].data() - path.data()));
      if (rest.empty()) return false;
      caps.emplace_back(&s, rest);
      rank.push_back(0);
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::Kind::Literal) {
      if (parts[i] != s.text) return false;
      rank.push_back(2);
    } else {
      if (parts[i].empty()) return false;
      caps.emplace_back(&s, parts[i]);
      rank.push_back(1);
    }
  }
  // All segments have matched, but parts may be left over: "/rpc/" has two against the one of
  // "/rpc".
  return parts.size() == segs.size();
}

void add_cors(Response& r) {
  r.headers.push_back({"access-control-allow-origin", "*"});
  r.headers.push_back({"vary", "origin, access-control-request-method, access-control-request-headers"});
}

Response preflight() {
  Response r;
  r.status = 200;
  r.headers.push_back({"access-control-allow-origin", "*"});
  r.headers.push_back({"access-control-allow-methods", "*"});
  r.headers.push_back({"access-control-allow-headers", "*"});
  r.headers.push_back({"vary", "origin, access-control-request-method, access-control-request-headers"});
  return r;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response unauthorized() {
  Response r = Response::text(401, "Unauthorized");
  r.headers.push_back({"www-authenticate", "Basic realm=\"orvo_books\""});
  return r;
}

bool is_json_content_type(std::string_view v) {
  // "application/json", "application/json; charset=utf-8", "application/x+json".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (header_name_equals(v, "application/json")) return true;
  const auto slash = v.find('/');
  if (slash == std::string_view::npos || !header_name_equals(v.substr(0, slash), "application")) return false;
  return v.size() >= 5 && header_name_equals(v.substr(v.size() - 5), "+json");
}

}  // namespace

// Pairs split at the first '=', so "a=b=c" is "a" with "b=c", and "a" alone has an empty value.
// Empty pairs are skipped: "a=1&&b" gives two. One undecodable name or value discards the whole
// query.
std::optional<Params> decode_query(std::string_view query, bool plus_is_space_in_values) {
  Params out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      auto k = percent_decode(pair.substr(0, eq), true);
      auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                              plus_is_space_in_values);
      if (!k || !v) return std::nullopt;
      out.emplace_back(std::move(*k), std::move(*v));
    }
    start = amp + 1;
  }
  return out;
}

struct Router::Impl {
  std::vector<PathEntry> entries;
  AuthSettings auth;

  // Runs before routing, so an unknown path without credentials is 401, not 404. OPTIONS passes
  // because browsers send preflights without credentials. The slash in the "/admin/" test keeps
  // "/administrator" from counting as an admin path.
  bool admitted(const Request& req, std::string_view path) const {
    if (!auth.password) return true;
    if (req.method == "OPTIONS") return true;
    // The raw path: "/admin/../rpc" stays under /admin and matches no public route.
    if (auth.admin_secret && (path == "/admin" || path.starts_with("/admin/"))) return true;
    return basic_credentials_match(req.header("authorization"), *auth.password);
  }

  using Captures = std::vector<std::pair<const Segment*, std::string_view>>;

  // The route a request goes to, once every answer without one is ruled out.
  struct Selected {
    // The views point into the request's target and the pointers into the router's table, so a
    // Selected must not outlive either.
    const PathEntry* entry = nullptr;
    const MethodRoute* route = nullptr;
    std::string_view path;
    std::string_view query;
    Captures caps;
  };

  // The answer that needs no route (401, a preflight, 404, 405), or none
  // with `out` filled.
  std::optional<Response> select(const Request& req, Selected& out) const {
    const std::string_view target = req.target;
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (!admitted(req, path)) return unauthorized();

    const PathEntry* best = nullptr;
    Rank best_rank, rank;
    Captures caps, best_caps;
    // split_path needs the leading slash, and its substr(1) would throw on an empty path. A target
    // such as "*" matches nothing and goes to the not-found branch.
    if (!path.empty() && path.front() == '/') {
      const auto parts = split_path(path);
      for (const PathEntry& e : entries) {
        if (!match(e, path, parts, rank, caps)) continue;
        // For "/rpc/discover" the pattern "/rpc/discover" ranks {2, 2}, "/rpc/{x}" ranks {2, 1}
        // and "/{*x}" ranks {0}. The strict comparison leaves a tie with the entry registered
        // first.
        if (best == nullptr || rank > best_rank) {
          best = &e;
          best_rank = rank;
          best_caps = caps;
        }
      }
    }
    if (best == nullptr) {
      if (req.method == "OPTIONS") return preflight();
      Response r = empty(404);
      add_cors(r);
      return r;
    }
    if (best->cors && req.method == "OPTIONS") return preflight();

    const MethodRoute* route = nullptr;
    // The path is settled before the method, so a better-ranked pattern without this method gives
    // 405 even if a lower-ranked one has it. build refuses duplicate methods, so at most one
    // matches.
    for (const MethodRoute& m : best->methods)
      if (m.method == req.method) route = &m;
    if (route == nullptr && req.method == "HEAD") {
      for (const MethodRoute& m : best->methods)
        if (m.method == "GET") route = &m;
    }
    if (route == nullptr) {
      Response r = empty(405);
      r.headers.push_back({"allow", best->allow});
      if (best->cors) add_cors(r);
      return r;
    }
    out = Selected{best, route, path, query, std::move(best_caps)};
    return std::nullopt;
  }

  Response serve(const Request& req) const {
    Selected s;
    if (auto answer = select(req, s)) return std::move(*answer);
    RequestContext ctx{req, s.path, s.query, {}, {}, {}};
    // Read before the answer is made: see KeptAnswers.
    const std::uint64_t version = s.route->kept_version ? s.route->kept_version() : 0;
    std::optional<Response> r = read_request(*s.route, req, s.caps, ctx);
    if (!r) {
      r = guarded([&] { return s.route->handler(ctx); });
      // Kept before the cross-origin headers go on, since serve_inline adds them to its own copy;
      // the other order would send them twice.
      if (s.route->kept && r->status == 200) keep(*s.route, req.target, version, *r);
    }
    if (s.entry->cors) add_cors(*r);
    return std::move(*r);
  }

  // Keeps a copy of `r` whose body is shared, so that the answers from
  // memory copy none of it; `r` itself is answered as it stands.
  static void keep(const MethodRoute& route, const std::string& target, std::uint64_t version, const Response& r) {
    // The copy is needed because its body is moved out below, while `r` still goes to the client.
    auto kept = std::make_shared<Response>(r);
    if (kept->body_holder == nullptr) {
      auto text = std::make_shared<const std::string>(std::move(kept->body));
      kept->share_body(text, *text);
    }
    route.kept->keep(target, version, std::move(kept));
  }

  // Runs on an I/O thread and gives none whenever handle() must do the work. That includes 401,
  // 404, 405 and preflights: what select answers is dropped here and worked out again by handle().
  std::optional<Response> serve_inline(const Request& req) const {
    if (req.body.size() > kInlineBodyLimit) return std::nullopt;
    Selected s;
    if (select(req, s).has_value()) return std::nullopt;
    if (s.route->kept) {
      // A hit needs no read_request: the answer was kept after this very target had passed the
      // rules, and a kept route reads no body. On a miss the route has no from_memory, so the
      // request goes to the pool.
      if (auto kept = s.route->kept->find(req.target, s.route->kept_version())) {
        Response r = *kept;
        if (s.entry->cors) add_cors(r);
        return r;
      }
    }
    if (!s.route->from_memory) return std::nullopt;
    RequestContext ctx{req, s.path, s.query, {}, {}, {}};
    std::optional<Response> r = read_request(*s.route, req, s.caps, ctx);
    if (!r) r = guarded([&] { return s.route->from_memory(ctx); });
    if (r && s.entry->cors) add_cors(*r);
    return r;
  }

  // A handler's fault answers this request only; the text stays in the server.
  template <class Answer>
  static auto guarded(Answer&& answer) -> decltype(answer()) {
    // The 500 converts to either return type, a plain Response for a handler or an optional one
    // for from_memory. A fault in from_memory is thus answered at once rather than tried again on
    // the pool.
    try {
      return answer();
    } catch (...) {
      return Response::text(500, "Internal Server Error");
    }
  }

  // Fills `ctx` by the route's rules; the answer when the request breaks one.
  static std::optional<Response> read_request(const MethodRoute& route, const Request& req, const Captures& caps,
                                              RequestContext& ctx) {
    // The order decides which error a request with several faults gets: path, query, body size,
    // then encoding or type, syntax and shape. Captures are decoded only now, after matching, so
    // an encoded slash "%2F" cannot split a segment.
    ctx.path_params.reserve(caps.size());
    for (const auto& [seg, raw] : caps) {
      auto v = percent_decode(raw, false);
      if (!v) return Response::text(400, "Invalid URL: cannot decode the path parameter `" + seg->text + "`");
      ctx.path_params.emplace_back(seg->text, std::move(*v));
    }
    const RouteOptions& o = route.options;
    if (o.query_map) {
      auto params = decode_query(ctx.query, true);
      if (!params) return Response::text(400, "Failed to deserialize query string");
      ctx.query_params = std::move(*params);
    }
    if (o.body != BodyUse::Ignored) {
      if (req.body.size() > kBodyLimit) return Response::text(413, kBodyLimitText);
      if (o.body == BodyUse::Text && !core::is_valid_utf8(req.body))
        return Response::text(400, "Request body didn't contain valid UTF-8");
      if (o.body == BodyUse::Json) {
        auto ct = req.header("content-type");
        if (!ct || !is_json_content_type(*ct))
          return Response::text(415, "Expected request with `Content-Type: application/json`");
        auto parsed = core::json::parse(req.body);
        if (!parsed.ok())
          return Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().to_string());
        if (o.json_shape) {
          auto shaped = o.json_shape(parsed.value());
          if (!shaped.ok())
            return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                           shaped.error());
        }
        ctx.json = std::move(parsed).value();
      }
    }
    return std::nullopt;
  }
};

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Router::~Router() = default;

Response Router::handle(const Request& request) const { return impl_->serve(request); }

std::optional<Response> Router::answer_inline(const Request& request) const { return impl_->serve_inline(request); }

RouterBuilder& RouterBuilder::route(std::string_view method, std::string_view pattern,
                                    RouteHandler handler, RouteOptions options, MemoryAnswer from_memory) {
  routes_.push_back(Pending{std::string(method), std::string(pattern), std::move(handler), std::move(options),
                            std::move(from_memory), {}, true});
  return *this;
}

RouterBuilder& RouterBuilder::route_kept(std::string_view method, std::string_view pattern, RouteHandler handler,
                                         StateVersion version, RouteOptions options) {
  routes_.push_back(Pending{std::string(method), std::string(pattern), std::move(handler), std::move(options), {},
                            std::move(version), true});
  return *this;
}

// `inner` is taken by value so that its handlers can be moved out. "/rpc" under "/admin" becomes
// "/admin/rpc"; the joined pattern is checked later, in build.
RouterBuilder& RouterBuilder::nest(std::string_view prefix, RouterBuilder inner) {
  for (auto& p : inner.routes_) {
    p.pattern = std::string(prefix) + p.pattern;
    p.cors = false;
    routes_.push_back(std::move(p));
  }
  return *this;
}

core::Result<std::shared_ptr<const Router>, std::string> RouterBuilder::build(AuthSettings auth) && {
  auto impl = std::make_unique<Router::Impl>();
  impl->auth = std::move(auth);
  for (auto& p : routes_) {
    auto segs = parse_pattern(p.pattern);
    if (!segs.ok()) return core::Err{segs.error()};
    auto it = std::find_if(impl->entries.begin(), impl->entries.end(),
                           [&](const PathEntry& e) { return e.pattern == p.pattern; });
    if (it == impl->entries.end()) {
      impl->entries.push_back(PathEntry{p.pattern, std::move(segs).value(), p.cors, {}, {}});
      // push_back may have moved the entries, which invalidates the old iterator.
      it = impl->entries.end() - 1;
    } else if (it->cors != p.cors) {
      return core::Err{"path registered both inside and outside the cross-origin layer: " + p.pattern};
    }
    for (const auto& m : it->methods)
      if (m.method == p.method) return core::Err{"route registered twice: " + p.method + " " + p.pattern};
    // A kept answer stands for its target alone.
    if (p.kept_version && p.options.body != BodyUse::Ignored)
      return core::Err{"a kept route reads no body: " + p.method + " " + p.pattern};
    // Must come before the next statement, which moves p.kept_version away.
    auto kept = p.kept_version ? std::make_shared<KeptAnswers<Response>>() : nullptr;
    it->methods.push_back(MethodRoute{p.method, std::move(p.handler), std::move(p.options), std::move(p.from_memory),
                                      std::move(p.kept_version), std::move(kept)});
  }
  // POST and GET give POST, GET and HEAD, sorted to "GET,HEAD,POST". The unique step drops a
  // second HEAD when one was registered besides GET.
  for (PathEntry& e : impl->entries) {
    std::vector<std::string> names;
    for (const auto& m : e.methods) {
      names.push_back(m.method);
      if (m.method == "GET") names.push_back("HEAD");
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) e.allow += (e.allow.empty() ? "" : ",") + n;
  }
  routes_.clear();
  return std::shared_ptr<const Router>(std::make_shared<Router>(std::move(impl)));
}

}  // namespace orvo::server
