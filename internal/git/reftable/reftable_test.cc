/*
 * Checks ParseTable against tables built byte by byte and against tables that Git itself writes.
 * Header and Footer serialise a Fields value and Table joins them around filler, so a case can
 * spoil one part and keep the rest valid, CRC included. The Git test creates one repository per
 * object format, takes the expected update-index ranges from the table file names and compares
 * them with what the parser reads.
 */
#include "internal/git/reftable/reftable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <sstream>

#include "internal/base/os.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::reftable {
namespace {

// Goes from the most significant of the n low bytes down, so 4096 in 3 bytes becomes 00 10 00;
// higher bits of v are dropped.
void PutBigEndian(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The defaults describe a valid version 1 table, so a case names only the fields it changes.
struct Fields {
  std::string magic = "REFT";
  uint8_t version = 1;
  uint32_t block_size = 4096;
  uint64_t min = 1;
  uint64_t max = 2;
  std::string hash_id;  // version 2 only
};

// Checks nothing, so that bad headers can be built: hash_id is appended whatever the version, and
// version 2 with an empty one gives just the 24 shared bytes.
std::string Header(const Fields& f) {
  std::string h = f.magic;
  h.push_back(static_cast<char>(f.version));
  PutBigEndian(h, f.block_size, 3);
  PutBigEndian(h, f.min, 8);
  PutBigEndian(h, f.max, 8);
  h += f.hash_id;
  return h;
}

// A footer for the header `f` (which may differ from the file's own), with
// a correct CRC.
std::string Footer(const Fields& f) {
  std::string footer = Header(f);
  // The parser stores these offsets without interpreting them, so arbitrary distinct values will
  // do.
  for (uint64_t offset : {0x11, 0x22, 0x33, 0x44, 0x55}) PutBigEndian(footer, offset, 8);
  const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(footer.data()), static_cast<uInt>(footer.size()));
  PutBigEndian(footer, crc, 4);
  return footer;
}

// A table: header, some block bytes, footer.
std::string Table(const Fields& header, const Fields& footer) {
  // With version 1 fields this is 24 + 100 + 68 = 192 bytes, and the footer starts at 124.
  return Header(header) + std::string(100, 'r') + Footer(footer);
}
std::string Table(const Fields& f) { return Table(f, f); }

TEST(ParseTableTest, Synthetic) {
  Fields v2{.version = 2, .min = 7, .max = 9, .hash_id = "s256"};
  Fields v2_sha2 = v2;
  v2_sha2.hash_id = "sha2";
  Fields other_magic{.magic = "RFET"};
  Fields v3{.version = 3};
  Fields other_max{.max = 3};

  // The 20th byte from the end is the first of the fourth offset: the CRC takes the last 4 bytes
  // and the fifth offset the 8 before them. The header copy still parses, so it is left to the
  // checksum to notice.
  std::string bad_crc = Table(Fields{});
  bad_crc[bad_crc.size() - 20] ^= 1;  // one byte of the footer's offsets
  std::string appended = Table(Fields{}) + "x";

  // "footer only" parses because a footer begins with a header copy: in a file of 68 bytes, the
  // start and the place 68 bytes before the end are the same. "version 3" has to fail in
  // parseHeader, before FooterSize would throw.
  const struct {
    std::string name;
    std::string content;
    std::string err;  // "" when it parses
  } cases[] = {
      {"version 1", Table(Fields{}), ""},
      {"version 2", Table(v2), ""},
      {"version 2 sha1", Table(Fields{.version = 2, .hash_id = "sha1"}), ""},
      {"footer only", Footer(Fields{}), ""},
      {"hash id sha2", Table(v2_sha2), R"(parse header: unsupported hash id: "sha2")"},
      {"other magic", Table(other_magic), R"(parse header: unexpected magic bytes: "RFET")"},
      {"binary magic", std::string("\x00\xffZZ", 4) + Table(Fields{}).substr(4),
       R"(parse header: unexpected magic bytes: "\x00\xffZZ")"},
      {"version 3", Table(v3), "parse header: unsupported version: 3"},
      {"changed offset", bad_crc, "parse footer: checksum mismatch"},
      // The footer is then read one byte late.
      {"appended byte", appended, R"(parse footer: parse header: unexpected magic bytes: "EFT\x01")"},
      {"footer of other table", Table(Fields{}, other_max), "footer doesn't match header"},
      {"empty", "", "parse header: reading header: EOF"},
      {"short header", "REFT\x01", "parse header: reading header: unexpected EOF"},
      {"version 2 without hash id", Header(Fields{.version = 2}), "parse header: read hash id: EOF"},
      {"shorter than its footer", Header(Fields{}) + "x", ""},  // the seek fails: checked below
  };
  testhelper::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content);
    auto table = ParseTable(path);
    // Handled before the general branches because its empty err would otherwise mean success. The
    // file has 25 bytes, so 68 back from the end would be position -43, which lseek refuses. The
    // error is built with the temporary path, so only the start of the message is compared.
    if (c.name == "shorter than its footer") {
      ASSERT_FALSE(table.has_value());
      EXPECT_TRUE(table.error().Message().starts_with("seek footer: ")) << table.error().Message();
      ASSERT_NE(As<SyscallError>(table.error()), nullptr);
      EXPECT_EQ(As<SyscallError>(table.error())->errnum(), EINVAL);
      continue;
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error().Message();
    // Byte 4 of the content is the version, right after the magic.
    EXPECT_EQ((*table)->footerOffset(), c.content.size() - FooterSize(c.content[4]));
    EXPECT_EQ((*table)->blockSize(), 4096u);
    EXPECT_FALSE((*table)->Close());
  }

