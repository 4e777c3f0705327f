/*
 * Exercises https_post and the provider call built on it against peers on local sockets. The TLS
 * test makes its own certificates and serves them from TlsPeer threads, while the other tests use
 * ScriptedPeer with prepared replies. Request counts on the peers show where traffic really went,
 * which the client's result alone cannot. Since the trust store is loaded once per process, the
 * TLS test has to set its environment before the first TLS connection.
 */
#include "ai/https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ai/chat_request.hpp"
#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate made at run time, valid for one subject name.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // san uses OpenSSL's extension syntax, such as "DNS:localhost". Every call generates a new key,
  // so two certificates with the same name are still different identities.
  explicit Certificate(const char* san) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past keeps the certificate from being "not yet valid" at the moment
    // of the handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvo test"), -1, -1, 0);
    // Issuer and subject are the same and the certificate is signed with its own key, so its PEM
    // file alone can serve as the trust anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "CA:FALSE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // The certificate stores a copy, so the extension is freed here. All extensions must be in
      // place before X509_sign, because the signature covers them.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Writes the certificate without its key, which is all a client needs to trust it.
  void write_pem(const fs::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Answers every TLS connection with one fixed chat reply.
class TlsPeer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket already
  // listens when the constructor returns, so a client can connect at once even if the thread has
  // not reached accept.
  explicit TlsPeer(const Certificate& c) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, c.cert);
    SSL_CTX_use_PrivateKey(ctx_, c.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() uses ctx_ and fd_ straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is raised first, then shutdown wakes a blocked accept so that the
  // loop can end. The descriptor and the context are released only after the join, when the thread
  // can no longer use them.
  ~TlsPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  // Requests received; a client that refuses the certificate sends none.
  int served() const { return served_.load(); }

 private:
  // Takes one connection at a time, so a second client waits until the first is finished. A failed
  // handshake is dropped without being counted.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        // The request head may arrive in several reads, so the blank line is looked for in
        // everything gathered so far. The request body is not waited for.
        while (in.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (in.find("\r\n\r\n") == std::string::npos) {  // the client hung up without a request
          SSL_free(ssl);
          ::close(c);
          continue;
        }
        const std::string body = testing::chat_reply_json("over tls");
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
        ++served_;
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads it while the server thread counts.
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Makes three calls: a trusted certificate with the right name, the same certificate under a name
// it does not cover, and an unknown certificate with the right name. Only the first may succeed,
// so the two checks are tested apart from each other.
TEST(HttpsPost, VerifiesCertificateAndHostName) {
  // The stand-in server writes with write(2); a client that refuses its
  // certificate hangs up mid-handshake.
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / ("orvo_ai_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Certificate trusted("DNS:localhost");
  // Also names localhost, so the name check passes and only the missing trust can make the call
  // fail.
  Certificate stranger("DNS:localhost");
  trusted.write_pem(dir / "trusted.pem");
  // The trust store is read once, on the first TLS connection of the process.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", (dir / "trusted.pem").string());
  // With the directory unset and the file loading, load_store does not turn to the default paths,
  // and trusted.pem is the only certificate trusted.
  testing::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);

  TlsPeer good(trusted);
  TlsPeer bad(stranger);
  ProviderConfig c;
  c.api_key = "k";
  c.timeout_secs = 5;
  c.provider = Provider::DeepInfra;
  ChatRequest request;
  request.model = "m";

  c.base_url = "https://localhost:" + std::to_string(good.port()) + "/v1";
  auto ok = send_chat_request(c, request);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(reply_text(ok.value()), "over tls");

  // Same trusted certificate, but it names localhost, not 127.0.0.1.
  c.base_url = "https://127.0.0.1:" + std::to_string(good.port()) + "/v1";
  auto wrong_host = send_chat_request(c, request);
  ASSERT_FALSE(wrong_host.ok());
  EXPECT_EQ(wrong_host.error().kind, AiError::Kind::Http) << wrong_host.error().to_string();

  c.base_url = "https://localhost:" + std::to_string(bad.port()) + "/v1";
  auto untrusted = send_chat_request(c, request);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, AiError::Kind::Http) << untrusted.error().to_string();
  // The text ties the failure to the certificate; a refused connection would also have been an
  // error.
  EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos) << untrusted.error().to_string();
  EXPECT_EQ(bad.served(), 0);
  // The count is exact here: the second call needed a handshake from the same single thread, which
  // reaches it only after counting the first request.
  EXPECT_EQ(good.served(), 1);

  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing.
  fs::remove_all(dir, ec);
}

