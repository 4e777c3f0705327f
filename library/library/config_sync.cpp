#include "library/library/config_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/blocking.hpp"
#include "library/library/library_files.hpp"
#include "library/library/namespace_discovery.hpp"

namespace orvo::library {
namespace fs = std::filesystem;
namespace sdk = embedder_sdk;

namespace {

constexpr std::string_view kSource = "orvo_books.library";

void warn(const std::string& message) { core::console_log(kSource, core::LogLevel::Warn, message); }
void info(const std::string& message) { core::console_log(kSource, core::LogLevel::Info, message); }

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Directories of the root holding a library.toml, names sorted byte-wise;
// unlike list_namespaces, names beginning with "." count.
std::vector<std::string> libraries_with_config(const fs::path& books_root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(books_root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec) || !exists_followed(it->path() / "library.toml")) continue;
    std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void push_to_store(const sdk::BlockingRuntime& rt, const sdk::EmbedderClient& client,
                   const fs::path& books_root) {
  for (const std::string& name : libraries_with_config(books_root)) {
    auto config = load_library_config(books_root, name);
    if (!config) continue;
    auto stored = sdk::block_on_kvs_set(rt, client, kStateNamespace,
                                        std::string(kLibraryConfigKeyPrefix) + name,
                                        library_config_to_json(*config));
    if (stored.ok()) {
      info(fmt::format("Synced library config '{}' disk \u2192 KVS", name));
    } else {
      warn(fmt::format("Failed to push library config '{}' to KVS: {}", name, stored.error().to_string()));
    }
  }
}

void restore_from_store(const sdk::BlockingRuntime& rt, const sdk::EmbedderClient& client,
                        const fs::path& books_root, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    std::string_view name = key;
    if (name.substr(0, kLibraryConfigKeyPrefix.size()) == kLibraryConfigKeyPrefix) {
      name.remove_prefix(kLibraryConfigKeyPrefix.size());
    }
    // The name becomes a directory below the books root.
    if (!is_single_path_component(name)) continue;
    if (exists_followed(books_root / fs::path(std::string(name)) / "library.toml")) continue;
    auto value = sdk::block_on_kvs_get(rt, client, kStateNamespace, key);
    if (!value.ok() || !value->has_value()) continue;
    auto config = library_config_from_json(**value);
    if (!config) continue;
    // save_library_config places the file by the record's own name, so a
    // record naming another library could overwrite that library's file.
    if (config->name != name) {
      warn(fmt::format("Skipped library config '{}' from KVS: it names the library '{}'", name,
                       config->name));
      continue;
    }
    auto saved = save_library_config(books_root, *config);
    if (saved.ok()) {
      info(fmt::format("Synced library config '{}' KVS \u2192 disk", name));
    } else {
      warn(fmt::format("Failed to save library config '{}' from KVS to disk: {}", name,
                       saved.error().to_string()));
    }
  }
}

}  // namespace

void sync_library_configs(const fs::path& books_root, std::string_view embedder_url) {
  auto rt = sdk::BlockingRuntime::create();
  if (!rt.ok()) {
    warn(fmt::format("Cannot sync library configs (runtime error): {}", rt.error().to_string()));
    return;
  }
  auto client = sdk::block_on_embedder_health(
      *rt, sdk::EmbedderConfig{std::string(embedder_url), std::string(kStateNamespace), 30000});
  if (!client.ok()) {
    warn(fmt::format("Cannot sync library configs (embedder unavailable): {}", client.error().to_string()));
    return;
  }
  auto created = sdk::block_on_namespace_create(*rt, *client, kStateNamespace);
  if (!created.ok()) {
    warn(fmt::format("Failed to create KVS namespace '{}': {}", kStateNamespace, created.error().to_string()));
    return;
  }
  push_to_store(*rt, *client, books_root);
  auto keys = sdk::kvs_list_on_runtime(*rt, *client, kStateNamespace, kLibraryConfigKeyPrefix);
  if (!keys.ok()) {
    warn(fmt::format("Failed to list KVS library configs: {}", keys.error().to_string()));
    return;
  }
  restore_from_store(*rt, *client, books_root, *keys);
}

}  // namespace orvo::library

namespace orvo::library {

core::Result<void, std::string> forget_library_config(std::string_view embedder_url, std::string_view library) {
  auto rt = sdk::BlockingRuntime::create();
  if (!rt.ok()) return core::Err{"Runtime error: " + rt.error().to_string()};
  auto client = sdk::block_on_embedder_health(
      *rt, sdk::EmbedderConfig{std::string(embedder_url), std::string(kStateNamespace), 30000});
  if (!client.ok()) return core::Err{client.error().to_string()};
  auto deleted = sdk::block_on_kvs_delete(*rt, *client, kStateNamespace,
                                          std::string(kLibraryConfigKeyPrefix) + std::string(library));
  if (!deleted.ok()) return core::Err{deleted.error().to_string()};
  return {};
}

}  // namespace orvo::library
