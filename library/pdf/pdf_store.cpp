/*
 * Keeps the records of printed PDFs: a cache directory on disk and, through the embedder's
 * key-value calls, snapshots by content hash and version lists by source. Both storing functions
 * make their own runtime and get a client from connect; when either step fails they return without
 * an error to the caller. An append reads the list, lets version_list_after_append compute the new
 * text and writes it back, all under one process-wide mutex.
 */
#include "library/pdf/pdf_store.hpp"

#include <mutex>

#include "core/hash/hash.hpp"
#include "core/json/json.hpp"
#include "core/logger/logger.hpp"
#include "core/time/now.hpp"
#include "embedder_sdk/blocking.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
using core::Err;
using core::Result;
using core::json::OrderedValue;
using core::json::Value;

namespace {

constexpr std::string_view kServerSource = "orvo_books.server";

void warn(const std::string& message) { core::console_log(kServerSource, core::LogLevel::Warn, message); }

// A connected client on the PDF namespace, or none after a warning.
std::optional<embedder_sdk::EmbedderClient> connect(const embedder_sdk::BlockingRuntime& rt,
                                                    const std::string& embedder_url, std::string_view what) {
  embedder_sdk::EmbedderConfig config{embedder_url, std::string(kPdfNamespace), 30000};
  auto client = embedder_sdk::block_on_embedder_health(rt, std::move(config));
  if (!client.ok()) {
    // Callers return at once when they get no client, so an unreachable service costs one warning
    // per call, however many writes were planned.
    warn(std::string(what) + " (orvo_embedder unavailable): " + client.error().to_string());
    return std::nullopt;
  }
  (void)embedder_sdk::block_on_namespace_create(rt, *client, kPdfNamespace);
  return std::move(client).value();
}

// One mutex serves every key, so appends to different lists also wait for each other. The local
// static is created on first use, which C++ makes thread-safe.
std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path pdf_cache_dir(const fs::path& books_root) {
  fs::path dir = books_root / ".pdf_cache";
  // With the error_code overload a failure does not throw, and the path is returned either way.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<fs::path, std::string> book_hash_file_path(const fs::path& books_root, std::string_view name) {
  // The name becomes part of a file name: one plain component only.
  if (!is_single_path_component(name)) return Err{"invalid book name: " + std::string(name)};
  // Reached only for an accepted name, so a refused one such as "../x" does not even create the
  // cache directory.
  return pdf_cache_dir(books_root) / ("book_" + std::string(name) + ".hash");
}

std::string PdfMeta::to_json() const {
  Value v = Value::object();  // sorted members
  if (book_name) v["book_name"] = *book_name;
  if (source_url) v["source_url"] = *source_url;
  v["style"] = style;
  v["title"] = title;
  // This tests presence, not the value: a toc set to false is still written as false.
  if (toc) v["toc"] = *toc;
  v["type"] = type;
  return core::json::dump(v);
}

std::string pdf_versions_key_for_book(std::string_view book_name) {
  return "pdf:versions:" + std::string(book_name);
}

// The address is hashed as given, so a key has a fixed length and two spellings of one address
// have separate lists.
std::string pdf_versions_key_for_url(std::string_view source_url) {
  return "pdf:versions:url:" + core::sha256_hex(source_url);
}

std::optional<std::string> version_list_after_append(const std::optional<std::string>& stored,
                                                     const std::string& hash,
                                                     std::chrono::system_clock::time_point now) {
  // Stays empty when the stored text is absent, not JSON or not an array; the result is then a
  // list of the new entry alone.
  OrderedValue list = OrderedValue::array();
  if (stored) {
    core::json::ParseOptions lenient;
    lenient.keep_last_duplicates_under = {""};
    auto parsed = core::json::parse_ordered(*stored, lenient);
    if (parsed.ok() && parsed->is_array()) list = std::move(parsed).value();
  }
  if (!list.empty()) {
    const OrderedValue& last = list.back();
    if (last.is_object()) {
      const auto h = last.find("hash");
      // Only the last entry counts: appending A to A, B gives A, B, A. The type is checked before
      // get_ref because stored elements may hold a hash that is not text.
      if (h != last.end() && h->is_string() && h->get_ref<const std::string&>() == hash) return std::nullopt;
    }
  }
  OrderedValue entry = OrderedValue::object();
  entry["date"] = core::rfc3339_utc(now);
  entry["hash"] = hash;
  list.push_back(std::move(entry));
  return core::json::dump(list);
}

void append_pdf_version(const std::string& embedder_url, const std::string& key, const std::string& hash) {
  auto rt = embedder_sdk::BlockingRuntime::create();
  if (!rt.ok()) return;
  auto client = connect(*rt, embedder_url, "Cannot append PDF version");
  if (!client) return;
  // Held from the read to the write. Otherwise two appends could read the same list and the later
  // write would drop the other's entry. Connecting comes before the lock, so a slow connection
  // holds up nobody else.
  std::lock_guard lock(append_mutex());
  auto stored = embedder_sdk::block_on_kvs_get(*rt, *client, kPdfNamespace, key);
  if (!stored.ok()) {
    // An unknown list must not be replaced by a list of one.
    warn("Cannot read PDF version log, left unchanged: " + stored.error().to_string());
    return;
  }
  const auto updated = version_list_after_append(*stored, hash, std::chrono::system_clock::now());
  // None means the list already ends with this hash, so nothing is written.
  if (!updated) return;
  auto written = embedder_sdk::block_on_kvs_set(*rt, *client, kPdfNamespace, key, *updated);
  if (!written.ok()) warn("Failed to store PDF version log: " + written.error().to_string());
}

void store_pdf_snapshot(const std::string& embedder_url, const std::string& hash, const std::string& markdown,
                        const std::string& meta_json) {
  auto rt = embedder_sdk::BlockingRuntime::create();
  if (!rt.ok()) return;
  auto client = connect(*rt, embedder_url, "Cannot store PDF snapshot");
  if (!client) return;
  auto md = embedder_sdk::block_on_kvs_set(*rt, *client, kPdfNamespace, "pdf:md:" + hash, markdown);
  // A failed Markdown write does not stop the metadata write, so either record may exist without
  // the other. No lock is needed, as neither value depends on what is stored.
  if (!md.ok()) warn("Failed to store PDF markdown snapshot: " + md.error().to_string());
  auto meta = embedder_sdk::block_on_kvs_set(*rt, *client, kPdfNamespace, "pdf:meta:" + hash, meta_json);
  if (!meta.ok()) warn("Failed to store PDF metadata: " + meta.error().to_string());
}

}  // namespace orvo::library
