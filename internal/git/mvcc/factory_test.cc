/*
 * Checks how stores are shared, refused and torn down by a cache factory. The fixture maps three
 * storage names onto two directories and injects a store factory that records what it builds in
 * made, by root. The tests then ask for caches and look at that record, at the error texts and at
 * the teardown counts. No repository has to exist on disk for this.
 */
#include "internal/git/mvcc/factory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"

namespace ostrel::mvcc {
namespace {

// A store that only counts its teardowns.
class countingStore final : public ObjectStorage {
 public:
  // A null teardown_err makes TearDown succeed.
  explicit countingStore(Error teardown_err) : teardownErr(std::move(teardown_err)) {}
  Error Commit(const Context&, const std::string&, const ManifestPointer&, const std::string&) override {
    return nullptr;
  }
  Error PutArtifact(const Context&, const std::string&, const std::string&, Reader&) override { return nullptr; }
  Error ReadArtifact(const Context&, const std::string&, const std::string&, ConsumeFunc) override { return nullptr; }
  // Fails, unlike the other stubs, since success would need a reader to hand out. These tests
  // create caches but read nothing through them.
  Result<std::unique_ptr<ReadCloser>> ReadManifest(const Context&, const std::string&, const std::string&) override {
    return std::unexpected(NewError("no manifests here"));
  }
  Result<ManifestPointer> ReadManifestPointer(const Context&, const std::string&) override { return ManifestPointer{}; }
  Error TearDown(const Context&) override {
    teardowns++;
    return teardownErr;
  }

  int teardowns = 0;
  const Error teardownErr;
};

// Shares two storage roots, a runtime directory and the record of built stores. Each test gets a
// fresh fixture, so made starts empty.
class CacheFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Cfg cfg;
    // Two names lead to the root of a_, which lets a test tell sharing by root from sharing by
    // name.
    cfg.storage = {{"a", a_.path()}, {"b", b_.path()}, {"a-again", a_.path()}};
    locator_ = config::NewLocator(cfg);
  }

  // A factory whose stores are countingStores, failing their teardown for
  // the roots in failing.
  std::shared_ptr<CacheFactory> countingFactory(std::map<std::string, std::string> failing = {}) {
    // The store factory captures this to reach made, so the returned CacheFactory must not build
    // stores after the fixture is gone. It holds its own copy of failing.
    return NewCacheFactory(runtime_.path(), locator_,
                           {WithObjectStorageFactory([this, failing](const std::string& root)
                                                         -> Result<std::shared_ptr<ObjectStorage>> {
                             auto it = failing.find(root);
                             // A root missing from failing gets a null Error, so its teardown
                             // succeeds.
                             auto store = std::make_shared<countingStore>(it == failing.end() ? Error()
                                                                                              : NewError(it->second));
                             // This second reference keeps the store alive after Close has dropped
                             // the factory's own, so that its teardowns can still be read.
                             made[root].push_back(store);
                             return store;
                           })});
  }

  testhelper::TempDir a_, b_, runtime_;
  std::shared_ptr<storages::Locator> locator_;
  std::map<std::string, std::vector<std::shared_ptr<countingStore>>> made;
};

// Four requests over three storage names reach two roots. Neither the read-only flag nor a second
// name for the same root may lead to another store.
TEST_F(CacheFactoryTest, OneStorePerStorageRoot) {
  std::shared_ptr<CacheFactory> factory = countingFactory();
  for (const auto& [storage, read_only] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"a", false}, {"a-again", true}, {"b", true}}) {
    Result<std::shared_ptr<LocalCache>> cache = factory->NewCache(Context(), storage, "repo.git", read_only);
    ASSERT_TRUE(cache.has_value()) << cache.error().Message();
    EXPECT_EQ((*cache)->ReadOnly(), read_only);
  }
  EXPECT_EQ(made.size(), 2u);
  // Three of the four requests used this root: "a" twice and "a-again" once.
  EXPECT_EQ(made[a_.path()].size(), 1u);
  EXPECT_EQ(made[b_.path()].size(), 1u);

  // Without a store factory, a LocalStorage of the root.
  std::shared_ptr<CacheFactory> local = NewCacheFactory(runtime_.path(), locator_);
  ASSERT_TRUE(local->NewCache(Context(), "a", "repo.git", true).has_value());
}

