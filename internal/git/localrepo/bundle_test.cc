#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/broken_reader.h"

namespace ostrel::localrepo {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testhelper::BrokenReader;
using testrepo::git;

// The fixture's repository with a tag and a second branch, and empty
// repositories to fill from its bundles.
class BundleTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    git({"-C", path_, "update-ref", "refs/heads/feature", parent_});
    git({"-C", path_, "tag", "v1", commit_});
  }

  // The repository's references as for-each-ref lists them.
  std::string references(const std::string& repoPath) {
    return git({"-C", repoPath, "for-each-ref", "--format=%(refname) %(objectname)"});
  }

  std::string bundle(const CreateBundleOpts& opts = {}) {
    StringWriter out;
    Error err = repo_->CreateBundle(ctx_, out, opts);
    EXPECT_FALSE(err) << err.Message();
    return out.str();
  }

  // A new bare repository in the storage and its handle.
  std::pair<std::string, std::shared_ptr<Repo>> newRepository(const std::string& relativePath) {
    const std::string path = filepath::Join(storage_, relativePath);
    git({"init", "-q", "--bare", "--object-format=" + GetParam(), path});
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path(relativePath);
    return {path, factory_.Build(message)};
  }

  // What a fetch left of its own under a pack directory's temporary names.
  std::vector<std::string> temporaryPackFiles(const std::string& repoPath) {
    std::vector<std::string> left;
    for (const std::string& name :
         os::ReadDirNames(filepath::Join(repoPath, "objects/pack")).value_or(std::vector<std::string>{})) {
      if (name.starts_with("tmp_")) left.push_back(name);
    }
    return left;
  }

  // What the operations left in the storage's temporary area.
  std::vector<std::string> temporaryEntries() {
    Result<std::vector<std::string>> names = os::ReadDirNames(filepath::Join(storage_, "+ostrel/tmp"));
    return names.value_or(std::vector<std::string>{});
  }
};

