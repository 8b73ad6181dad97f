/*
 * Checks the binary manifest parser, the path rules and the walk over a parsed manifest, through
 * in-memory data and no files on disk. Most inputs start as a Layout, which Encode turns into a
 * sealed byte string; a test bends one field and expects ParseManifest to answer with one exact
 * error message. Since the checksum is tested before the header fields, damage meant to reach a
 * later check has to be in place before sealing. The remaining tests cover the accepted forms, the
 * relative paths derived from hashes, and the order, error wrapping and cancellation of walk.
 */
#include "internal/git/mvcc/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/git/mvcc/mvcctest/mvcctest.h"

namespace ostrel::mvcc {
namespace {

using mvcctest::Chunk;
using mvcctest::Layout;

// A layout with a PATH chunk of paths (width 16) and the extra chunks.
Layout withPaths(const std::vector<std::string>& paths, std::vector<Chunk> extra = {}) {
  // The PATH chunk is stored first, so callers can rely on chunks[0] being the one to alter.
  Layout l;
  l.pathWidth = 16;
  l.chunks.push_back({mvcctest::kPATH, mvcctest::PathRecords(paths, 16)});
  // extra is taken by value, so moving the chunks out of it leaves the caller's vector untouched.
  for (Chunk& c : extra) l.chunks.push_back(std::move(c));
  return l;
}

// A sealed manifest with one PATH chunk whose table entries are given
// raw: the chunk starts at start and the terminator says end.
std::string rawOffsets(uint64_t start, uint64_t end, const std::string& body) {
  std::string out = "MVCC";
  out += {char(1), char(1), char(4), char(1)};
  // One table entry is a 4-byte ID followed by an 8-byte offset, both with the most significant
  // byte first. Offset 32 becomes seven zero bytes and then 0x20.
  auto put = [&](uint32_t id, uint64_t off) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char(id >> s));
    for (int s = 56; s >= 0; s -= 8) out.push_back(char(off >> s));
  };
  put(mvcctest::kPATH, start);
  // Entries carry no length: a chunk ends where the next entry's offset points, so the
  // terminator's offset closes the last chunk.
  put(0, end);
  return mvcctest::Seal(out + body);
}

