// POST /api/transcribe: a voice recording (raw body or multipart/form-data)
// to text. The audio goes to a scratch directory made for the request, WebM
// is converted to MP3 with ffmpeg, the AI provider transcribes it and the
// default chat model cleans the transcript up; the scratch directory is
// removed before the answer.
//
// No shared state: concurrent requests each have their own directory. Runs
// on a pool thread and blocks it for ffmpeg and both AI calls.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "server/router.hpp"

namespace orvo::server {

// The audio part of a multipart body, or "" when no part qualifies.
std::string multipart_audio(std::string_view content_type, std::string_view body);

// The Content-Type text or the first four bytes mark WebM.
bool is_webm_upload(std::string_view content_type, std::string_view body);

core::json::Value transcribe_task(std::string_view content_type, std::string_view body);

void register_transcribe_routes(RouterBuilder& routes);

}  // namespace orvo::server
