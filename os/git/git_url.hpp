// Repository addresses as users give them: browser views of a branch or
// folder (Gitea, GitHub, GitLab), HTTPS clone addresses and SSH addresses.
//
// parse_git_url reads one address into its parts; it never fails (an address
// no form recognises gives empty parts). A form must match from the first
// character; text after the address is ignored. The patterns are compiled once per
// process; every function here may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace orvo::os {

struct GitUrl {
  std::string host;   // includes a port when the address has one
  std::string owner;  // user or organisation
  std::string repo;   // one trailing ".git" removed
  std::optional<std::string> branch;  // from a browser view
  std::optional<std::string> path;    // folder below the branch in a browser view
};

GitUrl parse_git_url(std::string_view url);

// host, owner, repo of parse_git_url; any of them may be empty.
std::tuple<std::string, std::string, std::string> git_url_host_owner_repo(std::string_view url);

// `text` with the user-info part of every "scheme://user[:secret]@host"
// address replaced by "***" (everything from the scheme to the address's last
// '@', so a secret holding '#', '?' or '/' goes whole; one holding a space or
// a quote too while no '/' came before the '@'), the values of secret query
// parameters ("?access_token=...") replaced by "***", and the user info of
// an scp-like "user:secret@host:owner/repo" replaced by "***", so a token
// given inside a repository URL never reaches a message, a log or an answer.
std::string redact_url_credentials(std::string_view text);

// Whether a repository address carries a query string or a fragment once its
// user info is off. Such an address is refused for cloning: git would get
// the token of a "?access_token=..." in its argument vector, which every
// local user can read, and the repository name would carry it into a
// folder name.
bool git_url_has_query(std::string_view url);

// Why such an address is refused, naming the forms that are taken.
std::string_view git_url_query_refusal();

struct GitCredentials {
  std::string username;
  std::string password;
};

struct CredentialFreeUrl {
  std::string url;                           // the address without user info
  std::optional<GitCredentials> credentials;  // percent-decoded
};

// Splits the user info off an http(s) address, so the address can be given
// to git and stored in a checkout while the credentials travel apart. Other
// addresses pass unchanged (the user of an SSH address is no secret).
CredentialFreeUrl split_url_credentials(std::string_view url);

// The host (with port) of an address without user info, lower case; empty
// when no form recognises the address.
std::string git_url_host(std::string_view url);

}  // namespace orvo::os
