// The repositories the component's tests read: real repositories of either
// hash, written by the packed Git, with the kinds of objects the parsers
// meet (an SSH-signed commit, a submodule entry, annotated tags of a commit,
// of a tag and of a tree, an empty blob, a mailmap).
#ifndef OSTREL_INTERNAL_GIT_CATFILE_TESTREPO_TEST_H_
#define OSTREL_INTERNAL_GIT_CATFILE_TESTREPO_TEST_H_

#include <gtest/gtest.h>

#include <prometheus/metric_family.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/object_id.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"

namespace ostrel::catfile::testrepo {

// Runs the packed Git with args; the test fails on an error. The output
// less its trailing newlines.
inline std::string git(std::vector<std::string> args) { return testhelper::RunGit(std::move(args)); }

// A storage with one repository, and the object IDs of what it holds.
struct Repo {
  std::string format;  // "sha1" or "sha256"
  std::string storage;
  std::string path;    // the bare repository
  ::ostrel::Repository message;

  std::string blob;        // "hello\n" at HEAD:dir/file
  std::string emptyBlob;   // at HEAD:empty
  std::string firstCommit; // HEAD~
  std::string submodule;   // the commit HEAD:sub names, not in the repository
  std::string commit;      // HEAD, signed with an SSH key
  std::string tree;        // HEAD^{tree}
  std::string tag;         // "v1": annotated, of HEAD
  std::string tagOfTag;    // "v1-outer": annotated, of v1
  std::string tagOfTree;   // "tree-tag": annotated, of HEAD^{tree}
  std::string signedTag;   // "signed": annotated and signed, of HEAD
};

// Builds the repository "repo.git" of the given hash format in a storage
// under dir.
inline Repo Create(const testhelper::TempDir& dir, const std::string& format) {
  Repo r;
  r.format = format;
  r.storage = dir.Mkdir("storage-" + format);
  const std::string work = dir.Mkdir("work-" + format);
  const std::string key = dir.Join("key-" + format);
  git({"init", "-q", "--object-format=" + format, "-b", "main", work});
  const std::vector<std::string> identity = {"-C", work, "-c", "user.name=Jane Doe", "-c",
                                             "user.email=jane@example.com"};
  auto inWork = [&](std::vector<std::string> args) {
    std::vector<std::string> all = identity;
    all.insert(all.end(), args.begin(), args.end());
    return git(all);
  };

  dir.Write("work-" + format + "/dir/file", "hello\n");
  dir.Write("work-" + format + "/empty", "");
  dir.Write("work-" + format + "/.mailmap", "Mapped Name <mapped@example.com> <jane@example.com>\n");
  inWork({"add", "dir/file", "empty", ".mailmap"});
  inWork({"commit", "-q", "--date=1600000000 +0130", "-m", "first"});
  r.firstCommit = inWork({"rev-parse", "HEAD"});

  EXPECT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C test -f " + key).c_str()), 0);
  r.submodule = (format == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256).HashData("submodule").String();
  inWork({"update-index", "--add", "--cacheinfo", "160000," + r.submodule + ",sub"});
  const std::vector<std::string> ssh = {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + key};
  auto signing = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ssh.begin(), ssh.end());
    return inWork(args);
  };
  signing({"commit", "-q", "-S", "--date=1600000100 +0130", "-m", "second\n\nThe body.\n\nSigned-off-by: Jane Doe <jane@example.com>"});
  inWork({"tag", "-a", "v1", "-m", "version one"});
  inWork({"tag", "-a", "v1-outer", "v1", "-m", "outer"});
  inWork({"tag", "-a", "tree-tag", "HEAD^{tree}", "-m", "a tree"});
  signing({"tag", "-s", "signed", "-m", "signed tag"});

  r.path = r.storage + "/repo.git";
  git({"clone", "-q", "--bare", "--mirror", work, r.path});
  r.blob = git({"-C", r.path, "rev-parse", "HEAD:dir/file"});
  r.emptyBlob = git({"-C", r.path, "rev-parse", "HEAD:empty"});
  r.commit = git({"-C", r.path, "rev-parse", "HEAD"});
  r.tree = git({"-C", r.path, "rev-parse", "HEAD^{tree}"});
  r.tag = git({"-C", r.path, "rev-parse", "v1"});
  r.tagOfTag = git({"-C", r.path, "rev-parse", "v1-outer"});
  r.tagOfTree = git({"-C", r.path, "rev-parse", "tree-tag"});
  r.signedTag = git({"-C", r.path, "rev-parse", "signed"});
  r.message.set_storage_name("default");
  r.message.set_relative_path("repo.git");
  return r;
}

// The raw content of an object, as Git prints it.
inline std::string Content(const Repo& r, const std::string& type, const std::string& oid) {
  Result<std::string> out = testhelper::Run({testhelper::GitPath(), "-C", r.path, "cat-file", type, oid});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// A command factory over the packed builds with the storage "default".
inline std::shared_ptr<gitcmd::ExecCommandFactory> Factory(const testhelper::TempDir& dir, const std::string& storage) {
  config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory-" + filepath::Base(storage)));
  EXPECT_TRUE(factory.has_value()) << factory.error().Message();
  return factory.value_or(nullptr);
}

// A test with one repository of format, a factory and an executor for it,
// and a context that ends with the test.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Context()); }
  void TearDown() override { cancel_(); }

  void CreateRepo(const std::string& format) {
    repo_ = Create(dir_, format);
    factory_ = Factory(dir_, repo_.storage);
    executor_ = std::make_unique<gitcmdtest::Repository>(factory_, repo_.message, repo_.path);
  }

  testhelper::TempDir dir_;
  Repo repo_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::unique_ptr<gitcmdtest::Repository> executor_;
  Context ctx_;
  CancelFunc cancel_;
};

// The sum of the series of the metric name whose labels include labels; 0
// when none does.
inline double MetricValue(const std::vector<::prometheus::MetricFamily>& families, const std::string& name,
               const std::map<std::string, std::string>& labels = {}) {
  double sum = 0;
  for (const auto& family : families) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      const bool matches = std::all_of(labels.begin(), labels.end(), [&](const auto& want) {
        return std::any_of(metric.label.begin(), metric.label.end(),
                           [&](const auto& have) { return have.name == want.first && have.value == want.second; });
      });
      if (matches) sum += family.type == ::prometheus::MetricType::Gauge ? metric.gauge.value : metric.counter.value;
    }
  }
  return sum;
}

}  // namespace ostrel::catfile::testrepo

#endif  // OSTREL_INTERNAL_GIT_CATFILE_TESTREPO_TEST_H_
