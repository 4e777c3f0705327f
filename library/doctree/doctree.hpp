// The document tree: the in-memory picture of a set of collections, built
// for one job and owned by the code that built it (there is no process-wide
// registry of trees).
//
// A collection is a directory marked by a `.collection` file; the tree holds
// its pages (Markdown files), its other files, its reader and writer lists,
// the object of `.metadata.json`, its repository URL and the problems met
// while scanning it, and for the whole tree the groups. Every collection and
// page name passes through name_fix, so '01-Getting-Started.md' and
// 'getting_started.MDX' are the same page.
//
// Thread safety: a tree has no lock of its own. Scans of different
// directories may run on different threads as long as each tree is changed
// by one thread at a time; a pointer to a stored collection stays valid until
// the tree is changed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace orvo::library {

enum class FileKind : std::uint8_t { ImageFile = 0, OtherFile = 1 };
enum class TargetKind : std::uint8_t { Page = 0, Image = 1, File = 2 };
enum class LinkKind : std::uint8_t { Internal = 0, External = 1, Anchor = 4 };

// One Markdown link or image reference of a page.
struct Link {
  std::string raw;         // the whole link as written
  std::string text;        // between the brackets
  std::string target;      // between the parentheses, fragment included
  std::string collection;  // normalised; empty for external and anchor links
  std::string page;        // page part of the target, as written
  std::uint64_t line = 0;    // from 1
  std::uint64_t column = 0;  // byte offset within the line, from 0
  TargetKind target_kind = TargetKind::Page;
  LinkKind link_kind = LinkKind::Internal;
};

struct Page {
  std::string name;                       // name_fix of the file name
  std::filesystem::path path;             // relative to the collection directory
  std::string collection;                 // the owning collection's name
  std::filesystem::path collection_path;  // the owning collection's directory
  std::vector<Link> links;
  std::optional<std::string> title;
  std::optional<std::string> summary;
};

// A non-page file of a collection (images and other files).
struct Image {
  std::string name;  // file name lower-cased, extension kept
  std::filesystem::path path;  // relative to the collection directory
  FileKind kind = FileKind::OtherFile;
};

// Kinds of ScanIssue.
inline constexpr std::uint8_t kIssueUnreadablePage = 7;
// Two files of one folder gave one page name; the earlier one was dropped.
// (Pages of one name in different folders are all kept, each named by its
// path: path_page_name.)
inline constexpr std::uint8_t kIssueDuplicatePage = 8;
// A file that describes the collection (.collection, read.acl, write.acl,
// .metadata.json, .git/config) was a link out of its directory, not a
// regular file, or too large, and was taken as absent.
inline constexpr std::uint8_t kIssueIgnoredFile = 9;
// A directory lay deeper than the walk goes; nothing below it was scanned.
inline constexpr std::uint8_t kIssueTooDeep = 10;

// Pages and the files describing a collection are read up to these sizes; a
// page over its limit is an unreadable page.
inline constexpr std::size_t kMaxPageBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxCollectionFileBytes = std::size_t{4} << 20;

struct ScanIssue {
  std::optional<std::string> location;  // "<collection>:<page>"
  std::string message;
  std::optional<std::string> detail;
  std::uint8_t kind = kIssueUnreadablePage;
};

struct Group {
  std::string name;                  // lower-cased stem of the group file
  std::vector<std::string> members;  // lower-cased, file order
};

struct DocTreeError {
  enum class Kind : std::uint8_t {
    Io = 0,
    CollectionNotFound = 1,
    PageNotFound = 2,
    FileNotFound = 3,
    ImageNotFound = 4,
    DocTreeNotFound = 5,
    InvalidKeyFormat = 6,
    CircularInclude = 7,
    GroupNotFound = 8,
    AccessDenied = 9,
    Parse = 10,
    Export = 11,
    Json = 12,
    Git = 13,
  };
  Kind kind = Kind::Io;
  std::string text;  // the payload's own text

  static DocTreeError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static DocTreeError collection_not_found(std::string t) { return {Kind::CollectionNotFound, std::move(t)}; }
  static DocTreeError parse(std::string t) { return {Kind::Parse, std::move(t)}; }

  // "IO error: {}", "Collection not found: {}", ...
  std::string to_string() const;
};

inline std::string doctree_error_display(const DocTreeError& e) { return e.to_string(); }

struct Collection {
  std::string name;             // normalised; the key in the tree
  std::filesystem::path path;   // canonical directory
  std::unordered_map<std::string, Page> pages;
  std::unordered_map<std::string, Image> images;
  std::vector<ScanIssue> issues;
  std::optional<std::string> repository_url;  // credentials removed
  std::vector<std::string> read_acl;
  std::vector<std::string> write_acl;
  core::json::Value metadata = core::json::Value::object();  // the object of .metadata.json
  bool processed = false;
};

// Carried unchanged for the callers; nothing here reads it.
struct DocTreeConfig {
  std::string code_root;
  bool flag = false;
};

struct DocTree {
  std::string name;
  std::unordered_map<std::string, Collection> collections;
  std::unordered_map<std::string, Group> groups;
  DocTreeConfig config;
};

DocTree doctree_new(std::string name, DocTreeConfig config);

// Scans `dir` as one collection and stores it under its name, replacing a
// collection of that name. On failure the tree is unchanged.
core::Result<Collection*, DocTreeError> doctree_add_collection(DocTree& tree,
                                                              const std::filesystem::path& dir);

// Fills the tree's groups from the "*.group" files of the collection named
// "groups"; does nothing when there is none.
void doctree_load_groups(DocTree& tree);

// A page's name from its path in its collection, each part fixed as a
// name is: "api/index.md" gives "api_index", "Guide/01-Setup.md"
// "guide_setup". The name of pages whose file names give one name in
// different folders of a collection.
std::string path_page_name(const std::filesystem::path& relative);

// One collection directory into a Collection (Io or CollectionNotFound).
core::Result<Collection, DocTreeError> scan_collection_dir(const std::filesystem::path& dir);

// The first steps of scan_collection_dir only: the name, the canonical path
// and the reader and writer lists, with the same failures, but no walk and
// no page read. For callers that only need to know which collections exist.
core::Result<Collection, DocTreeError> scan_collection_header(const std::filesystem::path& dir);

core::Result<Group, DocTreeError> parse_group_file(const std::filesystem::path& path);

// The remote URL of the repository holding `collection_dir` (the directory
// itself, else the nearest ancestor with a `.git` entry), in https form,
// without ".git" and without credentials.
std::optional<std::string> read_repository_url(const std::filesystem::path& collection_dir);

}  // namespace orvo::library
