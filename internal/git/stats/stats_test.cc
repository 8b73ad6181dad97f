/*
 * Checks the repository statistics against repositories that packed Git builds wrote, against
 * hand-made entries and against files a measurement must refuse. StatsTest prepares a storage and
 * a handle factory but no repository, so a test first runs Git's init on path_ and then measures
 * through a fresh handle. RealRepositoryTest adds a work repository whose commits are pushed to
 * path_, and takes its expectations from `git count-objects`, directory listings and table names,
 * read after the measurement while nothing writes. The crafted tests change one repository step by
 * step, so each broken file has to go before the next case is measured. The timestamp and
 * formatting tests at the end need no repository.
 */
#include "internal/git/stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/factory.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"
#include "internal/testhelper/log.h"

namespace ostrel::stats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The order is the file system's, so callers count, search or compare a single name. The iterator
// leaves out "." and "..", and throws when dir does not exist.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

using testhelper::Lines;

// Names in dir ending in suffix.
size_t CountSuffix(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  for (const std::string& name : Entries(dir)) n += name.ends_with(suffix);
  return n;
}

// Follows symbolic links. When stat fails, the zeroed struct yields the zero time point and the
// test is marked failed, but it goes on.
Time ModTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Splits t into whole seconds and the rest: 1700000000000000005 ns become 1700000000 s and 5 ns. A
// fractional time before the epoch would give a negative rest, which utimensat rejects. A failed
// assertion leaves only this helper, not the calling test.
void SetModTime(const std::string& path, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A storage "default" holding "repo.git", written by one of the packed Git
// builds, and handles for it; the test's Git runs against it directly.
class StatsTest : public ::testing::Test {
 protected:
  // Creates the storage directory but only names the repository. A test chooses the format itself
  // by running init on path_.
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    locator_ = config::NewLocator(cfg_);
    // Statistics run no Git and read no objects: no command factory, no
    // object reader.
    factory_ = localrepo::NewFactory(log::Logger(), locator_, nullptr, nullptr);
    path_ = filepath::Join(storage_, "repo.git");
  }

  // Building a handle does not need the repository to exist: a missing one shows up as the error
  // of the later measurement. In `*handle()` the temporary pointer lives to the end of the full
  // expression, so the handle outlasts the call it is passed to.
  std::shared_ptr<localrepo::Repo> handle(const std::string& rel = "repo.git") {
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path(rel);
    return factory_.Build(message);
  }

  // Runs the build's Git with a fixed identity; the output less its final
  // newlines.
  std::string git(std::vector<std::string> args, const std::string& build = "prev") {
    // The identity goes in front because Git accepts `-c` only before the subcommand. Without it,
    // commits would depend on the configuration of the machine.
    args.insert(args.begin(), {"-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
    return testhelper::RunGitOf(build, std::move(args));
  }

  // Declared first and so destroyed last, after the locator and the factory that work on paths
  // inside it.
  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  localrepo::Factory factory_;
  std::string path_;
  // Carries no MVCC cache. The "mvcc" test relies on this for its error case and derives a context
  // with a cache for the other.
  Context ctx_;
};

TEST_F(StatsTest, EmptyRepository) {
  git({"init", "-q", "--bare", path_});
  // The timestamp exists, but without objects/pack nothing of packfiles is read.
  ASSERT_FALSE(UpdateFullRepackTimestamp(path_, Time(1s)));
  ASSERT_FALSE(os::RemoveAll(path_ + "/objects/pack"));
  Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(info) << info.error().Message();
  RepositoryInfo want;
  // All other fields stay at their defaults, LastFullRepack included, although a stamp of one
  // second was written above. The comparison of whole records thus also shows that nothing else
  // was filled in.
  want.References.ReferenceBackendName = "files";
  EXPECT_EQ(*info, want);
}

// The parameters: the Git build, the object hash and the reference format.
using Repo = std::tuple<std::string, std::string, std::string>;

// A bare repository at path_, in the hash and reference format under test, and a work repository
// that feeds it by pushes. The work repository shares the hash, since objects cannot be pushed
// between formats, but keeps the build's default reference storage.
class RealRepositoryTest : public StatsTest, public ::testing::WithParamInterface<Repo> {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    const auto& [build, hash, refs] = GetParam();
    // Set before the first git call, because the one-argument git below reads it to pick the
    // build.
    build_ = build;
    git({"init", "-q", "--bare", "--initial-branch=main", "--object-format=" + hash, "--ref-format=" + refs, path_});
    // Every push arrives as a pack; no automatic housekeeping in between.
    git({"-C", path_, "config", "receive.unpackLimit", "1"});
    git({"-C", path_, "config", "receive.autogc", "false"});
    work_ = dir_.Join("work");
    git({"init", "-q", "--initial-branch=main", "--object-format=" + hash, work_});
  }

  // Hides the base class's git, so the tests of this fixture cannot run another build by accident.
  std::string git(std::vector<std::string> args) { return StatsTest::git(std::move(args), build_); }

  // A commit on the work repository's branch, pushed.
  void commitAndPush(const std::string& branch = "main") {
    // Shared by all tests of the process, so the file's content differs from the previous commit's
    // and Git never finds nothing to commit. The counter and the work repository have no lock: one
    // thread at a time may push.
    static int n = 0;
    ++n;
    std::ofstream(work_ + "/file") << "content " << n << "\n";
    git({"-C", work_, "add", "file"});
    git({"-C", work_, "commit", "-q", "-m", "commit " + std::to_string(n)});
    // The work repository stays on one branch with a linear history, and its newest commit is
    // pushed under the wanted name. Each push is therefore a fast-forward, also to a branch last
    // pushed several commits ago.
    git({"-C", work_, "push", "-q", path_, "HEAD:refs/heads/" + branch});
  }

  // `git count-objects -v` as a map.
  std::map<std::string, uint64_t> countObjects() {
    std::map<std::string, uint64_t> values;
    for (const std::string& line : Lines(git({"-C", path_, "count-objects", "-v"}))) {
      // "count: 3" gives the key "count" and the value 3, as stoull skips the space. A line with a
      // path as its value, which Git prints for alternates, would make stoull throw; these
      // repositories have none.
      const size_t colon = line.find(':');
      values[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
    }
    return values;
  }

  // The reftable tables as tables.list names them, with the update
  // indexes their names carry ("0x<min>-0x<max>-<suffix>.ref").
  std::vector<ReftableTable> tablesFromNames() {
    std::vector<ReftableTable> tables;
    for (const std::string& name : Lines(testhelper::ReadFile(path_ + "/reftable/tables.list"))) {
      ReftableTable t;
      t.Size = fs::file_size(path_ + "/reftable/" + name);
      // In "0x000000000001-0x000000000002-<suffix>.ref" the first dash is at 14, so 12 digits from
      // position 2 are read as hexadecimal, giving 1. The rest after that dash is cut the same way
      // and gives 2.
      t.UpdateIndexMin = std::stoull(name.substr(2, name.find('-') - 2), nullptr, 16);
      const std::string rest = name.substr(name.find('-') + 1);
      t.UpdateIndexMax = std::stoull(rest.substr(2, rest.find('-') - 2), nullptr, 16);
      tables.push_back(t);
    }
    return tables;
  }

  // Reads the storage after the measurement, so no push may come between the two.
  void expectReferences(const ReferencesInfo& got) {
    const std::string refs = std::get<2>(GetParam());
    EXPECT_EQ(got.ReferenceBackendName, refs);
    if (refs == "files") {
      uint64_t loose = 0;
      // Anything that is not a directory counts, at any depth, as in the measured field.
      for (const auto& e : fs::recursive_directory_iterator(path_ + "/refs")) loose += !e.is_directory();
      EXPECT_EQ(got.LooseReferencesCount, loose);
      EXPECT_EQ(got.PackedReferencesSize,
                fs::exists(path_ + "/packed-refs") ? fs::file_size(path_ + "/packed-refs") : 0);
      EXPECT_TRUE(got.ReftableTables.empty());
    } else {
      EXPECT_EQ(got.ReftableTables, tablesFromNames());
      // Keeps the comparison above from passing with two empty lists.
      EXPECT_GE(got.ReftableTables.size(), 1u);
      EXPECT_EQ(got.ReftableUnrecognizedFilesCount, 0u);
      EXPECT_EQ(got.LooseReferencesCount, 0u);
    }
  }

  std::string build_;
  std::string work_;
};

TEST_P(RealRepositoryTest, MeasuresWhatGitLeft) {
  // With the unpack limit of 1 each push stays a pack, so these three and the one to "feature"
  // leave four packs and no loose object.
  for (int i = 0; i < 3; ++i) commitAndPush();
  commitAndPush("feature");
  // Unreachable loose objects.
  for (int i = 0; i < 3; ++i) git({"-C", path_, "hash-object", "-w", dir_.Write("blob", "unreachable " + std::to_string(i))});

  Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(info) << info.error().Message();
  std::map<std::string, uint64_t> counted = countObjects();
  EXPECT_EQ(info->LooseObjects.Count, counted["count"]);
  // The fixed number stands beside Git's own, so that both being zero would not pass. The three
  // come from `hash-object -w`; being new, they are far from the 240 hours after which an object
  // is stale.
  EXPECT_EQ(info->LooseObjects.Count, 3u);
  EXPECT_EQ(info->LooseObjects.StaleCount, 0u);
  EXPECT_EQ(info->Packfiles.Count, counted["packs"]);
  EXPECT_EQ(info->Packfiles.Count, 4u);
  // Counted from the directory, as it depends on Git's version and settings whether a pack gets a
  // reverse index.
  EXPECT_EQ(info->Packfiles.ReverseIndexCount, CountSuffix(path_ + "/objects/pack", ".rev"));
  EXPECT_EQ(info->Packfiles.GarbageCount, 0u);
  EXPECT_FALSE(info->Packfiles.MultiPackIndex.Exists);
  EXPECT_FALSE(info->CommitGraph.Exists);
  expectReferences(info->References);

  // A full repack with a pack bitmap.
  git({"-C", path_, "-c", "pack.writeBitmapLookupTable=true", "repack", "-q", "-a", "-d", "-b"});
  info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Packfiles.Count, countObjects()["packs"]);
  EXPECT_EQ(info->Packfiles.Bitmap,
            (BitmapInfo{.Exists = true, .Version = 1, .HasHashCache = true, .HasLookupTable = true}));

  // Cruft packs, a multi-pack index with its bitmap, a kept pack and a
  // split commit-graph with Bloom filters.
  for (int i = 3; i < 6; ++i) git({"-C", path_, "hash-object", "-w", dir_.Write("blob", "unreachable " + std::to_string(i))});
  // The cruft pack takes up the unreachable objects and brings the ".mtimes" companion. The lookup
  // table is asked for again, since `-c` holds for one command only.
  git({"-C", path_, "-c", "pack.writeBitmapLookupTable=true", "repack", "-q", "-d", "--cruft", "--write-midx",
       "--write-bitmap-index"});
  // Taken before the next push, whose pack the multi-pack index does not cover. Counted later, the
  // number would be too high.
  const uint64_t midx_packs = CountSuffix(path_ + "/objects/pack", ".pack");
  commitAndPush();
  std::string kept;
  for (const std::string& name : Entries(path_ + "/objects/pack")) {
    // Takes the first pack that is not a cruft pack. One with both companions counts as kept only,
    // and CruftCount would then fall below the number of ".mtimes" files it is compared with.
    if (name.ends_with(".pack") && !fs::exists(path_ + "/objects/pack/" + name.substr(0, name.size() - 5) + ".mtimes") &&
        kept.empty()) {
      kept = name.substr(0, name.size() - 5);
    }
  }
  std::ofstream(path_ + "/objects/pack/" + kept + ".keep") << "kept\n";
  git({"-C", path_, "commit-graph", "write", "--reachable", "--split", "--changed-paths"});
  // Gives the second commit-graph write a new commit. With `--split=no-merge` it becomes a layer
  // of its own, which makes the chain at least two long.
  commitAndPush();
  git({"-C", path_, "commit-graph", "write", "--reachable", "--split=no-merge", "--changed-paths"});

  info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(info) << info.error().Message();
  counted = countObjects();
  const std::string pack = path_ + "/objects/pack";
  EXPECT_EQ(info->LooseObjects.Count, counted["count"]);
  EXPECT_EQ(info->Packfiles.Count, counted["packs"]);
  EXPECT_EQ(info->Packfiles.CruftCount, CountSuffix(pack, ".mtimes"));
  EXPECT_GE(info->Packfiles.CruftCount, 1u);
  EXPECT_EQ(info->Packfiles.KeepCount, 1u);
  EXPECT_EQ(info->Packfiles.KeepSize, fs::file_size(pack + "/" + kept + ".pack"));
  EXPECT_EQ(info->Packfiles.ReverseIndexCount, CountSuffix(pack, ".rev"));
  EXPECT_EQ(info->Packfiles.GarbageCount, 0u);
  size_t pack_bitmaps = 0;
  // The prefix leaves out the multi-pack index's bitmap, which is reported separately. The repack
  // may have dropped the pack's own bitmap, so either outcome is accepted as long as it matches
  // the directory.
  for (const std::string& name : Entries(pack)) pack_bitmaps += name.starts_with("pack-") && name.ends_with(".bitmap");
  EXPECT_EQ(info->Packfiles.Bitmap.Exists, pack_bitmaps > 0);
  EXPECT_EQ(info->Packfiles.MultiPackIndex, (MultiPackIndexInfo{.Exists = true,
                                                                .Version = 1,
                                                                .PackfileCount = midx_packs,
                                                                .HasBitmappedPacks = true,
                                                                .HasReverseIndex = true}));
  EXPECT_EQ(info->Packfiles.MultiPackIndexBitmap,
            (BitmapInfo{.Exists = true, .Version = 1, .HasHashCache = true, .HasLookupTable = true}));
  // The repacks here were run with Git directly, which does not write the timestamp file.
  EXPECT_EQ(info->Packfiles.LastFullRepack, Time());
  const auto chain = Lines(testhelper::ReadFile(path_ + "/objects/info/commit-graphs/commit-graph-chain"));
  EXPECT_GE(chain.size(), 2u);
  EXPECT_EQ(info->CommitGraph, (CommitGraphInfo{.Exists = true,
                                                .CommitGraphChainLength = chain.size(),
                                                .HasBloomFilters = true,
                                                .HasGenerationData = true}));
  expectReferences(info->References);
}

// Git compacts a reftable stack after its writes and deletes the tables it
// merged; statistics taken meanwhile read the list again instead of failing.
TEST_P(RealRepositoryTest, StatisticsNeverFailWhileAThreadPushes) {
  commitAndPush();
  // Declared before the thread that sets it. A jthread joins when destroyed, and locals go in
  // reverse order, so the flag outlives its writer.
  std::atomic<bool> done = false;
  std::jthread pusher([&] {
    // Every reftable push writes a table and often compacts the stack.
    const int pushes = std::get<2>(GetParam()) == "reftable" ? 40 : 10;
    // Odd rounds push to main, even ones go through five other branches: i = 0, 2, 4, 6, 8 give
    // branch-0, 2, 4, 1, 3. From i = 10 on the names recur, so existing references are updated as
    // well.
    for (int i = 0; i < pushes; ++i) commitAndPush(i % 2 ? "main" : "branch-" + std::to_string(i % 5));
    done = true;
  });
  // A few measuring threads, so that some measurement meets a compaction.
  std::vector<Error> failures(4);
  std::vector<int> measured(failures.size());
  {
    // The inner scope ends with the threads joined, which makes it safe to read their slots
    // afterwards.
    std::vector<std::jthread> measurers;
    for (size_t t = 0; t < failures.size(); ++t) {
      // The index is captured by value, because the loop changes t while the threads run.
      measurers.emplace_back([&, t] {
        // A thread stops at its own first failure, so a later success cannot overwrite the error.
        while (!done && !failures[t]) {
          Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx_, *handle());
          if (!info) failures[t] = info.error();
          ++measured[t];
        }
      });
    }
  }
  for (size_t t = 0; t < failures.size(); ++t) {
    EXPECT_FALSE(failures[t]) << failures[t].Message();
    // Without a measurement the absence of failures would prove nothing.
    EXPECT_GT(measured[t], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, RealRepositoryTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256"),
                                            ::testing::Values("files", "reftable")),
                         [](const ::testing::TestParamInfo<Repo>& info) {
                           // Two values for each of three parameters make eight repositories,
                           // named like "prev_sha1_files". The parts are joined by underscores
                           // because GoogleTest permits only letters, digits and underscores.
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// What does not come from Git: entries of every kind that a repository can
// hold, each counted where it belongs.
TEST_F(StatsTest, CraftedEntries) {
  git({"init", "-q", "--bare", "--ref-format=reftable", path_});
  const std::string objects = path_ + "/objects";
  // A SHA-1 object name has 40 hexadecimal digits; two form the shard directory, 38 the file name.
  const std::string oid(38, 'a');
  // Sizes are chosen so that a sum tells which files went into it: 10 + 100 is the 110 of the
  // loose objects, 1000 + 10000 the 11000 of their garbage. The directory of rel must already
  // exist.
  auto write = [&](const std::string& rel, size_t size) {
    std::ofstream(path_ + "/" + rel, std::ios::binary) << std::string(size, 'x');
    return path_ + "/" + rel;
  };
  ASSERT_FALSE(os::MkdirAll(objects + "/ab", 0755));
  ASSERT_FALSE(os::MkdirAll(objects + "/cd", 0755));
  const std::string fresh = write("objects/ab/" + oid, 10);
  const std::string old = write("objects/cd/" + oid, 100);
  write("objects/ab/" + std::string(37, 'a') + "A", 1000);  // upper case
  write("objects/cd/tmp_obj_1", 10000);
  ASSERT_FALSE(os::MkdirAll(objects + "/zz", 0755));         // no shard
  // The file name itself is well formed, so only the directory's name can keep these 3 bytes out
  // of the sums.
  write("objects/zz/" + oid, 3);

  // The newer file lies exactly on the cutoff and must not be stale, since stale means modified
  // before it. The older one, a single nanosecond earlier, must be.
  const Time cutoff = ModTime(fresh);
  SetModTime(old, cutoff - 1ns);
  Result<LooseObjectsInfo> loose = LooseObjectsInfoForRepository(ctx_, *handle(), cutoff);
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(*loose, (LooseObjectsInfo{.Count = 2,
                                      .Size = 110,
                                      .StaleCount = 1,
                                      .StaleSize = 100,
                                      .GarbageCount = 2,
                                      .GarbageSize = 11000}));

  // pack-a with both companions is kept only; pack-b is cruft; pack-c's
  // keep file has no pack; a promisor marker, a temporary pack and a
  // multi-pack-index reverse index are garbage.
  const std::string pack = "objects/pack/";
  write(pack + "pack-a.pack", 7);
  write(pack + "pack-a.keep", 0);
  write(pack + "pack-a.mtimes", 0);
  write(pack + "pack-a.idx", 1);
  write(pack + "pack-b.pack", 5);
  write(pack + "pack-b.mtimes", 0);
  write(pack + "pack-b.rev", 0);
  write(pack + "pack-c.keep", 0);
  write(pack + "pack-a.promisor", 20);
  write(pack + "tmp_pack_x", 300);
  write(pack + "multi-pack-index-0123.rev", 4000);
  ASSERT_FALSE(UpdateFullRepackTimestamp(path_, Time(1700000000s + 5ns)));
  Result<PackfilesInfo> packs = PackfilesInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(packs) << packs.error().Message();
  // The packs are 7 + 5 = 12 bytes, the garbage 20 + 300 + 4000 = 4320. The one reverse index is
  // pack-b's; the one of the multi-pack index goes to garbage instead. The ".idx" file and the
  // ".keep" without a pack enter no count.
  EXPECT_EQ(*packs, (PackfilesInfo{.Count = 2,
                                   .Size = 12,
                                   .ReverseIndexCount = 1,
                                   .CruftCount = 1,
                                   .CruftSize = 5,
                                   .KeepCount = 1,
                                   .KeepSize = 7,
                                   .GarbageCount = 3,
                                   .GarbageSize = 4320,
                                   .LastFullRepack = Time(1700000000s + 5ns)}));

  // A truncated bitmap header fails the packfiles, and with them the whole.
  write(pack + "pack-b.bitmap", 5);
  Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "counting packfiles: reading bitmap info: reading bitmap header: unexpected EOF");
  // Packfiles are measured before references, so the whole measurement further down would
  // otherwise stop here and never reach the list it is meant to fail on.
  ASSERT_FALSE(os::RemoveAll(path_ + "/" + pack + "pack-b.bitmap"));

  // A stray table and the list's lock are beside the stack; only the table
  // counts as unrecognised.
  write("reftable/0x000000000009-0x000000000009-deadbeef.ref", 50);
  write("reftable/tables.list.lock", 0);
  Result<ReferencesInfo> refs = ReferencesInfoForRepository(ctx_, *handle());
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(refs->ReftableUnrecognizedFilesCount, 1u);
  EXPECT_EQ(refs->ReftableTables.size(), Lines(testhelper::ReadFile(path_ + "/reftable/tables.list")).size());

  // A list naming a table that is gone, on every read: that table's error.
  std::ofstream(path_ + "/reftable/tables.list", std::ios::app) << "0x000000000010-0x000000000010-00000000.ref\n";
  info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("checking references: parse reftable table: open: open "));
  // The cause survives the prefixes added on the way, so callers can still tell a missing file
  // from other failures.
  EXPECT_TRUE(os::IsNotExist(info.error()));
}

// A repository restored from a client's snapshot brings its own files:
// names that leave their directory and FIFOs are refused at once.
TEST_F(StatsTest, RefusesNamesOutsideAndFIFOs) {
  git({"init", "-q", "--bare", "--ref-format=reftable", path_});
  const std::string list = path_ + "/reftable/tables.list";
  const std::string original = testhelper::ReadFile(list);
  const std::string table = Lines(original).at(0);
  // A well-formed table outside the table directory.
  fs::copy_file(path_ + "/reftable/" + table, path_ + "/x");

  // "../x" leads to a table that would parse, so only the check of the name can refuse it. The
  // message is compared to make sure that this check, and not a failed open, ended the reading.
  for (const char* name : {"../x", "..", ".", ""}) {
    std::ofstream(list, std::ios::trunc) << name << "\n";
    Result<ReferencesInfo> refs = ReferencesInfoForRepository(ctx_, *handle());
    ASSERT_FALSE(refs) << name;
    EXPECT_THAT(refs.error().Message(), HasSubstr("which is no file of")) << name;
  }

  // A FIFO as a table, as the list itself, as a bitmap and as alternates.
  ASSERT_EQ(::mkfifo((path_ + "/reftable/fifo.ref").c_str(), 0644), 0);
  // The valid table comes first, so the reading gets past it and stops at the second entry. Its
  // name is a plain file name, which leaves the file's type as the reason.
  std::ofstream(list, std::ios::trunc) << table << "\nfifo.ref\n";
  Result<ReferencesInfo> refs = ReferencesInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(refs);
  EXPECT_THAT(refs.error().Message(), HasSubstr("is not a regular file"));

  // mkfifo fails on a path that exists, so the list is removed first.
  ASSERT_FALSE(os::RemoveAll(list));
  ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0);
  refs = ReferencesInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(refs);
  EXPECT_THAT(refs.error().Message(), StartsWith("open tables.list: "));
  // Opening the FIFO for writing would wait for a reader, so it is removed before the list is
  // restored. The list has to be sound again because the last case measures the whole repository,
  // references before alternates.
  ASSERT_FALSE(os::RemoveAll(list));
  std::ofstream(list) << original;

  // There is no "pack-f.pack": a bitmap is opened by its own name, whether or not its pack exists.
  ASSERT_EQ(::mkfifo((path_ + "/objects/pack/pack-f.bitmap").c_str(), 0644), 0);
  Result<PackfilesInfo> packs = PackfilesInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(packs);
  EXPECT_THAT(packs.error().Message(), StartsWith("reading bitmap info: opening bitmap: "));
  // Left in place, it would end the last case at the packfiles, before the alternates are read.
  ASSERT_FALSE(os::RemoveAll(path_ + "/objects/pack/pack-f.bitmap"));

  ASSERT_EQ(::mkfifo((path_ + "/objects/info/alternates").c_str(), 0644), 0);
  Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("reading alterantes: read alternates file: open: "));
}

