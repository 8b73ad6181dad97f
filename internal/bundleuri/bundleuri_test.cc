#include "internal/bundleuri/bundleuri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/gcs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/s3rver.h"

namespace ostrel::bundleuri {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string git(std::vector<std::string> args) {
  args.insert(args.begin(), {testhelper::GitPath(), "-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The incoming metadata of a call with the flags on and, when given, the
// router's virtual storage.
Context Call(bool bundleURI, bool generation, const std::string& virtualStorage = "") {
  metadata::MD md;
  md.Append(featureflag::BundleURI.MetadataKey(), bundleURI ? "true" : "false");
  md.Append(featureflag::BundleGeneration.MetadataKey(), generation ? "true" : "false");
  if (!virtualStorage.empty()) md.Append("virtual_storage", virtualStorage);
  return metadata::NewIncomingContext(Context(), md);
}

// A storage "default" with "repo.git", a branch main of two commits on
// loose objects, HEAD on main.
class BundleURITest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.storage = {{"default", dir_.Mkdir("storage")}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    factory_ = localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), *cmdFactory, cache_);
    path_ = dir_.Join("storage/repo.git");
    const std::string work = dir_.Mkdir("work");
    git({"init", "-q", "--initial-branch=main", work});
    dir_.Write("work/a.txt", "a\n");
    git({"-C", work, "add", "a.txt"});
    git({"-C", work, "commit", "-q", "-m", "first"});
    dir_.Write("work/b.txt", "b\n");
    git({"-C", work, "add", "b.txt"});
    git({"-C", work, "commit", "-q", "-m", "second"});
    git({"clone", "-q", "--bare", work, path_});
    message_.set_storage_name("default");
    message_.set_relative_path("repo.git");
    message_.set_wx_project_path("group/project");
    repo_ = factory_.Build(message_);
  }
  void TearDown() override { cache_->Stop(); }

