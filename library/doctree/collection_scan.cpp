// Scanning one collection directory into a Collection, and loading groups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/page_text.hpp"
#include "library/doctree/text.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library {
namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string join(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + name.size() + 1);
  p.append(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A tree may come from a cloned repository: what it holds is read only as
// regular files of bounded size, never a FIFO that blocks the scan or a
// device that never ends.
constexpr core::ReadLimits kPageLimits{kMaxPageBytes, true};
constexpr core::ReadLimits kCollectionFileLimits{kMaxCollectionFileBytes, true};

// A whole text file that must be UTF-8; the error text is that of the failure.
Result<std::string, std::string> read_text(const std::string& path, const core::ReadLimits& limits) {
  auto r = core::read_file(path, limits);
  if (!r.ok()) return Err{r.error().to_string()};
  if (!is_valid_utf8_fast(*r)) return Err{std::string(kNotUtf8)};
  return std::move(r).value();
}

// A file taken as absent because of what it is, not because it is missing.
struct IgnoredFile {
  std::string path;
  std::string why;
};

// One of the files that describe a collection, found as `relative` below the
// canonical directory `dir`. Only a regular file inside `dir` (links
// resolved), within its size limit, is read; any other one is Ignored.
struct CollectionFile {
  enum class State { Absent, Ignored, Unreadable, Read };
  State state = State::Absent;
  std::string text;  // Read: the UTF-8 contents; otherwise why not
};

CollectionFile read_collection_file(const std::string& dir, std::string_view relative,
                                    std::vector<IgnoredFile>& ignored) {
  using State = CollectionFile::State;
  const std::string path = join(dir, relative);
  if (!exists(path)) return {};
  CollectionFile out;
  if (const auto real = resolve_within(dir, relative); !real) {
    out = {State::Ignored, "a link out of its directory"};
  } else if (auto r = core::read_file(*real, kCollectionFileLimits); !r.ok()) {
    const bool refused = r.error().code == 0 || r.error().code == EFBIG;
    out = {refused ? State::Ignored : State::Unreadable, r.error().to_string()};
  } else if (!is_valid_utf8_fast(*r)) {
    out = {State::Unreadable, std::string(kNotUtf8)};
  } else {
    out = {State::Read, std::move(r).value()};
  }
  if (out.state == State::Ignored) ignored.push_back(IgnoredFile{core::utf8_lossy(path), out.text});
  return out;
}

// The page reader of the scan: the file at `relative` below the open
// collection directory `dir_fd`, read into `buf` (reused across the pages of
// one thread, so a page costs no allocation) and checked as UTF-8. Opening
// relative to the directory spares the kernel the walk of the whole path.
// Same failures and texts as read_text.
Result<std::string_view, std::string> read_page_text(int dir_fd, const std::string& relative, std::string& buf) {
  auto read = core::read_file_at(dir_fd, relative.c_str(), buf, kPageLimits);
  if (!read.ok()) return Err{read.error().to_string()};
  if (!is_valid_utf8_fast(*read)) return Err{std::string(kNotUtf8)};
  return *read;
}

// The last component of a canonical path, or nothing for "/".
std::string_view last_component(std::string_view canonical) {
  const auto slash = canonical.rfind('/');
  return slash == std::string_view::npos ? canonical : canonical.substr(slash + 1);
}

std::string collection_name(const std::string& dir, const CollectionFile& marker) {
  std::optional<std::string> chosen;
  if (marker.state == CollectionFile::State::Read) {
    for_each_line(marker.text, [&](std::string_view raw) {
      const auto line = trim_unicode(raw);
      if (line.size() >= 5 && line.compare(0, 5, "name:") == 0) {
        chosen = name_fix(trim_unicode(line.substr(5)));
        return false;
      }
      return true;
    });
  }
  if (chosen) return *chosen;
  const auto last = last_component(dir);
  if (!last.empty() && core::is_valid_utf8(last)) return name_fix(last);
  return name_fix("unknown");
}

// Reader or writer list; a list that exists but cannot be read fails the scan.
Result<std::vector<std::string>, DocTreeError> read_acl_file(const std::string& dir, std::string_view name,
                                                             std::vector<IgnoredFile>& ignored) {
  std::vector<std::string> out;
  const auto file = read_collection_file(dir, name, ignored);
  if (file.state == CollectionFile::State::Unreadable) return Err{DocTreeError::io(file.text)};
  if (file.state != CollectionFile::State::Read) return out;
  for_each_line(file.text, [&](std::string_view raw) {
    const auto entry = trim_unicode(raw);
    if (!entry.empty()) out.push_back(lower_case(entry));
    return true;
  });
  return out;
}

void read_metadata(const std::string& dir, Collection& c, std::vector<IgnoredFile>& ignored) {
  const auto file = read_collection_file(dir, ".metadata.json", ignored);
  if (file.state != CollectionFile::State::Read) return;
  core::json::ParseOptions options;
  options.max_depth = 128;
  options.keep_last_duplicates_under = {""};
  auto value = core::json::parse(file.text, options);
  if (!value.ok() || !value->is_object()) return;
  c.metadata = std::move(value).value();
  const auto it = c.metadata.find("processed");
  c.processed = it != c.metadata.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> url_from_git_dir(const std::string& dir, std::vector<IgnoredFile>& ignored) {
  const auto file = read_collection_file(dir, ".git/config", ignored);
  if (file.state != CollectionFile::State::Read) return std::nullopt;
  std::string url;
  bool found = false;
  for_each_line(file.text, [&](std::string_view raw) {
    const auto line = trim_unicode(raw);
    if (line.size() >= 6 && line.compare(0, 6, "url = ") == 0) {
      url.assign(trim_unicode(line.substr(6)));
      found = true;
      return false;
    }
    return true;
  });
  if (!found) return std::nullopt;
  if (std::string_view(url).substr(0, 4) == "git@") {
    std::string rewritten;
    for (std::size_t i = 0; i < url.size();) {
      if (std::string_view(url).substr(i, 4) == "git@") {
        rewritten.append("https://");
        i += 4;
      } else {
        rewritten.push_back(url[i] == ':' ? '/' : url[i]);
        ++i;
      }
    }
    url = std::move(rewritten);
  }
  std::string_view v(url);
  while (v.size() >= 4 && v.substr(v.size() - 4) == ".git") v.remove_suffix(4);
  url.resize(v.size());
  // A clone made with a token keeps it in its config; it must not travel on.
  return os::redact_url_credentials(url);
}

// `dir_path` canonical: the containment rule compares canonical paths.
std::optional<std::string> repository_url(const fs::path& dir_path, std::vector<IgnoredFile>& ignored) {
  const std::string dir = dir_path.string();
  if (exists(join(dir, ".git"))) {
    if (auto url = url_from_git_dir(dir, ignored)) return url;
  }
  fs::path p = dir_path;
  while (p.has_relative_path()) {
    p = p.parent_path();
    const std::string parent = p.string();
    if (!exists(join(parent, ".git"))) continue;
    return url_from_git_dir(parent, ignored);
  }
  return std::nullopt;
}

void add_ignored_issues(Collection& c, const std::vector<IgnoredFile>& ignored) {
  for (const auto& f : ignored) {
    c.issues.push_back(ScanIssue{c.name, fmt::format("Ignored {}: {}", f.path, f.why), f.path, kIssueIgnoredFile});
  }
}

// Allocation can still fail on a huge tree; it ends the scan with an error
// instead of the process.
template <typename F>
auto without_allocation_failure(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Err{DocTreeError::io(core::io_error_from_errno(ENOMEM).to_string())};
  }
}

}  // namespace

