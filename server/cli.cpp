/*
 * Parses the command line into a CliOutcome and blanks secret values in the process's own argument
 * memory. parse_command_line declares the options to CLI11, lets it read arguments and
 * environment, and then checks again what CLI11 lets pass, such as variables set to an empty text.
 * Every return before the last one leaves outcome.serve unset and carries an exit status with the
 * text to print. wipe_secret_arguments destroys the values it finds, so the parse must have taken
 * its copies first.
 */
#include "server/cli.hpp"

#include <cstring>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "core/env/env.hpp"

namespace orvo::server {

namespace {

// Lists subcommands by their name only: the compatibility alias `_serve` is
// accepted but not advertised.
class HiddenAliasFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
};

// CLI11 wraps "-1" into an unsigned option; only plain digits are numbers.
const CLI::Validator& digits_only() {
  // A CLI11 validator answers with an empty string to accept and with the error message to refuse.
  // The static object is built once, so the returned reference stays valid. Leading zeros pass; a
  // sign, a space or a decimal point does not.
  static const CLI::Validator v(
      [](std::string& s) {
        const bool ok = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
        return ok ? std::string() : std::string("must be an unsigned whole number: " + s);
      },
      "UINT");
  return v;
}

const CLI::Validator& not_empty() {
  static const CLI::Validator v(
      [](std::string& s) { return s.empty() ? std::string("must not be empty") : std::string(); },
      "");
  return v;
}

}  // namespace

void wipe_secret_arguments(int argc, char** argv) {
  static constexpr std::string_view kSecretOptions[] = {"--password", "--orvo-secret"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") break;  // what follows is no option
    for (const std::string_view name : kSecretOptions) {
      // In the two-argument form the next argument is the value whatever it looks like, so it is
      // wiped and skipped without being matched as an option. A secret option in last place has no
      // value and falls through untouched.
      if (arg == name && i + 1 < argc) {
        ++i;
        // The length is taken before the bytes are cleared, and the terminating NUL stays in
        // place.
        std::memset(argv[i], 0, std::strlen(argv[i]));
      } else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        // For "--password=pw1" the name has 10 characters and the argument 14, so 3 bytes are
        // cleared from index 11. Requiring '=' right after the name leaves a longer option such as
        // "--passwords" alone.
        std::memset(argv[i] + name.size() + 1, 0, arg.size() - name.size() - 1);
      } else {
        continue;
      }
      break;
    }
  }
}

