/*
 * Runs the commands against a real bare repository in a temporary directory and checks the
 * results, in part against what Git reports when run directly. The fixture provides the
 * repository, its executor and one commit, and the tests add the references, filters or pack files
 * they need. The checks of upload_pack.h are tested here too, the one for missing objects on plain
 * strings without the fixture.
 */
#include "internal/git/gitcmd/repo_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/filepath.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/upload_pack.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/ostrel/config/locator.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The repository is reached two ways: through repo_, which the tested commands get, and through
// git(), which prepares it and reads it back. Both use the directory path_.
class RepoCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    // The storage name and root given here must fit the message below and path_, as all of them
    // describe the same repository.
    cfg_.storage = {{"default", storage_}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    path_ = filepath::Join(storage_, "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(path_));
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    repo_ = std::make_unique<gitcmdtest::Repository>(*factory, message, path_);

    const std::string tree = git({"mktree"});
    // commit-tree prints the new commit's ID and moves no branch, so the tests can expect just the
    // references they create.
    commit_ = git({"commit-tree", "-m", "m", tree});
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }
  void TearDown() override { cancel_(); }

  std::string git(std::vector<std::string> args) {
    // Put in front, so {"mktree"} runs as Git with --git-dir, path_ and then mktree.
    args.insert(args.begin(), {testhelper::GitPath(), "--git-dir", path_});
    Result<std::string> out = testhelper::Run(args);
    // EXPECT, as ASSERT cannot be used in a function that returns a value; after a failure the
    // test goes on with an empty text.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    // Just one line feed goes, which is why the blob "hello\n" reads back as "hello".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::string path_;
  std::unique_ptr<gitcmdtest::Repository> repo_;
  std::string commit_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(RepoCommandsTest, GetReferences) {
  for (const char* name : {"refs/heads/main", "refs/heads/feature", "refs/tags/v1", "refs/remotes/origin/main"}) {
    git({"update-ref", name, commit_});
  }
  // Listed below with commit_ as its Target, not the name it points to: GetReferences gives the
  // resolved object, unlike GetSymbolicRef. It sorts before origin/main because capitals come
  // first in byte order.
  git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  auto ref = [&](const char* name, bool symbolic = false) {
    return git::Reference{git::ReferenceName(name), commit_, symbolic};
  };

  Result<std::vector<git::Reference>> all = GetReferences(ctx_, *repo_, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_THAT(*all, ElementsAre(ref("refs/heads/feature"), ref("refs/heads/main"), ref("refs/remotes/origin/HEAD", true),
                                ref("refs/remotes/origin/main"), ref("refs/tags/v1")));

  // Three references match, and the limit counts over both patterns together, so refs/tags/v1 is
  // left out.
  Result<std::vector<git::Reference>> limited = GetReferences(ctx_, *repo_, {"refs/heads/", "refs/tags/"}, 2);
  ASSERT_TRUE(limited.has_value()) << limited.error().Message();
  EXPECT_THAT(*limited, ElementsAre(ref("refs/heads/feature"), ref("refs/heads/main")));

  Result<std::vector<git::Reference>> none = GetReferences(ctx_, *repo_, {"refs/nothing/"});
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  // A pattern is never read as an option.
  Result<std::vector<git::Reference>> option = GetReferences(ctx_, *repo_, {"--all"});
  ASSERT_FALSE(option.has_value());
  EXPECT_TRUE(Is(option.error(), ErrInvalidArg)) << option.error().Message();
}

TEST_F(RepoCommandsTest, GetSymbolicRef) {
  git({"update-ref", "refs/heads/main", commit_});
  // Set explicitly, so that the expected target does not depend on which branch a new repository
  // starts with.
  git({"symbolic-ref", "HEAD", "refs/heads/main"});

  Result<git::Reference> head = GetSymbolicRef(ctx_, *repo_, git::ReferenceName("HEAD"));
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, (git::Reference{git::ReferenceName("HEAD"), "refs/heads/main", true}));

  // Git refuses a reference that is not symbolic.
  Result<git::Reference> plain = GetSymbolicRef(ctx_, *repo_, git::ReferenceName("refs/heads/main"));
  EXPECT_FALSE(plain.has_value());
}

TEST_F(RepoCommandsTest, WriteBlob) {
  StringReader content("hello\n");
  Result<git::ObjectID> oid = WriteBlob(ctx_, *repo_, content);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  // Git hashes a file with the same bytes, so the test needs no fixed ID.
  EXPECT_EQ(oid->String(), git({"hash-object", dir_.Write("hello", "hello\n")}));
  EXPECT_EQ(git({"cat-file", "-p", oid->String()}), "hello");

  // The path selects the repository's filters.
  git({"config", "filter.upper.clean", "tr a-z A-Z"});
  git({"config", "filter.broken.clean", "false"});
  // Without required, Git would store the content unfiltered when the clean command fails, and the
  // last case below would succeed.
  git({"config", "filter.broken.required", "true"});
  // A bare repository has no working tree to hold .gitattributes, so the patterns go into
  // info/attributes.
  dir_.Write("storage/repo.git/info/attributes", "*.up filter=upper\n*.broken filter=broken\n");
  StringReader lower("lower\n");
  oid = WriteBlob(ctx_, *repo_, lower, {.Path = "file.up"});
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  EXPECT_EQ(git({"cat-file", "-p", oid->String()}), "LOWER");

  // A path that looks like an option is still the path.
  for (const std::string path : {"-x", "--help.up"}) {
    SCOPED_TRACE(path);
    StringReader dashed("dashed\n");
    oid = WriteBlob(ctx_, *repo_, dashed, {.Path = path});
    ASSERT_TRUE(oid.has_value()) << oid.error().Message();
    // "-x" matches neither pattern and keeps its content; "--help.up" matches *.up, and the
    // capitals show that the path reached Git.
    EXPECT_EQ(git({"cat-file", "-p", oid->String()}), path.ends_with(".up") ? "DASHED" : "dashed");
  }

  StringReader any("x\n");
  oid = WriteBlob(ctx_, *repo_, any, {.Path = "file.broken"});
  ASSERT_FALSE(oid.has_value());
  // 128 is the code Git exits with on a fatal error.
  EXPECT_EQ(oid.error().Message(), "writing blob failed with error code 128");
  const auto* structured = As<structerr::Error>(oid.error());
  ASSERT_NE(structured, nullptr);
  EXPECT_THAT(structured->Metadata().at("stderr").as_string(), HasSubstr("file.broken"));
}

TEST_F(RepoCommandsTest, WarnIfTooManyBitmaps) {
  const auto locator = config::NewLocator(cfg_);
  const std::string method = "/ostrel.SmartHTTPService/PostUploadPackWithSidechannel";
  // The "method" label comes from this request info; without it the check could still log but
  // would not count.
  const Context request = requestinfohandler::ContextWithRequestInfo(
      ctx_, std::make_shared<requestinfohandler::RequestInfo>(method));
  auto check = [&](const std::vector<std::string>& files) {
    // Files stay between calls, so the cases build on each other: no pack, one pack, its bitmap,
    // then a second pack with its bitmap.
    for (const std::string& file : files) dir_.Write("storage/repo.git/objects/pack/" + file, "");
    auto capture = testhelper::LogCapture::New();
    WarnIfTooManyBitmaps(request, capture->Logger(), *locator, "default", path_);
    return capture->Records();
  };
  // The counter is shared by the whole process, so the cases compare it with its value just
  // before, not with a fixed number.
  auto counted = [&](const char* bitmaps) {
    return testhelper::MetricValue("ostrel_bad_bitmap_request_total", {{"method", method}, {"bitmaps", bitmaps}});
  };
  const std::string p1 = "pack-" + std::string(40, '1');
  const std::string p2 = "pack-" + std::string(40, '2');

  // No pack: nothing to say.
  EXPECT_THAT(check({}), IsEmpty());

  // A pack without bitmap is counted, not logged.
  const double zero_before = counted("0");
  EXPECT_THAT(check({p1 + ".pack"}), IsEmpty());
  EXPECT_EQ(counted("0"), zero_before + 1);

  // One bitmap is right.
  const double one_before = counted("1");
  EXPECT_THAT(check({p1 + ".bitmap"}), IsEmpty());
  EXPECT_EQ(counted("1"), one_before);

  // Two are logged and counted.
  const double two_before = counted("2");
  auto records = check({p2 + ".pack", p2 + ".bitmap"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "found more than one packfile bitmap in repository");
  EXPECT_EQ(records[0]["level"], "warning");
  EXPECT_EQ(records[0]["bitmaps"], 2);
  EXPECT_EQ(counted("2"), two_before + 1);

  // A storage that is not configured ends the check with a log line.
  auto capture = testhelper::LogCapture::New();
  // The storage lookup comes first and fails, so the two bitmaps still on disk are not reported.
  WarnIfTooManyBitmaps(request, capture->Logger(), *locator, "unknown", path_);
  ASSERT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(capture->Records()[0]["msg"], "bitmap check failed");
  EXPECT_EQ(capture->Records()[0]["level"], "info");
}

// Each refused case changes one thing in an accepted input: another filter, a second line, the
// line feed cut off, 41 digits instead of 40 or 64, or capital digits.
TEST(IsUploadPackMissingObjectTest, OnlyTheOneLineForBlobNone) {
  const std::string line = "fatal: git upload-pack: not our ref " + std::string(40, 'a') + "\n";
  EXPECT_TRUE(IsUploadPackMissingObject("blob:none", line));
  EXPECT_TRUE(IsUploadPackMissingObject("blob:none",
                                        "fatal: git upload-pack: not our ref " + std::string(64, 'b') + "\n"));
  EXPECT_FALSE(IsUploadPackMissingObject("blob:limit=1k", line));
  EXPECT_FALSE(IsUploadPackMissingObject("blob:none", line + "fatal: remote error\n"));
  EXPECT_FALSE(IsUploadPackMissingObject("blob:none", line.substr(0, line.size() - 1)));
  EXPECT_FALSE(IsUploadPackMissingObject(
      "blob:none", "fatal: git upload-pack: not our ref " + std::string(41, 'a') + "\n"));
  EXPECT_FALSE(IsUploadPackMissingObject(
      "blob:none", "fatal: git upload-pack: not our ref " + std::string(40, 'A') + "\n"));
}

}  // namespace
}  // namespace ostrel::gitcmd
