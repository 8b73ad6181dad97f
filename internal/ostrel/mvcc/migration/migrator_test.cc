/*
 * Runs migrate() on scratch repositories and then checks what is on disk: configuration,
 * references, HEAD, refs and the remains of the old backend. The fixture passes in block and
 * unblock functions that count their calls, so a test can tell whether writes were excluded and
 * released again. Faults come in by two ways: the step hook makes a named step fail, and the block
 * callback changes the repository between the dry run and the final part. Most tests take a map of
 * the references beforehand and compare it with what the repository reports afterwards, whichever
 * backend it is then on. The parser tests at the end need no repository.
 */
#include "internal/ostrel/mvcc/migration/migrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::migration {
namespace {

using migrationtest::RefMap;

// Uses lstat, so a dangling symbolic link counts as present. Any lstat failure, not just a missing
// entry, reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Entries of the repository directory left by a migration.
std::vector<std::string> leftovers(const std::string& repo_path) {
  std::vector<std::string> out;
  const std::vector<std::string> names = os::ReadDirNames(repo_path).value();
  for (const std::string& name : names) {
    // `mvcc` is not listed because it is the live store after a success; ExpectUntouched checks
    // for it separately. Callers expect at most one name, so the order of the directory listing
    // does not matter.
    if (name == "packed-refs" || name == "reftable" || name == "refs.mvcc-old" || name.starts_with("ref_migration.")) {
      out.push_back(name);
    }
  }
  return out;
}

class MigratorTest : public ::testing::Test {
 protected:
  // Migrates rel with a block and unblock that count their calls.
  std::pair<migrationStats, Error> Migrate(const std::string& rel, const stepHook& hook = nullptr,
                                           std::function<Error()> on_block = nullptr) {
    // The call is counted before on_block runs, so a failing on_block would still raise blocks_
    // while migrate owes an unblock only after a successful block. Tests that compare the two
    // counts therefore need on_block to succeed.
    auto block = [&]() -> Error {
      blocks_++;
      return on_block ? on_block() : Error();
    };
    auto unblock = [&]() -> Error {
      unblocks_++;
      return nullptr;
    };
    auto [ctx, cancel] = WithCancel(Context());
    auto result = migrate(ctx, logs_->Logger(), *env_.Handle(rel), block, unblock, hook);
    cancel();
    return result;
  }

  // The repository is on "mvcc" with the references it had, the new HEAD
  // and refs in place, nothing of the old backend left, and fsck content.
  void ExpectMigrated(const std::string& rel, const RefMap& refs) {
    const std::string path = env_.Path(rel);
    EXPECT_EQ(env_.ConfigValue(rel, "extensions.refstorage"), "mvcc");
    EXPECT_EQ(env_.ConfigValue(rel, "core.repositoryformatversion"), "1");
    EXPECT_EQ(env_.References(rel), refs);
    EXPECT_EQ(testhelper::ReadFile(path + "/HEAD"), "ref: refs/heads/.invalid\n");
    // `refs/heads` is a regular file here, where the old backend had a directory, so reading it as
    // a file also proves that refs was swapped.
    EXPECT_EQ(testhelper::ReadFile(path + "/refs/heads"), "this repository uses the mvcc format\n");
    EXPECT_EQ(leftovers(path), std::vector<std::string>());
    EXPECT_EQ(env_.Fsck(rel), "");
  }

  // The repository is on its old backend with the references it had.
  void ExpectUntouched(const std::string& rel, const std::string& format, const RefMap& refs) {
    // A "files" repository has no extensions.refstorage entry, which ConfigValue reports as an
    // empty string; "reftable" is named explicitly.
    EXPECT_EQ(env_.ConfigValue(rel, "extensions.refstorage"), format == "files" ? "" : format);
    // The new store may already have been promoted when the attempt failed, so its absence shows
    // the rollback.
    EXPECT_FALSE(exists(env_.Path(rel) + "/mvcc"));
    EXPECT_EQ(env_.References(rel), refs);
    EXPECT_EQ(env_.Fsck(rel), "");
  }