TEST_F(StatsTest, ReferencesOfAnMVCCRepositoryComeFromItsManifest) {
  // Tables written by Git in a reftable repository, laid out as the
  // artifacts of an "mvcc" repository's version.
  const std::string donor = dir_.Join("donor.git");
  git({"init", "-q", "--bare", "--ref-format=reftable", donor});
  const std::string tree = git({"-C", donor, "mktree"});
  // commit-tree writes an object but moves no reference, so the reference storage changes only
  // through the update-ref calls below.
  const std::string commit = git({"-C", donor, "commit-tree", "-m", "x", tree});
  // One table per write: no compaction.
  for (const std::string ref : {"refs/heads/a", "refs/heads/b"}) {
    // Run through env to set a variable for this one command. With compaction the tables could be
    // merged, and the update indexes expected at the end would not hold.
    Result<std::string> out = testhelper::Run({"/usr/bin/env", "GIT_TEST_REFTABLE_AUTOCOMPACTION=false",
                                               testhelper::GitBuildDir("prev") + "/bin/git", "-C", donor, "update-ref",
                                               ref, commit});
    ASSERT_TRUE(out) << out.error().Message();
  }
  const std::vector<std::string> tables = Lines(testhelper::ReadFile(donor + "/reftable/tables.list"));
  ASSERT_GE(tables.size(), 2u);

  git({"init", "-q", "--bare", path_});
  // Git's repository extensions belong to format version 1, so the version is raised before the
  // reference storage is named.
  git({"-C", path_, "config", "core.repositoryformatversion", "1"});
  git({"-C", path_, "config", "extensions.refstorage", "mvcc"});
  const std::string mvcc_dir = path_ + "/mvcc";
  mvcc::mvcctest::Version version;
  // Entry 0 is no table, which shifts the tables' path indexes away from their positions: the
  // first table is path 1. Code that mixed up the two would read "not a table" and fail.
  version.paths = {"objects/ab/cdef.pack"};
  version.objStart = 0;
  version.objCount = 1;
  ASSERT_FALSE(mvcc::mvcctest::WriteArtifact(mvcc_dir, "objects/ab/cdef.pack", "not a table"));
  std::vector<ReftableTable> want;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string rel = "tables/" + std::to_string(i) + ".ref";
    ASSERT_FALSE(mvcc::mvcctest::WriteArtifact(mvcc_dir, rel, testhelper::ReadFile(donor + "/reftable/" + tables[i])));
    // The index is taken before the path is appended, so it is the position the path is about to
    // get.
    version.refs.push_back(static_cast<uint32_t>(version.paths.size()));
    version.paths.push_back(rel);
  }
  // The manifest is written first, since the pointer names it by its hash.
  const std::string hash = mvcc::mvcctest::WriteManifest(mvcc_dir, mvcc::mvcctest::EncodeVersion(version)).value();
  ASSERT_FALSE(mvcc::mvcctest::WritePointer(mvcc_dir, hash));

  // Without the request's cache there is nothing to walk.
  Result<ReferencesInfo> refs = ReferencesInfoForRepository(ctx_, *handle());
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Message(), "no MVCC cache in context");

  // Declared before the cache factory, so the directory still exists when the factory is
  // destroyed.
  testhelper::TempDir runtime;
  auto caches = mvcc::NewCacheFactory(runtime.path(), locator_);
  auto cache = caches->NewCache(ctx_, "default", "repo.git", true);
  ASSERT_TRUE(cache) << cache.error().Message();
  (*cache)->Prepare(ctx_);
  // Preparing reports nothing here; its outcome comes from this wait, which has to succeed before
  // the cache is put into a context.
  const Error ready = (*cache)->WaitUntilReady(ctx_);
  ASSERT_FALSE(ready) << ready.Message();
  refs = ReferencesInfoForRepository(mvcc::ContextWithCache(ctx_, *cache), *handle());
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(refs->ReferenceBackendName, "mvcc");
  ASSERT_EQ(refs->ReftableTables.size(), tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(refs->ReftableTables[i].Size, fs::file_size(donor + "/reftable/" + tables[i])) << i;
    // Each write without compaction takes the next update index, starting at 1 with the table that
    // init wrote. Table 0 therefore begins at 1 and table 1 at 2, which also proves the stack
    // order.
    EXPECT_EQ(refs->ReftableTables[i].UpdateIndexMin, i + 1) << i;
  }
  (*cache)->Cleanup();
  EXPECT_FALSE(caches->Close(ctx_));
}

