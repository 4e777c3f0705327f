// The admin AI settings methods: masking, sources, the merge into
// settings.toml with its owner-only mode, and the copy into the environment.
#include "server/admin/admin_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/env/env.hpp"
#include "server/admin/admin_dispatch.hpp"
#include "server/admin/admin_endpoint.hpp"
#include "server/admin/admin_test_support.hpp"

namespace orvo::server::admin {
namespace {

namespace fs = std::filesystem;

TEST(AdminSettingsTest, MaskingRevealsNothingOfShortKeys) {
  struct Case {
    std::string key;
    std::string masked;
  };
  // The limit lies between 19 and 20 characters. The mixed case has 20 characters in 32 bytes, so
  // cutting after four bytes would leave only two of its four leading letters. The last case has
  // four bytes but two characters, hence two asterisks.
  const std::vector<Case> cases = {
      {"a", "*"},
      {"12345678", "********"},
      {"123456789", "*********"},
      {"0123456789012345678", "*******************"},  // 19 characters
      {"01234567890123456789", "0123...6789"},          // 20 characters
      {std::string(40, 'k'), "kkkk...kkkk"},
      // Counted in characters, never cut inside one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "0123456789ab" "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"\xC3\xA9\xC3\xA9", "**"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

// Points HOME at a temporary directory and unsets the four variables, so the tests touch neither
// the settings file nor the keys of whoever runs them. TearDown puts both back.
class AdminSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the override below, or the real value would be lost.
    old_home_ = core::env_get("HOME");
    core::env_set("HOME", dir_.path().string());
    for (const char* v : {"GROQ_API_KEY", "OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "ORVO_EMBEDDER_URL"}) {
      // The old value is saved before the variable is unset. An empty optional records that it was
      // not set at all, which TearDown needs to tell apart from an empty value.
      saved_.emplace_back(v, core::env_get(v));
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) core::env_set(name, *value);
      else ::unsetenv(name.c_str());
    }
    if (old_home_) core::env_set("HOME", *old_home_);
  }
  // The place under HOME where the settings methods must read and write, spelled out here so that
  // a changed path makes the tests fail.
  fs::path file() const { return dir_.path() / "orvo" / "var" / "orvo_books" / "settings.toml"; }
  std::string file_text() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // directory and no settings file.
  testing_support::TempDir dir_;
  std::optional<std::string> old_home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AdminSettingsFileTest, NothingConfigured) {
  auto status = admin_settings_get();
  ASSERT_TRUE(status.ok());
  // With neither a file nor a variable, a provider still has all three fields, with null for the
  // two that have no value.
  const Value none{{"configured", false}, {"masked_key", nullptr}, {"source", nullptr}};
  EXPECT_EQ((*status)["groq"], none);
  EXPECT_EQ((*status)["openrouter"], none);
  EXPECT_EQ((*status)["sambanova"], none);
  // rfind with position 0 can match only at the start, so this checks the prefix. The rest of the
  // default address is left open.
  EXPECT_EQ((*status)["embedder_url"].get<std::string>().rfind("unix://", 0), 0u);
}

TEST_F(AdminSettingsFileTest, SourcesSettingsBeforeEnvironment) {
  core::env_set("OPENROUTER_API_KEY", "env-key-of-openrouter-123456");
  core::env_set("SAMBANOVA_API_KEY", "env-key-of-sambanova-1234567");
  // The sambanova key is now in both places with different beginnings, so the masked text shows
  // which one was taken. The openrouter key is in the environment only.
  testing_support::write_file(file(), "sambanova_api_key = \"file-key-of-sambanova-99999\"\n");
  auto status = admin_settings_get();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["openrouter"], (Value{{"configured", true}, {"masked_key", "env-...3456"}, {"source", "env"}}));
  EXPECT_EQ((*status)["sambanova"],
            (Value{{"configured", true}, {"masked_key", "file...9999"}, {"source", "settings"}}));
}

TEST_F(AdminSettingsFileTest, SetMergesWritesOwnerOnlyAndCopiesToTheEnvironment) {
  // Two stored keys and the wider mode 0644 are the starting point: the save must replace one key,
  // keep the other and narrow the mode to 0600.
  testing_support::write_file(file(), "groq_api_key = \"old-groq-key-000000000000\"\nsambanova_api_key = \"keep-me-sambanova-000000\"\n");
  ::chmod(file().c_str(), 0644);

  // One parameter of each kind: a new value for a stored key, a number that counts as clearing, a
  // value for a field not yet stored, and a name outside kKeys that must not reach the file.
  auto set = admin_settings_set(Value{{"groq_api_key", "new-groq-key-1111111111111"},
                                      {"openrouter_api_key", 17},
                                      {"orvo_embedder_url", "unix:///tmp/e.sock"},
                                      {"unrelated", "x"}});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ((*set)["ok"], true);
  // The whole text is compared, so this also fixes the order of the lines and shows that a field
  // without a value gets no line.
  EXPECT_EQ(file_text(),
            "groq_api_key = \"new-groq-key-1111111111111\"\nsambanova_api_key = \"keep-me-sambanova-000000\"\n"
            "orvo_embedder_url = \"unix:///tmp/e.sock\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::env_get("GROQ_API_KEY").value_or(""), "new-groq-key-1111111111111");
  // The answer carries the status after the merge, so a client needs no second call to see the
  // result.
  EXPECT_EQ((*set)["status"]["embedder_url"], "unix:///tmp/e.sock");
  EXPECT_EQ((*set)["status"]["groq"]["source"], "settings");

  // Clearing removes the key from the file only; the environment keeps it.
  auto cleared = admin_settings_set(Value{{"groq_api_key", ""}});
  ASSERT_TRUE(cleared.ok());
  // The values not named in the call survive, including the address written by the first save.
  EXPECT_EQ(file_text(), "sambanova_api_key = \"keep-me-sambanova-000000\"\norvo_embedder_url = \"unix:///tmp/e.sock\"\n");
  // With the setting gone, api_key_status falls back to the variable that the first save filled.
  EXPECT_EQ((*cleared)["status"]["groq"]["source"], "env");

  // No params: the file is written again unchanged.
  auto same = admin_settings_set(Value());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(file_text(), "sambanova_api_key = \"keep-me-sambanova-000000\"\norvo_embedder_url = \"unix:///tmp/e.sock\"\n");
}

// The answers of admin.settings.set and admin.settings.get, through the
// dispatcher and through POST /admin/rpc, never carry a key: under 20
// characters not one of them, from 20 on only the first and last four.
TEST_F(AdminSettingsFileTest, ThroughTheDispatcherAndTheRouteKeysStayMasked) {
  RouterBuilder routes;
  RouterBuilder admin_routes;
  auto context = std::make_shared<AdminContext>();
  context->started = std::chrono::steady_clock::now();
  context->app_state = std::make_shared<AppState>();
  register_admin_routes(admin_routes, AdminState{std::nullopt, context}, {});
  // The admin routes are mounted as a group under /admin, which gives the path /admin/rpc used
  // below.
  routes.nest("/admin", std::move(admin_routes));
  auto router = std::move(routes).build(AuthSettings{});
  ASSERT_TRUE(router.ok());
  const auto over_route = [&](const std::string& body) {
    core::http::Request r;
    r.method = "POST";
    r.target = "/admin/rpc";
    // The peer carries the effective user id of this process, so the request comes from the same
    // user as the server under test.
    r.peer = core::http::PeerCredentials{1, static_cast<std::uint32_t>(::geteuid()), 0};
    r.body = body;
    const Response answer = router.value()->handle(r);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.body;
  };
  // Calls the dispatcher on the same context without the HTTP layer, so both ways in are held to
  // the same masking.
  const auto over_dispatcher = [&](const std::string& body) { return admin_rpc_dispatch(*context, {}, body); };

  // Distinct characters, so any five in a row that reach an answer are seen.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    std::size_t length;
    const char* provider;
    const char* source;  // "settings": set through the method; "env": the variable
  };
  // Lengths 19 and 20 lie on the two sides of the masking limit, and 40 leaves a long middle part
  // that must stay hidden.
  const Case cases[] = {
      {19, "groq", "settings"},       {20, "groq", "settings"},     {40, "groq", "settings"},
      {19, "openrouter", "env"},      {20, "openrouter", "env"},    {40, "openrouter", "env"},
      {19, "sambanova", "settings"},  {40, "sambanova", "env"},
  };
  for (const Case& c : cases) {
    // The length also shifts the start: 19 begins at index 5 with F, 20 at index 6 with G. The
    // longest key takes indexes 5 to 44, well within the 62 characters.
    const std::string key = alphabet.substr(c.length % 7, c.length);
    const std::string provider = c.provider;
    SCOPED_TRACE(provider + " " + std::to_string(c.length) + " from " + c.source);
    ASSERT_EQ(key.size(), c.length);
    const std::string masked =
        c.length < 20 ? std::string(c.length, '*') : key.substr(0, 4) + "..." + key.substr(c.length - 4);
    // Slides a window of five characters over the key; a key of 19 has 15 such windows. A masked
    // key shows at most four neighbouring characters, so no window may be found in an answer.
    const auto shows_no_key = [&](const std::string& text) {
      for (std::size_t i = 0; i + 5 <= key.size(); ++i)
        EXPECT_EQ(text.find(key.substr(i, 5)), std::string::npos) << text;
    };

    const std::string variable = provider == "groq" ? "GROQ_API_KEY"
                                 : provider == "openrouter" ? "OPENROUTER_API_KEY" : "SAMBANOVA_API_KEY";
    ::unsetenv(variable.c_str());
    // For an "env" case the value sent is empty, which clears the stored key, so the status has to
    // come from the variable.
    const std::string set_body = R"({"jsonrpc":"2.0","id":1,"method":"admin.settings.set","params":{")" + provider +
                                 R"(_api_key":")" + (std::string(c.source) == "settings" ? key : "") + R"("}})";
    const std::string set_answer = over_dispatcher(set_body);
    shows_no_key(set_answer);
    // Set after the first call but before the answers below. One of those repeats the clearing
    // call, and the variable must outlast it.
    if (std::string(c.source) == "env") core::env_set(variable, key);

    // All three answers are collected before the first is checked. The last one sends the set call
    // again, this time through the route.
    for (const std::string& answer :
         {over_dispatcher(R"({"jsonrpc":"2.0","id":2,"method":"admin.settings.get"})"),
          over_route(R"({"jsonrpc":"2.0","id":2,"method":"admin.settings.get"})"), over_route(set_body)}) {
      shows_no_key(answer);
      auto parsed = core::json::parse(answer);
      ASSERT_TRUE(parsed.ok()) << answer;
      const Value& result = (*parsed)["result"];
      // admin.settings.get returns the status itself, while admin.settings.set puts it under
      // "status" next to "ok". This brings both to one form.
      const Value& status = result.contains("status") ? result["status"] : result;
      EXPECT_EQ(status[provider], (Value{{"configured", true}, {"masked_key", masked}, {"source", c.source}}))
          << answer;
    }
    ::unsetenv(variable.c_str());
    // A "settings" case leaves its key in the file and in the variable, so both are cleared before
    // the next case.
    ASSERT_TRUE(admin_settings_set(Value{{provider + "_api_key", ""}}).ok());
  }
}

TEST_F(AdminSettingsFileTest, UnwritableDirectoryIsASaveError) {
  if (::geteuid() == 0) {
    // Root writes anywhere; a file where the directory belongs stops it too.
    testing_support::write_file(dir_.path() / "orvo" / "var", "not a directory");
  } else {
    fs::create_directories(dir_.path() / "orvo");
    // Without write permission on orvo the var directory cannot be created in it, while read and
    // execute still let the path be looked up.
    fs::permissions(dir_.path() / "orvo", fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto set = admin_settings_set(Value{{"groq_api_key", "k"}});
  ASSERT_FALSE(set.ok());
  // -32603 is the JSON-RPC code for an internal error: the parameters were fine, the save was not.
  EXPECT_EQ(set.error().code, -32603);
  EXPECT_EQ(set.error().message.rfind("Failed to save settings: Failed to create dir: ", 0), 0u) << set.error().message;
  // The copy into the environment comes after a successful write, so a failed save must leave the
  // variable unset.
  EXPECT_FALSE(core::env_get("GROQ_API_KEY").has_value());
}

}  // namespace
}  // namespace orvo::server::admin
