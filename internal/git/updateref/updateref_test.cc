/*
 * Drives an Updater against real bare repositories, of the files and of the reftable backend, and
 * checks what ends up in them and how failures are reported. The fixture builds the repository and
 * its objects with plain Git commands, the tests obtain an Updater bound to the fixture's context
 * and walk it through its states, and the result is read back by a separate Git process, so the
 * checks don't rely on what the Updater says of itself. Failures are provoked with stale lock
 * files, conflicting updates and an ended context. Hook scripts that append to a record file show
 * what Git passes to the reference-transaction hook.
 */
#include "internal/git/updateref/updateref.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"

namespace ostrel::updateref {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using git::ObjectID;
using git::ReferenceName;

ReferenceName ref(std::string name) { return ReferenceName(std::move(name)); }
ObjectID oid(std::string hex) { return ObjectID(std::move(hex)); }

// A check that an error holds an E, which more then checks.
template <typename E>
std::function<void(const Error&)> holds(std::function<void(const E&)> more) {
  // The check is moved into the closure, so it outlives the call that built it. The closure
  // returns void because a failing ASSERT needs that; it leaves only the closure, before the null
  // pointer is used, and the calling test goes on.
  return [more = std::move(more)](const Error& err) {
    const E* e = As<E>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    more(*e);
  };
}

// A check that an error holds an E about the reference name.
template <typename E>
std::function<void(const Error&)> naming(const std::string& name) {
  // E is spelled out because it can't be deduced from a lambda. It has to be an error type with a
  // ReferenceName member, which the two conflict errors lack.
  return holds<E>([name](const E& e) { EXPECT_EQ(e.ReferenceName, name); });
}

// A repository whose reference backend answers as "mvcc" while Git keeps
// using the files underneath: the mvcc backend shares the reftable
// patterns but is not the reftable backend.
class mvccRepository final : public gitcmd::RepositoryExecutor {
 public:
  // The wrapped repository is borrowed, so it must outlive this object.
  explicit mvccRepository(gitcmdtest::Repository& repo) : repo_(repo) {}
  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts) override {
    return repo_.Exec(ctx, std::move(c), std::move(opts));
  }
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) override {
    return repo_.ExecAndWait(ctx, std::move(c), std::move(opts));
  }
  Result<std::string> GitVersion(const Context& ctx) override { return repo_.GitVersion(ctx); }
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override { return repo_.ObjectHash(ctx); }
  // The one answer that is not forwarded. Exec still runs Git on the wrapped repository, so Git's
  // real backend and the patterns its failures are read with can differ.
  Result<git::ReferenceBackend> ReferenceBackend(const Context&) override { return git::ReferenceBackendMVCC; }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return repo_.GetGitAlternateObjectDirectories();
  }
  std::string GetGitObjectDirectory() const override { return repo_.GetGitObjectDirectory(); }
  std::string GetWxProjectPath() const override { return repo_.GetWxProjectPath(); }
  std::string GetWxRepository() const override { return repo_.GetWxRepository(); }
  std::string GetRelativePath() const override { return repo_.GetRelativePath(); }
  std::string GetStorageName() const override { return repo_.GetStorageName(); }

 private:
  gitcmdtest::Repository& repo_;
};

