// Recursive directory walk shared by the collection scan, the group load and
// the scanner's search for collections.
//
// Entries come in sorted (byte-wise) order per directory, so two scans of one
// tree see files in the same order. Symbolic links are followed; a link back
// into a directory already being walked is skipped, and with `confine` a link
// whose target resolves outside the root is skipped too, so a cloned
// repository cannot pull files from elsewhere into a collection. Unreadable
// directories are skipped. Runs on the caller's thread.
#pragma once

#include <functional>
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

struct WalkOptions {
  bool confine = true;  // skip links that resolve outside the root
};

// `root` must be canonical. `visit` returns false to end the walk; the
// result is false when it did.
bool walk_directory(const std::string& root, const WalkOptions& options,
                    const std::function<bool(const WalkEntry&)>& visit);

// True when `dir` holds an entry called `name` (links followed).
bool has_entry(const std::string& dir, std::string_view name);

}  // namespace orvo::library
