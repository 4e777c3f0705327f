/*
 * Turns a tag digest into text and back, and looks up an entry by file and stamp. Between a header
 * and a closing line, each entry holds its stamp, its tag count, its file name and its tags. The
 * parser eats a view from the front, each reader moving it past what it took, and one failure
 * discards the whole digest. The lookup is a binary search, so it depends on the strict file order
 * that the parser enforces and the writer leaves to its caller.
 */
#include "library/books/tag_digest.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace orvo::library {
namespace {

// Bump when the text or what an entry means changes: a digest of another
// version is never used.
constexpr std::string_view kHeader = "orvo-tag-digest 1\n";
// A tag may itself contain "end\n", so a cut text can still pass the check for this ending; the
// byte counts then refuse it.
constexpr std::string_view kTrailer = "end\n";

// The count is in bytes, not characters: "news" becomes "4:news", and a two-byte letter counts as
// 2.
void append_counted(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Reads a number and the one space after it.
template <class T>
bool read_number(std::string_view& rest, T& out) {
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || ptr == rest.data() + rest.size() || *ptr != ' ') return false;
  rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()) + 1);
  return true;
}

// Reads "<length>:<bytes>"; strings are counted, so they may hold any byte.
bool read_counted(std::string_view& rest, std::string& out) {
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || ptr == rest.data() + rest.size() || *ptr != ':') return false;
  rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()) + 1);
  // Checked first because substr would silently shorten the string to what is left.
  if (n > rest.size()) return false;
  out.assign(rest.substr(0, n));
  rest.remove_prefix(n);
  return true;
}

// Takes one entry with its newline. On failure `rest` and `e` are left half changed, so the caller
// must drop both.
bool read_entry(std::string_view& rest, TagDigestEntry& e) {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;
  std::size_t tag_count = 0;
  if (!read_number(rest, dev) || !read_number(rest, ino) || !read_number(rest, size) ||
      !read_number(rest, e.stamp.mtime_ns) || !read_number(rest, e.stamp.ctime_ns) || !read_number(rest, tag_count)) {
    return false;
  }
  e.stamp.dev = static_cast<dev_t>(dev);
  e.stamp.ino = static_cast<ino_t>(ino);
  e.stamp.size = static_cast<off_t>(size);
  // Each tag takes at least three bytes (" 0:"): a count beyond that is
  // corrupt and must not size an allocation.
  if (tag_count > rest.size() / 3) return false;
  if (!read_counted(rest, e.file) || e.file.empty()) return false;
  e.tags.resize(tag_count);
  for (std::string& tag : e.tags) {
    if (rest.empty() || rest.front() != ' ') return false;
    rest.remove_prefix(1);
    if (!read_counted(rest, tag)) return false;
  }
  // A tag count that is too low is caught here: the next tag's space stands where the newline
  // should be.
  if (rest.empty() || rest.front() != '\n') return false;
  rest.remove_prefix(1);
  return true;
}

}  // namespace

std::string tag_digest_text(const TagDigest& digest) {
  std::string out(kHeader);
  for (const TagDigestEntry& e : digest) {
    const FileStamp& s = e.stamp;
    // The space after the last number is needed too, since read_number demands one after each.
    fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {} ", static_cast<std::uint64_t>(s.dev),
                   static_cast<std::uint64_t>(s.ino), static_cast<std::int64_t>(s.size), s.mtime_ns, s.ctime_ns,
                   e.tags.size());
    append_counted(out, e.file);
    for (const std::string& tag : e.tags) {
      out += ' ';
      append_counted(out, tag);
    }
    out += '\n';
  }
  out += kTrailer;
  return out;
}

std::optional<TagDigest> parse_tag_digest(std::string_view text) {
  // Tags reach JSON answers; a digest that is not UTF-8 is not ours.
  if (text.size() < kHeader.size() + kTrailer.size() || !text.starts_with(kHeader) || !text.ends_with(kTrailer) ||
      !core::is_valid_utf8(text)) {
    return std::nullopt;
  }
  // The size check above keeps this length from wrapping around. A header followed directly by the
  // ending leaves nothing here and gives an empty digest, not a refusal.
  std::string_view rest = text.substr(kHeader.size(), text.size() - kHeader.size() - kTrailer.size());
  TagDigest digest;
  while (!rest.empty()) {
    TagDigestEntry e;
    if (!read_entry(rest, e)) return std::nullopt;
    // Equal names mean a repeated file, a greater one a wrong order.
    if (!digest.empty() && digest.back().file >= e.file) return std::nullopt;
    digest.push_back(std::move(e));
  }
  return digest;
}

const TagDigestEntry* find_tag_digest_entry(const TagDigest& digest, std::string_view file, const FileStamp& stamp) {
  const auto it = std::lower_bound(digest.begin(), digest.end(), file,
                                   [](const TagDigestEntry& e, std::string_view f) { return e.file < f; });
  // lower_bound gives the first name not less than `file`, so asking for ".ai/" can land on
  // ".ai/a.toml"; the name must be compared as well as the stamp.
  if (it == digest.end() || it->file != file || it->stamp != stamp) return nullptr;
  // Points into `digest`, so it is valid only until that vector is changed or destroyed.
  return &*it;
}

}  // namespace orvo::library
