/*
 * Checks how commit and tag objects are parsed, first from text held in memory and then from
 * objects of real repositories. The in-memory tests wrap a string in StringObject, which may
 * announce a size other than the string's length, and compare the parsed fields, the signatures
 * and the signed payload with expected values. The repository tests run once for each hash format.
 * Within one such test the calls share the reader that the fixture opened, so a call that leaves
 * part of its reply unread disturbs the next. The dirty checks look for exactly that, also after
 * calls that are meant to fail.
 */
#include "internal/git/catfile/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/git/catfile/process_reader.h"
#include "internal/git/catfile/testrepo_test.h"
#include "internal/git/signature.h"

namespace ostrel::catfile {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// An object of any claimed size over fixed content.
class StringObject final : public ObjectInfo, public git::Object {
 public:
  // A negative size stands for the true length of content. The base class is initialized before
  // the member, so the length is taken while content still holds its text, before it is moved into
  // r_.
  StringObject(std::string content, int64_t size = -1, std::string type = "commit")
      : ObjectInfo(git::ObjectID("0123456789abcdef0123456789abcdef01234567"), std::move(type),
                   size < 0 ? static_cast<int64_t>(content.size()) : size, "sha1"),
        r_(std::move(content)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  // A failed copy reports 0 bytes, even if some had already reached the writer.
  std::pair<int64_t, Error> WriteTo(Writer& w) override {
    Result<int64_t> n = Copy(w, r_);
    return n ? std::pair<int64_t, Error>(*n, Error()) : std::pair<int64_t, Error>(0, n.error());
  }

 private:
  StringReader r_;
};

// Four complete header lines without the blank line that ends a header. A case appends more
// headers directly, or a newline and then a message.
const std::string kHeader =
    "tree 1111111111111111111111111111111111111111\n"
    "parent 2222222222222222222222222222222222222222\n"
    "author Jane Doe <jane@example.com> 1600000000 +0100\n"
    "committer John Roe <john@example.com> 1600000100 -0230\n";

// Uses a new object and a new parser on each call, so no state passes from one case to the next. A
// size of -1 announces the real length.
Result<Commit> parseCommit(std::string content, int64_t size = -1) {
  StringObject object(std::move(content), size);
  return NewParser().ParseCommit(object);
}

// Shows what repeated headers do: the second tree line replaces the first, while the parent lines
// add up in their order.
TEST(ParseCommitTest, HeadersAndMessage) {
  Result<Commit> commit = parseCommit(
      "tree 1111111111111111111111111111111111111111\n"
      "tree 3333333333333333333333333333333333333333\n"
      "parent 2222222222222222222222222222222222222222\n"
      "parent 4444444444444444444444444444444444444444\n"
      "author Jane Doe <jane@example.com> 1600000000 +0100\n"
      "committer John Roe <john@example.com> 1600000100 -0230\n"
      "encoding ISO-8859-1\n"
      "headerwithoutspace\n"
      "\n"
      "Subject line\r\n\nBody.\n");
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  const GitCommit& c = commit->GitCommit;
  EXPECT_EQ(c.id(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(c.tree_id(), "3333333333333333333333333333333333333333");
  EXPECT_THAT(c.parent_ids(),
              ElementsAre("2222222222222222222222222222222222222222", "4444444444444444444444444444444444444444"));
  EXPECT_EQ(c.author().name(), "Jane Doe");
  EXPECT_EQ(c.author().email(), "jane@example.com");
  EXPECT_EQ(c.author().date().seconds(), 1600000000);
  EXPECT_EQ(c.author().timezone(), "+0100");
  EXPECT_EQ(c.committer().timezone(), "-0230");
  EXPECT_EQ(c.encoding(), "ISO-8859-1");
  // The subject stops before the carriage return of its line, whereas the body keeps the message
  // byte for byte.
  EXPECT_EQ(c.subject(), "Subject line");
  EXPECT_EQ(c.body(), "Subject line\r\n\nBody.\n");
  // The subject line is 12 bytes plus 2 for its line end, the empty line is 1 and the last line is
  // 6, which makes 21.
  EXPECT_EQ(c.body_size(), 21);
  EXPECT_EQ(c.signature_type(), NONE);
  EXPECT_TRUE(commit->SignatureData.Signatures.empty());
  // The header line without a space is no part of the payload.
  EXPECT_EQ(commit->SignatureData.Payload.find("headerwithoutspace"), std::string::npos);
  EXPECT_THAT(commit->SignatureData.Payload, ::testing::EndsWith("encoding ISO-8859-1\n\nSubject line\r\n\nBody.\n"));
}

// A signature header starts on the gpgsig line and goes on over the lines that begin with a space.
// That one space is taken off each of them, so the line holding nothing else becomes an empty line
// inside the signature, and the newline after the last line is dropped. The payload is the object
// with those header lines cut out.
TEST(ParseCommitTest, Signatures) {
  const struct {
    const char* name;
    std::string object;
    SignatureType type;
    std::vector<std::string> signatures;
    std::string payload;
  } cases[] = {
      {"one PGP signature",
       kHeader + "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\nmessage\n", PGP,
       {"-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----"}, kHeader + "\nmessage\n"},
      {"a SHA-1 and a SHA-256 signature",
       kHeader + "gpgsig -----BEGIN SSH SIGNATURE-----\n one\ngpgsig-sha256 -----BEGIN PGP SIGNATURE-----\n two\n\nm\n",
       SSH, {"-----BEGIN SSH SIGNATURE-----\none", "-----BEGIN PGP SIGNATURE-----\ntwo"}, kHeader + "\nm\n"},
      {"headers after a signature are kept but not read",
       kHeader + "gpgsig -----BEGIN SIGNED MESSAGE-----\n x\nmergetag object 5555\n type commit\nencoding X\n\nm\n", X509,
       {"-----BEGIN SIGNED MESSAGE-----\nx"}, kHeader + "mergetag object 5555\n type commit\nencoding X\n\nm\n"},
      {"an unknown kind", kHeader + "gpgsig something else\n\n", NONE, {"something else"}, kHeader + "\n"},
  };
  for (const auto& c : cases) {
    Result<Commit> commit = parseCommit(c.object);
    ASSERT_TRUE(commit.has_value()) << c.name << ": " << commit.error().Message();
    // With two signatures the first one decides the type: SSH followed by PGP gives SSH. Text of
    // an unknown kind gives NONE, yet it is still collected and still cut from the payload.
    EXPECT_EQ(commit->GitCommit.signature_type(), c.type) << c.name;
    EXPECT_EQ(commit->SignatureData.Signatures, c.signatures) << c.name;
    EXPECT_EQ(commit->SignatureData.Payload, c.payload) << c.name;
    // This holds for the third case too, although its object has an encoding line: that line comes
    // after the signature, where headers go into the payload without setting fields.
    EXPECT_TRUE(commit->GitCommit.encoding().empty()) << c.name;
  }
}

// The commit's body is cut to 10240 bytes, but body_size tells the full length and the payload
// keeps the whole message. A signature could not be checked over a shortened payload.
TEST(ParseCommitTest, Messages) {
  const std::string large(20000, 'x');
  Result<Commit> commit = parseCommit(kHeader + "\n" + large);
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->GitCommit.body().size(), 10240u);
  EXPECT_EQ(commit->GitCommit.body_size(), 20000);
  EXPECT_EQ(commit->SignatureData.Payload, kHeader + "\n" + large);

  // Without a blank line there is no message; with nothing after it, an
  // empty one.
  for (const std::string& object : {kHeader, kHeader + "\n", kHeader.substr(0, kHeader.size() - 1)}) {
    // The third object also lacks the newline after the committer line. The last header must be
    // read even though the content ends in the middle of its line.
    commit = parseCommit(object);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(commit->GitCommit.subject(), "");
    EXPECT_EQ(commit->GitCommit.body_size(), 0);
    EXPECT_EQ(commit->GitCommit.committer().name(), "John Roe");
  }
}

// The announced size is held against what the content really delivers, in both directions. Too
// little content is an unexpected end, and too much is reported with the number of surplus bytes.
TEST(ParseCommitTest, SizesThatDoNotMatchTheContent) {
  const std::string object = kHeader + "\nmessage\n";
  const int64_t size = static_cast<int64_t>(object.size());
  // The content runs out 5 bytes before the announced end.
  EXPECT_EQ(parseCommit(object, size + 5).error().Message(), "reading commit message: unexpected EOF");
  EXPECT_EQ(parseCommit(object, size - 3).error().Message(),
            Sprintf("commit message exceeds expected length %d by 3 bytes", size - 3));
  // A header longer than the whole announced object, and sizes that no
  // content backs, fail without reading or reserving more.
  EXPECT_EQ(parseCommit(object, 10).error().Message(),
            Sprintf("commit message exceeds expected length 10 by %d bytes", size - 10));
  EXPECT_EQ(parseCommit(object, int64_t{1} << 60).error().Message(), "reading commit message: unexpected EOF");
}

// A message filled again holds nothing of the commit before: every pair
// of these commits parsed one after the other into the same message gives
// what the second alone gives.
TEST(ParseCommitTest, IntoAMessageFilledBefore) {
  // The four objects differ in which fields they set. The first has a second parent, an encoding
  // and a signature; the second has no author, committer or message; the third has an author
  // without a date and a committer without a time zone; the last has a body long enough to be cut.
  // A field left over from one of them therefore shows up after another.
  const std::string objects[] = {
      kHeader + "parent 4444444444444444444444444444444444444444\nencoding ISO-8859-1\n"
                "gpgsig -----BEGIN PGP SIGNATURE-----\n abc\n -----END PGP SIGNATURE-----\n\nSubject\n\nBody\n",
      "tree 1111111111111111111111111111111111111111\n\n",
      "tree 3333333333333333333333333333333333333333\nauthor Jane <j@x>\ncommitter J <k@y> 5\n",
      kHeader + "\n" + std::string(20000, 'y'),
  };
  for (const std::string& first : objects) {
    // Four times four gives 16 pairs, among them each object followed by itself, which would
    // reveal parents that pile up.
    for (const std::string& second : objects) {
      parser p;
      GitCommit commit;
      StringObject a(first);
      // An Error that converts to false means success, so this asserts that the parse worked.
      ASSERT_FALSE(p.ParseCommitInto(a, commit));
      // What callers add after a parse goes too.
      commit.add_trailers()->set_key("Signed-off-by");
      // The parser does not set these fields from the commit text, so they would survive if it
      // reset just the fields it fills.
      commit.mutable_short_stats()->set_additions(3);
      commit.add_referenced_by("refs/heads/main");
      StringObject b(second);
      ASSERT_FALSE(p.ParseCommitInto(b, commit));
      // The reference comes from a new parser and a new message, which cannot hold anything from
      // the first object.
      Result<Commit> alone = parseCommit(second);
      ASSERT_TRUE(alone.has_value());
      // The printed form makes a failure readable; the serialized bytes below must agree as well.
      EXPECT_EQ(commit.DebugString(), alone->GitCommit.DebugString()) << first << "\nthen\n" << second;
      EXPECT_EQ(commit.SerializeAsString(), alone->GitCommit.SerializeAsString());
    }
  }
}

// Splits a line into the name before the opening bracket, the email inside the brackets, and the
// date fields after them. Just one space before the bracket is dropped, so a name followed by two
// spaces keeps one. The time zone is taken when exactly two fields follow the email: with a third
// one, as in "12 +0100 extra", the seconds are read and the zone stays empty.
TEST(ParseCommitAuthorTest, Forms) {
  // In the no-break space case the escape takes exactly four hex digits, so the 12 after it is the
  // date and not part of the character.
  const struct {
    std::string text;
    std::string name, email;
    int64_t seconds;
    std::string timezone;
    bool hasDate;
  } cases[] = {
      {"Jane Doe <jane@example.com> 1600000000 +0100", "Jane Doe", "jane@example.com", 1600000000, "+0100", true},
      {"Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com", 0, "", false},
      {"Jane  <j@x> 12 +0100 extra", "Jane ", "j@x", 12, "", true},
      {"Jane <j@x> 12", "Jane", "j@x", 12, "", true},
      {"Jane <j@x> not-a-date +0000", "Jane", "j@x", git::fallbackTimeValue, "+0000", true},
      {"Jane <unterminated 12 +0100", "Jane", "", 0, "", false},
      {"No Email ", "No Email", "", 0, "", false},
      // White space is Unicode's: a tab, or a no-break space between fields.
      {"Jane <j@x>\t12\t+0100 ", "Jane", "j@x", 12, "+0100", true},
      {"Jane <j@x>\u00a012\u00a0+0100", "Jane", "j@x", 12, "+0100", true},
      {"Jane <j@x> 12 +01\u00e900", "Jane", "j@x", 12, "+01\u00e900", true},
  };
  for (const auto& c : cases) {
    const CommitAuthor author = parseCommitAuthor(c.text);
    EXPECT_EQ(author.name(), c.name) << c.text;
    EXPECT_EQ(author.email(), c.email) << c.text;
    // An unreadable date still counts as a date and gets the fallback value. A missing one leaves
    // the field unset, as does an email whose bracket is not closed.
    EXPECT_EQ(author.has_date(), c.hasDate) << c.text;
    // Reading an unset date gives the default message, whose seconds are 0, so this line also
    // works for the cases without a date.
    EXPECT_EQ(author.date().seconds(), c.seconds) << c.text;
    EXPECT_EQ(author.timezone(), c.timezone) << c.text;
  }
}

// Covers three things: the signature type found while parsing a tag, the split of a tag's content
// into signature and message, and the trimming of long messages.
TEST(TagTest, SignaturesAndMessages) {
  const struct {
    std::string message;
    SignatureType type;
  } cases[] = {
      {"text\n-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n", PGP},
      {"-----BEGIN PGP SIGNATURE-----\nabc\n", NONE},  // at the first byte: no signature
      {"text\n-----BEGIN SSH SIGNATURE-----\nabc\n", SSH},
      {"text\n-----BEGIN SSH SIGNATURE-----\n", NONE},  // its only line ends the content
      {"text\n-----BEGIN", NONE},  // no line to tell the kind by
      {"plain text\n", NONE},
  };
  for (const auto& c : cases) {
    StringObject object("object 1111111111111111111111111111111111111111\ntype commit\ntag v1\n"
                        "tagger Jane <j@x> 12 +0100\n\n" + c.message, -1, "tag");
    // An empty name argument lets the name in the tag's header through.
    auto parsed = NewParser().parseTag(object, "");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    auto& [tag, taggedID, taggedType] = *parsed;
    EXPECT_EQ(tag.signature_type(), c.type) << c.message;
    // Parsing leaves the signature block in the message; it only sets the type. Cutting the block
    // off is the work of ExtractTagSignature, tested further down.
    EXPECT_EQ(tag.message(), c.message);
    EXPECT_EQ(tag.message_size(), static_cast<int64_t>(c.message.size()));
    EXPECT_EQ(tag.name(), "v1");
    EXPECT_EQ(tag.tagger().timezone(), "+0100");
    EXPECT_EQ(taggedID, "1111111111111111111111111111111111111111");
    EXPECT_EQ(taggedType, "commit");
  }

  // A name given wins over the header's; a tag without message ends with
  // its header.
  StringObject bare("object 1111\ntype blob\ntag from-header\n", -1, "tag");
  // The content ends right after the header lines, without a blank line, and the tag is still
  // accepted with a message size of 0.
  auto parsed = NewParser().parseTag(bare, "given");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<0>(*parsed).name(), "given");
  EXPECT_EQ(std::get<0>(*parsed).message_size(), 0);

  // The header and the blank line take 10 bytes and the message 16, so 26 bytes stand against an
  // announced 12, which leaves 14 too many.
  StringObject extra("object 1\n\nmessage and more", 12, "tag");
  EXPECT_EQ(NewParser().ParseTag(extra).error().Message(), "tag message exceeds expected length 12 by 14 bytes");

  // The split is at the last line that opens a known signature block: a
  // quoted or mid-line "-----BEGIN" stays in the message.
  struct {
    std::string content, signature, message;
  } splits[] = {
      {"text\n-----BEGIN PGP SIGNATURE-----\nsig\n", "-----BEGIN PGP SIGNATURE-----\nsig", "text\n"},
      {"text\n-----BEGIN X-----\nsig\n", "", "text\n-----BEGIN X-----\nsig\n"},
      {"see -----BEGIN PGP SIGNATURE-----\n", "", "see -----BEGIN PGP SIGNATURE-----\n"},
      {"q\n-----BEGIN PGP SIGNATURE-----\nquoted\n-----BEGIN SSH SIGNATURE-----\ns\n",
       "-----BEGIN SSH SIGNATURE-----\ns", "q\n-----BEGIN PGP SIGNATURE-----\nquoted\n"},
      {"-----BEGIN PGP SIGNATURE-----\nonly\n", "", "-----BEGIN PGP SIGNATURE-----\nonly\n"},
      {"m\n-----BEGIN SIGNED MESSAGE-----", "-----BEGIN SIGNED MESSAGE-----", "m\n"},
  };
  for (const auto& c : splits) {
    // The newline before the block stays with the message, while the newline that ends the
    // signature is dropped. A block that starts at the first byte is not split off, so its whole
    // content remains the message.
    auto [signature, message] = ExtractTagSignature(c.content);
    EXPECT_EQ(signature, c.signature) << c.content;
    EXPECT_EQ(message, c.message) << c.content;
  }

  // The signature type comes from the block Git would split off.
  StringObject quoting("object 1111\ntype commit\ntag t\n\nquote:\n-----BEGIN SSH SIGNATURE-----\nq\n"
                       "-----BEGIN PGP SIGNATURE-----\nsig\n-----END PGP SIGNATURE-----\n",
                       -1, "tag");
  // Both blocks in this message open a known kind. The last one counts, so the answer is PGP and
  // not the quoted SSH.
  Result<Tag> quoted = NewParser().ParseTag(quoting);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->signature_type(), PGP);

