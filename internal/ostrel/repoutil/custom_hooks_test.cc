/*
 * Runs the hook functions against real directories in a temporary storage and checks both what
 * they return and what they leave on disk. The fixture creates a bare repo.git; most tests give it
 * old hooks, feed tar bytes through Set or setCustomHooks, read the tree back and look for
 * leftovers with ExpectClean. Archives are built member by member, so they can hold entries that
 * archiving a real hooks directory would not produce. The permission tests drop capabilities
 * first, and the voting test uses a Router that records votes and can refuse a chosen phase.
 */
#include "internal/ostrel/repoutil/custom_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/base/os.h"
#include "internal/ostrel/repoutil/fixture_test.h"
#include "internal/ostrel/repoutil/remove.h"
#include "internal/safe/errors.h"

namespace ostrel::repoutil {
namespace {

namespace fs = std::filesystem;
using archivetest::Member;
using archivetest::RawTar;
using transactiontest::Router;
using transactiontest::VoteOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// While it lives, the calling thread meets file permissions as an
// unprivileged server does: it drops the capabilities that bypass them from
// its effective set (capabilities belong to a thread), and takes them back
// at the end. Nothing changes for a process without them.
class PermissionsEnforced {
 public:
  PermissionsEnforced() {
    // If the capabilities cannot be read, changed_ stays false and the destructor leaves the
    // thread alone.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // A copy, so saved_ keeps the original for the destructor. Only the effective set is reduced;
    // the permitted set stays, and that is what allows the capabilities to be raised again.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // Each element covers 32 capabilities. These three are numbers 1, 2 and 3, so they are bits
      // of element 0 and together clear the mask 0xE.
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~PermissionsEnforced() {
    if (changed_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the capabilities when it is destroyed, while the original still counts on
  // their absence.
  PermissionsEnforced(const PermissionsEnforced&) = delete;
  PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;

 private:
  // Version 3 of the interface uses two data elements, hence the arrays of two; pid 0 means the
  // calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

class CustomHooksTest : public RepoutilTest {
 protected:
  void SetUp() override {
    RepoutilTest::SetUp();
    // An Error is true when it holds a failure, so ASSERT_FALSE is the check for success
    // throughout these tests.
    ASSERT_FALSE(testhelper::InitBareRepo(Path("repo.git")));
    hooks_ = Path("repo.git/custom_hooks");
  }

  // Gives repo.git the hooks "pre-receive" (with content) and nothing else.
  void OldHooks(const std::string& content = "old") {
    (void)os::RemoveAll(hooks_);
    dir_.Write("storage/repo.git/custom_hooks/pre-receive", content, 0755);
  }

  // Uses EXPECT because the ASSERT macros need a function returning void; after a failure the
  // caller still gets whatever was written.
  std::string Get(const std::string& repoPath) {
    StringWriter out;
    const Error err = GetCustomHooks(Context(), logger_, repoPath, out);
    EXPECT_FALSE(err) << err.Message();
    return out.str();
  }

  // Runs with a plain Context that belongs to no router transaction; the voting test calls
  // SetCustomHooks itself for that reason.
  Error Set(const std::string& tar, const std::string& rel = "repo.git") {
    StringReader in(tar);
    const ::ostrel::Repository msg = Named(rel);
    return SetCustomHooks(Context(), logger_, *locator_, manager(), in, storages::RepositoryMessage(msg));
  }

  // Nothing of a replacement is left behind: no lock, no temporary directory.
  void ExpectClean() {
    EXPECT_FALSE(fs::exists(Path("repo.git/custom_hooks.lock")));
    EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
  }

  std::string hooks_;
};

TEST_F(CustomHooksTest, GetWithoutHooksWritesNothing) { EXPECT_EQ(Get(Path("repo.git")), ""); }

TEST_F(CustomHooksTest, GetArchivesTheHooksDirectory) {
  dir_.Write("storage/repo.git/custom_hooks/pre-receive", "#!/bin/sh\n", 0755);
  dir_.Write("storage/repo.git/custom_hooks/notes", "n", 0644);
  ::chmod(hooks_.c_str(), 0755);
  Result<std::vector<Member>> members = archivetest::Members(Get(Path("repo.git")));
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "custom_hooks/");
  // Modes are widened in the archive: the directory's 0755 and the script's 0755 have the owner's
  // execute bit and become 0777, while 0644 on notes becomes 0666. Notes also comes before
  // pre-receive although it was written second, which shows the order by name.
  EXPECT_EQ((*members)[0].mode, 0777u);
  EXPECT_EQ((*members)[1].name, "custom_hooks/notes");
  EXPECT_EQ((*members)[1].mode, 0666u);
  EXPECT_EQ((*members)[2].name, "custom_hooks/pre-receive");
  EXPECT_EQ((*members)[2].mode, 0777u);
}

TEST_F(CustomHooksTest, RoundTripThroughGetAndSet) {
  ASSERT_FALSE(testhelper::InitBareRepo(Path("source.git")));
  dir_.Write("storage/source.git/custom_hooks/pre-receive", "#!/bin/sh\nexit 0\n", 0755);
  // The mode 0700 is archived as 0777. As long as the installed file stays executable for its
  // owner, it is archived as 0777 again, so the byte comparison below holds even if the exact bits
  // on disk differ.
  dir_.Write("storage/source.git/custom_hooks/pre-receive.d/check", "#!/bin/sh\nexit 1\n", 0700);
  dir_.Write("storage/source.git/custom_hooks/README", "hooks\n", 0644);
  // A relative link that stays inside the hooks directory, the kind extraction accepts. Reading
  // "update" afterwards has to give pre-receive's content.
  ASSERT_EQ(::symlink("pre-receive", Path("source.git/custom_hooks/update").c_str()), 0);
  ::chmod(Path("source.git/custom_hooks").c_str(), 0755);
  ::chmod(Path("source.git/custom_hooks/pre-receive.d").c_str(), 0755);
  const std::string archive = Get(Path("source.git"));

  OldHooks();
  // Absent from the archive, so it shows that the old directory is replaced as a whole and not
  // merged with the new one.
  dir_.Write("storage/repo.git/custom_hooks/stale", "gone after the replacement");
  ASSERT_FALSE(Set(archive));
  // The same files, modes and times: the installed hooks archive exactly
  // as the source's.
  EXPECT_EQ(Get(Path("repo.git")), archive);
  EXPECT_FALSE(fs::exists(hooks_ + "/stale"));
  EXPECT_EQ(testhelper::ReadFile(hooks_ + "/update"), "#!/bin/sh\nexit 0\n");
  ExpectClean();
  EXPECT_THAT(logs_->Text(), IsEmpty());
}

TEST_F(CustomHooksTest, ArchivesWithoutHooksLeaveAnEmptyDirectory) {
  // No bytes at all, a tar without members, and a tar whose only member lies outside custom_hooks.
  // The last one names the repository's regular hooks directory, which must not receive the file
  // either.
  const std::string cases[] = {"", RawTar().Bytes(), RawTar().File("hooks/pre-receive", "not ours").Bytes()};
  for (const std::string& tar : cases) {
    // Old hooks are put back in each round, so the empty directory found afterwards is the work of
    // that round's replacement.
    OldHooks();
    ASSERT_FALSE(Set(tar));
    EXPECT_THAT(Entries(hooks_), IsEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(hooks_.c_str(), &st), 0);
    // This mode comes from the directory setCustomHooks makes itself when extraction has created
    // none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(Path("repo.git/hooks/pre-receive")));
    ExpectClean();
  }
}

TEST_F(CustomHooksTest, ExtractHooksWithAndWithoutThePrefix) {
  const std::string tar = RawTar().Dir("custom_hooks/").File("custom_hooks/a", "1").File("other", "2").Bytes();
  for (const bool strip : {false, true}) {
    const std::string target = dir_.Mkdir(strip ? "stripped" : "kept");
    StringReader in(tar);
    ASSERT_FALSE(ExtractHooks(Context(), logger_, in, target, strip));
    EXPECT_EQ(testhelper::ReadFile(target + (strip ? "/a" : "/custom_hooks/a")), "1");
    // One entry either way, "custom_hooks" or "a"; had "other" been extracted as well, there would
    // be two.
    EXPECT_EQ(Entries(target).size(), 1u);
  }
}

// Each archive holds one member that must not be extracted; none of them
// may change the installed hooks or anything outside the temporary area.
TEST_F(CustomHooksTest, HostileArchivesLeaveTheOldHooks) {
  const std::string outside = dir_.Mkdir("outside");
  dir_.Write("outside/secret", "do not touch");
  const std::string toOutside = "../../../../outside";  // from custom_hooks in the temporary area
  struct Case {
    std::string name;
    std::string tar;
    std::string reason;
  };
  // The flags '3', '4' and '6' are the tar types for character device, block device and FIFO. The
  // first case puts a harmless member ahead of the bad one, to show that a partly unpacked archive
  // is not installed. In "named pipe left out" the pipe lies outside custom_hooks and is refused
  // all the same: the name filter does not excuse a forbidden type.
  const Case cases[] = {
      {"absolute path", RawTar().File("custom_hooks/ok", "1").File(outside + "/abs", "x").Bytes(), "absolute path"},
      {"dot-dot", RawTar().File("custom_hooks/../../../../outside/dotdot", "x").Bytes(),
       "parent directory element in path"},
      {"absolute link", RawTar().Symlink("custom_hooks/l", outside + "/secret").Bytes(), "absolute link target"},
      {"escaping link", RawTar().Symlink("custom_hooks/l", toOutside + "/secret").Bytes(),
       "link leads out of the extracted tree"},
      {"link to the repository", RawTar().Symlink("custom_hooks/config", "../config").Bytes(),
       "link leads out of the extracted tree"},
      {"write through a link", RawTar().Symlink("custom_hooks/d", toOutside).File("custom_hooks/d/pwn", "x").Bytes(),
       "path passes through a symbolic link"},
      {"hooks directory as a link", RawTar().Symlink("custom_hooks", toOutside).Bytes(), "must be a directory"},
      {"hard link outside", RawTar().Hardlink("custom_hooks/h", "../outside/secret").Bytes(),
       "hard link target outside the archive"},
      {"hard link to a member left out", RawTar().File("x", "x").Hardlink("custom_hooks/h", "x").Bytes(),
       "hard link to a member that is not extracted"},
      {"character device", RawTar().Add("custom_hooks/null", '3').Bytes(), "device file"},
      {"block device", RawTar().Add("custom_hooks/sda", '4').Bytes(), "device file"},
      {"named pipe", RawTar().Add("custom_hooks/fifo", '6').Bytes(), "named pipe"},
      {"named pipe left out", RawTar().Add("fifo", '6').Bytes(), "named pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each case, so damage done by one archive cannot hide in the next.
    OldHooks();
    const Error err = Set(c.tar);
    ASSERT_TRUE(err);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
    // setCustomHooks adds "extracting hooks: " and extractHooks adds "invalid hooks archive: ",
    // which it uses only for refused members; a merely malformed tar would read differently.
    EXPECT_THAT(err.Message(), StartsWith("extracting hooks: invalid hooks archive: archive member "));
    EXPECT_THAT(err.Message(), HasSubstr(": " + c.reason));
    EXPECT_EQ(Entries(hooks_), std::set<std::string>{"pre-receive"});
    EXPECT_EQ(testhelper::ReadFile(hooks_ + "/pre-receive"), "old");
    EXPECT_EQ(Entries(outside), std::set<std::string>{"secret"});
    EXPECT_EQ(testhelper::ReadFile(outside + "/secret"), "do not touch");
    // Catches a member that climbed out of the temporary area but only as far as the storage's
    // root.
    EXPECT_EQ(Entries(storage_), (std::set<std::string>{"+ostrel", "repo.git"}));
    ExpectClean();
  }
}

// An archive whose hooks directory is read-only (0555) must not leave a
// directory the server cannot move away or remove: the next replacement and
// the repository's removal still work, and nothing stays behind.
TEST_F(CustomHooksTest, ReadOnlyHooksDirectoryCanBeReplacedAndRemoved) {
  const std::string tar = RawTar()
                              .Dir("custom_hooks/", 0555)
                              .Dir("custom_hooks/sub/", 0500)
                              .File("custom_hooks/pre-receive", "#!/bin/sh\n", 0755)
                              .File("custom_hooks/sub/notes", "n", 0444)
                              .Bytes();
  // Without this, a run as root would pass whatever the modes are, since root's capabilities
  // bypass them.
  PermissionsEnforced enforced;
  const Error first = Set(tar);
  ASSERT_FALSE(first) << first.Message();
  struct stat st {};
  ASSERT_EQ(::stat(hooks_.c_str(), &st), 0);
  // The archive asks for 0555, which would leave 0500 here. The owner needs write access as well,
  // to move the directory to another parent and to delete what is in it.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  ExpectClean();

  // This replacement has to move the first tree away and delete it, including the subdirectory
  // archived as 0500.
  const Error second = Set(RawTar().File("custom_hooks/post-receive", "#!/bin/sh\n", 0755).Bytes());
  ASSERT_FALSE(second) << second.Message();
  EXPECT_THAT(Entries(hooks_), ElementsAre("post-receive"));
  ExpectClean();

  // Installs the read-only tree once more, so that Remove has to cope with it too.
  ASSERT_FALSE(Set(tar));
  const ::ostrel::Repository msg = Named("repo.git");
  const Error removed = Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg));
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_FALSE(fs::exists(Path("repo.git")));
  EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
  // Failures to clean up are logged and not returned, so only an empty log shows that there were
  // none.
  EXPECT_THAT(logs_->Text(), IsEmpty());
}

// Hooks that an older extraction left read-only are replaced, and the
// repository removed, all the same, with nothing left behind.
TEST_F(CustomHooksTest, ReadOnlyHooksLeftBehindEarlierAreReplacedAndRemoved) {
  // The files are written before the modes are lowered, because a 0555 directory takes no new
  // entries from an unprivileged owner.
  const auto readOnly = [&] {
    OldHooks();
    dir_.Write("storage/repo.git/custom_hooks/sub/notes", "n", 0444);
    ASSERT_EQ(::chmod((hooks_ + "/sub").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(hooks_.c_str(), 0555), 0);
  };
  readOnly();
  PermissionsEnforced enforced;
  const Error set = Set(RawTar().File("custom_hooks/post-receive", "#!/bin/sh\n", 0755).Bytes());
  ASSERT_FALSE(set) << set.Message();
  EXPECT_THAT(Entries(hooks_), ElementsAre("post-receive"));
  ExpectClean();

  // Works with the capabilities already dropped: the hooks installed just above are writable for
  // their owner, and an owner may always change the mode of its own files.
  readOnly();
  const ::ostrel::Repository msg = Named("repo.git");
  const Error removed = Remove(Context(), logger_, *locator_, manager(), *counter_, storages::RepositoryMessage(msg));
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_FALSE(fs::exists(Path("repo.git")));
  EXPECT_THAT(Entries(Path("+ostrel/tmp")), IsEmpty());
  EXPECT_THAT(logs_->Text(), IsEmpty());
}

TEST_F(CustomHooksTest, LockedHooksAreLeftAlone) {
  OldHooks();
  // A lock file made by hand stands for another replacement in progress.
  dir_.Write("storage/repo.git/custom_hooks.lock", "");
  const Error err = Set(RawTar().File("custom_hooks/pre-receive", "new").Bytes());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "locking hooks: file already locked");
  // The sentinel has to stay recognisable beneath the wrapping text, so that callers can test for
  // it without comparing messages.
  EXPECT_TRUE(Is(err, safe::ErrFileAlreadyLocked));
  EXPECT_EQ(testhelper::ReadFile(hooks_ + "/pre-receive"), "old");
  // The failed attempt must not delete a lock it never held.
  EXPECT_TRUE(fs::exists(Path("repo.git/custom_hooks.lock")));

  EXPECT_THAT(Set("", "missing.git").Message(), StartsWith("getting repo path: "));
}

TEST_F(CustomHooksTest, FailedInstallPutsThePreviousHooksBack) {
  OldHooks();
  StringReader in(RawTar().File("custom_hooks/pre-receive", "new").Bytes());
  const ::ostrel::Repository msg = Named("repo.git");
  std::string installedFrom;
  // The injected install does no rename and only reports a failure, which is the one way here to
  // reach the step that puts the old hooks back.
  const Error err = setCustomHooks(Context(), logger_, *locator_, manager(), in, storages::RepositoryMessage(msg),
                                   [&](const std::string& from, const std::string&) {
                                     installedFrom = from;
                                     // Meanwhile the repository had no hooks.
                                     EXPECT_FALSE(fs::exists(hooks_));
                                     return NewError("disk full");
                                   });
  EXPECT_EQ(err.Message(), "moving new hooks to repo: disk full");
  // The new hooks come straight from the temporary area, whose directory name ends in a part that
  // varies; hence the comparison by prefix.
  EXPECT_THAT(installedFrom, StartsWith(Path("+ostrel/tmp/default-repositories.old.")));
  EXPECT_EQ(testhelper::ReadFile(hooks_ + "/pre-receive"), "old");
  ExpectClean();
}

TEST_F(CustomHooksTest, DanglingLinkFailsThePreparedVoteBeforeAnythingChanges) {
  OldHooks();
  // The target would lie inside the hooks directory, so extraction accepts the link. The vote then
  // opens it through its path and finds no file there.
  const Error err = Set(RawTar().Symlink("custom_hooks/pre-receive", "missing").Bytes());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("generating prepared vote: walking directory: opening file: open "));
  EXPECT_EQ(testhelper::ReadFile(hooks_ + "/pre-receive"), "old");
  ExpectClean();
}

TEST_F(CustomHooksTest, DirectoryVote) {
  const std::string root = dir_.Mkdir("vote");
  ::chmod(root.c_str(), 0755);
  ::chmod(dir_.Write("vote/b", "bee").c_str(), 0644);
  ::chmod(dir_.Write("vote/a/x", "ex").c_str(), 0755);
  ::chmod(dir_.Join("vote/a").c_str(), 0700);
  ASSERT_EQ(::symlink("b", dir_.Join("vote/c").c_str()), 0);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The exact bytes to be hashed: path, mode and content of each entry, with no content for
  // directories. The top bit marks a directory and 0x08000000 a link, so "." with 0755 gives 2E 80
  // 00 01 ED. Entry "a/x" comes before "b" because the walk goes depth first, and the link "c" has
  // its own mode but the content "bee" of its target.
  const std::string fed = "." + be32(0x80000000u | 0755) + "a" + be32(0x80000000u | 0700) + "a/x" + be32(0755) +
                          "ex" + "b" + be32(0644) + "bee" + "c" + be32(0x08000000u | 0777) + "bee";
  Result<std::unique_ptr<voting::VoteHash>> hash = newDirectoryVote(root);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ((*hash)->Vote()->String(), voting::VoteFromData(fed).String());
}

TEST_F(CustomHooksTest, DirectoryVoteDoesNotHangOnNamedPipes) {
  // Opening a named pipe for reading waits for a writer; reading it waits
  // for data. Neither may stall a vote, directly or through a link.
  for (const bool viaLink : {false, true}) {
    testhelper::TempDir dir;
    const std::string root = dir.Mkdir("hooks");
    // Kept beside the hashed directory and not in it, so the walk can reach this pipe only through
    // the link.
    ASSERT_EQ(::mkfifo(dir.Join("elsewhere-fifo").c_str(), 0644), 0);
    if (viaLink) {
      ASSERT_EQ(::symlink(dir.Join("elsewhere-fifo").c_str(), dir.Join("hooks/pipe").c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(dir.Join("hooks/pipe").c_str(), 0644), 0);
    }
    Result<std::unique_ptr<voting::VoteHash>> hash = newDirectoryVote(root);
    ASSERT_FALSE(hash);
    EXPECT_THAT(hash.error().Message(), StartsWith("walking directory: copying file to hash: "));
    // For the link this is the pipe's mode, not the link's own, which shows that the opened target
    // was examined. The text relies on a umask that leaves 0644 intact, such as 022.
    EXPECT_THAT(hash.error().Message(), HasSubstr("is not a regular file: prw-r--r--"));
  }
}

TEST_F(CustomHooksTest, VotesWithTheRouter) {
  OldHooks();
  // Takes the context as a parameter, so the replacement runs with the one that carries the
  // router's transaction.
  handle_ = [this](const Context& ctx, const std::string& tar) {
    StringReader in(tar);
    const ::ostrel::Repository msg = Named("repo.git");
    return SetCustomHooks(ctx, logger_, *locator_, manager(), in, storages::RepositoryMessage(msg));
  };
  auto router = std::make_shared<Router>("r");
  EXPECT_EQ(CallAs(router, 7, RawTar().File("custom_hooks/pre-receive", "new", 0755).Bytes()), "ok");
  // Hashed at the installed path, yet expected to equal the prepared vote too, which was taken in
  // the temporary directory: the location of the tree must not enter the hash.
  Result<std::unique_ptr<voting::VoteHash>> installed = newDirectoryVote(hooks_);
  ASSERT_TRUE(installed);
  const voting::Vote hooksVote = *(*installed)->Vote();
  // ElementsAre fixes number and order, so a missing, repeated or early vote fails the test.
  EXPECT_THAT(router->Votes(),
              ElementsAre(VoteOf("r", 7, "gamma", voting::VoteFromData("preparing set custom hooks"),
                                 VoteTransactionRequest::PREPARING_PHASE),
                          VoteOf("r", 7, "gamma", hooksVote, VoteTransactionRequest::PREPARED_PHASE),
                          VoteOf("r", 7, "gamma", hooksVote, VoteTransactionRequest::COMMITTED_PHASE)));

  // What the router decides, and where the hooks stand afterwards.
  struct Case {
    VoteTransactionRequest::Phase failing;
    std::string want;
    std::string hooks;
  };
  // The first two refusals arrive before the renames and leave "old"; the third comes after them,
  // and the new hooks stay although the call fails.
  const Case cases[] = {
      {VoteTransactionRequest::PREPARING_PHASE, "casting preparing vote: vote failed: transaction was aborted", "old"},
      {VoteTransactionRequest::PREPARED_PHASE, "casting prepared vote: vote failed: transaction was aborted", "old"},
      {VoteTransactionRequest::COMMITTED_PHASE, "casting committed vote: vote failed: transaction was aborted", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    OldHooks();
    router = std::make_shared<Router>("r");
    // Returns 1 to refuse the phase under test and 0 to accept the others, so the call gets
    // exactly as far as that phase.
    router->decide = [&c](const VoteTransactionRequest& req) { return req.phase() == c.failing ? 1 : 0; };
    EXPECT_EQ(CallAs(router, 8, RawTar().File("custom_hooks/pre-receive", "new").Bytes()), "Unknown: " + c.want);
    EXPECT_EQ(testhelper::ReadFile(hooks_ + "/pre-receive"), c.hooks);
    // A refused vote leaves the function early, and the lock and temporary directory must be gone
    // even so.
    ExpectClean();
  }
}

}  // namespace
}  // namespace ostrel::repoutil
