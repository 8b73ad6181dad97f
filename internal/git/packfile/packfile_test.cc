// Packs made by plain Git, read back and compared with what Git says of
// them; and the same files damaged in the ways the reader must survive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/object_id.h"
#include "internal/git/packfile/bitmap.h"
#include "internal/git/packfile/index.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"

namespace ostrel::packfile {
namespace {

using ::testing::HasSubstr;

// The Git of the packed build "prev", which the search path finds too.
std::string RunGit(std::vector<std::string> args) { return testhelper::RunGitOf("prev", std::move(args)); }
using testhelper::Lines;

// The tool runs the `git` of the search path: the packed build's here.
class PackfileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The built Git comes first and so wins the lookup, while the rest of the old path stays
    // usable by the child processes.
    const std::string path = testhelper::GitBuildDir("prev") + "/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
};
// Initialising this constant registers the environment before the tests run; GoogleTest then owns
// the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PackfileEnvironment);

// A repository of a few branches, a tag and a deep history, repacked into
// one pack with a bitmap; the path of its index.
std::string MakePack(const testhelper::TempDir& dir, const std::string& format, bool hashCache) {
  const std::string repo = dir.Join("repo-" + format + (hashCache ? "-hc" : ""));
  RunGit({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + format, repo});
  std::string script;
  for (int c = 0; c < 30; ++c) {
    // Commits 0 to 19 go to main and 20 to 29 to side, with marks 1 to 30 and dates one second
    // apart. The message is the two bytes "c" and newline, as "data 2" says.
    script += Sprintf("commit refs/heads/%s\nmark :%d\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n",
                      c < 20 ? "main" : "side", c + 1, 1700000000 + c);
    // Only the first commit of side names a parent, mark 17 (commit 16); the later ones follow
    // their branch's tip. In the fast-import format this line has to stand between the message and
    // the file changes.
    if (c == 20) script += "from :17\n";
    // The number in the text makes 30 different blobs of 8 bytes. The paths repeat every 21
    // commits, so commit 21 on side writes d0/f0.txt again with new contents.
    script += Sprintf("M 100644 inline d%d/f%d.txt\ndata 8\nfile %03d\n", c % 3, c % 7, c);
  }
  // A tagger and a message make this an annotated tag, so the pack holds a tag object beside
  // commits, trees and blobs, and all four labels occur.
  script += "tag v1\nfrom refs/heads/main\ntagger T <t@example.com> 1700000100 +0000\ndata 3\nv1\n";
  EXPECT_FALSE(testhelper::FastImport(repo, script));
  // The options put all objects in one pack, drop what that makes redundant and write the bitmap.
  // With a single pack, the first ".idx" found below is the right one.
  RunGit({"-C", repo, "-c", Sprintf("pack.writeBitmapHashCache=%t", hashCache), "repack", "-adb", "-q"});
  for (const auto& e : std::filesystem::directory_iterator(repo + "/objects/pack")) {
    if (e.path().extension() == ".idx") return e.path().string();
  }
  ADD_FAILURE() << "no index in " << repo;
  return "";
}

// What `git verify-pack -v` says: "<oid> <type>\t<offset>" per object, in
// offset order.
std::vector<std::string> VerifyPack(const std::string& idx, const std::string& format) {
  std::vector<std::pair<uint64_t, std::string>> objects;
  for (const std::string& line : Lines(RunGit({"verify-pack", "-v", "--object-format=" + format, idx}))) {
    std::istringstream in(line);
    std::string oid, type;
    uint64_t size, packed, offset;
    // Skips the summary lines, where a word stands in place of a number: "non delta: 30 objects"
    // fails at "objects". The depth and base that follow a delta's offset are left unread.
    if (!(in >> oid >> type >> size >> packed >> offset)) continue;
    if (type != "commit" && type != "tree" && type != "blob" && type != "tag") continue;
    // The offset leads the pair so that sorting is numeric; as text, 1000 would come before 12.
    // The string has the layout of Object::String, so the two can be compared directly.
    objects.emplace_back(offset, Sprintf("%s %s\t%d", oid, type, offset));
  }
  std::sort(objects.begin(), objects.end());
  std::vector<std::string> out;
  for (auto& [offset, text] : objects) out.push_back(text);
  return out;
}

// The parameter tells whether the bitmap is written with a hash cache.
class PackfileTest : public ::testing::TestWithParam<bool> {};

TEST_P(PackfileTest, ReadsWhatGitWrote) {
  testhelper::TempDir dir;
  const std::string idxPath = MakePack(dir, "sha1", GetParam());
  auto idx = ReadIndex(log::Logger(), idxPath);
  ASSERT_TRUE(idx) << idx.error().Message();
  // Must come before the loop over PackfileOrder: nothing here calls BuildPackfileOrder, so the
  // loop relies on labelling to have filled it.
  ASSERT_FALSE(idx->LabelObjectTypes()) << "labels";
  std::vector<std::string> listed;
  for (const auto& o : idx->PackfileOrder) listed.push_back(o->String());
  EXPECT_EQ(listed, VerifyPack(idxPath, "sha1"));

  // Every bitmapped commit's set is what Git finds reachable with it.
  const std::string repo = std::filesystem::path(idxPath).parent_path().parent_path().parent_path().string();
  // Without a bitmapped commit the loop below would check nothing and still pass.
  ASSERT_GT(idx->Bitmap->NumBitmapCommits(), 0u);
  for (size_t i = 0; i < idx->Bitmap->NumBitmapCommits(); ++i) {
    auto c = idx->Bitmap->BitmapCommit(i);
    ASSERT_TRUE(c) << c.error().Message();
    std::set<std::string> reachable;
    ASSERT_FALSE((*c)->bitmap.Scan([&](uint32_t pos) -> Error {
      // A bit's position counts objects in pack order, not index order, so it is looked up in
      // PackfileOrder; at() throws if the position is past the pack.
      reachable.insert(idx->PackfileOrder.at(pos)->OID);
      return Error();
    }));
    std::set<std::string> want;
    for (const std::string& line :
         Lines(RunGit({"-C", repo, "rev-list", "--objects", "--use-bitmap-index", (*c)->OID}))) {
      // Keeps the ID and drops a path printed after it. On a line without a space, find gives npos
      // and substr keeps the whole line.
      want.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(reachable, want) << (*c)->OID;
  }
  // The count itself is the first index out of range.
  EXPECT_EQ(idx->Bitmap->BitmapCommit(idx->Bitmap->NumBitmapCommits()).error().Message(),
            Sprintf("bitmap commit index %d out of range", idx->Bitmap->NumBitmapCommits()));
  // Labelling twice finds the labels there.
  EXPECT_THAT(idx->LabelObjectTypes().Message(), HasSubstr("type already set for object "));
}

INSTANTIATE_TEST_SUITE_P(HashCache, PackfileTest, ::testing::Bool());

TEST(PackfileSHA256Test, IndexReadsAndBitmapIsRefused) {
  testhelper::TempDir dir;
  const std::string idxPath = MakePack(dir, "sha256", true);
  auto idx = ReadIndex(log::Logger(), idxPath);
  ASSERT_TRUE(idx) << idx.error().Message();
  idx->BuildPackfileOrder();
  std::vector<std::string> oids, want;
  for (const auto& o : idx->PackfileOrder) oids.push_back(o->OID + " " + std::to_string(o->Offset));
  for (const std::string& line : VerifyPack(idxPath, "sha256")) {
    // Takes the 64 digits of the ID and the offset after the tab, leaving out the type: types come
    // from the bitmap, which is refused for this pack.
    want.push_back(line.substr(0, 64) + " " + line.substr(line.find('\t') + 1));
  }
  EXPECT_EQ(oids, want);
  EXPECT_THAT(idx->LoadBitmap().Message(), HasSubstr("unexpected pack ID in bitmap header: "));
  // A failed load must leave no half-read bitmap behind.
  EXPECT_EQ(idx->Bitmap, nullptr);
}

TEST(ReadIndexTest, PathsAndPairs) {
  testhelper::TempDir dir;
  const std::string idxPath = MakePack(dir, "sha1", true);
  const std::string name = std::filesystem::path(idxPath).filename().string();
  const std::string pack = idxPath.substr(0, idxPath.size() - 4) + ".pack";
  struct Case {
    std::string path, err;
  };
  std::string upper = name;
  // Changes just the 40 digits after "pack-", so the case of the ID is the reason for the refusal.
  std::transform(upper.begin() + 5, upper.begin() + 45, upper.begin() + 5, ::toupper);
  // A name without a directory, a wrong extension and upper-case digits: all three fail the
  // pattern before any file is opened, so the third path need not exist.
  const std::vector<Case> cases = {
      {name, Sprintf("invalid idx filename: %q", name)},
      {pack, Sprintf("invalid idx filename: %q", pack)},
      {dir.Join(upper), Sprintf("invalid idx filename: %q", dir.Join(upper))},
  };
  for (const Case& c : cases) {
    auto idx = ReadIndex(log::Logger(), c.path);
    ASSERT_FALSE(idx) << c.path;
    EXPECT_EQ(idx.error().Message(), c.err);
  }
  // The same name behind "./" is a path.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(idxPath).parent_path());
  auto idx = ReadIndex(log::Logger(), "./" + name);
  // The working directory belongs to the whole process, so it is put back before the result is
  // looked at.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(idx) << idx.error().Message();

  // A pack of version 3.
  std::string bytes = testhelper::ReadFile(pack);
  // Byte 7 is the lowest byte of the big-endian version after "PACK". The trailer is unchanged and
  // still matches the ID, so the signature check is what refuses the pack.
  bytes[7] = 3;
  // Git leaves its pack files read-only, so they need write permission before they are
  // overwritten.
  std::filesystem::permissions(pack, std::filesystem::perms::owner_all);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next read.
  std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
  idx = ReadIndex(log::Logger(), idxPath);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().Message(), R"(unexpected pack signature "PACK\x00\x00\x00\x03")");
}

TEST(ParseIndexTest, Lines) {
  struct Case {
    std::string name, text, err;
    size_t objects;
  };
  // The last number is how many objects reach the callback before parsing ends. The over-long line
  // has 70,000 digits, above the 64 KiB the parser gives its scanner, so it fails before its
  // offset is parsed.
  const std::vector<Case> cases = {
      {"two objects", "12 aaaa (0000)\n500 bbbb (1111)\n", "", 2},
      {"last line without newline", "12 aaaa (0000)", "", 1},
      {"no CRC", "12 aaaa\n", R"(unable to parse show-index line: "12 aaaa")", 0},
      {"bad offset", "x aaaa (0)\n", R"(strconv.ParseUint: parsing "x": invalid syntax)", 0},
      {"negative offset", "-1 aaaa (0)\n", R"(strconv.ParseUint: parsing "-1": invalid syntax)", 0},
      {"over-long line", std::string(70000, '1') + " a (0)\n", "bufio.Scanner: token too long", 0},
  };
  for (const Case& c : cases) {
    StringReader r(c.text);
    std::vector<Object> got;
    Error err = ParseIndex(r, [&](Object o) {
      got.push_back(std::move(o));
      return Error();
    });
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_EQ(got.size(), c.objects) << c.name;
  }
}

TEST(IndexTest, PackfileOrder) {
  Index idx;
  for (uint64_t offset : {500, 12, 90}) idx.Objects.push_back(std::make_shared<Object>(Object{"x", TUnknown, offset}));
  idx.BuildPackfileOrder();
  ASSERT_EQ(idx.PackfileOrder.size(), 3u);
  EXPECT_EQ(idx.PackfileOrder[0]->Offset, 12u);
  EXPECT_EQ(idx.PackfileOrder[2]->Offset, 500u);
  // Offset 12 is second in Objects and first in PackfileOrder; a label set through one must show
  // through the other.
  idx.PackfileOrder[0]->Type = TBlob;
  EXPECT_EQ(idx.Objects[1]->String(), "x blob\t12");
  idx.BuildPackfileOrder();
  EXPECT_EQ(idx.PackfileOrder[0]->Offset, 12u);
}

// EWAH sets as bytes: bits, words, the words, the last run-length word's
// position.
std::string EWAH(uint32_t bits, const std::vector<uint64_t>& words) {
  // The numbers are written high byte first. A set of two words takes 4 + 4 + 16 + 4 = 28 bytes,
  // an empty one 12.
  std::string out;
  auto put32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  };
  put32(bits);
  put32(static_cast<uint32_t>(words.size()));
  for (uint64_t w : words) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>(w >> (8 * i));
  }
  put32(0);
  return out;
}

