/*
 * Checks the vector cache format byte by byte, its round trip through a real file, the page names
 * and model ids it accepts, and the error text for each place where a file can break off. Most
 * cases start from one small record whose encoding is 76 bytes long, and the offsets used to cut
 * or damage it follow from that layout. A change to the sample record therefore moves the offsets
 * in the read error cases too.
 */
#include "library/vectorsdk/vector_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "library/vectorsdk/test_support.hpp"

namespace orvo::library {
namespace {

using testing::TempDir;

// One entry with a 13-byte id, a 9-byte text and two components; the fixed offsets in the tests
// below count on these sizes.
VectorCacheFile sample() {
  return VectorCacheFile{1, "m1", 2, {VectorCacheEntry{"a::p::1::t::0", "Q: x\nA: y", {1.0f, 2.0f}}}};
}

// Returns an empty string after a failed encoding, so the test reports the failure and goes on
// without reading a missing value.
std::string bytes_of(const VectorCacheFile& f) {
  auto b = encode_vector_cache(f);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value() : std::string();
}

TEST(VectorCache, EncodesTheFixedLayout) {
  const std::string b = bytes_of(sample());
  // The lengths are passed explicitly because several of these literals hold zero bytes, which
  // would end a plain C string. These 8 bytes are magic, version, quality and the two id
  // characters; 30 zeros then fill the id to 32.
  std::string expected("OVEC\x01\x01m1", 8);
  expected.append(30, '\0');
  expected.append("\x02\x00\x01\x00", 4);
  expected.append("\x0d\x00", 2);
  expected.append("a::p::1::t::0");
  expected.append("\x09\x00", 2);
  expected.append("Q: x\nA: y");
  expected.append("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
  EXPECT_EQ(b, expected);
  // 42 for the header, 2 + 13 for the id, 2 + 9 for the text and 2 * 4 for the components.
  EXPECT_EQ(b.size(), 76u);
}

TEST(VectorCache, WriteCreatesDirectoriesAndReadsBack) {
  TempDir dir;
  // Neither `coll` nor `.ai` exists in the fresh directory, so the write has to create both
  // levels.
  auto path = vector_cache_path(dir.path() / "coll", "intro");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "coll" / ".ai" / "intro.vectors.bin");
  ASSERT_TRUE(write_vector_cache(*path, sample()).ok());
  auto back = read_vector_cache(*path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), sample());

  // Bytes after the last entry are ignored.
  ASSERT_TRUE(core::write_file_atomic(*path, bytes_of(sample()) + std::string(10, 'x')).ok());
  auto padded = read_vector_cache(*path);
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded.value(), sample());

  auto missing = read_vector_cache(dir.path() / "none.vectors.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().starts_with("Vector store error: Failed to read vector cache: "));
}

TEST(VectorCache, PageNamesMustBeOneComponent) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs"}) {
    EXPECT_FALSE(vector_cache_path("/c", bad)) << bad;
  }
  // Leading dots alone are no reason to refuse a name; only the exact names "." and ".." are
  // special.
  EXPECT_TRUE(vector_cache_path("/c", "..hidden"));
}

TEST(VectorCache, ModelIdsAreCutOnCharacterBoundaries) {
  const std::string forty(40, 'm');
  // 31 ASCII bytes and a two-byte character that would straddle byte 32.
  const std::string straddle = std::string(31, 'a') + "\xc3\xa9" + "z";
  struct Case {
    std::string id;
    std::string stored;
  };
  for (const auto& c : std::vector<Case>{{forty, forty.substr(0, 32)},
                                         {straddle, std::string(31, 'a')},
                                         {"short", "short"}}) {
    EXPECT_EQ(cache_model_id(c.id), c.stored);
    // Zero dims and no entries still make a valid file, which keeps this case to the header.
    VectorCacheFile f{1, c.id, 0, {}};
    auto back = decode_vector_cache(bytes_of(f));
    ASSERT_TRUE(back.ok());
    // The reader gives what the indexer compares against.
    EXPECT_EQ(back->model_id, cache_model_id(c.id));
  }
}

TEST(VectorCache, ReadErrors) {
  const std::string good = bytes_of(sample());
  std::string bad_utf8_id = good;
  // Offset 44 is the first id byte: 42 header bytes and the 2-byte id length come before it. 0xff
  // occurs nowhere in valid UTF-8.
  bad_utf8_id[44] = '\xff';
  std::string bad_utf8_text = good;
  // Past the 13 id bytes and the 2-byte text length lies offset 59, the first byte of the text.
  bad_utf8_text[44 + 13 + 2] = '\xff';
  std::string version2 = good;
  version2[4] = 2;
  std::string no_entries = good.substr(0, 42);
  // The first 42 bytes are the header alone; clearing the low count byte turns its 1 into 0, so
  // the cut file is a complete, empty cache.
  no_entries[40] = 0;
  const std::string end = "unexpected end of file";
  struct Case {
    std::string bytes;
    std::string error;  // empty: reads fine
  };
  // Each cut lands inside or just before the field its error names: 43 leaves half an id length,
  // 50 leaves 6 of 13 id bytes, 57 ends right after the id, and 62 leaves 3 of 9 text bytes.
  const std::vector<Case> cases = {
      {good.substr(0, 3), "Failed to read vector cache magic: " + end},
      {good.substr(0, 4), "Failed to read version: " + end},
      {"XVEC" + good.substr(4), "Invalid vector cache magic"},
      {version2, "Unsupported vector cache version: 2"},
      {good.substr(0, 5), "Failed to read quality: " + end},
      {good.substr(0, 37), "Failed to read model ID: " + end},
      {good.substr(0, 38), "Failed to read dimensions: " + end},
      {good.substr(0, 39), "Failed to read dimensions: " + end},
      {good.substr(0, 40), "Failed to read entry count: " + end},
      {good.substr(0, 41), "Failed to read entry count: " + end},
      {good.substr(0, 43), "Failed to read ID length: " + end},
      {good.substr(0, 50), "Failed to read doc ID: " + end},
      {good.substr(0, 57), "Failed to read text length: " + end},
      {good.substr(0, 62), "Failed to read doc text: " + end},
      {good.substr(0, good.size() - 1), "Failed to read vector value: " + end},
      {bad_utf8_id, "Invalid UTF-8 in doc ID: "},
      {bad_utf8_text, "Invalid UTF-8 in doc text: "},
      {no_entries, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = decode_vector_cache(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(r->entries.empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Only the start is compared, since the UTF-8 errors go on with the details of the fault.
    EXPECT_TRUE(r.error().to_string().starts_with("Vector store error: " + c.error)) << r.error().to_string();
  }
}

TEST(VectorCache, RefusesRecordsBeyondTheFormat) {
  VectorCacheFile wrong_dims = sample();
  wrong_dims.dims = 3;
  EXPECT_FALSE(encode_vector_cache(wrong_dims).ok());
  VectorCacheFile long_id = sample();
  // 70000 is above 65535, the largest length a u16 field can state.
  long_id.entries[0].id.assign(70000, 'i');
  EXPECT_FALSE(encode_vector_cache(long_id).ok());
}

}  // namespace
}  // namespace orvo::library
