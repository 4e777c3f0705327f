// Directory walk shared by the collection scan, the group load, the
// scanner's search for collections and the book-page lookup.
//
// Entries come in sorted (byte-wise) order per directory, so two scans of one
// tree see files in the same order. A tree is outside input (it may come from
// a cloned repository), so the walk is bounded by what is on disk, not by how
// many ways lead there: every directory (device and inode) is walked once
// however many links reach it, and links to directories are taken only after
// the directories reached without one, so a directory keeps its own path
// when a link points at it too. With `confine` a link whose target resolves
// outside the root is skipped, so a repository cannot pull files from
// elsewhere into a collection. The walk uses no recursion: a directory deeper
// than `max_depth` is not entered, and `on_too_deep` hears of it. Unreadable
// directories are skipped. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::library {

enum class EntryType { Directory, Regular, Other };

struct WalkEntry {
  std::string_view path;      // root joined with `relative`
  std::string_view relative;  // path below the root ('guides/intro.md')
  std::string_view name;      // last component
  EntryType type;             // after following symbolic links
};

// Far below any real documentation tree, and low enough that no path through
// the tree outgrows what the system takes as one path.
inline constexpr std::size_t kMaxWalkDepth = 256;

struct WalkOptions {
  bool confine = true;  // skip links that resolve outside the root
  // False: a link to a directory is reported as Other and not entered.
  bool follow_directory_links = true;
  // Entries of a directory with more components than this below the root
  // are not listed.
  std::size_t max_depth = kMaxWalkDepth;
  // Called with the relative path of each directory not entered for its
  // depth.
  std::function<void(std::string_view relative)> on_too_deep;
};

// `root` must be canonical. `visit` returns false to end the walk; the
// result is false when it did.
bool walk_directory(const std::string& root, const WalkOptions& options,
                    const std::function<bool(const WalkEntry&)>& visit);

// True when `dir` holds an entry called `name` (links followed).
bool has_entry(const std::string& dir, std::string_view name);

// Whether the canonical path `path` is `root` or lies below it.
bool is_within(std::string_view path, std::string_view root);

// The canonical path of `relative` below the canonical directory `dir`
// when it exists and lies inside `dir` by the walk's containment rule
// (every link resolved); nothing otherwise.
std::optional<std::string> resolve_within(const std::string& dir, std::string_view relative);

}  // namespace orvo::library