// Each test gets a repository of the backend it is instantiated with, whose
// "main" points at a commit; `blob` and `tree` are objects of it.
class UpdaterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    // The name must be the one set as storage name in the repository message below.
    cfg_.storage = {{"default", storage_}};
    // Lock failures are what the tests provoke: no waiting for them.
    cfg_.git.config = {{"core.filesRefLockTimeout", "0"}, {"core.packedRefsTimeout", "0"}};
    // The configuration is complete before the factory is built from it, lock timeouts included.
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    factory_ = *factory;

    path_ = filepath::Join(storage_, "repo.git");
    // The test parameter is handed to Git as the reference format, so it has to be a name Git
    // knows: "files" or "reftable".
    git({"init", "-q", "--bare", "--ref-format=" + GetParam(), path_});
    tree_ = git({"-C", path_, "mktree"});
    commit_ = git({"-C", path_, "commit-tree", "-m", "first", tree_});
    second_ = git({"-C", path_, "commit-tree", "-m", "second", "-p", commit_, tree_});
    // With -w the blob is really stored. Without it Git would only print the ID, and pointing a
    // branch at it would fail as a missing object instead of as one that is no commit.
    blob_ = git({"-C", path_, "hash-object", "-w", dir_.Write("blob", "blob\n")});
    git({"-C", path_, "update-ref", "refs/heads/main", commit_});

    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    repo_ = std::make_unique<gitcmdtest::Repository>(factory_, message, path_);
    // A context of its own per test, which a test can end early through cancel_.
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }

  // May be the second call for the same context, since some tests have ended it themselves.
  void TearDown() override { cancel_(); }

  // Shares its name with the namespace. Inside the class `git::` still finds the namespace,
  // because the lookup of a name before `::` ignores functions.
  std::string git(std::vector<std::string> args) { return testhelper::RunGit(std::move(args)); }

  // The object ID the reference points at, or "" when it does not exist.
  std::string resolve(const std::string& name) {
    // Goes through Run and not through git(), because failing is a normal answer here: with
    // --verify and -q, rev-parse exits with an error and prints nothing for a name it can't
    // resolve.
    Result<std::string> out =
        testhelper::Run({testhelper::GitPath(), "-C", path_, "rev-parse", "--verify", "-q", name});
    return out ? testhelper::Chomp(*out) : "";
  }

  // Leaves the lock file lock (below dir_) behind and prepares an update of
  // main to second_ through a repository whose reference backend answers
  // as "mvcc"; what Prepare said goes to prepared.
  void prepareOnMVCC(const std::string& lock, Error& prepared) {
    // The lock has to be in place before Prepare, which is when Git tries to take it.
    dir_.Write(lock, "");
    // Declared before the Updater, so it is destroyed after it.
    mvccRepository mvcc(*repo_);
    Result<std::unique_ptr<Updater>> u = New(ctx_, mvcc);
    // An ASSERT only leaves this helper, not the test. That is why the result travels through a
    // parameter and why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(u.has_value());
    ASSERT_FALSE((*u)->Start());
    // The empty old ID is not compared, which leaves the lock as the only reason to fail.
    ASSERT_FALSE((*u)->Update(ref("refs/heads/main"), oid(second_), oid("")));
    prepared = (*u)->Prepare();
  }

  std::unique_ptr<Updater> newUpdater(std::vector<UpdaterOption> opts = {}) {
    Result<std::unique_ptr<Updater>> updater = New(ctx_, *repo_, std::move(opts));
    // An ASSERT can't be used in a function that returns a value. A failure is recorded here and
    // null returned, which callers check before they go on.
    EXPECT_TRUE(updater.has_value()) << updater.error().Message();
    return updater ? std::move(*updater) : nullptr;
  }

  // As a new value it deletes the reference; as an old value it demands that the reference does
  // not exist yet. An empty ID as old value demands nothing.
  ObjectID zero() const { return git::ObjectHashSHA1.ZeroOID; }

  // Declared first, so it is destroyed after the members that work with paths below it.
  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::string path_;
  std::string tree_, commit_, second_, blob_;
  std::unique_ptr<gitcmdtest::Repository> repo_;
  Context ctx_;
  CancelFunc cancel_;
};

// Runs each TEST_P of UpdaterTest once per backend; GetParam() tells them apart.
INSTANTIATE_TEST_SUITE_P(Backends, UpdaterTest, ::testing::Values("files", "reftable"));

// Cases that need the files of the files backend.
class FilesUpdaterTest : public UpdaterTest {};
// A derived fixture is a suite of its own: the tests of UpdaterTest are not repeated for it.
INSTANTIATE_TEST_SUITE_P(Files, FilesUpdaterTest, ::testing::Values("files"));

