/*
 * Checks the quarantine in three stages: the rewritten message and the move order as plain
 * functions, whole quarantines filled by real Git, and the move alone with flushers that record or
 * fail. The fixture builds storage, command factory, locator and a bare repository; its tests take
 * a quarantine, write objects into it, call Migrate, and then look at the repository's files or
 * ask a separate Git what it sees. An Error is true when it holds a failure, so ASSERT_FALSE
 * around a call asserts success. The flush tests call migrateInto or DiskFlusher directly, because
 * the order and number of flushes cannot be seen from outside Migrate.
 */
#include "internal/git/quarantine/quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/config/locator.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::quarantine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Copies the repeated field into a vector, so that ElementsAre compares the entries in order; the
// order matters because Apply must put the repository's own object directory first.
std::vector<std::string> alternates(const ::ostrel::Repository& repo) {
  return {repo.git_alternate_object_directories().begin(), repo.git_alternate_object_directories().end()};
}

TEST(ApplyTest, PointsACopyAtTheQuarantine) {
  ::ostrel::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("group/repo.git");
  repo.add_git_alternate_object_directories("../pool.git/objects");
  repo.add_git_alternate_object_directories("objects/extra");

  // From /s/group/repo.git two steps up reach /s, hence the "../../" in front of the quarantine's
  // path. The message names no object directory, so Apply falls back to "objects" as the first
  // alternate.
  Result<::ostrel::Repository> q = Apply("/s/group/repo.git", repo, "/s/+ostrel/tmp/quarantine-1");
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->git_object_directory(), "../../+ostrel/tmp/quarantine-1");
  EXPECT_THAT(alternates(*q), ElementsAre("objects", "../pool.git/objects", "objects/extra"));
  EXPECT_EQ(q->relative_path(), "group/repo.git");
  EXPECT_EQ(q->storage_name(), "default");
  // The given message stays as it was.
  EXPECT_EQ(repo.git_object_directory(), "");
  EXPECT_EQ(repo.git_alternate_object_directories_size(), 2);

  // A message already pointed elsewhere keeps that directory as the first
  // alternate.
  repo.set_git_object_directory("custom-objects");
  q = Apply("/s/group/repo.git", repo, "/s/+ostrel/tmp/quarantine-2");
  ASSERT_TRUE(q.has_value());
  EXPECT_THAT(alternates(*q), ElementsAre("custom-objects", "../pool.git/objects", "objects/extra"));

  // No path leads from an absolute repository to a relative directory, so filepath::Rel fails and
  // Apply returns its error before it builds a message.
  q = Apply("/s/group/repo.git", repo, "relative/quarantine");
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().Message(), StartsWith("creating quarantine: "));
}

TEST(MigrationOrderTest, IndexesComeAfterWhatTheyName) {
  // Priorities here: ".keep" 1, ".pack" 2, ".rev" 3, ".idx" 4, ".bitmap" 5, the multi-pack
  // companions 6 and the index itself 7. Priority comes before name, so pack-0.idx waits for
  // pack-1.rev. Within 6 the names decide: '-' sorts before '.', which puts "-abc.bitmap" ahead of
  // ".d".
  EXPECT_THAT(migrationOrder({"pack-1.idx", "pack-1.pack", "multi-pack-index", "pack-1.rev", "pack-1.keep",
                              "pack-1.bitmap", "multi-pack-index-abc.bitmap", "pack-0.idx", "pack-0.pack",
                              "multi-pack-index.d"}),
              ElementsAre("pack-1.keep", "pack-0.pack", "pack-1.pack", "pack-1.rev", "pack-0.idx", "pack-1.idx",
                          "pack-1.bitmap", "multi-pack-index-abc.bitmap", "multi-pack-index.d", "multi-pack-index"));
  // Loose objects and the rest of the object directory before its packs.
  EXPECT_THAT(migrationOrder({"pack", "info", "ff", "00"}), ElementsAre("00", "ff", "info", "pack"));
  // In an incremental multi-pack index, the chain file names the layers.
  EXPECT_THAT(migrationOrder({"multi-pack-index-chain", "multi-pack-index-1.midx"}),
              ElementsAre("multi-pack-index-1.midx", "multi-pack-index-chain"));
}

// A storage named "default" with one bare repository, and what is needed to open quarantines on it
// and run Git against them.
class QuarantineTest : public ::testing::Test {
 protected:
  // The storage directory comes first because the configuration holds its path, and the
  // configuration before the factory and the locator, which are both built from it.
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    factory_ = *factory;
    locator_ = config::NewLocator(cfg_);