// Bit 0 is the value of the run, the next 32 bits its length in 64-bit words, and the top 31 bits
// the number of literal words that follow. RLW(true, 1, 1) is 1 + 2 + 2^33.
uint64_t RLW(bool ones, uint64_t run, uint64_t literals) { return (ones ? 1 : 0) | run << 1 | literals << 33; }

TEST(EWAHTest, Decoding) {
  struct Case {
    std::string name, bytes;
    std::vector<uint32_t> positions;
    std::string err;
  };
  // In the first case a run of one word sets bits 0 to 63 and the literal 3 sets 64 and 65, hence
  // 66 positions. 70 bits take two words: a zero run of 100 is accepted, as it sets nothing, but a
  // run of ones of 3 is an error. In the last case 640 bits would have room for five literals, but
  // just one is stored.
  const std::vector<Case> cases = {
      {"ones run and a literal", EWAH(70, {RLW(true, 1, 1), 3}), [] {
         std::vector<uint32_t> p;
         for (uint32_t i = 0; i < 66; ++i) p.push_back(i);
         return p;
       }(),
       ""},
      {"zero run past the end", EWAH(70, {RLW(false, 100, 0)}), {}, ""},
      {"bits beyond the count are not reported", EWAH(3, {RLW(false, 0, 1), 0xff}), {0, 1, 2}, ""},
      {"ones run past the end", EWAH(70, {RLW(true, 3, 0)}), {}, "bitmap run of ones past its 70 bits"},
      {"literal past the end", EWAH(64, {RLW(false, 1, 1), 1}), {}, "bitmap literal words past its 64 bits"},
      {"literals past the stored words", EWAH(640, {RLW(false, 0, 5), 1}), {},
       "bitmap literal words past its 2 stored words"},
  };
  for (const Case& c : cases) {
    StringReader r(c.bytes);
    auto b = ReadEWAH(r);
    // The malformed sets must be read without error too; their faults are found by Unpack.
    ASSERT_TRUE(b) << c.name;
    Error err = b->Unpack();
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    if (err) continue;
    std::vector<uint32_t> got;
    EXPECT_FALSE(b->Scan([&](uint32_t p) {
      got.push_back(p);
      return Error();
    }));
    EXPECT_EQ(got, c.positions) << c.name;
  }
}

