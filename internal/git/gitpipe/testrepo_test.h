// What the component's tests run against: real repositories written by the
// packed Git with `fast-import`, an executor that notes the commands it
// starts, and small input iterators.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_TESTREPO_TEST_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_TESTREPO_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitpipe/pipeline.h"
#include "internal/git/object_id.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"

namespace ostrel::gitpipe::testrepo {

// Runs the packed Git with args and returns its output without trailing
// newlines; the test fails on an error.
inline std::string git(std::vector<std::string> args) { return testhelper::RunGit(std::move(args)); }

// The lines of text.
inline std::vector<std::string> lines(const std::string& text) { return testhelper::Lines(text); }

// A "data" command of fast-import with its content.
inline std::string data(const std::string& content) { return "data " + std::to_string(content.size()) + "\n" + content + "\n"; }

// Feeds script to `git fast-import` in the repository at path.
inline void fastImport(const std::string& path, const std::string& script) {
  Error err = testhelper::FastImport(path, script);
  ASSERT_FALSE(err) << err.Message();
}

// A storage with one bare repository.
struct Repo {
  std::string format;
  std::string storage;
  std::string path;
  ::ostrel::Repository message;

  // The small history of CreateSmall: main is first <- second <- third,
  // feature is first, v1 an annotated tag of second.
  std::string first, second, third;
  std::string readme1;    // "hello\n" at first:README
  std::string readme2;    // "hello world\n" at second:README
  std::string fileA;      // "a\n" at first:dir/a.txt, third:dir/renamed.txt
  std::string fileB;      // "b\n" at second:dir/b.txt, executable
  std::string link;       // a symbolic link to README at first:link
  std::string submodule;  // the commit second:sub names, not in the repository
  std::string tag;        // v1

  std::string Rev(const std::string& rev) const { return git({"-C", path, "rev-parse", rev}); }
};

inline Repo Init(const testhelper::TempDir& dir, const std::string& format, const std::string& name) {
  Repo r;
  r.format = format;
  r.storage = dir.Mkdir("storage-" + name);
  r.path = r.storage + "/repo.git";
  git({"init", "-q", "--bare", "--object-format=" + format, "-b", "main", r.path});
  r.message.set_storage_name("default");
  r.message.set_relative_path("repo.git");
  return r;
}

inline std::string identity(int64_t seconds, const std::string& zone = "+0000") {
  return "Jane Doe <jane@example.com> " + std::to_string(seconds) + " " + zone + "\n";
}

// A repository with a short history of files, directories, a symbolic
// link, a submodule entry, a rename, commit trailers and tags.
inline Repo CreateSmall(const testhelper::TempDir& dir, const std::string& format) {
  Repo r = Init(dir, format, "small-" + format);
  r.submodule = (format == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256).HashData("submodule").String();
  std::string script;
  script += "blob\nmark :1\n" + data("hello\n");
  script += "blob\nmark :2\n" + data("a\n");
  script += "blob\nmark :3\n" + data("hello world\n");
  script += "blob\nmark :4\n" + data("b\n");
  script += "blob\nmark :5\n" + data("README");
  script += "commit refs/heads/main\nmark :10\nauthor " + identity(1600000000) + "committer " + identity(1600000000) +
            data("first\n") + "M 100644 :1 README\nM 100644 :2 dir/a.txt\nM 120000 :5 link\n\n";
  script += "commit refs/heads/main\nmark :11\nauthor " + identity(1600000100, "+0100") + "committer " +
            identity(1600000100, "+0100") +
            data("second\n\nSigned-off-by: Jane Doe <jane@example.com>\nAcked-by: John Roe <john@example.com>\n") +
            "from :10\nM 100644 :3 README\nM 100755 :4 dir/b.txt\nM 160000 " + r.submodule + " sub\n\n";
  script += "commit refs/heads/main\nmark :12\nauthor " + identity(1600000200) + "committer " + identity(1600000200) +
            data("rename\n") + "from :11\nR dir/a.txt dir/renamed.txt\n\n";
  script += "reset refs/heads/feature\nfrom :10\n\n";
  script += "tag v1\nfrom :11\ntagger " + identity(1600000300) + data("version one\n");
  fastImport(r.path, script);

  r.first = r.Rev("main~2");
  r.second = r.Rev("main~1");
  r.third = r.Rev("main");
  r.readme1 = r.Rev("main~2:README");
  r.readme2 = r.Rev("main:README");
  r.fileA = r.Rev("main~2:dir/a.txt");
  r.fileB = r.Rev("main:dir/b.txt");
  r.link = r.Rev("main:link");
  r.tag = r.Rev("v1");
  return r;
}

// A repository of about 4 * commits objects: each commit adds one blob to
// one of ten directories, so it brings a blob, that directory's tree, the
// root tree and itself.
inline Repo CreateLarge(const testhelper::TempDir& dir, int commits) {
  Repo r = Init(dir, "sha1", "large");
  std::string script;
  for (int i = 0; i < commits; ++i) {
    script += "commit refs/heads/main\nauthor " + identity(1600000000 + i) + "committer " + identity(1600000000 + i) +
              data("commit " + std::to_string(i) + "\n");
    script += "M 100644 inline dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + "\n" +
              data("content of file " + std::to_string(i) + "\n" + std::string(i % 300, 'x'));
    script += "\n";
  }
  fastImport(r.path, script);
  return r;
}

// A command factory over the packed builds with the storage "default".
inline std::shared_ptr<gitcmd::ExecCommandFactory> Factory(const testhelper::TempDir& dir, const std::string& storage,
                                                           config::Cfg cfg = {}) {
  cfg.storage = {{"default", storage}};
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory-" + filepath::Base(storage)));
  EXPECT_TRUE(factory.has_value()) << factory.error().Message();
  return factory.value_or(nullptr);
}

// An input of object IDs and names that ends with err (none: cleanly).
class listIterator final : public ObjectIterator {
 public:
  struct item {
    std::string oid;
    std::string name;
  };
  explicit listIterator(std::vector<item> items, Error err = Error()) : items_(std::move(items)), err_(std::move(err)) {}