TEST_P(UpdaterTest, TransactionsOnOneProcess) {
  auto u = newUpdater();
  ASSERT_NE(u, nullptr);

  // Locked first, then committed.
  ASSERT_FALSE(u->Start());
  // The zero old ID makes this a creation: it would fail if the branch existed.
  ASSERT_FALSE(u->Update(ref("refs/heads/feature"), oid(commit_), zero()));
  ASSERT_FALSE(u->Update(ref("refs/heads/main"), oid(second_), oid(commit_)));
  ASSERT_FALSE(u->Prepare());
  ASSERT_FALSE(u->Commit());
  EXPECT_EQ(resolve("refs/heads/feature"), commit_);
  EXPECT_EQ(resolve("refs/heads/main"), second_);

  // Committed straight away; the old value is not compared.
  ASSERT_FALSE(u->Start());
  // Zero as new value deletes the branch, and the empty old value lets that happen whatever it
  // points at.
  ASSERT_FALSE(u->Update(ref("refs/heads/feature"), zero(), oid("")));
  ASSERT_FALSE(u->Commit());
  EXPECT_EQ(resolve("refs/heads/feature"), "");

  EXPECT_FALSE(u->Close());
  // Only the first Close reports success; from then on the kept outcome is "closed", for Start
  // too.
  EXPECT_EQ(u->Close().Message(), "closed");
  EXPECT_EQ(u->Start().Message(), "closed");
}

