/*
 * Exercises the command line parser, the wiping of secret arguments and the building of AppState.
 * Parser cases go through parse, which fixes the option variables for the length of one call, so
 * results do not depend on the environment of the test run. The AppState cases set HOME and the
 * socket variables themselves and compare the resolved fields and the start-up lines.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <list>

#include "ai/test_support.hpp"
#include "server/app_state.hpp"

namespace orvo::server {
namespace {

using ai::testing::ScopedEnv;

// Has to name every variable given to envname in parse_command_line; one left out could leak from
// the surrounding environment into the cases.
constexpr const char* kOptionVariables[] = {"ORVO_BOOKS_LIBRARIES_DIR", "ORVO_EMBEDDER_URL", "ORVOBOOKS_PASSWORD",
                                            "ORVO_SECRET", "ORVO_AUTH_URL", "ORVOBOOKS_AI_CONCURRENCY"};

// Every option variable unset, then the case's own set.
class CliEnv {
 public:
  explicit CliEnv(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* v : kOptionVariables) scoped_.emplace_back(v, std::nullopt);
    // Applied after the clearing, so the value of the case wins when a variable appears in both
    // steps.
    for (const auto& [k, v] : set) scoped_.emplace_back(k, v);
  }

 private:
  // A list builds each ScopedEnv in its node and does not relocate it when it grows, so the type
  // need not be movable.
  std::list<ScopedEnv> scoped_;
};

// `scoped` lives until the return, so the variables hold during the whole parse. The program name
// is put in front here; with empty `args` the parser sees one element, its case of no arguments.
CliOutcome parse(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  CliEnv scoped(env);
  args.insert(args.begin(), "orvo_books_server");
  return parse_command_line(args);
}

TEST(CliTest, RefusalsHelpAndVersion) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string in_out, in_err;  // texts expected in either stream
  };
  // The cases fail at different stages. "--password" before "serve" is refused because the options
  // belong to the subcommand, not to the root. "-1" is stopped by digits_only, while the number
  // that is too large passes it and fails in std::stoull. The empty variables get past CLI11 and
  // are caught by the checks that follow the parse.
  const Case cases[] = {
      {"no arguments: help on stderr", {}, {}, 2, "", "Usage: orvo_books_server"},
      {"options but no subcommand", {"--force-reindex"}, {}, 2, "", ""},
      {"root option before serve", {"--password", "x", "serve"}, {}, 2, "", ""},
      {"unknown option", {"serve", "--nope"}, {}, 2, "", ""},
      {"missing value", {"serve", "--password"}, {}, 2, "", ""},
      {"empty libraries dir", {"serve", "--libraries-dir", ""}, {}, 2, "", "--libraries-dir"},
      {"empty libraries dir from env", {"serve"}, {{"ORVO_BOOKS_LIBRARIES_DIR", ""}}, 2, "", "--libraries-dir"},
      {"letters for concurrency", {"serve", "--ai-concurrency", "four"}, {}, 2, "", "--ai-concurrency"},
      {"negative concurrency", {"serve", "--ai-concurrency", "-1"}, {}, 2, "", ""},
      {"letters from env", {"serve"}, {{"ORVOBOOKS_AI_CONCURRENCY", "abc"}}, 2, "", "--ai-concurrency"},
      {"empty from env", {"serve"}, {{"ORVOBOOKS_AI_CONCURRENCY", ""}}, 2, "", "--ai-concurrency"},
      {"too large", {"serve", "--ai-concurrency", "99999999999999999999999"}, {}, 2, "", ""},
      {"root help", {"--help"}, {}, 0, "serve", ""},
      {"root -h", {"-h"}, {}, 0, "serve", ""},
      {"version", {"--version"}, {}, 0, "0.1.5", ""},
      {"-V", {"-V"}, {}, 0, "0.1.5", ""},
      {"serve help", {"serve", "--help"}, {}, 0, "ORVOBOOKS_AI_CONCURRENCY", ""},
      {"serve -h", {"serve", "-h"}, {}, 0, "--libraries-dir", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = parse(c.args, c.env);
    // Help and version end with status 0 but still must not start the server, so no case here may
    // yield `serve`.
    EXPECT_FALSE(o.serve.has_value());
    EXPECT_EQ(o.exit_code, c.exit_code);
    // Searching for an empty text succeeds at position 0 of any string, so a case that leaves it
    // empty makes no demand on that stream.
    EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
    // A refusal must explain itself even where the case names no particular text.
    if (c.exit_code != 0) {
      EXPECT_FALSE(o.err.empty());
    }
  }
}

TEST(CliTest, HelpHidesTheAliasAndSecrets) {
  const CliOutcome root = parse({"--help"});
  // The search for the alias starts at the listing because the program name "orvo_books_server" in
  // the usage line itself contains "_serve".
  const std::size_t listing = root.out.find("Subcommands:");
  ASSERT_NE(listing, std::string::npos);
  EXPECT_EQ(root.out.find("_serve", listing), std::string::npos) << root.out;
  // Both secrets are set during the help request, so the output would show them if it printed
  // current values; the name of the variable may appear, its value may not.
  const CliOutcome serve = parse({"serve", "--help"}, {{"ORVOBOOKS_PASSWORD", "hunter2"}, {"ORVO_SECRET", "s3cr3t"}});
  EXPECT_NE(serve.out.find("ORVOBOOKS_PASSWORD"), std::string::npos);
  EXPECT_EQ(serve.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(serve.out.find("s3cr3t"), std::string::npos);
}

TEST(CliTest, ValuesComeFromOptionsThenEnvironmentThenDefaults) {
  const CliOutcome bare = parse({"serve"});
  ASSERT_TRUE(bare.serve);
  // Absent options stay without a value at this stage; the default directory and URL are filled in
  // later by build_app_state.
  EXPECT_FALSE(bare.serve->libraries_dir || bare.serve->embedder_url || bare.serve->password ||
               bare.serve->orvo_secret || bare.serve->orvo_auth_url);
  EXPECT_EQ(bare.serve->ai_concurrency, 20u);
  EXPECT_FALSE(bare.serve->force_reindex || bare.serve->push_ai || bare.serve->skip_discover);

  // The alias must lead to the same ServeArgs as "serve", with the flags intact.
  const CliOutcome alias = parse({"_serve", "--force-reindex", "--push-ai", "--skip-discover"});
  ASSERT_TRUE(alias.serve);
  EXPECT_TRUE(alias.serve->force_reindex && alias.serve->push_ai && alias.serve->skip_discover);

  // With 4 on the command line and 8 in the environment the option wins; without the option the 8
  // is used.
  EXPECT_EQ(parse({"serve", "--ai-concurrency", "4"}, {{"ORVOBOOKS_AI_CONCURRENCY", "8"}}).serve->ai_concurrency, 4u);
  EXPECT_EQ(parse({"serve"}, {{"ORVOBOOKS_AI_CONCURRENCY", "8"}}).serve->ai_concurrency, 8u);
  // Zero consists of digits and fits the type, so the parser sets no lower bound.
  EXPECT_EQ(parse({"serve", "--ai-concurrency", "0"}).serve->ai_concurrency, 0u);

  const CliOutcome env = parse({"serve"}, {{"ORVO_EMBEDDER_URL", ""},
                                           {"ORVO_BOOKS_LIBRARIES_DIR", "~/lib"},
                                           {"ORVOBOOKS_PASSWORD", "pw"},
                                           {"ORVO_SECRET", ""},
                                           {"ORVO_AUTH_URL", "https://auth"}});
  ASSERT_TRUE(env.serve);
  EXPECT_EQ(env.serve->embedder_url, std::optional<std::string>(""));  // set but empty is a value
  // The parser hands the "~" on as it was written.
  EXPECT_EQ(env.serve->libraries_dir, std::optional<std::string>("~/lib"));
  EXPECT_EQ(env.serve->password, std::optional<std::string>("pw"));
  EXPECT_EQ(env.serve->orvo_secret, std::optional<std::string>(""));
  EXPECT_EQ(env.serve->orvo_auth_url, std::optional<std::string>("https://auth"));

  // Both sources hold a value, and they differ, so a wrong order of precedence would show.
  const CliOutcome given = parse({"serve", "--password", "cli", "--embedder-url", "unix:///e.sock"},
                                 {{"ORVOBOOKS_PASSWORD", "env"}, {"ORVO_EMBEDDER_URL", "unix:///other"}});
  EXPECT_EQ(given.serve->password, std::optional<std::string>("cli"));
  EXPECT_EQ(given.serve->embedder_url, std::optional<std::string>("unix:///e.sock"));
}

// The argument memory as the process list shows it: arguments joined by
// spaces, every NUL a '.'.
TEST(CliTest, WipesSecretValuesFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // One '.' stands for each cleared byte: "pw1" becomes "..." and "k" becomes ".". "--passwords"
  // has a secret name as a mere prefix and stays, and so does everything after "--". The last case
  // ends in "--password" with nothing behind it, so there is nothing to clear.
  const Case cases[] = {
      {{"s", "serve", "--password", "pw1"}, "s serve --password ..."},
      {{"s", "serve", "--password=pw1", "--orvo-secret", "key"}, "s serve --password=... --orvo-secret ..."},
      {{"s", "serve", "--orvo-secret=k", "--libraries-dir", "/b"}, "s serve --orvo-secret=. --libraries-dir /b"},
      {{"s", "serve", "--password="}, "s serve --password="},
      {{"s", "serve", "--password"}, "s serve --password"},
      {{"s", "serve", "--passwords", "x", "--embedder-url", "unix:///e"}, "s serve --passwords x --embedder-url unix:///e"},
      {{"s", "serve", "--", "--password", "x"}, "s serve -- --password x"},
      {{"s", "serve", "--libraries-dir", "--password"}, "s serve --libraries-dir --password"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<char>> memory;
    // Each argument gets its own writable buffer including the terminating NUL, since the function
    // under test writes into the memory it is given.
    for (const auto& a : c.args) memory.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (auto& m : memory) argv.push_back(m.data());
    wipe_secret_arguments(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const auto& m : memory) {
      if (!shown.empty()) shown += ' ';
      // The bound leaves out the final NUL, so a '.' marks a wiped byte and never the terminator.
      for (std::size_t i = 0; i + 1 < m.size(); ++i) shown += m[i] == '\0' ? '.' : m[i];
      EXPECT_EQ(m.back(), '\0');
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(AppStateTest, DefaultsAndEmptyTextsCountAsAbsent) {
  // A fixed HOME makes the expanded library directory and the default process socket predictable.
  ScopedEnv home("HOME", "/h");
  ScopedEnv proc("ORVO_PROC_SOCKET", std::nullopt);
  ScopedEnv sockets("ORVO_SOCKET_DIR", "/s");
  ServeArgs args;
  args.password = "";
  args.orvo_secret = "";
  args.orvo_auth_url = "";
  AppState s = build_app_state(args);
  EXPECT_EQ(s.libraries_dir, "/h/orvo/var/books");
  EXPECT_EQ(s.embedder_url, "unix:///s/orvo_embedder/rpc.sock");
  EXPECT_EQ(s.proc_socket, "/h/orvo/var/sockets/orvo_proc/rpc.sock");
  // The directory depends on where the test executable lies, so just the file name is compared.
  // Being absolute shows that the path came from /proc/self/exe, because the fallback "orvo_docs"
  // is relative.
  EXPECT_EQ(s.docs_dir.filename(), "orvo_docs");
  EXPECT_TRUE(s.docs_dir.is_absolute());
  EXPECT_FALSE(s.password || s.orvo_secret || s.orvo_auth_url);
  // The whole vector is compared, so an extra Auth or Admin line would fail as surely as a missing
  // one.
  EXPECT_EQ(startup_lines(s), (std::vector<std::string>{"Starting Orvo Books Server v0.1.5",
                                                        "  Libraries dir: /h/orvo/var/books",
                                                        "  AI concurrency: 20"}));

  args.libraries_dir = "~/given";  // used as given, not expanded
  args.embedder_url = "";
  args.password = "p";
  args.orvo_secret = "s";
  args.ai_concurrency = 3;
  // Built afresh from the changed arguments; nothing carries over from the earlier state.
  s = build_app_state(args);
  EXPECT_EQ(s.libraries_dir, "~/given");
  EXPECT_EQ(s.embedder_url, "");
  EXPECT_EQ(startup_lines(s), (std::vector<std::string>{"Starting Orvo Books Server v0.1.5",
                                                        "  Libraries dir: ~/given", "  AI concurrency: 3",
                                                        "  Auth:      Basic Auth enabled (user: orvo)",
                                                        "  Admin:     JWT auth enabled (orvo_auth)"}));
}

TEST(AppStateTest, WithoutHomeTheDefaultsStayUnexpanded) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv proc("ORVO_PROC_SOCKET", std::nullopt);
  const AppState s = build_app_state(ServeArgs{});
  // Without HOME the two defaults part ways: the library directory keeps its "~", while the socket
  // path falls back to /root.
  EXPECT_EQ(s.libraries_dir, "~/orvo/var/books");
  EXPECT_EQ(s.proc_socket, "/root/orvo/var/sockets/orvo_proc/rpc.sock");
  // Set over the earlier unset entry for the same variable. The value is used as the complete
  // socket path, with nothing appended.
  ScopedEnv given("ORVO_PROC_SOCKET", "/run/p.sock");
  EXPECT_EQ(build_app_state(ServeArgs{}).proc_socket, "/run/p.sock");
}

}  // namespace
}  // namespace orvo::server