std::string DocTreeError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::CollectionNotFound: return "Collection not found: " + text;
    case Kind::PageNotFound: return "Page not found: " + text;
    case Kind::FileNotFound: return "File not found: " + text;
    case Kind::ImageNotFound: return "Image not found: " + text;
    case Kind::DocTreeNotFound: return "DocTree not found: " + text;
    case Kind::InvalidKeyFormat: return "Invalid key format: " + text;
    case Kind::CircularInclude: return "Circular include detected: " + text;
    case Kind::GroupNotFound: return "Group not found: " + text;
    case Kind::AccessDenied: return "Access denied: " + text;
    case Kind::Parse: return "Parse error: " + text;
    case Kind::Export: return "Export error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::Git: return "Git error: " + text;
  }
  return text;
}

DocTree doctree_new(std::string name, DocTreeConfig config) {
  DocTree tree;
  tree.name = std::move(name);
  tree.config = std::move(config);
  return tree;
}

std::optional<std::string> read_repository_url(const fs::path& collection_dir) {
  std::vector<IgnoredFile> ignored;
  std::error_code ec;
  const fs::path canonical = fs::canonical(collection_dir, ec);
  return repository_url(ec ? collection_dir : canonical, ignored);
}

namespace {

Result<Collection, DocTreeError> scan_header(const fs::path& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) {
    return Err{DocTreeError::io(core::io_error_from_errno(errno).to_string())};
  }
  const std::string root(buf);
  if (!exists(join(root, ".collection"))) {
    return Err{DocTreeError::collection_not_found(core::utf8_lossy(root))};
  }