// Runs a table of updates that Git refuses, each with an Updater of its own, since a failure
// closes it for good. The cases share one repository, so what a setup leaves there is seen by the
// cases after it.
TEST_P(UpdaterTest, GitFailuresAreTyped) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // Written after Start; Prepare then fails.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> updates;
    std::function<void(const Error&)> check;
    // A path below dir_ that is removed after the case; a stale lock left in place would make the
    // later cases fail for the wrong reason.
    std::string leftover = "";
  };
  // Well formed, 40 hex digits, so Git accepts it as an ID and fails only because no such object
  // exists.
  const std::string missing = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
  // The files backend locks each reference with a file beside it, reftable locks its list of
  // tables as a whole. Hence only the former can tell which reference was locked.
  const std::string lock = GetParam() == "files" ? "storage/repo.git/refs/heads/main.lock"
                                                 : "storage/repo.git/reftable/tables.list.lock";
  std::vector<Case> cases = {
      {"directory/file conflict",
       [&] { git({"-C", path_, "update-ref", "refs/heads/dir/file", commit_}); },
       {{"refs/heads/dir", {commit_, ""}}},
       holds<FileDirectoryConflictError>([](const auto& e) {
         // The setup created dir/file, so "dir" can't also be a reference: the one found is the
         // existing name, the one asked for the conflicting name.
         EXPECT_EQ(e.ExistingReferenceName, "refs/heads/dir/file");
         EXPECT_EQ(e.ConflictingReferenceName, "refs/heads/dir");
       })},
      {"old value mismatch",
       nullptr,
       {{"refs/heads/main", {second_, blob_}}},
       [&](const Error& err) {
         // Main points at commit_, the update expects blob_ and wants second_, so blob_ is
         // reported as expected and commit_ as actual. Written without holds() because the
         // metadata is extracted from the whole error.
         const auto* e = As<MismatchingStateError>(err);
         ASSERT_NE(e, nullptr) << err.Message();
         EXPECT_EQ(e->ReferenceName, "refs/heads/main");
         EXPECT_EQ(e->ExpectedObjectID, blob_);
         EXPECT_EQ(e->ActualObjectID, commit_);
         EXPECT_EQ(e->Message(), "reference does not point to expected object");
         EXPECT_EQ(structerr::ExtractMetadata(err),
                   (std::map<std::string, Value>{{"reference", "refs/heads/main"},
                                                 {"expected_object_id", blob_},
                                                 {"actual_object_id", commit_}}));
       }},
      {"missing object",
       nullptr,
       {{"refs/heads/new", {missing, ""}}},
       holds<NonExistentObjectError>([&](const auto& e) {
         EXPECT_EQ(e.ReferenceName, "refs/heads/new");
         EXPECT_EQ(e.ObjectID, missing);
       })},
      {"branch to a blob",
       nullptr,
       {{"refs/heads/new", {blob_, ""}}},
       holds<NonCommitObjectError>([&](const auto& e) {
         // The blob exists, so this is not the missing object case: Git accepts nothing but
         // commits below refs/heads/.
         EXPECT_EQ(e.ReferenceName, "refs/heads/new");
         EXPECT_EQ(e.ObjectID, blob_);
       })},
      {"invalid name", nullptr, {{"refs/heads/a..b", {commit_, ""}}},
       naming<InvalidReferenceFormatError>("refs/heads/a..b")},
      {"creating an existing reference", nullptr,
       {{"refs/heads/main", {second_, "0000000000000000000000000000000000000000"}}},
       naming<ReferenceAlreadyExistsError>("refs/heads/main")},
      {"two updates of one reference", nullptr,
       {{"refs/heads/twice", {commit_, ""}}, {"refs/heads/twice", {second_, ""}}},
       naming<MultipleUpdatesError>("refs/heads/twice")},
      {"nested names in one transaction",
       nullptr,
       {{"refs/heads/x", {commit_, ""}}, {"refs/heads/x/y", {commit_, ""}}},
       holds<InTransactionConflictError>([](const auto& e) {
         // Neither name exists beforehand; the two queued updates rule each other out, as x can't
         // be both a reference and the parent of one.
         EXPECT_EQ(e.FirstReferenceName, "refs/heads/x");
         EXPECT_EQ(e.SecondReferenceName, "refs/heads/x/y");
       })},
      // Only the files backend says which reference is locked.
      {"stale lock", [&] { dir_.Write(lock, ""); }, {{"refs/heads/main", {second_, ""}}},
       naming<AlreadyLockedError>(GetParam() == "files" ? "refs/heads/main" : ""), lock},
  };
  // Only the files backend has a packed-refs file. The case comes last because its lock is not
  // removed afterwards.
  if (GetParam() == "files") {
    cases.push_back({"packed-refs lock",
                     [&] {
                       // Packing takes the packed-refs lock itself, so it has to run before the
                       // stale lock is written. The update below is a deletion, which needs that
                       // lock too.
                       git({"-C", path_, "pack-refs", "--all"});
                       dir_.Write("storage/repo.git/packed-refs.lock", "");
                     },
                     {{"refs/heads/main", {"0000000000000000000000000000000000000000", ""}}},
                     [&](const Error& err) { EXPECT_TRUE(Is(err, ErrPackedRefsLocked)) << err.Message(); }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    auto u = newUpdater();
    ASSERT_NE(u, nullptr);
    ASSERT_FALSE(u->Start());
    // Queuing succeeds even for updates that can't work, because Git reports problems at Prepare.
    for (const auto& [name, ids] : c.updates) ASSERT_FALSE(u->Update(ref(name), oid(ids.first), oid(ids.second)));
    const Error err = u->Prepare();
    ASSERT_TRUE(err);
    c.check(err);
    // The outcome is kept.
    EXPECT_EQ(u->Commit(), err);
    EXPECT_EQ(u->Close(), err);
    // A refused transaction changes nothing, so main is still at commit_ here and the next case
    // can count on it.
    EXPECT_EQ(resolve("refs/heads/main"), commit_);
    if (!c.leftover.empty()) ASSERT_FALSE(os::RemoveAll(dir_.Join(c.leftover)));
  }
}

TEST_P(UpdaterTest, UnclassifiedFailureCarriesStderr) {
  // Git warns about the missing new value before it fails, so the anchored
  // patterns do not apply.
  auto u = newUpdater();
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  // The old value blob_ does not match main, which makes the transaction fail.
  ASSERT_FALSE(u->Update(ref("refs/heads/main"), oid(""), oid(blob_)));
  const Error err = u->Commit();
  ASSERT_TRUE(err);
  // The cause is a mismatch all the same, but with the warning in front of it the text is not
  // recognized, so the error carries Git's output instead of a type.
  EXPECT_EQ(As<MismatchingStateError>(err), nullptr);
  const auto* structured = As<structerr::Error>(err);
  ASSERT_NE(structured, nullptr) << err.Message();
  EXPECT_EQ(structured->Code(), codes::Unknown);
  const auto metadata = structured->Metadata();
  EXPECT_THAT(metadata.at("stderr").as_string(), StartsWith("warning: "));
  EXPECT_THAT(metadata.at("stderr").as_string(), HasSubstr("fatal: "));
  // The read of the acknowledgement failed first.
  EXPECT_THAT(metadata.at("close_error").as_error().Message(), StartsWith("state update to \"commit\" failed: "));
}

// Git works on files and complains in the words of the files backend, while the Updater reads them
// with the reftable patterns. Nothing matches, so the raw text is handed on.
TEST_P(FilesUpdaterTest, MVCCLockFailureIsNotClassified) {
  Error err;
  ASSERT_NO_FATAL_FAILURE(prepareOnMVCC("storage/repo.git/refs/heads/main.lock", err));
  EXPECT_EQ(As<AlreadyLockedError>(err), nullptr);
  const auto* structured = As<structerr::Error>(err);
  ASSERT_NE(structured, nullptr) << err.Message();
  EXPECT_THAT(structured->Metadata().at("stderr").as_string(), HasSubstr("main.lock"));
}

// Cases that need the files of the reftable backend.
class ReftableUpdaterTest : public UpdaterTest {};
INSTANTIATE_TEST_SUITE_P(Reftable, ReftableUpdaterTest, ::testing::Values("reftable"));

// The mvcc backend reports a lock failure in reftable's words, and it is
// classified as reftable's is.
TEST_P(ReftableUpdaterTest, MVCCLockFailureIsClassifiedAsReftables) {
  Error err;
  ASSERT_NO_FATAL_FAILURE(prepareOnMVCC("storage/repo.git/reftable/tables.list.lock", err));
  const auto* locked = As<AlreadyLockedError>(err);
  ASSERT_NE(locked, nullptr) << err.Message();
  // Empty because reftable's message does not name the reference.
  EXPECT_EQ(locked->ReferenceName, "");
  EXPECT_EQ(resolve("refs/heads/main"), commit_);
}

TEST_P(UpdaterTest, CallsInTheWrongState) {
  auto u = newUpdater();
  ASSERT_NE(u, nullptr);
  const Error err = u->Update(ref("refs/heads/main"), oid(second_), oid(""));
  const auto* e = As<invalidStateTransitionError>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "expected state \"started\" but it was \"idle\"");
  // Start would be allowed from "idle", but the failed Update has closed the Updater, so the first
  // error comes back.
  EXPECT_EQ(u->Start(), err);
  EXPECT_EQ(u->Close(), err);

  u = newUpdater();
  ASSERT_FALSE(u->Start());
  // A transaction without updates can be prepared; the second Prepare is then refused for its
  // state alone.
  ASSERT_FALSE(u->Prepare());
  EXPECT_EQ(u->Prepare().Message(), "expected state \"started\" but it was \"prepared\"");
}

