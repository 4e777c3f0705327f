#include "library/doctree/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

namespace orvo::library {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// A directory as the file system knows it, whatever path reached it.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  std::size_t operator()(const DirId& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

struct RawEntry {
  std::string name;
  EntryType type = EntryType::Other;  // after following links
  bool is_link = false;
  DirId id{};  // for directories
};

EntryType type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  return EntryType::Other;
}

// One directory's entries, sorted by name, with the type of each. Only
// directories, links and entries the listing gives no type for cost a stat,
// made relative to the open directory. Nothing for an unreadable directory.
std::optional<std::vector<RawEntry>> list_directory(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  const int fd = ::dirfd(d.get());
  std::vector<RawEntry> entries;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    RawEntry raw;
    raw.name.assign(n);
    unsigned char d_type = e->d_type;
    if (d_type == DT_UNKNOWN) {
      struct stat lst;
      if (::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      d_type = S_ISLNK(lst.st_mode) ? DT_LNK : S_ISDIR(lst.st_mode) ? DT_DIR : S_ISREG(lst.st_mode) ? DT_REG : DT_FIFO;
    }
    if (d_type == DT_REG) {
      raw.type = EntryType::Regular;
    } else if (d_type == DT_DIR || d_type == DT_LNK) {
      // A FIFO, socket or device listed as such is simply not a file
      // (reading a FIFO would block); a dangling link is no entry.
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, 0) != 0) continue;
      raw.is_link = d_type == DT_LNK;
      raw.type = type_of(st);
      raw.id = DirId{st.st_dev, st.st_ino};
    }
    entries.push_back(std::move(raw));
  }
  std::sort(entries.begin(), entries.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return entries;
}

std::size_t depth_of(std::string_view relative) {
  return relative.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

class Walker {
 public:
  Walker(const std::string& root, const WalkOptions& options,
         const std::function<bool(const WalkEntry&)>& visit)
      : root_(root), options_(options), visit_(visit) {}

  bool run() {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0) return true;
    visited_.insert(DirId{st.st_dev, st.st_ino});
    enter(root_, "");
    while (true) {
      while (!stack_.empty()) {
        if (!step()) return false;
      }
      if (links_.empty()) return true;
      // The real tree is done: the links to directories met on the way.
      Pending link = std::move(links_.front());
      links_.pop_front();
      if (visited_.count(link.id) != 0) continue;
      if (!visit_(WalkEntry{link.path, link.relative, last_name(link.relative), EntryType::Directory})) return false;
      descend(link.path, link.relative, link.id);
    }
  }

 private:
  struct Frame {
    std::string path;      // as reached, perhaps through links
    std::string relative;  // below the root
    std::vector<RawEntry> entries;
    std::size_t next = 0;
  };
  struct Pending {
    std::string path;
    std::string relative;
    DirId id;
  };

  static std::string_view last_name(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  }

  void enter(const std::string& path, const std::string& relative) {
    auto entries = list_directory(path);
    if (!entries) return;  // unreadable: skipped
    stack_.push_back(Frame{path, relative, std::move(*entries), 0});
  }

  void descend(const std::string& path, const std::string& relative, const DirId& id) {
    if (depth_of(relative) > options_.max_depth) {
      if (options_.on_too_deep) options_.on_too_deep(relative);
      return;
    }
    visited_.insert(id);
    enter(path, relative);
  }

  // Takes the next entry of the innermost directory; false when the visitor
  // ended the walk.
  bool step() {
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      stack_.pop_back();
      return true;
    }
    const RawEntry& e = frame.entries[frame.next++];
    path_.assign(frame.path).append(frame.path.back() == '/' ? "" : "/").append(e.name);
    relative_.assign(frame.relative).append(frame.relative.empty() ? "" : "/").append(e.name);
    EntryType type = e.type;
    if (e.is_link) {
      std::unique_ptr<char, FreeDeleter> real(::realpath(path_.c_str(), nullptr));
      if (!real) return true;
      if (options_.confine && !is_within(real.get(), root_)) return true;
      if (type == EntryType::Directory) {
        if (!options_.follow_directory_links) {
          type = EntryType::Other;
        } else {
          if (visited_.count(e.id) == 0) links_.push_back(Pending{path_, relative_, e.id});
          return true;
        }
      }
    } else if (type == EntryType::Directory && visited_.count(e.id) != 0) {
      return true;  // a bind mount or the like showing a directory again
    }
    if (!visit_(WalkEntry{path_, relative_, e.name, type})) return false;
    if (type == EntryType::Directory) {
      const DirId id = e.id;  // `e` lives in the frame vector the child may move
      descend(path_, relative_, id);
    }
    return true;
  }

  const std::string& root_;
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::vector<Frame> stack_;
  std::deque<Pending> links_;
  std::unordered_set<DirId, DirIdHash> visited_;
  std::string path_, relative_;  // of the entry being visited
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

bool is_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::optional<std::string> resolve_within(const std::string& dir, std::string_view relative) {
  std::string p;
  p.reserve(dir.size() + relative.size() + 1);
  p.append(dir);
  // The usual case costs a stat a component: with no link and no "." or
  // ".." on the way, the joined path is the real one.
  bool plain = !relative.empty();
  for (std::size_t begin = 0; plain && begin <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', begin), relative.size());
    const std::string_view part = relative.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") {
      plain = false;
      break;
    }
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(part);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) plain = false;
    begin = end + 1;
  }
  if (plain) return p;
  p.assign(dir).append(dir.empty() || dir.back() == '/' ? "" : "/").append(relative);
  std::unique_ptr<char, FreeDeleter> real(::realpath(p.c_str(), nullptr));
  if (!real || !is_within(real.get(), dir)) return std::nullopt;
  return std::string(real.get());
}

}  // namespace orvo::library