  // The 3 trailing newlines go first, then the size is set, then the text is cut. So 20003 bytes
  // give a size of 20000 and a message of 10240.
  Tag long_tag;
  long_tag.set_message(std::string(20000, 'm') + "\n\n\n");
  TrimTagMessage(long_tag);
  EXPECT_EQ(long_tag.message_size(), 20000);
  EXPECT_EQ(long_tag.message().size(), 10240u);
}

// Opens a repository in the hash format given by the test parameter, with a cat-file process of
// its own for each test.
class ParseRepositoryTest : public testrepo::RepoTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base class sets up first, because the repository and the reader are built on it. A failed
  // assertion here keeps the test body from running, so the bodies may dereference reader_ without
  // a check.
  void SetUp() override {
    RepoTest::SetUp();
    CreateRepo(GetParam());
    // Without a mailmap, names and emails come back as the objects record them. The null counter
    // means that requests are not counted as metrics.
    auto reader = newObjectReader(ctx_, *executor_, nullptr, {WithoutMailmap()});
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    reader_ = *reader;
  }

  // Null until SetUp has succeeded.
  std::shared_ptr<objectReader> reader_;
};

// Each TEST_P below runs twice, so expected IDs must come from repo_ and not be written out, since
// their length depends on the format.
INSTANTIATE_TEST_SUITE_P(Formats, ParseRepositoryTest, ::testing::Values("sha1", "sha256"));