TEST_P(BundleTest, CreateAndCloneRoundTrip) {
  const std::string data = bundle();
  EXPECT_THAT(data, StartsWith("# v"));

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("clone.git");
  std::shared_ptr<Repo> clone = factory_.Build(message);
  StringReader in(data);
  ASSERT_FALSE(clone->CloneBundle(ctx_, in));

  const std::string clonePath = filepath::Join(storage_, "clone.git");
  EXPECT_EQ(references(clonePath), references(path_));
  EXPECT_EQ(git({"-C", clonePath, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git({"-C", clonePath, "rev-parse", "--show-object-format"}), GetParam());
  // The clone's remote, the bundle file, is gone, and so is the file.
  EXPECT_THAT(testhelper::ReadFile(filepath::Join(clonePath, "config")), Not(HasSubstr("remote")));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

TEST_P(BundleTest, CreateBundleOfPatterns) {
  StringReader patterns("refs/heads/feature\nrefs/heads/missing\n");
  const std::string data = bundle({.Patterns = &patterns});
  // The bundle names only what the patterns matched, and no HEAD.
  const std::string file = dir_.Write("patterns.bundle", data);
  EXPECT_EQ(git({"-C", path_, "bundle", "list-heads", file}), parent_ + " refs/heads/feature");
}

TEST_P(BundleTest, CreateBundleFailures) {
  auto [emptyPath, empty] = newRepository("empty.git");
  StringWriter out;
  Error err = empty->CreateBundle(ctx_, out);
  EXPECT_TRUE(Is(err, ErrEmptyBundle));
  EXPECT_EQ(err.Message(), "create bundle: refusing to create empty bundle");

  StringReader nothing("refs/heads/missing\n");
  EXPECT_TRUE(Is(repo_->CreateBundle(ctx_, out, {.Patterns = &nothing}), ErrEmptyBundle));

  // Any other failure carries Git's standard error.
  StringReader bad("main@{upstream}\n");
  err = repo_->CreateBundle(ctx_, out, {.Patterns = &bad});
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrEmptyBundle));
  EXPECT_THAT(err.Message(), AllOf(StartsWith("create bundle: exit status 128: stderr: \"fatal: "),
                                   HasSubstr("no upstream")));
}

// Each line is one revision: an option-like line that is no
// pseudo-revision, or one holding NUL, stops Git before it writes anything.
TEST_P(BundleTest, CreateBundleRefusesLinesThatAreNoRevision) {
  StringReader pseudo("--all\n^" + parent_ + "\n");
  const std::string file = dir_.Write("pseudo.bundle", bundle({.Patterns = &pseudo}));
  EXPECT_THAT(git({"-C", path_, "bundle", "list-heads", file}), HasSubstr(commit_ + " refs/heads/main"));

  struct Case {
    std::string patterns;
    std::string want;
  };
  const Case cases[] = {
      {"refs/heads/feature\n--reflog\n",
       R"(create bundle: invalid revision line "--reflog": revision can't start with '-')"},
      {"refs/heads/feature\n--\nrefs/heads/main\n",
       R"(create bundle: invalid revision line "--": revision can't start with '-')"},
      {"refs/heads/feature\n--bogus", R"(create bundle: invalid revision line "--bogus": revision can't start with '-')"},
      {std::string("refs/heads/main\0x\n", 18), R"(create bundle: invalid revision line "refs/heads/main\x00x": revision can't contain NUL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StringReader patterns(c.patterns);
    StringWriter out;
    Error err = repo_->CreateBundle(ctx_, out, {.Patterns = &patterns});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_P(BundleTest, FetchBundle) {
  const std::string data = bundle();
  auto [targetPath, target] = newRepository("target.git");
  git({"-C", targetPath, "symbolic-ref", "HEAD", "refs/heads/elsewhere"});
  // What the target holds already: a branch the bundle lacks, and a main
  // that the bundle's main does not descend from.
  git({"-C", targetPath, "fetch", "-q", path_, "refs/heads/main:refs/heads/keep"});
  const std::string unrelated =
      git({"-C", targetPath, "commit-tree", "-m", "unrelated", gitWithInput({"-C", targetPath, "mktree"}, "")});
  git({"-C", targetPath, "update-ref", "refs/heads/main", unrelated});

  StringReader in(data);
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, in, {.UpdateHead = true}));
  EXPECT_EQ(references(targetPath), "refs/heads/feature " + parent_ + "\nrefs/heads/keep " + commit_ +
                                        "\nrefs/heads/main " + commit_ + "\nrefs/tags/v1 " + commit_);
  EXPECT_EQ(git({"-C", targetPath, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_THAT(temporaryEntries(), IsEmpty());

  // The pack is named after its checksum as Git names packs, its index and
  // reverse index beside it; a second fetch of the same pack keeps it.
  const std::string packDir = filepath::Join(targetPath, "objects/pack");
  std::vector<std::string> packFiles = os::ReadDirNames(packDir).value_or(std::vector<std::string>{});
  std::sort(packFiles.begin(), packFiles.end());
  ASSERT_EQ(packFiles.size(), 3u) << ::testing::PrintToString(packFiles);
  const std::string name = packFiles[0].substr(0, packFiles[0].rfind('.'));
  EXPECT_THAT(packFiles, ElementsAre(name + ".idx", name + ".pack", name + ".rev"));
  std::ifstream pack(filepath::Join(packDir, name + ".pack"), std::ios::binary);
  const size_t hashSize = GetParam() == "sha256" ? 32 : 20;
  pack.seekg(-static_cast<std::streamoff>(hashSize), std::ios::end);
  std::string trailer(hashSize, '\0');
  pack.read(trailer.data(), static_cast<std::streamsize>(hashSize));
  std::string hex;
  for (unsigned char c : trailer) hex += Sprintf("%02x", c);
  EXPECT_EQ(name, "pack-" + hex);
  struct stat st;
  ASSERT_EQ(::stat(filepath::Join(packDir, name + ".pack").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  const std::string packs = git({"-C", targetPath, "count-objects", "-v"});
  StringReader again(data);
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, again));
  EXPECT_EQ(git({"-C", targetPath, "count-objects", "-v"}), packs);
  EXPECT_THAT(temporaryPackFiles(targetPath), IsEmpty());
  git({"-C", targetPath, "fsck", "--strict", "--no-progress"});
}

// A quarantined handle's pack goes to its quarantine, indexed there, and
// none to the repository.
TEST_P(BundleTest, FetchBundleIntoQuarantine) {
  const std::string data = bundle();
  auto [targetPath, target] = newRepository("target.git");
  const std::string quarantineDir =
      filepath::Join(storage_, "+ostrel/tmp",
                     storages::QuarantineDirectoryPrefix(&static_cast<const storages::Repository&>(*target)) + "q");
  ASSERT_FALSE(os::MkdirAll(quarantineDir, 0700));
  Result<std::shared_ptr<Repo>> quarantined = target->Quarantine(ctx_, quarantineDir);
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().Message();

  StringReader in(data);
  Error err = (*quarantined)->FetchBundle(ctx_, noVotes_, in);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> packFiles =
      os::ReadDirNames(filepath::Join(quarantineDir, "pack")).value_or(std::vector<std::string>{});
  ASSERT_EQ(packFiles.size(), 3u) << ::testing::PrintToString(packFiles);
  EXPECT_THAT(os::ReadDirNames(filepath::Join(targetPath, "objects/pack")).value_or(std::vector<std::string>{}),
              IsEmpty());
  std::sort(packFiles.begin(), packFiles.end());
  EXPECT_THAT(git({"-C", targetPath, "verify-pack", "-v", filepath::Join(quarantineDir, "pack", packFiles[0])}),
              HasSubstr(commit_ + " commit "));
}

TEST_P(BundleTest, FetchBundleHead) {
  auto [targetPath, target] = newRepository("target.git");
  git({"-C", targetPath, "symbolic-ref", "HEAD", "refs/heads/elsewhere"});

  // Without UpdateHead, and for a bundle without HEAD, HEAD stays.
  StringReader plain(bundle());
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, plain));
  StringReader patterns("refs/heads/feature\n");
  StringReader headless(bundle({.Patterns = &patterns}));
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, headless, {.UpdateHead = true}));
  EXPECT_EQ(git({"-C", targetPath, "symbolic-ref", "HEAD"}), "refs/heads/elsewhere");

  // A bundle whose HEAD no branch points at.
  git({"-C", path_, "update-ref", "-d", "refs/heads/feature"});
  git({"-C", path_, "update-ref", "--no-deref", "HEAD", parent_});
  StringReader detached(bundle());
  auto [detachedPath, detachedTarget] = newRepository("detached.git");
  Error err = detachedTarget->FetchBundle(ctx_, noVotes_, detached, {.UpdateHead = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fetch bundle: update head from bundle: guess head: reference not found");
  EXPECT_TRUE(Is(err, git::ErrReferenceNotFound));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

TEST_P(BundleTest, FailuresLeaveNoTemporaryFile) {
  const std::string data = bundle();
  // Half-way through the pack, and half-way through the header.
  const size_t packStart = data.find("\n\n") + 2;
  const std::string half = data.substr(0, packStart + (data.size() - packStart) / 2);

  // A stream that breaks off half-way.
  BrokenReader broken(half);
  auto [targetPath, target] = newRepository("target.git");
  Error err = target->FetchBundle(ctx_, noVotes_, broken);
  EXPECT_EQ(err.Message(), "fetch bundle: read bundle: stream broken");
  EXPECT_THAT(temporaryEntries(), IsEmpty());
  EXPECT_THAT(temporaryPackFiles(targetPath), IsEmpty());
  BrokenReader brokenHeader(data.substr(0, packStart / 2));
  err = target->FetchBundle(ctx_, noVotes_, brokenHeader);
  EXPECT_EQ(err.Message(), "fetch bundle: read bundle header: stream broken");

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("clone.git");
  std::shared_ptr<Repo> clone = factory_.Build(message);
  BrokenReader brokenAgain(half);
  EXPECT_EQ(clone->CloneBundle(ctx_, brokenAgain).Message(), "create temp bundle: stream broken");
  EXPECT_FALSE(os::ReadDirNames(filepath::Join(storage_, "clone.git")).has_value());
  EXPECT_THAT(temporaryEntries(), IsEmpty());

  // A stream that ends early, in the pack or in the header (which then
  // goes to Git's fetch, spooled): Git refuses it. Git's fetch leaves its
  // temporary pack behind (housekeeping removes it a day later); the pack
  // indexed in place goes at once.
  struct Case {
    std::string cut;
    std::string prefix;
    bool packDirectoryClean;
  };
  for (const auto& [cut, prefix, packDirectoryClean] :
       {Case{half, "fetch bundle: index bundle pack: exit status ", true},
        Case{data.substr(0, packStart / 2), "fetch bundle: exit status ", false}}) {
    StringReader truncated(cut);
    err = target->FetchBundle(ctx_, noVotes_, truncated);
    ASSERT_TRUE(err);
    EXPECT_NE(As<FetchFailedError>(err), nullptr);
    EXPECT_THAT(err.Message(), AllOf(StartsWith(prefix), HasSubstr(", stderr: \"fatal: ")));
    EXPECT_EQ(references(targetPath), "");
    EXPECT_THAT(temporaryEntries(), IsEmpty());
    if (packDirectoryClean) EXPECT_THAT(temporaryPackFiles(targetPath), IsEmpty());
  }

  // Git refuses to clone into a directory that holds something.
  dir_.Write("storage/occupied.git/file", "x");
  message.set_relative_path("occupied.git");
  StringReader in(data);
  err = factory_.Build(message)->CloneBundle(ctx_, in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "waiting for git-clone: exit status 128");
  auto metadata = structerr::ExtractMetadata(err);
  ASSERT_TRUE(metadata.contains("stderr"));
  EXPECT_THAT(metadata.at("stderr").as_string(), HasSubstr("already exists and is not an empty directory"));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

// The bundles a fetch reads as they arrive and those it leaves to Git's
// fetch of a spooled file, on both Git builds: what each writes, and what
// each refuses.
TEST_P(BundleTest, FetchBundleOnBothBuilds) {
  const std::string format = GetParam();
  const std::string emptyTree = gitWithInput({"-C", path_, "mktree"}, "");
  // A commit of the given header lines, as old tools wrote some.
  auto rawCommit = [&](const std::string& people) {
    return gitWithInput({"-C", path_, "hash-object", "-t", "commit", "-w", "--literally", "--stdin"},
                        "tree " + emptyTree + "\n" + people + "\nold tool\n");
  };
  const std::string badZone = rawCommit("author A <a@example.com> 1234567890 +00000\ncommitter A <a@example.com> 1234567890 +0000\n");
  const std::string noEmail = rawCommit("author nobody 1234567890 +0000\ncommitter nobody 1234567890 +0000\n");
  int bundles = 0;
  auto bundleOf = [&](const std::string& repoPath, const std::vector<std::string>& revisions) {
    const std::string file = dir_.Join(Sprintf("case-%d.bundle", bundles++));
    std::vector<std::string> args{"-C", repoPath, "bundle", "create", "-q", file};
    args.insert(args.end(), revisions.begin(), revisions.end());
    git(args);
    return testhelper::ReadFile(file);
  };
  git({"-C", path_, "update-ref", "refs/heads/zone", badZone});
  git({"-C", path_, "update-ref", "refs/heads/email", noEmail});
  git({"-C", path_, "update-ref", "refs/heads/parent", parent_});
  const std::string zoneBundle = bundleOf(path_, {"refs/heads/zone"});
  const std::string emailBundle = bundleOf(path_, {"refs/heads/email"});
  const std::string incremental = bundleOf(path_, {parent_ + "..refs/heads/main"});
  // Git reads header lines without their trailing blanks; this reader
  // leaves such a header to Git.
  std::string trailing = bundleOf(path_, {"refs/heads/main"});
  trailing.insert(trailing.find("refs/heads/main\n") + std::string("refs/heads/main").size(), " ");
  // A reference whose object neither the pack nor the repository holds.
  std::string dangling = bundleOf(path_, {"refs/heads/zone"});
  const std::string missing(format == "sha1" ? 40 : 64, 'e');
  dangling.insert(dangling.find('\n', dangling.find("refs/heads/zone")) + 1, missing + " refs/heads/dangling\n");
  // The other format's bundle.
  const std::string otherFormat = format == "sha1" ? "sha256" : "sha1";
  const std::string otherPath = dir_.Mkdir("other.git");
  git({"init", "-q", "--bare", "--object-format=" + otherFormat, otherPath});
  git({"-C", otherPath, "update-ref", "refs/heads/main",
       git({"-C", otherPath, "commit-tree", "-m", "x", gitWithInput({"-C", otherPath, "mktree"}, "")})});
  const std::string foreign = bundleOf(otherPath, {"--all"});

  struct Case {
    std::string name;
    const std::string* bundle;
    bool withParent;  // the target holds the parent commit first
    std::string wantError;  // empty: succeeds
    std::string wantRef;  // a reference the fetch writes
    std::string wantTarget;
  };
  const std::vector<Case> cases{
      {"bad time zone, ignored as fetches ignore it", &zoneBundle, false, "", "refs/heads/zone", badZone},
      {"missing e-mail, refused", &emailBundle, false, "fsck error in packed object", "", ""},
      {"prerequisite present", &incremental, true, "", "refs/heads/main", commit_},
      {"prerequisite missing", &incremental, false, "repository lacks these prerequisite commits: " + parent_, "", ""},
      {"header left to Git", &trailing, false, "", "refs/heads/main", commit_},
      {"reference without its objects", &dangling, false, "check connectivity: ", "", ""},
      {"other object format", &foreign, false, "fetch bundle: exit status ", "", ""},
  };
  for (const bool master : {false, true}) {
    const Context ctx = metadata::NewIncomingContext(
        ctx_, metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), master ? "true" : "false"}));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name + (master ? " on master" : " on the default build"));
      auto [targetPath, target] = newRepository(Sprintf("target-%d-%d.git", master ? 1 : 0, i));
      if (c.withParent) git({"-C", targetPath, "fetch", "-q", path_, "refs/heads/parent:refs/heads/base"});
      StringReader in(*c.bundle);
      Error err = target->FetchBundle(ctx, noVotes_, in);
      if (c.wantError.empty()) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(git({"-C", targetPath, "rev-parse", c.wantRef}), c.wantTarget);
        EXPECT_EQ(git({"-C", targetPath, "fsck", "--connectivity-only", "--no-progress"}), "");
      } else {
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Message(), HasSubstr(c.wantError));
        EXPECT_NE(As<FetchFailedError>(err), nullptr);
        EXPECT_THAT(references(targetPath), Not(HasSubstr("refs/heads/main ")));
        EXPECT_THAT(references(targetPath), Not(HasSubstr("refs/heads/dangling")));
      }
      EXPECT_THAT(temporaryEntries(), IsEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BundleTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
