// Content hashes (XXH3-128) of files read through the file layer: the same
// bytes give the same hash however the layer hands them over, and a file
// that cannot be read whole, or no longer holds what it was listed with,
// gives none.
#include "transfer/core/content_hash.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tests/fake_file_system.h"

namespace vendrel::testing {
namespace {

// The reference value, taken from a single xxHash call over the whole content and so independent
// of how HashContent feeds its pieces. The low half comes first, the order the literal for no
// bytes below also uses.
ContentHash OneShot(std::string_view bytes) {
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  return {digest.low64, digest.high64};
}

class ContentHashTest : public ::testing::Test {
 protected:
  ContentHashTest() {
    fs.AddFolder("tree");
    // EXPECT rather than ASSERT, because ASSERT returns from its function, which a constructor
    // does not allow. The tests add their files after this point, so the opened folder has to see
    // later additions.
    EXPECT_TRUE(fs.OpenRoot("tree", Tree::kOriginal, folder).ok());
  }

  Result Hash(const std::string& name, uint64_t size, ContentHash& hash,
              const StopSignal* stop = nullptr) {
    return HashContent(fs, *folder, name, size, hash, stop);
  }

  FakeFileSystem fs;
  // Declared after fs and so destroyed before it, while the file system that opened it still
  // exists.
  std::unique_ptr<Folder> folder;
};

TEST_F(ContentHashTest, IsXxh3Of128BitsWhateverPiecesTheLayerGives) {
  std::string big;
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts each repeat, so byte 0 is 0 but
  // byte 256 is 1. A piece hashed twice or out of order then changes the result.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7 + i / 251);
  const std::string contents[] = {"", "a", "abc", std::string(240, 'x'), big};
  for (const std::string& content : contents) {
    fs.AddFileWithContent(P("tree/f" + std::to_string(content.size())), content);
  }
  // With 7, the big content ends in a short piece of 5 bytes; 1 << 20 is larger than every
  // content, so one piece can hold it whole.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    fs.content_piece = piece;
    for (const std::string& content : contents) {
      ContentHash hash;
      const Result hashed = Hash("f" + std::to_string(content.size()), content.size(), hash);
      ASSERT_TRUE(hashed.ok()) << hashed.reason;
      EXPECT_EQ(hash, OneShot(content)) << content.size() << " bytes in pieces of " << piece;
    }
  }
  // XXH3-128 of no bytes, as xxHash's own tests give it.
  EXPECT_EQ(OneShot(""), (ContentHash{0x6001c324468d497full, 0x99aa06d3014798d8ull}));
  EXPECT_NE(OneShot("abc"), OneShot("abd"));
}

TEST_F(ContentHashTest, WhatCannotBeReadWholeGivesNoHash) {
  fs.AddFileWithContent(P("tree/grown"), "12345");
  fs.AddFileWithContent(P("tree/shrunk"), "1");
  fs.AddFileWithContent(P("tree/unreadable"), "x").read_failure = "Input/output error";
  fs.AddFolder(P("tree/folder"));
  // The target holds 5 bytes, the size listed for the link, so following it would give a hash
  // instead of kNotRegularFile.
  fs.AddLink(P("tree/link"), P("tree/grown"));
  const struct {
    const char* name;
    uint64_t listed_size;
    Result::Code code;
    std::string_view reason;
  } rows[] = {
      {"grown", 3, Result::kFailed, kSizeChanged},
      {"shrunk", 3, Result::kFailed, kSizeChanged},
      {"unreadable", 1, Result::kFailed, "Input/output error"},
      {"folder", 0, Result::kFailed, kNotRegularFile},
      {"link", 5, Result::kFailed, kNotRegularFile},
      {"gone", 1, Result::kMissing, "No such file or directory"},
  };
  for (const auto& row : rows) {
    ContentHash hash{1, 2};
    const Result hashed = Hash(row.name, row.listed_size, hash);
    EXPECT_EQ(hashed.code, row.code) << row.name;
    EXPECT_EQ(hashed.reason, row.reason) << row.name;
    EXPECT_EQ(hash, (ContentHash{1, 2})) << row.name << ": left as it was";
  }
}

TEST_F(ContentHashTest, AStopEndsTheReadWithoutAHash) {
  fs.AddFileWithContent(P("tree/f"), std::string(100, 'x'));
  StopSignal stop;
  stop.Request();
  ContentHash hash;
  EXPECT_EQ(Hash("f", 100, hash, &stop).reason, kHashStopped);
  // Once reset, the same signal lets the same file be hashed, which ties the failure above to the
  // request alone.
  stop.Reset();
  EXPECT_TRUE(Hash("f", 100, hash, &stop).ok());
}

}  // namespace
}  // namespace vendrel::testing
