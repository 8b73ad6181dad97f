// The changed-paths reader over crafted diff-tree output, and the shared
// diff routines in a repository of each object format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::service::diff {
namespace {

using ::testing::HasSubstr;

// Object IDs of the SHA-1 length, 40 digits, with kZero as the ID Git prints for a side that
// doesn't exist. kLongID has the SHA-256 length of 64.
const std::string kID1(40, '1'), kID2(40, '2'), kZero(40, '0');
const std::string kLongID(64, 'a');

// Feeds the output to parsePaths from memory and collects what the callback receives. Paths
// reported before a failure are returned along with the error, so a test can check both.
std::pair<std::vector<ChangedPaths>, Error> parse(const std::string& output, bool includeCommitID) {
  StringReader src(output);
  BufferedReader reader(src, 4096);
  std::vector<ChangedPaths> paths;
  Error err = parsePaths(
      reader,
      [&](ChangedPaths p) {
        paths.push_back(std::move(p));
        return Error();
      },
      includeCommitID);
  return {paths, err};
}

// Builds one raw record: a colon, the metadata and a NUL, then each name with its own NUL. An
// empty list of names makes a record that stops after its metadata.
std::string rec(const std::string& meta, const std::vector<std::string>& names) {
  // The NUL is built with an explicit length, since a "\0" literal would convert to an empty
  // string.
  std::string out = ":" + meta + std::string(1, '\0');
  for (const std::string& name : names) out += name + std::string(1, '\0');
  return out;
}

TEST(ParsePaths, Records) {
  const std::string nul(1, '\0');
  // A rename with its similarity: one entry, the old path, no score.
  const std::string rename = rec(Sprintf("100644 100755 %s %s R087", kID2, kID1), {"old", "new\nname"});
  // The ID ahead of the record is a word of its own, ended by a NUL, and applies to the records
  // after it.
  auto [paths, err] = parse(kID1 + nul + rename, true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(paths.size(), 1u);
  // The modes are octal in the input and decimal in this text: 100644 is 33188 and 100755 is
  // 33261. The newline in the new name must come through as part of the path, since names end at a
  // NUL.
  EXPECT_EQ(paths[0].ShortDebugString(),
            Sprintf("path: \"new\\nname\" status: RENAMED old_mode: 33188 new_mode: 33261 old_blob_id: \"%s\" "
                    "new_blob_id: \"%s\" old_path: \"old\" commit_id: \"%s\"",
                    kID2, kID1, kID1));

  // A combined record of a merge of three parents: one entry per parent,
  // with that parent's mode, ID and letter.
  const std::string combined =
      rec(Sprintf("::100644 000000 120000 100644 %s %s %s %s MAT", kID1, kZero, kID2, kLongID), {"p\xe9"});
  // With the colon that rec adds there are three, one for each parent. Three parent modes are
  // followed by the mode of the result, and the IDs come in the same order. The IDs may differ in
  // length within a record, and the name is not valid UTF-8.
  std::tie(paths, err) = parse(kLongID + nul + combined, true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(paths.size(), 3u);
  // The expected old side of each entry. The second parent lacks the file, hence mode 0 and the
  // zero ID with status ADDED; the third has a symbolic link there, hence TYPE_CHANGE.
  const std::vector<std::pair<int, std::string>> parents = {{0100644, kID1}, {0, kZero}, {0120000, kID2}};
  const ChangedPaths::Status statuses[] = {ChangedPaths::MODIFIED, ChangedPaths::ADDED, ChangedPaths::TYPE_CHANGE};
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(paths[j].path(), "p\xe9");
    EXPECT_EQ(paths[j].old_mode(), parents[j].first);
    EXPECT_EQ(paths[j].old_blob_id(), parents[j].second);
    EXPECT_EQ(paths[j].status(), statuses[j]);
    EXPECT_EQ(paths[j].new_mode(), 0100644);
    EXPECT_EQ(paths[j].new_blob_id(), kLongID);
    EXPECT_EQ(paths[j].commit_id(), kLongID);
    // A combined record carries a single name, so there is no old path to report.
    EXPECT_EQ(paths[j].old_path(), "");
  }
}

TEST(ParsePaths, CommitIDs) {
  const std::string nul(1, '\0');
  // Used repeatedly below, so that the cases differ only in the words around the records.
  const std::string modify = rec(Sprintf("100644 100644 %s %s M", kID1, kID2), {"f"});
  const struct {
    std::string output;
    bool include;
    // The commit ID expected on each reported path, in order, which also fixes how many paths
    // there are. Without include the paths are still reported, with the field left empty.
    std::vector<std::string> ids;
  } cases[] = {
      {kID1 + nul + modify + kID2 + nul + modify, true, {kID1, kID2}},
      {kID1 + nul + modify + kID2 + nul + modify, false, {"", ""}},
      // A commit without changes right before the next one: the last ID.
      {kID1 + nul + kID2 + nul + modify, true, {kID2}},
      {kLongID + nul + kID2 + nul + modify + modify, true, {kID2, kID2}},
      // Words of other lengths leave the ID as it was.
      {kID1 + nul + modify + "abc" + nul + modify, true, {kID1, kID1}},
      {modify, true, {""}},
  };
  for (const auto& c : cases) {
    auto [paths, err] = parse(c.output, c.include);
    ASSERT_FALSE(err) << err.Message();
    std::vector<std::string> ids;
    for (const ChangedPaths& p : paths) ids.push_back(p.commit_id());
    // An ID holds until the next one replaces it: in the case with two records after kID2, both
    // carry kID2.
    EXPECT_EQ(ids, c.ids) << c.output;
  }
}

// Metadata must have one more mode and ID than it has parents. The first case has a single mode
// where two are needed; the second announces three parents but has only three modes. The numbers
// in the first message are the bytes of the metadata in decimal, 49 48 48 54 52 52 being "100644".
// Modes are read as octal, which is why "9" is refused.
TEST(ParsePaths, Errors) {
  const struct {
    std::string output;
    std::string message;
  } cases[] = {
      {rec(Sprintf("100644 %s %s M", kID1, kID2), {"f"}),
       "next path err: git diff-tree parsing failed on: [49 48 48 54 52 52 32"},
      {rec(Sprintf("::100644 100644 100644 %s %s %s M", kID1, kID1, kID2), {"f"}), "git diff-tree parsing failed on"},
      {rec(Sprintf("1x0644 100644 %s %s M", kID1, kID2), {"f"}),
       "next path err: parsing old mode: strconv.ParseInt: parsing \"1x0644\": invalid syntax"},
      {rec(Sprintf("100644 9 %s %s M", kID1, kID2), {"f"}),
       "next path err: parsing new mode: strconv.ParseInt: parsing \"9\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [paths, err] = parse(c.output, true);
    // The broken record must not reach the callback, not even in part.
    EXPECT_TRUE(paths.empty());
    EXPECT_THAT(err.Message(), HasSubstr(c.message));
  }

  // A record cut short ends the read.
  auto [paths, err] = parse(rec(Sprintf("100644 100644 %s %s M", kID1, kID2), {}), true);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(paths.empty());

  StringReader src(rec(Sprintf("100644 100644 %s %s M", kID1, kID2), {"f"}));
  BufferedReader reader(src, 4096);
  // An error from the callback stops the reading and comes back with a prefix, so a caller can
  // tell it from a parse error.
  err = parsePaths(reader, [](ChangedPaths) { return NewError("boom"); }, false);
  EXPECT_EQ(err.Message(), "err executing callback: boom");
}

// A repository with two commits, the second changing "file".
class SharedRoutinesTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds a server with its real collaborators over a temporary storage, then fills a bare
  // repository in the object format named by the test parameter.
  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    const std::string storage = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    cmdFactory_ = *factory;
    cache_ = catfile::NewCache(cfg_);
    locator_ = config::NewLocator(cfg_);
    server_ = NewServer(log::Logger(), locator_, cmdFactory_, cache_,
                        localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_));
    path_ = storage + "/repo.git";
    ASSERT_TRUE(
        testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--object-format=" + GetParam(), path_}));
    // Each "data" count includes the newline of the content: "one\n" is 4 bytes. Branch b starts
    // from a, so the two differ in that single line of "file".
    ASSERT_FALSE(testhelper::FastImport(path_,
                                        "commit refs/heads/a\ncommitter A <a@b> 1700000000 +0000\ndata 1\na\n"
                                        "M 100644 inline file\ndata 4\none\n\n"
                                        "commit refs/heads/b\ncommitter A <a@b> 1700000001 +0000\ndata 1\nb\n"
                                        "from refs/heads/a\n"
                                        "M 100644 inline file\ndata 4\ntwo\n\n"));
    // Configuration that would drop the "a/" and "b/" prefixes.
    ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", path_, "config", "diff.noprefix", "true"}));
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    // The tests pass this handle to the server's routines directly, without going through a
    // request.
    repo_ = localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_).Build(message);
  }
  void TearDown() override {
    cache_->Stop();
    cancel_();
  }

