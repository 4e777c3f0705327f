/*
 * Sends an audio file to Groq as a multipart form and reads back the text and, if given, the
 * duration. transcribe_audio runs the steps in order: read the file, find the provider's settings,
 * build the form, post it, parse the reply and log the call. Only a parsed reply is logged; each
 * failure returns before that. Failures of the request or the reply are wrapped as an
 * all-providers-failed error with Groq as its one entry, while a file error or missing settings
 * are returned unwrapped.
 */
#include "ai/transcription.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "ai/chat_request.hpp"
#include "ai/https_client.hpp"
#include "ai/usage_log.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"

namespace orvo::ai {
namespace {

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

core::Result<std::string, std::string> read_whole_file(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The text is built before the descriptor closes on return, so errno is still that of the failed
  // call.
  if (fd.get() < 0) return core::Err{os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Err{os_error_text(errno)};
  // Opening a directory for reading succeeds on POSIX systems, so it is turned away here with the
  // matching system error.
  if (S_ISDIR(st.st_mode)) return core::Err{os_error_text(EISDIR)};
  std::string out;
  // The size only saves reallocations. The loop reads until end of file, so a file that grows or
  // reports size 0 is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return core::Err{os_error_text(errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view format_name(TranscriptionResponseFormat f) {
  switch (f) {
    case TranscriptionResponseFormat::Json: return "json";
    case TranscriptionResponseFormat::Text: return "text";
    case TranscriptionResponseFormat::VerboseJson: return "verbose_json";
  }
  return "json";
}

std::string_view granularity_name(TimestampGranularity g) {
  return g == TimestampGranularity::Word ? "word" : "segment";
}

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative count turned into a huge unsigned one.
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000000000ULL + static_cast<std::uint64_t>(nanos.count());
}

AiError groq_failed(const AiError& e) { return AiError::all_providers_failed({{Provider::Groq, e.to_string()}}); }

}  // namespace

// The boundary depends on the time alone, in lower-case hex: 0 gives the prefix followed by
// 5555555555555555. The same value must go into the Content-Type header and the body.
std::string multipart_boundary(std::uint64_t unix_nanos) {
  return fmt::format("----WebKitFormBoundary{:x}", unix_nanos ^ 0x5555555555555555ULL);
}

// Takes the last path component: "/a/b.mp3/." gives "b.mp3". A path without a usable name, such as
// "/", ".." or one that is not valid UTF-8, gives "audio.mp3".
std::string upload_file_name(std::string_view path) {
  std::string_view p = path;
  // Trailing "/" and "/." do not change the last component.
  while (true) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      // Removing "/." may uncover another "/", so trimming starts over: "a/.//." ends as "a".
      continue;
    }
    break;
  }
  const auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return "audio.mp3";
  return std::string(name);
}

std::string escape_form_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // A line break would end the Content-Disposition header early, so it is dropped; quotes and
    // backslashes are escaped to stay inside the quoted name.
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string format_form_float(float f) {
  char buf[128];
  // Writes the shortest plain decimal that reads back as the same float, without an exponent and
  // whatever the locale: 0.2f gives "0.2".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string multipart_body(std::string_view boundary, std::string_view file_name, std::string_view file_bytes,
                           const TranscriptionOptions& options) {
  std::string body;
  body.reserve(file_bytes.size() + 1024);
  // Appends one text part. The value goes in unescaped and must not contain the boundary line.
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += escape_form_file_name(file_name);
  body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += file_bytes;
  body += "\r\n";
  field("model", kTranscriptionModelId);
  if (options.language) field("language", *options.language);
  if (options.prompt) field("prompt", *options.prompt);
  if (options.response_format) field("response_format", format_name(*options.response_format));
  if (options.temperature) field("temperature", format_form_float(*options.temperature));
  if (options.timestamp_granularities) {
    // A list is sent as one part per entry under the same name.
    for (TimestampGranularity g : *options.timestamp_granularities)
      field("timestamp_granularities[]", granularity_name(g));
  }
  body += "--";
  body += boundary;
  // The two dashes after the boundary mark the end of the form.
  body += "--\r\n";
  return body;
}

core::Result<TranscriptionResponse, std::string> read_transcription_response(std::string_view body) {
  auto v = core::json::parse(body);
  if (!v.ok()) return core::Err{v.error().to_string()};
  ORVO_ASSIGN_OR_RETURN(auto r, core::json::RecordReader::open(v.value(), "TranscriptionResponse",
                                                               {"text", "duration"}, 1));
  TranscriptionResponse out;
  const core::json::Value* text = r.member("text");
  // The text is required, whereas a missing duration is accepted and left empty.
  if (text == nullptr) return core::Err{std::string("missing field `text`")};
  ORVO_ASSIGN_OR_RETURN(out.text, core::json::read_string(*text));
  ORVO_ASSIGN_OR_RETURN(out.duration, r.opt_f64("duration"));
  return out;
}

core::Result<TranscriptionResponse, AiError> transcribe_audio(const AiClient& client, std::string_view path,
                                                              TranscriptionOptions options) {
  auto bytes = read_whole_file(std::string(path));
  // The file is read before the settings are looked up, so an unreadable file is reported even
  // when Groq is not configured.
  if (!bytes.ok()) return core::Err{AiError::invalid_request("Failed to read audio file: " + bytes.error())};
  const std::string file_name = upload_file_name(path);

  const ProviderConfig* config = client.config_for(Provider::Groq);
  if (config == nullptr) return core::Err{AiError::model_not_available(std::string(kTranscriptionModelName))};

  // Starts after the file is read, so the logged time covers building the form, the request and
  // parsing.
  const auto start = std::chrono::steady_clock::now();
  const std::string boundary = multipart_boundary(wall_clock_nanos());
  const std::string body = multipart_body(boundary, file_name, bytes.value(), options);

  HttpsRequest http;
  http.url = config->effective_base_url() + "/audio/transcriptions";
  http.headers = {{"Authorization", "Bearer " + config->api_key},
                  {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  http.body = body;
  http.timeout_secs = config->timeout_secs;
  http.error_status_is_failure = true;

  auto reply = https_post(http);
  if (!reply.ok()) return core::Err{groq_failed(ai_error_from_http(Provider::Groq, reply.error()))};

  const std::string& text = reply->body;
  auto parsed = read_transcription_response(text);
  if (!parsed.ok()) {
    // The body may be an error object instead of a transcription. Its message is then reported;
    // otherwise the raw body goes into the parse error.
    if (auto e = read_api_error_response(text); e.ok())
      return core::Err{groq_failed(AiError::api(Provider::Groq, std::nullopt, e.value().error.message))};
    return core::Err{groq_failed(AiError::parse("Failed to parse transcription response: " + text))};
  }
  const auto duration = elapsed_ms(start, std::chrono::steady_clock::now());
  // There are no token counts for a transcription, so the audio duration is passed on instead.
  log_ai_call(client, kTranscriptionModelName, Provider::Groq, "transcribe", std::nullopt, duration,
              parsed.value().duration);
  return std::move(parsed).value();
}

}  // namespace orvo::ai