TEST_P(ParseRepositoryTest, SignedCommitVerifiesOverItsPayload) {
  Result<Commit> commit = GetCommit(ctx_, *reader_, git::Revision("v1"));  // peeled to the commit
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  const GitCommit& c = commit->GitCommit;
  EXPECT_EQ(c.id(), repo_.commit);
  EXPECT_EQ(c.tree_id(), repo_.tree);
  EXPECT_THAT(c.parent_ids(), ElementsAre(repo_.firstCommit));
  EXPECT_EQ(c.author().name(), "Jane Doe");
  EXPECT_EQ(c.author().date().seconds(), 1600000100);
  EXPECT_EQ(c.author().timezone(), "+0130");
  EXPECT_EQ(c.subject(), "second");
  EXPECT_EQ(c.signature_type(), SSH);
  ASSERT_EQ(commit->SignatureData.Signatures.size(), 1u);
  EXPECT_THAT(commit->SignatureData.Signatures[0], StartsWith("-----BEGIN SSH SIGNATURE-----\n"));

  // The payload is exactly what was signed: the key's signature checks out.
  const std::string payload = dir_.Write("payload", commit->SignatureData.Payload);
  // The parser drops the newline that ends a signature, so it is put back to close the last line
  // of the file.
  const std::string signature = dir_.Write("signature", commit->SignatureData.Signatures[0] + "\n");
  // A result of 0 means that the shell and the check both succeeded. This mode tests the signature
  // against the data without asking who signed, and "git" is the namespace that Git puts into its
  // SSH signatures. A payload that differed by one byte would fail here.
  EXPECT_EQ(std::system(("ssh-keygen -q -Y check-novalidate -n git -s " + signature + " < " + payload + " > /dev/null")
                            .c_str()),
            0);
  // Content that was not read to its end would still hold the queue's reading state.
  EXPECT_FALSE(cacheableAccess::isDirty(*reader_));
}

