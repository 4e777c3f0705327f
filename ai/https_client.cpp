/*
 * Runs one blocking libcurl exchange per https_post call and turns its outcome into a response or
 * a typed failure. The address is checked first, then the headers are built, a fresh easy handle
 * is configured and run, and the curl code is sorted from the specific cases down to the general
 * one. Callbacks receive their state as void pointers into https_post's own frame or the caller's
 * request, so all of that must outlive curl_easy_perform. Calls meet only in SharedTls, whose
 * share handle and trust store are created on first use and kept until the process ends.
 */
#include "ai/https_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/text/utf8.hpp"

namespace orvo::ai {
namespace {

std::once_flag g_global_init;

// TLS state every call shares: the trust store (read only after loading) and
// the share handle for TLS sessions and resolved names.
class SharedTls {
 public:
  // Concurrent first callers wait until the one instance is built. https_post runs
  // https_global_init before it gets here, so curl is initialised before curl_share_init runs.
  static SharedTls& get() {
    static SharedTls instance;
    return instance;
  }

  CURLSH* share() const { return share_; }

  // Loading waits for the first TLS connection, so a process that makes none never reads the
  // bundle. The result is final, even a null one: later changes to the environment have no effect.
  X509_STORE* store() {
    std::call_once(store_once_, [this] { store_ = load_store(); });
    return store_;
  }

 private:
  // A failed curl_share_init leaves share_ null, and https_post then works without shared sessions
  // and names. The share keeps a pointer to this object for its lock callbacks, so the object must
  // stay at one address.
  SharedTls() {
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedTls::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedTls::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  // Lives for the whole process: easy handles on other threads may still
  // refer to the share while static destructors run.
  ~SharedTls() = default;

  // Certificates from the file and from the directory add up in one store. The directory counts
  // only when its variable is set, while the file falls back to OpenSSL's built-in path. Only when
  // neither source loads are the default paths used, for example when the file cannot be read and
  // no directory is named.
  static X509_STORE* load_store() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool loaded = false;
    const char* file = std::getenv(X509_get_default_cert_file_env());  // SSL_CERT_FILE
    if (file == nullptr || *file == '\0') file = X509_get_default_cert_file();
    if (X509_STORE_load_file(store, file) == 1) loaded = true;
    const char* dir = std::getenv(X509_get_default_cert_dir_env());  // SSL_CERT_DIR
    if (dir != nullptr && *dir != '\0' && X509_STORE_load_path(store, dir) == 1) loaded = true;
    if (!loaded) X509_STORE_set_default_paths(store);
    return store;
  }

  // Each kind of shared data has its own mutex, so a name lookup does not wait for a session
  // lookup. The access argument is ignored, so readers exclude each other too. Curl's kinds lie
  // below CURL_LOCK_DATA_LAST, so the remainder leaves them unchanged and just bounds the index.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedTls*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedTls*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
  std::once_flag store_once_;
  // This reference is never released; each SSL_CTX takes one of its own.
  X509_STORE* store_ = nullptr;
};

// Every TLS connection verifies against the one store loaded at first use,
// instead of curl reading and parsing the bundle for each handle.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SharedTls::get().store();
  // set1 adds a reference for the context. Freeing the context with its connection therefore
  // leaves the shared store alive for other calls.
  if (store != nullptr) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct Sink {
  std::string body;
  // Tells a refusal by write_body apart from other write errors, since curl reports both as
  // CURLE_WRITE_ERROR.
  bool over_cap = false;
};

// Curl calls this once per received chunk and treats a return value other than the chunk's size as
// an error. The cap is tested before appending, so the body never grows past it: with 10,480,000
// bytes held, a chunk of 5,760 just reaches the limit of 10,485,760 and one of 5,761 is refused.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string that curl_url_get allocates through &p. Do not copy it: both copies would free the
// same pointer.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// A line break would end the header early and start another one, and a NUL would cut the line
// short because curl takes it as a C string.
bool sendable_header_text(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "localhost") return true;
  }
  if (host == "[::1]") return true;
  in_addr v4{};
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

}  // namespace