  // Must agree with the format given to "git init" in SetUp, because eachDiff is told which length
  // of object ID to expect.
  const git::ObjectHash& hash() const { return GetParam() == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256; }
  // Requests raw records along with the patches. --full-index gives whole IDs in the patches and
  // --abbrev in the raw records, here 40 or 64 digits depending on the format.
  gitcmd::Command diff(const std::string& right) const {
    return gitcmd::Command{.Name = "diff",
                           .Flags = {gitcmd::Flag{"--patch"}, gitcmd::Flag{"--raw"}, gitcmd::Flag{"--full-index"},
                                     gitcmd::Flag{Sprintf("--abbrev=%d", hash().EncodedLen())}},
                           .Args = {"refs/heads/a", right}};
  }

  // Declared first and so destroyed last, after the members that were set up with paths inside it.
  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<server> server_;
  std::shared_ptr<localrepo::Repo> repo_;
  std::string path_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_P(SharedRoutinesTest, EachDiffParsesGitDiffWhateverTheRepositoryConfigures) {
  std::vector<std::string> seen;
  Error err = server_->eachDiff(ctx_, *repo_, hash(), diff("refs/heads/b"), {},
                                [&](const ::ostrel::diff::Diff& d) {
                                  // The paths come without "a/" or "b/", and the patch starts at
                                  // its hunk header, so the file headers are not part of Patch.
                                  seen.push_back(d.FromPath + " " + d.ToPath + " " + d.Patch);
                                  return Error();
                                });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, std::vector<std::string>{"file file @@ -1 +1 @@\n-one\n+two\n"});

