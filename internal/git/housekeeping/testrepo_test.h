// A storage with repositories for the housekeeping tests: repository
// handles over the packed Git builds, and that build's Git for the test's
// own runs.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_TESTREPO_TEST_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_TESTREPO_TEST_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::housekeeping::testrepo {

// Sets path's access and modification times to t, a link's own times.
inline void SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The storage "default" in a temporary directory; build_ is the Git build
// that the handles and git() run.
class Storage {
 public:
  explicit Storage(std::string build) : build_(std::move(build)) {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    EXPECT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cmdFactory_ = *cmdFactory;
    locator_ = ::ostrel::config::NewLocator(cfg_);
    cache_ = catfile::NewCache(cfg_);
    factory_ = localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_);
    std::tie(ctx_, cancel_) = WithCancel(metadata::NewIncomingContext(
        Context(), metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), build_ == "master" ? "true" : "false"})));
  }
  ~Storage() {
    cache_->Stop();
    cancel_();
  }

  std::shared_ptr<localrepo::Repo> Handle(const std::string& rel) {
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path(rel);
    return factory_.Build(message);
  }
  std::string Path(const std::string& rel) const { return filepath::Join(storage_, rel); }

  // The build's Git with a fixed identity; its output less the final
  // newlines. A failure fails the test unless mayFail.
  std::string Git(std::vector<std::string> args, bool mayFail = false) {
    args.insert(args.begin(), {testhelper::GitBuildDir(build_) + "/bin/git", "-c", "user.name=Jane Doe", "-c",
                               "user.email=jane@example.com", "-c", "init.defaultBranch=main"});
    Result<std::string> out = testhelper::Run(args);
    if (!mayFail) {
      EXPECT_TRUE(out.has_value()) << out.error().Message();
    }
    std::string text = out ? *out : "<failed: " + out.error().Message() + ">";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  const Context& ctx() const { return ctx_; }
  testhelper::TempDir& dir() { return dir_; }
  std::shared_ptr<const storages::Locator> locator() const { return locator_; }
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory() const { return cmdFactory_; }
  std::shared_ptr<catfile::ProcessCache> cache() const { return cache_; }
  const ::ostrel::config::Cfg& cfg() const { return cfg_; }

 private:
  std::string build_;
  testhelper::TempDir dir_;
  std::string storage_;
  ::ostrel::config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  localrepo::Factory factory_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace ostrel::housekeeping::testrepo

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_TESTREPO_TEST_H_