TEST(EWAHTest, Bounds) {
  struct Case {
    std::string name, bytes, err;
    uint64_t maxBytes;
  };
  const auto header = [](uint32_t bits, uint32_t words) {
    std::string out;
    for (uint32_t v : {bits, words}) {
      for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    }
    return out;
  };
  // The word limit is where the size reaches 2^31 bytes: 268435456 words of 8 bytes are exactly
  // that, one word fewer passes and then runs out of input. UINT64_MAX takes the file's size out
  // of play; in the last case 1000 words need 8000 bytes of an allowed 100.
  const std::vector<Case> cases = {
      {"2^31 bits", header(2147483648u, 0), "too many bits in bitmap: 2147483648", UINT64_MAX},
      {"2^31 words", header(0, 2147483648u), "too many words in bitmap: 2147483648", UINT64_MAX},
      {"268435456 words", header(0, 268435456), "bitmap of 268435456 words too large to hold", UINT64_MAX},
      {"268435455 words pass that check", header(0, 268435455), "unexpected EOF", UINT64_MAX},
      {"more words than the file has", header(64, 1000), "bitmap of 1000 words runs past the end of the file", 100},
  };
  for (const Case& c : cases) {
    // The 16 zero bytes let a read of the words begin and then fall short, which gives "unexpected
    // EOF" and not a plain EOF.
    StringReader r(c.bytes + std::string(16, '\0'));
    auto b = ReadEWAH(r, c.maxBytes);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Message(), c.err) << c.name;
  }
}

