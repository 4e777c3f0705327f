// The blocking HTTPS client of the provider calls (libcurl on OpenSSL).
//
// Each call makes its own easy handle and connection; what is shared across
// calls is read-only TLS state: the trust store, loaded once (SSL_CERT_FILE
// and SSL_CERT_DIR honoured), and a TLS session and DNS cache behind a curl
// share handle with its own locks. Certificate and host-name checks are
// always on; redirects are not followed unless a request asks for them
// (provider calls never do: they would resend the bearer key to another
// address); plain http:// is refused unless the host is loopback.
// A loopback address is always reached directly, whatever the proxy
// variables say (the proxy would see the bearer key of a plain http call);
// other addresses honour them.
// Any thread may call https_post; call https_global_init from main before
// starting threads (later calls do it lazily, once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace orvo::ai {

// Bodies beyond this many bytes are refused: no provider reply is that large.
inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;

struct HttpsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string_view body;
  std::uint64_t timeout_secs = 120;  // the whole exchange: connect, send, receive
  // true: a status of 400 or above is a failure and its body is not read.
  bool error_status_is_failure = false;
  // true: a GET without a body (for fetching documents) instead of a POST.
  bool get = false;
  // Above 0: follow up to this many redirects, to https only, or also to
  // http when the first address is a loopback one. Only for fetching
  // documents; provider calls keep 0.
  unsigned max_redirects = 0;
  // When set and raised, the exchange ends within about a second as a
  // Transport failure kCancelledText.
  const std::atomic<bool>* cancel = nullptr;
};

// The text of an exchange ended by its own cancel flag, not by the peer.
inline constexpr std::string_view kCancelledText = "cancelled";

struct HttpsResponse {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8
  std::string content_type;  // as the server sent it, "" when absent
};

struct HttpsFailure {
  enum class Kind {
    Timeout,    // no complete reply within timeout_secs
    Status,     // an error status, only with error_status_is_failure
    Body,       // the reply arrived but its body could not be taken as text
    Transport,  // anything before a reply: address, connection, TLS, sending
  };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;        // Status
  std::uint64_t timeout_secs = 0;  // Timeout: the configured limit
  std::string text;                // description; never holds header values
};

void https_global_init();

// Plain http:// only for 127.0.0.0/8, localhost and [::1]; else https://.
core::Result<void, std::string> check_provider_url(std::string_view url);

core::Result<HttpsResponse, HttpsFailure> https_post(const HttpsRequest& request);

}  // namespace orvo::ai