CliOutcome parse_command_line(const std::vector<std::string>& argv) {
  CliOutcome outcome;
  CLI::App app{"Orvo Books Server - OpenRPC API for document collections", "orvo_books_server"};
  app.formatter(std::make_shared<HiddenAliasFormatter>());
  app.set_version_flag("-V,--version", kServerVersion);
  // Options without a subcommand are thereby a parse error.
  app.require_subcommand(1);

  ServeArgs args;
  // The concurrency is bound as text so that digits_only sees what was typed before any number
  // conversion. The initial "20" remains when neither option nor variable supplies a value.
  std::string libraries_dir, embedder_url, password, secret, auth_url, concurrency = "20";
  CLI::App* serve = app.add_subcommand(
      "serve", "Run the server process in the foreground (called by orvo_proc via `serve`)");
  serve->alias("_serve");
  CLI::Option* o_lib =
      serve->add_option("--libraries-dir", libraries_dir,
                        "Root directory for the library tree (default: ~/orvo/var/books/)")
          ->type_name("LIBRARIES_DIR")
          ->envname("ORVO_BOOKS_LIBRARIES_DIR")
          ->check(not_empty());
  CLI::Option* o_emb =
      serve->add_option("--embedder-url", embedder_url, "Orvo Embedder RPC URL for vector storage and search")
          ->type_name("EMBEDDER_URL")
          ->envname("ORVO_EMBEDDER_URL");
  serve->add_flag("--force-reindex", args.force_reindex,
                  "Force re-indexing of all books (ignores cached hashes)");
  CLI::Option* o_pw =
      serve->add_option("--password", password, "Password for HTTP Basic Auth (username: \"orvo\")")
          ->type_name("PASSWORD")
          ->envname("ORVOBOOKS_PASSWORD");
  CLI::Option* o_secret =
      serve->add_option("--orvo-secret", secret, "Shared secret for JWT validation (orvo_auth integration)")
          ->type_name("ORVO_SECRET")
          ->envname("ORVO_SECRET");
  CLI::Option* o_auth =
      serve->add_option("--orvo-auth-url", auth_url, "Orvo Auth server URL for admin login redirects")
          ->type_name("ORVO_AUTH_URL")
          ->envname("ORVO_AUTH_URL");
  serve->add_flag("--push-ai", args.push_ai, "Push .ai/ metadata back to git remotes after export");
  serve->add_flag("--skip-discover", args.skip_discover, "Skip library discovery on startup");
  serve->add_option("--ai-concurrency", concurrency, "Maximum concurrent AI API calls")
      ->type_name("AI_CONCURRENCY")
      ->envname("ORVOBOOKS_AI_CONCURRENCY")
      ->default_str("20")
      ->check(digits_only());

  std::ostringstream out, err;
  // Handled before the parse, which would otherwise report a missing subcommand instead of showing
  // the help.
  if (argv.size() <= 1) {
    // No arguments at all: the help, as a refusal.
    err << app.help();
    outcome.err = err.str();
    outcome.exit_code = 2;
    return outcome;
  }
  // These pointers borrow the strings of argv, which must stay unchanged until the parse is over.
  std::vector<const char*> raw;
  raw.reserve(argv.size());
  for (const auto& a : argv) raw.push_back(a.c_str());

  // For refusals found after CLI11 has accepted the input; they get the same status 2 as its own
  // errors.
  auto refuse = [&](const std::string& message) {
    err << message << "\n" << "Run with --help for more information.\n";
    outcome.err = err.str();
    outcome.exit_code = 2;
    return outcome;
  };

  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for help and version too. exit writes their text to `out` and returns 0, while
    // real errors go to `err` with a nonzero code.
    const int code = app.exit(e, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    // Help and version end well; every refusal is status 2.
    outcome.exit_code = code == 0 ? 0 : 2;
    return outcome;
  }

  // CLI11 takes a set but empty variable for unset; here empty is a value.
  auto take = [](CLI::Option* opt, const std::string& value,
                 const char* env) -> std::optional<std::string> {
    // The count is also above zero when CLI11 took the value from a non-empty variable. The lookup
    // below therefore matters for a variable that is set but empty.
    if (opt->count() > 0) return value;
    if (auto v = core::env_get(env)) return v;
    return std::nullopt;
  };
  args.libraries_dir = take(o_lib, libraries_dir, "ORVO_BOOKS_LIBRARIES_DIR");
  // The not_empty check on the option does not see an empty variable, so the rule is applied once
  // more to the merged value.
  if (args.libraries_dir && args.libraries_dir->empty())
    return refuse("--libraries-dir: must not be empty");
  args.embedder_url = take(o_emb, embedder_url, "ORVO_EMBEDDER_URL");
  args.password = take(o_pw, password, "ORVOBOOKS_PASSWORD");
  args.orvo_secret = take(o_secret, secret, "ORVO_SECRET");
  args.orvo_auth_url = take(o_auth, auth_url, "ORVO_AUTH_URL");
  // CLI11 skips the empty variable and leaves `concurrency` at "20", which would pass as valid. An
  // option on the command line takes precedence, and the empty variable is then ignored.
  if (auto v = core::env_get("ORVOBOOKS_AI_CONCURRENCY"); v && v->empty() &&
      serve->get_option("--ai-concurrency")->count() == 0)
    return refuse("--ai-concurrency: must be an unsigned whole number");
  try {
    std::size_t used = 0;
    // Text of digits alone can still be too large for unsigned long long; std::stoull then throws
    // std::out_of_range, which the handler below turns into a refusal.
    const unsigned long long n = std::stoull(concurrency, &used);
    if (used != concurrency.size()) throw std::invalid_argument(concurrency);
    args.ai_concurrency = static_cast<std::size_t>(n);
  } catch (const std::exception&) {
    return refuse("--ai-concurrency: must be an unsigned whole number: " + concurrency);
  }
  outcome.serve = std::move(args);
  return outcome;
}

}  // namespace orvo::server