  Error Err() const override { return pos_ > items_.size() ? err_ : Error(); }
  bool Next() override {
    if (pos_ >= items_.size()) {
      pos_ = items_.size() + 1;
      return false;
    }
    ++pos_;
    return true;
  }
  git::ObjectID ObjectID() const override { return git::ObjectID(items_[pos_ - 1].oid); }
  const std::string& ObjectName() const override { return items_[pos_ - 1].name; }

 private:
  std::vector<item> items_;
  Error err_;
  size_t pos_ = 0;
};

// Passes on the first n results of inner, then ends with err.
class failingIterator final : public ObjectIterator {
 public:
  failingIterator(std::shared_ptr<ObjectIterator> inner, size_t n, Error err)
      : inner_(std::move(inner)), left_(n), err_(std::move(err)) {}

  Error Err() const override { return failed_ ? err_ : inner_->Err(); }
  bool Next() override {
    if (left_ == 0) {
      failed_ = true;
      return false;
    }
    --left_;
    return inner_->Next();
  }
  git::ObjectID ObjectID() const override { return inner_->ObjectID(); }
  const std::string& ObjectName() const override { return inner_->ObjectName(); }

 private:
  std::shared_ptr<ObjectIterator> inner_;
  size_t left_;
  Error err_;
  bool failed_ = false;
};

// A test with a context that ends with it, a factory and an executor for
// one repository and a `cat-file` cache.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Context()); }
  void TearDown() override {
    for (const catfile::ReleaseFunc& release : releases_) release();
    cancel_();
    if (cache_) cache_->Stop();
  }

  void Use(Repo repo) {
    repo_ = std::move(repo);
    factory_ = Factory(dir_, repo_.storage);
    executor_ = std::make_unique<gitcmdtest::Repository>(factory_, repo_.message, repo_.path);
    config::Cfg cfg;
    cache_ = catfile::NewCache(cfg);
  }

  std::shared_ptr<catfile::ObjectInfoReader> InfoReader() {
    auto lent = cache_->ObjectInfoReader(ctx_, *executor_);
    EXPECT_TRUE(lent.has_value()) << lent.error().Message();
    releases_.push_back(lent->second);
    return lent->first;
  }
  std::shared_ptr<catfile::ObjectContentReader> ObjectReader() {
    auto lent = cache_->ObjectReader(ctx_, *executor_);
    EXPECT_TRUE(lent.has_value()) << lent.error().Message();
    releases_.push_back(lent->second);
    return lent->first;
  }

  testhelper::TempDir dir_;
  Repo repo_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::unique_ptr<gitcmdtest::Repository> executor_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::vector<catfile::ReleaseFunc> releases_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace ostrel::gitpipe::testrepo

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_TESTREPO_TEST_H_