TEST(ParseManifestTest, RejectsMalformedManifests) {
  const std::string good = mvcctest::Encode(withPaths({"a"}));
  std::string flipped = good;
  flipped[5] ^= 0x01;  // the chunk count: would fail later, but the checksum comes first

  Layout no_sentinel = withPaths({"a"});
  no_sentinel.numChunks = 0;  // the PATH entry becomes the terminator
  Layout bad_magic = withPaths({"a"});
  bad_magic.magic = "MVCD";
  Layout bad_version = withPaths({"a"});
  bad_version.version = 2;
  Layout width0 = withPaths({"a"});
  width0.pathWidth = 0;
  Layout width129 = withPaths({"a"});
  width129.pathWidth = 129;
  Layout algo3 = withPaths({"a"});
  algo3.hashAlgo = 3;
  Layout many_chunks = withPaths({"a"});
  // The file really has one chunk and 8 + 24 + 16 + 32 = 80 bytes, while nine chunks plus a
  // terminator would need 120 bytes for the table alone.
  many_chunks.numChunks = 9;
  Layout not_nul = withPaths({});
  not_nul.pathWidth = 128;
  // Record 0 is a proper "ok"; record 1 is 128 bytes of 'x' with no NUL in it, so the error must
  // name index 1.
  not_nul.chunks[0].body = mvcctest::PathRecords({"ok"}, 128) + std::string(128, 'x');
  Layout uneven = withPaths({"a"});
  // One byte more than a single 16-byte record gives the size 17 in the expected message.
  uneven.chunks[0].body += "x";

  // Header plus the PATH entry and the terminator: 32. With a 4-byte body the checksum starts at
  // 36, so a chunk end of 37 is already out of bounds although the file itself goes on to byte 68.
  const size_t body_start = 8 + 2 * 12;
  // Some rows pin down less obvious rules. 39 bytes cannot hold the 8-byte header and the 32-byte
  // checksum. The "no sentinel" row edits the bytes after sealing, so the checksum is what rejects
  // it. A repeated chunk counts as a duplicate even when both copies are empty. The OBJS sum 1 +
  // 4294967295 must be formed in more than 32 bits, or it would wrap to 0 and look in range.
  const struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "empty manifest"},
      {"39 bytes", std::string(39, 'M'), "binary manifest too short (39 bytes)"},
      {"flipped bit", flipped, "manifest checksum mismatch"},
      {"magic", mvcctest::Encode(bad_magic), "invalid manifest; missing magic number in header"},
      {"version", mvcctest::Encode(bad_version), "unsupported manifest version 2"},
      {"width 0", mvcctest::Encode(width0), "manifest PATH record width must be between 0 and 128"},
      {"width 129", mvcctest::Encode(width129), "manifest PATH record width must be between 0 and 128"},
      {"hash algorithm", mvcctest::Encode(algo3), "unsupported hash algorithm 3"},
      {"short TOC", mvcctest::Encode(many_chunks), "manifest too short for 9-chunk TOC (80 bytes)"},
      {"no chunk", mvcctest::Encode(no_sentinel), "there must be at least one chunk besides the null terminator"},
      {"no sentinel",
       mvcctest::Encode(withPaths({"a"}, {{0x41424344, "tail"}})).replace(8 + 12 * 2, 4, "ABCD"),
       "manifest checksum mismatch"},
      {"end past checksum", rawOffsets(body_start, body_start + 5, "abcd"),
       "chunk 0 has out-of-bounds offsets [32, 37)"},
      {"end before start", rawOffsets(body_start + 2, body_start, "abcd"),
       "chunk 0 has out-of-bounds offsets [34, 32)"},
      {"offset beyond the file", rawOffsets(uint64_t(1) << 63, body_start, "abcd"),
       "chunk 0 has out-of-bounds offsets [9223372036854775808, 32)"},
      {"second REFS", mvcctest::Encode(withPaths({"a"}, {{mvcctest::kREFS, ""}, {mvcctest::kREFS, ""}})),
       "multiple REFS chunks found"},
      {"second PATH", mvcctest::Encode(withPaths({"a"}, {{mvcctest::kPATH, ""}})), "multiple PATH chunks found"},
      {"second OBJS",
       mvcctest::Encode(withPaths({"a"}, {{mvcctest::kOBJS, mvcctest::Objs(0, 1)}, {mvcctest::kOBJS, ""}})),
       "multiple OBJS chunks found"},
      {"no PATH", mvcctest::Encode(Layout{.chunks = {{mvcctest::kREFS, ""}}}), "no PATH chunks found"},
      {"PATH size", mvcctest::Encode(uneven), "PATH chunk size 17 not divisible by width 16"},
      {"record without NUL", mvcctest::Encode(not_nul), "PATH record 1 is not NUL-terminated"},
      {"dot dot", mvcctest::Encode(withPaths({"refs/../x"})), "manifest contains invalid path \"refs/../x\""},
      {"empty path", mvcctest::Encode(withPaths({"a", ""})), "manifest contains invalid path \"\""},
      {"OBJS size", mvcctest::Encode(withPaths({"a"}, {{mvcctest::kOBJS, "1234"}})),
       "OBJS chunk has unexpected size 4 (want 8)"},
      {"OBJS range", mvcctest::Encode(withPaths({"a", "b", "c", "d"}, {{mvcctest::kOBJS, mvcctest::Objs(2, 3)}})),
       "OBJS range [2, 5) out of bounds (have 4 paths)"},
      {"OBJS range wrapping 32 bits",
       mvcctest::Encode(withPaths({"a"}, {{mvcctest::kOBJS, mvcctest::Objs(1, 0xffffffff)}})),
       "OBJS range [1, 4294967296) out of bounds (have 1 paths)"},
      {"REFS size", mvcctest::Encode(withPaths({"a"}, {{mvcctest::kREFS, "123"}})),
       "REFS chunk size 3 not divisible by 4"},
      {"REFS index", mvcctest::Encode(withPaths({"a", "b"}, {{mvcctest::kREFS, mvcctest::Refs({1, 2})}})),
       "REFS index 2 out of bounds (have 2 paths)"},
  };
  for (const auto& c : cases) {
    Result<Manifest> m = ParseManifest(c.data);
    // Stops at the first input that is accepted, because there is no error to read from a
    // successful result.
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
}