  // Unequal values that differ from the defaults show that each index is read from its own field.
  auto t = ParseTable(dir.Write("v2", Table(v2)));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->MinUpdateIndex(), 7u);
  EXPECT_EQ((*t)->MaxUpdateIndex(), 9u);

  auto missing = ParseTable(dir.Join("gone.ref"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open: ")) << missing.error().Message();
  ASSERT_NE(As<SyscallError>(missing.error()), nullptr);
  EXPECT_EQ(As<SyscallError>(missing.error())->errnum(), ENOENT);

  // A FIFO or a directory in a table's place is refused without reading
  // (or waiting on) it.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.ref").c_str(), 0644), 0);
  dir.Mkdir("dir.ref");
  // Nothing opens the FIFO for writing, so a blocking open would hang here. A directory does open
  // read-only, and it is the file type check that refuses it.
  for (const std::string name : {"fifo.ref", "dir.ref"}) {
    auto other = ParseTable(dir.Join(name));
    ASSERT_FALSE(other.has_value()) << name;
    EXPECT_EQ(other.error().Message(), "open: \"" + dir.Join(name) + "\" is not a regular file");
  }
}

TEST(ParseTableTest, HeaderAndFooterSizes) {
  EXPECT_EQ(HeaderSize(1), 24u);
  EXPECT_EQ(HeaderSize(2), 28u);
  EXPECT_EQ(FooterSize(1), 68u);
  EXPECT_EQ(FooterSize(2), 72u);
  EXPECT_THROW(HeaderSize(3), std::logic_error);
}

// The tables of a repository whose references Git keeps in reftable files,
// with their update-index ranges as Git names them.
struct GitTable {
  std::string path;
  uint64_t min;
  uint64_t max;
};

std::vector<GitTable> WriteTables(const std::string& repo, const std::string& object_format) {
  const std::string git = testhelper::GitPath();
  EXPECT_TRUE(testhelper::Run({git, "init", "--quiet", "--bare", "--ref-format=reftable",
                               "--object-format=" + object_format, repo}));
  // Empty input makes an empty tree, which is enough for a commit in a bare repository. The
  // command prints the ID with a newline, which the substr call below cuts off; the commit's ID is
  // treated the same way.
  auto tree = testhelper::Run({git, "-C", repo, "hash-object", "-t", "tree", "-w", "/dev/null"});
  EXPECT_TRUE(tree.has_value());
  // Name and email are passed along so that the commit does not depend on the machine's Git
  // configuration.
  auto commit = testhelper::Run(
      {git, "-C", repo, "-c", "user.name=a", "-c", "user.email=b", "commit-tree", "-m", "x", tree->substr(0, tree->size() - 1)});
  EXPECT_TRUE(commit.has_value());
  // One large table, then a small one that auto-compaction leaves alone.
  const std::string oid = commit->substr(0, commit->size() - 1);
  // A single update-ref process applies the 200 creations in one transaction, so they land in one
  // table.
  EXPECT_TRUE(testhelper::Run({"/bin/sh", "-c",
                               "for i in $(seq 200); do echo \"create refs/heads/b$i " + oid + "\"; done | \"" + git +
                                   "\" -C \"" + repo + "\" update-ref --stdin"}));
  EXPECT_TRUE(testhelper::Run({git, "-C", repo, "update-ref", "refs/heads/main", oid}));
  auto list = os::ReadFile(repo + "/reftable/tables.list");
  EXPECT_TRUE(list.has_value());
  std::vector<GitTable> tables;
  std::istringstream lines(list.value_or(""));
  // The first number's twelve hex digits fill positions 2 to 13 and "-0x" takes 14 to 16, so the
  // second number starts at 17.
  for (std::string name; std::getline(lines, name);) {
    // "0x<min>-0x<max>-<random>.ref"
    tables.push_back({repo + "/reftable/" + name, std::stoull(name.substr(2, 12), nullptr, 16),
                      std::stoull(name.substr(17, 12), nullptr, 16)});
  }
  return tables;
}

TEST(ParseTableTest, TablesWrittenByGit) {
  testhelper::TempDir dir;
  for (const std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    auto tables = WriteTables(dir.Join(format), format);
    ASSERT_GE(tables.size(), 2u);
    // A range must start right after the previous one ends, which also shows that the file names
    // were cut at the right places.
    for (size_t i = 1; i < tables.size(); ++i) EXPECT_EQ(tables[i].min, tables[i - 1].max + 1);
    for (const GitTable& want : tables) {
      auto table = ParseTable(want.path);
      ASSERT_TRUE(table.has_value()) << want.path << ": " << table.error().Message();
      EXPECT_EQ((*table)->MinUpdateIndex(), want.min);
      EXPECT_EQ((*table)->MaxUpdateIndex(), want.max);
      EXPECT_EQ((*table)->blockSize(), 4096u);
      auto content = os::ReadFile(want.path);
      // Git uses version 2 for SHA-256 because version 1 has no place for a hash ID, so the two
      // formats cover both header layouts.
      const version v = format == "sha1" ? 1 : 2;
      EXPECT_EQ(static_cast<uint8_t>((*content)[4]), v);
      EXPECT_EQ((*table)->footerOffset(), content->size() - FooterSize(v));
      EXPECT_FALSE((*table)->Close());
    }
  }
}

}  // namespace
}  // namespace ostrel::reftable
