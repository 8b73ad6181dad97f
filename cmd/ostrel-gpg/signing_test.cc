// Commits that a running server signs with its own copy of the signing
// program, for keys made by ssh-keygen and gpg: Git verifies them, and the
// server recognises them as its own under the primary key and the rotated
// keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "commit.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/keys.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/wendex/wendextest/fake.h"
#include "operations.ostrel.h"

namespace ostrel {
namespace {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

class SigningTest : public ::testing::TestWithParam<Param> {
 protected:
  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    for (const char* path : {"/api/v1/internal/allowed", "/api/v1/internal/pre_receive"}) {
      platform_.Set(path, {.status = 200, .content_type = "application/json",
                           .body = R"({"status":true,"reference_counter_increased":true})"});
    }
    platform_.Set("/api/v1/internal/post_receive",
                  {.status = 200, .content_type = "application/json", .body = R"({"reference_counter_decreased":true})"});

    // The keys an operator makes, as ssh-keygen writes them and as gpg
    // exports them (raw packets).
    for (const std::string type : {"ed25519", "rsa", "ecdsa"}) {
      const std::string path = dir_.Join("ssh-" + type);
      ASSERT_FALSE(testhelper::SSHKeygen(path, type));
      keys_.push_back(path);
    }
    ASSERT_TRUE(gpg_.Generate("Server <server@example.com>", "default", "default"));
    Result<std::string> exported = gpg_.ExportSecret("server@example.com");
    ASSERT_TRUE(exported) << exported.error().Message();
    keys_.push_back(dir_.Write("gpg.key", *exported));
    ASSERT_FALSE(testhelper::SSHKeygen(dir_.Join("stranger"), "ed25519"));

    // Git verifies SSH signatures against the allowed signers.
    std::string allowed;
    for (const std::string& key : keys_) {
      if (key.find("/ssh-") != std::string::npos) allowed += "server@example.com " + testhelper::ReadFile(key + ".pub");
    }
    allowed += "stranger@example.com " + testhelper::ReadFile(dir_.Join("stranger.pub"));
    allowedSigners_ = dir_.Write("allowed_signers", allowed);

    std::string rotated;
    for (size_t i = 0; i + 1 < keys_.size(); ++i) rotated += Sprintf("%s\"%s\"", i == 0 ? "" : ", ", rotatedPath(i));
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY,
        .bin_dir = OSTREL_BIN_DIR,
        .wendex_url = platform_.URL(),
        .extra_config = Sprintf("\n[git]\nsigning_key = \"%s\"\nrotated_signing_keys = [%s]\n", primaryPath(), rotated)});
    ASSERT_NE(server_->conn(), nullptr);
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
    repoPath_ = filepath::Join(server_->storage(), "repo.git");
    ASSERT_TRUE(testhelper::Run({testhelper::GitBuildDir(build()) + "/bin/git", "init", "-q", "--bare",
                                 "--object-format=" + format(), repoPath_}));
  }

  std::string primaryPath() const { return dir_.Join("primary.key"); }
  std::string rotatedPath(size_t i) const { return dir_.Join(Sprintf("rotated-%d.key", static_cast<int64_t>(i))); }
  static void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  // Writes a signed commit of one file on branch with UserCommitFiles;
  // dated by the request when seconds is not zero. Its ID.
  std::string commitFiles(const std::string& branch, int64_t seconds) {
    UserCommitFilesRequest first;
    UserCommitFilesRequestHeader* h = first.mutable_header();
    h->mutable_repository()->set_storage_name("default");
    h->mutable_repository()->set_relative_path("repo.git");
    h->mutable_repository()->set_wx_repository("project-1");
    h->mutable_user()->set_wx_id("user-7");
    h->mutable_user()->set_wx_username("jane");
    h->mutable_user()->set_name("Jane Doe");
    h->mutable_user()->set_email("jane@example.com");
    h->set_branch_name(branch);
    h->set_commit_message("signed " + branch + "\n");
    if (seconds != 0) h->mutable_timestamp()->set_seconds(seconds);
    h->set_sign(true);
    UserCommitFilesRequest action;
    action.mutable_action()->mutable_header()->set_action(UserCommitFilesActionHeader::CREATE);
    action.mutable_action()->mutable_header()->set_file_path(branch + ".txt");
    UserCommitFilesRequest content;
    content.mutable_action()->set_content(branch + "\n");

    OperationServiceClient client(server_->conn());
    auto stream = client.UserCommitFiles(ctx_);
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) return "";
    for (const UserCommitFilesRequest* m : {&first, &action, &content}) {
      if (stream->Send(*m)) break;
    }
    Result<UserCommitFilesResponse> resp = stream->CloseAndRecv();
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->branch_update().commit_id() : "";
  }

  // Runs the test's Git build in the repository with gpg's home and the
  // allowed signers; its output, or the error with Git's standard error.
  Result<std::string> git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=/usr/bin:/bin", gpg_.env(), "HOME=" + dir_.path(),
                                     "GIT_CONFIG_NOSYSTEM=1", testhelper::GitBuildDir(build()) + "/bin/git",
                                     "-C", repoPath_, "-c", "gpg.ssh.allowedSignersFile=" + allowedSigners_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testhelper::Run(argv);
  }

  // The signer the server names for each signed commit of ids.
  std::map<std::string, GetCommitSignaturesResponse::Signer> signers(const std::vector<std::string>& ids) {
    GetCommitSignaturesRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("repo.git");
    for (const std::string& id : ids) req.add_commit_ids(id);
    std::map<std::string, GetCommitSignaturesResponse::Signer> got;
    auto stream = CommitServiceClient(server_->conn()).GetCommitSignatures(ctx_, req);
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) return got;
    for (;;) {
      Result<GetCommitSignaturesResponse> resp = stream->Recv();
      if (!resp) {
        EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
        break;
      }
      if (!resp->commit_id().empty()) got[resp->commit_id()] = resp->signer();
    }
    return got;
  }

  testhelper::TempDir dir_;
  testhelper::GPGHome gpg_;
  wendextest::FakeAPI platform_;
  std::vector<std::string> keys_;  // ed25519, RSA, ECDSA, OpenPGP
  std::string allowedSigners_, repoPath_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  Context ctx_;
};