void https_global_init() {
  std::call_once(g_global_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

// Checks the address and tells whether its host is loopback.
core::Result<bool, std::string> check_provider_host(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return core::Err{std::string("out of memory")};
  // curl_url_set needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return core::Err{std::string("invalid provider address")};
  CurlText scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return core::Err{std::string("invalid provider address")};
  const std::string_view s = scheme.p;
  const bool loopback = is_loopback_host(host.p);
  if (s == "https") return loopback;
  if (s == "http") {
    if (loopback) return true;
    return core::Err{fmt::format(
        "plain http is allowed only for loopback hosts (127.0.0.0/8, localhost, [::1]), not {}",
        host.p)};
  }
  return core::Err{fmt::format("unsupported scheme {} in provider address", s)};
}

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. Relaxed order is enough
// because no other data is read on the strength of the flag.
int cancel_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

core::Result<void, std::string> check_provider_url(std::string_view url) {
  auto checked = check_provider_host(url);
  if (!checked.ok()) return core::Err{std::move(checked).error()};
  return {};
}

// Sends a POST, or a GET when request.get is set. The body and the cancel flag are used in place,
// not copied, so the caller keeps both alive until the return. Failures found before curl runs
// come back as Transport with status 0.
core::Result<HttpsResponse, HttpsFailure> https_post(const HttpsRequest& request) {
  https_global_init();
  auto transport = [](std::string text) {
    return core::Err{HttpsFailure{HttpsFailure::Kind::Transport, 0, 0, std::move(text)}};
  };

  auto checked = check_provider_host(request.url);
  if (!checked.ok()) return transport(checked.error());
  const bool loopback = checked.value();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Appending to a non-empty list returns the same head, so the old pointer is released before
  // reset; otherwise reset would free the list just extended. When the append fails, the old list
  // is still owned and gets freed on return.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // The value is never quoted here: it may be the bearer key.
    if (!sendable_header_text(name) || !sendable_header_text(value))
      return transport(fmt::format("the value of header {} cannot be sent (line break or NUL)",
                                   core::quote_debug(name)));
    if (!add_header(name + ": " + value)) return transport("out of memory");
  }
  // Without this curl waits for a "100 Continue" that most servers never send.
  if (!add_header("Expect:")) return transport("out of memory");

  // Declared after headers, so the handle is destroyed before the list it refers to.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return transport("could not create an HTTP client");
  CURL* h = easy.get();
  // Starts empty, so an empty buffer after the transfer means curl wrote no detail and the generic
  // text for the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Sink sink;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which is needed when several threads make
  // calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.cancel != nullptr) {
    // Called about once a second even while nothing arrives.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &cancel_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // The same plain-http rule as for the first address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A loopback address never goes through a proxy: with plain http the proxy
  // would read the bearer key. Other (https) addresses keep the proxy
  // settings of the environment, since TLS protects them end to end.
  if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing both paths stops curl from loading its default bundle, leaving the store set by
  // use_shared_store as the source of trust.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_shared_store);
  if (CURLSH* share = SharedTls::get().share()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  // The cap of one year is applied before multiplying, so a huge value cannot overflow: at most
  // 31,536,000 seconds become 31,536,000,000 ms, which fits a 64-bit long. The default 120 becomes
  // 120,000; 0 stays 0, which curl takes as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min<std::uint64_t>(request.timeout_secs, 86400ULL * 365) * 1000));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvo_books/0.1.5");
  if (request.get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body hold NUL bytes and lack a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // When off, a status such as 404 is an ordinary HttpsResponse and the caller must look at its
  // status.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, request.error_status_is_failure ? 1L : 0L);

  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response arrived, which the general failure case below relies on.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string description = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                           : std::string(curl_easy_strerror(rc));

  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return core::Err{HttpsFailure{HttpsFailure::Kind::Timeout, 0, request.timeout_secs, description}};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return transport(std::string(kCancelledText));
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    return core::Err{HttpsFailure{HttpsFailure::Kind::Status, static_cast<std::uint16_t>(status), 0,
                                  description}};
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return transport(fmt::format("more than {} redirects", request.max_redirects));
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.max_redirects > 0 && status >= 300 && status < 400) {
    return transport(loopback ? "redirect refused: only http and https addresses are followed"
                              : "redirect refused: only https addresses are followed");
  }
  if (rc == CURLE_WRITE_ERROR && sink.over_cap) {
    return core::Err{HttpsFailure{HttpsFailure::Kind::Body, static_cast<std::uint16_t>(status), 0,
                                  fmt::format("response body is longer than {} bytes", kMaxReplyBytes)}};
  }
  // Reached by codes not handled above. A connection lost after a 200 header is a Body failure
  // with status 200; a refused connection has status 0 and is Transport.
  if (rc != CURLE_OK) {
    const auto kind = status > 0 ? HttpsFailure::Kind::Body : HttpsFailure::Kind::Transport;
    return core::Err{HttpsFailure{kind, static_cast<std::uint16_t>(status), 0, description}};
  }
  if (auto fault = core::find_utf8_fault(sink.body)) {
    return core::Err{HttpsFailure{HttpsFailure::Kind::Body, static_cast<std::uint16_t>(status), 0,
                                  "response body is not valid UTF-8: " + fault->to_string()}};
  }
  // The pointer belongs to the easy handle, so the text is copied before the handle is destroyed
  // on return.
  const char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  return HttpsResponse{static_cast<std::uint16_t>(status), std::move(sink.body),
                       content_type ? std::string(content_type) : std::string()};
}

}  // namespace orvo::ai