TEST_P(UpdaterTest, FieldsWithSeparatorsNeverReachGit) {
  auto u = newUpdater();
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  ASSERT_FALSE(u->Update(ref("refs/heads/queued"), oid(commit_), oid("")));
  // The length is given because the constructor would otherwise stop at the NUL. It counts 12
  // characters for "refs/heads/a", one for the NUL and 19 for "update refs/heads/b", 32 in total.
  const std::string with_nul("refs/heads/a\0update refs/heads/b", 32);
  // The braced list makes all four calls, in order, before the loop body first runs.
  for (const Error& err : {
           u->Update(ref("refs/heads/a\nb"), oid(commit_), oid("")),
           u->Update(ref(with_nul), oid(commit_), oid("")),
           u->Update(ref("refs/heads/a"), oid(commit_ + "\n"), oid("")),
           u->UpdateSymbolicReference(ref("HEAD"), ref(with_nul)),
       }) {
    EXPECT_TRUE(Is(err, gitcmd::ErrInvalidArg)) << err.Message();
  }
  // The open transaction was abandoned with the Updater.
  EXPECT_TRUE(u->Commit());
  // This update was valid and queued before the bad ones, yet it must not be applied either.
  EXPECT_EQ(resolve("refs/heads/queued"), "");
}

TEST_P(UpdaterTest, SymbolicReferenceWithoutDeref) {
  auto u = newUpdater({WithNoDeref()});
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  ASSERT_FALSE(u->UpdateSymbolicReference(ref("HEAD"), ref("refs/heads/main")));
  ASSERT_FALSE(u->Commit());
  ASSERT_FALSE(u->Close());
  EXPECT_EQ(git({"-C", path_, "symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_P(UpdaterTest, CommitOutlivesTheContext) {
  auto u = newUpdater();
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  ASSERT_FALSE(u->Update(ref("refs/heads/main"), oid(second_), oid(commit_)));
  ASSERT_FALSE(u->Commit());
  // Ended between Commit and Close: the process is bound to this context, but the acknowledged
  // commit is already in effect, so Close has nothing to report.
  cancel_();
  EXPECT_FALSE(u->Close());
  EXPECT_EQ(resolve("refs/heads/main"), second_);
}

TEST_P(UpdaterTest, EndedContextFailsAnOpenTransaction) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    // Each round ends its context, so the next one needs a new one, made before the Updater that
    // is bound to it.
    std::tie(ctx_, cancel_) = WithCancel(Context());
    auto u = newUpdater();
    ASSERT_NE(u, nullptr);
    if (started) {
      ASSERT_FALSE(u->Start());
      ASSERT_FALSE(u->Update(ref("refs/heads/main"), oid(second_), oid(commit_)));
    }
    cancel_();
    // Fails in both rounds: no commit was acknowledged, whether a transaction was open or none was
    // started.
    EXPECT_TRUE(u->Close());
    EXPECT_EQ(resolve("refs/heads/main"), commit_);
  }
}

TEST_P(UpdaterTest, ReferenceTransactionHookGetsThePayload) {
  const std::string record = dir_.Join("hook-calls");
  // Stands in for the hook program. It drains the updates Git writes to its standard input,
  // appends the phase and the payload as one line, and exits with success, so the transaction goes
  // through.
  dir_.Write("runtime/ostrel-hooks",
             "#!/bin/sh\ncat >/dev/null\necho \"$1 $OSTREL_HOOKS_PAYLOAD\" >>'" + record + "'\n", 0755);

  for (bool hooks : {true, false}) {
    auto u = newUpdater(hooks ? std::vector<UpdaterOption>{} : std::vector<UpdaterOption>{WithDisabledTransactions()});
    ASSERT_NE(u, nullptr);
    ASSERT_FALSE(u->Start());
    // The second round moves main back to commit_, so it makes a real change as well and a hook
    // would have had a reason to run.
    ASSERT_FALSE(u->Update(ref("refs/heads/main"), oid(hooks ? second_ : commit_), oid("")));
    ASSERT_FALSE(u->Prepare());
    ASSERT_FALSE(u->Commit());
    ASSERT_FALSE(u->Close());
  }

  // Only the first Updater ran the hook, once per phase.
  std::istringstream lines(testhelper::ReadFile(record));
  std::vector<std::string> phases;
  for (std::string line; std::getline(lines, line);) {
    // A line reads "prepared <payload>". The phase holds no blank, so the first one separates the
    // two.
    const size_t blank = line.find(' ');
    phases.push_back(line.substr(0, blank));
    Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv({"OSTREL_HOOKS_PAYLOAD=" + line.substr(blank + 1)});
    ASSERT_TRUE(payload.has_value()) << payload.error().Message();
    EXPECT_EQ(payload->Repo.relative_path(), "repo.git");
    EXPECT_EQ(payload->RequestedHooks, gitcmd::ReferenceTransactionHook);
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("prepared", "committed"));
}

// With WithSyncedPrepare for enough updates the files backend runs without
// Git's sync of each reference, and its lock files hold the new values
// once Git has prepared (when the Updater syncs them), also when the caller
// commits straight away; reftable, and fewer updates, keep Git's syncs.
// Failures stay typed.
TEST_P(UpdaterTest, SyncedPrepare) {
  const std::string record = dir_.Join("hook-calls");
  // Records the phase, the configuration Git hands to its child processes, and the content of the
  // branch's lock file. When there is no such file the third line is empty but still printed,
  // which keeps the groups at three lines.
  dir_.Write("runtime/ostrel-hooks",
             "#!/bin/sh\ncat >/dev/null\n"
             "printf '%s\\n%s\\n%s\\n' \"$1\" \"$GIT_CONFIG_PARAMETERS\" "
             "\"$(cat \"$GIT_DIR/refs/heads/synced.lock\" 2>/dev/null)\" >>'" + record + "'\n",
             0755);
  struct Case {
    bool prepareFirst;
    size_t updates;
  };
  // The minimum is 128 updates, so the last round announces 127 and must keep Git's own syncs.
  for (const Case& c : {Case{true, kSyncedPrepareMinUpdates}, Case{false, kSyncedPrepareMinUpdates},
                        Case{true, kSyncedPrepareMinUpdates - 1}}) {
    const bool prepareFirst = c.prepareFirst;
    SCOPED_TRACE(testing::Message() << prepareFirst << " " << c.updates);
    // The script appends, so the record of the previous round has to go first.
    std::filesystem::remove(record);
    // The count is what the caller announces; the single update queued below is enough to see its
    // effect.
    auto u = newUpdater({WithSyncedPrepare(path_, c.updates)});
    ASSERT_NE(u, nullptr);
    ASSERT_FALSE(u->Start());
    // The rounds write commit_, second_ and commit_, so each changes the branch and a value left
    // from the round before would be noticed.
    ASSERT_FALSE(u->Update(ref("refs/heads/synced"), oid(prepareFirst ? commit_ : second_), oid("")));
    if (prepareFirst) ASSERT_FALSE(u->Prepare());
    // Without a Prepare before it, Commit prepares on its own, so the hook sees the "prepared"
    // phase in that round too.
    ASSERT_FALSE(u->Commit());
    ASSERT_FALSE(u->Close());
    EXPECT_EQ(resolve("refs/heads/synced"), prepareFirst ? commit_ : second_);

    // Three lines per phase: its name, Git's configuration, the lock file.
    std::istringstream lines(testhelper::ReadFile(record));
    std::map<std::string, std::pair<std::string, std::string>> phases;
    for (std::string phase, params, lock; std::getline(lines, phase) && std::getline(lines, params) &&
                                          std::getline(lines, lock);) {
      phases[phase] = {params, lock};
    }
    ASSERT_TRUE(phases.contains("prepared") && phases.contains("committed"));
    const auto& [params, lock] = phases["prepared"];
    // The last core.fsync Git was given is the one it uses.
    ASSERT_NE(params.rfind("'core.fsync'="), std::string::npos) << params;
    const std::string fsync = params.substr(params.rfind("'core.fsync'="));
    if (GetParam() == "files" && c.updates >= kSyncedPrepareMinUpdates) {
      // The closing quote belongs to the check: without it the list that goes on with ",reference"
      // would match as well.
      EXPECT_THAT(fsync, StartsWith("'core.fsync'='objects,derived-metadata'"));
      // In this phase the new value is in the lock file and not yet under the reference's name.
      // The shell's substitution drops the line feed, so the bare ID is compared.
      EXPECT_EQ(lock, prepareFirst ? commit_ : second_);
    } else {
      EXPECT_THAT(fsync, StartsWith("'core.fsync'='objects,derived-metadata,reference'"));
    }
  }

  auto u = newUpdater({WithSyncedPrepare(path_, kSyncedPrepareMinUpdates)});
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  ASSERT_FALSE(u->Update(ref("refs/heads/new"), oid("deadbeefdeadbeefdeadbeefdeadbeefdeadbeef"), oid("")));
  // The failure arises in the prepare step that Commit runs first, and it is classified as in a
  // direct Prepare.
  Error err = u->Commit();
  EXPECT_NE(As<NonExistentObjectError>(err), nullptr) << err.Message();
  EXPECT_EQ(resolve("refs/heads/new"), "");
}

TEST_P(FilesUpdaterTest, RefURIPointsGitAtAnotherStore) {
  // Of the packed builds, the newest knows GIT_REFERENCE_BACKEND.
  ctx_ = metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), "true"}));
  // An empty directory outside the repository; only the references go there, the commit stays in
  // the repository's object store.
  const std::string store = dir_.Mkdir("store");
  auto u = newUpdater({WithRefURI(git::ReferenceBackendFiles, store)});
  ASSERT_NE(u, nullptr);
  ASSERT_FALSE(u->Start());
  ASSERT_FALSE(u->Update(ref("refs/heads/elsewhere"), oid(commit_), oid("")));
  ASSERT_FALSE(u->Commit());
  ASSERT_FALSE(u->Close());
  // resolve() runs Git without the other store, so it looks into the repository's own references,
  // where nothing was written.
  EXPECT_EQ(resolve("refs/heads/elsewhere"), "");
  // The files backend keeps a reference as a file of that name holding the ID and a line feed.
  EXPECT_EQ(testhelper::ReadFile(filepath::Join(store, "refs/heads/elsewhere")), commit_ + "\n");
}

}  // namespace
}  // namespace ostrel::updateref