  err = server_->eachDiff(ctx_, *repo_, hash(), diff("refs/heads/b"), {},
                          [](const ::ostrel::diff::Diff&) { return NewError("stop"); });
  // Compared as a whole: an error of the callback comes back without any prefix, unlike the one
  // from parsePaths.
  EXPECT_EQ(err.Message(), "stop");

  err = server_->eachDiff(ctx_, *repo_, hash(), diff("refs/heads/missing"), {},
                          [](const ::ostrel::diff::Diff&) { return Error(); });
  // A revision that doesn't exist makes Git fail after it was started, which is reported as the
  // caller's problem rather than an internal one.
  EXPECT_EQ(structerr::GRPCCode(err), codes::FailedPrecondition) << err.Message();
}

TEST_P(SharedRoutinesTest, ExecDiffTree) {
  auto cmd = execDiffTree(ctx_, *repo_, "refs/heads/a", "refs/heads/b", {gitcmd::Flag{"--name-only"}},
                          {"file"});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  StringWriter out;
  // The output is read to its end before Wait, so that Git is not left blocked on a full pipe.
  ASSERT_TRUE(Copy(out, **cmd).has_value());
  ASSERT_FALSE((*cmd)->Wait());
  // The length is given because a plain literal would stop at the NUL. Only --name-only is passed
  // in, so the NUL after the name results from what execDiffTree itself asks of Git.
  EXPECT_EQ(out.str(), std::string("file\0", 5));
}

// Pins the order of the checks: the repository, then the left ID, then the right one. With both
// IDs empty the left one is named, and setting only the right one doesn't change that.
TEST(ValidateRequest, EmptyIDs) {
  testhelper::TempDir dir;
  config::Cfg cfg;
  cfg.storage = {{"default", dir.Mkdir("storage")}};
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", dir.Join("storage/repo.git")}));
  auto locator = config::NewLocator(cfg);
  DiffStatsRequest request;
  EXPECT_TRUE(Is(validateRequest(Context::Background(), *locator, request), storages::ErrRepositoryNotSet));
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("repo.git");
  EXPECT_EQ(validateRequest(Context::Background(), *locator, request).Message(), "empty LeftCommitId");
  request.set_right_commit_id("x");
  EXPECT_EQ(validateRequest(Context::Background(), *locator, request).Message(), "empty LeftCommitId");
  request.set_left_commit_id("x");
  request.clear_right_commit_id();
  EXPECT_EQ(validateRequest(Context::Background(), *locator, request).Message(), "empty RightCommitId");
}

// Runs each test of the fixture twice, once for each object format.
INSTANTIATE_TEST_SUITE_P(Hashes, SharedRoutinesTest, ::testing::Values("sha1", "sha256"));

}  // namespace
}  // namespace ostrel::service::diff