TEST_P(ParseRepositoryTest, TrailersAndMessages) {
  Result<GitCommit> commit = GetCommitWithTrailers(ctx_, *executor_, *reader_, git::Revision("HEAD"));
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  ASSERT_EQ(commit->trailers_size(), 1);
  EXPECT_EQ(commit->trailers(0).key(), "Signed-off-by");
  EXPECT_EQ(commit->trailers(0).value(), "Jane Doe <jane@example.com>");

  // The parent commit has no trailers, and none may carry over from the call before.
  Result<GitCommit> first = GetCommitWithTrailers(ctx_, *executor_, *reader_, git::Revision("HEAD~"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->trailers_size(), 0);

  EXPECT_EQ(GetCommitMessage(ctx_, *reader_, git::Revision("HEAD")).value_or(""),
            "second\n\nThe body.\n\nSigned-off-by: Jane Doe <jane@example.com>\n");
  // A missing revision is a reply of its own kind, with a header and no content. The dirty check
  // below shows that the reader stays usable after it.
  EXPECT_NE(As<NotFoundError>(GetCommit(ctx_, *reader_, git::Revision("nope")).error()), nullptr);
  EXPECT_FALSE(cacheableAccess::isDirty(*reader_));
}

// An executor that keeps a weak hold of every process it starts.
class WatchingExecutor final : public gitcmd::RepositoryExecutor {
 public:
  // Keeps a reference without owning it, so the wrapped executor must outlive this one.
  explicit WatchingExecutor(gitcmd::RepositoryExecutor& inner) : inner_(inner) {}

  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override {
    Result<std::shared_ptr<command::Command>> cmd = inner_.Exec(ctx, std::move(c), std::move(opts));
    // The ID is stored next to the weak pointer because it is needed after the command is gone,
    // when it can no longer be asked for it. A strong pointer here would itself keep the command
    // alive and spoil the test.
    if (cmd) started.emplace_back(*cmd, (*cmd)->Pid());
    return cmd;
  }
  // Not recorded: the caller gets no command that it could hold on to.
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override {
    return inner_.ExecAndWait(ctx, std::move(c), std::move(opts));
  }
  Result<std::string> GitVersion(const Context& ctx) override { return inner_.GitVersion(ctx); }
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override { return inner_.ObjectHash(ctx); }
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override { return inner_.ReferenceBackend(ctx); }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return inner_.GetGitAlternateObjectDirectories();
  }
  std::string GetGitObjectDirectory() const override { return inner_.GetGitObjectDirectory(); }
  std::string GetWxProjectPath() const override { return inner_.GetWxProjectPath(); }
  std::string GetWxRepository() const override { return inner_.GetWxRepository(); }
  std::string GetRelativePath() const override { return inner_.GetRelativePath(); }
  std::string GetStorageName() const override { return inner_.GetStorageName(); }

  // Each started process and its ID.
  std::vector<std::pair<std::weak_ptr<command::Command>, int>> started;

 private:
  gitcmd::RepositoryExecutor& inner_;
};