TEST_F(StatsTest, Alternates) {
  git({"init", "-q", "--bare", path_});
  Result<AlternatesInfo> info = AlternatesInfoForRepository(path_);
  ASSERT_TRUE(info);
  // The comparison includes repoPath, so a missing file leaves that at its default as well.
  EXPECT_EQ(*info, AlternatesInfo{});

  const std::string file = dir_.Write("storage/repo.git/objects/info/alternates",
                                      "# a comment\n\n../../pool.git/objects\r\n/srv/pool/objects\n");
  info = AlternatesInfoForRepository(path_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->Exists);
  // The comment and the empty line are gone, and the carriage return of the first entry is not
  // part of it.
  EXPECT_EQ(info->ObjectDirectories, (std::vector<std::string>{"../../pool.git/objects", "/srv/pool/objects"}));
  EXPECT_EQ(info->LastModified, ModTime(file));
  // Relative entries start at `objects`: from "repo.git/objects", two steps up lead to the
  // storage, which gives "pool.git/objects" there. The absolute entry is passed through.
  EXPECT_EQ(info->AbsoluteObjectDirectories(),
            (std::vector<std::string>{storage_ + "/pool.git/objects", "/srv/pool/objects"}));

  // Comments only: no directories, and no key for them.
  dir_.Write("storage/repo.git/objects/info/alternates", "# only\n\n");
  info = AlternatesInfoForRepository(path_);
  ASSERT_TRUE(info);
  // Exists tells of the file, not of entries in it.
  EXPECT_TRUE(info->Exists);
  EXPECT_TRUE(info->ObjectDirectories.empty());
  EXPECT_EQ(info->ToValue().Find("object_directories"), nullptr);

  // A line longer than 64 KiB.
  dir_.Write("storage/repo.git/objects/info/alternates", std::string(70000, 'a') + "\n");
  // The line has 70000 bytes, more than the limit of 65536. It must be an error, as a shortened
  // path would name another directory.
  info = AlternatesInfoForRepository(path_);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("read alternates file: scanning alternate paths: "));
}

