/*
 * Puts the fake platform, the server and the bridge in a row, each started with the address of the
 * one before, then creates the two repositories. Start has to run before the other helpers, which
 * use the paths it sets.
 */
#include "internal/testhelper/ostrel/bridged_repo.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"

namespace ostrel::testhelper {

void BridgedRepoTest::Start(OstrelOptions opts) {
  wendextest::Answer allowed, decreased;  // 200, as JSON
  allowed.body = R"({"status":true,"reference_counter_increased":true})";
  decreased.body = R"({"reference_counter_decreased":true})";
  for (const char* path : {"/api/v1/internal/allowed", "/api/v1/internal/pre_receive"}) platform_.Set(path, allowed);
  platform_.Set("/api/v1/internal/post_receive", decreased);
  opts.wendex_url = platform_.URL();
  server_ = std::make_unique<OstrelProcess>(std::move(opts));
  // A failure here returns from Start alone and leaves bridge_ null, so the caller has to check
  // for it before going on.
  ASSERT_NE(server_->conn(), nullptr);
  bridge_ = std::make_unique<SmartHTTPBridge>(server_->address());
  bridge_->SetMetadata({featureflag::GitMaster.MetadataKey(), build() == "master" ? "true" : "false"});

  // The bridge asks for "repo.git" in the storage "default", so url() reaches this directory only
  // while opts.storage_name keeps its default.
  repo_ = server_->storage() + "/repo.git";
  work_ = dir_.Mkdir("work");
  git({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + hash(), repo_});
  git({"init", "--quiet", "-b", "main", "--object-format=" + hash(), work_});
}

std::string BridgedRepoTest::git(std::vector<std::string> args) { return RunGit(std::move(args)); }

std::string BridgedRepoTest::commit(const std::string& file, const std::string& content) {
  dir_.Write("work/" + file, content);
  // Content equal to what is committed already leaves nothing to commit, and Git's non-zero exit
  // then fails the test.
  git({"-C", work_, "add", file});
  git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "commit", "--quiet", "-m", file});
  return git({"-C", work_, "rev-parse", "HEAD"});
}

void BridgedRepoTest::writePack(const std::string& path, const std::string& revs) {
  const std::string in = dir_.Write("revs", revs);
  // The shell is there for the redirections: the pack goes straight to path.
  auto out = testhelper::Run({"/bin/sh", "-c",
                              Sprintf("'%s' -C '%s' pack-objects --stdout --revs < '%s' > '%s'",
                                      GitPath(), work_, in, path)});
  ASSERT_TRUE(out) << out.error().Message();
}

void BridgedRepoTest::customHook(const std::string& name, const std::string& body) {
  const std::filesystem::path dir = repo_ + "/custom_hooks";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the script is written out and closed before it is made
  // executable.
  std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

}  // namespace ostrel::testhelper
