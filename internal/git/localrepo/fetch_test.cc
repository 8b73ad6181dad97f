#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "corvik/correlation/correlation.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/git_daemon.h"

namespace ostrel::localrepo {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testrepo::git;

std::vector<std::string> words(const std::vector<gitcmd::Option>& flags) {
  std::vector<std::string> out;
  for (const gitcmd::Option& flag : flags) {
    Result<std::vector<std::string>> w = flag.OptionArgs();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    if (w) out.insert(out.end(), w->begin(), w->end());
  }
  return out;
}

// The lines of a file the SSH stand-in wrote; none when it did not run.
std::vector<std::string> recorded(const std::string& path) {
  Result<std::string> text = os::ReadFile(path);
  if (!text) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  return lines;
}

TEST(FetchOptsTest, BuildFlags) {
  FetchOpts force;
  force.Force = true;
  FetchOpts forceVerbose = force;
  forceVerbose.Verbose = true;
  FetchOpts pruneNoTags;
  pruneNoTags.Prune = true;
  pruneNoTags.Tags = FetchOptsTagsNone;
  FetchOpts everything;
  everything.Tags = FetchOptsTagsAll;
  everything.DisableTransactions = true;
  everything.DryRun = true;
  everything.Porcelain = true;
  everything.NegotiationTips = {"refs/heads/*", "refs/heads/main"};

  EXPECT_THAT(words(FetchOpts().buildFlags()), ElementsAre("--no-write-fetch-head", "--quiet", "--atomic"));
  EXPECT_THAT(words(force.buildFlags()),
              ElementsAre("--no-write-fetch-head", "--quiet", "--force", "--atomic", "--no-show-forced-updates"));
  EXPECT_THAT(words(forceVerbose.buildFlags()), ElementsAre("--no-write-fetch-head", "--force", "--atomic"));
  EXPECT_THAT(words(pruneNoTags.buildFlags()),
              ElementsAre("--no-write-fetch-head", "--quiet", "--prune", "--no-tags", "--atomic"));
  EXPECT_THAT(words(everything.buildFlags()),
              ElementsAre("--no-write-fetch-head", "--quiet", "--tags", "--dry-run", "--porcelain", "--negotiation-tip",
                          "refs/heads/*", "--negotiation-tip", "refs/heads/main"));
}

TEST(FetchFailedErrorTest, HidesWhatItCarries) {
  const Error inner = structerr::NewInvalidArgument("no storage info for %q", "other");
  const Error err = Errorf("fetch bundle: %w", FetchFailedError(inner));
  EXPECT_EQ(err.Message(), R"(fetch bundle: no storage info for "other")");
  EXPECT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
  EXPECT_FALSE(Is(err, inner));
}

// The repository "repo.git" of the fixture, and beside it a Git server
// (git daemon on the loopback) holding "src.git": a copy in which main has
// moved one commit on (`srcMain_`), "rewritten" went back to `parent_`
// where the local "rewritten" stands at `commit_`, and an annotated tag
// "v1" points at a commit no branch holds. The local repository also has
// "stale", which the server lacks.
class FetchTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    remotes_ = dir_.Mkdir("remotes");
    src_ = filepath::Join(remotes_, "src.git");
    git({"clone", "-q", "--bare", path_, src_});
    srcMain_ = git({"-C", src_, "commit-tree", "-m", "next", "-p", commit_, tree_});
    git({"-C", src_, "update-ref", "refs/heads/main", srcMain_});
    git({"-C", src_, "update-ref", "refs/heads/rewritten", parent_});
    tagged_ = git({"-C", src_, "commit-tree", "-m", "tagged", tree_});
    git({"-C", src_, "tag", "-a", "-m", "v1", "v1", tagged_});
    git({"-C", path_, "update-ref", "refs/heads/rewritten", commit_});
    git({"-C", path_, "update-ref", "refs/heads/stale", commit_});

