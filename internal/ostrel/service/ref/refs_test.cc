// The parsers of the listings: the full-commit records of the branch
// iterator and ListRefs' cursor.
#include "internal/ostrel/service/ref/refs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/base64.h"

namespace ostrel::ref {
namespace {

// Hands a fixed string to the record reader and then reports ErrEOF. One Read gives as much as the
// buffer takes, so a text longer than the buffer arrives in pieces.
class stringReader final : public Reader {
 public:
  explicit stringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return std::unexpected(ErrEOF);
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// One record as Git prints it with the iterator's format.
std::string record(const std::string& name, const std::string& raw) {
  // Position 8 is the object's size in decimal and must match raw, since the reader takes that
  // many bytes. The NUL after raw belongs to the format; the newline is the one Git puts after
  // each ref.
  std::string out;
  const std::string fields[] = {name, "oid", "A", "subject", "<a@x>", "1700000000", "+0100", "C",
                                std::to_string(raw.size()), "<c@x>", "1700000001", "-0200", "tree", "p1 p2"};
  for (const std::string& f : fields) out += f + '\0';
  return out + raw + '\0' + '\n';
}

TEST(CommitRecordReader, ReadsRecordsWhateverTheirObjectHolds) {
  // The object holds NUL bytes and NUL-newline pairs: its size decides.
  static const char kRaw[] = "tree t\ngpgsig -----BEGIN SSH SIGNATURE-----\n x\n\nmsg\0\n\0\nend";
  // The length is given because a string built from the pointer alone would stop at the first NUL;
  // the 1 taken off is the literal's own terminator.
  const std::string raw(kRaw, sizeof(kRaw) - 1);
  stringReader r(record("refs/heads/a", raw) + record("refs/heads/b", "tree t\n\nm\n"));
  commitRecordReader reader(r);
  std::vector<std::string> fields;
  ASSERT_FALSE(reader.Next(fields));
  EXPECT_EQ(fields[0], "refs/heads/a");
  EXPECT_EQ(fields[kRawField], raw);
  Result<Branch> branch = buildBranch(fields);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->target_commit().signature_type(), SSH);
  // The 10 bytes are "msg", NUL, newline, NUL, newline and "end": the body runs to the end of the
  // object, past the bytes that look like a record's end.
  EXPECT_EQ(branch->target_commit().body(), std::string("msg\0\n\0\nend", 10));
  EXPECT_EQ(branch->target_commit().author().email(), "a@x");
  EXPECT_EQ(branch->target_commit().committer().timezone(), "-0200");
  EXPECT_EQ(branch->target_commit().parent_ids_size(), 2);

  ASSERT_FALSE(reader.Next(fields));
  EXPECT_EQ(fields[0], "refs/heads/b");
  EXPECT_TRUE(Is(reader.Next(fields), ErrEOF));
}

TEST(CommitRecordReader, OutputEndingInsideARecordIsAnError) {
  const std::string whole = record("refs/heads/a", "tree t\n\nm\n");
  // Cutting starts at 1 because empty output is a proper end. The last cut drops just the final
  // newline, and even that must not pass for ErrEOF.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    stringReader r(whole.substr(0, cut));
    commitRecordReader reader(r);
    std::vector<std::string> fields;
    Error err = reader.Next(fields);
    ASSERT_TRUE(err) << cut;
    EXPECT_FALSE(Is(err, ErrEOF)) << cut;
  }
  // In the first text the 13 NULs end fields 0 to 12, so the size in field 8 is empty. In the
  // second, the byte at size minus 2 is the NUL after the object, replaced by "!".
  struct Case {
    std::string text;
    std::string message;
  } bad[] = {
      {std::string(13, '\0') + "x" + std::string(1, '\0') + "rest",
       "malformed for-each-ref record: object size \"\""},
      {record("refs/heads/a", "xy").replace(record("refs/heads/a", "xy").size() - 2, 1, "!"),
       "malformed for-each-ref record: no end after the object"},
  };
  for (const Case& c : bad) {
    stringReader r(c.text);
    commitRecordReader reader(r);
    std::vector<std::string> fields;
    Error err = reader.Next(fields);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(ListRefsPageToken, RoundTripsEveryName) {
  for (const std::string name : {"refs/heads/main", "refs/tags/<&>", "refs/heads/\xff\xfe", "refs/heads/é"}) {
    EXPECT_EQ(decodeListRefsPageToken(encodeListRefsPageToken(name)), name);
  }
  EXPECT_EQ(*base64::Decode(encodeListRefsPageToken("refs/heads/main")), "{\"ref_name\":\"refs/heads/main\"}");
  // The byte 0xff is not UTF-8, so the JSON name holds the replacement character and the base64
  // field keeps the true 12 bytes.
  EXPECT_EQ(*base64::Decode(encodeListRefsPageToken("refs/heads/\xff")),
            "{\"ref_name\":\"refs/heads/\\ufffd\",\"ref_name_base64\":\"cmVmcy9oZWFkcy//\"}");

  // A token that yields no usable name comes back unchanged. Keys match in any case, and an
  // undecodable "ref_name_base64" falls back to "ref_name".
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"refs/heads/main", "refs/heads/main"},
      {base64::Encode("{\"REF_NAME\":\"refs/heads/x\",\"other\":1}"), "refs/heads/x"},
      {base64::Encode("{\"ref_name\":\"\"}"), base64::Encode("{\"ref_name\":\"\"}")},
      {base64::Encode("{\"ref_name\":5}"), base64::Encode("{\"ref_name\":5}")},
      {base64::Encode("[\"refs/heads/x\"]"), base64::Encode("[\"refs/heads/x\"]")},
      {base64::Encode("{\"ref_name\":\"a\",\"ref_name_base64\":\"!!\"}"), "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeListRefsPageToken(c.token), c.want) << c.token;
}

TEST(TailBuffer, KeepsTheLastBytes) {
  // Ten bytes against a limit of 8 drop "01"; a single write of 11 bytes keeps just its own last
  // 8.
  tailBuffer tail(8);
  ASSERT_FALSE(tail.Write("0123"));
  ASSERT_FALSE(tail.Write("456789"));
  EXPECT_EQ(tail.String(), "23456789");
  ASSERT_FALSE(tail.Write("abcdefghijk"));
  EXPECT_EQ(tail.String(), "defghijk");
}

}  // namespace
}  // namespace ostrel::ref
