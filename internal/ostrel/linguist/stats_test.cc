/*
 * Checks how the language byte counts of a commit are computed, stored in a file inside the bare
 * repository and read back. The fixture turns files from a work tree into commits there, and asks
 * for counts through an Instance built anew for the call. The tests cover an answer taken from the
 * file alone, damaged or foreign files that must be computed afresh, and the bookkeeping and
 * writing of the record itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/os.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/linguist/cache.h"
#include "internal/ostrel/linguist/linguist.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::linguist {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A bare repository "repo.git" written by the packed Git, and an Instance
// per call as the commit service makes them.
class StatsTest : public ::testing::Test {
 protected:
  // The steps build on one another: the configuration needs the storage directory, and the command
  // factory, process cache and repository factory need the configuration. The bare repository is
  // only named here; commit() creates it on its first call.
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(factory) << factory.error().Message();
    cache_ = catfile::NewCache(cfg_);
    repos_ = localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), *factory, cache_);
    std::tie(ctx_, cancel_) = WithCancel(Context());
    work_ = dir_.Mkdir("work");
    git({"init", "-q", "-b", "main", work_});
    path_ = storage_ + "/repo.git";
  }
  void TearDown() override {
    cancel_();
    cache_->Stop();
  }

  // A failure is recorded with EXPECT, so the test goes on and gets an empty string. Trailing
  // newlines are cut so that the output of rev-parse can be compared as an ID.
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv = {testhelper::GitPath(), "-c", "user.name=T", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<std::string> out = testhelper::Run(argv);
    EXPECT_TRUE(out) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Commits the work tree and pushes it to the bare repository; the ID.
  std::string commit() {
    git({"-C", work_, "add", "-A"});
    git({"-C", work_, "commit", "-q", "--allow-empty", "-m", "c"});
    if (!std::filesystem::exists(path_)) {
      git({"clone", "-q", "--bare", work_, path_});
    } else {
      git({"-C", work_, "push", "-q", "-f", path_, "HEAD:main"});
    }
    return git({"-C", work_, "rev-parse", "HEAD"});
  }
  Result<ByteCountPerLanguage> stats(const std::string& commitID) { return stats(commitID, ctx_); }
  Result<ByteCountPerLanguage> stats(const std::string& commitID, const Context& ctx) {
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    // logs_ is read at the call, so a test that swaps in a new capture finds there just the
    // records of later calls.
    Instance instance(cfg_, logs_->Logger(), cache_, repos_.Build(message));
    return instance.Stats(ctx, commitID);
  }
  std::string cachePath() const { return path_ + "/ostrel-language.stats"; }

  testhelper::TempDir dir_;
  std::string storage_, work_, path_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  localrepo::Factory repos_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(StatsTest, CachedCommitNeedsNoGit) {
  dir_.Write("work/main.go", "package main\n");
  dir_.Write("work/empty.rb", "");
  const std::string c = commit();
  auto first = stats(c);
  ASSERT_TRUE(first) << first.error().Message();
  // "package main" and its newline make 13 bytes. The empty Ruby file has no entry in the totals.
  EXPECT_THAT(*first, ElementsAre(Pair("Go", 13)));

  // An empty file with a language stands in by_file with 0 bytes.
  Result<std::string> raw = os::ReadFile(cachePath());
  ASSERT_TRUE(raw);
  auto decoded = decodeLanguageStats(*raw);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ((*decoded)->CommitID, c);
  EXPECT_THAT((*decoded)->ByFile, ElementsAre(Pair("empty.rb", ElementsAre(Pair("Ruby", 0))),
                                              Pair("main.go", ElementsAre(Pair("Go", 13)))));
  struct stat st;
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A cancelled context would fail any Git process: the answer comes from
  // the file alone.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto again = stats(c, ctx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
}

TEST_F(StatsTest, BrokenCachesAreRecomputed) {
  dir_.Write("work/a.go", "package a\n");
  const std::string c = commit();
  const auto compressed = [](const std::string& text) {
    uLongf n = compressBound(text.size());
    std::string out(n, '\0');
    // n goes in as the room available and comes out as the length written; the resize then cuts
    // the unused tail, which would otherwise end up in the file.
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
    out.resize(n);
    return out;
  };
  struct Case {
    std::string name, content, logged;
  };
  // The right answer is 10 bytes, "package a" and its newline, while the totals stored here say 1
  // or -1, so a cache accepted by mistake changes the result. The old version case carries the
  // right commit ID, which leaves the version as the reason for refusal.
  const std::vector<Case> cases = {
      {"not zlib", "plain text", "new language stats zlib reader: "},
      {"not json", compressed("{nope"), "new language stats json decode: "},
      {"old version", compressed(R"({"version":"v2:x","commit_id":")" + c + R"(","totals":{"Go":1}})"),
       "new language stats version mismatch v3:ostrel vs v2:x"},
      // An ID that is no object ID would reach Git's command line.
      {"no object id", compressed(R"({"version":"v3:ostrel","commit_id":"HEAD","totals":{"Go":1}})"),
       "new language stats invalid commit id \"HEAD\""},
      {"option as id", compressed(R"({"version":"v3:ostrel","commit_id":"--output=/tmp/x"})"),
       "new language stats invalid commit id \"--output=/tmp/x\""},
      {"negative count", compressed(R"({"version":"v3:ostrel","totals":{"Go":-1}})"), "new language stats json decode: "},
  };
  for (const Case& tc : cases) {
    // A new capture per case keeps the count of one load record exact; the file written next
    // replaces the good one left by the case before.
    logs_ = testhelper::LogCapture::New();
    dir_.Write("storage/repo.git/ostrel-language.stats", tc.content);
    auto got = stats(c);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_THAT(*got, ElementsAre(Pair("Go", 10))) << tc.name;
    auto records = logs_->WithMessage("linguist load from cache");
    ASSERT_EQ(records.size(), 1u) << tc.name << logs_->Text();
    EXPECT_TRUE(records[0].value("error", "").starts_with(tc.logged)) << tc.name << ": " << records[0].dump();
    // Passing over a refused file is not enough: the call must have replaced it with a readable
    // one for this commit.
    auto decoded = decodeLanguageStats(*os::ReadFile(cachePath()));
    ASSERT_TRUE(decoded) << tc.name;
    EXPECT_EQ((*decoded)->Version, "v3:ostrel");
    EXPECT_EQ((*decoded)->CommitID, c);
  }
}

TEST_F(StatsTest, RecordKeepsTotalsConsistent) {
  auto s = newLanguageStats();
  s->add("a.go", "Go", 10);
  s->add("b.go", "Go", 5);
  s->add("c.rb", "Ruby", 0);
  // 10 + 5 for Go; a count of 0 keeps c.rb in ByFile but makes no Ruby total.
  EXPECT_THAT(s->Totals, ElementsAre(Pair("Go", 15)));
  s->add("a.go", "Ruby", 3);  // the file's old count leaves Go
  EXPECT_THAT(s->Totals, ElementsAre(Pair("Go", 5), Pair("Ruby", 3)));
  // Taking away b.go's 5 bytes brings Go to 0, and the language leaves the totals instead of
  // staying with 0. A name without a record changes nothing.
  s->drop({"b.go", "missing"});
  EXPECT_THAT(s->Totals, ElementsAre(Pair("Ruby", 3)));
  EXPECT_EQ(s->ByFile.size(), 2u);

  // A temporary directory that cannot take the file leaves no trace and the
  // target untouched.
  EXPECT_TRUE(s->writeToFile(dir_.Join("no-such-dir"), dir_.Join("target")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("target")));
  // A target that cannot be replaced: the temporary file is removed.
  const std::string tmp = dir_.Mkdir("tmp");
  // The inner directory makes "blocked" a directory that is not empty, which rename cannot replace
  // with a file.
  const std::string blocked = dir_.Mkdir("blocked/dir");
  const Error err = s->writeToFile(tmp, dir_.Join("blocked"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("languageStats rename: ")) << err.Message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  (void)blocked;
}

}  // namespace
}  // namespace ostrel::linguist