TEST_P(SigningTest, SignedCommits) {
  const int64_t twoYearsAgo =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      2 * 365 * 86400;
  // Each key in turn is the primary key: a commit dated now and one dated
  // two years back, before the key was made.
  std::vector<std::string> ours;
  for (size_t i = 0; i < keys_.size(); ++i) {
    SCOPED_TRACE(keys_[i]);
    copy(keys_[i], primaryPath());
    for (const int64_t seconds : {int64_t{0}, twoYearsAgo}) {
      const std::string branch = Sprintf("key-%d-%s", static_cast<int64_t>(i), seconds == 0 ? "now" : "old");
      const std::string id = commitFiles(branch, seconds);
      ASSERT_FALSE(id.empty());
      Result<std::string> object = git({"cat-file", "commit", id});
      ASSERT_TRUE(object) << object.error().Message();
      EXPECT_NE(object->find(format() == "sha256" ? "\ngpgsig-sha256 -----BEGIN " : "\ngpgsig -----BEGIN "),
                std::string::npos)
          << *object;
      Result<std::string> verified = git({"verify-commit", id});
      EXPECT_TRUE(verified) << branch << ": " << verified.error().Message();
      ours.push_back(id);
    }
  }
  copy(dir_.Join("stranger"), primaryPath());
  const std::string stranger = commitFiles("stranger", 0);
  ASSERT_FALSE(stranger.empty());
  EXPECT_TRUE(git({"verify-commit", stranger})) << "a valid signature of a key the server no longer has";

  // The last key is the primary key, the others are rotated: every commit
  // they signed is the server's; the stranger's is a user's.
  copy(keys_.back(), primaryPath());
  for (size_t i = 0; i + 1 < keys_.size(); ++i) copy(keys_[i], rotatedPath(i));
  std::vector<std::string> all = ours;
  all.push_back(stranger);
  const std::map<std::string, GetCommitSignaturesResponse::Signer> got = signers(all);
  ASSERT_EQ(got.size(), all.size());
  for (const std::string& id : ours) EXPECT_EQ(got.at(id), GetCommitSignaturesResponse::SIGNER_SYSTEM) << id;
  EXPECT_EQ(got.at(stranger), GetCommitSignaturesResponse::SIGNER_USER);
}

INSTANTIATE_TEST_SUITE_P(Formats, SigningTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel
