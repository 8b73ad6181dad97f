// What the hook manager's tests share: a storage "default" with a bare
// repository "repo.git" written by the packed Git, a factory over the packed
// builds, a global custom-hooks directory, a stand-in for the platform's
// internal API, and the hooks payload Git's environment would carry.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_FIXTURE_TEST_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_FIXTURE_TEST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/helper/ticker.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/no_transactions.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::hook {

// Reaches the manager's ticker, so that a test drives the post-receive
// hook's wait for the router's signal.
class ManagerTestPeer {
 public:
  // Every wait of m ticks when the test ticks ticker.
  static void SetTicker(WendexHookManager& m, std::shared_ptr<helper::ManualTicker> ticker) {
    m.kestraneSignalTicker = [ticker](Duration) { return std::make_unique<Shared>(ticker); };
  }

 private:
  // The test's ticker, handed to each wait in turn.
  class Shared final : public helper::Ticker {
   public:
    explicit Shared(std::shared_ptr<helper::ManualTicker> t) : t_(std::move(t)) {}
    Chan<TimePoint>& C() override { return t_->C(); }
    void Reset() override { t_->Reset(); }
    void Stop() override { t_->Stop(); }

   private:
    std::shared_ptr<helper::ManualTicker> t_;
  };
};

}  // namespace ostrel::hook

namespace ostrel::hook::hooktest {

inline constexpr char kAllowedPath[] = "/api/v1/internal/allowed";
inline constexpr char kPreReceivePath[] = "/api/v1/internal/pre_receive";
inline constexpr char kPostReceivePath[] = "/api/v1/internal/post_receive";

// Object IDs of SHA-1's length, for the changes hooks read.
inline const std::string kZero(40, '0');
inline const std::string kOne(40, '1');
inline const std::string kTwo(40, '2');

// A transaction manager for calls that take part in no transaction; any
// vote or stop fails the test.
using NoTransactions = testhelper::NoTransactions;

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    cfg_.hooks.custom_hooks_dir = dir_.Mkdir("global-hooks");
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    cmdFactory_ = *factory;
    locator_ = config::NewLocator(cfg_);
    repoPath_ = filepath::Join(storage_, "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(repoPath_));
    platform_.Set(kAllowedPath, {200, "application/json", R"({"status":true})"});
    platform_.Set(kPreReceivePath, {200, "application/json", R"({"reference_counter_increased":true})"});
    wendex_ = MakeClient(platform_.URL());

    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");
    repo_.set_wx_repository("project-1");
    repo_.set_wx_project_path("group/project");
  }

  static std::shared_ptr<const wendex::Client> MakeClient(const std::string& url) {
    auto client = wendex::NewHTTPClient(log::Logger(), config::Wendex{.url = url, .secret = "s"}, config::TLS{}, {});
    EXPECT_TRUE(client) << client.error().Message();
    return client ? *client : nullptr;
  }

  // The manager over the fixture's parts and txManager.
  std::shared_ptr<WendexHookManager> Manager(
      std::shared_ptr<transaction::Manager> txManager = std::make_shared<NoTransactions>()) {
    return NewManager(cfg_, locator_, log::Logger(), cmdFactory_, std::move(txManager), wendex_, nullptr,
                      NewPostReceiveRegistry(cfg_));
  }

  // The payload of a push by key-7 (jane, over ssh) to the repository.
  gitcmd::HooksPayload Payload(std::optional<txinfo::Transaction> tx = std::nullopt,
                               const std::string& format = "sha1") const {
    gitcmd::HooksPayload payload;
    payload.Repo = repo_;
    payload.ObjectFormat = format;
    payload.Transaction = std::move(tx);
    payload.UserDetails = gitcmd::UserDetails{"jane", "key-7", "ssh", "198.51.100.7"};
    payload.RequestedHooks = gitcmd::ReceivePackHooks;
    return payload;
  }

  // The hook's environment: the payload's entry, then extra.
  static std::vector<std::string> Env(const gitcmd::HooksPayload& payload, std::vector<std::string> extra = {}) {
    auto entry = payload.Env();
    EXPECT_TRUE(entry) << entry.error().Message();
    extra.insert(extra.begin(), entry.value_or(""));
    return extra;
  }

  // Writes an executable shell script at path (inside the fixture's
  // directory) and returns path.
  std::string Script(const std::string& path, const std::string& body) {
    return testhelper::WriteScript(dir_, path, body);
  }
  // The repository's custom_hooks directory.
  std::string RepoHooks() const { return filepath::Join(repoPath_, "custom_hooks"); }

  // The platform's requests to path.
  std::vector<wendextest::Received> Requests(const std::string& path) {
    std::vector<wendextest::Received> out;
    for (auto& r : platform_.received()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  void TearDown() override { cancel_(); }

  // A context of the request on the master build (or the default one).
  Context OnBuild(bool master) const {
    return metadata::NewIncomingContext(
        ctx_, metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), master ? "true" : "false"}));
  }

  // Hooks run as child processes, which need a context that can end.
  Context ctx_;
  CancelFunc cancel_;
  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::shared_ptr<const storages::Locator> locator_;
  std::string repoPath_;
  wendextest::FakeAPI platform_;
  std::shared_ptr<const wendex::Client> wendex_;
  ::ostrel::Repository repo_;
};

}  // namespace ostrel::hook::hooktest

namespace ostrel::hook {

// What the hook manager's tests check answers with, and the object IDs of
// the changes they feed the hooks.
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using hooktest::kOne;
using hooktest::kTwo;
using hooktest::kZero;

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_FIXTURE_TEST_H_
