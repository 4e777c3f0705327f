#include "os/git/git_url.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orvo::os {
namespace {

TEST(ParseGitUrl, Forms) {
  struct Case {
    const char* url;
    const char* host;
    const char* owner;
    const char* repo;
    std::optional<std::string> branch;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"https://host/owner/repo/src/branch/main/docs/guide", "host", "owner", "repo", "main", "docs/guide"},
      {"https://host/owner/repo/tree/dev", "host", "owner", "repo", "dev", std::nullopt},
      {"https://host/owner/repo/tree/dev/", "host", "owner", "repo", "dev", std::nullopt},
      {"https://host/group/repo/-/tree/main/a/b", "host", "group", "repo", "main", "a/b"},
      {"https://host/owner/repo/tree/main/docs?x=1", "host", "owner", "repo", "main", "docs?x=1"},
      {"https://host/owner/repo.git", "host", "owner", "repo", std::nullopt, std::nullopt},
      {"https://host/owner/repo", "host", "owner", "repo", std::nullopt, std::nullopt},
      // A repository name may hold dots; only one trailing ".git" goes.
      {"https://host/owner/my.repo", "host", "owner", "my.repo", std::nullopt, std::nullopt},
      {"https://host/owner/my.repo.git", "host", "owner", "my.repo", std::nullopt, std::nullopt},
      {"https://host/owner/r.git.git", "host", "owner", "r.git", std::nullopt, std::nullopt},
      {"https://host/group/sub/repo/-/tree/main", "host", "group", "sub", std::nullopt, std::nullopt},
      {"git@host:owner/repo.git", "host", "owner", "repo", std::nullopt, std::nullopt},
      {"ssh://git@host/owner/repo.git", "host", "owner", "repo", std::nullopt, std::nullopt},
      // The port belongs to the host, not the owner.
      {"ssh://git@host:2222/owner/repo.git", "host:2222", "owner", "repo", std::nullopt, std::nullopt},
      {"http://host/owner/repo", "host", "owner", "repo", std::nullopt, std::nullopt},
      {"https://host:8443/o/r.git", "host:8443", "o", "r", std::nullopt, std::nullopt},
      // Only a text that begins with an address is one.
      {"see https://host/o/r.git please", "", "", "", std::nullopt, std::nullopt},
      {"file:///x/https://h/o/r", "", "", "", std::nullopt, std::nullopt},
      {"/srv/git@h:o/r", "", "", "", std::nullopt, std::nullopt},
      {"file:///x/ssh://git@h/o/r", "", "", "", std::nullopt, std::nullopt},
      {"/srv/repos/x", "", "", "", std::nullopt, std::nullopt},
      {"", "", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto u = parse_git_url(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.owner, c.owner) << c.url;
    EXPECT_EQ(u.repo, c.repo) << c.url;
    EXPECT_EQ(u.branch, c.branch) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    const auto [h, o, r] = git_url_host_owner_repo(c.url);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(o, c.owner);
    EXPECT_EQ(r, c.repo);
  }
}

TEST(RedactUrlCredentials, RemovesUserInfo) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:tok3n@host/o/r.git", "https://***@host/o/r.git"},
      {"https://tok3n@host/o/r", "https://***@host/o/r"},
      {"fatal: repository 'https://u:p@h/o/r/' not found\n", "fatal: repository 'https://***@h/o/r/' not found\n"},
      {"a https://u:p@h b http://x:y@z", "a https://***@h b http://***@z"},
      {"ssh://git@host/o/r.git", "ssh://git@host/o/r.git"},
      // A secret may hold '#', '?' or '/' raw: all of it up to the last '@' goes.
      {"https://alice:pa#ss@host/o/r", "https://***@host/o/r"},
      {"https://alice:pa?ss@host/o/r", "https://***@host/o/r"},
      {"https://alice:pa/ss@host/o/r", "https://***@host/o/r"},
      {"Could not parse git URL: https://a:b#c/d?e@host/x", "Could not parse git URL: https://***@host/x"},
      // An '@' later in the address is taken for user info too (safe side).
      {"https://host/o/r?email=a@b", "https://***@b"},
      {"no url here", "no url here"},
      // A password holding a space or a quote, which end an address in a message.
      {"Cloning https://alice:pa ss@host/o/r into 'x'", "Cloning https://***@host/o/r into 'x'"},
      {"fatal: repository 'https://alice:it's@host/o/r/' not found",
       "fatal: repository 'https://***@host/o/r/' not found"},
      {"Starting import of https://host into 'x'", "Starting import of https://host into 'x'"},
      // Tokens in the query string, any case, among other parameters.
      {"https://host/o/r?access_token=T0K", "https://host/o/r?access_token=***"},
      {"Clone https://host/o/r.git?ref=main&Private_Token=T0K#top done",
       "Clone https://host/o/r.git?ref=main&Private_Token=***#top done"},
      {"https://host/p?page=2&api_key=T0K;sig=S1G", "https://host/p?page=2&api_key=***;sig=***"},
      // The scp-like form with a password; its plain SSH user stays.
      {"alice:s3cret@host:owner/repo", "***@host:owner/repo"},
      {"Failed to clone alice:s3c@ret@host.test:o/r: no", "Failed to clone ***@host.test:o/r: no"},
      {"Cloning alice:pa ss@host:o/r now", "Cloning ***@host:o/r now"},
      {"Cloning alice:pa ss w rd@host:o/r now", "Cloning ***@host:o/r now"},
      {"Cloning alice:it's a 'key@host:o/r", "Cloning ***@host:o/r"},
      {"Failed: could not clone bob@host:o/r", "Failed: could not clone bob@host:o/r"},
      {"Cloning git@host:o/r.git", "Cloning git@host:o/r.git"},
      {"Error: bob@host.test: refused", "Error: bob@host.test: refused"},
      {"https://u:p@host:8443/o/r", "https://***@host:8443/o/r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
    EXPECT_EQ(redact_url_credentials(c.out), c.out) << c.out;  // a redacted text stays as it is
  }
}