    path_ = filepath::Join(storage_, "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(path_));
    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");
  }

  // Opens a quarantine with the default Objects::flushedByGit. The test must run the returned
  // cleanup itself.
  std::tuple<Dir, tempdir::CleanupFunc> newQuarantine(const ::ostrel::Repository& repo) {
    auto q = New(Context(), repo, log::Logger(), *locator_);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    return std::move(*q);
  }

  // Writes content as a blob through the factory into repo's object
  // directory.
  std::string writeBlob(const ::ostrel::Repository& repo, const std::string& content) {
    // The message decides where the blob lands: repo_ writes into the repository,
    // QuarantinedRepo() into the quarantine, while path_ is the same for both.
    gitcmdtest::Repository executor(factory_, repo, path_);
    StringWriter out;
    const std::string file = dir_.Write("blob-content", content);
    auto [ctx, cancel] = WithCancel(Context());
    Error err = executor.ExecAndWait(ctx, gitcmd::Command{.Name = "hash-object", .Flags = {gitcmd::Flag{"-w"}},
                                                                .Args = {file}},
                                     {gitcmd::WithStdout(out)});
    cancel();
    EXPECT_FALSE(err) << err.Message();
    std::string oid = out.str();
    // hash-object ends the id with a newline, which is cut off here. A failed command may print
    // nothing, and pop_back on an empty string is undefined.
    if (!oid.empty()) oid.pop_back();
    return oid;
  }

  // Runs Git with nothing but the repository's path, so an object that exists only in a quarantine
  // does not count; "cat-file -e" reports existence through its exit status.
  bool inRepository(const std::string& oid) {
    return testhelper::Run({testhelper::GitPath(), "--git-dir", path_, "cat-file", "-e", oid}).has_value();
  }

  // Declared first and so destroyed last, after the members that work with paths inside it.
  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  // A Dir keeps a plain pointer to this locator; as a member of the fixture it outlives the Dir
  // objects local to a test body.
  std::unique_ptr<storages::Locator> locator_;
  std::string path_;
  ::ostrel::Repository repo_;
};

TEST_F(QuarantineTest, NewCreatesTheDirectoryCleanupRemovesIt) {
  auto [dir, cleanup] = newQuarantine(repo_);
  const ::ostrel::Repository& q = dir.QuarantinedRepo();
  const storages::RepositoryMessage named(repo_);
  // Repository and temporary area both lie directly under the storage, so one step up is enough
  // here.
  EXPECT_THAT(q.git_object_directory(), StartsWith("../+ostrel/tmp/" + storages::QuarantineDirectoryPrefix(&named)));
  EXPECT_THAT(alternates(q), ElementsAre("objects"));
  // The object directory in the message is relative to the repository, so it must be joined to
  // path_ before the file system can be asked about it.
  const std::string path = filepath::Join(path_, q.git_object_directory());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  cleanup();
  EXPECT_NE(::stat(path.c_str(), &st), 0);

  ::ostrel::Repository unknown = repo_;
  // The locator is asked before a temporary directory is created, so this fails with the lookup's
  // error and not with "creating quarantine".
  unknown.set_storage_name("unknown");
  auto failed = New(Context(), unknown, log::Logger(), *locator_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), StartsWith("getting repo path: "));
}

