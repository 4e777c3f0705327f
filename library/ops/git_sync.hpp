// Git libraries: libraries.txt, the guarded steps every git caller of the
// library operations shares, and sync_git_libraries.
//
// libraries.txt in the books root lists "<namespace> <git url>" lines. The
// sync brings each listed repository up to date below ~/code, keeping its
// .ai/ metadata, converts its orvoscript ebooks and places the book files
// into the namespace's books/ folder; a second pass converts and places the
// ebooks of the repositories that books' [[scan]] entries name.
//
// Thread safety: every step that runs git in a checkout (the sync, the git
// import, the background start) holds that checkout's lock
// (lock_git_checkout) for its git work, so two of them never work in one
// checkout at once, while work in other checkouts goes on beside it: a
// clone that hangs on its host holds up no import of another repository.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library::ops {

// The lock of the checkout at `dir` (one per folder, however it is
// written), held while the returned lock lives.
std::unique_lock<std::mutex> lock_git_checkout(const std::filesystem::path& dir);

struct LibraryLine {
  enum class Kind { Entry, Invalid };
  Kind kind = Kind::Entry;
  std::string ns;    // Entry
  std::string url;   // Entry
  std::string text;  // the stripped line
  bool operator==(const LibraryLine&) const = default;
};

// The lines that are neither blank nor comments, in file order.
std::vector<LibraryLine> parse_libraries_txt(std::string_view text);

// A refusal text for an address that begins with "-" (git would read it as
// an option), names a remote helper ("x::...") or a scheme other than
// https, ssh or git, or carries a query string or fragment (a token there
// would reach git's argument vector); nothing for an acceptable one. Addresses without a scheme (user@host:path) pass.
std::optional<std::string> refuse_git_url(std::string_view url);

// `code_root` ("~/" expanded) when it lies inside `allowed_root` (also
// expanded); empty `code_root` means `allowed_root`. Nothing otherwise.
std::optional<std::string> checked_code_root(std::string_view code_root, std::string_view allowed_root);

// A leading "~/" replaced by the home directory (HOME, else the password
// database's), when there is one.
std::string expand_code_root(std::string_view root);

// The home directory joined with "code", or "~/code" when there is no home.
std::string default_code_dir();

// Commits .ai/ changes and cleans the checkout in `dir` before a pull, but
// only after its origin is confirmed to be `wanted_url`. Nothing when `dir`
// has no .git; the refusal text when the origin differs; "" when it ran.
std::optional<std::string> preserve_ai_metadata(const std::filesystem::path& dir, const std::string& wanted_url);

void sync_git_libraries(const std::filesystem::path& books_root);

}  // namespace orvo::library::ops
