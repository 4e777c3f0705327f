// Read-only routes over stored files: GET /pdf/{hash} (a cached PDF, or one
// regenerated from its stored snapshot), GET /img/{*path} (a file a rendered
// page refers to, looked up in the exported books and their collections)
// and GET /api/pdf-versions/{*rest} (a PDF's version list).
//
// Outside input never names a file by itself: a hash must be lower-case hex,
// an image path may not be absolute or climb with "..", and what it finds
// must still lie inside the book or collection folder once symbolic links
// are resolved. The PDF route keeps which cached file holds which hash and
// the files it served, mapped (see CachedPdfs); each request runs on its own
// pool thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

// The content type of the last path component's extension (exact case).
std::string_view content_type_for_extension(std::string_view path);

// '+' as space and %XX as the character of that byte value, written as UTF-8;
// malformed escapes stay as they are.
std::string decode_image_path(std::string_view path);

// The embedder connection of the PDF records: namespace orvobooks_pdf.
embedder_sdk::EmbedderConfig pdf_records_config(const AppState& state);

// Accepted content hashes: 16 (book and page PDFs) or 64 (URL PDFs)
// lower-case hex digits.
bool is_content_hash(std::string_view hash);
// A URL PDF's hash: 64 lower-case hex digits.
bool is_url_pdf_hash(std::string_view hash);

struct ServedFile {
  std::string bytes;
  std::string name_or_type;  // the PDF's file name, or the image's content type
};

// A PDF made again from its stored snapshot into the cache folder, for a
// hash no cached file holds.
core::Result<ServedFile, std::string> serve_pdf_task(const AppState& state, const std::string& hash);
core::Result<ServedFile, std::string> read_image_task(const std::filesystem::path& books_root, std::string_view path);
// The key of a version list: "pdf:versions:<rest>", the first "/" made ":".
std::string pdf_versions_key(std::string_view rest);
std::string read_pdf_versions(const AppState& state, std::string_view rest);

void register_file_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app);

}  // namespace orvo::server