// Whether pid is a child of this process that is not yet reaped (running or
// a zombie).
bool unreapedChild(int pid) {
  // Once a process has been reaped its status file is gone. The stream then fails to open, the
  // loop does not run and the answer is false. If the ID has meanwhile gone to an unrelated
  // process, its parent differs and the answer is false as well.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The 5 characters of "PPid:" are cut off, and stoi skips the white space before the number.
    if (line.starts_with("PPid:")) return std::stoi(line.substr(5)) == ::getpid();
  }
  return false;
}

// Many calls within one request leave no process behind: each `show` is
// reaped and released before its call returns.
TEST_P(ParseRepositoryTest, TrailersLeaveNoProcessBehind) {
  // The reader's own cat-file process was started through *executor_ in SetUp, so it does not
  // appear in this list.
  WatchingExecutor executor(*executor_);
  for (int i = 0; i < 20; ++i) {
    // Alternates between a commit with a trailer and one without, so that both outcomes have to
    // clean up.
    Result<GitCommit> commit = GetCommitWithTrailers(ctx_, executor, *reader_, git::Revision(i % 2 ? "HEAD" : "HEAD~"));
    ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  }
  // One process for each call. The exact count also guards the loop below, which would pass
  // trivially on an empty list.
  ASSERT_EQ(executor.started.size(), 20u);
  for (const auto& [cmd, pid] : executor.started) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(cmd.expired());
    EXPECT_FALSE(unreapedChild(pid));
  }
  // The request is still live at this point, so it was not its end that cleaned up the processes.
  EXPECT_FALSE(ctx_.Done());
}

