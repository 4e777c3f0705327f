// Audio transcription: one multipart/form-data POST of a whole audio file to
// Groq's transcription endpoint (model "whisper-large-v3-turbo"), without
// fallback or retry. Only reads the client; calls on several threads run
// independently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/ai_error.hpp"
#include "core/base/result.hpp"

namespace orvo::ai {

inline constexpr std::string_view kTranscriptionModelName = "Whisper Large V3 Turbo";
inline constexpr std::string_view kTranscriptionModelId = "whisper-large-v3-turbo";

enum class TranscriptionResponseFormat { Json, Text, VerboseJson };
enum class TimestampGranularity { Word, Segment };

struct TranscriptionOptions {
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<TranscriptionResponseFormat> response_format;
  std::optional<float> temperature;
  std::optional<std::vector<TimestampGranularity>> timestamp_granularities;
};

struct TranscriptionResponse {
  std::string text;
  std::optional<double> duration;  // seconds of audio
};

core::Result<TranscriptionResponse, AiError> transcribe_audio(const AiClient& client, std::string_view path,
                                                              TranscriptionOptions options);

// --- pieces of the request, exposed for their tests -------------------------

// "----WebKitFormBoundary" + hex of (wall-clock nanoseconds XOR 0x5555555555555555).
std::string multipart_boundary(std::uint64_t unix_nanos);
// The upload name: the path's last component, or "audio.mp3" when it has no
// ordinary UTF-8 name.
std::string upload_file_name(std::string_view path);
// The name as it stands inside filename="...": quote and backslash escaped,
// CR and LF dropped, so a name cannot end the header or add one.
std::string escape_form_file_name(std::string_view name);
std::string multipart_body(std::string_view boundary, std::string_view file_name, std::string_view file_bytes,
                           const TranscriptionOptions& options);
// Shortest digits that read back as the same float, never an exponent
// (0 -> "0", 0.5 -> "0.5").
std::string format_form_float(float f);

core::Result<TranscriptionResponse, std::string> read_transcription_response(std::string_view body);

}  // namespace orvo::ai
