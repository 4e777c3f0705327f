/*
 * Runs expand_home and expand_home_prefix over one table of HOME values and paths, so the rows
 * where they differ stand side by side. Each row sets HOME through a HomeScope that lives for one
 * turn of the loop. HOME belongs to the whole process, so no other thread may use it meanwhile.
 */
#include "core/text/fix.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

// Sets or unsets HOME for one case and puts the old value back.
class HomeScope {
 public:
  explicit HomeScope(std::optional<std::string> value) {
    // Copied, not kept as a pointer, since setenv and unsetenv may make the old one invalid. If
    // HOME was unset, `saved_` stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeScope() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

struct Case {
  std::optional<std::string> home;  // nullopt: unset
  std::string path;
  std::string expand_home;
  std::string expand_home_prefix;
};

TEST(ExpandHome, BothFormsOverATableOfHomes) {
  const std::string bad_utf8 = "/h\xff";
  // An empty HOME is not an unset one: "~/x" becomes "/x" by appending and "x" by path joining,
  // while unset leaves "~/x".
  const Case cases[] = {
      {"/h", "~", "/h", "~"},
      {std::nullopt, "~", "~", "~"},
      {"/h", "~/a/b", "/h/a/b", "/h/a/b"},
      {"/home/u/", "~/code", "/home/u//code", "/home/u/code"},
      {"/h", "~/", "/h/", "/h/"},
      {"/h/", "~/", "/h//", "/h/"},
      {"/h", "~/orvo/var/books", "/h/orvo/var/books", "/h/orvo/var/books"},
      {std::nullopt, "~/orvo/var/books", "~/orvo/var/books", "~/orvo/var/books"},
      {"", "~/x", "/x", "x"},
      {"", "~", "", "~"},
      {"", "~/orvo/var/books", "/orvo/var/books", "orvo/var/books"},
      {"/h", "~user/x", "~user/x", "~user/x"},
      {"/h", "~a", "~a", "~a"},
      {"/h", "a/~/b", "a/~/b", "a/~/b"},
      {"/h", "/abs/~", "/abs/~", "/abs/~"},
      {"/h", "", "", ""},
      {bad_utf8, "~/x", "~/x", "~/x"},
      {bad_utf8, "~", "~", "~"},
  };
  for (const auto& c : cases) {
    HomeScope scope(c.home);
    SCOPED_TRACE("HOME=" + c.home.value_or("<unset>") + " path=" + c.path);
    EXPECT_EQ(expand_home(c.path), c.expand_home);
    EXPECT_EQ(expand_home_prefix(c.path).string(), c.expand_home_prefix);
  }
}

}  // namespace
}  // namespace orvo::core