TEST_F(QuarantineTest, QuarantinedObjectsAppearOnlyAfterMigration) {
  // An object the repository has already, written again in quarantine.
  const std::string existing = writeBlob(repo_, "existing\n");
  // Git stores a loose object under the first two hex digits of its id, with the remaining digits
  // as the file name.
  const std::string existing_file = filepath::Join(path_, "objects", existing.substr(0, 2), existing.substr(2));
  struct stat before;
  ASSERT_EQ(::stat(existing_file.c_str(), &before), 0);

  auto [dir, cleanup] = newQuarantine(repo_);
  const std::string quarantine = filepath::Join(path_, dir.QuarantinedRepo().git_object_directory());
  const std::string loose = writeBlob(dir.QuarantinedRepo(), "loose\n");
  // An id is the hash of the content, so the same text must give the same id here as in the
  // repository.
  EXPECT_EQ(writeBlob(dir.QuarantinedRepo(), "existing\n"), existing);

  // A pack and a multi-pack index over it, written by Git into the
  // quarantine, with the repository's objects as alternate.
  const std::string packed = writeBlob(dir.QuarantinedRepo(), "packed\n");
  const std::string git = testhelper::GitPath();
  // The shell steps pack the one blob, write the multi-pack index over that pack, and delete the
  // blob's loose copy, so that afterwards the object can reach the repository only through the
  // pack. The "&&" makes a failing step fail the whole command.
  auto out = testhelper::Run(
      {"/bin/sh", "-c",
       "echo " + packed + " | GIT_OBJECT_DIRECTORY='" + quarantine + "' '" + git + "' --git-dir '" + path_ +
           "' pack-objects -q '" + quarantine + "/pack/pack' && GIT_OBJECT_DIRECTORY='" + quarantine + "' '" + git +
           "' --git-dir '" + path_ + "' multi-pack-index write && rm -r '" + quarantine + "/" + packed.substr(0, 2) +
           "'"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  Result<std::vector<std::string>> pack_files = os::ReadDirNames(quarantine + "/pack");
  ASSERT_TRUE(pack_files.has_value());
  // Makes sure an index is there to be moved; otherwise the verify after the migration would prove
  // nothing about it.
  ASSERT_THAT(*pack_files, ::testing::Contains("multi-pack-index"));

  for (const std::string& oid : {loose, packed}) EXPECT_FALSE(inRepository(oid)) << oid;

  ASSERT_FALSE(dir.Migrate(Context()));
  for (const std::string& oid : {loose, packed, existing}) EXPECT_TRUE(inRepository(oid)) << oid;
  auto verified = testhelper::Run({git, "--git-dir", path_, "multi-pack-index", "verify"});
  EXPECT_TRUE(verified.has_value()) << verified.error().Message();
  // The copy already there stayed.
  struct stat after;
  ASSERT_EQ(::stat(existing_file.c_str(), &after), 0);
  // An equal inode number shows that the file itself survived: link(2) refuses an existing name
  // with EEXIST, and a rename over it would have brought in another inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The quarantine is gone.
  struct stat st;
  EXPECT_NE(::stat(quarantine.c_str(), &st), 0);
  cleanup();
}

// With no entries, the loop in migrate does nothing and the flushes are skipped, but the
// quarantine directory is still removed.
TEST_F(QuarantineTest, EmptyQuarantineMigrates) {
  auto [dir, cleanup] = newQuarantine(repo_);
  const std::string quarantine = filepath::Join(path_, dir.QuarantinedRepo().git_object_directory());
  Result<std::vector<std::string>> before = os::ReadDirNames(filepath::Join(path_, "objects"));
  ASSERT_FALSE(dir.Migrate(Context()));
  EXPECT_EQ(os::ReadDirNames(filepath::Join(path_, "objects")), before);
  struct stat st;
  EXPECT_NE(::stat(quarantine.c_str(), &st), 0);
  cleanup();
}

TEST_F(QuarantineTest, MigratesIntoTheNamedObjectDirectory) {
  ::ostrel::Repository repo = repo_;
  repo.set_git_object_directory("custom-objects");
  // migrate creates the directories below its target but not the target itself, so the named
  // object directory has to exist beforehand.
  dir_.Mkdir("storage/repo.git/custom-objects");
  auto [dir, cleanup] = newQuarantine(repo);
  const std::string quarantine = filepath::Join(path_, dir.QuarantinedRepo().git_object_directory());
  dir_.Write(filepath::Join("storage/repo.git", dir.QuarantinedRepo().git_object_directory(), "ab/cdef"), "object");

  ASSERT_FALSE(dir.Migrate(Context()));
  EXPECT_EQ(testhelper::ReadFile(filepath::Join(path_, "custom-objects/ab/cdef")), "object");
  struct stat st;
  // The default "objects" must stay untouched when the message names another directory.
  EXPECT_NE(::stat(filepath::Join(path_, "objects/ab").c_str(), &st), 0);
  cleanup();
}

// The object directory a request names is where the move goes: one
// outside the repository, or one that Git would split, moves nothing.
TEST_F(QuarantineTest, MigratesOnlyIntoTheRepository) {
  const std::string other = filepath::Join(storage_, "other.git");
  ASSERT_FALSE(testhelper::InitBareRepo(other));
  // The first name leaves the repository through "..", the second hides another path behind a
  // colon, the separator Git uses in lists of object directories.
  for (const std::string& objectDir : {std::string("../other.git/objects"), "objects:" + other + "/objects"}) {
    SCOPED_TRACE(objectDir);
    ::ostrel::Repository repo = repo_;
    repo.set_git_object_directory(objectDir);
    auto [dir, cleanup] = newQuarantine(repo);
    ::ostrel::Repository quarantineOnly = dir.QuarantinedRepo();
    // Apply made the named directory the first alternate. It is dropped so that the Git writing
    // the blob works with the quarantine alone and the refusal comes from Migrate.
    quarantineOnly.clear_git_alternate_object_directories();
    const std::string oid = writeBlob(quarantineOnly, "for the other repository " + objectDir + "\n");
    ASSERT_FALSE(oid.empty());

    const Error err = dir.Migrate(Context());
    ASSERT_TRUE(err);
    // Validation runs before migrateInto, so the refusal comes while the objects are still in the
    // quarantine; the lookup in the other repository below confirms that none arrived.
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument) << err.Message();
    EXPECT_THAT(err.Message(), StartsWith("migrating quarantine: object directory "));
    EXPECT_FALSE(testhelper::Run({testhelper::GitPath(), "--git-dir", other, "cat-file", "-e", oid}).has_value());
    cleanup();
  }
}

TEST_F(QuarantineTest, FailedMoveKeepsWhatMoved) {
  auto [dir, cleanup] = newQuarantine(repo_);
  const std::string rel = filepath::Join("storage/repo.git", dir.QuarantinedRepo().git_object_directory());
  // Both directories have priority 0, so their names decide: 00 has moved completely before 11 is
  // tried.
  dir_.Write(rel + "/00/first", "1");
  dir_.Write(rel + "/11/second", "2");
  // A file where the second object's directory should be.
  dir_.Write("storage/repo.git/objects/11", "in the way");

  // The file named 11 makes mkdir fail with EEXIST, which migrate accepts as a directory already
  // there. The failure comes one level deeper, when "second" cannot be linked below a plain file,
  // and is then wrapped with the source directory's path.
  const Error err = dir.Migrate(Context());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("migrating directory \"" + dir_.Join(rel + "/11") + "\": "));
  EXPECT_EQ(testhelper::ReadFile(dir_.Join("storage/repo.git/objects/00/first")), "1");
  // The source is unlinked only after its link succeeded or the target was found to exist, so a
  // file that failed to move is still in the quarantine.
  EXPECT_EQ(testhelper::ReadFile(dir_.Join(rel + "/11/second")), "2");
  cleanup();
}

