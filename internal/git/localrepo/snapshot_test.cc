/*
 * Takes snapshots of real bare repositories and checks the resulting archive member by member. The
 * fixture trims the base fixture's repo.git; a test then changes it on disk through Git or system
 * calls, has CreateSnapshot write into a string and parses that back into members. Tests with an
 * alternate add a second repository, member.git, to the same storage. SnapshotTest runs once per
 * object format, while filterGitConfig is tested apart, on literal text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/archive/extract.h"
#include "internal/base/os.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"

namespace ostrel::localrepo {
namespace {

using archivetest::Member;
using testrepo::git;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SnapshotTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    // The base class sets path_ and creates the repository, so it has to run first.
    RepoTest::SetUp();
    // Only what the snapshot is about.
    for (const char* extra : {"branches", "hooks", "info", "description"}) {
      ASSERT_FALSE(os::RemoveAll(filepath::Join(path_, extra)));
    }
  }

  Result<std::vector<Member>> Snapshot(const std::shared_ptr<Repo>& repo) {
    StringWriter out;
    if (Error err = repo->CreateSnapshot(ctx_, out)) return std::unexpected(err);
    return archivetest::Members(out.str());
  }

  static std::vector<std::string> Names(const std::vector<Member>& members) {
    std::vector<std::string> names;
    for (const Member& m : members) names.push_back(m.name);
    return names;
  }

  // "objects/ab/cdef..." for each ID, sorted.
  static std::vector<std::string> Loose(std::vector<std::string> ids) {
    std::vector<std::string> out;
    // Only two digits are split off, so 40-digit and 64-digit IDs both work: "ab12..." becomes
    // "objects/ab/12...".
    for (const std::string& id : ids) out.push_back("objects/" + id.substr(0, 2) + "/" + id.substr(2));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives a handle only; the test has to create the repository under storage_ itself.
  std::shared_ptr<Repo> Build(const std::string& rel) {
    ::ostrel::Repository msg;
    msg.set_storage_name("default");
    msg.set_relative_path(rel);
    return factory_.Build(msg);
  }
};

TEST_P(SnapshotTest, MembersInOrder) {
  git({"-C", path_, "config", "remote.origin.url", "https://example.com/repo.git"});
  dir_.Write("storage/repo.git/shallow", parent_ + "\n");
  Result<std::vector<Member>> members = Snapshot(repo_);
  ASSERT_TRUE(members) << members.error().Message();

  // Directories under refs get members of their own, with a trailing slash, so the empty
  // refs/tags/ survives; object directories get none. Both commits share one tree, which makes
  // four loose objects, and the exact match fails on any additional member.
  std::vector<std::string> want = {"HEAD", "config", "refs/", "refs/heads/", "refs/heads/main", "refs/tags/"};
  for (const std::string& object : Loose({blob_, tree_, parent_, commit_})) want.push_back(object);
  want.push_back("shallow");
  EXPECT_THAT(Names(*members), ElementsAreArray(want));

  const Member& config = (*members)[1];
  // The expected text comes from the filter itself, so the next two checks pin the content
  // independently of it.
  EXPECT_EQ(config.content, *filterGitConfig(testhelper::ReadFile(path_ + "/config")));
  EXPECT_THAT(config.content, HasSubstr("[core]\n\trepositoryformatversion = "));
  EXPECT_THAT(config.content, ::testing::Not(HasSubstr("origin")));
  EXPECT_EQ(config.mode, 0666u);
}

TEST_P(SnapshotTest, ObjectDirectoryHoldsOnlyObjectsAndPacks) {
  // Besides the pack and its index, this leaves .rev and .bitmap files in objects/pack, and the
  // next two lines put files in objects/info. None of these may show up.
  git({"-C", path_, "-c", "pack.writeReverseIndex=true", "repack", "-a", "-d", "-b"});
  git({"-C", path_, "commit-graph", "write", "--reachable"});
  dir_.Write("storage/repo.git/objects/info/alternates", "");
  // No ref reaches this blob, so finding it shows that loose objects are taken from the directory,
  // not by reachability.
  const std::string loose = git({"-C", path_, "hash-object", "-w", dir_.Write("loose", "loose\n")});

  Result<std::vector<Member>> members = Snapshot(repo_);
  ASSERT_TRUE(members) << members.error().Message();
  std::vector<std::string> objects;
  for (const std::string& name : Names(*members)) {
    if (name.starts_with("objects")) objects.push_back(name);
  }
  // One loose object, one .idx and one .pack. A directory member such as "objects/" would pass the
  // prefix filter too and break the count.
  ASSERT_EQ(objects.size(), 3u) << ::testing::PrintToString(objects);
  EXPECT_EQ(objects[0], Loose({loose})[0]);
  EXPECT_THAT(objects[1], ::testing::MatchesRegex("objects/pack/pack-[0-9a-f]+\\.idx"));
  EXPECT_THAT(objects[2], ::testing::MatchesRegex("objects/pack/pack-[0-9a-f]+\\.pack"));
}

TEST_P(SnapshotTest, LinksAreNeverFollowed) {
  // The target is relative to refs/heads, so the link leads to a valid ref; it is left out without
  // an error.
  ASSERT_EQ(::symlink("main", (path_ + "/refs/heads/link").c_str()), 0);
  Result<std::vector<Member>> members = Snapshot(repo_);
  ASSERT_TRUE(members) << members.error().Message();
  for (const Member& m : *members) EXPECT_NE(m.name, "refs/heads/link");

  // HEAD stays readable through the link, so the failure comes from not following it. Unlike a
  // link under refs, this one fails the whole snapshot.
  ASSERT_EQ(::rename((path_ + "/HEAD").c_str(), (path_ + "/HEAD.real").c_str()), 0);
  ASSERT_EQ(::symlink("HEAD.real", (path_ + "/HEAD").c_str()), 0);
  // Resolving the repository follows HEAD; the snapshot does not.
  StringWriter out;
  const Error err = repo_->CreateSnapshot(ctx_, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
  EXPECT_THAT(err.Message(), StartsWith("building snapshot failed: open " + path_ + "/HEAD: "));
}

TEST_P(SnapshotTest, RepositoryWithAlternateRebuilds) {
  // member.git borrows repo.git's objects and has one commit of its own,
  // and one object of repo.git in its own object directory too.
  const std::string member = storage_ + "/member.git";
  // --shared copies no objects and records repo.git's object directory in objects/info/alternates.
  git({"clone", "-q", "--bare", "--shared", path_, member});
  // The new commit's parent and tree exist only in repo.git, so main cannot be rebuilt without the
  // alternate's objects.
  const std::string own = git({"-C", member, "commit-tree", "-m", "own", "-p", commit_, tree_});
  git({"-C", member, "update-ref", "refs/heads/main", own});
  const std::string duplicate = Loose({blob_})[0];
  ASSERT_FALSE(os::MkdirAll(filepath::Dir(member + "/" + duplicate), 0755));
  ASSERT_TRUE(testhelper::Run({"/bin/cp", path_ + "/" + duplicate, member + "/" + duplicate}));

  StringWriter out;
  ASSERT_FALSE(Build("member.git")->CreateSnapshot(ctx_, out));
  Result<std::vector<Member>> members = archivetest::Members(out.str());
  ASSERT_TRUE(members) << members.error().Message();
  const std::vector<std::string> names = Names(*members);
  // Twice: the member's copy among its own objects, before those of the
  // alternate.
  EXPECT_EQ(std::count(names.begin(), names.end(), duplicate), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), Loose({own})[0]), 1);
  // std::find stops at the first copy, the member's; commit_ lies only in repo.git and so stands
  // for the alternate's part of the archive.
  EXPECT_LT(std::find(names.begin(), names.end(), duplicate), std::find(names.begin(), names.end(), Loose({commit_})[0]));

  const std::string rebuilt = dir_.Mkdir("rebuilt.git");
  archive::ExtractOptions opts;
  // Each name maps to itself, so both copies of the duplicate go to the same path and extraction
  // has to accept that.
  opts.Map = [](std::string_view name) { return std::optional<std::string>(std::string(name)); };
  StringReader in(out.str());
  ASSERT_FALSE(archive::Extract(in, rebuilt, opts));
  // With no alternates file, fsck cannot borrow from repo.git, so every object it needs must have
  // been in the archive.
  EXPECT_FALSE(std::filesystem::exists(rebuilt + "/objects/info/alternates"));
  Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", rebuilt, "fsck", "--full", "--strict"});
  EXPECT_TRUE(fsck) << fsck.error().Message();
  EXPECT_EQ(git({"-C", rebuilt, "rev-parse", "main"}), own);
  EXPECT_EQ(git({"-C", rebuilt, "cat-file", "-p", blob_}), "hello");
}

TEST_P(SnapshotTest, AlternatesThatCannotBeRead) {
  const std::string member = storage_ + "/member.git";
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), member});
  auto alternates = [&](const std::string& line) { dir_.Write("storage/member.git/objects/info/alternates", line + "\n"); };
  auto snapshot = [&]() {
    StringWriter out;
    return Build("member.git")->CreateSnapshot(ctx_, out);
  };

  struct Case {
    std::string name;
    std::string alternate;
    bool listing;  // whether ErrSnapshotAlternates stands for the failure
    std::string message;
  };
  // This link lies inside the storage and its target exists, so it gets past what stops the first
  // two cases and fails only when the walk opens it.
  ASSERT_EQ(::symlink(path_.c_str(), (storage_ + "/link.git").c_str()), 0);
  // The first two fail while the list of alternates is worked out, the third during the walk. The
  // first directory exists, so only its place is wrong.
  const Case cases[] = {
      {"outside the storage", dir_.Mkdir("elsewhere/objects"), true,
       "add alternates: error getting alternate object directories: alternate \"" + dir_.Join("elsewhere/objects") +
           "\" is outside the storage root"},
      {"missing", storage_ + "/gone.git/objects", true,
       "add alternates: error getting alternate object directories: stat " + storage_ + "/gone.git/objects: "},
      {"through a link", storage_ + "/link.git/objects", false,
       "add alternates: walking alternates file: error when traversing: error walking " + storage_ +
           "/link.git/objects: open " + storage_ + "/link.git: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alternates(c.alternate);
    const Error err = snapshot();
    ASSERT_TRUE(err);
    EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
    EXPECT_THAT(err.Message(), StartsWith(c.message));
    EXPECT_EQ(Is(err, ErrSnapshotAlternates), c.listing);
  }

  // A directory of the alternate that cannot be read hides objects.
  alternates(path_ + "/objects");
  const std::string hidden = filepath::Dir(path_ + "/" + Loose({blob_})[0]);
  // Root can list a directory of mode 0, so the expected error depends on permissions applying to
  // this process.
  testhelper::EnforceFilePermissions enforce;
  ASSERT_EQ(::chmod(hidden.c_str(), 0), 0);
  // The mode is restored before any assertion, since a failed ASSERT returns at once and would
  // leave the directory unreadable.
  const Error err = snapshot();
  ::chmod(hidden.c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("add alternates: walking alternates file: error when traversing: error walking " +
                                        hidden + ": open " + hidden + ": Permission denied"));
  // The alternate is unchanged, so the mode alone caused the failure.
  EXPECT_FALSE(snapshot());
}

INSTANTIATE_TEST_SUITE_P(Formats, SnapshotTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

TEST(FilterGitConfigTest, KeepsWhatRebuildsTheRepository) {
  struct Case {
    std::string in;
    std::string want;
  };
  // From core only repositoryformatversion stays, extensions stay whole, and a remote section goes
  // with its header. Names match in any letter case and CRLF endings are kept. In the "[core" case
  // the key before any section is dropped and the unclosed line is copied without leaving
  // extensions, so "x = 1" stays and gains a final newline.
  const Case cases[] = {
      {"[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectFormat = sha256\n\n; note\n"
       "[remote \"origin\"]\n\turl = https://example.com\n",
       "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectFormat = sha256\n\n; note\n"},
      {"[remote \"origin\"]\n\turl = x\n", ""},
      {"", ""},
      {"[CORE \"Sub\"]\r\n\tRepositoryFormatVersion = 0\r\n\tbare = true\r\n",
       "[CORE \"Sub\"]\r\n\tRepositoryFormatVersion = 0\r\n"},
      // Before the first section, and a broken section line that changes
      // nothing.
      {"repositoryformatversion = 9\n[extensions]\n[core\nx = 1", "[extensions]\n[core\nx = 1\n"},
      {"  [core]  \n  [core] repositoryformatversion=0\n", "  [core]  \n  [core] repositoryformatversion=0\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = filterGitConfig(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::localrepo
