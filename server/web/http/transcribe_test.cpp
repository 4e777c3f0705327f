/*
 * Checks the transcription route from the splitting of multipart bodies to the files sent to the
 * provider. The plain tests call the parsing functions directly, without files or network. The
 * fixture tests send requests through the route with TMPDIR pointed at a directory of their own,
 * so that a leftover scratch directory would show. Two of them make real WebM with ffmpeg, and the
 * last uses a scripted provider to see both what is sent out and how the replies are used.
 */
#include "server/web/http/transcribe.hpp"

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using testing::Value;

// Frames one part for boundary B. The closing "--B--" is left to the caller, because some cases
// vary or omit it.
std::string part(const std::string& headers, const std::string& data) {
  return "--B\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

TEST(Transcribe, MultipartAudioPart) {
  // The boundary is quoted here and bare in the bodies, so every case also depends on the quotes
  // being stripped.
  const std::string ct = "multipart/form-data; boundary=\"B\"";
  struct Case {
    std::string body;
    std::string audio;
  };
  // A part qualifies by its field name or by an "audio/" type: the second body skips "other" and
  // takes the Ogg part although its field is "v". The third has neither and gives an empty result.
  const std::vector<Case> cases = {
      {part("Content-Disposition: form-data; name=\"audio\"\r\nContent-Type: audio/webm", "ABC") + "--B--\r\n", "ABC"},
      {part("Content-Disposition: form-data; name=\"other\"", "x") +
           part("Content-Disposition: form-data; name=\"v\"\r\nContent-Type: audio/ogg", "OGG") + "--B--",
       "OGG"},
      {part("Content-Disposition: form-data; name=\"text\"", "x") + "--B--", ""},
      // Only one final CRLF goes.
      {"--B\r\nContent-Type: audio/x\r\n\r\nD\r\n\r\n", "D\r\n"},
      {"--B\r\nContent-Type: audio/x\r\n\r\nNOEND", "NOEND"},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_audio(ct, c.body), c.audio) << c.body;
  // No boundary: every "--" is a marker, and a qualifying part is still found.
  EXPECT_EQ(multipart_audio("multipart/form-data", "--\r\nContent-Type: audio/x\r\n\r\nZ"), "Z");
}

TEST(Transcribe, WebmTest) {
  EXPECT_TRUE(is_webm_upload("application/octet-stream", std::string("\x1A\x45\xDF\xA3\x01", 5)));
  // The same four bytes as above without a fifth: too short to count as a recording.
  EXPECT_FALSE(is_webm_upload("application/octet-stream", std::string("\x1A\x45\xDF\xA3", 4)));
  EXPECT_TRUE(is_webm_upload("audio/webm", "x"));
  // Both the part's header and its data point to WebM, but the body as a whole starts with "--B\r"
  // and the request's type does not mention it.
  EXPECT_FALSE(is_webm_upload("multipart/form-data; boundary=B", part("Content-Type: audio/webm", "\x1A\x45\xDF\xA3x")));
}

// Points TMPDIR into the fixture's temporary directory, so the scratch directories of the route
// appear where scratch_empty can look for them.
class TranscribeTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    scratch_ = tmp_.path() / "tmp";
    // mkdtemp does not create missing parents, so this directory must exist before a request is
    // made.
    fs::create_directories(scratch_);
    tmpdir_.emplace("TMPDIR", scratch_.string());
  }
  bool scratch_empty() const { return fs::is_empty(scratch_); }

  fs::path scratch_;
  // Optional because the value is known in SetUp and not when the fixture is constructed.
  std::optional<ai::testing::ScopedEnv> tmpdir_;
};

// The first two requests stop before a file is written. The third gets as far as the AI client, so
// its check of the scratch directory shows that the clean-up also happens on an error return.
TEST_F(TranscribeTest, NoAudioAndNoProvider) {
  EXPECT_EQ(call("POST", "/api/transcribe", "", "audio/mp4").body, R"({"error":"No audio data received"})");
  EXPECT_EQ(call("POST", "/api/transcribe", part("Content-Disposition: form-data; name=\"t\"", "x"),
                 "multipart/form-data; boundary=B")
                .body,
            R"({"error":"No audio data received"})");
  auto r = call("POST", "/api/transcribe", "RAWAUDIO", "audio/mp4");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"error":"Transcription failed: Model Whisper Large V3 Turbo not available on any configured provider"})");
  EXPECT_TRUE(scratch_empty());
}