TEST(HttpsPost, LoopbackAddressNeverGoesThroughAProxy) {
  testing::ScriptedPeer provider({{200, testing::chat_reply_json("direct"), {}, {}}});
  testing::ScriptedPeer proxy({{200, testing::chat_reply_json("proxied"), {}, {}}});
  ASSERT_TRUE(provider.ok() && proxy.ok());
  const std::string proxy_url = proxy.base_url("");
  // An exemption already present in the environment could bypass the proxy by itself and hide a
  // missing CURLOPT_NOPROXY.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    testing::ScopedEnv set(variable, proxy_url);
    // request.body is only a view, so the text needs a named string that outlives the call.
    const std::string body = "{}";
    HttpsRequest request;
    request.url = provider.base_url() + "/chat/completions";
    request.headers = {{"Authorization", "Bearer secret-key"}};
    request.body = body;
    request.timeout_secs = 5;
    auto reply = https_post(request);
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_NE(reply.value().body.find("direct"), std::string::npos);
  }
  // One direct request for each of the three variables.
  EXPECT_EQ(provider.request_count(), 3u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

// A peer that answers with a redirect to each location in turn, then with a
// document.
std::vector<testing::ScriptedPeer::Reply> redirects_then_document(const std::vector<std::string>& locations) {
  std::vector<testing::ScriptedPeer::Reply> script;
  // Locations {"/a", "/b"} give a 302 to /a, a 302 to /b and then the 200 document.
  for (const auto& location : locations) script.push_back({302, "", {}, {{"Location", location}}});
  script.push_back({200, "# fetched", {}, {}});
  return script;
}

TEST(HttpsPost, FollowsOnlyTheAskedNumberOfRedirectsToWebAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> locations;
    unsigned max_redirects;
    const char* error;  // nullptr: the document arrives
  };
  // Three redirects under a limit of 3 pass, and a fourth fails. The file and ftp cases have a
  // limit of 5, well above their redirect counts, so only the protocol rule can stop them.
  const Case cases[] = {
      {"chain within the limit", {"/a", "/b", "/c"}, 3, nullptr},
      {"one past the limit", {"/a", "/b", "/c", "/d"}, 3, "more than 3 redirects"},
      {"to a file", {"/a", "file:///etc/passwd"}, 5, "redirect refused"},
      {"to ftp", {"ftp://127.0.0.1/x.md"}, 5, "redirect refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedPeer site(redirects_then_document(c.locations));
    ASSERT_TRUE(site.ok());
    HttpsRequest request;
    request.url = site.base_url("/start.md");
    request.get = true;
    request.timeout_secs = 5;
    request.error_status_is_failure = true;
    request.max_redirects = c.max_redirects;
    auto reply = https_post(request);
    if (c.error == nullptr) {
      ASSERT_TRUE(reply.ok()) << reply.error().text;
      EXPECT_EQ(reply.value().body, "# fetched");
      const auto seen = site.requests();
      // The start page plus one request per location: three redirects make four requests, the last
      // one for /c.
      ASSERT_EQ(seen.size(), c.locations.size() + 1);
      EXPECT_EQ(seen.back().path(), c.locations.back());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().kind, HttpsFailure::Kind::Transport);
      EXPECT_NE(reply.error().text.find(c.error), std::string::npos) << reply.error().text;
    }
  }
}

TEST(HttpsPost, ProviderCallsDoNotFollowRedirects) {
  // Created first because its address goes into the provider's redirect. It would answer with a
  // valid chat reply, so following the redirect would show up as a success.
  testing::ScriptedPeer elsewhere({{200, testing::chat_reply_json("elsewhere"), {}, {}}});
  ASSERT_TRUE(elsewhere.ok());
  // A 307 keeps the method and body, so a client that followed it would send the whole POST again.
  testing::ScriptedPeer provider({{307, "{}", {}, {{"Location", elsewhere.base_url() + "/chat/completions"}}}});
  ASSERT_TRUE(provider.ok());
  ProviderConfig c;
  c.api_key = "secret-key";
  c.timeout_secs = 5;
  c.provider = Provider::DeepInfra;
  c.base_url = provider.base_url();
  ChatRequest request;
  request.model = "m";
  auto reply = send_chat_request(c, request);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace orvo::ai