  migrationtest::Env env_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  // Both counters add up over every Migrate call of a test. Tests that loop over several
  // repositories and expect an exact count reset them first.
  int blocks_ = 0;
  int unblocks_ = 0;
};

TEST_F(MigratorTest, MigratesWhileOnlyTheFinalSwapIsBlocked) {
  for (const std::string format : {"files", "reftable"}) {
    SCOPED_TRACE(format);
    const std::string rel = format + ".git";
    const RefMap refs = env_.CreateRepository(rel, format);
    blocks_ = unblocks_ = 0;

    auto [stats, err] = Migrate(rel);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(blocks_, 1);
    EXPECT_EQ(unblocks_, 1);
    if (format == "files") {
      EXPECT_GT(stats.packedRefsSize, 0);
      // refs/heads/loose, refs/remotes/origin/main and its HEAD.
      EXPECT_EQ(stats.numLooseRefs, 3);
    } else {
      EXPECT_EQ(stats.packedRefsSize, 0);
      EXPECT_EQ(stats.numLooseRefs, 0);
    }
    ExpectMigrated(rel, refs);

    // A second attempt finds nothing to do, and takes no lock.
    EXPECT_TRUE(Is(Migrate(rel).second, errAlreadyMigrated));
    EXPECT_EQ(blocks_, 1);
  }
}

// Every step of the final swap fails in turn (some together with the step
// that would undo them): the attempt leaves the repository on its old
// backend or switched to a store that holds its references, and the next
// attempt ends with a migrated repository whose configuration and
// references agree.
TEST_F(MigratorTest, EveryStepOfTheSwapFailsAndTheNextAttemptEndsMigrated) {
  for (const std::string format : {"files", "reftable"}) {
    SCOPED_TRACE(format);
    // A clean run records the step names through the hook, so a step added to the migration is
    // covered without a change here.
    std::vector<std::string> steps;
    env_.CreateRepository(format + "-steps.git", format);
    ASSERT_FALSE(Migrate(format + "-steps.git", [&](std::string_view step) {
                   steps.emplace_back(step);
                   return Error();
                 }).second);
    // Guards against a hook that is hardly called: with an empty list, the loop below would test
    // next to nothing and still pass.
    ASSERT_GE(steps.size(), 12u);

    std::vector<std::set<std::string>> failures;
    for (const std::string& step : steps) failures.push_back({step});
    // Steps that only run when another one failed.
    failures.push_back({"move staged refs", "restore old refs"});
    // This failure comes just before the commit and the one in the next entry just after it.
    // Together they cover an unswitched and a switched configuration, each with the backend
    // detection failing too.
    failures.push_back({"commit config", "detect reference backend"});
    failures.push_back({"after commit config", "detect reference backend"});
    failures.push_back({"lock config", "remove promoted store"});

    int n = 0;
    for (const std::set<std::string>& failing : failures) {
      // The set is sorted and holds one or two names, so its first and last elements are the whole
      // set, as in "move staged refs and restore old refs".
      SCOPED_TRACE(*failing.begin() + (failing.size() > 1 ? " and " + *failing.rbegin() : ""));
      // Each failure gets its own repository (files-0.git, files-1.git and so on), so no state
      // carries over from the previous one.
      const std::string rel = format + "-" + std::to_string(n++) + ".git";
      const RefMap refs = env_.CreateRepository(rel, format);
      blocks_ = unblocks_ = 0;

      auto [stats, err] = Migrate(rel, [&](std::string_view step) -> Error {
        return failing.contains(std::string(step)) ? NewError("injected: " + std::string(step)) : Error();
      });
      ASSERT_TRUE(err);
      // The counts are compared with each other and not with 1, because a step that fails before
      // the block leaves both at 0.
      EXPECT_EQ(blocks_, unblocks_);
      // errPostSwapCleanup tells the caller that the switch is committed, so it must not appear
      // while the old backend is configured. If the switch happened but `refs` is missing, Git
      // does not recognise the repository, and the references are compared only after the retry.
      if (env_.ConfigValue(rel, "extensions.refstorage") != "mvcc") {
        EXPECT_FALSE(Is(err, errPostSwapCleanup)) << err.Message();
        EXPECT_EQ(env_.References(rel), refs);
        EXPECT_EQ(env_.Fsck(rel), "");
      } else if (exists(env_.Path(rel) + "/refs")) {
        // Switched: the store has every reference, whatever is still to move.
        EXPECT_EQ(env_.References(rel), refs);
      }

      // The retry has no hook, so nothing is injected. It returns no error if the first attempt
      // stayed on the old backend, and errAlreadyMigrated if the switch had happened and only the
      // swap was left to finish.
      auto [retry_stats, retry_err] = Migrate(rel);
      EXPECT_TRUE(!retry_err || Is(retry_err, errAlreadyMigrated)) << retry_err.Message();
      EXPECT_EQ(blocks_, unblocks_);
      ExpectMigrated(rel, refs);
    }
  }
}

TEST_F(MigratorTest, ChangesBeforeTheBlockAbandonTheAttempt) {
  const struct {
    std::string name, format;
    bool packed;
    // Runs after the dry run, just before the repository is blocked.
    std::function<void(migrationtest::Env&, const std::string& rel)> change;
    Error want;
  } cases[] = {
      {"packed-refs replaced", "files", true,
       [](auto& env, const std::string& rel) {
         // The new reference gives pack-refs something to write, so the file the dry run saw is
         // replaced.
         env.UpdateRef(rel, "refs/heads/new", env.References(rel)["refs/heads/main"]);
         ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", env.Path(rel), "pack-refs", "--all"}));
       },
       errPackedRefsModified},
      {"packed-refs appeared", "files", false,
       [](auto& env, const std::string& rel) {
         ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", env.Path(rel), "pack-refs", "--all"}));
       },
       errPackedRefsModified},
      {"table list changed", "reftable", true,
       [](auto& env, const std::string& rel) {
         // In a reftable repository an update adds a table, which changes the table list.
         env.UpdateRef(rel, "refs/heads/new", env.References(rel)["refs/heads/main"]);
       },
       errReftableModified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.name + ".git";
    env_.CreateRepository(rel, c.format);
    // With the file gone before the dry run, its later appearance must count as a modification
    // too.
    if (!c.packed) ASSERT_FALSE(os::RemoveAll(env_.Path(rel) + "/packed-refs"));
    RefMap refs;
    // The expected references are read after the change, inside the callback, because an abandoned
    // attempt must keep the concurrent update as well.
    auto [stats, err] = Migrate(rel, nullptr, [&]() -> Error {
      c.change(env_, rel);
      refs = env_.References(rel);
      return nullptr;
    });
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    ExpectUntouched(rel, c.format, refs);
    // The one entry allowed is the old store itself; a staged directory left by the dry run would
    // show up here.
    EXPECT_EQ(leftovers(env_.Path(rel)), c.format == "files" ? std::vector<std::string>{"packed-refs"}
                                                               : std::vector<std::string>{"reftable"});
    EXPECT_EQ(blocks_, unblocks_);
  }
}

TEST_F(MigratorTest, LooseReferences) {
  // Without packed-refs every reference comes from the replay; a detached
  // HEAD stays detached; lock files are not references.
  const RefMap created = env_.CreateRepository("loose.git");
  const std::string path = env_.Path("loose.git");
  const std::string main = created.at("refs/heads/main");
  ASSERT_FALSE(os::RemoveAll(path + "/packed-refs"));
  // Deleting packed-refs lost the references held only there, so main is written again, now as a
  // loose file, from the ID saved above.
  env_.UpdateRef("loose.git", "refs/heads/main", main);
  // Without --no-deref the update would go to the branch HEAD points to, and HEAD would stay
  // symbolic.
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", path, "update-ref", "--no-deref", "HEAD", main}));
  ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "echo garbage >" + path + "/refs/heads/topic.lock"}));
  const RefMap refs = env_.References("loose.git");
  EXPECT_EQ(refs.at("HEAD"), main);

  auto [stats, err] = Migrate("loose.git");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stats.packedRefsSize, 0);
  // The three loose references CreateRepository makes plus the rewritten main give 4. HEAD and
  // topic.lock are not counted.
  EXPECT_EQ(stats.numLooseRefs, 4);
  ExpectMigrated("loose.git", refs);

  // A name with a leading dot is refused, not skipped as a lock file is. "short" lacks one digit;
  // "upper" has the right length and fails on its capital A alone.
  const struct {
    std::string name, content, want;
  } invalid[] = {
      {".tmp", main + "\n", "unexpected entry \"refs/heads/.tmp\" in refs/"},
      {"short", main.substr(1) + "\n", "invalid loose reference \"refs/heads/short\""},
      {"upper", "A" + main.substr(1) + "\n", "invalid loose reference \"refs/heads/upper\""},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    const std::string rel = "invalid-" + c.name + ".git";
    env_.CreateRepository(rel);
    const RefMap before = env_.References(rel);
    ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "printf '" + c.content + "' >" + env_.Path(rel) + "/refs/heads/" + c.name}));
    auto [stats, err] = Migrate(rel);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(env_.ConfigValue(rel, "extensions.refstorage"), "");
    EXPECT_EQ(leftovers(env_.Path(rel)), std::vector<std::string>{"packed-refs"});
  }
}

