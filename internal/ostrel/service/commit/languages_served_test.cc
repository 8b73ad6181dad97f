// CommitLanguages of the real `ostrel` executable, through the socket of a
// running server: what counts by the repository's attributes and content,
// incremental updates from the cache, and caches that must be rewritten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "commit.ostrel.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/ostrel/linguist/cache.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::service::commit {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Counts = std::map<std::string, uint64_t>;

// Build and object format.
class LanguagesServedTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // The server starts first, because the bare repository is created inside its storage directory.
  // Commits are made in the separate work tree and reach the server's repository by push.
  void SetUp() override {
    process_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR});
    client_ = std::make_unique<CommitServiceClient>(process_->conn());
    // The flag follows the build parameter, so that the server is asked for the same Git build
    // that the helper below runs.
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
    work_ = dir_.Mkdir("work");
    git({"init", "-q", "-b", "main", "--object-format=" + format(), work_});
    path_ = process_->storage() + "/repo.git";
    git({"init", "-q", "--bare", "--object-format=" + format(), path_});
  }

  const std::string& build() const { return std::get<0>(GetParam()); }
  const std::string& format() const { return std::get<1>(GetParam()); }

  // Runs the Git build under test and returns its output without trailing newlines. The identity
  // is given by -c, so commits do not depend on the machine's configuration. A failure is recorded
  // as a test failure and yields what is then an empty string.
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv = {testhelper::GitBuildDir(build()) + "/bin/git", "-c", "user.name=T", "-c",
                                     "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<std::string> out = testhelper::Run(argv);
    EXPECT_TRUE(out) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void write(const std::string& rel, const std::string& content) { dir_.Write("work/" + rel, content); }
  void remove(const std::string& rel) { std::filesystem::remove(dir_.Join("work/" + rel)); }
  // Commits the work tree as it is (the index as it is with add false)
  // and pushes it to main: the commit's ID.
  std::string commit(bool add = true) {
    // With add false the index may hold entries the work tree lacks, such as a submodule entry set
    // by hand; "add -A" would stage their removal.
    if (add) git({"-C", work_, "add", "-A"});
    // An empty commit is allowed, so a call always makes a new commit even when nothing changed.
    git({"-C", work_, "commit", "-q", "--allow-empty", "-m", "c"});
    git({"-C", work_, "push", "-q", "-f", path_, "HEAD:main"});
    return git({"-C", work_, "rev-parse", "HEAD"});
  }

  // The bytes per language the server answers for revision.
  Counts languages(const std::string& revision) {
    // Storage "default" and path "repo.git" name the bare repository that SetUp created at path_.
    CommitLanguagesRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("repo.git");
    req.set_revision(revision);
    Result<CommitLanguagesResponse> got = client_->CommitLanguages(ctx_, req);
    EXPECT_TRUE(got) << got.error().Message();
    Counts out;
    // A failed call returns an empty map, so the caller's comparison fails as well instead of
    // crashing. The map is keyed by name: the order and shares of the answer are not checked here.
    if (got) {
      for (const auto& lang : got->languages()) out[lang.name()] = lang.bytes();
    }
    return out;
  }

  std::string cachePath() const { return path_ + "/ostrel-language.stats"; }
  // The cache file as the server left it; its mode checked too.
  std::unique_ptr<linguist::languageStats> cache() {
    struct stat st {};
    EXPECT_EQ(stat(cachePath().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. Only the owner may read and
    // write the cache.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Result<std::string> raw = os::ReadFile(cachePath());
    EXPECT_TRUE(raw);
    // Empty statistics stand in for a missing file, since callers dereference the result without a
    // check.
    if (!raw) return linguist::newLanguageStats();
    auto decoded = linguist::decodeLanguageStats(*raw);
    EXPECT_TRUE(decoded) << decoded.error().Message();
    return decoded ? std::move(*decoded) : linguist::newLanguageStats();
  }
  // Writes the bytes as given, so that a test can also plant a file that does not decode. An
  // ASSERT here leaves only this helper; the calling test goes on.
  void writeCache(const std::string& bytes) {
    std::ofstream out(cachePath(), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  void writeCache(const linguist::languageStats& stats) {
    Result<std::string> bytes = linguist::encodeLanguageStats(stats);
    ASSERT_TRUE(bytes);
    writeCache(*bytes);
  }

  // Members are destroyed from the last to the first, so the client goes before the process whose
  // connection it uses.
  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::OstrelProcess> process_;
  std::unique_ptr<CommitServiceClient> client_;
  Context ctx_;
  std::string work_, path_;
};

// A file of n bytes starting with head.
std::string sized(const std::string& head, size_t n) { return head + std::string(n - head.size(), '\n'); }

// Each file has a size of its own, so a wrong total points to the file that was counted or missed.
// The attributes come in the forms Git knows: set, unset with a dash, and given a value.
TEST_P(LanguagesServedTest, AttributesDecide) {
  write(".gitattributes",
        "vendor/keep.go -linguist-vendored\n"
        "vendor/true.go linguist-vendored=true\n"
        "src/vend.go linguist-vendored\n"
        "docs/keep.go -linguist-documentation\n"
        "src/doc.go linguist-documentation\n"
        "bundle.js -linguist-generated\n"
        "src/gen.go linguist-generated\n"
        "alias.txt linguist-language=golang\n"
        "unknown.txt linguist-language=Foo linguist-detectable\n"
        "unknown2.txt linguist-language=Foo\n"
        "bare.txt linguist-language linguist-detectable\n"
        "minus.txt -linguist-language linguist-detectable\n"
        "data.json linguist-detectable\n"
        "notes.md linguist-detectable\n"
        "skip.rb -linguist-detectable\n");
  // The 9 bytes of "package v" plus 2 newlines make 11. The path alone would mark the file as
  // vendored; the unset attribute brings it back.
  write("vendor/keep.go", sized("package v", 11));
  write("vendor/true.go", sized("package v", 43));
  write("src/vend.go", sized("package s", 47));
  write("docs/keep.go", sized("package d", 13));
  write("src/doc.go", sized("package s", 53));
  // Generated by its one long line, but the attribute says otherwise.
  write("bundle.js", std::string(200, 'x'));
  write("src/gen.go", sized("package s", 59));
  // The alias golang counts as Go, which brings Go to 11 + 13 + 17 = 41.
  write("alias.txt", sized("x", 17));
  write("unknown.txt", sized("x", 19));
  // Same unknown language as unknown.txt but not marked detectable, so its 61 bytes appear
  // nowhere, not even in the cache.
  write("unknown2.txt", sized("x", 61));
  // An attribute without a value reads as "set" and one with a dash as "unset"; both are then
  // taken as language names, which is why the cache lists them with 23 and 29 bytes.
  write("bare.txt", sized("x", 23));
  write("minus.txt", sized("x", 29));
  write("data.json", sized("{}", 31));
  write("notes.md", sized("# n", 37));
  write("skip.rb", sized("puts 1", 67));
  // The counterpart of data.json: JSON without the detectable attribute does not count, so JSON
  // stays at 31 and not 102.
  write("other.json", sized("{}", 71));
  // Counted whole, though detection reads only its first 16 KiB.
  write("big.h", sized("#import <Foundation/Foundation.h>\n@interface A\n@end\n", 20 * 1024));
  const std::string c = commit();

  EXPECT_EQ(languages("main"), (Counts{{"Go", 11 + 13 + 17}, {"JavaScript", 200}, {"JSON", 31}, {"Markdown", 37},
                                      {"Objective-C", 20 * 1024}}));
  // Names the language data does not know count in the cache; the service
  // leaves them out of its answer.
  EXPECT_EQ(cache()->Totals, (linguist::ByteCountPerLanguage{{"Go", 41}, {"JavaScript", 200}, {"JSON", 31},
                                                              {"Markdown", 37}, {"Objective-C", 20 * 1024},
                                                              {"Foo", 19}, {"set", 23}, {"unset", 29}}));
  EXPECT_EQ(cache()->CommitID, c);
}

// The steps build on each other: each request finds the cache left by the one before it, so their
// order matters. At first Go is 10 + 30 + 50 + 60 = 150.
TEST_P(LanguagesServedTest, IncrementalUpdates) {
  write("a.go", sized("package a", 10));
  write("b.rb", sized("puts 1", 20));
  write("mod.go", sized("package m", 30));
  write("lib/v.go", sized("package v", 50));
  write("lib/w.go", sized("package w", 60));
  const std::string c1 = commit();
  EXPECT_EQ(languages(c1), (Counts{{"Go", 150}, {"Ruby", 20}}));

  // A repeat is answered from the file, which is not written again.
  struct stat before {}, after {};
  ASSERT_EQ(stat(cachePath().c_str(), &before), 0);
  EXPECT_EQ(languages("main"), (Counts{{"Go", 150}, {"Ruby", 20}}));
  ASSERT_EQ(stat(cachePath().c_str(), &after), 0);
  // A replaced file would have another inode and one written in place another modification time,
  // so both are compared, the time down to the nanosecond.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A deleted file, a changed one and a file turned submodule.
  remove("b.rb");
  remove("mod.go");
  write("a.go", sized("package a", 12));
  git({"-C", work_, "add", "-A"});
  // Mode 160000 is a submodule entry: it records a commit ID and has no file content, so mod.go
  // must drop out of the count although its path still exists in the tree.
  git({"-C", work_, "update-index", "--add", "--cacheinfo", "160000," + c1 + ",mod.go"});
  // The index is committed as it stands, since the work tree has no mod.go.
  const std::string c2 = commit(false);
  // Go is now 12 + 50 + 60; the 30 bytes of mod.go and all of Ruby are gone.
  EXPECT_EQ(languages(c2), (Counts{{"Go", 122}}));

  // An attribute file below the top level changes what counts.
  write("lib/.gitattributes", "v.go linguist-vendored\n");
  const std::string c3 = commit();
  // lib/v.go itself did not change, yet its 50 bytes must go: 122 - 50 = 72. Recounting only the
  // changed files would miss it.
  EXPECT_EQ(languages(c3), (Counts{{"Go", 72}}));
  EXPECT_EQ(cache()->CommitID, c3);
  // The entry is removed, not kept with a count of zero.
  EXPECT_EQ(cache()->ByFile.count("lib/v.go"), 0u);

  // Back again: the difference works both ways.
  EXPECT_EQ(languages(c1), (Counts{{"Go", 150}, {"Ruby", 20}}));
}

TEST_P(LanguagesServedTest, DeletedNonUTF8Path) {
  write("a.go", sized("package a", 10));
  // These two bytes are legal in a file name but not valid UTF-8, so the path has to survive the
  // cache as plain bytes.
  write("\xff\xfe.go", sized("package b", 40));
  // The name contains a real tab, which Git prints in escaped form inside quotes.
  write("t\tab.go", sized("package t", 15));
  const std::string c1 = commit();
  EXPECT_EQ(languages(c1), (Counts{{"Go", 65}}));
  remove("\xff\xfe.go");
  const std::string c2 = commit();
  // 65 - 40 = 25: the deletion found the entry stored under the raw bytes. Had the key differed,
  // the old count would have stayed.
  EXPECT_EQ(languages(c2), (Counts{{"Go", 25}}));
  // A path Git quotes meets its stored entry.
  remove("t\tab.go");
  const std::string c3 = commit();
  EXPECT_EQ(languages(c3), (Counts{{"Go", 10}}));
  EXPECT_THAT(cache()->ByFile, ElementsAre(Pair("a.go", ElementsAre(Pair("Go", 10)))));
}

// Each case plants a cache that must not be used and then expects the same correct answer and a
// properly rewritten file.
TEST_P(LanguagesServedTest, CachesRewritten) {
  write("a.go", sized("package a", 10));
  const std::string c = commit();
  // The length fits the object format, so the ID is well formed and fails only because no such
  // commit exists.
  const std::string gone(format() == "sha256" ? 64 : 40, '1');

  struct Case {
    std::string name;
    std::function<void()> prepare;
    // Texts expected in the server's log; when empty, the log is not looked at.
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"stale name", [&] {
         auto s = linguist::newLanguageStats();
         s->Version = "v3:ostrel";
         // Version and commit both fit, so the unknown language name is the one thing that speaks
         // against this cache.
         s->CommitID = c;
         s->Totals = {{"No Such Language", 5}};
         s->ByFile = {{"a.go", {{"No Such Language", 5}}}};
         writeCache(*s);
       }, {}},
      {"not zlib", [&] { writeCache(std::string("garbage")); },
       {"linguist load from cache", "new language stats zlib reader"}},
      {"pruned commit", [&] {
         auto s = linguist::newLanguageStats();
         s->Version = "v3:ostrel";
         s->CommitID = gone;
         // Neither the file x.go nor its 999 bytes exist in the repository, so anything taken over
         // from this cache would show in the result.
         s->Totals = {{"Go", 999}};
         s->ByFile = {{"x.go", {{"Go", 999}}}};
         writeCache(*s);
       }, {"linguist: cached commit no longer exists, forcing full recalculation", gone}},
  };
  for (const Case& tc : cases) {
    tc.prepare();
    // Loosens the mode on purpose: the check for 0600 in cache() then passes only if the server
    // has put a new mode on the file.
    ASSERT_EQ(chmod(cachePath().c_str(), 0644), 0);
    EXPECT_EQ(languages(c), (Counts{{"Go", 10}})) << tc.name;
    if (!tc.logged.empty()) {
      EXPECT_TRUE(process_->logged(tc.logged)) << tc.name;
    }
    auto s = cache();
    EXPECT_EQ(s->Version, "v3:ostrel") << tc.name;
    EXPECT_EQ(s->CommitID, c) << tc.name;
    EXPECT_EQ(s->Totals, (linguist::ByteCountPerLanguage{{"Go", 10}})) << tc.name;
  }
}

// Two Git builds by two object formats run each test four times, under names such as prev_sha1 and
// master_sha256.
INSTANTIATE_TEST_SUITE_P(BuildsAndFormats, LanguagesServedTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::service::commit
