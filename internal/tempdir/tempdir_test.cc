/*
 * Runs the creators and the cleaner on real directories under a scratch root, through a locator
 * built from a small config or a stub that points at the wrong place. The code under test logs
 * JSON into a LogOutput in memory, and the tests parse the records back to learn what it did.
 * Creators work synchronously, so the disk is checked right after a call. The cleaner is a
 * detached task that cannot be joined, so its tests prepare the entries first, start it, and poll
 * the log with WaitForRecords before looking at the disk.
 */
#include "internal/tempdir/tempdir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::tempdir {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using json = nlohmann::json;

// Log output that a test may read while another thread writes it.
class LogOutput final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    buf_.append(data);
    return nullptr;
  }
  // Parses the whole buffer afresh and leaves it in place, so a later call returns the earlier
  // records again. json::parse throws on an incomplete line, so a Write has to bring whole lines.
  std::vector<json> Records() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    std::istringstream lines(buf_);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  std::mutex mu_;
  std::string buf_;
};

log::Logger NewLogger(std::shared_ptr<LogOutput> out) {
  return log::Logger(std::make_shared<log::Backend>(std::move(out), log::Format::kJSON, log::Level::kDebug));
}

// Waits for the records that match, giving up after a minute so that a
// broken cleaner fails the test instead of hanging it.
std::vector<json> WaitForRecords(LogOutput& out, size_t count, const std::function<bool(const json&)>& match) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // Rebuilt on each round, because Records returns the full log and keeping earlier matches
    // would count them twice.
    std::vector<json> found;
    for (const json& r : out.Records()) {
      if (match(r)) found.push_back(r);
    }
    // On timeout this returns too few records rather than failing, so callers must check the size
    // themselves.
    if (found.size() >= count || std::chrono::steady_clock::now() > give_up) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Makes path look last modified `age` ago and leaves its access time alone. A symbolic link is
// aged itself, not its target. Adding an entry to a directory renews that directory's time, so
// call this once the contents are in place.
void SetMtime(const std::string& path, std::chrono::seconds age) {
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - age.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    config::Cfg cfg;
    cfg.storage = {{.name = "default", .path = storage_}};
    locator_ = config::NewLocator(cfg);
  }

  testhelper::TempDir dir_;
  std::string storage_;
  std::unique_ptr<storages::Locator> locator_;
  // Must stay declared before logger_, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<LogOutput> out_ = std::make_shared<LogOutput>();
  log::Logger logger_ = NewLogger(out_);
};

