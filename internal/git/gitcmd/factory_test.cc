/*
 * Checks how an ExecCommandFactory picks a Git binary, builds a command's argv and environment,
 * refuses bad requests and removes the directories it made. Each test starts from the FactoryTest
 * fixture, which lays out a storage with one bare repository, a runtime directory with unpacked
 * Git builds, and a fake Git that writes down how it was run. Tests about words and variables send
 * a command through record() and compare what the fake Git saw; tests about hidden references,
 * build selection and pack statistics run the real builds. Settings in cfg_ have to be in place
 * before the factory is constructed, while repo_ is turned into a message for each command. The
 * process environment is shared by the tests, so variables that are changed here are put back.
 */
#include "internal/git/gitcmd/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/config/locator.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using Words = std::vector<std::string>;

// Splits on newlines and drops them, so a closing newline adds no empty last entry: "a\nb\n" gives
// {"a", "b"} and empty text gives nothing. An argument or variable that itself held a newline
// would come out as two entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The "-c" words of GlobalConfiguration.
Words globalWords() {
  // The expected words are computed from the same GlobalConfiguration the factory is compared
  // against, so a changed list of globals needs no edit in the tests. What the tests pin down is
  // where the block stands among the other words.
  Words words;
  for (const config::GitConfig& pair : GlobalConfiguration(Context())) {
    words.push_back("-c");
    words.push_back(pair.key + "=" + pair.value);
  }
  return words;
}

// A directory that cannot be read gives the same empty list as an empty directory, so callers can
// go on to compare the result without handling an error.
Words names(const std::string& dir) {
  Result<Words> entries = os::ReadDirNames(dir);
  return entries ? *entries : Words{};
}