TEST(ParseManifestTest, ChecksTheTerminatorOfAnIntactFile) {
  // The terminator's ID, made non-zero before sealing.
  std::string body = mvcctest::Encode(withPaths({"a"}));
  // Drops the 32-byte checksum so that the edited bytes can be sealed anew; with the old one the
  // parser would stop at the mismatch and never look at the terminator.
  body.resize(body.size() - 32);
  // Byte 23 is the last byte of the terminator's ID: 8 for the header, 12 for the PATH entry, then
  // 3 into the next entry.
  body[8 + 12 + 3] = 'Z';
  Result<Manifest> m = ParseManifest(mvcctest::Seal(body));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "expected zero sentinel in TOC");
}

TEST(ParseManifestTest, ParsesWellFormedManifests) {
  // Only a PATH chunk: no objects, no reference tables.
  Result<Manifest> m = ParseManifest(mvcctest::Encode(withPaths({"tables/0001.ref", "objects/p.idx"})));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Paths, (std::vector<std::string>{"tables/0001.ref", "objects/p.idx"}));
  EXPECT_EQ(m->HashAlgo, 1);
  EXPECT_TRUE(m->ObjPaths().empty());
  EXPECT_TRUE(m->RefPaths().empty());
  EXPECT_EQ(m->ObjRange(), (std::pair<uint32_t, uint32_t>{0, 0}));

  // OBJS over the middle, REFS naming one table twice, a chunk of an
  // unknown ID and an empty one skipped; SHA-256.
  Layout full = withPaths({"a", "b", "c", "d", "e"}, {{mvcctest::kOBJS, mvcctest::Objs(2, 3)},
                                                     {0x58595a5a, "skipped"},
                                                     {0, ""},
                                                     {mvcctest::kREFS, mvcctest::Refs({1, 0, 1})}});
  full.hashAlgo = 2;
  // The chunk with ID 0 stands in the middle of the table, and REFS after it must still be read:
  // the terminator is known by its position after the counted chunks, not by the first zero ID.
  m = ParseManifest(mvcctest::Encode(full));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->HashAlgo, 2);
  // Start 2 and count 3 select the indexes 2, 3 and 4.
  EXPECT_EQ(std::vector<std::string>(m->ObjPaths().begin(), m->ObjPaths().end()),
            (std::vector<std::string>{"c", "d", "e"}));
  // The indexes 1, 0, 1 come back in stored order with the repetition kept, which matters to
  // readers that let later tables override earlier ones.
  EXPECT_EQ(m->RefPaths(), (std::vector<std::string>{"b", "a", "b"}));

  // A chunk may end right at the checksum.
  m = ParseManifest(rawOffsets(8 + 2 * 12, 8 + 2 * 12 + 4, std::string("abc\0", 4)));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Paths, std::vector<std::string>{"abc"});

  // The widest records: a 127-byte path; an empty PATH chunk.
  Layout wide = withPaths({});
  wide.pathWidth = 128;
  // 127 bytes and the required NUL fill a record of 128 exactly.
  const std::string long_path(127, 'p');
  wide.chunks[0].body = mvcctest::PathRecords({long_path}, 128);
  m = ParseManifest(mvcctest::Encode(wide));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Paths, std::vector<std::string>{long_path});
  // A PATH chunk has to be present but may hold no records.
  m = ParseManifest(mvcctest::Encode(withPaths({})));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->Paths.empty());
}

TEST(ParseManifestTest, PaddingAfterTheNulIsNotInspected) {
  std::string record = "refs";
  record.push_back('\0');
  record += "PADDING/../X";
  // The record is 4 + 1 + 12 = 17 bytes here, so this cuts off the final X and adds no filler.
  // What follows the NUL is "PADDING/../", whose capitals and ".." would be refused in a path.
  record.resize(16, '!');
  Result<Manifest> m = ParseManifest(mvcctest::Encode(Layout{.pathWidth = 16, .chunks = {{mvcctest::kPATH, record}}}));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Paths, std::vector<std::string>{"refs"});
}

