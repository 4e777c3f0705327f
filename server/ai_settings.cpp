/*
 * Carries four optional settings between a TOML file, an AiSettings value and the environment. The
 * table kFields ties each key to its variable and its member, and reading, writing and exporting
 * all loop over it. The functions that take a path do the work; the short forms look up
 * settings_path first. Reading falls back to empty settings, while writing reports its errors.
 */
#include "server/ai_settings.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <toml++/toml.h>

#include "core/env/env.hpp"
#include "core/fs/private_dirs.hpp"
#include "core/text/utf8.hpp"
#include "library/toml/toml_text.hpp"

namespace orvo::server {

namespace {

// The pointer to member lets one loop reach each field of AiSettings by its table row.
struct Field {
  const char* key;
  const char* env;
  std::optional<std::string> AiSettings::*member;
};

// A new setting needs a member in AiSettings, a row here and a larger array size. The row order is
// the line order of the written file.
constexpr std::array<Field, 4> kFields{{
    {"groq_api_key", "GROQ_API_KEY", &AiSettings::groq_api_key},
    {"openrouter_api_key", "OPENROUTER_API_KEY", &AiSettings::openrouter_api_key},
    {"sambanova_api_key", "SAMBANOVA_API_KEY", &AiSettings::sambanova_api_key},
    {"orvo_embedder_url", "ORVO_EMBEDDER_URL", &AiSettings::orvo_embedder_url},
}};

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && core::is_valid_utf8(h)) {
    home = std::filesystem::path(h);
  } else {
    home = core::password_db_home();
  }
  if (!home) return std::nullopt;
  return *home / "orvo" / "var" / "orvo_books" / "settings.toml";
}

AiSettings load_ai_settings_from(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text.ok() || !core::is_valid_utf8(text.value())) return {};
  toml::table table;
  try {
    // The path only names the source in parse errors; the text has already been read.
    table = toml::parse(text.value(), std::string_view(path.string()));
  } catch (const toml::parse_error&) {
    return {};
  }
  AiSettings s;
  for (const Field& f : kFields) {
    // Looks at the top level only, so the same key inside a table such as [keys] is not found.
    const toml::node* node = table.get(f.key);
    if (node == nullptr) continue;
    const auto* str = node->as_string();
    // One value of the wrong type discards the fields already copied as well, so callers never see
    // half a file.
    if (str == nullptr) return {};
    s.*f.member = str->get();
  }
  return s;
}

AiSettings load_ai_settings() {
  auto path = settings_path();
  if (!path) return {};
  return load_ai_settings_from(*path);
}

std::string ai_settings_text(const AiSettings& settings) {
  std::string out;
  for (const Field& f : kFields) {
    // A present but empty value is still written, and so reads back as present.
    if (const auto& v = settings.*f.member) library::toml_text::append_string_line(out, f.key, *v);
  }
  return out;
}

core::Result<void, core::IoError> write_ai_settings_to(const std::filesystem::path& path,
                                                       const AiSettings& settings) {
  // Only the owner may list or enter the directory of the keys.
  if (const std::filesystem::path dir = path.parent_path(); !dir.empty()) ORVO_TRY(core::create_private_dirs(dir));
  // The temporary file is created 0600 and renamed over the old file, which
  // replaces wider permission bits an earlier file may have had.
  return core::write_file_atomic(path, ai_settings_text(settings), 0600);
}

core::Result<void, core::IoError> write_ai_settings(const AiSettings& settings) {
  auto path = settings_path();
  if (!path) return core::Err{core::IoError{0, "no home directory for settings.toml"}};
  return write_ai_settings_to(*path, settings);
}

void apply_ai_settings_to_env(const AiSettings& settings) {
  for (const Field& f : kFields) {
    const auto& v = settings.*f.member;
    // An empty value in the file does not blank a variable that was set before the program
    // started.
    if (v && !v->empty()) core::env_set(f.env, *v);
  }
}

}  // namespace orvo::server
