/*
 * Turns a page's vectors into one compact byte string and back, and moves those bytes to and from
 * disk. The encoder checks the format's limits on the entries before it appends the first byte;
 * the decoder walks the same field order through a cursor that refuses to read past the end, so
 * the two have to change together. Writing makes the directory, encodes and then replaces the
 * file, while reading loads the whole file and decodes it. Failures come back as vector store
 * errors whose text names the step that failed. No state is kept between calls.
 */
#include "library/vectorsdk/vector_cache.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'O', 'V', 'E', 'C'};
constexpr std::uint8_t kVersion = 1;
// With 32 id bytes this comes to 42, the offset of the first entry. It only sizes the output
// buffer; the appends in encode_vector_cache make the real layout.
constexpr std::size_t kHeaderBytes = 4 + 1 + 1 + kCacheModelIdBytes + 2 + 2;
constexpr std::size_t kMaxU16 = 0xFFFF;
constexpr const char* kEndOfData = "unexpected end of file";

// Components are stored as the raw 32 bits of a float, so a platform with another float format
// must not compile this.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

VectorStoreError fail(std::string text) { return VectorStoreError::vector_store(std::move(text)); }

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Shifting fixes the byte order whatever the host uses: 1.0f has the bits 0x3F800000 and is
// written as 00 00 80 3F.
void put_f32(std::string& out, float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

// Reads forward through the bytes; every take fails past the end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // Compares with the bytes left instead of adding n to the position, so the check cannot wrap;
  // pos_ never passes the end. A failed take changes neither out nor the position.
  bool take(std::size_t n, std::string_view& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view s;
    if (!take(1, s)) return false;
    v = static_cast<std::uint8_t>(s[0]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::string_view s;
    if (!take(2, s)) return false;
    // Each byte goes through an unsigned type first: where char is signed, 0x80 would otherwise
    // extend its sign into the upper byte.
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[0]) | (static_cast<std::uint8_t>(s[1]) << 8));
    return true;
  }
  bool f32(float& f) {
    std::string_view s;
    if (!take(4, s)) return false;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])) << (8 * i);
    f = std::bit_cast<float>(bits);
    return true;
  }

 private:
  // A view of the caller's buffer, as are the slices that take hands out, so the buffer must
  // outlive both.
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

VectorStoreError ended(std::string_view what) { return fail(std::string(what) + ": " + kEndOfData); }

}  // namespace

std::string cache_model_id(std::string_view model_id) {
  if (model_id.size() <= kCacheModelIdBytes) return std::string(model_id);
  // Index 32 exists because the id is longer than that here. For 31 ASCII bytes and a two-byte
  // character, byte 32 is that character's second byte, so n falls to 31 and the whole character
  // is dropped.
  std::size_t n = kCacheModelIdBytes;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(model_id[n]) & 0xC0) == 0x80) --n;
  return std::string(model_id.substr(0, n));
}

std::optional<fs::path> vector_cache_path(const fs::path& dir, std::string_view page) {
  if (!is_single_path_component(page)) return std::nullopt;
  return dir / ".ai" / (std::string(page) + ".vectors.bin");
}

core::Result<std::string, VectorStoreError> encode_vector_cache(const VectorCacheFile& file) {
  if (file.entries.size() > kMaxU16) {
    return core::Err{fail("Vector cache cannot hold " + std::to_string(file.entries.size()) + " entries")};
  }
  std::size_t size = kHeaderBytes;
  for (const auto& e : file.entries) {
    if (e.id.size() > kMaxU16 || e.text.size() > kMaxU16) {
      return core::Err{fail("Vector cache entry " + e.id.substr(0, 64) + " is too long")};
    }
    // The file stores dims once and no length per vector, so a single vector of another length
    // would shift everything the decoder reads after it.
    if (e.vector.size() != file.dims) {
      return core::Err{fail("Vector cache entry " + e.id.substr(0, 64) + " has " + std::to_string(e.vector.size()) +
                            " components, expected " + std::to_string(file.dims))};
    }
    // The first 4 is for the two u16 length fields, the second for the bytes of each component.
    size += 4 + e.id.size() + e.text.size() + 4 * e.vector.size();
  }
  std::string out;
  out.reserve(size);
  out.append(kMagic, 4);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(file.quality));
  const std::string model = cache_model_id(file.model_id);
  out.append(model);
  // The zero fill keeps dims and the entry count at fixed offsets. The subtraction cannot go below
  // zero, as cache_model_id returns at most 32 bytes.
  out.append(kCacheModelIdBytes - model.size(), '\0');
  put_u16(out, file.dims);
  put_u16(out, static_cast<std::uint16_t>(file.entries.size()));
  for (const auto& e : file.entries) {
    put_u16(out, static_cast<std::uint16_t>(e.id.size()));
    out.append(e.id);
    put_u16(out, static_cast<std::uint16_t>(e.text.size()));
    out.append(e.text);
    for (float f : e.vector) put_f32(out, f);
  }
  return out;
}

