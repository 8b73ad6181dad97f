/*
 * Writes commits and tags into a test repository through its handle, then checks the outcome from
 * up to three sides: the raw object from git cat-file, the message parsed back, and the object
 * directories on disk. Commit tests start from the fixture's base configuration and change a few
 * fields, so the changed fields are what a case is about. Within a test, later steps reuse and
 * overwrite the same configuration and id, so their order matters. The repository tests run once
 * with SHA-1 and once with SHA-256; the test of the tag text needs no repository.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using namespace std::chrono_literals;

// A point in time given in a zone: local wall-clock seconds since the epoch
// and the zone's offset.
git::ZonedTime zoned(int64_t utcSeconds, std::chrono::seconds offset) {
  // The seconds count from the epoch in UTC, and the offset changes only how the instant is
  // written: 1709644029 is 13:07:09 UTC, shown as 14:07:09 at +0100 and as 05:37:09 at -0730.
  return git::ZonedTime{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::seconds(utcSeconds)), offset};
}

class CommitTest : public testrepo::RepoTest {
 protected:
  // Gives a fresh value on each call, with no parents and no reference, so unchanged it describes
  // a root commit. Names and dates are fixed, so two writes of the same configuration in one
  // repository give the same id; a test that needs a distinct commit has to change a field.
  WriteCommitConfig base() const {
    WriteCommitConfig cfg;
    cfg.TreeID = git::ObjectID(tree_);
    cfg.AuthorName = "Ann Author";
    cfg.AuthorEmail = "ann@example.com";
    cfg.CommitterName = "Carl Committer";
    cfg.CommitterEmail = "carl@example.com";
    cfg.AuthorDate = zoned(1709644029, 1h);                // Tue Mar 05 2024 14:07:09 +0100
    // The minus sign covers the whole offset: -7h + 30min would give -0630 instead of -0730.
    cfg.CommitterDate = zoned(1709644029, -(7h + 30min));  // Tue Mar 05 2024 05:37:09 -0730
    cfg.Message = "subject\n";
    return cfg;
  }

  // The raw commit object.
  std::string raw(const git::ObjectID& oid) {
    // Prints the headers, a blank line and the message exactly as stored. A failing command marks
    // the test as failed but still returns an empty string, since an ASSERT cannot be used in a
    // function that returns a value.
    Result<std::string> out = testhelper::Run({testhelper::GitPath(), "-C", path_, "cat-file", "commit", oid.String()});
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }
};

// Commits written and read back through the commit parser: identities,
// dates in their own zones, parents in order and a long message.
TEST_P(CommitTest, WriteCommitRoundTrip) {
  WriteCommitConfig cfg = base();
  // The message grows past 20480 bytes, twice the 10240 bytes of body that a read returns, so the
  // length of body() and body_size() must differ below.
  std::string message = "A subject\n\n";
  while (message.size() < 20 * 1024) message += "A line of the body that goes on for a while. ";
  message += "\n";
  cfg.Message = message;
  // Uses base() and not cfg, which gives a root commit with the short message to serve as the
  // second parent.
  Result<git::ObjectID> root = repo_->WriteCommit(ctx_, base());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // The list is neither sorted nor free of redundancy: parent_ is already an ancestor of commit_.
  // The order must survive as given, since Git treats the first parent specially.
  cfg.Parents = {git::ObjectID(commit_), *root, git::ObjectID(parent_)};
  cfg.Reference = "refs/heads/written";

  Result<git::ObjectID> oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  // An id is 40 hexadecimal digits with SHA-1 and 64 with SHA-256.
  EXPECT_EQ(oid->String().size(), hash().EncodedLen());
  EXPECT_EQ(resolve("refs/heads/written"), oid->String());

  // Reading through the reference instead of the id also shows that the reference names the new
  // commit.
  Result<GitCommit> read = repo_->ReadCommit(ctx_, git::Revision("refs/heads/written"));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->id(), oid->String());
  EXPECT_EQ(read->tree_id(), tree_);
  EXPECT_EQ(std::vector<std::string>(read->parent_ids().begin(), read->parent_ids().end()),
            (std::vector<std::string>{commit_, root->String(), parent_}));
  EXPECT_EQ(read->author().name(), "Ann Author");
  EXPECT_EQ(read->author().email(), "ann@example.com");
  EXPECT_EQ(read->author().date().seconds(), 1709644029);
  EXPECT_EQ(read->author().timezone(), "+0100");
  EXPECT_EQ(read->committer().name(), "Carl Committer");
  EXPECT_EQ(read->committer().date().seconds(), 1709644029);
  EXPECT_EQ(read->committer().timezone(), "-0730");
  EXPECT_EQ(read->subject(), "A subject");
  // The body includes the subject line. Its size is that of the full message, while the text
  // itself is cut to the first 10240 bytes, so a caller can tell from the two that something was
  // left out.
  EXPECT_EQ(read->body_size(), static_cast<int64_t>(message.size()));
  EXPECT_EQ(read->body(), message.substr(0, 10240));
  // The message is stored byte for byte.
  const std::string object = raw(*oid);
  // The first blank line ends the headers. The message has a blank line of its own after the
  // subject, so the search must take the first match.
  EXPECT_EQ(object.substr(object.find("\n\n") + 2), message);

  // A root commit, empty e-mails, a message without a final newline.
  cfg = base();
  cfg.AuthorEmail.clear();
  cfg.CommitterEmail.clear();
  cfg.Message = "no newline";
  oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  // Comparing the whole object shows what was not added as well: no parent line, no newline at the
  // end, and an empty e-mail is kept as "<>".
  EXPECT_EQ(raw(*oid), "tree " + tree_ + "\nauthor Ann Author <> 1709644029 +0100\ncommitter Carl Committer <> 1709644029 -0730\n\nno newline");
}

// Covers two optional inputs. A date may be absent, which differs from the epoch, and an alternate
// object directory decides where the object is stored, provided it passes the checks on its path.
TEST_P(CommitTest, WriteCommitDatesAndDirectories) {
  // Zero dates stamp the time of writing.
  WriteCommitConfig cfg = base();
  cfg.AuthorDate = {};
  cfg.CommitterDate = {};
  // Cut to whole seconds, the resolution of a commit date. The commit may fall in the same second,
  // hence "not less than" below, and the 60 seconds above it leave room for a slow run.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Result<git::ObjectID> oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  Result<GitCommit> read = repo_->ReadCommit(ctx_, oid->Revision());
  ASSERT_TRUE(read.has_value());
  EXPECT_GE(read->author().date().seconds(), before);
  EXPECT_LE(read->committer().date().seconds(), before + 60);

  // The Unix epoch is a date like any other, not the zero time.
  cfg = base();
  // Zero seconds given explicitly must not be taken for the default value used above. The
  // committer's +0200 leaves the stored seconds at 0, since an offset does not move the instant.
  cfg.AuthorDate = zoned(0, 0s);
  cfg.CommitterDate = zoned(0, 2h);
  oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  EXPECT_NE(raw(*oid).find("\nauthor Ann Author <ann@example.com> 0 +0000\ncommitter Carl Committer <carl@example.com> 0 +0200\n"),
            std::string::npos)
      << raw(*oid);

  // A relative directory is refused before anything is created.
  cfg = base();
  cfg.AlternateObjectDir = "relative/objects";
  EXPECT_EQ(repo_->WriteCommit(ctx_, cfg).error().Message(), "alternate object directory must be an absolute path");
  EXPECT_FALSE(std::filesystem::exists(storage_ + "/relative"));

  // It is confined like an object directory a request names: another
  // repository, a directory outside the storage or one that Git would
  // split are refused before anything is created.
  for (const std::string& dir : {filepath::Join(storage_, "other.git/objects"), dir_.Join("elsewhere/objects"),
                                 filepath::Join(path_, "objects/x:" + storage_ + "/other.git/objects")}) {
    // The third path starts inside the repository, but Git reads alternate object directories as a
    // list separated by colons, so it would also name the objects of other.git.
    SCOPED_TRACE(dir);
    cfg.AlternateObjectDir = dir;
    Result<git::ObjectID> refused = repo_->WriteCommit(ctx_, cfg);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(structerr::GRPCCode(refused.error()), codes::InvalidArgument) << refused.error().Message();
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // The loop looks for the full path alone. This looks for its leading part, which a directory
  // creation that stopped halfway would have left behind.
  EXPECT_FALSE(std::filesystem::exists(filepath::Join(path_, "objects/x:" + storage_)));

  // One of the repository's quarantines is made (0700) and receives the
  // object, which the repository itself does not hold.
  const std::string quarantines = filepath::Join(
      storage_, "+ostrel/tmp", storages::QuarantineDirectoryPrefix(&static_cast<const storages::Repository&>(*repo_)));
  // The name so far is a prefix, and the digit completes it: "1" here and "2" further down are two
  // separate quarantines of the same repository.
  cfg.AlternateObjectDir = quarantines + "1/objects";
  oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(cfg.AlternateObjectDir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. 0700 leaves access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The suffix makes Git look the object up. A full hexadecimal id by itself can resolve by its
  // form, whether or not the object exists.
  EXPECT_EQ(resolve(oid->String() + "^{commit}"), "");
  // Git keeps a loose object in a directory named by the first two digits of its id, so an id that
  // starts with "ab" is found under "ab/".
  EXPECT_TRUE(std::filesystem::exists(cfg.AlternateObjectDir + "/" + oid->String().substr(0, 2)));

  // The directory wins over the object directory of a quarantined handle.
  Result<std::shared_ptr<Repo>> quarantined = repo_->Quarantine(ctx_, filepath::Join(path_, "objects/incoming"));
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().Message();
  // The handle's own object directory exists, so the missing two-digit directory at the end shows
  // that the commit went elsewhere.
  ASSERT_EQ(os::MkdirAll(filepath::Join(path_, "objects/incoming"), 0700), Error());
  cfg.AlternateObjectDir = quarantines + "2/objects";
  // The dates are fixed, so without a new message this commit would have the id of the one before.
  cfg.Message = "into the other directory\n";
  oid = (*quarantined)->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  EXPECT_TRUE(std::filesystem::exists(cfg.AlternateObjectDir + "/" + oid->String().substr(0, 2)));
  EXPECT_FALSE(std::filesystem::exists(filepath::Join(path_, "objects/incoming", oid->String().substr(0, 2))));
}

// Goes through failures in the order a write meets them: checks of the configuration, then Git
// refusing the commit, then the update of the reference.
TEST_P(CommitTest, WriteCommitFailures) {
  struct testCase {
    std::string name;
    std::function<void(WriteCommitConfig&)> change;
    Error err;
  };
  // Where a case breaks several rules, the expected error shows which check comes first. The first
  // case lacks the tree and both names and reports the tree; the second lacks both names and
  // reports the author. A name may not be "<>", as these characters enclose the e-mail in a
  // commit's header.
  const std::vector<testCase> cases = {
      {"no tree, no names",
       [](WriteCommitConfig& c) {
         c.TreeID = {};
         c.AuthorName.clear();
         c.CommitterName.clear();
         // A list with one blank entry does not stand in for the missing tree id.
         c.TreeEntries = {TreeEntry{}};
       },
       ErrMissingTree},
      {"no author", [](WriteCommitConfig& c) { c.AuthorName.clear(); c.CommitterName.clear(); }, ErrMissingAuthorName},
      {"no committer", [](WriteCommitConfig& c) { c.CommitterName.clear(); }, ErrMissingCommitterName},
      {"disallowed name", [](WriteCommitConfig& c) { c.AuthorName = "<>"; }, ErrDisallowedCharacters},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case changes its own copy, so no change carries over to the next.
    WriteCommitConfig cfg = base();
    tc.change(cfg);
    Result<git::ObjectID> oid = repo_->WriteCommit(ctx_, cfg);
    ASSERT_FALSE(oid.has_value());
    // Compares with the error value itself, so callers can tell these failures apart without
    // reading the message.
    EXPECT_EQ(oid.error(), tc.err) << oid.error().Message();
  }

  WriteCommitConfig cfg = base();
  // The id has the right length and digits, so it passes as well formed and the failure comes from
  // Git, which does not find the tree. 128 is the status with which Git ends on a fatal error.
  cfg.TreeID = git::ObjectID(std::string(hash().EncodedLen(), '1'));
  Result<git::ObjectID> missingTree = repo_->WriteCommit(ctx_, cfg);
  ASSERT_FALSE(missingTree.has_value());
  EXPECT_TRUE(missingTree.error().Message().starts_with("commit-tree: exit status 128: fatal: ")) << missingTree.error().Message();

  // The reference cannot be updated: the commit is written all the same.
  cfg = base();
  // Git does not allow a component of a reference name to end in ".lock", so the update fails
  // whatever the commit holds.
  cfg.Reference = "refs/heads/main.lock/x";
  Result<git::ObjectID> badRef = repo_->WriteCommit(ctx_, cfg);
  ASSERT_FALSE(badRef.has_value());
  EXPECT_TRUE(badRef.error().Message().starts_with("updating ref: ")) << badRef.error().Message();
  cfg.Reference.clear();
  Result<git::ObjectID> same = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(same.has_value());
  EXPECT_NE(resolve(same->String() + "^{commit}"), "");
}

// The signing table: whether the signing program runs with the configured
// key, and whose committer identity the commit carries.
TEST_P(CommitTest, WriteCommitSigning) {
  // A stand-in at the signing program's path signs what it is given the
  // way Git expects of a gpg program and notes its arguments.
  const std::string args = dir_.Join("signer-args");
  // Write takes a path below the test directory, hence the relative form. The script reads its
  // input to the end, so Git can finish writing the commit to it. Status lines go to standard
  // error and the signature to standard output, and Git accepts the signature only with a
  // SIG_CREATED line among the status lines. Mode 0755 lets the script be run.
  dir_.Write(filepath::Rel(dir_.path(), cfg_.BinaryPath("ostrel-gpg")).value(),
             "#!/bin/sh\necho \"$@\" > " + args + "\ncat > /dev/null\n"
             "printf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 1 8 00 1600000000 0000\\n' >&2\n"
             "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nstand-in\\n-----END PGP SIGNATURE-----\\n'\n",
             0755);
  // The flag travels in the call's metadata. The cases with plain ctx_ do not set it, and signing
  // is then on.
  const Context signingOff = metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-gpg-signing", "false"}));

  struct testCase {
    std::string name;
    Context ctx;
    bool sign;
    std::string configuredName, configuredEmail, key;
    bool signedCommit;
    std::string committer;
  };
  // Identity and key are decided separately once signing is asked for and the flag is on. The
  // configured identity replaces the committer only when both name and e-mail are set, and a
  // signature needs only the key: with an empty e-mail and "KEY" the commit is signed but stays
  // Carl Committer's.
  const std::vector<testCase> cases = {
      {"not asked", ctx_, false, "Config", "config@example.com", "KEY", false, "Carl Committer <carl@example.com>"},
      {"flag off", signingOff, true, "Config", "config@example.com", "KEY", false, "Carl Committer <carl@example.com>"},
      {"identity and key", ctx_, true, "Config", "config@example.com", "KEY", true, "Config <config@example.com>"},
      {"identity only", ctx_, true, "Config", "config@example.com", "", false, "Config <config@example.com>"},
      {"half an identity and a key", ctx_, true, "Config", "", "KEY", true, "Carl Committer <carl@example.com>"},
      {"nothing configured", ctx_, true, "", "", "", false, "Carl Committer <carl@example.com>"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A record left by a signed case would make the next unsigned one look as if the program had
    // run.
    std::filesystem::remove(args);
    WriteCommitConfig cfg = base();
    cfg.Sign = tc.sign;
    cfg.GitConfig.committer_name = tc.configuredName;
    cfg.GitConfig.committer_email = tc.configuredEmail;
    cfg.GitConfig.signing_key = tc.key;
    Result<git::ObjectID> oid = repo_->WriteCommit(tc.ctx, cfg);
    ASSERT_TRUE(oid.has_value()) << oid.error().Message();
    const std::string object = raw(*oid);
    // The newline before and the space after tie the match to a whole identity, up to the
    // timestamp.
    EXPECT_NE(object.find("\ncommitter " + tc.committer + " "), std::string::npos) << object;
    // "gpgsig", or "gpgsig-sha256" in a SHA-256 repository.
    EXPECT_EQ(object.find("\ngpgsig") != std::string::npos, tc.signedCommit) << object;
    EXPECT_EQ(std::filesystem::exists(args), tc.signedCommit);
    if (tc.signedCommit) {
      // Git passes gpg's short options in one word: detached, sign, armored, and the user id that
      // follows, which is the configured key.
      EXPECT_NE(testhelper::ReadFile(args).find("-bsau KEY"), std::string::npos) << testhelper::ReadFile(args);
    }
  }
}

// A missing object is reported by an error value of its own, and trailers are parsed only when the
// caller asks for them.
TEST_P(CommitTest, ReadCommit) {
  Result<GitCommit> missing = repo_->ReadCommit(ctx_, git::Revision("does-not-exist"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrObjectNotFound);

  WriteCommitConfig cfg = base();
  // The trailers form the last paragraph, set off by a blank line; "body" before it is not one of
  // them.
  cfg.Message = "subject\n\nbody\n\nSigned-off-by: Ann <ann@example.com>\nAcked-by: Bob <bob@example.com>\n";
  Result<git::ObjectID> oid = repo_->WriteCommit(ctx_, cfg);
  ASSERT_TRUE(oid.has_value());
  Result<GitCommit> plain = repo_->ReadCommit(ctx_, oid->Revision());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->trailers_size(), 0);
  Result<GitCommit> withTrailers = repo_->ReadCommit(ctx_, oid->Revision(), {WithTrailers()});
  ASSERT_TRUE(withTrailers.has_value()) << withTrailers.error().Message();
  ASSERT_EQ(withTrailers->trailers_size(), 2);
  // Trailers keep the order of the message, so index 1 is the second line of that paragraph.
  EXPECT_EQ(withTrailers->trailers(1).key(), "Acked-by");
  EXPECT_EQ(withTrailers->trailers(1).value(), "Bob <bob@example.com>");
}

TEST_P(CommitTest, IsAncestor) {
  // An unchanged base has no parents, so this commit shares no history with the others.
  WriteCommitConfig unrelated = base();
  Result<git::ObjectID> root = repo_->WriteCommit(ctx_, unrelated);
  ASSERT_TRUE(root.has_value());

  struct testCase {
    std::string parent, child;
    bool want;
  };
  // "Not an ancestor" is a plain false and not an error. The pairs are a parent and its child, the
  // same two reversed, two unrelated commits, and a commit with itself, which Git counts as its
  // own ancestor.
  for (const testCase& tc : std::vector<testCase>{{parent_, commit_, true}, {commit_, parent_, false},
                                                 {root->String(), commit_, false}, {commit_, commit_, true}}) {
    Result<bool> got = repo_->IsAncestor(ctx_, git::Revision(tc.parent), git::Revision(tc.child));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.parent << " " << tc.child;
  }

  // Git names an object it does not have as no valid commit.
  for (const std::string& notACommit : {std::string(hash().EncodedLen(), '1')}) {
    Result<bool> invalid = repo_->IsAncestor(ctx_, git::Revision(notACommit), git::Revision(commit_));
    ASSERT_FALSE(invalid.has_value());
    // The typed error keeps the name as the caller gave it, so a handler need not cut it out of
    // the message.
    const auto* err = As<InvalidCommitError>(invalid.error());
    ASSERT_NE(err, nullptr) << invalid.error().Message();
    EXPECT_EQ(err->Name, notACommit);
    EXPECT_EQ(invalid.error().Message(), "invalid commit: \"" + notACommit + "\"");
  }
  // A tree, and a name that does not resolve at all, fail otherwise.
  Result<bool> tree = repo_->IsAncestor(ctx_, git::Revision(tree_), git::Revision(commit_));
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(tree.error().Message().starts_with("determine ancestry: exit status 128, stderr: \"error: ")) << tree.error().Message();
  Result<bool> unknown = repo_->IsAncestor(ctx_, git::Revision("does-not-exist"), git::Revision(commit_));
  ASSERT_FALSE(unknown.has_value());
  // The standard error text is quoted, so Git's closing newline appears as a backslash and an "n".
  EXPECT_EQ(unknown.error().Message(),
            "determine ancestry: exit status 128, stderr: \"fatal: Not a valid object name does-not-exist\\n\"");

  // A name that starts with a dash could be read as an option. It is refused before Git runs, so
  // the message has no exit status and the standard error is empty.
  Result<bool> dashed = repo_->IsAncestor(ctx_, git::Revision("-x"), git::Revision(commit_));
  ASSERT_FALSE(dashed.has_value());
  EXPECT_TRUE(dashed.error().Message().starts_with("determine ancestry: positional arg \"-x\" cannot start with dash"))
      << dashed.error().Message();
  EXPECT_TRUE(dashed.error().Message().ends_with(", stderr: \"\""));
}

TEST(FormatTagTest, Text) {
  const git::Signature tagger{"Tess Tagger", "tess@example.com", zoned(1709644029, -5h)};
  const git::ObjectID oid(std::string(40, 'a'));
  // With an empty message the text still ends in two newlines: one closes the tagger line, the
  // other is the blank line that ends the headers.
  Result<std::string> tag = FormatTag(oid, "commit", "v1.0", "", tagger);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "object " + oid.String() + "\ntype commit\ntag v1.0\ntagger Tess Tagger <tess@example.com> 1709644029 -0500\n\n");

  Result<std::string> broken = FormatTag(oid, "commit", "v1\n0", "message", tagger);
  ASSERT_FALSE(broken.has_value());
  const auto* err = As<FormatTagError>(broken.error());
  ASSERT_NE(err, nullptr);
  // The newline in the name splits the tag line in two: object, type, "tag v1", "0" and tagger
  // make 5 lines where 4 are due. A name thus cannot bring in a header of its own.
  EXPECT_EQ(err->actualLines, 5);
  EXPECT_EQ(broken.error().Message(), "should have 4 tag header lines, got 5");

  // The zero time stands for now.
  Result<std::string> now = FormatTag(oid, "commit", "v", "m", git::Signature{"T", "t@example.com", {}});
  ASSERT_TRUE(now.has_value());
  // The current time cannot be known beforehand, so the check is that the epoch was not written.
  // The space before the 0 keeps a time that merely ends in 0 from matching.
  EXPECT_EQ(now->find(" 0 +0000\n"), std::string::npos) << *now;
  // The epoch itself is kept.
  Result<std::string> epoch = FormatTag(oid, "commit", "v", "m", git::Signature{"T", "t@example.com", zoned(0, 0s)});
  ASSERT_TRUE(epoch.has_value());
  EXPECT_NE(epoch->find("tagger T <t@example.com> 0 +0000\n"), std::string::npos) << *epoch;
}

TEST_P(CommitTest, WriteTag) {
  std::string message = "Release notes\n\n";
  while (message.size() < 20 * 1024) message += "Another line of the release notes. ";
  message += "\n";
  // 5 hours and 45 minutes west of UTC, written -0545, so the minutes of a zone are covered too.
  const git::Signature tagger{"Tess Tagger", "tess@example.com", zoned(1709644029, -(5h + 45min))};
  Result<git::ObjectID> oid = repo_->WriteTag(ctx_, git::ObjectID(commit_), "commit", "v1.0", message, tagger);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();

  // Stored byte for byte, and read back by the tag parser.
  Result<std::string> raw = testhelper::Run({testhelper::GitPath(), "-C", path_, "cat-file", "tag", oid->String()});
  ASSERT_TRUE(raw.has_value());
  // The object must equal the formatter's own text, which ties WriteTag to the format checked in
  // the test above.
  EXPECT_EQ(*raw, FormatTag(git::ObjectID(commit_), "commit", "v1.0", message, tagger).value());
  auto lent = cache_->ObjectReader(ctx_, *repo_);
  ASSERT_TRUE(lent.has_value());
  Result<Tag> tag = catfile::GetTag(ctx_, *lent->first, oid->Revision(), "v1.0");
  // Gives the borrowed reader back before the assertion, since a failing ASSERT leaves the test at
  // once and would skip this call.
  lent->second();
  ASSERT_TRUE(tag.has_value()) << tag.error().Message();
  catfile::TrimTagMessage(*tag);
  EXPECT_EQ(tag->name(), "v1.0");
  EXPECT_EQ(tag->target_commit().id(), commit_);
  EXPECT_EQ(tag->tagger().name(), "Tess Tagger");
  EXPECT_EQ(tag->tagger().date().seconds(), 1709644029);
  EXPECT_EQ(tag->tagger().timezone(), "-0545");
  // After the trim the size leaves out the final newline but still counts the whole message, while
  // the text holds just its first 10240 bytes.
  EXPECT_EQ(tag->message_size(), static_cast<int64_t>(message.size() - 1));
  EXPECT_EQ(tag->message(), message.substr(0, 10240));
  EXPECT_EQ(resolve("refs/tags/v1.0"), "") << "no reference is made";

  // Git refuses a tag whose type does not match its object.
  Result<git::ObjectID> refused = repo_->WriteTag(ctx_, git::ObjectID(commit_), "tree", "v2", "m\n", tagger);
  ASSERT_FALSE(refused.has_value());
  const auto* mktag = As<MktagError>(refused.error());
  ASSERT_NE(mktag, nullptr) << refused.error().Message();
  // The message names the reference the tag was meant for; Git's own explanation is kept apart in
  // the typed error.
  EXPECT_EQ(refused.error().Message(), "Could not update refs/tags/v2. Please refresh and try again.");
  EXPECT_EQ(mktag->Stderr(), "fatal: object '" + commit_ + "' tagged as 'tree', but is a 'commit' type\n");

  Result<git::ObjectID> broken = repo_->WriteTag(ctx_, git::ObjectID(commit_), "commit", "v\n3", "m\n", tagger);
  ASSERT_FALSE(broken.has_value());
  // Formatting fails before Git is asked, and its error type reaches the caller of WriteTag.
  EXPECT_NE(As<FormatTagError>(broken.error()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, CommitTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
