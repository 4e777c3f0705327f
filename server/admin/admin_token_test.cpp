// The caller check of /admin/rpc: the token table with its exact answers,
// the header rules, and the peer-credential rule without a secret.
#include "server/admin/admin_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/http/server.hpp"
#include "core/text/base64url.hpp"
#include "core/time/now.hpp"
#include "server/admin/admin_endpoint.hpp"

namespace orvo::server::admin {
namespace {

namespace fs = std::filesystem;

// The key of both the server state and, by default, the tokens; a test that wants a mismatch
// passes another key to token().
constexpr std::string_view kSecret = "test-secret-of-the-admin-api";

// The digest is a parameter so that a test can sign with something other than HS256. The result is
// already encoded as the third part of a token.
std::string sign(std::string_view input, std::string_view key, const EVP_MD* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac.data(), &len);
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

// Header and payload are taken as raw text, and key and digest are independent of what the header
// claims. That makes it possible to build tokens whose parts contradict each other, such as an
// HS256 header over an HS512 signature.
std::string token(std::string_view header, std::string_view payload, std::string_view key = kSecret,
                  const EVP_MD* md = EVP_sha256()) {
  const std::string input = core::base64url_encode(header) + "." + core::base64url_encode(payload);
  return input + "." + sign(input, key, md);
}

std::string claims(std::int64_t exp_offset, std::string_view scope = "admin") {
  const auto exp = static_cast<std::int64_t>(core::now_unix_secs()) + exp_offset;
  return R"({"sub":"ops","exp":)" + std::to_string(exp) + R"(,"scope":")" + std::string(scope) + R"("})";
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";
// The three error bodies are spelled out here instead of being taken from auth_error_body, so a
// change to a single byte of a reply fails the tests.
constexpr std::string_view kMissing =
    R"j({"error":{"code":-32001,"message":"Missing authentication token"},"id":null,"jsonrpc":"2.0"})j";
constexpr std::string_view kInvalid =
    R"j({"error":{"code":-401,"message":"Invalid or expired authentication token"},"id":null,"jsonrpc":"2.0"})j";
constexpr std::string_view kForbidden =
    R"j({"error":{"code":-403,"message":"Insufficient permissions (admin scope required)"},"id":null,"jsonrpc":"2.0"})j";

// The secret selects the mode under test: a value turns on the token check, nullopt the
// peer-credential rule.
AdminState state_with(std::optional<std::string> secret) {
  auto context = std::make_shared<AdminContext>();
  context->started = std::chrono::steady_clock::now();
  context->app_state = std::make_shared<AppState>();
  return AdminState{std::move(secret), context};
}

// With nullopt the header is left out altogether, which is not the same as an empty one. `peer` is
// not set here; tests of the peer rule fill it in themselves.
core::http::Request admin_request(std::optional<std::string> authorization) {
  core::http::Request r;
  r.method = "POST";
  r.target = "/admin/rpc";
  if (authorization) r.headers.push_back({"Authorization", *authorization});
  r.body = R"({"jsonrpc":"2.0","id":1,"method":"admin.logs.clear"})";
  return r;
}

// The reply to admin.logs.clear is a fixed text with the request's id 1 in it, so a served request
// can be compared byte for byte.
constexpr std::string_view kServed = R"({"id":1,"jsonrpc":"2.0","result":{"message":"OrvoProc logs are append-only","ok":true}})";

// Runs each row through admin_rpc_handler rather than check_admin_token, so that status, body and
// content type are checked together as the client receives them.
TEST(AdminTokenTest, TokenTableWithExactAnswers) {
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    unsigned status;
    std::string_view body;
  };
  // An hour ahead, so the token stays valid however slowly the table runs.
  const std::string future = claims(3600);
  // The expected body tells which stage must refuse: kMissing for the header rules of
  // bearer_token, kInvalid for verify, kForbidden for the scope. "Bearer " with an empty token
  // therefore expects kInvalid, while "bearer" in lower case expects kMissing. The HS512 header
  // fails on its algorithm; the HS512 signature under an HS256 header fails because its 64 bytes
  // cannot match a 32-byte MAC.
  const std::vector<Case> cases = {
      {"valid", "Bearer " + token(kHs256, future), 200, kServed},
      // The exact edges of the leeway are checked against a fixed clock in
      // LeewayAtTheEndsOfTheRange; here the wall clock may tick between
      // making a token and checking it, so these stay a few seconds clear.
      {"expired 55 s ago: within the leeway", "Bearer " + token(kHs256, claims(-55)), 200, kServed},
      {"expired 65 s ago", "Bearer " + token(kHs256, claims(-65)), 401, kInvalid},
      {"wrong key", "Bearer " + token(kHs256, future, "another secret"), 401, kInvalid},
      {"alg none, no signature",
       "Bearer " + core::base64url_encode(R"({"alg":"none"})") + "." + core::base64url_encode(future) + ".", 401,
       kInvalid},
      {"alg none, signed anyway", "Bearer " + token(R"({"alg":"none"})", future), 401, kInvalid},
      {"HS512 under the right key", "Bearer " + token(R"({"alg":"HS512"})", future, kSecret, EVP_sha512()), 401,
       kInvalid},
      {"HS256 header, HS512 signature", "Bearer " + token(kHs256, future, kSecret, EVP_sha512()), 401, kInvalid},
      {"float exp", "Bearer " + token(kHs256, R"({"sub":"a","exp":9999999999.5,"scope":"admin"})"), 401, kInvalid},
      {"negative exp", "Bearer " + token(kHs256, R"({"sub":"a","exp":-5,"scope":"admin"})"), 401, kInvalid},
      {"exp as text", "Bearer " + token(kHs256, R"({"sub":"a","exp":"9999999999","scope":"admin"})"), 401, kInvalid},
      {"missing exp", "Bearer " + token(kHs256, R"({"sub":"a","scope":"admin"})"), 401, kInvalid},
      {"missing sub", "Bearer " + token(kHs256, R"({"exp":9999999999,"scope":"admin"})"), 401, kInvalid},
      {"missing scope", "Bearer " + token(kHs256, R"({"sub":"a","exp":9999999999})"), 401, kInvalid},
      {"aud present", "Bearer " + token(kHs256, R"({"sub":"a","exp":9999999999,"scope":"admin","aud":"x"})"), 401,
       kInvalid},
      {"nbf in the future is not checked",
       "Bearer " + token(kHs256, R"({"sub":"a","exp":9999999999,"nbf":9999999990,"scope":"admin"})"), 200, kServed},
      {"payload not an object", "Bearer " + token(kHs256, "[1,2]"), 401, kInvalid},
      {"garbage", "Bearer not.a.token", 401, kInvalid},
      {"two parts", "Bearer abc.def", 401, kInvalid},
      {"empty token", "Bearer ", 401, kInvalid},
      {"admin among three words", "Bearer " + token(kHs256, claims(3600, "read admin write")), 200, kServed},
      {"admin between other white space", "Bearer " + token(kHs256, claims(3600, "read\\u00a0admin\\tx")), 200,
       kServed},
      {"Admin", "Bearer " + token(kHs256, claims(3600, "Admin")), 403, kForbidden},
      {"administrator", "Bearer " + token(kHs256, claims(3600, "administrator")), 403, kForbidden},
      {"admin:read", "Bearer " + token(kHs256, claims(3600, "admin:read")), 403, kForbidden},
      {"empty scope", "Bearer " + token(kHs256, claims(3600, "")), 403, kForbidden},
      {"no header", std::nullopt, 401, kMissing},
      {"scheme without its space", "Bearer" + token(kHs256, future), 401, kMissing},
      {"lower-case scheme", "bearer " + token(kHs256, future), 401, kMissing},
      {"Basic scheme", "Basic YWRtaW46YWRtaW4=", 401, kMissing},
      {"byte above 0x7E", "Bearer " + token(kHs256, future) + "\xC3\xA9", 401, kMissing},
  };
  const AdminState state = state_with(std::string(kSecret));
  const AdminRuntime runtime;
  for (const Case& c : cases) {
    const Response r = admin_rpc_handler(state, runtime, admin_request(c.authorization));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << c.name;
  }
}

// The warning is written by check_admin_token alone. A header that bearer_token rejects never gets
// that far, so it must leave stderr empty.
TEST(AdminTokenTest, RefusedTokenIsWarnedAboutAndAHeaderFaultIsNot) {
  testing::internal::CaptureStderr();
  // There is no dot in this text, so verify already fails when splitting the token.
  EXPECT_FALSE(check_admin_token("Bearer-less", kSecret).ok());
  // The capture has to be collected before the next one starts, as the test library allows only
  // one at a time.
  const std::string warned = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the prefix is left open.
  EXPECT_EQ(warned.rfind("WARN: JWT validation failed: ", 0), 0u) << warned;

  const AdminState state = state_with(std::string(kSecret));
  testing::internal::CaptureStderr();
  (void)admin_rpc_handler(state, AdminRuntime{}, admin_request("bearer x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AdminTokenTest, ClaimsOfAValidToken) {
  // The clock is fixed at the last accepted second: 1060 - 60 is 1000, and an `exp` of 1000 is not
  // below that.
  auto c = check_admin_token(token(kHs256, R"({"sub":"ops","exp":1000,"scope":"admin"})"), kSecret, 1060);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->sub, "ops");
  EXPECT_EQ(c->exp, 1000u);
}

// The leeway at both ends of the range: an `exp` near 2^64-1 must not wrap
// into the past, and a clock under the leeway must not wrap into the future.
TEST(AdminTokenTest, LeewayAtTheEndsOfTheRange) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t exp;
    std::uint64_t now;
    bool accepted;
  };
  // Near the top, a clock of max gives a limit of max - 60, so that `exp` passes and max - 61
  // fails. Near zero, a clock of 59 skips the expiry test, 60 gives a limit of 0, and 61 gives a
  // limit of 1, which refuses an `exp` of 0.
  const Case cases[] = {
      {1000, 1060, true},       {1000, 1061, false},     {max, 1700000000, true}, {max - 30, 1700000000, true},
      {max - 60, max, true},    {max - 61, max, false},  {0, 0, true},            {0, 59, true},
      {0, 60, true},            {0, 61, false},          {5, 10, true},
  };
  for (const auto& c : cases) {
    // The number is written as an unsigned integer, so values above 2^63 also test that the JSON
    // reader keeps the full 64-bit range.
    const std::string payload = R"({"sub":"ops","exp":)" + std::to_string(c.exp) + R"(,"scope":"admin"})";
    EXPECT_EQ(check_admin_token(token(kHs256, payload), kSecret, c.now).ok(), c.accepted)
        << "exp " << c.exp << " now " << c.now;
  }
}

// Goes through the handler, so the server's user id is the effective one of the test process. If
// the test runs as root, the first two rows are the same case; PeerDecisionForEveryServerUser
// covers the difference with fixed ids.
TEST(AdminTokenTest, WithoutASecretOnlyOwnUserAndRootAreServed) {
  const AdminState state = state_with(std::nullopt);
  const auto own = static_cast<std::uint32_t>(::geteuid());
  struct Case {
    std::string name;
    std::optional<core::http::PeerCredentials> peer;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"same user", core::http::PeerCredentials{1, own, 0}, 200},
      {"root", core::http::PeerCredentials{1, 0, 0}, 200},
      {"another user", core::http::PeerCredentials{1, own + 4242, 0}, 401},
      {"no peer credentials", std::nullopt, 401},
  };
  for (const Case& c : cases) {
    // A bearer header is sent on purpose: without a secret it must neither help a foreign user nor
    // hurt the own one.
    auto request = admin_request("Bearer anything at all");
    request.peer = c.peer;
    const Response r = admin_rpc_handler(state, AdminRuntime{}, request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The refusal reads "Missing authentication token" although a header was sent, because this
    // mode reports each refusal as MissingToken.
    EXPECT_EQ(r.body, c.status == 200 ? kServed : kMissing) << c.name;
  }
}

// The decision itself, for a server running as root and as an ordinary user,
// whoever runs the test.
TEST(AdminTokenTest, PeerDecisionForEveryServerUser) {
  struct Case {
    std::uint32_t server_uid;
    std::optional<std::uint32_t> peer_uid;  // none: the socket gave no credentials
    bool served;
  };
  // A server running as root serves root alone, since an ordinary user matches neither its uid nor
  // 0. The last pair differs by one at the top of the unsigned 32-bit range, so a narrowed
  // comparison would show up here.
  const Case cases[] = {
      {1000, 1000, true},  {1000, 0, true},     {1000, 1001, false}, {1000, 999, false},
      {1000, 65534, false}, {1000, std::nullopt, false},
      {0, 0, true},        {0, 1000, false},    {0, 65534, false},   {0, std::nullopt, false},
      {4294967294u, 4294967294u, true}, {4294967294u, 4294967295u, false},
  };
  for (const Case& c : cases) {
    // Left empty for a row without a uid, which is how a connection without credentials reaches
    // the check.
    std::optional<core::http::PeerCredentials> peer;
    if (c.peer_uid) peer = core::http::PeerCredentials{1, *c.peer_uid, *c.peer_uid};
    EXPECT_EQ(peer_may_administer(peer, c.server_uid), c.served)
        << "server " << c.server_uid << ", peer " << (c.peer_uid ? std::to_string(*c.peer_uid) : "none");
  }
}

TEST(AdminTokenTest, ThroughTheRouterBodyRulesComeBeforeTheTokenCheck) {
  RouterBuilder routes;
  RouterBuilder admin_routes;
  register_admin_routes(admin_routes, state_with(std::string(kSecret)), {});
  routes.nest("/admin", std::move(admin_routes));
  auto router = std::move(routes).build(AuthSettings{std::nullopt, true});
  // An assertion, not an expectation, because the lines below dereference the router.
  ASSERT_TRUE(router.ok());

  // This request breaks two rules at once: it has no token and its body is not UTF-8. The 400
  // shows that the body is judged first; the token check would have answered 401 with kMissing.
  auto not_utf8 = admin_request(std::nullopt);
  not_utf8.body = "{\"id\":1,\"method\":\"\xFF\"}";
  const Response refused = router.value()->handle(not_utf8);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body, kMissing);