core::Result<VectorCacheFile, VectorStoreError> decode_vector_cache(std::string_view bytes) {
  Cursor c(bytes);
  std::string_view s;
  if (!c.take(4, s)) return core::Err{ended("Failed to read vector cache magic")};
  if (std::memcmp(s.data(), kMagic, 4) != 0) return core::Err{fail("Invalid vector cache magic")};
  std::uint8_t version = 0;
  if (!c.u8(version)) return core::Err{ended("Failed to read version")};
  if (version != kVersion) return core::Err{fail("Unsupported vector cache version: " + std::to_string(version))};
  VectorCacheFile file;
  if (!c.u8(file.quality)) return core::Err{ended("Failed to read quality")};
  if (!c.take(kCacheModelIdBytes, s)) return core::Err{ended("Failed to read model ID")};
  // An id that is not valid UTF-8 does not fail the file: model_id stays empty and decoding goes
  // on, unlike a bad document id or text below.
  if (core::is_valid_utf8(s)) {
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    file.model_id = std::string(s);
  }
  if (!c.u16(file.dims)) return core::Err{ended("Failed to read dimensions")};
  std::uint16_t count = 0;
  if (!c.u16(count)) return core::Err{ended("Failed to read entry count")};
  // The count is not yet backed by any bytes read, but as a u16 it limits this reservation to
  // 65535 entries.
  file.entries.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    VectorCacheEntry e;
    std::uint16_t len = 0;
    if (!c.u16(len)) return core::Err{ended("Failed to read ID length")};
    if (!c.take(len, s)) return core::Err{ended("Failed to read doc ID")};
    if (auto fault = core::find_utf8_fault(s)) return core::Err{fail("Invalid UTF-8 in doc ID: " + fault->to_string())};
    e.id = std::string(s);
    if (!c.u16(len)) return core::Err{ended("Failed to read text length")};
    if (!c.take(len, s)) return core::Err{ended("Failed to read doc text")};
    if (auto fault = core::find_utf8_fault(s)) return core::Err{fail("Invalid UTF-8 in doc text: " + fault->to_string())};
    e.text = std::string(s);
    e.vector.resize(file.dims);
    for (auto& f : e.vector) {
      if (!c.f32(f)) return core::Err{ended("Failed to read vector value")};
    }
    file.entries.push_back(std::move(e));
  }
  return file;
}

core::Result<void, VectorStoreError> write_vector_cache(const fs::path& path, const VectorCacheFile& file) {
  // A bare file name has no parent to create. For a directory that exists already, ec stays clear.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::Err{fail("Failed to create directory: " + core::io_error_from_errno(ec.value()).to_string())};
  }
  // Encoding comes before the file is touched, so a refused record leaves an older cache file as
  // it was.
  ORVO_ASSIGN_OR_RETURN(const std::string bytes, encode_vector_cache(file));
  // Replaced whole through a temporary file, so a reader never meets a torn
  // one; not flushed, since a cache lost to a crash fails its check on
  // reading and the page is embedded again.
  auto w = core::write_file_atomic(path, bytes, 0644, core::Durability::Unsynced);
  if (!w.ok()) return core::Err{fail("Failed to write vector cache: " + w.error().to_string())};
  return {};
}

core::Result<VectorCacheFile, VectorStoreError> read_vector_cache(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes.ok()) return core::Err{fail("Failed to read vector cache: " + bytes.error().to_string())};
  return decode_vector_cache(bytes.value());
}

}  // namespace orvo::library