TEST(SplitUrlCredentials, TakesUserInfoOffWebAddressesOnly) {
  struct Case {
    const char* in;
    const char* url;
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"https://alice:s3cret@host/o/r.git", "https://host/o/r.git", P{"alice", "s3cret"}},
      {"http://alice:s3cret@127.0.0.1:8080/o/r", "http://127.0.0.1:8080/o/r", P{"alice", "s3cret"}},
      // A token given as the user, with no password.
      {"https://ghp_tok3n@host/o/r", "https://host/o/r", P{"ghp_tok3n", ""}},
      // Percent-encoded parts are handed over as the bytes they stand for.
      {"https://al%40ice:p%3Ass%25@host/o/r", "https://host/o/r", P{"al@ice", "p:ss%"}},
      // The last '@' before the path ends the user info; one in the path is not user info.
      {"https://a:b@c@host/o/r", "https://host/o/r", P{"a", "b@c"}},
      {"https://host/o/r/tree/main/x@y", "https://host/o/r/tree/main/x@y", std::nullopt},
      {"https://host/o/r", "https://host/o/r", std::nullopt},
      {"ssh://git@host/o/r.git", "ssh://git@host/o/r.git", std::nullopt},
      {"git@host:o/r.git", "git@host:o/r.git", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_url_credentials(c.in);
    EXPECT_EQ(split.url, c.url) << c.in;
    ASSERT_EQ(split.credentials.has_value(), c.credentials.has_value()) << c.in;
    if (c.credentials) {
      EXPECT_EQ(split.credentials->username, c.credentials->first) << c.in;
      EXPECT_EQ(split.credentials->password, c.credentials->second) << c.in;
    }
  }
}

TEST(GitUrlHost, WithoutUserInfoInLowerCase) {
  EXPECT_EQ(git_url_host("https://u:p@Host.Example:8443/o/r"), "host.example:8443");
  EXPECT_EQ(git_url_host("git@github.com:o/r.git"), "github.com");
  EXPECT_EQ(git_url_host("not an address"), "");
}

}  // namespace
}  // namespace orvo::os
