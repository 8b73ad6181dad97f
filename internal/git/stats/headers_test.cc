/*
 * Checks the readers of commit-graph, pack bitmap and multi-pack-index headers against small files
 * built byte by byte in temporary directories. Two builders assemble a header and its chunk table,
 * and the failing cases alter or cut such bytes. The readers take a path, so a test writes its
 * file first and then compares the returned info or error. Many failures are compared by their
 * full message, so rewording an error in a reader breaks these tests.
 */
#include "internal/git/stats/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/testhelper/fs.h"

namespace ostrel::stats {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// A commit-graph file of version 1 whose table of contents holds ids (and
// its terminating entry).
std::string Graph(const std::vector<std::string>& ids) {
  std::string out = "CGPH";
  out += '\1';
  out += '\1';
  // The count is a single byte, so ids must hold at most 255 entries; the terminating entry is not
  // counted.
  out += static_cast<char>(ids.size());
  out += '\0';
  // An entry is 12 bytes: a four-byte ID and an eight-byte offset, left zero because these tests
  // look only at the IDs.
  for (const std::string& id : ids) out += id + std::string(8, '\0');
  out += std::string(12, '\0');
  return out;
}

// Builds a 12-byte header followed by 12 bytes per ID. Unlike Graph it adds no terminating entry,
// so two IDs give 12 + 24 = 36 bytes. The defaults for version and bases are the accepted values;
// the failing cases override them.
std::string MultiPackIndex(uint32_t packs, const std::vector<std::string>& ids, char version = 1, char bases = 0) {
  std::string out = "MIDX";
  out += version;
  out += '\1';
  out += static_cast<char>(ids.size());
  out += bases;
  // The pack count is big-endian, highest byte first: 0x01020304 becomes 01 02 03 04, which a
  // reader using the wrong byte order would return as 0x04030201.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((packs >> shift) & 0xff);
  for (const std::string& id : ids) out += id + std::string(8, '\0');
  return out;
}

class CommitGraphTest : public ::testing::Test {
 protected:
  std::string chain(const std::string& rel) const { return "objects/info/commit-graphs/" + rel; }
  // GoogleTest builds a new fixture for each test, so files pile up within one test but do not
  // reach the next.
  testhelper::TempDir repo_;
};

TEST_F(CommitGraphTest, SingleFilesAndChains) {
  // Neither file: nothing, no error.
  EXPECT_EQ(CommitGraphInfoForRepository(repo_.path()).value(), CommitGraphInfo{});

  repo_.Write("objects/info/commit-graph", Graph({"OIDF", "GDA2", "BIDX", "BDAT"}));
  EXPECT_EQ(CommitGraphInfoForRepository(repo_.path()).value(),
            (CommitGraphInfo{.Exists = true, .HasBloomFilters = true, .HasGenerationData = true}));

  // The chain wins; a graph file it names that is gone is skipped. Bloom
  // filters need both chunks in one file.
  repo_.Write(chain("commit-graph-chain"), "aaa\nbbb\nccc\n");
  // BIDX is here and BDAT in graph-ccc, so no single file has both and HasBloomFilters stays
  // false. The length is still 3 although graph-bbb is absent, as it counts the names in the
  // chain. The earlier commit-graph file remains on disk with GDA2, so a false HasGenerationData
  // shows that it was not read.
  repo_.Write(chain("graph-aaa.graph"), Graph({"BIDX", "GDO2"}));
  repo_.Write(chain("graph-ccc.graph"), Graph({"BDAT"}));
  EXPECT_EQ(CommitGraphInfoForRepository(repo_.path()).value(),
            (CommitGraphInfo{.Exists = true, .CommitGraphChainLength = 3, .HasGenerationDataOverflow = true}));

  // Chunk IDs count anywhere in the table, not only at entry boundaries.
  repo_.Write(chain("graph-ccc.graph"), "CGPH\1\1\2\0"
                                        "OIDF\0\0BIDX\0\0"
                                        "BDATGDA2\0\0\0\0"s +
                                            std::string(12, '\0'));
  EXPECT_EQ(CommitGraphInfoForRepository(repo_.path()).value(),
            (CommitGraphInfo{.Exists = true,
                             .CommitGraphChainLength = 3,
                             .HasBloomFilters = true,
                             .HasGenerationData = true,
                             .HasGenerationDataOverflow = true}));

  // An empty chain is one empty line, naming a file that does not exist.
  repo_.Write(chain("commit-graph-chain"), " \n");
  EXPECT_EQ(CommitGraphInfoForRepository(repo_.path()).value(),
            (CommitGraphInfo{.Exists = true, .CommitGraphChainLength = 1}));
}

TEST_F(CommitGraphTest, MalformedFilesFail) {
  const std::string file = repo_.Join("objects/info/commit-graph");
  // The cases follow the order of reading. No bytes at all is EOF, while 5 of the 8 header bytes
  // is "too small". A header with zero chunks still needs the 12-byte terminating entry.
  // Graph({"GDA2"}) is 8 + 12 + 12 = 32 bytes, so cutting it to 30 leaves the table two bytes
  // short.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "read commit graph file \"" + file + "\" header: EOF"},
      {"CGPH\1", "commit graph file \"" + file + "\" is too small, no header"},
      {"CGPX\1\1\0\0"s + std::string(12, '\0'), "commit graph file \"" + file + "\" doesn't have signature"},
      {"CGPH\2\1\0\0"s + std::string(12, '\0'), "commit graph file \"" + file + "\" has unsupported version number: 2"},
      {"CGPH\1\1\0\0"s, "read commit graph file \"" + file + "\" table of contents for the chunks: EOF"},
      {Graph({"GDA2"}).substr(0, 30), "commit graph file \"" + file + "\" is too small, no table of contents"},
  };
  for (const Case& c : cases) {
    repo_.Write("objects/info/commit-graph", c.content);
    Result<CommitGraphInfo> info = CommitGraphInfoForRepository(repo_.path());
    ASSERT_FALSE(info) << c.want;
    EXPECT_EQ(info.error().Message(), c.want);
  }
}

