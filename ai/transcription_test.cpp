/*
 * Checks transcription at three levels: the pure request pieces, the reply reader, and whole calls
 * to transcribe_audio against a ScriptedPeer that plays the provider. The whole calls need a real
 * file on disk, which AudioFile writes, and a client whose base URL points at the peer. The
 * MultipartBody tests pin the byte layout with literal text; the upload test can then rebuild its
 * expected body with multipart_body itself.
 */
#include "ai/transcription.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

using testing::ScriptedPeer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file on disk for as long as the object lives. The directory name depends on the process id
// alone, so two objects alive in one process share it and the first destructor removes both files;
// keep one at a time.
class AudioFile {
 public:
  // The explicit length 6 keeps the bytes from the NUL onwards; built from the bare literal, the
  // string would stop after "ID3".
  explicit AudioFile(std::string name, std::string bytes = std::string("ID3\0\x01\xff", 6)) {
    dir_ = fs::temp_directory_path() / ("orvo_ai_audio_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the constructor returns.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~AudioFile() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path dir_, path_;
};

// Groq is the sole provider configured. The base URL ends in a slash, and the upload test expects
// "/openai/v1/audio/transcriptions", so joining the endpoint must not double it.
AiClient groq_client(const ScriptedPeer& peer) {
  AiClient c;
  ProviderConfig g;
  g.api_key = "gsk";
  g.base_url = peer.base_url("/openai/v1/");
  g.timeout_secs = 5;
  g.provider = Provider::Groq;
  c.set_config(g);
  return c;
}

// The first client has neither a provider nor a readable file, and the file error is the one that
// must come back.
TEST(TranscribeAudio, FileIsReadBeforeTheKeyIsLookedFor) {
  auto missing = transcribe_audio(AiClient{}, "/nonexistent/dir/a.mp3", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Invalid request: Failed to read audio file: No such file or directory (os error 2)");

  AudioFile file("clip.mp3");
  // The peer has a good reply ready, so the zero request count below shows that a client with just
  // OpenRouter fails before anything is sent.
  ScriptedPeer peer({{200, R"({"text":"x"})", 0ms, {}}});
  AiClient no_groq;
  ProviderConfig other;
  other.api_key = "k";
  other.base_url = peer.base_url();
  other.provider = Provider::OpenRouter;
  no_groq.set_config(other);
  auto r = transcribe_audio(no_groq, file.path(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Model Whisper Large V3 Turbo not available on any configured provider");
  EXPECT_EQ(peer.request_count(), 0u);
}

// Each delimiter is "--" plus the boundary, hence six dashes where the boundary has four, and the
// last one adds "--" at its end. The payload of NUL, CR and LF must pass through unchanged.
TEST(MultipartBody, DefaultOptionsByteLayout) {
  const std::string b = "----WebKitFormBoundaryabc";
  EXPECT_EQ(multipart_body(b, "voice.wav", std::string("\0\r\n", 3), {}),
            "------WebKitFormBoundaryabc\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n" +
                std::string("\0\r\n", 3) +
                "\r\n"
                "------WebKitFormBoundaryabc\r\n"
                "Content-Disposition: form-data; name=\"model\"\r\n"
                "\r\n"
                "whisper-large-v3-turbo\r\n"
                "------WebKitFormBoundaryabc--\r\n");
}

TEST(MultipartBody, OptionalPartsInOrder) {
  TranscriptionOptions o;
  o.language = "de";
  o.prompt = "names";
  o.response_format = TranscriptionResponseFormat::VerboseJson;
  // Zero is a set value: the part is sent as "0", since presence in the optional decides and not
  // the number.
  o.temperature = 0.0f;
  // Every list entry becomes its own part under the same name, in list order.
  o.timestamp_granularities = std::vector<TimestampGranularity>{TimestampGranularity::Word,
                                                                TimestampGranularity::Segment};
  const std::string body = multipart_body("B", "a", "", o);
  auto part = [](const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string tail = part("model", "whisper-large-v3-turbo") + part("language", "de") +
                           part("prompt", "names") + part("response_format", "verbose_json") +
                           part("temperature", "0") + part("timestamp_granularities[]", "word") +
                           part("timestamp_granularities[]", "segment") + "--B--\r\n";
  // Guards the subtraction below, which would wrap around if the body were shorter than the tail.
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);

  o = {};
  // A list that is present but empty adds no part, just like an absent one.
  o.timestamp_granularities = std::vector<TimestampGranularity>{};
  EXPECT_EQ(multipart_body("B", "a", "", o), multipart_body("B", "a", "", {}));
}

TEST(MultipartBody, PiecesOfTheUpload) {
  // Zero XOR the mask is the mask itself; a clock value one below the mask differs in the last bit
  // and gives 1. The hex has no leading zeros, so the boundary's length varies.
  EXPECT_EQ(multipart_boundary(0), "----WebKitFormBoundary5555555555555555");
  EXPECT_EQ(multipart_boundary(0x5555555555555554ULL), "----WebKitFormBoundary1");
  EXPECT_EQ(format_form_float(0.0f), "0");
  EXPECT_EQ(format_form_float(0.5f), "0.5");
  EXPECT_EQ(format_form_float(0.2f), "0.2");
  EXPECT_EQ(format_form_float(1e-7f), "0.0000001");

  // A trailing "/" or "/." is skipped, so "a/b/." still gives "b". A path ending in ".." or
  // consisting of the root has no usable last component, and the byte 0xff cannot occur in UTF-8;
  // these fall back to "audio.mp3".
  const std::pair<const char*, const char*> names[] = {
      {"/tmp/x/voice.wav", "voice.wav"}, {"clip.mp3", "clip.mp3"}, {"/tmp/x/..", "audio.mp3"},
      {"/", "audio.mp3"},                {"a/b/", "b"},            {"a/b/.", "b"},
      {"/tmp/\xff.mp3", "audio.mp3"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(upload_file_name(path), name) << path;

  EXPECT_EQ(escape_form_file_name("a\"b\\c\r\nd.mp3"), "a\\\"b\\\\cd.mp3");
}

TEST(TranscribeAudio, UploadsAndReadsTheReply) {
  AudioFile file("take \"1\".wav", "RIFFdata");
  // Besides text and duration the reply carries a nested array and an extra object, which the
  // reader must skip without failing.
  ScriptedPeer peer({{200, R"({"text":"hello world","duration":120.5,"segments":[{"a":[1]}],"x_groq":{"id":"r"}})",
                      0ms, {}}});
  auto r = transcribe_audio(groq_client(peer), file.path(), {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().text, "hello world");
  EXPECT_EQ(r.value().duration, 120.5);

  ASSERT_EQ(peer.request_count(), 1u);
  const auto req = peer.requests()[0];
  EXPECT_EQ(req.target, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(req.header("Authorization"), std::optional<std::string_view>("Bearer gsk"));
  const std::string type(*req.header("Content-Type"));
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  // Four dashes and 18 letters make 22 characters; the hex after them depends on the clock and is
  // not compared.
  EXPECT_EQ(boundary.substr(0, 22), "----WebKitFormBoundary");
  // Using the boundary from the header proves that header and body agree on it.
  EXPECT_EQ(req.body, multipart_body(boundary, "take \"1\".wav", "RIFFdata", {}));
  EXPECT_NE(req.body.find("filename=\"take \\\"1\\\".wav\""), std::string::npos);
}

// A 200 status is not enough: an error object in the body still counts as an API error, and an
// unreadable body is quoted in the parse error. With status 500 the body's message is left out.
// Quotes inside an entry appear escaped because the entry itself is printed in quotes.
TEST(TranscribeAudio, FailuresNameGroqOnly) {
  AudioFile file("a.mp3");
  struct Case {
    unsigned status;
    std::string body;
    std::string expected_entry;
  };
  const Case cases[] = {
      {429, "", "Rate limit exceeded for provider Groq"},
      {500, R"({"error":{"message":"not shown"}})", "API error from Groq: HTTP 500"},
      {200, R"({"error":{"message":"bad audio"}})", "API error from Groq: bad audio"},
      {200, R"({"text":null})", R"(Failed to parse response: Failed to parse transcription response: {\"text\":null})"},
      {200, "plain words", "Failed to parse response: Failed to parse transcription response: plain words"},
  };
  for (const Case& c : cases) {
    // A fresh peer for each case, scripted with one reply, as the call is made once without a
    // retry.
    ScriptedPeer peer({{c.status, c.body, 0ms, {}}});
    auto r = transcribe_audio(groq_client(peer), file.path(), {});
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().to_string(), "All providers failed: [(Groq, \"" + c.expected_entry + "\")]") << c.body;
  }
}

// The reader accepts an object or an array read by position, text first and then an optional
// duration. Text is required in both forms, and a repeated key is an error instead of the last one
// winning.
TEST(TranscriptionReader, Forms) {
  EXPECT_FALSE(read_transcription_response(R"({"text":"a"})").value().duration.has_value());
  EXPECT_EQ(read_transcription_response(R"(["a", 2])").value().duration, 2.0);
  EXPECT_EQ(read_transcription_response(R"(["a"])").value().text, "a");
  EXPECT_FALSE(read_transcription_response(R"([])").ok());
  EXPECT_FALSE(read_transcription_response(R"({"duration":1})").ok());
  EXPECT_FALSE(read_transcription_response(R"({"text":"a","text":"b"})").ok());
}

}  // namespace
}  // namespace orvo::ai
