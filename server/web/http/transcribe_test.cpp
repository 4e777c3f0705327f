#include "server/web/http/transcribe.hpp"

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using testing::Value;

std::string part(const std::string& headers, const std::string& data) {
  return "--B\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

TEST(Transcribe, MultipartAudioPart) {
  const std::string ct = "multipart/form-data; boundary=\"B\"";
  struct Case {
    std::string body;
    std::string audio;
  };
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
  EXPECT_FALSE(is_webm_upload("application/octet-stream", std::string("\x1A\x45\xDF\xA3", 4)));
  EXPECT_TRUE(is_webm_upload("audio/webm", "x"));
  EXPECT_FALSE(is_webm_upload("multipart/form-data; boundary=B", part("Content-Type: audio/webm", "\x1A\x45\xDF\xA3x")));
}

class TranscribeTest : public testing::WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    scratch_ = tmp_.path() / "tmp";
    fs::create_directories(scratch_);
    tmpdir_.emplace("TMPDIR", scratch_.string());
  }
  bool scratch_empty() const { return fs::is_empty(scratch_); }

  fs::path scratch_;
  std::optional<ai::testing::ScopedEnv> tmpdir_;
};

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
  Value v = call_json("POST", "/api/transcribe",
                      part("Content-Disposition: form-data; name=\"audio\"; filename=\"a.webm\"\r\nContent-Type: audio/webm",
                           "not really audio") + "--B--\r\n",
                      "multipart/form-data; boundary=B");
  EXPECT_EQ(v["raw"], "This is a transcription produced by orvo_llm_lite, the offline stand-in provider.") << v.dump();
  EXPECT_TRUE(v["text"].is_string());
  EXPECT_TRUE(scratch_empty());

  // One second of WebM made by ffmpeg, sent raw: recognised by its first bytes.
  const fs::path webm = tmp_.path() / "voice.webm";
  auto made = core::run_process({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                 "-c:a", "libopus", webm.string()});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().to_string());
  auto bytes = core::read_file(webm);
  ASSERT_TRUE(bytes.ok());
  Value w = call_json("POST", "/api/transcribe", *bytes, "application/octet-stream");
  EXPECT_EQ(w["raw"], v["raw"]) << w.dump();
  EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace orvo::server