// Looks up tags by object ID and follows each to what it finally points at. A given name is used
// as it is, and an empty one falls back to the header's.
TEST_P(ParseRepositoryTest, AnnotatedTags) {
  Result<Tag> tag = GetTag(ctx_, *reader_, git::Revision(repo_.tag), "v1");
  ASSERT_TRUE(tag.has_value()) << tag.error().Message();
  EXPECT_EQ(tag->id(), repo_.tag);
  EXPECT_EQ(tag->name(), "v1");
  EXPECT_EQ(tag->message(), "version one\n");
  EXPECT_EQ(tag->tagger().email(), "jane@example.com");
  EXPECT_EQ(tag->target_commit().id(), repo_.commit);
  EXPECT_EQ(tag->signature_type(), NONE);

  // The tagged object is itself a tag, so the target commit is found by going through the inner
  // one.
  Result<Tag> outer = GetTag(ctx_, *reader_, git::Revision(repo_.tagOfTag), "");
  ASSERT_TRUE(outer.has_value()) << outer.error().Message();
  EXPECT_EQ(outer->name(), "v1-outer");
  EXPECT_EQ(outer->target_commit().id(), repo_.commit);

  // A tag of a tree is valid, and it simply has no target commit.
  Result<Tag> ofTree = GetTag(ctx_, *reader_, git::Revision(repo_.tagOfTree), "tree-tag");
  ASSERT_TRUE(ofTree.has_value()) << ofTree.error().Message();
  EXPECT_FALSE(ofTree->has_target_commit());

  Result<Tag> signedTag = GetTag(ctx_, *reader_, git::Revision(repo_.signedTag), "signed");
  ASSERT_TRUE(signedTag.has_value()) << signedTag.error().Message();
  EXPECT_EQ(signedTag->signature_type(), SSH);

  // The reply for a blob also brings its content, which has to be off the stream before the next
  // lookup and the dirty check.
  EXPECT_EQ(GetTag(ctx_, *reader_, git::Revision(repo_.blob), "").error().Message(), "expected tag, got blob");
  EXPECT_NE(As<NotFoundError>(GetTag(ctx_, *reader_, git::Revision("nope"), "").error()), nullptr);
  EXPECT_FALSE(cacheableAccess::isDirty(*reader_));
}

}  // namespace
}  // namespace ostrel::catfile
