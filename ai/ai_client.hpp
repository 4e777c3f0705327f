// AiClient: the blocking client of the four LLM providers, and the records
// of a chat call (message, role, options).
//
// A client is built once (normally by ai_client_from_env) and only read
// afterwards, so any number of threads may use one client, or each their own,
// at the same time. It holds no connection: every request opens its own. The
// optional usage database is the only shared piece; it has its own mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "core/base/result.hpp"

struct sqlite3;

namespace orvo::ai {

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(Role r);
std::optional<Role> role_from_name(std::string_view name);

// One part of a multi-part message: a text, or the URL of an image.
struct ContentPart {
  enum class Kind { Text, ImageUrl };
  Kind kind = Kind::Text;
  std::string value;

  static ContentPart text(std::string t) { return {Kind::Text, std::move(t)}; }
  static ContentPart image_url(std::string url) { return {Kind::ImageUrl, std::move(url)}; }
};

struct ChatMessage {
  Role role = Role::User;
  std::string content;
  // When present the message is sent as these parts and `content` is not sent.
  std::optional<std::vector<ContentPart>> content_parts;
  std::optional<std::string> name;

  static ChatMessage system(std::string text) { return {Role::System, std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {Role::User, std::move(text), {}, {}}; }
  static ChatMessage assistant(std::string text) { return {Role::Assistant, std::move(text), {}, {}}; }
};

// Options of the chat requests the client sends on its own account.
struct ChatOptions {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// The usage database: one SQLite connection that several clients and threads
// write through, serialised by its mutex. Whoever attaches it opened it; the
// connection is closed when the last holder lets go when `owns` was set.
class UsageDb {
 public:
  UsageDb(sqlite3* connection, bool owns) : db_(connection), owns_(owns) {}
  ~UsageDb();
  UsageDb(const UsageDb&) = delete;
  UsageDb& operator=(const UsageDb&) = delete;

  // Runs `f(sqlite3*)` with the connection locked.
  template <class F>
  decltype(auto) with_connection(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(db_);
  }

 private:
  sqlite3* db_;
  bool owns_;
  std::mutex mutex_;
};

struct AiClient {
  std::optional<std::string> context_name;  // copied into usage records
  std::optional<std::string> context_path;  // copied into usage records
  ChatOptions chat_options;                 // for the chat on the default model
  // Exactly the providers whose key was found, indexed by Provider.
  std::array<std::optional<ProviderConfig>, 4> provider_configs;
  std::shared_ptr<UsageDb> usage_db;
  // When set and raised, no further request starts and one in flight ends
  // within about a second (a stopping server does not wait out a time-out).
  const std::atomic<bool>* cancel = nullptr;
  // The providers a run passes over after they timed out or could not be
  // reached; empty: the process-wide list of calls outside a run.
  std::shared_ptr<class ProviderSkips> run_skips;

  const ProviderConfig* config_for(Provider p) const {
    const auto& c = provider_configs[static_cast<std::size_t>(p)];
    return c ? &*c : nullptr;
  }
  void set_config(ProviderConfig c) {
    provider_configs[static_cast<std::size_t>(c.provider)] = std::move(c);
  }
  bool has_any_provider() const {
    for (const auto& c : provider_configs)
      if (c) return true;
    return false;
  }
};

// Builds a client from GROQ_API_KEY, OPENROUTER_API_KEY, SAMBANOVA_API_KEY and
// DEEPINFRA_API_KEY: one configuration (120-second time-out) per key that is
// set, valid UTF-8 and not empty. GROQ_BASE_URL, ... when set replace the
// provider's public address. Never fails: without keys the client holds no
// provider.
core::Result<AiClient, AiError> ai_client_from_env();

}  // namespace orvo::ai
