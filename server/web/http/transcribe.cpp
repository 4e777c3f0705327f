/*
 * Turns an uploaded voice recording into a transcript and a tidied version of it. The route passes
 * the Content-Type text and the body to transcribe_task, which takes the audio out of a multipart
 * body if need be, writes it to a scratch directory, converts WebM and calls the AI client twice,
 * first for the transcript and then for the clean-up. Up to the transcript a failed step ends in
 * an error object, except the conversion; from there on failures fall back to the raw text. The
 * scratch directory lives as long as the call, so each return removes it.
 */
#include "server/web/http/transcribe.hpp"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/chat.hpp"
#include "ai/chat_response.hpp"
#include "ai/transcription.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/logger/logger.hpp"
#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "server/web/http/header_text.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr std::string_view kLogSource = "orvo_books.server";

void info(const std::string& line) { core::console_log(kLogSource, core::LogLevel::Info, line); }

Value error_object(std::string text) { return {{"error", std::move(text)}}; }

// The request's own scratch directory, removed with everything in it when
// the answer is built.
class ScratchDir {
 public:
  static std::optional<ScratchDir> make() {
    // An empty TMPDIR counts as unset; otherwise the pattern would point at the root directory.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/orvo_voice_XXXXXX";
    // mkdtemp replaces the six X's in `pattern` itself, so the string afterwards holds the real
    // path. On failure transcribe_task reports errno, so nothing that could change it may be added
    // in between.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ScratchDir(pattern);
  }
  // The source is emptied explicitly, because a moved-from path has no guaranteed value and its
  // destructor would otherwise remove the directory now owned here.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    // Collects the error instead of throwing from a destructor; a directory that cannot be removed
    // does not change the answer.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Searches on from the next byte, not from behind the match, so overlapping matches count: "---"
// holds "--" at 0 and at 1.
std::vector<std::size_t> markers_of(std::string_view body, std::string_view delimiter) {
  std::vector<std::size_t> at;
  for (std::size_t i = body.find(delimiter); i != std::string_view::npos; i = body.find(delimiter, i + 1)) at.push_back(i);
  return at;
}

// Header bytes may be anything, so they are made valid UTF-8 first. Each CRLF becomes " | ", which
// turns "A: 1\r\nB: 2" into "A: 1 | B: 2".
std::string headers_for_log(std::string_view headers) {
  std::string text = core::utf8_lossy(headers);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\r\n") == 0) {
      out += " | ";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Cuts the body at each marker and returns a copy of the first part whose headers name the field
// "audio" or mention an "audio/" type. Without a boundary in the header the delimiter shrinks to
// "--".
std::string multipart_audio(std::string_view content_type, std::string_view body) {
  std::string boundary;
  if (const std::size_t at = content_type.find("boundary="); at != std::string_view::npos) {
    // Nine is the length of "boundary=". The quotes are stripped below because a boundary may be
    // sent quoted, while the markers in the body carry none.
    std::string_view rest = content_type.substr(at + 9);
    rest = rest.substr(0, rest.find("boundary="));
    while (rest.starts_with('"')) rest.remove_prefix(1);
    while (rest.ends_with('"')) rest.remove_suffix(1);
    boundary = rest;
  }
  const std::string delimiter = "--" + boundary;
  const auto markers = markers_of(body, delimiter);
  info("Found " + std::to_string(markers.size()) + " boundary markers");
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const std::size_t end = i + 1 < markers.size() ? markers[i + 1] : body.size();
    const std::string_view part = body.substr(markers[i], end - markers[i]);
    if (part.size() < 2) continue;
    // Skips the rest of the marker's own line. A closing "--B--" with nothing behind it has no
    // line end and drops out here.
    const std::size_t line_end = part.find("\r\n");
    if (line_end == std::string_view::npos) continue;
    const std::size_t headers_start = line_end + 2;
    if (part.size() - headers_start < 4) continue;
    const std::size_t blank = part.find("\r\n\r\n", headers_start);
    if (blank == std::string_view::npos) continue;
    const std::string_view headers = part.substr(headers_start, blank - headers_start);
    info("Part " + std::to_string(i) + " headers: " + headers_for_log(headers));
    if (headers.find("name=\"audio\"") == std::string_view::npos && headers.find("audio/") == std::string_view::npos)
      continue;
    std::string_view data = part.substr(blank + 4);
    // The line break before the next marker belongs to the multipart framing and not to the audio.
    // Data that ends without one is kept whole.
    if (data.ends_with("\r\n")) data.remove_suffix(2);
    info("Found audio content: " + std::to_string(data.size()) + " bytes");
    return std::string(data);
  }
  info("No audio part found in multipart data");
  return {};
}

// The length is tested before the bytes are compared, and the four marker bytes alone are not
// enough: at least one more must follow.
bool is_webm_upload(std::string_view content_type, std::string_view body) {
  if (content_type.find("webm") != std::string_view::npos) return true;
  return body.size() >= 5 && std::memcmp(body.data(), "\x1A\x45\xDF\xA3", 4) == 0;
}

Value transcribe_task(std::string_view content_type, std::string_view body) {
  // Judged on the upload as it was sent, before a part is taken out. A multipart body starts with
  // its delimiter, so a WebM part inside goes on as "mp4" unless the request's own header says
  // webm.
  const bool webm = is_webm_upload(content_type, body);
  // Owns the bytes that `audio` views after the extraction, so it has to live as long as that
  // view.
  std::string multipart;
  std::string_view audio = body;
  if (content_type.find("multipart/form-data") != std::string_view::npos) {
    multipart = multipart_audio(content_type, body);
    audio = multipart;
  }
  // Covers an empty body as well as a multipart body without a qualifying part.
  if (audio.empty()) return error_object("No audio data received");

  auto scratch = ScratchDir::make();
  if (!scratch) return error_object("Failed to write temp file: " + core::io_error_from_errno(errno).to_string());
  const fs::path input = scratch->path() / (std::string("orvotools_voice_input.") + (webm ? "webm" : "mp4"));
  if (auto written = core::write_file_atomic(input, audio, 0600); !written.ok())
    return error_object("Failed to write temp file: " + written.error().to_string());

  // Stays on the original file unless ffmpeg succeeds; a missing program, a failed run or a
  // timeout is no error for the caller.
  fs::path to_transcribe = input;
  if (webm) {
    const fs::path mp3 = scratch->path() / "orvotools_voice_recording.mp3";
    core::ProcessOptions options;
    // A stuck conversion must not hold a pool thread for ever.
    options.timeout = std::chrono::minutes(2);
    // "-vn" drops any video stream, since WebM can carry both, and "-q:a 4" selects a variable bit
    // rate for the MP3.
    auto run = core::run_process({"ffmpeg", "-y", "-i", input.string(), "-vn", "-acodec", "libmp3lame", "-q:a", "4",
                                  mp3.string()},
                                 options);
    if (run.ok() && run->success()) to_transcribe = mp3;
  }

  auto client = ai::ai_client_from_env();
  if (!client.ok()) return error_object("Transcription failed: " + client.error().to_string());
  auto transcript = ai::transcribe_audio(*client, to_transcribe.string(), {});
  if (!transcript.ok()) return error_object("Transcription failed: " + transcript.error().to_string());
  const std::string raw = transcript->text;

  std::vector<ai::ChatMessage> messages;
  messages.push_back(ai::ChatMessage::user(
      "Clean up this transcription. Fix grammar, remove filler words. Return ONLY the cleaned text:\n\n" + raw));
  // Starts as the raw transcript, so a failed chat or a reply without text still gives a usable
  // answer.
  std::string text = raw;
  if (auto reply = ai::chat_default_model(*client, std::move(messages)); reply.ok()) {
    if (auto t = ai::reply_text(*reply)) text = std::move(*t);
  }
  return {{"raw", raw}, {"text", std::move(text)}};
}

void register_transcribe_routes(RouterBuilder& routes) {
  routes.route(
      "POST", "/api/transcribe",
      [](const RequestContext& ctx) {
        const std::string content_type = visible_header_text(ctx.request.header("content-type").value_or(""));
        // Failures are sent with status 200 too; a client has to look for the "error" member.
        return core::http::Response::json(200, core::json::dump(transcribe_task(content_type, ctx.request.body)));
      },
      RouteOptions{BodyUse::Bytes, false, {}});
}

}  // namespace orvo::server