TEST_F(StatsTest, LogsTheRecordUnderItsKeys) {
  git({"init", "-q", "--bare", "--ref-format=reftable", path_});
  git({"-C", path_, "hash-object", "-w", dir_.Write("blob", "x")});
  ASSERT_FALSE(UpdateFullRepackTimestamp(path_, Time(1700000000s + 120ms)));
  auto logs = testhelper::LogCapture::New();
  LogRepositoryInfo(ctx_, logs->Logger(), *handle());
  const auto records = logs->WithMessage("repository info");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  const nlohmann::json& info = records[0]["repository_info"];
  EXPECT_EQ(info["is_object_pool"], false);
  EXPECT_EQ(info["loose_objects"]["count"], 1);
  // The 120 milliseconds print as ".12", without the trailing zero.
  EXPECT_EQ(info["packfiles"]["last_full_repack"], "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(info["packfiles"]["multi_pack_index"]["packfile_count"], 0);
  EXPECT_EQ(info["packfiles"]["multi_pack_index_bitmap"]["has_lookup_table"], false);
  EXPECT_EQ(info["references"]["reference_backend"], "reftable");
  EXPECT_EQ(info["references"]["reftable_tables"].size(), 1u);
  EXPECT_EQ(info["references"]["reftable_tables"][0]["update_index_min"], 1);
  EXPECT_EQ(info["references"]["reftable_unrecognized_files"], 0);
  EXPECT_EQ(info["commit_graph"]["has_generation_data_overflow"], false);
  // Compared as a whole, which shows that neither repoPath nor an empty list of directories is
  // written.
  EXPECT_EQ(info["alternates"], nlohmann::json::parse(R"({"exists":false,"last_modified":"0001-01-01T00:00:00Z"})"));

  // No repository: a warning, nothing else.
  LogRepositoryInfo(ctx_, logs->Logger(), *handle("missing.git"));
  // The capture still holds the record of the successful call, so the warning is picked out by its
  // message.
  const auto warnings = logs->WithMessage("failed reading repository info");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  EXPECT_FALSE(warnings[0]["error"].get<std::string>().empty());
}

TEST(FullRepackTimestampTest, CreatedWithTheTimeThenUpdatedInPlace) {
  testhelper::TempDir repo;
  auto missing = FullRepackTimestamp(repo.path());
  // No file means that no full repack was recorded; that is a result, not an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Time());

  // Nanoseconds survive; the file is there with its time or not at all.
  const Time first = Time(1700000000s + 123456789ns);
  ASSERT_FALSE(UpdateFullRepackTimestamp(repo.path(), first));
  // The directory holds only the final name, so the temporary file was renamed and not copied.
  EXPECT_THAT(Entries(repo.path()), ::testing::ElementsAre(".ostrel-full-repack-timestamp"));
  EXPECT_EQ(*FullRepackTimestamp(repo.path()), first);

  const std::string stamp = repo.path() + "/.ostrel-full-repack-timestamp";
  struct stat before {};
  ASSERT_EQ(::stat(stamp.c_str(), &before), 0);
  const Time second = Time(1800000000s);
  ASSERT_FALSE(UpdateFullRepackTimestamp(repo.path(), second));
  EXPECT_EQ(*FullRepackTimestamp(repo.path()), second);
  struct stat after {};
  ASSERT_EQ(::stat(stamp.c_str(), &after), 0);
  // An existing file keeps its inode, because only its times are set. Creating and renaming again
  // would put a new file in its place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_THAT(Entries(repo.path()), ::testing::ElementsAre(".ostrel-full-repack-timestamp"));
}

TEST(FullRepackTimestampTest, FileSystemErrors) {
  testhelper::TempDir dir;
  // Without the directory the temporary file cannot be created, and that error comes back
  // unwrapped enough to be recognised as "does not exist".
  const Error err = UpdateFullRepackTimestamp(dir.Join("missing"), Time(1s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(os::IsNotExist(err)) << err.Message();

  dir.Write("file", "");
  // The path runs through a regular file, so the system reports "not a directory" instead of "does
  // not exist". Only the latter may turn into the zero time.
  EXPECT_FALSE(FullRepackTimestamp(dir.Join("file")));
}

TEST(FormatTimeTest, RFC3339WithTheDigitsNeeded) {
  // The zero time point is the Unix epoch in this clock, but it stands for "no time" and prints as
  // year 1, not 1970.
  EXPECT_EQ(FormatTime(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(Time(1700000000s)), "2023-11-14T22:13:20Z");
  // A nanosecond needs all nine digits with the zeros in front, while half a second needs one, as
  // trailing zeros are dropped.
  EXPECT_EQ(FormatTime(Time(1700000000s + 1ns)), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(FormatTime(Time(1700000000s + 500ms)), "2023-11-14T22:13:20.5Z");
}

}  // namespace
}  // namespace ostrel::stats