TEST_F(MigratorTest, LeftoversOfACrashedAttemptBeforeTheSwapAreRemoved) {
  const RefMap refs = env_.CreateRepository("crashed.git");
  const std::string path = env_.Path("crashed.git");
  // The configuration still names the old backend, so this `mvcc` directory cannot be the live
  // store and may be deleted.
  ASSERT_FALSE(os::MkdirAll(path + "/mvcc/manifests", 0755));
  ASSERT_FALSE(os::MkdirAll(path + "/ref_migration.old/refs", 0755));

  auto [stats, err] = Migrate("crashed.git");
  ASSERT_FALSE(err) << err.Message();
  ExpectMigrated("crashed.git", refs);
  EXPECT_EQ(logs_->WithMessage("removing leftover mvcc directory from a previous migration attempt").size(), 1u);
}

// What a process that died during the swap leaves, and what the next
// attempt makes of it.
TEST_F(MigratorTest, InterruptedSwapsAreRepaired) {
  const struct {
    std::string name;
    // Turns a migrated repository into the state a crash left.
    std::function<void(const std::string& path)> crash;
    // Whether the repository must end with the store's own refs directory.
    bool stagedRefs;
  } cases[] = {
      {"refs not yet moved from the staged directory",
       [](const std::string& path) {
         ASSERT_FALSE(os::MkdirAll(path + "/ref_migration.x", 0755));
         ASSERT_EQ(::rename((path + "/refs").c_str(), (path + "/ref_migration.x/refs").c_str()), 0);
         ASSERT_FALSE(os::MkdirAll(path + "/refs.mvcc-old/heads", 0755));
       },
       true},
      {"old refs moved aside, staged refs lost",
       [](const std::string& path) {
         ASSERT_EQ(::rename((path + "/refs").c_str(), (path + "/refs.mvcc-old").c_str()), 0);
       },
       true},
      {"refs gone",
       [](const std::string& path) { ASSERT_FALSE(os::RemoveAll(path + "/refs")); }, false},
      {"configuration switched, HEAD and refs not moved",
       [](const std::string& path) {
         ASSERT_FALSE(os::MkdirAll(path + "/ref_migration.x", 0755));
         ASSERT_EQ(::rename((path + "/refs").c_str(), (path + "/ref_migration.x/refs").c_str()), 0);
         ASSERT_EQ(::rename((path + "/HEAD").c_str(), (path + "/ref_migration.x/HEAD").c_str()), 0);
         // Old-style refs, HEAD and packed-refs are put in place of the staged ones. The repair
         // has to replace the first two and delete the third.
         ASSERT_FALSE(os::MkdirAll(path + "/refs/heads/old", 0755));
         ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "echo 'ref: refs/heads/main' >" + path + "/HEAD"}));
         ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "echo '# pack-refs' >" + path + "/packed-refs"}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.name + ".git";
    const RefMap refs = env_.CreateRepository(rel);
    ASSERT_FALSE(Migrate(rel).second);
    c.crash(env_.Path(rel));
    blocks_ = unblocks_ = 0;

    // A repair still reports errAlreadyMigrated, since the switch itself was done earlier. Unlike
    // an attempt on a finished repository, it takes the lock once, because it moves files.
    EXPECT_TRUE(Is(Migrate(rel).second, errAlreadyMigrated));
    EXPECT_EQ(blocks_, 1);
    EXPECT_EQ(unblocks_, 1);
    if (c.stagedRefs) {
      ExpectMigrated(rel, refs);
    } else {
      // With no copy of refs left to move, the directory only has to exist again; the content of
      // `refs/heads` is not checked.
      EXPECT_TRUE(exists(env_.Path(rel) + "/refs"));
      EXPECT_EQ(leftovers(env_.Path(rel)), std::vector<std::string>());
      EXPECT_EQ(env_.References(rel), refs);
    }
  }

  // A repository still on "files" is no interrupted swap.
  env_.CreateRepository("files.git");
  ASSERT_FALSE(os::RemoveAll(env_.Path("files.git") + "/refs"));
  // A missing `refs` marks an interrupted swap only when the configuration names "mvcc". Here the
  // attempt must fail and must not create the directory.
  EXPECT_TRUE(Migrate("files.git").second);
  EXPECT_FALSE(exists(env_.Path("files.git") + "/refs"));
}