// The flushes of a move: the contents once before the first file moves,
// each directory that received entries once after the last, the object
// directory last; one per directory, however many objects.
TEST(MigrateIntoTest, FlushesEachDirectoryOnceAfterTheMove) {
  testhelper::TempDir dir;
  const std::string quarantine = dir.Mkdir("quarantine");
  const std::string target = dir.Mkdir("objects");
  // i % 3 spreads the files over 00, 01 and 02; 01 receives 1, 4, up to 997, which are the 333
  // files counted after the move.
  for (int i = 0; i < 1000; ++i) dir.Write(Sprintf("quarantine/%02x/object%04d", i % 3, i), "content");
  dir.Write("quarantine/pack/pack-1.pack", "pack");
  dir.Write("quarantine/pack/pack-1.idx", "idx");

  std::vector<std::string> flushes;
  // The callbacks look at the target when they are called, which is how the test proves that
  // contents are flushed before the move and directories after it.
  const Flusher recorder{
      .SyncContents =
          [&](const std::string& path) {
            // Nothing has a name in the repository yet.
            EXPECT_THAT(os::ReadDirNames(target).value_or(std::vector<std::string>{"?"}), IsEmpty());
            flushes.push_back("contents " + path);
            return Error();
          },
      .SyncDirectories =
          [&](const std::vector<std::string>& dirs) {
            // Everything has.
            EXPECT_EQ(os::ReadDirNames(target + "/01").value_or(std::vector<std::string>{}).size(), 333u);
            EXPECT_EQ(testhelper::ReadFile(target + "/pack/pack-1.idx"), "idx");
            for (const std::string& d : dirs) flushes.push_back("directory " + d);
            return Error();
          },
  };
  ASSERT_FALSE(migrateInto(quarantine, target, &recorder));
  // migrate adds a directory to the list once its entries are done, so children precede the object
  // directory; "pack" follows the loose directories because of its priority. 1002 files lead to
  // five directory flushes.
  EXPECT_THAT(flushes, ElementsAre("contents " + quarantine, "directory " + target + "/00", "directory " + target + "/01",
                                   "directory " + target + "/02", "directory " + target + "/pack",
                                   "directory " + target));
  struct stat st;
  EXPECT_NE(::stat(quarantine.c_str(), &st), 0);

  // An empty quarantine has nothing to flush; a failed flush of the
  // contents moves nothing; a failed flush of a directory fails the move.
  flushes.clear();
  ASSERT_FALSE(migrateInto(dir.Mkdir("empty"), target, &recorder));
  EXPECT_THAT(flushes, IsEmpty());
  dir.Write("failing/ff/object", "content");
  const Flusher failingContents{.SyncContents = [](const std::string&) { return NewError("disk gone"); },
                                .SyncDirectories = recorder.SyncDirectories};
  // The contents are flushed before migrate starts, so this failure leaves "failing" whole and the
  // next case can use it again.
  EXPECT_EQ(migrateInto(dir.Join("failing"), target, &failingContents).Message(), "sync quarantine: disk gone");
  EXPECT_NE(::stat((target + "/ff").c_str(), &st), 0);
  const Flusher failingDirectories{.SyncContents = nullptr,
                                   .SyncDirectories = [](const std::vector<std::string>&) { return NewError("gone"); }};
  // By now the files have moved and are not moved back; the error only tells the caller that the
  // new names may not be durable.
  EXPECT_EQ(migrateInto(dir.Join("failing"), target, &failingDirectories).Message(), "sync directories: gone");
}