TEST_F(TranscribeTest, MultipartAndFfmpegMadeWebmThroughTheStandIn) {
  start_llm();
  // The type webm stands in the part's header and not in the request's, so no conversion is tried
  // and bytes that are not audio still reach the provider.
  Value v = call_json("POST", "/api/transcribe",
                      part("Content-Disposition: form-data; name=\"audio\"; filename=\"a.webm\"\r\nContent-Type: audio/webm",
                           "not really audio") + "--B--\r\n",
                      "multipart/form-data; boundary=B");
  EXPECT_EQ(v["raw"], "This is a transcription produced by orvo_llm_lite, the offline stand-in provider.") << v.dump();
  EXPECT_TRUE(v["text"].is_string());
  EXPECT_TRUE(scratch_empty());

  // One second of WebM made by ffmpeg, sent raw: recognised by its first bytes.
  const fs::path webm = tmp_.path() / "voice.webm";
  // A generated tone needs no sample file, but the ffmpeg on this machine must have the libopus
  // encoder.
  auto made = core::run_process({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                 "-c:a", "libopus", webm.string()},
                                core::testing::hermetic());
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().to_string());
  auto bytes = core::read_file(webm);
  ASSERT_TRUE(bytes.ok());
  // The neutral content type leaves the first bytes as the one sign of WebM.
  Value w = call_json("POST", "/api/transcribe", *bytes, "application/octet-stream");
  EXPECT_EQ(w["raw"], v["raw"]) << w.dump();
  EXPECT_TRUE(scratch_empty());
}

// A scripted provider shows which scratch file went out and how the
// clean-up answer is used.
TEST_F(TranscribeTest, ConvertedFileAndCleanUpAnswer) {
  using Peer = ai::testing::ScriptedPeer;
  // Made once, before the loop changes PATH, since this step needs ffmpeg itself.
  const fs::path webm = tmp_.path() / "voice.webm";
  auto made = core::run_process({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                 "-c:a", "libopus", webm.string()},
                                core::testing::hermetic());
  ASSERT_TRUE(made.ok() && made->success());
  const std::string webm_bytes = core::read_file(webm).value();
  const std::string transcript = R"({"text":"heard"})";
  // A well-formed chat completion whose content is empty, as opposed to the error object used in
  // the last case.
  const std::string empty_reply =
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":""}}]})";
  struct Case {
    std::string body;
    std::string content_type;
    std::optional<std::string> path;  // PATH while the route runs
    std::string chat;
    // The name under which the audio reaches the provider shows which branch was taken: mp3 after
    // a conversion, webm when it failed, mp4 when none was tried.
    std::string sent_file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {webm_bytes, "application/octet-stream", std::nullopt, ai::testing::chat_reply_json("Heard."),
       "orvotools_voice_recording.mp3", R"({"raw":"heard","text":"Heard."})"},
      // Without ffmpeg the WebM input itself goes out, and no error.
      {webm_bytes, "application/octet-stream", "/nonexistent", ai::testing::chat_reply_json("Heard."),
       "orvotools_voice_input.webm", R"({"raw":"heard","text":"Heard."})"},
      // The WebM test does not look inside a multipart part. The AI client
      // takes an empty reply for a failed chat, so the transcript stays.
      {part("Content-Disposition: form-data; name=\"audio\"\r\nContent-Type: audio/webm", webm_bytes),
       "multipart/form-data; boundary=B", std::nullopt, empty_reply, "orvotools_voice_input.mp4",
       R"({"raw":"heard","text":"heard"})"},
      // A failed clean-up repeats the transcript.
      {"RAW", "audio/mp4", std::nullopt, R"({"error":{"message":"no"}})", "orvotools_voice_input.mp4",
       R"({"raw":"heard","text":"heard"})"},
  };
  for (const auto& c : cases) {
    // The replies are used up in order, the transcription first and the chat second. A chat body
    // that starts with an error object is sent with status 400, the others with 200.
    Peer peer({{200, transcript, {}, {}}, {c.chat.starts_with(R"({"error")") ? 400u : 200u, c.chat, {}, {}}});
    ASSERT_TRUE(peer.ok());
    // The route builds its AI client from the environment on each request, so these variables must
    // be set before the call and stay set during it.
    ai::testing::ScopedEnv key("GROQ_API_KEY", "k");
    ai::testing::ScopedEnv url("GROQ_BASE_URL", peer.base_url("/v1"));
    std::optional<ai::testing::ScopedEnv> path;
    // Set after the peer is up and taken back right after the call, so the empty search path
    // affects ffmpeg in this one request.
    if (c.path) path.emplace("PATH", *c.path);
    auto r = call("POST", "/api/transcribe", c.body, c.content_type);
    path.reset();
    EXPECT_EQ(r.body, c.answer) << c.sent_file;
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    // The first recorded request is the upload of the audio; the chat request comes after it.
    EXPECT_NE(requests[0].body.find("filename=\"" + c.sent_file + "\""), std::string::npos) << c.sent_file;
    // Checked in every round, because a directory left by one case would otherwise be blamed on a
    // later one.
    EXPECT_TRUE(scratch_empty());
  }
}

}  // namespace
}  // namespace orvo::server
