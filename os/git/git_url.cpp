#include "os/git/git_url.hpp"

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
constexpr std::array<Form, 6> kForms{{
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/src/branch/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/tree/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/]+)/-/tree/([^/]+)(?:/(.+))?)", true},
    {R"(https?://([^/]+)/([^/]+)/([^/]+))", false},
    {R"(ssh://git@([^/]+)/([^/]+)/([^/]+))", false},
    {R"(git@([^:]+):([^/]+)/([^/]+))", false},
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

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t auth_begin = scheme_end + 3;
    std::size_t address_end = auth_begin;
    while (address_end < text.size() && !ends_address(text[address_end])) ++address_end;
    const auto address = text.substr(auth_begin, address_end - auth_begin);
    // The user info ends at the last '@' of the address. An '@' in a path or
    // query is taken for it too: a message that loses part of a query is
    // better than one that shows a secret.
    const auto at = address.rfind('@');
    out.append(text.substr(pos, auth_begin - pos));
    // "git@" is the fixed user of SSH hosting, never a secret.
    if (at == std::string_view::npos || address.substr(0, at) == "git") {
      out.append(address);
    } else {
      out.append("***");
      out.append(address.substr(at));
    }
    pos = address_end;
  }
  out.append(text.substr(pos));
  return out;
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

std::string git_url_host(std::string_view url) {
  std::string host = parse_git_url(url).host;
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace orvo::os