  Collection c;
  std::vector<IgnoredFile> ignored;
  c.name = collection_name(root, read_collection_file(root, ".collection", ignored));
  c.path = root;
  ORVO_ASSIGN_OR_RETURN(c.read_acl, read_acl_file(root, "read.acl", ignored));
  ORVO_ASSIGN_OR_RETURN(c.write_acl, read_acl_file(root, "write.acl", ignored));
  add_ignored_issues(c, ignored);
  return c;
}

// The name a page found at `relative` is stored under. Its file name's
// name, unless a page of another folder has that name too ("api/index.md"
// and "guide/index.md"): then both are named by their paths, so that
// neither is lost and the names of collections without such pages stay as
// they were. Pages of one folder whose names are equal stay one page (the
// later file replaces the earlier), as they always have.
std::string distinct_page_name(std::unordered_map<std::string, Page>& pages, std::vector<std::string>& order,
                               std::set<std::string>& split, const std::string& name, const fs::path& relative) {
  if (split.contains(name)) return path_page_name(relative);
  const auto met = pages.find(name);
  if (met == pages.end() || met->second.path.parent_path() == relative.parent_path()) return name;
  const std::string renamed = path_page_name(met->second.path);
  if (renamed != name && pages.contains(renamed)) return name;
  split.insert(name);
  if (renamed != name) {
    Page page = std::move(met->second);
    pages.erase(met);
    page.name = renamed;
    pages.emplace(renamed, std::move(page));
    std::replace(order.begin(), order.end(), name, renamed);
  }
  return path_page_name(relative);
}

Result<Collection, DocTreeError> scan_dir(const fs::path& dir) {
  ORVO_ASSIGN_OR_RETURN(Collection c, scan_header(dir));
  const std::string root = c.path.string();

  // Pages in the order the walk first met their names, so the read issues
  // come out in a stable order.
  std::vector<std::string> page_order;
  // Names that pages of different folders shared: each such page is named
  // by its path.
  std::set<std::string> split_names;
  WalkOptions walk;
  walk.on_too_deep = [&](std::string_view relative) {
    c.issues.push_back(ScanIssue{c.name,
                                 fmt::format("Directory more than {} levels deep not scanned", kMaxWalkDepth),
                                 core::utf8_lossy(relative), kIssueTooDeep});
  };
  walk_directory(root, walk, [&](const WalkEntry& e) {
    if (!e.name.empty() && e.name.front() == '.') return true;
    if (e.type != EntryType::Regular) return true;
    if (e.name == "read.acl" || e.name == "write.acl") return true;
    if (!core::is_valid_utf8(e.name)) return true;
    const auto ext = file_extension(e.name);
    if (!ext.has) return true;
    if (equals_ascii_lower(ext.text, "md") || equals_ascii_lower(ext.text, "mdx")) {
      Page page;
      page.name = name_fix(e.name);
      page.path = std::string(e.relative);
      page.collection = c.name;
      page.collection_path = c.path;
      page.name = distinct_page_name(c.pages, page_order, split_names, page.name, page.path);
      auto [it, inserted] = c.pages.try_emplace(page.name);
      if (inserted) {
        page_order.push_back(page.name);
      } else {
        c.issues.push_back(ScanIssue{
            c.name + ":" + page.name,
            fmt::format("Page {} from {} replaced by {}", page.name, core::utf8_lossy(it->second.path.string()),
                        core::utf8_lossy(e.relative)),
            core::utf8_lossy(it->second.path.string()), kIssueDuplicatePage});
      }
      it->second = std::move(page);
    } else if (equals_ascii_lower(ext.text, "group")) {
      // group files belong to the groups, not to the collection's files
    } else {
      Image image;
      image.name = lower_case(e.name);
      image.path = std::string(e.relative);
      image.kind = is_image_extension(ext.text) ? FileKind::ImageFile : FileKind::OtherFile;
      auto key = image.name;
      c.images.insert_or_assign(std::move(key), std::move(image));
    }
    return true;
  });

  // Pages are independent of each other: read and parse them on the TBB
  // pool, then record the failures in walk order. The metadata and the
  // repository URL touch none of the pages, so they are read meanwhile.
  std::vector<Page*> pages;
  pages.reserve(page_order.size());
  for (const auto& name : page_order) pages.push_back(&c.pages.at(name));
  std::vector<std::optional<std::string>> read_failures(pages.size());
  const core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto read_pages = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pages.size(), 4), [&](const auto& range) {
      thread_local std::string buf;
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const std::string& relative = pages[i]->path.native();
        try {
          if (!root_fd.valid()) {  // the directory went away: fail as the full path would
            auto text = read_text(join(root, relative), kPageLimits);
            if (!text.ok()) {
              read_failures[i] = std::move(text).error();
            } else {
              fill_page_from_text(*pages[i], *text);
            }
            continue;
          }
          auto text = read_page_text(root_fd.get(), relative, buf);
          if (!text.ok()) {
            read_failures[i] = std::move(text).error();
            continue;
          }
          fill_page_from_text(*pages[i], *text);
        } catch (const std::bad_alloc&) {
          // A page whose links do not fit in memory is one unreadable page.
          *pages[i] = Page{pages[i]->name, pages[i]->path, pages[i]->collection, pages[i]->collection_path, {}, {}, {}};
          std::string().swap(buf);
          read_failures[i] = core::io_error_from_errno(ENOMEM).to_string();
        }
      }
      if (buf.size() > (std::size_t{1} << 20)) std::string().swap(buf);  // one huge page keeps no memory
    });
  };
  std::vector<IgnoredFile> ignored;
  const auto read_extras = [&] {
    read_metadata(root, c, ignored);
    c.repository_url = repository_url(c.path, ignored);
  };
  tbb::parallel_invoke(read_pages, read_extras);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!read_failures[i]) continue;
    c.issues.push_back(ScanIssue{c.name + ":" + pages[i]->name, DocTreeError::io(*read_failures[i]).to_string(),
                                 std::nullopt, kIssueUnreadablePage});
  }
  add_ignored_issues(c, ignored);
  return c;
}

}  // namespace