// Joins the parts in the order given, {{"a"}, {"b", "c"}} becoming {"a", "b", "c"}, which lets an
// expected argv be written as fixed words around globalWords().
Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixture that gives each test its own temporary tree, configuration and cancellable context.
// Factories made with newFactory() are cleaned up by TearDown().
class FactoryTest : public ::testing::Test {
 protected:
  // Both variables would change what a factory does if the host had them set, so they are removed
  // before anything is built. The steps after that depend on each other: directories first, then
  // cfg_ pointing at them, then the Git builds unpacked into the runtime directory, then the
  // repository cloned into the storage.
  void SetUp() override {
    ::unsetenv(kTestingGitBinaryEnv);
    ::unsetenv("GIT_DEFAULT_REF_FORMAT");
    storage_ = root_.Mkdir("storage");
    runtime_ = root_.Mkdir("runtime");
    cfg_.bin_dir = root_.Mkdir("bin");
    cfg_.runtime_dir = runtime_;
    cfg_.storage = {{"default", storage_}};
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success here and
    // around Wait() further down.
    ASSERT_FALSE(testhelper::UnpackGitBuilds(runtime_));

    // A repository with one commit.
    const std::string git = testhelper::GitPath();
    const std::string work = root_.Mkdir("work");
    root_.Write("work/file", "content\n");
    // The order matters, as each command works on what the one before it left, and the first
    // failure ends the set-up. The identity is given with -c so that the commit does not depend on
    // a user configured on the host. The one file in the one commit makes three objects, a number
    // the pack statistics test relies on.
    for (const Words& argv : std::vector<Words>{
             {git, "init", "-q", work},
             {git, "-C", work, "add", "file"},
             {git, "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "m"},
             {git, "clone", "-q", "--bare", work, storage_ + "/repo.git"}}) {
      auto out = testhelper::Run(argv);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
    }
    repoPath_ = storage_ + "/repo.git";
    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");

    // A Git that records how it was run (when RECORD names a file prefix)
    // and answers "version".
    root_.Mkdir("fake");
    fakeGit_ = root_.Join("fake/git");
    // The link gives the recorder a path ending in "git" in a directory of its own, so that the
    // same binary can be named outright with WithGitBinaryPath or be found by searching PATH.
    ASSERT_EQ(::symlink(RECORDING_GIT, fakeGit_.c_str()), 0);
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }

  // The context is cancelled before the cleanups run, and these run in the order in which the
  // factories were made.
  void TearDown() override {
    cancel_();
    for (auto& cleanup : cleanups_) cleanup();
  }

  // Constructs a factory from the present cfg_ and keeps its cleanup for TearDown(). A failure is
  // reported and gives nullptr. Tests that expect construction to fail, or that look at what the
  // cleanup leaves behind, call NewExecCommandFactory themselves.
  std::shared_ptr<ExecCommandFactory> newFactory(std::vector<ExecCommandFactoryOption> opts = {}) {
    auto made = NewExecCommandFactory(cfg_, capture_->Logger(), std::move(opts));
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    if (!made) return nullptr;
    cleanups_.push_back(made->second);
    return made->first;
  }

  // Runs c through a factory of the fake Git and returns its argv and the
  // environment entries from the first one the factory added on.
  std::pair<Words, Words> record(const ExecCommandFactory& factory, const Context& ctx, Command c,
                                 std::vector<CmdOpt> opts, bool withRepo = true,
                                 const storages::Repository* repo = nullptr) {
    const std::string prefix = root_.Join("record");
    // RECORD goes in front of the caller's options, which is why the expected environments list it
    // before entries such as "A=1".
    opts.insert(opts.begin(), WithEnv({"RECORD=" + prefix}));
    // The message is built from repo_ at this point, so a test may change repo_ after making the
    // factory and still see the change in the command. A repository passed as repo takes its
    // place; with withRepo false neither is used.
    storages::RepositoryMessage message(repo_);
    auto cmd = withRepo ? factory.New(ctx, repo != nullptr ? *repo : message, std::move(c), std::move(opts))
                        : factory.NewWithoutRepo(ctx, std::move(c), std::move(opts));
    EXPECT_TRUE(cmd.has_value()) << cmd.error().Message();
    if (!cmd) return {};
    // The recorded files are read only once the process has ended, since before that they may be
    // missing or half written.
    EXPECT_FALSE((*cmd)->Wait());
    Words env = lines(testhelper::ReadFile(prefix + ".env"));
    return {lines(testhelper::ReadFile(prefix + ".args")), env};
  }

  // Returns the n entries that start at the one equal to first, so that a test can check order and
  // adjacency without knowing the variables inherited from the host. If first is absent or fewer
  // than n entries are left, the result is empty and the matcher fails instead of reading past the
  // end: asking for 3 from "A" in {"P", "A", "B"} gives {}.
  static Words block(const Words& env, const std::string& first, size_t n) {
    auto it = std::find(env.begin(), env.end(), first);
    if (it == env.end() || static_cast<size_t>(env.end() - it) < n) return {};
    return Words(it, it + static_cast<long>(n));
  }

  // Declared first and therefore destroyed last, after the members that hold paths below it.
  testhelper::TempDir root_;
  std::string storage_, runtime_, repoPath_, fakeGit_;
  config::Cfg cfg_;
  ::ostrel::Repository repo_;
  std::shared_ptr<testhelper::LogCapture> capture_ = testhelper::LogCapture::New();
  // Filled by newFactory() for each factory it hands out and run by TearDown().
  std::vector<std::function<void()>> cleanups_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(FactoryTest, ArgumentsAndEnvironment) {
  cfg_.git.config = {{"core.c", "configured"}};
  auto factory = newFactory({WithGitBinaryPath(fakeGit_)});
  repo_.set_git_object_directory("objects");

  auto [args, env] = record(*factory, ctx_, {.Name = "log"}, {WithEnv({"A=1"}), WithConfig({{"x.y", "z"}})});
  // Spells out the whole order: binary, repository, global configuration, the caller's WithConfig
  // pairs, attr.tree, the pairs from cfg_, and then the subcommand. Git lets the last value of a
  // single-valued key win, so moving a group changes which setting takes effect.
  EXPECT_EQ(args, concat({{fakeGit_, "--git-dir", repoPath_},
                          globalWords(),
                          {"-c", "x.y=z", "-c", "attr.tree=HEAD", "-c", "core.c=configured", "log", "--end-of-options"}}));
  const std::string record_entry = "RECORD=" + root_.Join("record");
  // The eight entries are the object directory, the two the caller gave (RECORD and A=1) and five
  // fixed ones. The relative "objects" from the request arrives as an absolute path under the
  // repository.
  EXPECT_THAT(block(env, "GIT_OBJECT_DIRECTORY=" + repoPath_ + "/objects", 8),
              ElementsAre("GIT_OBJECT_DIRECTORY=" + repoPath_ + "/objects", record_entry, "A=1", "LANG=en_US.UTF-8",
                          "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
                          "XDG_CONFIG_HOME=/dev/null"));
  for (const std::string& entry : env) EXPECT_THAT(entry, Not(HasSubstr("GIT_TRACE2")));

  // Outside a repository: no repository words, no object directories; the
  // subcommand's own configuration comes before the options' globals.
  auto [version_args, version_env] = record(*factory, ctx_, {.Name = "init", .Args = {"new"}},
                                            {WithConfig({{"x.y", "z"}})}, false);
  EXPECT_EQ(version_args,
            concat({{fakeGit_},
                    globalWords(),
                    {"-c", "init.defaultBranch=main", "-c", "init.templateDir=", "-c", "x.y=z", "-c",
                     "core.c=configured", "init", "--ref-format=files", "--end-of-options", "new"}}));
  // Asking for two adjacent entries shows that nothing comes between the caller's environment and
  // the fixed part that begins with LANG.
  EXPECT_THAT(block(version_env, record_entry, 2), ElementsAre(record_entry, "LANG=en_US.UTF-8"));
}

TEST_F(FactoryTest, ReferenceFormatOfNewRepositories) {
  auto factory = newFactory({WithGitBinaryPath(fakeGit_)});
  auto args = [&](const Context& ctx) {
    return record(*factory, ctx, {.Name = "init", .Flags = {Flag{"--bare"}}, .Args = {"new"}}, {}, false).first;
  };
  EXPECT_THAT(args(ctx_), testing::Contains("--ref-format=files"));
  // The backend travels in the context, so one factory can create repositories of either format.
  // Only the last four words are compared, which places the added flag after the caller's own
  // flags and before --end-of-options.
  const Words reftable = args(ContextWithReferenceBackend(ctx_, git::ReferenceBackendReftables));
  EXPECT_THAT(Words(reftable.end() - 4, reftable.end()),
              ElementsAre("--bare", "--ref-format=reftable", "--end-of-options", "new"));
  ::setenv("GIT_DEFAULT_REF_FORMAT", "", 1);
  // With GIT_DEFAULT_REF_FORMAT set in the process, the factory adds no --ref-format word and
  // leaves the choice to the variable.
  for (const std::string& word : args(ctx_)) EXPECT_THAT(word, Not(HasSubstr("--ref-format")));
  ::unsetenv("GIT_DEFAULT_REF_FORMAT");
}

TEST_F(FactoryTest, RefusedCommands) {
  // A binary that does not exist shows what happens before the version is
  // read and what after.
  auto factory = newFactory({WithGitBinaryPath(root_.Join("missing/git"))});
  storages::RepositoryMessage repo(repo_);
  struct Case {
    std::string name;
    Command command;
    std::vector<CmdOpt> opts;
    std::string want;
  };
  // The first two cases are turned down on the command alone, so their messages do not mention the
  // binary. The last two pass those checks and get as far as the missing file: fetch because
  // WithDisabledHooks lifts the need for a hook payload, cat-file because it needs none.
  const Case cases[] = {
      {"no hooks for fetch", {.Name = "fetch"}, {}, "subcommand \"fetch\": hook payload is required but not configured"},
      {"unknown subcommand", {.Name = "worktrees"}, {}, "invalid sub command name \"worktrees\": invalid argument"},
      {"hooks disabled", {.Name = "fetch"}, {WithDisabledHooks()},
       "getting Git version: cannot stat Git binary: stat " + root_.Join("missing/git") +
           ": No such file or directory"},
      {"read-only command", {.Name = "cat-file"}, {},
       "getting Git version: cannot stat Git binary: stat " + root_.Join("missing/git") +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = factory->New(ctx_, repo, c.command, c.opts);
    ASSERT_FALSE(cmd.has_value());
    EXPECT_EQ(cmd.error().Message(), c.want);
  }
  // Callers tell these refusals apart with Is, so the sentinel errors must stay reachable beneath
  // the text compared above.
  EXPECT_TRUE(Is(factory->New(ctx_, repo, {.Name = "fetch"}).error(), ErrHookPayloadRequired));
  EXPECT_TRUE(Is(factory->New(ctx_, repo, {.Name = "worktrees"}).error(), ErrInvalidArg));
}

TEST_F(FactoryTest, RefusedArgumentsAreCounted) {
  auto factory = newFactory({WithGitBinaryPath(fakeGit_)});
  storages::RepositoryMessage repo(repo_);
  // The flag is refused because "count" does not begin with a dash.
  auto cmd = factory->New(ctx_, repo, {.Name = "log", .Flags = {Flag{"count"}}});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_TRUE(Is(cmd.error(), ErrInvalidArg));
  (void)factory->New(ctx_, repo, {.Name = "worktrees"});
  // An invalid configuration key is refused and not counted.
  cmd = factory->New(ctx_, repo, {.Name = "log"}, {WithConfig({{"nosection", "x"}})});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_THAT(cmd.error().Message(), testing::StartsWith("invalid configuration key \"nosection\": "));

  const std::string text = ::prometheus::TextSerializer().Serialize(factory->Collect());
  // Two "log" commands were refused, but the count is 1: the bad flag was counted and the bad
  // configuration key was not. The unknown subcommand gets no label at all, which keeps arbitrary
  // names from a request out of the metric.
  EXPECT_THAT(text, HasSubstr("ostrel_invalid_commands_total{command=\"log\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("worktrees")));
}

TEST_F(FactoryTest, ObjectDirectoriesStayInTheRepository) {
  auto factory = newFactory({WithGitBinaryPath(fakeGit_)});
  ::ostrel::Repository other = repo_;
  // Taken relative to repo.git, this path leads to a sibling repository in the same storage, and
  // the answer is InvalidArgument before a command is made.
  other.set_git_object_directory("../other.git/objects");
  auto cmd = factory->New(ctx_, storages::RepositoryMessage(other), {.Name = "cat-file"});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().Message(), "object directory \"../other.git/objects\" lies outside the repository");
  EXPECT_EQ(structerr::GRPCCode(cmd.error()), codes::InvalidArgument);

  // The repository's own quarantine is fine, and so is Git's push quarantine.
  ::ostrel::Repository quarantined = repo_;
  const storages::RepositoryMessage plain(repo_);
  // The prefix is derived from the repository, so a quarantine directory is accepted by its name,
  // even though it lies beside the repository and not in it.
  const std::string prefix = storages::QuarantineDirectoryPrefix(&plain);
  // "../+ostrel/tmp/" is resolved from repo.git, so the expected value below starts at the storage
  // root. The test creates neither directory, so what is accepted here is the path and not
  // something found on disk.
  quarantined.set_git_object_directory("../+ostrel/tmp/" + prefix + "123");
  quarantined.add_git_alternate_object_directories("objects/tmp_objdir-incoming-abc");
  storages::RepositoryMessage message(quarantined);
  auto [args, env] = record(*factory, ctx_, {.Name = "cat-file"}, {}, true, &message);
  EXPECT_THAT(env, testing::Contains("GIT_OBJECT_DIRECTORY=" + storage_ + "/+ostrel/tmp/" + prefix + "123"));
  EXPECT_THAT(env, testing::Contains("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + repoPath_ + "/objects/tmp_objdir-incoming-abc"));

  // A repository that is not there.
  ::ostrel::Repository missing = repo_;
  missing.set_relative_path("missing.git");
  // The storage is known but the directory is not there, and that is reported as NotFound,
  // distinct from the InvalidArgument of a refused object directory.
  cmd = factory->New(ctx_, storages::RepositoryMessage(missing), {.Name = "cat-file"});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(structerr::GRPCCode(cmd.error()), codes::NotFound);
}

// A client's configuration comes after the server's hiding patterns, and
// of those Git's last match wins: it may hide more, and an authenticated
// caller (a peer server replicating) may reveal what the server hides.
TEST_F(FactoryTest, ClientConfigurationHidesAndRevealsReferences) {
  // The reference has to exist, or its absence from the advertisement would prove nothing about
  // hiding.
  auto out = testhelper::Run({testhelper::GitPath(), "--git-dir", repoPath_, "update-ref", "refs/tmp/secret", "HEAD"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Uses a real build and not the fake Git, because it is upload-pack itself that applies the
  // hideRefs patterns.
  auto factory = newFactory();
  storages::RepositoryMessage repo(repo_);
  // Runs upload-pack with the given pairs as the client's configuration and returns the raw
  // advertisement. The output is complete only after Wait().
  auto advertised = [&](std::vector<config::GitConfig> pairs) {
    StringWriter refs;
    Error err = [&]() -> Error {
      auto cmd = factory->New(ctx_, repo, {.Name = "upload-pack", .Flags = {Flag{"--advertise-refs"}}, .Args = {repoPath_}},
                              {WithStdout(refs), WithConfig(std::move(pairs))});
      return cmd ? (*cmd)->Wait() : cmd.error();
    }();
    EXPECT_FALSE(err) << err.Message();
    return refs.str();
  };
  // An advertised reference is an object ID, a space and the name. The leading space in the
  // pattern matters: the capabilities on the first line may contain "symref=HEAD:refs/heads/...",
  // which must not be taken for an advertised branch.
  EXPECT_THAT(advertised({}), AllOf(HasSubstr(" refs/heads/"), Not(HasSubstr("refs/tmp/secret"))));

  auto more = ConvertConfigOptions({"transfer.hideRefs=refs/heads/"});
  ASSERT_TRUE(more.has_value()) << more.error().Message();
  EXPECT_THAT(advertised(*more), Not(HasSubstr(" refs/heads/")));

  // Four ways to undo the hiding: a broad negation, one for just the hidden prefix, one through
  // the uploadpack section that names the single reference, and one with other letter case and
  // "^", which matches the full name before any namespace is stripped. Git treats section and key
  // names without regard to case.
  for (const std::string text : {"transfer.hideRefs=!refs", "transfer.hideRefs=!refs/tmp/",
                                 "uploadpack.hideRefs=!refs/tmp/secret", "Transfer.HideRefs=!^refs/tmp/"}) {
    SCOPED_TRACE(text);
    auto reveal = ConvertConfigOptions({text});
    ASSERT_TRUE(reveal.has_value()) << reveal.error().Message();
    EXPECT_THAT(advertised(*reveal), HasSubstr(" refs/tmp/secret"));
  }
}

TEST_F(FactoryTest, StagingRepositoriesResolveThroughTheServersLocator) {
  std::shared_ptr<storages::Locator> locator = config::NewLocator(cfg_);
  // The repository is on disk throughout the test, so a refusal below comes from the missing
  // admission and not from a missing directory.
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", storage_ + "/+ostrel/tmp/repo1"}));
  ::ostrel::Repository staging;
  staging.set_storage_name("default");
  staging.set_relative_path("+ostrel/tmp/repo1");
  // The admission holds until the returned function is called.
  const std::function<void()> release = locator->AdmitStagingRepository("default", "+ostrel/tmp/repo1");

  auto shared = newFactory({WithGitBinaryPath(fakeGit_), WithLocator(locator)});
  auto cmd = shared->New(ctx_, storages::RepositoryMessage(staging), {.Name = "cat-file"});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  EXPECT_FALSE((*cmd)->Wait());

  // A factory with a locator of its own knows nothing of the admission.
  auto own = newFactory({WithGitBinaryPath(fakeGit_)});
  EXPECT_FALSE(own->New(ctx_, storages::RepositoryMessage(staging), {.Name = "cat-file"}).has_value());
  release();
  // The same factory accepted this repository a moment ago, so the locator has to be asked for
  // each command; a remembered answer would outlive the admission.
  EXPECT_FALSE(shared->New(ctx_, storages::RepositoryMessage(staging), {.Name = "cat-file"}).has_value());
}

TEST_F(FactoryTest, PackedBuildFollowsFlagAndBackend) {
  auto factory = newFactory();
  // Each build is asked directly, giving text such as "git version X\n". GitVersion() returns only
  // the X, so the comparisons below put the prefix and the newline back.
  const std::string prev = *testhelper::Run({testhelper::GitBuildDir("prev") + "/bin/git", "version"});
  const std::string master = *testhelper::Run({testhelper::GitBuildDir("master") + "/bin/git", "version"});
  // Were both builds to report the same version, the checks on the feature flag could not tell
  // them apart.
  ASSERT_NE(prev, master);
  const Context flagged =
      metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  const Context mvcc = ContextWithReferenceBackend(ctx_, git::ReferenceBackendMVCC);

  EXPECT_EQ("git version " + *factory->GitVersion(ctx_) + "\n", prev);
  EXPECT_EQ("git version " + *factory->GitVersion(flagged) + "\n", master);
  std::set<std::string> binaries;
  // Three distinct paths mean that the MVCC backend selects a binary of its own, apart from the
  // two chosen by the flag.
  for (const Context& ctx : {ctx_, flagged, mvcc}) binaries.insert(factory->GetExecutionEnvironment(ctx).BinaryPath);
  EXPECT_EQ(binaries.size(), 3u);

  // A command runs in the repository with the build of its request.
  storages::RepositoryMessage repo(repo_);
  for (const Context& ctx : {ctx_, flagged, mvcc}) {
    auto cmd = factory->New(ctx, repo, {.Name = "rev-parse", .Flags = {Flag{"--is-bare-repository"}}},
                            {WithSetupStdout()});
    ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
    EXPECT_EQ((*cmd)->Args()[0], factory->GetExecutionEnvironment(ctx).BinaryPath);
    char buf[64];
    // WithSetupStdout makes the output readable through the command itself, and it is read before
    // Wait(). The answer is "true" because SetUp() cloned the repository with --bare.
    auto n = (*cmd)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "true\n");
    EXPECT_FALSE((*cmd)->Wait());
  }
}

TEST_F(FactoryTest, GitVersionIsCachedPerBinaryFile) {
  // The script appends a line to "calls" beside itself on each run, so the length of that file is
  // the number of times the binary was really asked. The spaces before "git version" check that
  // trimming comes before the prefix is removed.
  const std::string git = root_.Write("counting/git",
                                      "#!/bin/sh\n"
                                      "echo x >> \"$(dirname \"$0\")/calls\"\n"
                                      "echo '  git version 2.56.1'\n",
                                      0755);
  auto factory = newFactory({WithGitBinaryPath(git)});
  EXPECT_EQ(*factory->GitVersion(ctx_), "2.56.1");
  EXPECT_EQ(*factory->GitVersion(ctx_), "2.56.1");
  // One line after two GitVersion() calls: the second was answered from the cache.
  EXPECT_EQ(testhelper::ReadFile(root_.Join("counting/calls")), "x\n");

  // Another binary in the same place is asked again; output without the
  // prefix is taken as it is, trimmed.
  root_.Write("counting/git", "#!/bin/sh\necho x >> \"$(dirname \"$0\")/calls\"\necho ' 3.0.0-rc1 '\n", 0755);
  EXPECT_EQ(*factory->GitVersion(ctx_), "3.0.0-rc1");
  // The path has not changed, so the second "x" shows that the cache depends on the file and not
  // just on its name.
  EXPECT_EQ(testhelper::ReadFile(root_.Join("counting/calls")), "x\nx\n");
}

// An MVCC cache whose preparation ends when told to.
class fakeCache final : public mvcc::Cache {
 public:
  void Ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  std::string BaseManifestPointer() const override { return "base"; }
  Error Commit(const Context&) override { return Error(); }
  // The factory is expected to turn these pairs into NAME=value entries in the same order.
  std::vector<mvcc::EnvVar> Environment() const override {
    return {{"GIT_MVCC_MANIFEST", "abc"}, {"GIT_MVCC_OTHER", "1"}};
  }
  void Prepare(const Context&) override {}
  void PrepareWithManifest(const Context&, std::string) override {}
  bool ReadOnly() const override { return true; }
  void SetCommitConflictError(Error) override {}
  // Cancelling the context does not signal cv_, so the wait is cut into steps of 5 ms and the
  // context is looked at between them. Because ready_ is tested first, a cache that is ready
  // succeeds even with an expired context.
  Error WaitUntilReady(const Context& ctx) override {
    std::unique_lock lock(mu_);
    while (!ready_) {
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return Error();
  }
  Error WalkManifest(const Context&, mvcc::ArtifactVisitor&) override { return Error(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Once set it stays set, so later waits return at once.
  bool ready_ = false;
};

TEST_F(FactoryTest, WaitsForTheMVCCCache) {
  auto factory = newFactory({WithGitBinaryPath(fakeGit_)});
  auto cache = std::make_shared<fakeCache>();
  const Context ctx = mvcc::ContextWithRegisteredCache(ctx_, cache, 7);
  // The version is known before the deadline runs, so that the deadline
  // meets the wait for the cache and nothing else, however slow the host.
  ASSERT_TRUE(factory->GitVersion(ctx_).has_value());

  // The cache is not ready and nobody calls Ready() yet, so New() can only end through these 50
  // ms. The error then equals the context's own, as WaitUntilReady() returned it.
  auto [deadline_ctx, cancel] = WithTimeout(ctx, 50 * kMillisecond);
  auto cmd = factory->New(deadline_ctx, storages::RepositoryMessage(repo_), {.Name = "cat-file"});
  cancel();
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error(), ErrDeadlineExceeded);

  cache->Ready();
  auto [args, env] = record(*factory, ctx, {.Name = "cat-file"}, {WithEnv({"A=1"})});
  // The cache's variables stand after the caller's and before the fixed ones.
  EXPECT_THAT(block(env, "A=1", 4), ElementsAre("A=1", "GIT_MVCC_MANIFEST=abc", "GIT_MVCC_OTHER=1", "LANG=en_US.UTF-8"));
}

TEST_F(FactoryTest, PackObjectsStatisticsReachTheRequestLog) {
  const std::string tmp = root_.Mkdir("tmp");
  // Temporary files go to an empty directory of the test's own, so that the check at the end sees
  // whatever the command left behind.
  testhelper::ScopedEnv tmpdir("TMPDIR", tmp);
  auto factory = newFactory();
  // The statistics are added to the field set carried by this context, so the same ctx must be
  // given to the command and read afterwards.
  const Context ctx = log::InitContextCustomFields(ctx_);
  DiscardWriter out;
  auto cmd = factory->New(ctx, storages::RepositoryMessage(repo_),
                          {.Name = "pack-objects", .Flags = {Flag{"--revs"}, Flag{"--all"}, Flag{"--stdout"}}},
                          {WithStdout(out)});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  // The fields and metrics are read only after Wait(), when the command has finished.
  ASSERT_FALSE((*cmd)->Wait());

  const log::Fields fields = log::CustomFieldsFromContext(ctx)->Fields();
  EXPECT_EQ(fields.at("trace2.activated"), Value("true"));
  EXPECT_EQ(fields.at("trace2.hooks"), Value("pack_objects_metrics"));
  // Looking up a missing key with at() would throw, but GoogleTest evaluates the streamed message
  // only when the expectation fails, and then the key is present.
  EXPECT_FALSE(fields.contains("trace2.error")) << fields.at("trace2.error").as_string();
  EXPECT_EQ(fields.at("pack_objects.written_object_count"), Value(3));  // commit, tree, blob
  EXPECT_TRUE(fields.contains("pack_objects.write_pack_file_ms"));
  EXPECT_THAT(::prometheus::TextSerializer().Serialize(factory->Collect()),
              HasSubstr("ostrel_pack_objects_stats_sum{type=\"written-objects-total\"} 3\n"));
  EXPECT_THAT(*os::ReadDirNames(tmp), IsEmpty()) << "the trace file is removed";
}

TEST_F(FactoryTest, Construction) {
  auto made = NewExecCommandFactory(cfg_, capture_->Logger());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string hooks = made->first->HooksPath(Context());
  EXPECT_THAT(hooks, MatchesRegex(runtime_ + "/hooks-[0-9]+\\.d"));
  EXPECT_THAT(*os::ReadDirNames(hooks), ElementsAre("post-receive", "pre-receive", "reference-transaction", "update"));
  char target[4096];
  const ssize_t n = ::readlink((hooks + "/update").c_str(), target, sizeof target);
  // readlink() writes no terminating zero, so the string is built from the returned length. A
  // result of -1 is raised to 0, giving an empty string and a plain mismatch instead of a huge
  // length.
  EXPECT_EQ(std::string(target, static_cast<size_t>(std::max<ssize_t>(n, 0))), runtime_ + "/ostrel-hooks");
  // Leaves out names starting with "ostrel-", which the Git builds unpacked by SetUp() have, so
  // that what remains was put there by the factory.
  auto runtimeEntries = [&] {
    Words dirs;
    for (const std::string& name : names(runtime_)) {
      if (!name.starts_with("ostrel-")) dirs.push_back(name);
    }
    return dirs;
  };
  EXPECT_EQ(runtimeEntries().size(), 4u) << "the hooks directory and three exec directories";
  // The cleanup is called by hand, as this factory did not come from newFactory(), and must take
  // all four directories with it.
  made->second();
  EXPECT_THAT(runtimeEntries(), IsEmpty());

  // Without a binary directory there is nothing for the hooks to be set up from, so construction
  // fails, and it may leave no directory behind. The setting stays cleared for the last check,
  // where a given hooks path makes it unnecessary.
  cfg_.bin_dir.clear();
  auto failed = NewExecCommandFactory(cfg_, capture_->Logger());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "setting up hooks: binary directory required to set up hooks");
  EXPECT_THAT(runtimeEntries(), IsEmpty());

  // A given hooks path is used as it is, whatever the binary directory.
  auto given = newFactory({WithHooksPath("/srv/hooks")});
  EXPECT_EQ(given->HooksPath(Context()), "/srv/hooks");
}

TEST_F(FactoryTest, ConstructionFailuresCleanUp) {
  // Takes away one of the bundled builds, so that construction fails while setting up the
  // execution environments.
  ASSERT_EQ(::unlink((runtime_ + "/ostrel-git-prev").c_str()), 0);
  auto failed = NewExecCommandFactory(cfg_, capture_->Logger());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "setting up Git execution environment: constructing Git environment: checking bundled Git binary "
            "\"ostrel-git-prev\": access " + runtime_ + "/ostrel-git-prev: No such file or directory");
  Words left;
  for (const std::string& name : names(runtime_)) {
    if (!name.starts_with("ostrel-")) left.push_back(name);
  }
  EXPECT_THAT(left, IsEmpty()) << "hooks and exec directories are removed";

  // With nothing configured, the Git on PATH serves.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", filepath::Dir(fakeGit_).c_str(), 1);
  // An empty list of constructors leaves no configured environment. PATH holds just the fake Git's
  // directory during this call and is restored before the assertions, so one that ends the test
  // early cannot leave it changed.
  auto fallback = newFactory({WithExecutionEnvironmentConstructors({})});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->GetExecutionEnvironment(ctx_).BinaryPath, fakeGit_);
  EXPECT_EQ(capture_->WithMessage("Git has not been properly configured, falling back to Git found on PATH")
                .at(0)["resolvedPath"],
            fakeGit_);
}

TEST_F(FactoryTest, RepositoryExecutorRunsInItsRepository) {
  config::Cfg cfg;
  cfg.storage = cfg_.storage;
  auto factory = gitcmdtest::NewCommandFactory(cfg, root_.Mkdir("test-factory"));
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();
  {
    // The inner scope destroys repo before the factory is reset below, so that it cannot still be
    // using the factory then.
    gitcmdtest::Repository repo(*factory, repo_, repoPath_);
    EXPECT_EQ(repo.ObjectHash(ctx_)->Format, "sha1");
    EXPECT_EQ(repo.ReferenceBackend(ctx_)->Name, "files");

    StringWriter out;
    // --absolute-git-dir makes Git itself say which repository it runs in, which must be the one
    // the executor was made for.
    Error run = repo.ExecAndWait(ctx_, {.Name = "rev-parse", .Flags = {Flag{"--absolute-git-dir"}}}, {WithStdout(out)});
    ASSERT_FALSE(run) << run.Message();
    EXPECT_EQ(out.str(), repoPath_ + "\n");
    // cat-file -e prints nothing for a missing object and just exits with a failure status, so
    // this shows that ExecAndWait() turns such a status into an error.
    Error err = repo.ExecAndWait(ctx_, {.Name = "cat-file", .Flags = {Flag{"-e"}}, .Args = {"0000000000000000000000000000000000000001"}});
    EXPECT_TRUE(err);
  }

  // The factory's directories go with its last reference.
  const std::string runtime = cfg.runtime_dir;
  factory->reset();
  EXPECT_THAT(names(runtime), testing::Each(testing::StartsWith("ostrel-git")));
}

}  // namespace
}  // namespace ostrel::gitcmd
