/*
 * Exercises the repository's object calls against a Git repository on disk, once with SHA-1 and
 * once with SHA-256 object IDs. Reads and writes are compared with known content and with Git's
 * own hash-object, while walking, packing, unpacking and listing are chained, the output of one
 * feeding the next. The remaining cases check what the caller receives when a revision line is
 * refused or Git fails. The fixture supplies the repository, its context and the object IDs that
 * the expectations name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using ::testing::HasSubstr;
using testrepo::git;

using ObjectsTest = testrepo::RepoTest;

// Collects lines into a set, so comparisons ignore the order in which Git lists objects; repeated
// lines collapse into one.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST_P(ObjectsTest, ReadObjectInfo) {
  Result<catfile::ObjectInfo> info = repo_->ReadObjectInfo(ctx_, git::Revision("main:file"));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(*info, catfile::ObjectInfo(git::ObjectID(blob_), "blob", 6, GetParam()));

  // A name that resolves to nothing arrives as InvalidObjectError quoting the revision as given,
  // so callers can match the type instead of the text.
  info = repo_->ReadObjectInfo(ctx_, git::Revision("main:missing"));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), R"(invalid object "main:missing")");
  ASSERT_NE(As<InvalidObjectError>(info.error()), nullptr);
}

TEST_P(ObjectsTest, ReadObjectWithLimit) {
  struct Case {
    int64_t limit;
    std::string want;
  };
  // Zero and negative limits both clamp to an empty read, 3 cuts the six-byte blob to "hel", and 6
  // and 100 return it whole.
  for (const Case& c : {Case{0, ""}, Case{-1, ""}, Case{3, "hel"}, Case{6, "hello\n"}, Case{100, "hello\n"}}) {
    SCOPED_TRACE(c.limit);
    Result<std::string> data = repo_->ReadObjectWithLimit(ctx_, git::ObjectID(blob_), c.limit);
    ASSERT_TRUE(data.has_value()) << data.error().Message();
    EXPECT_EQ(*data, c.want);
  }
  EXPECT_EQ(*repo_->ReadObject(ctx_, git::ObjectID(blob_)), "hello\n");

  const git::ObjectID missing = hash().HashData("missing");
  // Even with a limit of 0 the object is looked up first, so a missing one fails instead of
  // reading as empty.
  for (int64_t limit : {0, 100}) {
    Result<std::string> data = repo_->ReadObjectWithLimit(ctx_, missing, limit);
    ASSERT_FALSE(data.has_value());
    const auto* invalid = As<InvalidObjectError>(data.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Revision, missing.String());
  }
}

TEST_P(ObjectsTest, WriteBlob) {
  StringReader content("new content\n");
  Result<git::ObjectID> oid = repo_->WriteBlob(ctx_, content);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  // Git hashes the same bytes from a file, which gives the expected ID in either object format
  // without a constant here.
  EXPECT_EQ(oid->String(), git({"-C", path_, "hash-object", dir_.Write("expected", "new content\n")}));
  EXPECT_EQ(*repo_->ReadObject(ctx_, *oid), "new content\n");
}

// Walking, packing and unpacking carry every object of main into another
// repository, where listing finds them.
TEST_P(ObjectsTest, ObjectsTravelBetweenRepositories) {
  StringReader revisions("main\n");
  StringWriter walked;
  ASSERT_EQ(repo_->WalkObjects(ctx_, revisions, walked), Error());
  std::string oids;
  // rev-list prints a path after the ID of a tree or blob, and the cut at the first space removes
  // it. A commit line has no space, so find gives npos and substr keeps the whole line.
  for (const std::string& line : lines(walked.str())) oids += line.substr(0, line.find(' ')) + "\n";
  const std::set<std::string> all = {commit_, parent_, tree_, blob_};
  EXPECT_EQ(lines(oids), all);

  StringReader wanted(oids);
  StringWriter pack;
  ASSERT_EQ(repo_->PackObjects(ctx_, wanted, pack), Error());
  EXPECT_TRUE(pack.str().starts_with("PACK"));

  const std::string target = filepath::Join(storage_, "target.git");
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), target});
  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("target.git");
  std::shared_ptr<Repo> other = factory_.Build(msg);
  StringWriter listed;
  ASSERT_EQ(other->ListObjects(ctx_, listed), Error());
  // The empty listing proves that what is found later came from the pack, and leaves the writer
  // empty for its second use.
  EXPECT_EQ(listed.str(), "");

  StringReader packed(pack.str());
  ASSERT_EQ(other->UnpackObjects(ctx_, packed), Error());
  ASSERT_EQ(other->ListObjects(ctx_, listed), Error());
  EXPECT_EQ(lines(listed.str()), all);
}

// Each line is one revision: an option-like line that is no
// pseudo-revision stops Git before it lists anything.
TEST_P(ObjectsTest, WalkObjectsRefusesLinesThatAreNoRevision) {
  // Gives --remotes something to select, should that line ever get through to Git.
  git({"-C", path_, "update-ref", "refs/remotes/origin/hidden", commit_});
  StringReader pseudo("main\n--not\n" + parent_ + "\n");
  StringWriter walked;
  ASSERT_EQ(repo_->WalkObjects(ctx_, pseudo, walked), Error());
  // --not excludes the parent together with the tree and blob both commits share, leaving just the
  // newer commit.
  EXPECT_EQ(lines(walked.str()).size(), 1u) << walked.str();

  // The first two inputs begin with a valid line, so they also check that nothing is printed for
  // it. The explicit length of 5 keeps the NUL in the last one.
  for (const std::string input : {parent_ + "\n--remotes\n", parent_ + "\n--\nfile\n", std::string("main\0", 5)}) {
    SCOPED_TRACE(input);
    StringReader revisions(input);
    StringWriter out;
    Error err = repo_->WalkObjects(ctx_, revisions, out);
    EXPECT_THAT(err.Message(), ::testing::StartsWith("rev-list: invalid revision line "));
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_P(ObjectsTest, StreamingFailuresCarryStandardError) {
  StringReader garbage(std::string(100000, 'x'));
  Error err = repo_->UnpackObjects(ctx_, garbage);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("unpack objects: exit status "));
  EXPECT_THAT(structerr::ExtractMetadata(err).at("stderr").as_string(), HasSubstr("fatal:"));

  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("missing.git");
  StringWriter out;
  err = factory_.Build(msg)->ListObjects(ctx_, out);
  EXPECT_EQ(err.Message(), "cat-file: get repo path: repository not found");
  EXPECT_EQ(structerr::GRPCCode(err), codes::NotFound);
  // The path lookup fails before Git runs, so the metadata is present but empty.
  EXPECT_EQ(structerr::ExtractMetadata(err).at("stderr"), Value(""));
}

INSTANTIATE_TEST_SUITE_P(Formats, ObjectsTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