std::string path_page_name(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative.parent_path()) {
    const std::string fixed = name_fix(part.string());
    if (!fixed.empty()) out += fixed + "_";
  }
  return out + name_fix(relative.filename().string());
}

Result<Collection, DocTreeError> scan_collection_header(const fs::path& dir) {
  return without_allocation_failure([&] { return scan_header(dir); });
}

Result<Collection, DocTreeError> scan_collection_dir(const fs::path& dir) {
  return without_allocation_failure([&] { return scan_dir(dir); });
}

Result<Collection*, DocTreeError> doctree_add_collection(DocTree& tree, const fs::path& dir) {
  ORVO_ASSIGN_OR_RETURN(auto c, scan_collection_dir(dir));
  auto key = c.name;
  auto [it, inserted] = tree.collections.insert_or_assign(std::move(key), std::move(c));
  (void)inserted;
  return &it->second;
}

Result<Group, DocTreeError> parse_group_file(const fs::path& path) {
  const std::string file = path.filename().string();
  if (file.empty() || file == "." || file == "..") return Err{DocTreeError::parse("Invalid group filename")};
  const auto ext = file_extension(file);
  const std::string_view stem = ext.has ? std::string_view(file).substr(0, file.size() - ext.text.size() - 1)
                                        : std::string_view(file);
  if (!core::is_valid_utf8(stem)) return Err{DocTreeError::parse("Invalid group filename")};
  Group g;
  g.name = lower_case(stem);
  auto text = read_text(path.string(), kCollectionFileLimits);
  if (!text.ok()) return Err{DocTreeError::io(text.error())};
  for_each_line(*text, [&](std::string_view raw) {
    const auto line = trim_unicode(raw);
    if (line.empty() || line.compare(0, 2, "//") == 0) return true;
    g.members.push_back(lower_case(line));
    return true;
  });
  return g;
}

void doctree_load_groups(DocTree& tree) {
  const auto it = tree.collections.find("groups");
  if (it == tree.collections.end()) return;
  const std::string root = it->second.path.string();
  walk_directory(root, WalkOptions{}, [&](const WalkEntry& e) {
    if (e.type != EntryType::Regular) return true;
    const auto ext = file_extension(e.name);
    if (!ext.has || ext.text != "group") return true;
    auto g = parse_group_file(fs::path(std::string(e.path)));
    if (g.ok()) {
      auto key = g->name;
      tree.groups.insert_or_assign(std::move(key), std::move(g).value());
    }
    return true;
  });
}

}  // namespace orvo::library
