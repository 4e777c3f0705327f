#include "library/doctree/dir_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace orvo::library {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct RawEntry {
  std::string name;
  unsigned char d_type;
};

bool is_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

EntryType type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  return EntryType::Other;
}

class Walker {
 public:
  Walker(const std::string& root, const WalkOptions& options,
         const std::function<bool(const WalkEntry&)>& visit)
      : root_(root), options_(options), visit_(visit) {}

  bool run() {
    ancestors_.push_back(root_);
    return walk(root_, "");
  }

 private:
  // `dir` is the path as reached (through links); the top of `ancestors_` is
  // its canonical form.
  bool walk(const std::string& dir, const std::string& rel) {
    std::vector<RawEntry> entries;
    {
      std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
      if (!d) return true;  // unreadable: skipped
      while (const dirent* e = ::readdir(d.get())) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        entries.push_back({std::string(n), e->d_type});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });

    std::string path, relative;
    for (const auto& e : entries) {
      path.assign(dir).append(dir.back() == '/' ? "" : "/").append(e.name);
      relative.assign(rel).append(rel.empty() ? "" : "/").append(e.name);
      EntryType type;
      std::string canonical;
      bool is_link = e.d_type == DT_LNK;
      if (e.d_type == DT_DIR) {
        type = EntryType::Directory;
      } else if (e.d_type == DT_REG) {
        type = EntryType::Regular;
      } else {
        // Without a type from the listing, ask lstat; a FIFO, socket or device
        // listed as such is simply not a file (reading a FIFO would block).
        type = EntryType::Other;
        if (e.d_type == DT_UNKNOWN) {
          struct stat lst;
          if (::lstat(path.c_str(), &lst) != 0) continue;
          is_link = S_ISLNK(lst.st_mode);
          if (!is_link) type = type_of(lst);
        }
        if (is_link) {
          struct stat st;
          if (::stat(path.c_str(), &st) != 0) continue;  // dangling link
          type = type_of(st);
        }
      }
      if (is_link) {
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf) == nullptr) continue;
        canonical = buf;
        if (options_.confine && !is_within(canonical, root_)) continue;
        if (type == EntryType::Directory &&
            std::find(ancestors_.begin(), ancestors_.end(), canonical) != ancestors_.end()) {
          continue;  // a loop back into the walk
        }
      } else if (type == EntryType::Directory) {
        canonical = ancestors_.back() + (ancestors_.back() == "/" ? "" : "/") + e.name;
      }
      const WalkEntry entry{path, relative, e.name, type};
      if (!visit_(entry)) return false;
      if (type == EntryType::Directory) {
        ancestors_.push_back(std::move(canonical));
        const std::string sub_path = path, sub_rel = relative;
        const bool go_on = walk(sub_path, sub_rel);
        ancestors_.pop_back();
        if (!go_on) return false;
      }
    }
    return true;
  }

  const std::string& root_;
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::vector<std::string> ancestors_;
};

}  // namespace

bool walk_directory(const std::string& root, const WalkOptions& options,
                    const std::function<bool(const WalkEntry&)>& visit) {
  return Walker(root, options, visit).run();
}

bool has_entry(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + name.size() + 1);
  p.append(dir).append(dir.empty() || dir.back() == '/' ? "" : "/").append(name);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace orvo::library