// Damaged bitmaps of a real pack: each is written over the pack's own with
// a fresh trailer (unless the damage is to the trailer) and must fail to
// load, never crash.
TEST(LoadBitmapTest, DamagedFiles) {
  testhelper::TempDir dir;
  const std::string idxPath = MakePack(dir, "sha1", true);
  const std::string bitmapPath = idxPath.substr(0, idxPath.size() - 4) + ".bitmap";
  const std::string original = testhelper::ReadFile(bitmapPath);
  // Drops the SHA-1 trailer of 20 bytes, which covers everything before it.
  const std::string body = original.substr(0, original.size() - 20);
  auto sha1 = [](std::string_view data) {
    auto h = git::ObjectHashSHA1.Hash();
    h->Write(data);
    return h->Sum();
  };
  // With a matching trailer the load can't fail on the checksum, so each case meets the check it
  // is meant for.
  auto withTrailer = [&](std::string b) { return b + sha1(b); };
  auto withFlags = [&](uint16_t flags) {
    std::string b = body;
    // The flags are bytes 6 and 7, high byte first. The error prints them in hexadecimal, so 17 is
    // reported as 11.
    b[6] = static_cast<char>(flags >> 8);
    b[7] = static_cast<char>(flags);
    return withTrailer(b);
  };
  std::string lastChanged = original;
  lastChanged.back() ^= 1;
  // A header counting 2^32-1 entries, four empty type sets and 20 bytes.
  std::string countAll = body.substr(0, 32) + EWAH(0, {}) + EWAH(0, {}) + EWAH(0, {}) + EWAH(0, {});
  // The header takes 32 bytes and four empty sets 48, so 20 zero bytes fill up to 100. Bytes 8 to
  // 11 are the entry count, set to 2^32-1 below.
  countAll += std::string(100 - countAll.size(), '\0');
  for (int i = 8; i < 12; ++i) countAll[i] = '\xff';
  // The first commit entry, after the four type sets, XORed with an entry
  // before it or naming an object past the pack's.
  size_t entry = 32;
  for (int set = 0; set < 4; ++set) {
    // The word count of a set is 4 bytes in. Each set is 8 bytes of counts, 8 per word and 4 at
    // the end, so one of 2 words moves entry on by 28; after four sets it is at the first commit
    // entry.
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + entry + 4);
    entry += 8 + 8 * (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]) + 4;
  }
  std::string xorBefore = body;
  // The byte after the 4-byte object position says how many entries back the XOR partner is; the
  // first entry has none before it.
  xorBefore[entry + 4] = 1;
  std::string hugeBits = body;  // the commits' type set
  // Makes the set's bit count 2^31-1, just under the limit on any set, so it must be refused by
  // comparison with the pack's object count.
  hugeBits[32] = '\x7f';
  for (int i = 33; i < 36; ++i) hugeBits[i] = '\xff';
  std::string pastObjects = body;
  // Four bytes of 0x7f make object position 2139062143.
  for (int i = 0; i < 4; ++i) pastObjects[entry + i] = '\x7f';

  struct Case {
    std::string name, file, err;
  };
  const std::vector<Case> cases = {
      {"flags 17", withFlags(17), "invalid flags 11"},
      {"flags 4", withFlags(4), "invalid flags 4"},
      {"a byte added", withTrailer(body + "x"), "expected EOF, got more data before the trailer"},
      {"last byte changed", lastChanged,
       Sprintf("expected EOF, got hashfile checksum mismatch: expected %x got %x", lastChanged.substr(body.size()),
               sha1(body))},
      {"2^32-1 entries in 100 bytes", withTrailer(countAll), "bitmap counts 4294967295 commits, more than its file can hold"},
      {"XOR before the first entry", withTrailer(xorBefore), "bitmap commit 0 is XORed with one 1 before the first"},
      {"object past the pack", withTrailer(pastObjects), "bitmap commit 0 names object 2139062143 of a pack of "},
      {"a set of 2^31-1 bits", withTrailer(hugeBits), "bitmap of 2147483647 bits for a pack of "},
      {"too short", "BITM", "not enough bytes to yield trailer"},
      {"signature", withTrailer("BITX" + body.substr(4)), R"(unexpected signature "BITX\x00\x01")"},
  };
  std::filesystem::permissions(bitmapPath, std::filesystem::perms::owner_all);
  for (const Case& c : cases) {
    std::ofstream(bitmapPath, std::ios::binary | std::ios::trunc) << c.file;
    // The index is read anew for each case because an Index loads its bitmap once. This must
    // succeed whatever the damage, since reading the index does not open the bitmap.
    auto idx = ReadIndex(log::Logger(), idxPath);
    ASSERT_TRUE(idx) << idx.error().Message();
    Error err = idx->LoadBitmap();
    // Only the start is compared, as some messages go on with the pack's object count.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err)) << c.name;
    EXPECT_EQ(idx->Bitmap, nullptr) << c.name;
  }
  // Flags 5 (with the hash cache) are the pack's own and load.
  std::ofstream(bitmapPath, std::ios::binary | std::ios::trunc) << withFlags(5);
  auto idx = ReadIndex(log::Logger(), idxPath);
  ASSERT_TRUE(idx);
  EXPECT_FALSE(idx->LoadBitmap());
}

}  // namespace
}  // namespace ostrel::packfile
