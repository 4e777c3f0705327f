#include "core/text/fix.hpp"

#include <cstdlib>
#include <optional>

#include "core/text/utf8.hpp"

namespace orvo::core {
namespace {

std::optional<std::string_view> home_utf8() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string_view h(home);
  if (!is_valid_utf8(h)) return std::nullopt;
  return h;
}

}  // namespace

std::string expand_home(std::string_view path) {
  if (path == "~") {
    auto home = home_utf8();
    return home ? std::string(*home) : std::string(path);
  }
  if (path.starts_with("~/")) {
    auto home = home_utf8();
    if (!home) return std::string(path);
    std::string out(*home);
    out.append(path.substr(1));
    return out;
  }
  return std::string(path);
}

std::filesystem::path expand_home_prefix(std::string_view path) {
  if (!path.starts_with("~/")) return std::filesystem::path(path);
  auto home = home_utf8();
  if (!home) return std::filesystem::path(path);
  // operator/ puts one separator between the two and none extra when HOME
  // already ends with one; an empty rest leaves HOME with a trailing one.
  return std::filesystem::path(*home) / std::filesystem::path(path.substr(2));
}

}  // namespace orvo::core