TEST_F(MigratorTest, PoolRepositoriesAreNotMigrated) {
  // Nothing but its path marks this repository as a pool, while the member below is recognised by
  // its alternates file.
  const std::string pool = "@pools/aa/aa/" + std::string(64, 'a') + ".git";
  env_.CreateRepository(pool);
  EXPECT_TRUE(Is(Migrate(pool).second, errPooledRepository));

  env_.CreateRepository("member.git");
  ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "echo ../pool/objects >" + env_.Path("member.git") + "/objects/info/alternates"}));
  EXPECT_TRUE(Is(Migrate("member.git").second, errPooledRepository));
  // Both refusals come before block is called, so writers are not held up.
  EXPECT_EQ(blocks_, 0);
}

TEST(ParseTest, LooseReferences) {
  const std::string oid(40, 'a');
  // White space around an ID is trimmed, but "ref:" needs the space after it. The 64-digit ID is
  // too long for SHA-1; the same length passes with SHA-256 at the end.
  const struct {
    std::string content;
    bool ok, symbolic;
    std::string value;
  } cases[] = {
      {oid + "\n", true, false, oid},
      {"  " + oid + " \n", true, false, oid},
      {"ref: refs/heads/main\n", true, true, "refs/heads/main"},
      {oid.substr(1), false, false, ""},
      {"A" + oid.substr(1), false, false, ""},
      {std::string(64, 'a'), false, false, ""},
      {"", false, false, ""},
      {"ref:refs/heads/main", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Result<looseReference> ref = parseLooseReference("refs/heads/x", c.content, git::ObjectHashSHA1);
    ASSERT_EQ(ref.has_value(), c.ok) << (ref ? "" : ref.error().Message());
    if (!c.ok) {
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // wrapped cause open.
      EXPECT_EQ(ref.error().Message().rfind("invalid loose reference \"refs/heads/x\": ", 0), 0u);
      continue;
    }
    EXPECT_EQ(ref->symbolic, c.symbolic);
    EXPECT_EQ(ref->value, c.value);
  }
  EXPECT_TRUE(parseLooseReference("HEAD", std::string(64, 'b'), git::ObjectHashSHA256));
}

TEST(ParseTest, DryRunOutput) {
  // The path is taken from between the quotes, and the unrelated line before it is skipped.
  EXPECT_EQ(parseDryRunOutput("note\nFinished dry-run migration of refs, the result can be found at '/r/ref_migration.a'\n")
                .value_or("failed"),
            "/r/ref_migration.a");
  EXPECT_EQ(parseDryRunOutput("done\n").error().Message(), "couldn't find migration directory");
}

}  // namespace
}  // namespace ostrel::migration