// A chain from outside (a restored snapshot) may name anything: names that
// would leave the directory and files that are no regular files are
// refused, without reading them or waiting on them.
TEST_F(CommitGraphTest, ChainNamesOnlyPlainFilesOfItsDirectory) {
  // "graph-../../x.graph" would be objects/info/commit-graphs/x.graph.
  repo_.Write(chain("x.graph"), Graph({"GDA2"}));
  // A missing graph file is skipped without error, so a refusal must come from the name itself.
  // "." and ".." are refused too, although "graph-...graph" would be an ordinary file name.
  for (const std::string line : {"../../x", "..", ".", "a/b"}) {
    repo_.Write(chain("commit-graph-chain"), line + "\n");
    Result<CommitGraphInfo> info = CommitGraphInfoForRepository(repo_.path());
    ASSERT_FALSE(info) << line;
    EXPECT_THAT(info.error().Message(), HasSubstr("which is no file of")) << line;
  }

  repo_.Write(chain("commit-graph-chain"), "fifo\n");
  // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(repo_.Join(chain("graph-fifo.graph")).c_str(), 0644), 0);
  Result<CommitGraphInfo> info = CommitGraphInfoForRepository(repo_.path());
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), HasSubstr("is not a regular file"));

  // mkfifo fails when the path exists, so the regular chain file has to go first.
  ASSERT_FALSE(os::RemoveAll(repo_.Join(chain("commit-graph-chain"))));
  ASSERT_EQ(::mkfifo(repo_.Join(chain("commit-graph-chain")).c_str(), 0644), 0);
  info = CommitGraphInfoForRepository(repo_.path());
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), ::testing::StartsWith("reading commit-graphs chain: "));
}