  // The token is valid, so only the body can be at fault. A JSON-RPC parse error travels with HTTP
  // status 200 and a null id, as no id could be read.
  auto not_json = admin_request("Bearer " + token(kHs256, claims(3600)));
  not_json.body = "not json";
  const Response parse_error = router.value()->handle(not_json);
  EXPECT_EQ(parse_error.status, 200u);
  EXPECT_NE(parse_error.body.find("\"code\":-32700"), std::string::npos) << parse_error.body;
  EXPECT_NE(parse_error.body.find("\"id\":null"), std::string::npos) << parse_error.body;

  // The same router still serves a sound request, so the refusals above come from the bodies and
  // not from the routing.
  auto served = admin_request("Bearer " + token(kHs256, claims(3600)));
  EXPECT_EQ(router.value()->handle(served).body, kServed);
}

// The status line of one POST /admin/rpc sent over `socket` by a child
// running as `uid` (the parent stays who it is).
int status_from_child_as(const fs::path& socket, uid_t uid, gid_t gid) {
  // Built before the fork: the child only makes system calls.
  const std::string body = R"({"id":1,"method":"admin.logs.clear"})";
  const std::string request = "POST /admin/rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The pipe carries the three status digits back from the child, which shares no memory with the
  // parent after the fork.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first: once setuid has given up root, setgid to another group would be
    // refused. The child leaves through _exit, which skips the exit handlers and the buffered
    // output it inherited from the test process.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed and the last byte is never copied over, so the path always ends in a NUL.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char reply[64] = {};
    const ssize_t got = ::read(fd, reply, sizeof(reply) - 1);
    // "HTTP/1.1 " takes 9 bytes and the code 3 more, so fewer than 12 bytes hold no complete
    // status. The digits are then copied from offset 9.
    if (got < 12) ::_exit(5);
    (void)!::write(pipe_fds[1], reply + 9, 3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char code[4] = {};
  // The parent's own write end is closed by now. If the child exits without writing, this read
  // therefore returns 0 instead of waiting forever.
  const ssize_t got = ::read(pipe_fds[0], code, 3);
  ::close(pipe_fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A failing child is reported as its negated exit code, so the failed assertion names the step:
  // -2 changing user, -3 connecting, -4 sending, -5 too short a reply. A failed pipe gives -1.
  return got == 3 ? std::atoi(code) : -WEXITSTATUS(wstatus);
}

TEST(AdminTokenTest, PeerCredentialsOverTheSocket) {
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";

  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orvo_admin_peer_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // mkdtemp creates the directory for its owner alone. Without the search bit for others, nobody
  // could not reach the socket, and the child would return -3 instead of the expected 401.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path socket = dir / "rpc.sock";

  RouterBuilder routes;
  RouterBuilder admin_routes;
  register_admin_routes(admin_routes, state_with(std::nullopt), {});
  routes.nest("/admin", std::move(admin_routes));
  auto router = std::move(routes).build(AuthSettings{});
  ASSERT_TRUE(router.ok());
  core::http::ServerOptions options;
  options.io_threads = 1;
  options.socket_mode = 0666;  // so that nobody can connect and be refused by the check
  auto server = core::http::Server::listen_unix(
      socket.string(), [r = router.value()](const core::http::Request& req) { return r->handle(req); }, options);
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  // The child keeps the server's own user here, so it must be served. The next call differs only
  // in user and group, which leaves the kernel's credentials as the cause of the 401.
  EXPECT_EQ(status_from_child_as(socket, ::geteuid(), ::getegid()), 200);
  EXPECT_EQ(status_from_child_as(socket, nobody->pw_uid, nobody->pw_gid), 401);
  // The server is stopped and waited for before the directory holding its socket is removed.
  server.value()->stop();
  server.value()->wait();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::server::admin
