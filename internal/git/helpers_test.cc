// Checksums, LFS pointers, signatures, dates and tree entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/git/checksum.h"
#include "internal/git/lfs.h"
#include "internal/git/object_id.h"
#include "internal/git/signature.h"
#include "internal/git/tree_entry.h"
#include "operations.pb.h"

namespace ostrel::git {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Treats Checksum as a black box: the checks below need an operation that is commutative and in
// which a line is its own inverse, as XOR over line digests would be.
TEST(ChecksumTest, Lines) {
  const std::string oid(40, '1');
  const std::string head = oid + " HEAD";
  const std::string main = oid + " refs/heads/main";

  Checksum empty;
  // With nothing added the sum prints as forty zeros, not as the empty text that dropping zero
  // bytes would leave.
  EXPECT_EQ(empty.String(), std::string(40, '0'));

  // One line: the SHA-1 of the line, without leading zero bytes.
  Checksum one;
  one.AddBytes(main);
  // The loop after this cuts two hex digits at a time, one whole byte, so a digest starting with
  // "0a" keeps its first zero.
  std::string digest = ObjectHashSHA1.HashData(main).String();
  while (digest.starts_with("00")) digest.erase(0, 2);
  EXPECT_EQ(one.String(), digest);

  // Order does not matter; a line added twice cancels out; lines outside the
  // counted namespaces are ignored.
  Checksum a, b;
  // Five lines go into a but only three into b, so the later equality also needs refs/heads-old/x
  // and refs/merge-requests/1/head to add nothing; the first of them shares the text refs/heads
  // but lacks the slash after it.
  for (const std::string& line : {head, main, oid + " refs/tags/v1", oid + " refs/heads-old/x", oid + " refs/merge-requests/1/head"}) {
    a.AddBytes(line);
  }
  for (const std::string& line : {oid + " refs/tags/v1", main, head}) b.AddBytes(line);
  EXPECT_EQ(a.String(), b.String());
  b.AddBytes(main);
  b.AddBytes(main);
  EXPECT_EQ(a.String(), b.String());
  // One more of each line brings head and the tag to two additions and main to four; all are even,
  // so the sum must fall back to its zero form.
  b.AddBytes(head);
  b.AddBytes(main);
  b.AddBytes(oid + " refs/tags/v1");
  EXPECT_EQ(b.String(), std::string(40, '0'));

  // "HEAD" anywhere counts.
  Checksum pipelines;
  pipelines.AddBytes(oid + " refs/pipelines/HEAD");
  EXPECT_NE(pipelines.String(), std::string(40, '0'));
}

// The search has no upper bound, but about one SHA-1 digest in 256 starts with a zero byte, and
// the inputs are the same in every run, so it ends early and at the same line each time.
TEST(ChecksumTest, LeadingZeroBytesAreDropped) {
  // Find a line whose digest starts with a zero byte.
  for (int i = 0;; ++i) {
    const std::string line = "refs/heads/" + std::to_string(i);
    const std::string digest = ObjectHashSHA1.HashData(line).String();
    if (!digest.starts_with("00")) continue;
    Checksum c;
    c.AddBytes(line);
    // Clearing the lowest bit rounds the position down to an even one, so only whole bytes go: for
    // "000a..." the first other digit is at 3, the cut is at 2 and "0a..." remains.
    EXPECT_EQ(c.String(), digest.substr(digest.find_first_not_of('0') & ~size_t{1}));
    EXPECT_LT(c.String().size(), 40u);
    break;
  }
}

TEST(LFSPointerTest, Recognition) {
  const std::string oid(64, 'a');
  const std::string version = "version https://git-lfs.github.com/spec/v1\n";
  struct Case {
    std::string content;
    bool pointer;
    int64_t size;
  };
  // Accepted rows show that fields may follow the version in another order and that the last line
  // feed may be missing. Refused ones have a 63-digit or upper-case oid, a size beyond int64_t,
  // below zero or absent, or a version that is not first or is cut short.
  const Case cases[] = {
      {version + "oid sha256:" + oid + "\nsize 12345\n", true, 12345},
      {version + "size 0\next-0-foo sha256:x\noid sha256:" + oid + "\n", true, 0},
      {version + "oid sha256:" + oid + "\nsize 12345", true, 12345},
      {version + "oid sha256:" + oid.substr(1) + "\nsize 1\n", false, -1},
      {version + "oid sha256:" + std::string(64, 'A') + "\nsize 1\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize 99999999999999999999\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize -1\n", false, -1},
      {version + "oid sha256:" + oid + "\n", false, -1},
      {"oid sha256:" + oid + "\nsize 1\n" + version, false, -1},
      {"version https://git-lfs.github.com/spe", false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    LFSPointer p = IsLFSPointer(c.content);
    EXPECT_EQ(p.IsPointer, c.pointer);
    EXPECT_EQ(p.Size, c.size);
    EXPECT_EQ(p.Oid, c.pointer ? oid : "");
  }
}

// DecodeLFSPointer is held to stricter rules than IsLFSPointer: text without its last line feed
// passes there and fails here.
TEST(LFSPointerTest, DecodeWholePointerFile) {
  const std::string oid(64, 'a');
  const std::string version = "version https://git-lfs.github.com/spec/v1\n";
  const std::string ext = "ext-0-foo sha256:" + std::string(64, 'b') + "\n";
  struct Case {
    std::string content;
    bool pointer;
    int64_t size;
  };
  const Case cases[] = {
      {version + "oid sha256:" + oid + "\nsize 12345\n", true, 12345},
      {version + ext + "oid sha256:" + oid + "\nsize 0\n", true, 0},
      // Without its last newline, with a line of an unknown key, with its
      // version anywhere but first, with a key twice, with text after it.
      {version + "oid sha256:" + oid + "\nsize 12345", false, -1},
      {version + "oid sha256:" + oid + "\nsize 1\nzzz 1\n", true, 1},
      {"oid sha256:" + oid + "\n" + version + "size 1\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize 1\nsize 2\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize 1\n\nmore\n", false, -1},
      {version + "oid sha256:" + std::string(64, 'A') + "\nsize 1\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize -1\n", false, -1},
      {version + "oid sha256:" + oid + "\nsize 99999999999999999999\n", false, -1},
      {"version https://git-lfs.github.com/spec/v2\noid sha256:" + oid + "\nsize 1\n", false, -1},
      {version + "ext-x-foo sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    LFSPointer p = DecodeLFSPointer(c.content);
    EXPECT_EQ(p.IsPointer, c.pointer);
    EXPECT_EQ(p.Size, c.size);
    EXPECT_EQ(p.Oid, c.pointer ? oid : "");
  }
  // No content is the empty object's pointer; more than the bound is none.
  EXPECT_EQ(DecodeLFSPointer("").Oid, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The unknown key is no reason to refuse the text, as the row with zzz shows; the 1000 filler
  // characters are.
  EXPECT_FALSE(DecodeLFSPointer(version + "oid sha256:" + oid + "\nsize 1\nx " + std::string(1000, 'y') + "\n")
                   .IsPointer);
}

// The seconds name the instant in UTC and offset only says how it is displayed, so At(0, x) is the
// same instant for every x.
ZonedTime At(int64_t unix_seconds, seconds offset, std::chrono::microseconds fraction = {}) {
  return ZonedTime{std::chrono::sys_time<std::chrono::microseconds>(seconds(unix_seconds)) + fraction, offset};
}

TEST(SignatureTest, NewAndFormat) {
  Signature sig = NewSignature("A <b>\nC", "a\r<x>@y", At(1572776879, hours(1), std::chrono::microseconds(999999)));
  EXPECT_EQ(sig.Name, "A bC");
  EXPECT_EQ(sig.Email, "a\rx@y");
  EXPECT_EQ(sig.When, At(1572776879, hours(1)));
  EXPECT_EQ(FormatSignatureTime(sig.When), "1572776879 +0100");
  EXPECT_EQ(FormatSignatureTime(At(0, -(hours(5) + minutes(30)))), "0 -0530");
  // This is 0.999999 seconds before the epoch. Rounding towards zero would print 0, rounding down
  // gives -1.
  EXPECT_EQ(FormatSignatureTime(At(-1, seconds(0), std::chrono::microseconds(1))), "-1 +0000");
  // Before 1970, the fraction is dropped towards the past.
  EXPECT_EQ(NewSignature("", "", At(-2, seconds(0), std::chrono::microseconds(500000))).When, At(-2, seconds(0)));
}

TEST(SignatureTest, FromRequest) {
  UserCreateTagRequest req;
  req.mutable_timestamp()->set_seconds(1572776879);
  req.mutable_timestamp()->set_nanos(123456789);
  req.mutable_user()->set_name("Jane <J>");
  req.mutable_user()->set_email("jane@example.com");
  // The zone's offset depends on the instant: this timestamp falls in winter time, hence +0100 and
  // not the +0200 of summer.
  req.mutable_user()->set_timezone("Europe/Berlin");
  Result<Signature> sig = SignatureFromRequest(req);
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(sig->Name, "Jane J");
  EXPECT_EQ(sig->Email, "jane@example.com");
  EXPECT_EQ(FormatSignatureTime(sig->When), "1572776879 +0100");

  req.mutable_user()->set_timezone("Asia/Kolkata");
  EXPECT_EQ(FormatSignatureTime(SignatureFromRequest(req)->When), "1572776879 +0530");
  // An empty zone name is accepted and means UTC, unlike an unknown one, which is an error.
  req.mutable_user()->set_timezone("");
  EXPECT_EQ(FormatSignatureTime(SignatureFromRequest(req)->When), "1572776879 +0000");

  req.mutable_user()->set_timezone("Mars/Olympus");
  EXPECT_EQ(SignatureFromRequest(req).error().Message(), "unknown time zone Mars/Olympus");
  req.mutable_user()->set_timezone("../../etc/passwd");
  EXPECT_FALSE(SignatureFromRequest(req).has_value());

  // Without user: empty identity, UTC; without timestamp: now.
  UserCreateTagRequest now;
  // Signature times have whole seconds, so the lower bound is floored as well; with now at 10.7
  // the signature holds 10, which would be less than an unrounded bound.
  const auto before = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  Result<Signature> anonymous = SignatureFromRequest(now);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->Name, "");
  EXPECT_EQ(anonymous->When.Offset, seconds(0));
  EXPECT_GE(anonymous->When.Time, before);
}

TEST(ParseDateSecondsTest, Values) {
  // The largest accepted value is 2^53; one more falls back, as do a minus sign, blanks and digits
  // that are too many for int64_t.
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"1572776879", 1572776879},
      {"+12", 12},
      {"9007199254740992", 9007199254740992},
      {"9007199254740993", fallbackTimeValue},
      {"-1", fallbackTimeValue},
      {"abc", fallbackTimeValue},
      {"", fallbackTimeValue},
      {"12 ", fallbackTimeValue},
      {"+-1", fallbackTimeValue},
      {"99999999999999999999", fallbackTimeValue},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDateSeconds(text), want) << text;
  // The fallback lies far above 2^53, so it cannot be mistaken for a value that was parsed.
  EXPECT_EQ(fallbackTimeValue, INT64_MAX - 62135596800);
}

TEST(TreeEntryTest, Modes) {
  const std::string raw_oid = std::string("\x01\xab", 2) + std::string(18, '\0');
  const std::string hex_oid = "01ab" + std::string(36, '0');
  struct Case {
    std::string mode;
    TreeEntry::EntryType type;
    int32_t value;
  };
  // The mode text is octal, as are the literals beside it: "40000" is 040000, or 16384. A symbolic
  // link (120000) counts as a blob and a submodule (160000) as a commit.
  const Case cases[] = {
      {"100644", TreeEntry::BLOB, 0100644},
      {"100755", TreeEntry::BLOB, 0100755},
      {"40000", TreeEntry::TREE, 040000},
      {"160000", TreeEntry::COMMIT, 0160000},
      {"120000", TreeEntry::BLOB, 0120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Result<TreeEntry> entry = NewTreeEntry("c0ffee", "dir/sub", "file", raw_oid, c.mode);
    ASSERT_TRUE(entry.has_value()) << entry.error().Message();
    EXPECT_EQ(entry->type(), c.type);
    EXPECT_EQ(entry->mode(), c.value);
    EXPECT_EQ(entry->oid(), hex_oid);
    EXPECT_EQ(entry->commit_oid(), "c0ffee");
    EXPECT_EQ(entry->path(), "dir/sub/file");
    EXPECT_EQ(entry->flat_path(), "");
  }
  EXPECT_EQ(NewTreeEntry("c", "", "file", raw_oid, "100644")->path(), "file");
  EXPECT_EQ(NewTreeEntry("c", "a/", "./b", raw_oid, "100644")->path(), "a/b");

  EXPECT_EQ(NewTreeEntry("c", "", "f", raw_oid, "9").error().Message(), R"(parse mode: parsing "9": invalid syntax)");
  EXPECT_EQ(NewTreeEntry("c", "", "f", raw_oid, "").error().Message(), R"(parse mode: parsing "": invalid syntax)");
  // 4 followed by ten octal zeros is 2^32, one past the largest unsigned 32-bit value.
  EXPECT_EQ(NewTreeEntry("c", "", "f", raw_oid, "40000000000").error().Message(),
            R"(parse mode: parsing "40000000000": value out of range)");
  // Octal 17777777777 is 2^31 - 1, the largest int32_t, and must come through unchanged.
  EXPECT_EQ(NewTreeEntry("c", "", "f", raw_oid, "17777777777")->mode(), INT32_MAX);
}

}  // namespace
}  // namespace ostrel::git