TEST(ManifestPathTest, AcceptsOnlyPathsThatStayInside) {
  // Dots are ordinary characters here, even alone; it is ".." as a component that is refused
  // below.
  for (const char* ok : {"a", "tables/0001.ref", "x.y.z", "0/1/2", "."}) EXPECT_TRUE(isValidManifestPath(ok)) << ok;
  for (const char* bad : {"", "Tables/1", "a-b", "a_b", "a//b", "a/../b", "..", "/a", "a/", "caf\xc3\xa9", "a b",
                          "a\\b"}) {
    EXPECT_FALSE(isValidManifestPath(bad)) << bad;
  }
}

TEST(ManifestPathTest, FansNamesOut) {
  EXPECT_EQ(fanoutRelPath("manifests", "abcdef").value(), "manifests/ab/cdef");
  // A name of exactly two characters has nothing left for a second level, so the prefix itself is
  // the last component.
  EXPECT_EQ(fanoutRelPath("manifests", "ab").value(), "manifests/ab");
  Result<std::string> short_name = fanoutRelPath("manifests", "a");
  ASSERT_FALSE(short_name.has_value());
  EXPECT_EQ(short_name.error().Message(), "manifests name \"a\" is shorter than the 2-character fanout prefix");

  const std::string sha1(40, 'a'), sha256(64, '0');
  EXPECT_EQ(manifestRelPath(sha1).value(), "manifests/aa/" + sha1.substr(2));
  EXPECT_EQ(manifestRelPath(sha256).value(), "manifests/00/" + sha256.substr(2));
  // The first fails on its capitals and the next two on length. The last two are 40 characters
  // long, so only a check of the characters can refuse them before they become part of a path.
  for (const std::string& bad : {std::string(40, 'A'), std::string(41, 'a'), std::string(39, 'a'),
                                 "../" + std::string(37, 'a'), std::string(38, 'a') + "/."}) {
    Result<std::string> rel = manifestRelPath(bad);
    ASSERT_FALSE(rel.has_value()) << bad;
    EXPECT_EQ(rel.error().Message(), "invalid manifest hash \"" + bad + "\"");
  }
}

// Notes each visit as "<kind> <name> <path>" in call order, and can be told to fail at a chosen
// visit.
class recordingVisitor final : public ArtifactVisitor {
 public:
  Error OnObject(const Context&, const Artifact& a) override { return visit("object " + a.Name + " " + a.Path); }
  Error OnReference(const Context&, const Artifact& a) override { return visit("ref " + a.Name + " " + a.Path); }

  std::vector<std::string> seen;
  // Counts from one; the default is a number of visits that no test reaches, so by default nothing
  // fails.
  size_t failAt = SIZE_MAX;

 private:
  Error visit(std::string what) {
    seen.push_back(std::move(what));
    // The visit is recorded before this comparison, so a failing one is included in seen.
    return seen.size() == failAt ? NewError("visitor failed") : Error();
  }
};

TEST(ManifestWalkTest, VisitsTablesThenObjects) {
  // The fourth path is in neither the refs nor the object range [2, 3), so the walk must pass over
  // it.
  Result<Manifest> m = ParseManifest(mvcctest::EncodeVersion({
      .paths = {"t1", "t2", "o1", "unlisted"},
      .refs = {0, 1},
      .objStart = 2,
      .objCount = 1,
  }));
  ASSERT_TRUE(m.has_value()) << m.error().Message();

  recordingVisitor all;
  ASSERT_FALSE(m->walk(Context(), "/repo/mvcc", all));
  EXPECT_EQ(all.seen, (std::vector<std::string>{"ref t1 /repo/mvcc/t1", "ref t2 /repo/mvcc/t2",
                                                "object o1 /repo/mvcc/o1"}));

  recordingVisitor failing;
  // Fails on t2. The walk has to stop there, leaving two entries and never reaching o1.
  failing.failAt = 2;
  Error err = m->walk(Context(), "/repo/mvcc", failing);
  EXPECT_EQ(err.Message(), "visit ref: visitor failed");
  EXPECT_EQ(failing.seen.size(), 2u);

  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the walk begins, so the context must be checked ahead of the first visit and
  // the visitor is not called at all.
  cancel();
  recordingVisitor none;
  err = m->walk(ctx, "/repo/mvcc", none);
  // The "visit ref: " prefix must wrap the cause rather than replace it, so that callers can still
  // recognise a cancellation.
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(err.Message(), "visit ref: context canceled");
  EXPECT_TRUE(none.seen.empty());
}

}  // namespace
}  // namespace ostrel::mvcc