  std::shared_ptr<GenerationManager> Manager(std::shared_ptr<Sink> sink) {
    auto manager = NewGenerationManager(Context(), std::move(sink), logs_->Logger(), nullptr);
    EXPECT_TRUE(manager.has_value());
    return manager.value_or(nullptr);
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  localrepo::Factory factory_;
  std::string path_;
  ::ostrel::Repository message_;
  std::shared_ptr<localrepo::Repo> repo_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
};

std::string Object(bucket::Bucket& b, const std::string& key) {
  Result<std::unique_ptr<ReadCloser>> r = b.NewReader(Context(), key);
  if (!r) return "";
  StringWriter out;
  (void)Copy(out, **r);
  return out.str();
}

TEST_F(BundleURITest, GenerateWritesTheDefaultBranchAndKeepsAGoodBundle) {
  Result<std::shared_ptr<bucket::Bucket>> b = bucket::OpenBucket(Context(), "mem://");
  ASSERT_TRUE(b);
  auto manager = Manager(std::make_shared<Sink>(*b));
  ASSERT_FALSE(manager->Generate(Call(false, false), repo_));
  const std::string key = "default/repo.git/uri/default.bundle";
  const std::string bundle = Object(**b, key);
  const std::string file = dir_.Write("check.bundle", bundle);
  EXPECT_THAT(git({"-C", path_, "bundle", "list-heads", file}),
              ::testing::EndsWith(" refs/heads/main"));  // the default branch only
  EXPECT_EQ(logs_->WithMessage("bundle generated successfully").at(0)["wx_project_path"], "group/project");

  // Through the router, the virtual storage names the bundle.
  ASSERT_FALSE(manager->Generate(Call(false, false, "virtual"), repo_));
  EXPECT_EQ((*b)->Exists(Context(), "virtual/repo.git/uri/default.bundle"), true);

  // Git fails once it has written the bundle's header: the object is
  // dropped, the good bundle stays.
  const std::string blob = git({"-C", path_, "rev-parse", "main:b.txt"});
  ASSERT_FALSE(os::RemoveAll(filepath::Join(path_, "objects/" + blob.substr(0, 2) + "/" + blob.substr(2))));
  Error failed = manager->Generate(Call(false, false), repo_);
  EXPECT_EQ(status::Code(failed), codes::Internal) << failed.Message();
  EXPECT_TRUE(Object(**b, key) == bundle);
  EXPECT_EQ(logs_->WithMessage("failed to generate bundle").size(), 1u);

  // HEAD names a branch that does not exist: no object.
  git({"-C", path_, "symbolic-ref", "HEAD", "refs/heads/missing"});
  Error missing = manager->Generate(Call(false, false), repo_);
  EXPECT_EQ(status::Code(missing), codes::FailedPrecondition);
  EXPECT_THAT(missing.Message(), HasSubstr("ref \"refs/heads/missing\" does not exist"));
}

TEST_F(BundleURITest, AdvertisedToGitWhenTheFlagIsOnAndABundleExists) {
  // Each kind of bucket that signs URLs: where it is, what its URLs carry,
  // and how many downloads it served through them.
  struct Kind {
    std::string name, url, expiry, signature;
    std::function<int()> downloads;
  };
  std::vector<Kind> kinds;
  // The S3 row where the emulator is installed (scripts/setup.sh installs it).
  std::unique_ptr<testhelper::S3rver> s3rver;
  if (testhelper::S3rverUnavailable().empty()) {
    Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("bundles");
    ASSERT_TRUE(emulator) << emulator.error().Message();
    s3rver = std::move(*emulator);
    kinds.push_back({"s3", s3rver->URL(), "X-Amz-Expires=600", "X-Amz-Signature", [&s3rver] {
                       // The emulator logs a request after answering it.
                       const std::string log = s3rver->Log();
                       return log.find("default.bundle?X-Amz-Algorithm") == std::string::npos ? 0 : 1;
                     }});
  }
  Result<std::unique_ptr<testhelper::GCSFake>> gcs = testhelper::StartGCSFake();
  ASSERT_TRUE(gcs) << gcs.error().Message();
  (*gcs)->CreateBucket("bundles");
  kinds.push_back({"gs", (*gcs)->URL("bundles"), "X-Goog-Expires=600", "X-Goog-Signature",
                   [fake = gcs->get()] { return fake->SignedDownloads(); }});

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Result<std::shared_ptr<Sink>> sink = NewSink(Context(), kind.url);
    ASSERT_TRUE(sink) << sink.error().Message();
    auto manager = Manager(*sink);

    // No bundle yet: explicitly none.
    EXPECT_THAT(manager->UploadPackGitConfig(Call(true, false), message_),
                ElementsAre(config::GitConfig{"uploadpack.advertiseBundleURIs", "false"}));
    ASSERT_FALSE(manager->Generate(Call(false, false), repo_));
    EXPECT_THAT(manager->UploadPackGitConfig(Call(false, false), message_),
                ElementsAre(config::GitConfig{"uploadpack.advertiseBundleURIs", "false"}));
    const std::vector<config::GitConfig> entries = manager->UploadPackGitConfig(Call(true, false), message_);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[3].key, "bundle.default.uri");
    EXPECT_THAT(entries[3].value, HasSubstr("/bundles/default/repo.git/uri/default.bundle?"));
    EXPECT_THAT(entries[3].value, HasSubstr(kind.expiry));
    EXPECT_EQ(entries[5], (config::GitConfig{"uploadpack.advertiseBundleURIs", "true"}));

    // A protocol-v2 clone takes the bundle before it fetches the rest.
    std::string uploadPack = testhelper::GitPath();
    for (const config::GitConfig& c : entries) uploadPack += " -c " + c.key + "='" + c.value + "'";
    uploadPack += " upload-pack";
    const std::string clone = dir_.Join("clone-" + kind.name);
    git({"-c", "transfer.bundleURI=true", "-c", "protocol.version=2", "clone", "-q", "--bare", "--upload-pack",
         uploadPack, "file://" + path_, clone});
    EXPECT_EQ(git({"-C", clone, "rev-parse", "main"}), git({"-C", path_, "rev-parse", "main"}));
    git({"-C", clone, "fsck"});
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         kind.downloads() == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kind.downloads(), 1);
    // No signed URL reaches the log.
    EXPECT_EQ(logs_->Text().find(kind.signature), std::string::npos);
  }
}