// Each refusal is told apart by the prefix of its message, which names the step that failed.
TEST_F(CacheFactoryTest, RefusesUnknownStoragesAndEscapingRepositories) {
  std::shared_ptr<CacheFactory> factory = countingFactory();
  Result<std::shared_ptr<LocalCache>> cache = factory->NewCache(Context(), "nope", "repo.git", true);
  ASSERT_FALSE(cache.has_value());
  EXPECT_TRUE(cache.error().Message().starts_with("get storage path: ")) << cache.error().Message();
  // An empty name is refused like an unknown one; it does not select a default storage.
  cache = factory->NewCache(Context(), "", "repo.git", true);
  ASSERT_FALSE(cache.has_value());
  EXPECT_TRUE(cache.error().Message().starts_with("get storage path: ")) << cache.error().Message();

  cache = factory->NewCache(Context(), "a", "../b/repo.git", false);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().Message(), "repository ID: relative path escapes root directory");
  // Holds because the storage name and the ID are checked before a store is looked up. A refused
  // request leaves nothing behind to tear down.
  EXPECT_TRUE(made.empty());

  std::shared_ptr<CacheFactory> failing = NewCacheFactory(
      runtime_.path(), locator_,
      {WithObjectStorageFactory([](const std::string&) -> Result<std::shared_ptr<ObjectStorage>> {
        return std::unexpected(NewError("no bucket"));
      })});
  cache = failing->NewCache(Context(), "a", "repo.git", true);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().Message(), "build object storage: no bucket");
}

// Both teardowns fail, which shows that the first failure neither hides the second nor stops the
// loop.
TEST_F(CacheFactoryTest, CloseTearsEveryStoreDown) {
  std::shared_ptr<CacheFactory> factory = countingFactory({{a_.path(), "a broke"}, {b_.path(), "b broke"}});
  ASSERT_TRUE(factory->NewCache(Context(), "a", "repo.git", true).has_value());
  ASSERT_TRUE(factory->NewCache(Context(), "b", "repo.git", true).has_value());

  Error err = factory->Close(Context());
  // Failures are joined in the order of the factory's map, which is sorted by root. Which
  // temporary directory sorts first is not fixed, so both orders are accepted.
  const std::string want = Sprintf("cache-factory: teardown of storage %q failed: a broke\n"
                                   "cache-factory: teardown of storage %q failed: b broke",
                                   a_.path(), b_.path());
  const std::string want_swapped = Sprintf("cache-factory: teardown of storage %q failed: b broke\n"
                                           "cache-factory: teardown of storage %q failed: a broke",
                                           b_.path(), a_.path());
  EXPECT_TRUE(err.Message() == want || err.Message() == want_swapped) << err.Message();
  EXPECT_EQ(made[a_.path()][0]->teardowns, 1);
  EXPECT_EQ(made[b_.path()][0]->teardowns, 1);

  // The second Close returns null although the first one failed, and the count below stays at one.
  EXPECT_FALSE(factory->Close(Context()));
  EXPECT_EQ(made[a_.path()][0]->teardowns, 1);
  Result<std::shared_ptr<LocalCache>> cache = factory->NewCache(Context(), "a", "repo.git", true);
  ASSERT_FALSE(cache.has_value());
  // The storage and the ID are valid here, so the request gets as far as the closed check. The
  // sentinel comes back unwrapped and can be compared directly.
  EXPECT_EQ(cache.error(), ErrCacheFactoryClosed);
}

}  // namespace
}  // namespace ostrel::mvcc
