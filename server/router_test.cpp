/*
 * Drives the router from outside with hand-made requests and no network. Several tests walk a
 * table of cases through handle() or answer_inline() on a router whose handlers answer with their
 * own name and captures, so the body tells which route ran. Others cover the routes that build
 * refuses, a handler that throws, and how kept answers follow the version of their state. The last
 * one checks base64_decode on its own.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <stdexcept>

#include "server/basic_auth.hpp"

namespace orvo::server {
namespace {

Request make(std::string method, std::string target, std::vector<core::http::Header> headers = {},
             std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Each handler answers with its own name and what it was given, so a test
// sees which route ran and with which captures.
RouteHandler named(std::string name) {
  // `name` is copied into the lambda because the handler lives on inside the router. Captures
  // appear as " k=v", query pairs as " ?k=v" and a JSON body as " json=...", in that order:
  // "/api/ai-summary?q=a+b" gives "summary-get ?q=a b".
  return [name](const RequestContext& c) {
    std::string body = name;
    for (const auto& [k, v] : c.path_params) body += " " + k + "=" + v;
    for (const auto& [k, v] : c.query_params) body += " ?" + k + "=" + v;
    if (c.json) body += " json=" + c.json->dump();
    return Response::json(200, body);
  };
}

// The route table shared by several tests. The second field of RouteOptions turns the query into a
// map, which here only the GET of /api/ai-summary asks for; that is why "/health?x=1" answers
// plain "health". "/api/{context}/books/rpc" stands beside literal /api routes, so captures and
// literals meet under one prefix.
std::shared_ptr<const Router> table_router(AuthSettings auth = {}) {
  RouterBuilder b;
  b.route("GET", "/api/books", named("books"))
      .route("GET", "/api/ai-summary", named("summary-get"), RouteOptions{BodyUse::Ignored, true, {}})
      .route("POST", "/api/ai-summary", named("summary-post"), RouteOptions{BodyUse::Json, false, {}})
      .route("GET", "/api/pdf-versions/{*rest}", named("versions"))
      .route("GET", "/api/import/log/{job_id}", named("import-log"))
      .route("GET", "/img/{*path}", named("image"))
      .route("POST", "/rpc", named("rpc"), RouteOptions{BodyUse::Text, false, {}})
      .route("GET", "/rpc/discover", named("discover"))
      .route("GET", "/health", named("health"))
      .route("POST", "/api/{context}/books/rpc", named("ctx-rpc"), RouteOptions{BodyUse::Text, false, {}})
      .route("GET", "/api/{context}/books/rpc/discover", named("discover"))
      .route("POST", "/api/import", named("import"),
             RouteOptions{BodyUse::Json, false, [](const core::json::Value& v) -> core::Result<void, std::string> {
                            // This text must reach the client as the end of the 422 answer.
                            if (!v.is_object()) return core::Err{std::string("expected an object")};
                            return {};
                          }});
  // Registered as plain "/rpc" in its own builder; nest makes it "/admin/rpc", apart from the
  // public "/rpc".
  RouterBuilder admin;
  admin.route("POST", "/rpc", named("admin"), RouteOptions{BodyUse::Text, false, {}});
  b.nest("/admin", std::move(admin));
  auto r = std::move(b).build(std::move(auth));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return std::move(r).value();
}

// Both headers are required, so false does not mean that neither is there; the admin checks below
// ask for allow-origin directly.
bool has_cors(const Response& r) {
  return r.header("access-control-allow-origin") == std::optional<std::string_view>("*") &&
         r.header("vary").has_value();
}

TEST(RouterTest, RoutingMatrix) {
  const auto router = table_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // "" for an empty body
    // A missing header reads as "", so rows without a value also check that no `allow` is sent.
    std::string allow = "";
  };
  // "/img/%zz" is 400 rather than 404 because a path is matched raw and decoded afterwards.
  // "/admin/../rpc" splits into "admin", ".." and "rpc", three parts that fit no pattern. The PUT
  // row shows that `allow` joins both registrations of a path, sorted, with HEAD added for GET.
  const Case cases[] = {
      {"GET", "/api/books", 200, "books"},
      {"GET", "/health?x=1", 200, "health"},
      {"HEAD", "/health", 200, "health"},  // the listener drops the body on the wire
      {"GET", "/rpc", 405, "", "POST"},
      {"DELETE", "/health", 405, "", "GET,HEAD"},
      {"PUT", "/api/ai-summary", 405, "", "GET,HEAD,POST"},
      {"POST", "/rpc/", 404, ""},  // a trailing slash is another path
      {"GET", "/nothing", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/admin", 404, ""},
      {"GET", "/img/", 404, ""},  // a wildcard needs one byte or more
      {"GET", "/img/a/b%20c.png", 200, "image path=a/b c.png"},
      {"GET", "/api/pdf-versions/lib/book/x.pdf", 200, "versions rest=lib/book/x.pdf"},
      {"GET", "/api/import/log/j-1", 200, "import-log job_id=j-1"},
      {"GET", "/api/import/log/", 404, ""},
      {"GET", "/api/import/log/a/b", 404, ""},
      {"GET", "/api/anything/books/rpc/discover", 200, "discover context=anything"},
      {"GET", "/rpc/discover", 200, "discover"},
      {"GET", "/img/%zz", 400, "Invalid URL: cannot decode the path parameter `path`"},
      {"GET", "/api/ai-summary?q=a+b&ns=x%2Fy", 200, "summary-get ?q=a b ?ns=x/y"},
      {"GET", "/api/ai-summary?q=%ff", 400, "Failed to deserialize query string"},
      // The raw path decides: no dot-segment is resolved.
      {"POST", "/admin/../rpc", 404, ""},
      {"OPTIONS", "/admin/rpc", 405, "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = router->handle(make(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("allow").value_or(""), c.allow);
  }
}

TEST(RouterTest, CrossOriginLayerCoversPublicRoutesAndNotFoundButNotAdmin) {
  const auto router = table_router();
  // A known path, an unknown one and one matched through a capture. All get the same answer, since
  // select answers a public preflight before it looks for a method.
  for (const char* target : {"/rpc", "/nothing", "/api/x/books/rpc"}) {
    SCOPED_TRACE(target);
    const Response pre =
        router->handle(make("OPTIONS", target, {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}}));
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "*");
    EXPECT_EQ(pre.header("access-control-allow-headers").value_or(""), "*");
    EXPECT_TRUE(has_cors(pre));
  }
  EXPECT_TRUE(has_cors(router->handle(make("GET", "/health"))));  // with no Origin header
  EXPECT_TRUE(has_cors(router->handle(make("GET", "/nothing"))));
  EXPECT_TRUE(has_cors(router->handle(make("GET", "/rpc"))));  // a 405 of a public path
  // The nested route works but carries no allow-origin header, neither on its normal answer nor on
  // the 405 that OPTIONS gets there.
  const Response admin = router->handle(make("POST", "/admin/rpc", {}, "{}"));
  EXPECT_EQ(admin.body, "admin");
  EXPECT_FALSE(admin.header("access-control-allow-origin").has_value());
  EXPECT_FALSE(router->handle(make("OPTIONS", "/admin/rpc")).header("access-control-allow-origin").has_value());
}

// The cases are all POST. Answers are compared by prefix, because the parser's own message follows
// the fixed text of a 400.
TEST(RouterTest, BodyRulesApplyBeforeTheHandler) {
  const auto router = table_router();
  // The router asks for "content-type" while these requests say "Content-Type", so the 200 rows
  // also need a header lookup that ignores case.
  const std::vector<core::http::Header> json_type{{"Content-Type", "application/json"}};
  struct Case {
    std::string name, target;
    std::vector<core::http::Header> headers;
    std::string body;
    unsigned status;
    std::string prefix;  // of the answer's body
  };
  // The first two rows pin the limit from both sides: 2097152 bytes pass and 2097153 do not. The
  // 415 rows send "{}", which would parse, so the type alone decides. The 422 row sends valid
  // JSON, an array, which the route's json_shape refuses.
  const Case cases[] = {
      {"limit reaches the handler", "/rpc", {}, std::string(kBodyLimit, 'a'), 200, "rpc"},
      {"one byte over", "/rpc", {}, std::string(kBodyLimit + 1, 'a'), 413, kBodyLimitText},
      {"text not UTF-8", "/rpc", {}, "\xff\xfe", 400, "Request body didn't contain valid UTF-8"},
      {"JSON without its type", "/api/ai-summary", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"JSON of another type", "/api/ai-summary", {{"content-type", "text/plain"}}, "{}", 415, "Expected"},
      {"JSON with charset", "/api/ai-summary", {{"Content-Type", "application/json; charset=utf-8"}}, "{\"a\":1}", 200, "summary-post json={\"a\":1}"},
      {"JSON+suffix type", "/api/ai-summary", {{"Content-Type", "application/vnd.x+json"}}, "[]", 200, "summary-post"},
      {"JSON that does not parse", "/api/ai-summary", json_type, "{", 400, "Failed to parse the request body as JSON"},
      {"JSON of the wrong shape", "/api/import", json_type, "[1]", 422, "Failed to deserialize the JSON body into the target type: expected an object"},
      {"JSON of the right shape", "/api/import", json_type, "{\"source_type\":\"local\"}", 200, "import json="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = router->handle(make("POST", c.target, c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix);
  }
}

TEST(RouterTest, HandlerFaultIsA500WithoutItsText) {
  RouterBuilder b;
  // The exception must end inside the router as an answer; if it came out of handle(), the test
  // would fail before its checks.
  b.route("GET", "/boom", [](const RequestContext&) -> Response { throw std::runtime_error("secret detail"); });
  auto router = std::move(b).build({}).value();
  const Response r = router->handle(make("GET", "/boom"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST(RouterTest, BuildRefusesMalformedAndRepeatedRoutes) {
  const auto ok = [](const RequestContext&) { return Response::json(200, "{}"); };
  // In order: no leading slash, a wildcard that is not last, a capture without a name and a
  // wildcard without one. Each pattern gets its own builder, since build stops at the first fault
  // and would hide the others.
  for (const char* pattern : {"rpc", "/a/{*rest}/b", "/a/{}", "/a/{*}"}) {
    RouterBuilder b;
    b.route("GET", pattern, ok);
    EXPECT_FALSE(std::move(b).build({}).ok()) << pattern;
  }
  RouterBuilder twice;
  twice.route("GET", "/a", ok).route("GET", "/a", ok);
  EXPECT_FALSE(std::move(twice).build({}).ok());
}

// Base64 for a Basic header: three bytes make 24 bits, written as four characters of 6 bits.
// "orvo:p" has six bytes and gives "b3J2bzpw" without padding; "orvo" leaves one byte over and
// gives "b3J2bw==".
std::string basic(std::string_view user_colon_password) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const std::string_view s = user_colon_password;
  // Written as a sum because size() - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts a negative char would be sign-extended and set the bits of its neighbours.
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 3; k >= 0; --k) out += abc[(n >> (6 * k)) & 63];
  }
  // At most two bytes are left here. One byte fills the first character with 6 bits and the second
  // with 2 bits and four zeros. For 'o' (0x6F) the indexes are 27 and 48, "bw", and "==" completes
  // the group.
  if (s.size() - i == 1) {
    unsigned n = (unsigned char)s[i] << 16;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    // Two bytes are 16 bits: 6, 6, then 4 with two zeros below, and one '=' completes the group.
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

TEST(RouterTest, BasicAuthenticationMatrix) {
  const std::string pw = "p:w";  // a colon in the password: split at the first one
  // The same routes under three settings: a password alone, a password with the admin secret, and
  // neither. The cases hold raw pointers, so these owners must stay in scope.
  const auto no_secret = table_router(AuthSettings{pw, false});
  const auto with_secret = table_router(AuthSettings{pw, true});
  const auto open = table_router(AuthSettings{});
  struct Case {
    std::string name;
    const Router* router;
    std::string method, target;
    std::optional<std::string> authorization;
    unsigned status;
  };
  // The value that must pass. The refused variants depart from it in the scheme, the case of the
  // user, the length of the password, the encoding or the missing colon.
  const std::string good = "Basic " + basic("orvo:" + pw);
  const Case cases[] = {
      {"no password: nothing needed", open.get(), "GET", "/health", std::nullopt, 200},
      {"missing header", no_secret.get(), "GET", "/health", std::nullopt, 401},
      {"right credentials", no_secret.get(), "GET", "/health", good, 200},
      {"scheme in lower case", no_secret.get(), "GET", "/health", "basic " + basic("orvo:" + pw), 200},
      {"scheme in capitals, two spaces", no_secret.get(), "GET", "/health", "BASIC  " + basic("orvo:" + pw), 200},
      {"user in another case", no_secret.get(), "GET", "/health", "Basic " + basic("Orvo:" + pw), 401},
      {"password plus one", no_secret.get(), "GET", "/health", "Basic " + basic("orvo:" + pw + "x"), 401},
      {"password cut short", no_secret.get(), "GET", "/health", "Basic " + basic("orvo:p"), 401},
      {"other scheme", no_secret.get(), "GET", "/health", "Bearer " + basic("orvo:" + pw), 401},
      {"undecodable base64", no_secret.get(), "GET", "/health", std::string("Basic b3J2bzpw*"), 401},
      {"no colon", no_secret.get(), "GET", "/health", "Basic " + basic("orvo"), 401},
      {"not found still needs credentials", no_secret.get(), "GET", "/nothing", std::nullopt, 401},
      {"OPTIONS passes", no_secret.get(), "OPTIONS", "/rpc", std::nullopt, 200},
      {"admin without a secret needs Basic", no_secret.get(), "POST", "/admin/rpc", std::nullopt, 401},
      {"admin without a secret, with Basic", no_secret.get(), "POST", "/admin/rpc", good, 200},
      {"admin with a secret passes", with_secret.get(), "POST", "/admin/rpc", "Bearer t", 200},
      {"public route still needs Basic", with_secret.get(), "POST", "/rpc", std::nullopt, 401},
      {"dot segments stay under /admin", with_secret.get(), "POST", "/admin/../rpc", std::nullopt, 404},
      {"a look-alike prefix is not /admin", with_secret.get(), "POST", "/administrator/../rpc", std::nullopt, 401},
      {"dot segments without a secret", no_secret.get(), "POST", "/admin/../rpc", std::nullopt, 401},
  };
  // A 200 or 404 means that the credentials check let the request through. With the admin secret
  // "/admin/../rpc" passes because it begins with "/admin/", and then finds no route; without the
  // secret the same target stops at 401.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::http::Header> h;
    if (c.authorization) h.push_back({"Authorization", *c.authorization});
    const Response r = c.router->handle(make(c.method, c.target, h, "{}"));
    EXPECT_EQ(r.status, c.status);
    // A 401 must carry a challenge with a realm, which tells the client that Basic credentials are
    // wanted.
    if (r.status == 401) {
      EXPECT_EQ(r.header("www-authenticate").value_or("").substr(0, 6), "Basic ");
      EXPECT_NE(r.header("www-authenticate").value_or("").find("realm="), std::string_view::npos);
    }
  }
}

TEST(RouterTest, AnswersInlineOnlyWhatARouteGivesFromMemory) {
  // Each answer from memory says so; "/kept" has one only when asked "?kept=1".
  const MemoryAnswer memory = [](const RequestContext& c) -> std::optional<Response> {
    // Thrown on the inline path, where it must become a 500 at once; the pool's handler for /boom
    // would have answered normally.
    if (c.path == "/boom") throw std::runtime_error("secret detail");
    // None sends the request to the pool. query_param finds the name because /kept is registered
    // with query_map on.
    if (c.path == "/kept" && c.query_param("kept") != std::optional<std::string_view>("1")) return std::nullopt;
    return Response::json(200, "memory " + std::string(c.path) + " " + c.request.body);
  };
  // Builds the same routes for each setting. "/plain" gets no memory answer, so it must stay
  // unanswered inline.
  const auto build = [&](AuthSettings auth) {
    RouterBuilder b;
    b.route("GET", "/kept", named("kept"), RouteOptions{BodyUse::Ignored, true, {}}, memory)
        .route("POST", "/rpc", named("rpc"), RouteOptions{BodyUse::Text, false, {}}, memory)
        .route("GET", "/boom", named("boom"), {}, memory)
        .route("GET", "/plain", named("plain"));
    RouterBuilder admin;
    admin.route("POST", "/rpc", named("admin"), RouteOptions{BodyUse::Text, false, {}}, memory);
    b.nest("/admin", std::move(admin));
    return std::move(b).build(std::move(auth)).value();
  };
  const auto open = build({});
  const auto locked = build(AuthSettings{"pw", false});
  const std::vector<core::http::Header> good{{"Authorization", "Basic " + basic("orvo:pw")}};
  struct Case {
    std::string name;
    const Router* router;
    std::string method, target;
    std::vector<core::http::Header> headers;
    std::string body;
    unsigned status;  // 0: not answered inline
    std::string answer = "";
    bool cors = true;
  };
  // Missing credentials, unknown paths and wrong methods are left to handle(), so those rows
  // expect 0, while a broken body rule gets its 400 inline. The limit is tried on both sides:
  // 16384 bytes are answered here and 16385 are not.
  const Case cases[] = {
      {"kept", open.get(), "GET", "/kept?kept=1", {}, "", 200, "memory /kept "},
      {"HEAD takes the GET route's answer", open.get(), "HEAD", "/kept?kept=1", {}, "", 200, "memory /kept "},
      {"not kept: to the pool", open.get(), "GET", "/kept", {}, "", 0},
      {"a route without one", open.get(), "GET", "/plain", {}, "", 0},
      {"not found", open.get(), "GET", "/nothing", {}, "", 0},
      {"another method", open.get(), "DELETE", "/kept?kept=1", {}, "", 0},
      {"a text body", open.get(), "POST", "/rpc", {}, "abc", 200, "memory /rpc abc"},
      {"its rules answered as the pool would", open.get(), "POST", "/rpc", {}, "\xff", 400,
       "Request body didn't contain valid UTF-8"},
      {"a body over the inline limit", open.get(), "POST", "/rpc", {}, std::string(kInlineBodyLimit + 1, 'a'), 0},
      {"the inline limit itself", open.get(), "POST", "/rpc", {}, std::string(kInlineBodyLimit, 'a'), 200,
       "memory /rpc " + std::string(kInlineBodyLimit, 'a')},
      {"admin, outside the cross-origin layer", open.get(), "POST", "/admin/rpc", {}, "x", 200, "memory /admin/rpc x",
       false},
      {"a fault is a 500 without its text", open.get(), "GET", "/boom", {}, "", 500, "Internal Server Error"},
      {"credentials missing", locked.get(), "GET", "/kept?kept=1", {}, "", 0},
      {"credentials given", locked.get(), "GET", "/kept?kept=1", good, "", 200, "memory /kept "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Response> r = c.router->answer_inline(make(c.method, c.target, c.headers, c.body));
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(has_cors(*r), c.cors);
  }
  // The pool's handler is untouched by a route's answer from memory.
  EXPECT_EQ(open->handle(make("GET", "/kept?kept=1")).body, "kept ?kept=1");
}

// A kept route's 200 answer is answered from memory while its state's
// version stands, per target; the handler runs again once it moves.
TEST(RouterTest, KeptRoutesAnswerFromMemoryPerVersion) {
  // Shared pointers let the lambdas stored in the router and the test body see the same two
  // counters.
  auto version = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto runs = std::make_shared<std::atomic<int>>(0);
  RouterBuilder b;
  b.route_kept(
      "GET", "/list",
      [runs](const RequestContext& c) {
        // The run's number goes into the body, so an answer served again shows which run made it.
        // A failing run counts too.
        const int n = ++*runs;
        if (c.query == "fail") return Response::text(500, "no");
        return Response::json(200, "list " + std::string(c.query) + " " + std::to_string(n));
      },
      [version] { return version->load(); });
  const auto router = std::move(b).build({}).value();
  // Nothing is kept yet. The handle() call below is run 1, and its answer is kept under version 1.
  EXPECT_FALSE(router->answer_inline(make("GET", "/list?a")).has_value());
  EXPECT_EQ(router->handle(make("GET", "/list?a")).body_bytes(), "list a 1");
  // Repeated hits must not alter the kept answer, as the cross-origin headers go on a copy.
  // body_bytes() is compared because an answer from memory has its bytes in a shared body, not in
  // `body`.
  for (int i = 0; i < 3; ++i) {
    const auto kept = router->answer_inline(make("GET", "/list?a"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->body_bytes(), "list a 1");
    EXPECT_TRUE(has_cors(*kept));
  }
  // The key is the whole target with its query, so "?b" misses although "?a" is kept.
  EXPECT_FALSE(router->answer_inline(make("GET", "/list?b")).has_value());
  // A failure is not kept.
  EXPECT_EQ(router->handle(make("GET", "/list?fail")).status, 500u);
  EXPECT_FALSE(router->answer_inline(make("GET", "/list?fail")).has_value());
  // The store was filled at version 1 and find compares versions before keys, so "?a" now misses.
  // The next handle() is run 3, after the failed run 2, and its answer replaces what version 1
  // left.
  version->store(2);
  EXPECT_FALSE(router->answer_inline(make("GET", "/list?a")).has_value());
  EXPECT_EQ(router->handle(make("GET", "/list?a")).body_bytes(), "list a 3");
  EXPECT_EQ(router->answer_inline(make("GET", "/list?a"))->body_bytes(), "list a 3");
  EXPECT_EQ(runs->load(), 3);

  RouterBuilder reads_body;
  // The Text body is what build refuses here: answers are kept by target, so requests with
  // different bodies would share one.
  reads_body.route_kept("POST", "/x", named("x"), [] { return std::uint64_t{0}; }, RouteOptions{BodyUse::Text, false, {}});
  EXPECT_FALSE(std::move(reads_body).build({}).ok());
}

// Empty input is valid and gives an empty string, which is distinct from the none of malformed
// input.
TEST(BasicAuthTest, Base64DecodingIsStrict) {
  EXPECT_EQ(base64_decode("b3J2bzpw"), std::optional<std::string>("orvo:p"));
  EXPECT_EQ(base64_decode("b3J2bw=="), std::optional<std::string>("orvo"));
  EXPECT_EQ(base64_decode(""), std::optional<std::string>(""));
  // In order: a length of five, missing padding, '=' inside the data, data after '=', padding
  // alone, and '_' from the URL variant of the alphabet.
  for (const char* bad : {"b3J2b", "b3J2bw", "b3=2bw==", "b3J2bw=a", "====", "b3J_bw=="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvo::server
