#include "os/git/git_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <re2/re2.h>

#include "core/text/percent.hpp"

namespace orvo::os {
namespace {

struct Form {
  const char* pattern;
  bool branch_view;  // groups 4 and 5 are branch and path
};

// Browser views first: they are also valid clone-address prefixes. The SSH
// URL form goes before the scp form, which would otherwise read the port of
// "ssh://git@host:2222/..." as the owner. Every form is matched from the
// first character: a text that only contains an address somewhere (a local
// "file:///x/https://h/o/r") is no address, or it would be cloned as a path.
// A repository name ends at a query or fragment, which never names a folder.
constexpr std::array<Form, 6> kForms{{
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/src/branch/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/tree/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/-/tree/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/?#]+))", false},
    {R"(ssh://git@([^/]+)/([^/]+)/([^/?#]+))", false},
    {R"(git@([^:]+):([^/]+)/([^/?#]+))", false},
}};

const std::array<std::unique_ptr<RE2>, 6>& compiled_forms() {
  static const auto forms = [] {
    std::array<std::unique_ptr<RE2>, 6> out;
    for (std::size_t i = 0; i < kForms.size(); ++i) out[i] = std::make_unique<RE2>(kForms[i].pattern);
    return out;
  }();
  return forms;
}

std::string strip_one_git_suffix(std::string_view repo) {
  constexpr std::string_view kSuffix = ".git";
  if (repo.size() > kSuffix.size() && repo.substr(repo.size() - kSuffix.size()) == kSuffix) {
    repo.remove_suffix(kSuffix.size());
  }
  return std::string(repo);
}

// The end of an address inside a message. Not '/', '?' or '#': a secret
// may hold them raw, and git sends such an address on as written.
bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '<' || c == '>';
}

}  // namespace

GitUrl parse_git_url(std::string_view url) {
  const re2::StringPiece text(url.data(), url.size());
  const auto& forms = compiled_forms();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    std::array<re2::StringPiece, 6> groups;
    const int ngroups = kForms[i].branch_view ? 6 : 4;
    if (!forms[i]->Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(), ngroups)) continue;
    GitUrl out;
    out.host = std::string(groups[1]);
    out.owner = std::string(groups[2]);
    if (kForms[i].branch_view) {
      out.repo = std::string(groups[3]);
      out.branch = std::string(groups[4]);
      if (groups[5].data() != nullptr) out.path = std::string(groups[5]);
    } else {
      out.repo = strip_one_git_suffix(groups[3]);
    }
    return out;
  }
  return {};
}

std::tuple<std::string, std::string, std::string> git_url_host_owner_repo(std::string_view url) {
  auto parts = parse_git_url(url);
  return {std::move(parts.host), std::move(parts.owner), std::move(parts.repo)};
}

namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Query parameters that carry a credential (access_token, private_token,
// api_key, password, sig, ...): their values are hidden.
bool is_secret_parameter(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word : {"token", "secret", "pass", "pwd", "key", "auth", "sig", "credential", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// `address` (host, path and query) with the values of secret query
// parameters replaced by "***".
void append_with_query_redacted(std::string& out, std::string_view address) {
  const auto query = address.find('?');
  if (query == std::string_view::npos) {
    out.append(address);
    return;
  }
  out.append(address.substr(0, query + 1));
  std::string_view rest = address.substr(query + 1);
  while (true) {
    const auto end = std::min(rest.find_first_of("&;#"), rest.size());
    const auto parameter = rest.substr(0, end);
    const auto eq = parameter.find('=');
    if (eq != std::string_view::npos && is_secret_parameter(parameter.substr(0, eq))) {
      out.append(parameter.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(parameter);
    }
    if (end == rest.size()) return;
    out.push_back(rest[end]);
    if (rest[end] == '#') {
      out.append(rest.substr(end + 1));
      return;
    }
    rest.remove_prefix(end + 1);
  }
}

// The "scheme://" addresses of `text`, their user info and secret query
// values hidden.
std::string redact_scheme_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t auth_begin = scheme_end + 3;
    std::size_t address_end = auth_begin;
    while (address_end < text.size() && !ends_address(text[address_end])) ++address_end;
    auto address = text.substr(auth_begin, address_end - auth_begin);
    // The user info ends at the last '@' of the address. An '@' in a path or
    // query is taken for it too: a message that loses part of a query is
    // better than one that shows a secret.
    auto at = address.rfind('@');
    // A password may hold a space or a quote, which end an address in a
    // message: while no '/' has closed the host, an '@' later on the line
    // before the first '/' still ends the user info.
    if (address.find('/') == std::string_view::npos && address_end < text.size()) {
      const auto line_end = std::min(text.find_first_of("/\n", address_end), text.size());
      const auto later = text.substr(address_end, line_end - address_end).rfind('@');
      if (later != std::string_view::npos && address_end + later + 1 < text.size() &&
          is_host_char(text[address_end + later + 1])) {
        at = address_end + later - auth_begin;
        address_end = auth_begin + at;
        while (address_end < text.size() && !ends_address(text[address_end])) ++address_end;
        address = text.substr(auth_begin, address_end - auth_begin);
      }
    }
    out.append(text.substr(pos, auth_begin - pos));
    // "git@" is the fixed user of SSH hosting, never a secret.
    if (at == std::string_view::npos || address.substr(0, at) == "git") {
      append_with_query_redacted(out, address);
    } else {
      out.append("***");
      append_with_query_redacted(out, address.substr(at));
    }
    pos = address_end;
  }
  out.append(text.substr(pos));
  return out;
}

// Whether the '@' at `at` is followed by "host:" and no "//": the scp-like
// form user[:password]@host:owner/repo.
bool starts_scp_host(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && is_host_char(text[i])) ++i;
  return i > at + 1 && i < text.size() && text[i] == ':' && text.substr(i + 1, 2) != "//";
}

// The scp-like addresses of `text` whose user info holds a password:
// "user:secret@host:o/r" becomes "***@host:o/r". A bare user ("git@") is
// the SSH login, not a secret, and stays.
std::string redact_scp_addresses(std::string_view text) {
  std::string out;
  std::size_t pos = 0;  // text before it is in `out`
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (!starts_scp_host(text, at)) continue;
    std::size_t begin = at;
    while (begin > pos && !ends_address(text[begin - 1])) --begin;
    auto info = text.substr(begin, at - begin);
    if (info.find("://") != std::string_view::npos || info == "***" || info == "git") continue;
    if (info.find(':') == std::string_view::npos) {
      // A password holding spaces or quotes: the nearest word before it that
      // holds the ':' starts the user info, unless a "label:" or an address
      // comes first. A few words at most, so a ':' far back on the line is
      // not taken for it.
      constexpr int kPasswordWords = 4;
      std::size_t start = begin;
      bool found = false;
      for (int words = 0; words < kPasswordWords && start > pos && (text[start - 1] == ' ' || text[start - 1] == '\'');
           ++words) {
        std::size_t before = start - 1;
        while (before > pos && !ends_address(text[before - 1])) --before;
        const auto word = text.substr(before, start - 1 - before);
        if (word.find("://") != std::string_view::npos || (!word.empty() && word.back() == ':')) break;
        start = before;
        if (word.find(':') != std::string_view::npos) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      begin = start;
    }
    out.append(text.substr(pos, begin - pos));
    out.append("***");
    pos = at;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  return redact_scp_addresses(redact_scheme_addresses(text));
}

namespace {

// As git reads them; a malformed escape is taken as written.
std::string percent_decoded(std::string_view s) { return core::percent_decode(s, false).value_or(std::string(s)); }

}  // namespace

CredentialFreeUrl split_url_credentials(std::string_view url) {
  CredentialFreeUrl out{std::string(url), std::nullopt};
  std::size_t scheme_end = 0;
  if (url.starts_with("https://")) {
    scheme_end = 8;
  } else if (url.starts_with("http://")) {
    scheme_end = 7;
  } else {
    return out;
  }
  // The user info ends at the last '@' before the path, as git reads it.
  const auto authority_end = url.find_first_of("/?#", scheme_end);
  const auto authority = url.substr(scheme_end, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                         : authority_end - scheme_end);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const auto info = authority.substr(0, at);
  const auto colon = info.find(':');
  GitCredentials credentials;
  credentials.username = percent_decoded(info.substr(0, colon));
  if (colon != std::string_view::npos) credentials.password = percent_decoded(info.substr(colon + 1));
  out.url = std::string(url.substr(0, scheme_end)) + std::string(url.substr(scheme_end + at + 1));
  out.credentials = std::move(credentials);
  return out;
}

bool git_url_has_query(std::string_view url) {
  return split_url_credentials(url).url.find_first_of("?#") != std::string::npos;
}

std::string_view git_url_query_refusal() {
  return "a query string or fragment in a repository address is not supported (a token there would show in "
         "the process list); give the token as https://<user>:<token>@<host>/<owner>/<repo> (with '?', '#', "
         "'/' and '@' in it percent-encoded), or use ssh://git@<host>/<owner>/<repo> or git@<host>:<owner>/<repo>";
}

std::string git_url_host(std::string_view url) {
  std::string host = parse_git_url(url).host;
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace orvo::os