// The disk's flusher flushes every directory, and names the first it
// could not.
TEST(MigrateIntoTest, DiskFlusherFlushesEveryDirectory) {
  testhelper::TempDir dir;
  std::vector<std::string> dirs;
  // 40 paths exceed the 16 that may wait at once, so the threads must return to the shared counter
  // for more.
  for (int i = 0; i < 40; ++i) dirs.push_back(dir.Mkdir(Sprintf("d%d", i)));
  const Flusher disk = DiskFlusher();
  // With the default, Git has already flushed the objects, so the contents callback stays unset
  // and migrateInto skips that step.
  EXPECT_FALSE(disk.SyncContents);
  EXPECT_FALSE(disk.SyncDirectories(dirs));
  // syncAll returns the first error recorded by whichever thread gets there; with a single bad
  // path the message is certain.
  dirs.push_back(dir.Join("missing"));
  EXPECT_THAT(disk.SyncDirectories(dirs).Message(), HasSubstr(dir.Join("missing")));
}

// A quarantine whose objects Git left unflushed has every file below it
// flushed before anything moves; Git's own flushes stay as the server asks
// for everything else.
TEST(MigrateIntoTest, DiskFlusherOfUnflushedObjectsFlushesEveryFile) {
  testhelper::TempDir dir;
  dir.Write("quarantine/ab/object", "content");
  dir.Write("quarantine/pack/pack-1.pack", "pack");
  const Flusher disk = DiskFlusher(Objects::flushedOnMigration);
  ASSERT_TRUE(disk.SyncContents);
  // Here the contents callback is set and walks the tree down to the files in ab and pack.
  EXPECT_FALSE(disk.SyncContents(dir.Join("quarantine")));
  // Called directly, the flusher gives its own error; the prefix "sync quarantine: " is added by
  // migrateInto.
  EXPECT_THAT(disk.SyncContents(dir.Join("missing")).Message(), StartsWith("reading directory: "));

  // What the server asks Git to flush, less the objects.
  std::string flushed;
  // If the key is set more than once, the last value is kept.
  for (const config::GitConfig& pair : gitcmd::GlobalConfiguration(Context())) {
    if (pair.key == "core.fsync") flushed = pair.value;
  }
  // The value must begin with "objects," because the comparison below cuts off exactly those 8
  // characters.
  ASSERT_TRUE(flushed.starts_with("objects,")) << flushed;
  EXPECT_EQ(UnflushedObjects().first, "core.fsync");
  // Ties the constant to the server's configuration: "objects,derived-metadata,reference" without
  // its first 8 characters is "derived-metadata,reference". A change to one without the other
  // fails here.
  EXPECT_EQ(UnflushedObjects().second, flushed.substr(8));
}

}  // namespace
}  // namespace ostrel::quarantine
