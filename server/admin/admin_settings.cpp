// The admin AI settings methods over settings.toml.
#include <mutex>

#include <fmt/format.h>

#include "core/env/env.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/socket_paths.hpp"
#include "server/admin/admin_dispatch.hpp"
#include "server/admin/admin_settings.hpp"
#include "server/ai_settings.hpp"

namespace orvo::server::admin {

namespace {

// Keys shorter than this show no character at all: a few visible characters
// of a short key would give away too large a share of it.
constexpr std::size_t kShortKeyChars = 20;

// Ties a settings member to the parameter name that carries it, so admin_settings_set can handle
// its keys in one loop through the pointer to member.
struct KeyField {
  std::optional<std::string> AiSettings::*member;
  std::string_view name;
  std::string_view env;
};

// A parameter whose name has no row here is ignored by admin_settings_set. The embedder address
// follows the same merge rules as the provider keys.
constexpr KeyField kKeys[] = {
    {&AiSettings::groq_api_key, "groq_api_key", "GROQ_API_KEY"},
    {&AiSettings::openrouter_api_key, "openrouter_api_key", "OPENROUTER_API_KEY"},
    {&AiSettings::sambanova_api_key, "sambanova_api_key", "SAMBANOVA_API_KEY"},
    {&AiSettings::orvo_embedder_url, "orvo_embedder_url", "ORVO_EMBEDDER_URL"},
};

// Start of each character of valid UTF-8 text.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes in UTF-8 have the form 10xxxxxx, so a byte of another form starts a
    // character: of the two bytes C3 A9 only the offset of C3 is recorded.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// Concurrent saves would each write their own merge; taking turns makes the
// later call's merge include the earlier one's values.
std::mutex& settings_write_mutex() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together, so callers lock the same mutex.
  static std::mutex m;
  return m;
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  // char_starts needs valid UTF-8, so the lengths and cuts below are taken from the converted text
  // and not from the raw key.
  const std::string text = core::utf8_lossy(key);
  const auto starts = char_starts(text);
  if (starts.size() < kShortKeyChars) return std::string(starts.size(), '*');
  // starts[4] is the offset of the fifth character and so the byte length of the first four. For
  // 20 ASCII characters the cuts fall at 4 and 16. The length check above keeps both indexes in
  // range.
  return text.substr(0, starts[4]) + "..." + text.substr(starts[starts.size() - 4]);
}

Value api_key_status(const std::optional<std::string>& from_settings, std::string_view env_name) {
  std::optional<std::string> key;
  std::string_view source;
  // An empty setting counts as not set, so the environment still gets its turn.
  if (from_settings && !from_settings->empty()) {
    key = from_settings;
    source = "settings";
  } else if (auto env = core::env_get(env_name); env && !env->empty() && core::is_valid_utf8(*env)) {
    key = std::move(env);
    source = "env";
  }
  if (!key) return Value{{"configured", false}, {"masked_key", nullptr}, {"source", nullptr}};
  return Value{{"configured", true}, {"masked_key", mask_api_key(*key)}, {"source", source}};
}

Value ai_settings_status(const AiSettings& settings) {
  return Value{{"embedder_url", settings.orvo_embedder_url.value_or(embedder_sdk::embedder_socket_url())},
               {"groq", api_key_status(settings.groq_api_key, "GROQ_API_KEY")},
               {"openrouter", api_key_status(settings.openrouter_api_key, "OPENROUTER_API_KEY")},
               {"sambanova", api_key_status(settings.sambanova_api_key, "SAMBANOVA_API_KEY")}};
}

MethodOutcome admin_settings_get() { return ai_settings_status(load_ai_settings()); }

MethodOutcome admin_settings_set(const Value& params) {
  // Held from the load to the copy into the environment, so no other save can slip in between
  // reading the old values and writing the merged ones.
  std::lock_guard<std::mutex> lock(settings_write_mutex());
  AiSettings settings = load_ai_settings();
  if (params.is_object()) {
    for (const KeyField& f : kKeys) {
      // An absent parameter keeps the stored value. A non-empty string replaces it, and another
      // present value, such as "" or 17, clears it.
      const Value* v = param(params, f.name);
      if (v == nullptr) continue;
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
        settings.*f.member = v->get<std::string>();
      } else {
        (settings.*f.member).reset();
      }
    }
  }
  auto path = settings_path();
  if (!path) return core::Err{internal_error("Failed to save settings: Failed to create dir: no home directory")};
  // The save comes before the copy into the environment, so a failed write returns with the
  // environment as it was.
  if (auto written = write_ai_settings_to(*path, settings); !written.ok()) {
    std::error_code ec;
    // Looking at the parent directory after the failure tells which step to name in the message.
    // The error_code overload keeps this check from throwing.
    const bool dir_made = std::filesystem::is_directory(path->parent_path(), ec);
    return core::Err{internal_error(fmt::format("Failed to save settings: {}{}",
                                                dir_made ? "Write error: " : "Failed to create dir: ",
                                                written.error().message))};
  }
  apply_ai_settings_to_env(settings);
  return Value{{"ok", true}, {"status", ai_settings_status(settings)}};
}

}  // namespace orvo::server::admin