TEST(BitmapTest, Headers) {
  testhelper::TempDir dir;
  // The header is 8 bytes: signature, two-byte big-endian version, two-byte flags. Flag 0x04 alone
  // gives the hash cache; 0x14 is 0x10 + 0x04 and adds the lookup table. Contents with zero bytes
  // need the explicit length 8, since a plain literal stops at its first zero.
  struct Case {
    std::string content;
    Result<BitmapInfo> want;
  } cases[] = {
      {std::string("BITM\0\1\0\0", 8), BitmapInfo{.Exists = true, .Version = 1}},
      {std::string("BITM\0\1\0\x14", 8) + "rest",
       BitmapInfo{.Exists = true, .Version = 1, .HasHashCache = true, .HasLookupTable = true}},
      {std::string("BITM\0\1\0\x04", 8), BitmapInfo{.Exists = true, .Version = 1, .HasHashCache = true}},
      {std::string("BITM\0\2\0\0", 8), std::unexpected(NewError("unsupported version: 2"))},
      {std::string("PACK\0\1\0\0", 8), std::unexpected(NewError("invalid bitmap signature: \"PACK\""))},
      {"", std::unexpected(NewError("reading bitmap header: EOF"))},
      {"BITM\0", std::unexpected(NewError("reading bitmap header: unexpected EOF"))},
  };
  for (const Case& c : cases) {
    Result<BitmapInfo> got = BitmapInfoForPath(dir.Write("pack-a.bitmap", c.content));
    // This must stop the test on a mismatch, because the branches below dereference c.want or take
    // its error on the strength of got alone.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
  ASSERT_EQ(::mkfifo(dir.Join("fifo.bitmap").c_str(), 0644), 0);
  EXPECT_THAT(BitmapInfoForPath(dir.Join("fifo.bitmap")).error().Message(),
              ::testing::AllOf(::testing::StartsWith("opening bitmap: "), HasSubstr("is not a regular file")));
  // A missing bitmap must stay recognisable as "not exist" through whatever context the reader
  // adds.
  EXPECT_TRUE(os::IsNotExist(BitmapInfoForPath(dir.Join("missing.bitmap")).error()));
}

TEST(MultiPackIndexTest, Headers) {
  testhelper::TempDir dir;
  // PNAM and OIDF set no flag. The last case cuts a 36-byte file to 30, so the second entry has 6
  // of its 12 bytes and the table ends too soon.
  struct Case {
    std::string content;
    Result<MultiPackIndexInfo> want;
  } cases[] = {
      {MultiPackIndex(3, {"PNAM", "OIDF", "LOFF", "RIDX", "BTMP"}),
       MultiPackIndexInfo{.Exists = true,
                          .Version = 1,
                          .PackfileCount = 3,
                          .HasLargeOffsets = true,
                          .HasBitmappedPacks = true,
                          .HasReverseIndex = true}},
      {MultiPackIndex(0x01020304, {}), MultiPackIndexInfo{.Exists = true, .Version = 1, .PackfileCount = 0x01020304}},
      // Only whole entries count.
      {MultiPackIndex(1, {"xRID"}) + "X", MultiPackIndexInfo{.Exists = true, .Version = 1, .PackfileCount = 1}},
      {MultiPackIndex(1, {}, 1, 1), std::unexpected(NewError("unsupported number of base files: 1"))},
      {MultiPackIndex(1, {}, 2), std::unexpected(NewError("invalid version: 2"))},
      {"MIDI" + MultiPackIndex(1, {}).substr(4), std::unexpected(NewError("invalid signature: \"MIDI\""))},
      {"MIDX\1", std::unexpected(NewError("reading header: unexpected EOF"))},
      {MultiPackIndex(1, {"LOFF", "RIDX"}).substr(0, 30),
       std::unexpected(NewError("reading table of contents: unexpected EOF"))},
  };
  for (const Case& c : cases) {
    // Every case reuses one path, so each file has to be read before the next is written.
    Result<MultiPackIndexInfo> got = MultiPackIndexInfoForPath(dir.Write("multi-pack-index", c.content));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

}  // namespace
}  // namespace ostrel::stats