    auto daemon = testhelper::GitDaemon::Start(remotes_);
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
  }

  void TearDown() override {
    daemon_.reset();
    RepoTest::TearDown();
  }

  // Command options that configure the remote "inmemory" for one run, as
  // a request's remote is.
  std::vector<gitcmd::CmdOpt> remoteForThisRun(const std::string& url, const std::string& refspec) {
    return {gitcmd::WithConfigEnv({{"remote.inmemory.url", url}, {"remote.inmemory.fetch", refspec}})};
  }

  std::string remotes_;
  std::string src_;
  std::string srcMain_, tagged_;
  std::unique_ptr<testhelper::GitDaemon> daemon_;
};

TEST_P(FetchTest, FetchRemoteFromAConfiguredRemote) {
  git({"-C", path_, "config", "remote.origin.url", daemon_->URL("src.git")});
  git({"-C", path_, "config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});

  ASSERT_FALSE(repo_->FetchRemote(ctx_, "origin", FetchOpts()));
  EXPECT_EQ(resolve("refs/remotes/origin/main"), srcMain_);
  EXPECT_EQ(resolve("refs/remotes/origin/rewritten"), parent_);
  // Neither the remote's HEAD nor FETCH_HEAD is written.
  EXPECT_EQ(resolve("refs/remotes/origin/HEAD"), "");
  EXPECT_NE(::access(filepath::Join(path_, "FETCH_HEAD").c_str(), F_OK), 0);
}

TEST_P(FetchTest, FetchRemoteForThisRun) {
  const std::string url = daemon_->URL("src.git");

  // Without force the rewound branch is rejected, and the atomic update
  // leaves every reference as it was. A quiet fetch says nothing about it:
  // the text is the bare exit status.
  FetchOpts plain;
  plain.CommandOptions = remoteForThisRun(url, "refs/heads/*:refs/heads/*");
  Error err = repo_->FetchRemote(ctx_, "inmemory", plain);
  ASSERT_TRUE(err);
  EXPECT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_EQ(err.Message(), "exit status 1");
  EXPECT_EQ(resolve("refs/heads/main"), commit_);

  // A dry run reports what would change and changes nothing.
  StringWriter out;
  FetchOpts dryRun;
  dryRun.CommandOptions = remoteForThisRun(url, "refs/heads/*:refs/heads/*");
  dryRun.Force = dryRun.Prune = dryRun.DryRun = dryRun.Porcelain = dryRun.Verbose = true;
  dryRun.Stdout = &out;
  ASSERT_FALSE(repo_->FetchRemote(ctx_, "inmemory", dryRun));
  EXPECT_THAT(out.str(), AllOf(HasSubstr("  " + commit_ + " " + srcMain_ + " refs/heads/main\n"),
                               HasSubstr("+ " + commit_ + " " + parent_ + " refs/heads/rewritten\n"),
                               HasSubstr("- " + commit_ + " ")));
  EXPECT_EQ(resolve("refs/heads/main"), commit_);
  EXPECT_EQ(resolve("refs/heads/stale"), commit_);

  FetchOpts forced;
  forced.CommandOptions = remoteForThisRun(url, "refs/heads/*:refs/heads/*");
  forced.Force = forced.Prune = true;
  forced.Tags = FetchOptsTagsNone;
  ASSERT_FALSE(repo_->FetchRemote(ctx_, "inmemory", forced));
  EXPECT_EQ(resolve("refs/heads/main"), srcMain_);
  EXPECT_EQ(resolve("refs/heads/rewritten"), parent_);
  EXPECT_EQ(resolve("refs/heads/stale"), "");
  EXPECT_EQ(resolve("refs/tags/v1"), "");

  FetchOpts tags;
  tags.CommandOptions = remoteForThisRun(url, "refs/heads/*:refs/heads/*");
  tags.Tags = FetchOptsTagsAll;
  ASSERT_FALSE(repo_->FetchRemote(ctx_, "inmemory", tags));
  EXPECT_EQ(resolve("refs/tags/v1^{commit}"), tagged_);
}

TEST_P(FetchTest, FetchRemoteClassifiesFailures) {
  // Git's failure: its standard error joins the text unless the caller
  // takes it, and no status code of its own reaches the chain.
  FetchOpts opts;
  opts.CommandOptions = remoteForThisRun(daemon_->URL("missing.git"), "refs/heads/*:refs/heads/*");
  Error err = repo_->FetchRemote(ctx_, "inmemory", opts);
  ASSERT_TRUE(err);
  EXPECT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_THAT(err.Message(), AllOf(StartsWith("exit status 128, stderr: \"fatal: remote error: "),
                                   HasSubstr("missing.git")));
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);

  StringWriter errs;
  opts.Stderr = &errs;
  err = repo_->FetchRemote(ctx_, "inmemory", opts);
  EXPECT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_EQ(err.Message(), "exit status 128");
  EXPECT_THAT(errs.str(), HasSubstr("fatal: remote error: "));

  // Credentials in Git's standard error never reach the text.
  opts = FetchOpts();
  opts.CommandOptions = remoteForThisRun("git://user:secret@127.0.0.1:1/src.git", "refs/heads/*:refs/heads/*");
  err = repo_->FetchRemote(ctx_, "inmemory", opts);
  ASSERT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_THAT(err.Message(), AllOf(HasSubstr("[FILTERED]@127.0.0.1"), Not(HasSubstr("secret"))));

  // A command that cannot be built fails before Git runs, unchanged.
  opts = FetchOpts();
  opts.Tags = FetchOptsTags("not a flag");
  err = repo_->FetchRemote(ctx_, "origin", opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(As<FetchFailedError>(err), nullptr);
  EXPECT_TRUE(Is(err, gitcmd::ErrInvalidArg));
}

TEST_P(FetchTest, FetchRemoteRefusesBadNamesAndARequestsLocalURLs) {
  const std::string marker = dir_.Join("ran");
  const struct {
    std::string name;
    std::string url;  // for the remote "inmemory" of this run, when set
    std::string want;
  } cases[] = {
      {" \t", "", R"(invalid argument: "remoteName" is blank or empty)"},
      {"a b", "", R"(invalid remote name "a b")"},
      {"x.url=ext::sh", "", R"(invalid remote name "x.url=ext::sh")"},
      {"inmemory", "file://" + src_, R"(invalid remote URL: transport "file" is not allowed)"},
      {"inmemory", "ext::sh -c touch% " + marker, R"(invalid remote URL: transport "ext" is not allowed)"},
      {"inmemory", src_, "invalid remote URL: local paths are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    FetchOpts opts;
    if (!c.url.empty()) opts.CommandOptions = remoteForThisRun(c.url, "+refs/heads/*:refs/heads/*");
    Error err = repo_->FetchRemote(ctx_, c.name, opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(As<FetchFailedError>(err), nullptr);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
  EXPECT_TRUE(Is(repo_->FetchRemote(ctx_, "", FetchOpts()), gitcmd::ErrInvalidArg));
  EXPECT_EQ(resolve("refs/heads/main"), commit_);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// FetchInternal reaches the other server through the SSH transport
// program, here the stand-in that records what Git gives it and serves the
// source repository itself.
class FetchInternalTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    const std::string program = filepath::Join(cfg_.runtime_dir, "ostrel-ssh");
    ASSERT_EQ(::symlink(RECORDING_SSH, program.c_str()), 0);
    record_ = dir_.Join("ssh");
    remote_.set_storage_name("other");
    remote_.set_relative_path("src.git");
  }

  // A request whose storage information names the server of storage.
  Context request(const std::string& storage) {
    Context ctx = storages::InjectOstrelServers(ctx_, storage, "tcp://other.example:8075", "secret");
    ctx = featureflag::OutgoingCtxWithFeatureFlag(ctx, featureflag::BundleURI, true);
    return correlation::ContextWithCorrelation(storages::ContextWithVerifiedToken(metadata::OutgoingToIncoming(ctx)),
                                               "corr-1");
  }

  // Options under which the stand-in serves the source repository.
  FetchOpts serving() {
    FetchOpts opts;
    opts.Env = {"RECORD=" + record_, "SERVE_GIT=" + testhelper::GitPath(), "SERVE_REPOSITORY=" + src_};
    return opts;
  }

  std::string record_;
  ::ostrel::Repository remote_;
};

TEST_P(FetchInternalTest, FetchesThroughTheSSHTransport) {
  StringWriter out;
  FetchOpts opts = serving();
  opts.Porcelain = true;
  opts.Stdout = &out;
  opts.HideInternalRefs = true;
  ASSERT_FALSE(repo_->FetchInternal(request("other"), remote_, {"+refs/heads/*:refs/heads/*", tagged_}, opts));
  EXPECT_EQ(resolve("refs/heads/main"), srcMain_);
  EXPECT_EQ(resolve("refs/heads/rewritten"), parent_);
  EXPECT_EQ(resolve("refs/heads/stale"), commit_);
  EXPECT_EQ(resolve(tagged_ + "^{commit}"), tagged_);
  EXPECT_THAT(out.str(), IsEmpty());

  // Git runs the program with the placeholder host and its remote command.
  EXPECT_THAT(recorded(record_ + ".args"), ElementsAre(filepath::Join(cfg_.runtime_dir, "ostrel-ssh"), "upload-pack",
                                                       "ostrel", "git-upload-pack '/internal.git'"));
  const std::vector<std::string> env = recorded(record_ + ".env");
  EXPECT_THAT(env, Contains("OSTREL_PAYLOAD={\"repository\":{\"storageName\":\"other\",\"relativePath\":\"src.git\"},"
                            "\"gitConfigOptions\":[\"uploadpack.allowAnySHA1InWant=true\"],"
                            "\"gitProtocol\":\"version=2\"}"));
  EXPECT_THAT(env, Contains("OSTREL_ADDRESS=tcp://other.example:8075"));
  EXPECT_THAT(env, Contains("OSTREL_TOKEN=secret"));
  EXPECT_THAT(env, Contains("OSTREL_FEATUREFLAGS=bundle_uri:true"));
  EXPECT_THAT(env, Contains("CORRELATION_ID=corr-1"));
  EXPECT_THAT(env, Contains("GIT_SSH_VARIANT=simple"));
  EXPECT_THAT(env, Not(Contains(StartsWith("OSTREL_WD="))));
  // The fetch Git was given: its configuration, flags and arguments.
  const std::vector<std::string> fetch = recorded(record_ + ".git");
  EXPECT_THAT(fetch, AllOf(Contains("advice.fetchShowForcedUpdates=false"), Contains("fetch.hideRefs=refs/environments/"),
                           Contains("fetch.hideRefs=refs/tmp/"), Not(Contains(HasSubstr("followremotehead")))));
  const auto subcommand = std::find(fetch.begin(), fetch.end(), "fetch");
  ASSERT_NE(subcommand, fetch.end());
  EXPECT_THAT(std::vector<std::string>(subcommand, fetch.end()),
              ElementsAre("fetch", "--no-write-fetch-head", "--quiet", "--atomic", "--porcelain", "--end-of-options",
                          "ssh://ostrel/internal.git", "+refs/heads/*:refs/heads/*", tagged_));
}

TEST_P(FetchInternalTest, DisabledTransactionsRunNoHooks) {
  FetchOpts opts = serving();
  ASSERT_FALSE(repo_->FetchInternal(request("other"), remote_, {"refs/heads/main:refs/heads/main"}, opts));
  EXPECT_THAT(recorded(record_ + ".env"), Contains(StartsWith("OSTREL_HOOKS_PAYLOAD=")));
  EXPECT_THAT(recorded(record_ + ".git"), Contains(StartsWith("core.hooksPath=")));

  opts.DisableTransactions = true;
  ASSERT_FALSE(repo_->FetchInternal(request("other"), remote_, {"refs/heads/rewritten:refs/heads/copy"}, opts));
  EXPECT_EQ(resolve("refs/heads/copy"), parent_);
  EXPECT_THAT(recorded(record_ + ".env"), Not(Contains(StartsWith("OSTREL_HOOKS_PAYLOAD="))));
  const std::vector<std::string> fetch = recorded(record_ + ".git");
  EXPECT_THAT(fetch, Not(Contains(StartsWith("core.hooksPath="))));
  EXPECT_THAT(fetch, Not(Contains("--atomic")));
}

TEST_P(FetchInternalTest, Failures) {
  Error err = repo_->FetchInternal(request("other"), remote_, {}, serving());
  EXPECT_EQ(err.Message(), "fetch internal called without refspecs");
  EXPECT_EQ(As<FetchFailedError>(err), nullptr);

  // The transport's own refusal is a failed fetch, its code hidden; Git
  // never ran.
  err = repo_->FetchInternal(request("elsewhere"), remote_, {"refs/heads/main"}, serving());
  ASSERT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_EQ(err.Message(), R"(no storage info for "other")");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
  EXPECT_THAT(recorded(record_ + ".args"), IsEmpty());

  FetchOpts unserved;
  unserved.Env = {"RECORD=" + record_};
  err = repo_->FetchInternal(request("other"), remote_, {"refs/heads/main"}, unserved);
  ASSERT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_THAT(err.Message(), AllOf(StartsWith("exit status 128, stderr: "), HasSubstr("nothing to serve")));
  EXPECT_THAT(recorded(record_ + ".args"), Not(IsEmpty()));
  EXPECT_EQ(resolve("refs/heads/main"), commit_);
}

TEST_P(FetchTest, Push) {
  const std::string dst = filepath::Join(remotes_, "dst.git");
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), dst});
  const std::string url = daemon_->URL("dst.git");
  auto dstRef = [&](const std::string& name) {
    Result<std::string> out = testhelper::Run({testhelper::GitPath(), "-C", dst, "rev-parse", "--verify", "-q", name});
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };

  ASSERT_FALSE(repo_->Push(ctx_, url, {"refs/heads/main:refs/heads/main", "refs/heads/rewritten"}, {}));
  EXPECT_EQ(dstRef("refs/heads/main"), commit_);
  EXPECT_EQ(dstRef("refs/heads/rewritten"), commit_);

  // A push that is not a fast-forward needs force.
  Error err = repo_->Push(ctx_, url, {"refs/heads/main~1:refs/heads/main"}, {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), AllOf(StartsWith("git push: exit status 1, stderr: \""), HasSubstr("rejected")));
  EXPECT_EQ(dstRef("refs/heads/main"), commit_);
  ASSERT_FALSE(repo_->Push(ctx_, url, {"refs/heads/main~1:refs/heads/main"}, {.Force = true}));
  EXPECT_EQ(dstRef("refs/heads/main"), parent_);

  // A remote configured through the environment, and one reached through
  // the SSH command.
  ASSERT_FALSE(repo_->Push(ctx_, "mirror", {"refs/heads/stale"},
                           {.Config = {{"remote.mirror.url", url}}}));
  EXPECT_EQ(dstRef("refs/heads/stale"), commit_);
  const std::string record = dir_.Join("push-ssh");
  PushOptions viaSSH;
  viaSSH.SSHCommand = "RECORD=" + record + " SERVE_GIT=" + testhelper::GitPath() + " SERVE_REPOSITORY=" + dst + " " +
                      RECORDING_SSH;
  ASSERT_FALSE(repo_->Push(ctx_, "git@example.invalid:dst.git", {"refs/heads/main:refs/heads/ssh"}, viaSSH));
  EXPECT_EQ(dstRef("refs/heads/ssh"), commit_);
  EXPECT_THAT(recorded(record + ".args"), ElementsAre(RECORDING_SSH, "git@example.invalid", "git-receive-pack 'dst.git'"));

  // Credentials in Git's standard error never reach the text.
  err = repo_->Push(ctx_, "git://user:secret@127.0.0.1:1/dst.git", {"refs/heads/main"}, {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), AllOf(HasSubstr("[FILTERED]@127.0.0.1"), Not(HasSubstr("secret"))));

  // A push that Git never ran still ends with its (empty) standard error.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  err = repo_->Push(cancelled, url, {"refs/heads/main"}, {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), AllOf(StartsWith("git push: "), EndsWith(", stderr: \"\"")));
}

TEST_P(FetchTest, PushRefusals) {
  const std::string marker = dir_.Join("ran");
  const std::string dst = filepath::Join(remotes_, "dst.git");
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), dst});

  EXPECT_EQ(repo_->Push(ctx_, daemon_->URL("dst.git"), {}, {}).Message(),
            "refspecs to push must be explicitly specified");
  const struct {
    std::string remote;
    std::string configuredURL;  // remote.mirror.url, when set
    std::string want;
  } cases[] = {
      {"file://" + dst, "", R"(invalid remote URL: transport "file" is not allowed)"},
      {"ext::sh -c touch% " + marker, "", R"(invalid remote URL: transport "ext" is not allowed)"},
      {dst, "", "invalid remote URL: local paths are not allowed"},
      {"mirror", "ext::sh -c touch% " + marker, R"(invalid remote URL: transport "ext" is not allowed)"},
      {"mirror", "file://" + dst, R"(invalid remote URL: transport "file" is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.configuredURL);
    PushOptions opts;
    if (!c.configuredURL.empty()) opts.Config = {{"remote.mirror.url", c.configuredURL}};
    Error err = repo_->Push(ctx_, c.remote, {"refs/heads/main"}, opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_FALSE(testhelper::Run({testhelper::GitPath(), "-C", dst, "rev-parse", "--verify", "-q", "main"}).has_value());
}

// The working directory of the process for as long as it lives.
class workingDirectory {
 public:
  explicit workingDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~workingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A remote a request names reaches another machine or nothing: not a path
// that Git opens on this one (a relative one is a valid remote name), not
// through a URL rewrite of the run's configuration or of the repository's.
TEST_P(FetchTest, RemotesNeverReachThisMachine) {
  const std::string other = filepath::Join(storage_, "other.git");
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), other});
  git({"-C", path_, "push", "-q", other, "refs/heads/main:refs/heads/secret"});
  const std::string alias = "git://alias.invalid/other.git";
  const std::vector<config::GitConfig> rewrite = {{"url." + other + ".insteadOf", alias}};

  struct Operation {
    std::string name;
    std::function<Error(const std::string& remote, const std::vector<config::GitConfig>& config)> run;
  };
  const Operation operations[] = {
      {"ls-remote",
       [&](const std::string& remote, const std::vector<config::GitConfig>& config) {
         Result<std::vector<git::Reference>> refs = repo_->GetRemoteReferences(ctx_, remote, {WithConfig(config)});
         return refs ? Error() : refs.error();
       }},
      {"fetch",
       [&](const std::string& remote, const std::vector<config::GitConfig>& config) {
         // A URL is fetched as a request's remote is: through a remote
         // configured for this run.
         const bool url = remote.find("://") != std::string::npos;
         std::vector<config::GitConfig> pairs = config;
         if (url) pairs.push_back({"remote.inmemory.url", remote});
         FetchOpts opts;
         opts.CommandOptions = {gitcmd::WithConfigEnv(pairs)};
         return repo_->FetchRemote(ctx_, url ? "inmemory" : remote, std::move(opts));
       }},
      {"push",
       [&](const std::string& remote, const std::vector<config::GitConfig>& config) {
         return repo_->Push(ctx_, remote, {"refs/heads/main:refs/heads/pushed"}, {.Config = config});
       }},
  };
  const workingDirectory cwd(dir_.path());
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    // "storage/other.git" is a valid remote name, and a path from the
    // server's working directory.
    Error err = op.run("storage/other.git", {});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("transport 'file' not allowed"));

    for (const std::vector<config::GitConfig>& config :
         {rewrite, std::vector<config::GitConfig>{{"URL." + other + ".PushInsteadOf", alias}}}) {
      err = op.run(alias, config);
      ASSERT_TRUE(err);
      EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument) << err.Message();
      EXPECT_THAT(err.Message(), HasSubstr("it rewrites remote URLs"));
    }
  }

  git({"-C", path_, "config", "url." + other + ".insteadOf", alias});
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    Error err = op.run(alias, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(structerr::GRPCCode(err), codes::FailedPrecondition) << err.Message();
    EXPECT_EQ(err.Message(), "repository configuration rewrites remote URLs: \"url." + other + ".insteadof\"");
  }

  EXPECT_EQ(resolve("refs/heads/secret"), "");
  EXPECT_FALSE(testhelper::Run({testhelper::GitPath(), "-C", other, "rev-parse", "--verify", "-q", "pushed"}).has_value());
}

INSTANTIATE_TEST_SUITE_P(Formats, FetchTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);
INSTANTIATE_TEST_SUITE_P(Formats, FetchInternalTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