// The strategy on an injected clock, each evaluation awaited through the
// outcome hook.
class StrategyTest : public BundleURITest {
 protected:
  void SetUp() override {
    BundleURITest::SetUp();
    auto strategy = NewOccurrenceStrategy(logs_->Logger(), 5, kMinute, 1, 24 * kHour);
    ASSERT_TRUE(strategy);
    strategy_ = *strategy;
    strategy_->now = [this] { return now_.load(); };
    strategy_->done = [this](bool granted) { outcomes_.Send(granted); };
    auto ticker = std::make_unique<helper::ManualTicker>();
    ticker_ = ticker.get();
    strategy_->gcTicker = std::move(ticker);
    stop_ = strategy_->Start(Context());
  }
  void TearDown() override {
    release_.set_value();
    stop_();
    BundleURITest::TearDown();
  }

  // One fetch at now_ + at; whether it was granted: false when its
  // evaluation ended, true when its generation started. The end of a
  // generation gives one more true.
  bool Fetch(Duration at) {
    now_ = start_ + at.ToChrono();
    EXPECT_FALSE(strategy_->Evaluate(Call(false, true), repo_, [this](const Context&, auto) {
      ++generated_;
      outcomes_.Send(true);
      released_.wait();
      return Error();
    }));
    return *outcomes_.Recv();
  }

  // The gauge of the states kept.
  double States() const {
    double n = 0;
    for (const auto& f : strategy_->Collect()) {
      for (const auto& m : f.metric) n = m.gauge.value;
    }
    return n;
  }

  const TimePoint start_ = Clock::now();
  std::atomic<TimePoint> now_{start_};
  std::shared_ptr<OccurrenceStrategy> strategy_;
  helper::ManualTicker* ticker_ = nullptr;
  std::function<void()> stop_;
  Chan<bool> outcomes_{16};
  std::atomic<int> generated_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(StrategyTest, FiveFetchesWithinAMinuteGenerateOncePerDay) {
  EXPECT_THAT(NewOccurrenceStrategy(logs_->Logger(), 1, kMinute, 0, kHour).error().Message(),
              "threshold must be >= 2; it is (1)");
  // Spaced more than a quarter of the interval apart: never five within it.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(Fetch(16 * i * kSecond)) << i;
  const Duration later = kHour;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Fetch(later + i * 100 * kMillisecond)) << i;
  EXPECT_TRUE(Fetch(later + 500 * kMillisecond));
  EXPECT_FALSE(Fetch(later + 600 * kMillisecond));  // one is running
  EXPECT_EQ(generated_.load(), 1);
  // The generation ends: its outcome arrives, and no other for a day.
  release_.set_value();
  EXPECT_TRUE(*outcomes_.Recv());
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Fetch(later + kSecond + i * kSecond)) << i;
  release_ = std::promise<void>();
  released_ = release_.get_future().share();
  release_.set_value();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Fetch(later + 25 * kHour + i * kSecond)) << i;
  EXPECT_TRUE(Fetch(later + 25 * kHour + 4 * kSecond));
  EXPECT_TRUE(*outcomes_.Recv());
  EXPECT_EQ(generated_.load(), 2);
  release_ = std::promise<void>();

  // Idle states go at the next clean-up.
  ASSERT_TRUE(ticker_->WaitForResets(1));
  now_ = start_ + (later + 50 * kHour).ToChrono();
  ticker_->Tick();
  ASSERT_TRUE(ticker_->WaitForResets(2));
  EXPECT_EQ(States(), 0);
}

TEST_F(StrategyTest, WithoutTheFlagNothingIsEvaluated) {
  auto manager = NewGenerationManager(Context(), std::make_shared<Sink>(nullptr), logs_->Logger(), strategy_);
  ASSERT_TRUE(manager);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE((*manager)->GenerateWithStrategy(Call(true, false), repo_));
  EXPECT_EQ(outcomes_.Len(), 0u);
  EXPECT_EQ(States(), 0);
}

}  // namespace
}  // namespace ostrel::bundleuri
