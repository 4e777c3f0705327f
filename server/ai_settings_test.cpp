/*
 * Checks reading, writing and exporting of the settings against real files in a temporary home.
 * The fixture points HOME there before each test and restores it afterwards, so settings_path
 * leads into that directory and the user's own file is not touched.
 */
#include "server/ai_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"
#include "core/env/env.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using ai::testing::ScopedEnv;

class AiSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace("HOME", home_.string()); }
  void TearDown() override { env_.reset(); }
  fs::path file() const { return home_ / "orvo/var/orvo_books/settings.toml"; }
  // Writes the bytes as given, bypassing write_ai_settings, so that broken TOML and invalid UTF-8
  // can be put in the file.
  void write_raw(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, leaving only the permissions to compare.
    return st.st_mode & 0777;
  }

  // Must stay declared before home_, which is initialised from it; members are initialised in
  // declaration order.
  library::testing::TempDir tmp_;
  const fs::path home_ = tmp_.path();
  std::optional<ScopedEnv> env_;
};

TEST_F(AiSettingsTest, PathFollowsHome) {
  EXPECT_EQ(settings_path(), std::optional<fs::path>(file()));
  // Without HOME the password database decides, never the shared /tmp.
  ScopedEnv unset("HOME", std::nullopt);
  const auto p = settings_path();
  // A machine may have no home in the password database. The test then expects no path either,
  // instead of failing.
  EXPECT_EQ(p.has_value(), core::password_db_home().has_value());
  if (p) {
    EXPECT_EQ(*p, *core::password_db_home() / "orvo/var/orvo_books/settings.toml");
  }
}

TEST_F(AiSettingsTest, ReadingTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    AiSettings expected;
  };
  // The expected values follow the member order of AiSettings: groq, openrouter, sambanova,
  // embedder. The row with a number as its first key expects the valid second key to be dropped
  // too.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"all four", "groq_api_key = \"g\"\nopenrouter_api_key = \"o\"\nsambanova_api_key = \"s\"\norvo_embedder_url = \"unix:///e\"\n",
       {"g", "o", "s", "unix:///e"}},
      {"empty string is present", "groq_api_key = \"\"\n", {"", {}, {}, {}}},
      {"other keys ignored", "deepinfra_api_key = \"d\"\nx = 1\n[t]\ny = 2\n", {}},
      {"keys under a table ignored", "[keys]\ngroq_api_key = \"g\"\n", {}},
      {"one key not a string", "groq_api_key = 5\nopenrouter_api_key = \"o\"\n", {}},
      {"not TOML", "groq_api_key = \n", {}},
      {"not UTF-8", "groq_api_key = \"\xff\"\n", {}},
      {"literal string", "sambanova_api_key = 'raw\\x'\n", {{}, {}, "raw\\x", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the previous row's file. Removing a file that is not there is no
    // error, which the first row relies on.
    fs::remove(file());
    if (c.text) write_raw(*c.text);
    EXPECT_EQ(load_ai_settings(), c.expected);
  }
}

TEST_F(AiSettingsTest, WritesOnlyPresentKeysOwnerOnlyAndReadsBack) {
  AiSettings s;
  s.openrouter_api_key = "or-key";
  // The folders must not exist yet, or the modes checked below would not be the ones given at
  // creation.
  ASSERT_FALSE(fs::exists(home_ / "orvo"));
  // With a umask of 0 nothing is masked away, so a folder created with wider bits would show them.
  const mode_t saved_umask = ::umask(0);  // the keys' folders are private whatever the umask
  ASSERT_TRUE(write_ai_settings(s).ok());
  ::umask(saved_umask);
  auto text = core::read_file(file());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "openrouter_api_key = \"or-key\"\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  for (const fs::path& made : {home_ / "orvo", home_ / "orvo/var", file().parent_path()})
    EXPECT_EQ(mode_of(made), 0700u) << made;

  // An older file with wider bits is replaced by an owner-only one.
  ::chmod(file().c_str(), 0644);
  // The quote and the line break are characters that must be escaped in the file; comparing the
  // value read back with `all` proves that they survive.
  AiSettings all{"g\"quote", "o", "s\nline", "unix:///e"};
  ASSERT_TRUE(write_ai_settings(all).ok());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_ai_settings(), all);
  // Nothing is left behind beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AiSettingsTest, CopyIntoEnvironment) {
  // Each variable gets a known starting state, and nullopt unsets it. "kept" shows that an empty
  // value in the file changes nothing.
  ScopedEnv groq("GROQ_API_KEY", "before");
  ScopedEnv open_router("OPENROUTER_API_KEY", "kept");
  ScopedEnv samba("SAMBANOVA_API_KEY", std::nullopt);
  ScopedEnv embedder("ORVO_EMBEDDER_URL", std::nullopt);
  // This key is written to the file but has no row in kFields, so its variable must stay unset.
  ScopedEnv deep("DEEPINFRA_API_KEY", std::nullopt);
  write_raw("groq_api_key = \"from-file\"\nopenrouter_api_key = \"\"\ndeepinfra_api_key = \"d\"\norvo_embedder_url = \"unix:///x\"\n");
  apply_ai_settings_to_env(load_ai_settings());
  EXPECT_EQ(core::env_get("GROQ_API_KEY"), std::optional<std::string>("from-file"));
  EXPECT_EQ(core::env_get("OPENROUTER_API_KEY"), std::optional<std::string>("kept"));
  EXPECT_FALSE(core::env_get("SAMBANOVA_API_KEY"));
  EXPECT_EQ(core::env_get("ORVO_EMBEDDER_URL"), std::optional<std::string>("unix:///x"));
  EXPECT_FALSE(core::env_get("DEEPINFRA_API_KEY"));

  // A value the environment cannot hold is skipped; the others still apply.
  AiSettings nul;
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  nul.groq_api_key = std::string("a\0b", 3);
  nul.sambanova_api_key = "s";
  apply_ai_settings_to_env(nul);
  // Still the value from the first half of the test, which shows that the skipped field neither
  // cleared the variable nor cut it to "a".
  EXPECT_EQ(core::env_get("GROQ_API_KEY"), std::optional<std::string>("from-file"));
  EXPECT_EQ(core::env_get("SAMBANOVA_API_KEY"), std::optional<std::string>("s"));
}

}  // namespace
}  // namespace orvo::server
