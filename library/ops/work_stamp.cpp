/*
 * Saves the identities of a work's files as lines of text and later decides, from a new stat of
 * each, whether they still match. Paths are examined as they are added, and entries and values
 * stay in memory until save writes a header with the kind, then the value lines, then the entry
 * lines. load_holding checks entries while it parses, so the first line that is malformed or no
 * longer true ends it with no stamp.
 */
#include "library/ops/work_stamp.hpp"

#include <sys/stat.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "orvo-stamp ";

// A newline ends a record and the first tab in a line starts its tail, so a string holding either
// is kept out of the format.
bool fits_line(std::string_view s) { return s.find('\n') == std::string_view::npos && s.find('\t') == std::string_view::npos; }

std::optional<FileStamp> current_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

// Parses the number up to the next space and moves `rest` past it: "12 34" yields 12 and leaves
// "34". The whole field must be digits that fit `out`, so "12x" or an empty field fails. After the
// last field `rest` is empty, which lets the caller detect surplus fields.
template <class T>
bool read_number(std::string_view& rest, T& out) {
  const auto space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  if (ec != std::errc() || ptr != field.data() + field.size()) return false;
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return true;
}

}  // namespace

void WorkStamp::add(const fs::path& path, bool input) {
  std::string p = path.native();
  if (!fits_line(p)) {
    // Dropping only this path would let the stamp hold without checking it, so the whole stamp
    // becomes unwritable.
    writable_ = false;
    return;
  }
  auto stamp = current_stamp(p);
  if (input && stamp && !stamp->settled()) writable_ = false;
  entries_.push_back(Entry{std::move(p), stamp});
}

const std::vector<std::string>& WorkStamp::values(const std::string& key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

std::optional<std::string> WorkStamp::value(const std::string& key) const {
  const auto& v = values(key);
  if (v.empty()) return std::nullopt;
  return v.front();
}

core::Result<void, core::IoError> WorkStamp::save(const fs::path& file) const {
  bool ok = writable_ && fits_line(kind_);
  std::string text;
  if (ok) {
    text.reserve(64 + entries_.size() * 96);
    text += kMagic;
    text += kind_;
    text += '\n';
    for (const auto& [key, list] : values_) {
      ok = ok && fits_line(key);
      for (const auto& v : list) {
        ok = ok && fits_line(v);
        text += fmt::format("v {}\t{}\n", key, v);
      }
    }
    for (const auto& e : entries_) {
      if (!e.stamp) {
        text += fmt::format("a\t{}\n", e.path);
        continue;
      }
      const FileStamp& s = *e.stamp;
      text += fmt::format("f {} {} {} {} {}\t{}\n", static_cast<std::uint64_t>(s.dev),
                          static_cast<std::uint64_t>(s.ino), static_cast<std::int64_t>(s.size), s.mtime_ns,
                          s.ctime_ns, e.path);
    }
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(file, ec);
    return {};
  }
  return core::write_file_atomic(file, text);
}

std::optional<WorkStamp> WorkStamp::load_holding(const fs::path& file, const std::string& kind) {
  // A line per file the work read or wrote: even a book of ten thousand
  // pages stays far below this. Anything else counts as no stamp.
  constexpr std::size_t kMaxStampBytes = std::size_t{64} << 20;
  auto text = core::read_file(file, core::ReadLimits::read_back(kMaxStampBytes));
  if (!text.ok()) return std::nullopt;
  std::string_view rest(*text);
  // The newline is part of the comparison, so a stamp of kind "qa 10" does not pass for "qa 1".
  const std::string header = std::string(kMagic) + kind + "\n";
  if (rest.substr(0, header.size()) != header) return std::nullopt;
  rest.remove_prefix(header.size());
  WorkStamp stamp(kind);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || line.size() < 2) return std::nullopt;
    const std::string tail(line.substr(tab + 1));
    if (line[0] == 'v' && line[1] == ' ') {
      // For "v hash\tabc" the tab is at 6, so the key is the 4 characters from 2 and the tail is
      // "abc". The space at 1 puts the tab at 2 or later, so tab - 2 cannot wrap.
      stamp.values_[std::string(line.substr(2, tab - 2))].push_back(tail);
    } else if (line[0] == 'a' && tab == 1) {
      if (current_stamp(tail)) return std::nullopt;
      stamp.entries_.push_back(Entry{tail, std::nullopt});
    } else if (line[0] == 'f' && line[1] == ' ') {
      std::string_view fields = line.substr(2, tab - 2);
      std::uint64_t dev = 0, ino = 0;
      std::int64_t size = 0;
      FileStamp s;
      if (!read_number(fields, dev) || !read_number(fields, ino) || !read_number(fields, size) ||
          !read_number(fields, s.mtime_ns) || !read_number(fields, s.ctime_ns) || !fields.empty()) {
        return std::nullopt;
      }
      s.dev = static_cast<dev_t>(dev);
      s.ino = static_cast<ino_t>(ino);
      s.size = static_cast<off_t>(size);
      // A file that has since vanished gives an empty optional, which is unequal to any stamp, so
      // it fails here too.
      if (current_stamp(tail) != s) return std::nullopt;
      stamp.entries_.push_back(Entry{tail, s});
    } else {
      return std::nullopt;
    }
  }
  return stamp;
}

}  // namespace orvo::library::ops