TEST_F(TempDirTest, NewWithPrefix) {
  auto created = NewWithPrefix(Context(), "default", "bundle-", logger_, *locator_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto& [dir, cleanup] = *created;
  EXPECT_THAT(dir.Path(), MatchesRegex(storage_ + "/\\+ostrel/tmp/bundle-[0-9]+"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((storage_ + "/+ostrel/tmp").c_str(), &st), 0);
  // SetUp made just the storage directory, so the temporary area was created by the call above.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto other = NewWithPrefix(Context(), "default", "bundle-", logger_, *locator_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(std::get<0>(*other).Path(), dir.Path());

  // Write gets a path relative to the scratch root, so the root and its slash are cut off: with
  // root "/tmp/t1" (7 characters), substr(8) leaves "storage/+ostrel/tmp/bundle-...". The nested
  // file makes cleanup remove a tree, not just an empty directory.
  dir_.Write(dir.Path().substr(dir_.path().size() + 1) + "/sub/file", "x");
  cleanup();
  EXPECT_FALSE(fs::exists(dir.Path()));
  cleanup();  // a second run finds nothing to remove
  EXPECT_TRUE(out_->Records().empty());

  EXPECT_EQ(NewWithPrefix(Context(), "nope", "x", logger_, *locator_).error().Message(),
            "temp directory: tmp dir: no such storage: \"nope\"");
}

TEST_F(TempDirTest, FailedCleanupIsLogged) {
  auto created = NewWithPrefix(Context(), "default", "q", logger_, *locator_);
  ASSERT_TRUE(created.has_value());
  const std::string path = std::get<0>(*created).Path();
  dir_.Write(path.substr(dir_.path().size() + 1) + "/locked/file", "x");
  // Without write permission on "locked", the file in it cannot be unlinked, so the removal fails.
  ASSERT_EQ(::chmod((path + "/locked").c_str(), 0500), 0);

  // Root's privileges would override the mode bits, and then the removal would succeed and log
  // nothing.
  testhelper::EnforceFilePermissions enforce;
  std::get<1>(*created)();
  const auto records = out_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "failed to cleanup temp dir");
  EXPECT_EQ(records[0]["temporary_directory"], path);
  EXPECT_TRUE(records[0].contains("error"));
}

TEST_F(TempDirTest, NewRepository) {
  auto created = NewRepository(Context(), "default", logger_, *locator_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const auto& [repo, dir, cleanup] = *created;
  EXPECT_EQ(repo.storage_name(), "default");
  EXPECT_THAT(repo.relative_path(), MatchesRegex("\\+ostrel/tmp/repo[0-9]+"));
  // The message's relative path and the directory must name the same place, since the locator
  // finds it by the former.
  EXPECT_EQ(dir.Path(), storage_ + "/" + repo.relative_path());
  EXPECT_TRUE(fs::is_directory(dir.Path()));
  EXPECT_TRUE(fs::is_empty(dir.Path()));

  EXPECT_EQ(NewRepository(Context(), "nope", logger_, *locator_).error().Message(), "storage name not found");
}

// The staging repository lies in the storage's internal directory, which no
// request may name, yet the server opens it through the same locator until
// it is cleaned up.
TEST_F(TempDirTest, NewRepositoryResolvesThroughTheLocatorUntilCleanedUp) {
  auto created = NewRepository(Context(), "default", logger_, *locator_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const auto& [repo, dir, cleanup] = *created;
  const storages::RepositoryMessage staging(repo);
  // The directory is still empty and not a Git repository, so this lookup has to skip
  // verification. After InitBareRepo the same lookup passes without the option.
  auto path = locator_->GetRepoPath(Context(), &staging, {storages::WithRepositoryVerificationSkipped()});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, dir.Path());
  ASSERT_FALSE(testhelper::InitBareRepo(dir.Path()));
  EXPECT_EQ(locator_->GetRepoPath(Context(), &staging).value_or(""), dir.Path());

  // Only the staging repository itself: its neighbours and what lies inside
  // it stay out of reach.
  for (const std::string rel : {std::string("+ostrel/tmp"), repo.relative_path() + "/objects",
                                std::string("+ostrel/tmp/repo"), std::string("+ostrel/cache")}) {
    ::ostrel::Repository other;
    other.set_storage_name("default");
    other.set_relative_path(rel);
    const storages::RepositoryMessage named(other);
    // The refused names are the parent, a child, the name without its number, and another internal
    // directory, so matching by prefix in either direction would fail here.
    EXPECT_TRUE(Is(locator_->ValidateRepository(Context(), &named), storages::ErrRepositoryNotValid)) << rel;
  }

  cleanup();
  // With the existence check skipped, the missing directory cannot be the reason for the refusal:
  // it shows that cleanup also withdrew the locator's admission.
  const Error gone = locator_->ValidateRepository(Context(), &staging, {storages::WithSkipRepositoryExistenceCheck()});
  EXPECT_TRUE(Is(gone, storages::ErrRepositoryNotValid)) << gone.Message();
}

TEST_F(TempDirTest, NewWithoutContext) {
  // The clock is read before and after the call, and the time in the name must lie between the
  // two, ends included because they are whole seconds.
  const int64_t before = std::time(nullptr);
  auto dir = NewWithoutContext("default", logger_, *locator_);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  const std::string name = fs::path(dir->Path()).filename().string();
  ASSERT_THAT(name, MatchesRegex("default-repositories\\.old\\.[0-9]+\\.[0-9]+"));
  // stoll stops at the first character that is not a digit, so "1700000000.42" gives 1700000000.
  const int64_t t = std::stoll(name.substr(std::string("default-repositories.old.").size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(fs::path(dir->Path()).parent_path(), fs::path(storage_ + "/+ostrel/tmp"));
}

TEST(CleanerTest, RemovesWhatIsSevenDaysOld) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  testhelper::TempDir root;
  const std::string shared = root.Mkdir("shared");
  const std::string tmp = root.Mkdir("shared/+ostrel/tmp");

  root.Write("shared/+ostrel/tmp/old-file", "x");
  root.Write("shared/+ostrel/tmp/old-tree/a/b/file", "x");
  root.Write("shared/+ostrel/tmp/young-file", "x");
  root.Write("shared/+ostrel/tmp/young-dir/old-file", "x");
  root.Write("shared/+ostrel/tmp/old-dir/young-file", "x");
  root.Write("outside/file", "x");
  fs::create_directory_symlink(root.Join("outside"), tmp + "/old-link");

  // The limit is 168 hours: old is a minute past it and young, at 167 hours, an hour short, so a
  // slow test run does not move an entry across.
  const seconds old = hours(24 * 7) + minutes(1);
  const seconds young = hours(24 * 6 + 23);
  SetMtime(tmp + "/old-file", old);
  SetMtime(tmp + "/old-tree", old);
  SetMtime(tmp + "/young-file", young);
  SetMtime(tmp + "/young-dir/old-file", old);
  // Age is judged by the top-level entry alone: young-dir stays although its file is old, and
  // old-dir goes although its file is young.
  SetMtime(tmp + "/young-dir", young);
  SetMtime(tmp + "/old-dir", old);
  SetMtime(tmp + "/old-link", old);
  // These modes block listing b and removing entries from a, so the cleaner must get past them to
  // delete the tree. chmod leaves the modification time alone, so the ages set above still hold.
  ASSERT_EQ(::chmod((tmp + "/old-tree/a/b").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((tmp + "/old-tree/a").c_str(), 0500), 0);

  config::Cfg cfg;
  // b and a share a directory; never-used has no temporary area yet.
  cfg.storage = {{.name = "b", .path = shared}, {.name = "a", .path = shared}, {.name = "never-used", .path = root.Mkdir("fresh")}};
  // The detached task may log after the test has returned, so the output is shared rather than a
  // local object.
  auto out = std::make_shared<LogOutput>();
  // The hour's interval keeps a second pass, with its own records, out of the test.
  StartCleaning(NewLogger(out), config::NewLocator(cfg), cfg.storage, Duration(std::chrono::hours(1)));

  const auto records = WaitForRecords(*out, 2, [](const json& r) { return r["msg"] == "finished tempdir cleaner walk"; });
  ASSERT_EQ(records.size(), 2u) << out->Records().size();
  std::set<std::string> storages;
  for (const json& r : records) {
    storages.insert(r["storage"].get<std::string>());
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_TRUE(r["time_ms"].is_number_integer());
  }
  // "b" is missing because its directory was walked under "a". The storage without a temporary
  // area still gets a finished record, and one without an error.
  EXPECT_EQ(storages, (std::set<std::string>{"a", "never-used"}));

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"young-dir", "young-file"}));
  // Removing old-link must delete the link without following it to its target.
  EXPECT_TRUE(fs::exists(root.Join("outside/file")));
}

// A locator whose temporary area is some other directory.
class misplacedLocator final : public storages::Locator {
 public:
  explicit misplacedLocator(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> TempDir(std::string_view) const override { return dir_; }
  Result<std::string> CacheDir(std::string_view) const override { return Unused(); }
  Result<std::string> StateDir(std::string_view) const override { return Unused(); }
  Result<std::string> GetStorageByName(const Context&, std::string_view) const override { return Unused(); }
  Result<std::string> GetRepoPath(const Context&, const storages::Repository*,
                                  const std::vector<storages::GetRepoPathOption>&) const override {
    return Unused();
  }
  Error ValidateRepository(const Context&, const storages::Repository*,
                           const std::vector<storages::ValidateRepositoryOption>&) const override {
    return Unused().error();
  }
  // Returns a callable that does nothing, since invoking an empty std::function would throw.
  std::function<void()> AdmitStagingRepository(std::string_view, std::string_view) const override {
    return [] {};
  }

 private:
  static Result<std::string> Unused() { return std::unexpected(NewError("unused")); }
  std::string dir_;
};

TEST(CleanerTest, NeverCleansAnythingButATemporaryArea) {
  testhelper::TempDir root;
  const std::string repos = root.Mkdir("repositories");
  root.Write("repositories/project.git/HEAD", "x");
  // At thirty days the repository is well past the limit, so its age cannot be what spares it.
  SetMtime(repos + "/project.git", std::chrono::hours(24 * 30));

  auto out = std::make_shared<LogOutput>();
  StartCleaning(NewLogger(out), std::make_shared<misplacedLocator>(repos), {{.name = "default", .path = repos}},
                Duration(std::chrono::hours(1)));

  // The cleaner names the directory and aborts before touching it.
  const auto named = WaitForRecords(*out, 1, [&](const json& r) { return r["msg"] == repos; });
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]["level"], "info");
  EXPECT_TRUE(fs::exists(repos + "/project.git/HEAD"));
}

}  // namespace
}  // namespace ostrel::tempdir
