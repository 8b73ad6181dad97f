/*
 * Applies command options in order to a fresh cmdCfg and compares the collected words and
 * environment entries, without starting Git. apply runs the options and render flattens the global
 * ones into the words they stand for on the command line. The helpers for pairs and allowed keys
 * are called directly. The internal fetch tests share a fixture whose context carries a server's
 * address and token as incoming call metadata. Lists are mostly compared whole and in order,
 * because the order of the options decides the order of the result.
 */
#include "internal/git/gitcmd/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "corvik/correlation/correlation.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Options never call the factory they are given.
class noFactory final : public CommandFactory {
 public:
  // Fills the factory parameter that a CmdOpt takes. New and NewWithoutRepo return an error, so an
  // option that tried to start a command through it would get no process.
  ExecutionEnvironment GetExecutionEnvironment(const Context&) const override { return {}; }
  Result<std::string> GitVersion(const Context&) const override { return std::unexpected(NewError("unused")); }
  std::string HooksPath(const Context&) const override { return ""; }
  Result<std::shared_ptr<command::Command>> New(const Context&, const storages::Repository&, Command,
                                                std::vector<CmdOpt>) const override {
    return std::unexpected(NewError("unused"));
  }
  Result<std::shared_ptr<command::Command>> NewWithoutRepo(const Context&, Command,
                                                           std::vector<CmdOpt>) const override {
    return std::unexpected(NewError("unused"));
  }
};

// Applies the options to the same cmdCfg, so a later one sees what earlier ones added. The first
// failure ends the loop, and the partly filled configuration is dropped.
Result<cmdCfg> apply(const Context& ctx, const config::Cfg& cfg, std::vector<CmdOpt> opts) {
  cmdCfg c;
  for (const CmdOpt& opt : opts) {
    if (Error err = opt(ctx, cfg, noFactory(), c)) return std::unexpected(err);
  }
  return c;
}

// Expects options that render without an error, since each result is dereferenced directly.
std::vector<std::string> render(const std::vector<GlobalOption>& globals) {
  std::vector<std::string> words;
  for (const GlobalOption& g : globals) {
    auto w = g.GlobalArgs();
    words.insert(words.end(), w->begin(), w->end());
  }
  return words;
}

TEST(ConfigPairsToGitEnvironmentTest, NumbersThePairs) {
  EXPECT_THAT(ConfigPairsToGitEnvironment({{"core.a", "b c"}, {"core.d", ""}}),
              ElementsAre("GIT_CONFIG_KEY_0=core.a", "GIT_CONFIG_VALUE_0=b c", "GIT_CONFIG_KEY_1=core.d",
                          "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"));
  EXPECT_THAT(ConfigPairsToGitEnvironment({}), ElementsAre("GIT_CONFIG_COUNT=0"));
}

TEST(ConvertConfigOptionsTest, SplitsAtTheFirstEqualsSign) {
  // Covers an equals sign inside the value, an empty value, and a three-part key whose capitals
  // must come back unchanged.
  auto pairs = ConvertConfigOptions({"uploadpack.allowFilter=c=d", "transfer.hideRefs=", "receive.fsck.missingEmail=ignore"});
  ASSERT_TRUE(pairs.has_value()) << pairs.error().Message();
  EXPECT_THAT(*pairs, ElementsAre(config::GitConfig{"uploadpack.allowFilter", "c=d"},
                                  config::GitConfig{"transfer.hideRefs", ""},
                                  config::GitConfig{"receive.fsck.missingEmail", "ignore"}));

  auto bad = ConvertConfigOptions({"transfer.hideRefs=x", "a.b"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cannot convert invalid config key: \"a.b\"");
}

TEST(ConvertConfigOptionsTest, RefusesKeysOutsideTheAllowList) {
  // The keys fail in different ways: two-part names that are not listed, three-part names outside
  // receive.fsck, both skip lists, and keys with no dot, an empty section or an empty name.
  // receive.other.denyDeletes shows that a listed name does not pass with a foreign middle part.
  for (const std::string key :
       {"core.sshCommand", "core.fsmonitor", "core.hooksPath", "uploadpack.packObjectsHook", "diff.x.textconv",
        "filter.lfs.smudge", "include.path", "includeIf.gitdir:/x.path", "credential.helper", "gpg.program",
        "core.alternateRefsCommand", "fsck.skipList", "receive.fsck.skipList", "receive.procReceiveRefs",
        "remote.origin.uploadpack", "alias.x", "uploadpack", ".allowfilter", "uploadpack.", "receive.other.denyDeletes"}) {
    SCOPED_TRACE(key);
    auto pairs = ConvertConfigOptions({"transfer.hideRefs=refs/x", key + "=value"});
    ASSERT_FALSE(pairs.has_value());
    EXPECT_EQ(pairs.error().Message(), "config key \"" + key + "\" is not allowed");
    EXPECT_EQ(structerr::GRPCCode(pairs.error()), codes::InvalidArgument);
  }
  // UploadPack.AllowAnySHA1InWant passes because it is lowered before the lookup, and
  // fsck.badTimezone passes as a severity without being listed.
  for (const std::string key : {"UploadPack.AllowAnySHA1InWant", "receive.maxInputSize", "fsck.badTimezone",
                                "transfer.fsckObjects", "uploadpack.hideRefs"}) {
    EXPECT_TRUE(AllowedClientConfigKey(key)) << key;
  }
}

TEST(OptionsTest, AccumulateInOrder) {
  config::Cfg cfg;
  cfg.runtime_dir = "/run/ostrel";
  // Each kind of setting goes to its own list and keeps its relative order there: the flag lands
  // between the words of WithConfig and WithOstrelGPG, and B=2 follows the whole numbered block.
  auto c = apply(Context(), cfg,
                 {WithConfig({{"a.b", "1"}, {"c.d", "2"}}), WithGlobalOption({Flag{"--no-replace-objects"}}),
                  WithOstrelGPG(), WithEnv({"A=1"}), WithConfigEnv({{"e.f", "3"}}), WithEnv({"B=2"}),
                  WithSetupStdout(), WithDir("/tmp")});
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(render(c->globals), ElementsAre("-c", "a.b=1", "-c", "c.d=2", "--no-replace-objects", "-c",
                                              "gpg.program=/run/ostrel/ostrel-gpg"));
  EXPECT_THAT(c->env, ElementsAre("A=1", "GIT_CONFIG_KEY_0=e.f", "GIT_CONFIG_VALUE_0=3", "GIT_CONFIG_COUNT=1", "B=2"));
  EXPECT_EQ(c->commandOpts.size(), 2u);
  EXPECT_FALSE(c->hooksConfigured);
}

TEST(RemoteURLCheckTest, RefusesARequestsLocalAndCommandTransports) {
  const config::Cfg cfg;
  // Good URLs, and keys that name no remote URL, pass; only the network
  // transports may run.
  auto good = apply(Context(), cfg,
                    {WithConfig({{"remote.origin.url", "https://example.com/r.git"}}),
                     WithConfigEnv({{"remote.inmemory.fetch", "+refs/*:refs/*"},
                                    {"remote.inmemory.URL", "git@example.com:r.git"},
                                    {"http.extraHeader", "/srv/not-a-url"}}),
                     WithEnv({"GIT_CONFIG_VALUE_9=/srv/unpaired"}), WithRemoteURLCheck()});
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  // The caller's pair comes first and the protocol overrides last. Pairs given through
  // WithConfigEnv are checked but stay in the environment, so they are not among these words.
  EXPECT_THAT(render(good->globals),
              ElementsAre("-c", "remote.origin.url=https://example.com/r.git", "-c", "protocol.allow=never", "-c",
                          "protocol.file.allow=never", "-c", "protocol.ext.allow=never", "-c",
                          "protocol.http.allow=always", "-c", "protocol.https.allow=always", "-c",
                          "protocol.ssh.allow=always", "-c", "protocol.git.allow=always"));

  // URL rewrites, however configured.
  for (std::vector<CmdOpt> opts : std::vector<std::vector<CmdOpt>>{
           {WithConfig({{"url./srv/r.git.insteadOf", "https://example.com/r.git"}})},
           {WithConfigEnv({{"remote.x.url", "https://example.com/r.git"}, {"URL./srv/.PushInsteadOf", "https://"}})}}) {
    // The check goes last because it examines only what earlier options have added.
    opts.push_back(WithRemoteURLCheck());
    auto c = apply(Context(), cfg, opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Message(), ::testing::EndsWith("is not allowed: it rewrites remote URLs"));
    EXPECT_EQ(structerr::GRPCCode(c.error()), codes::InvalidArgument);
  }

  // The first three groups hold a file URL, an ext command under a capitalised push URL key of the
  // remote "a.b", and a local path. In the last group both options use index 0, so two keys meet
  // two values and remote.y.url is paired with ext::sh as well as with the good URL.
  const std::vector<std::vector<CmdOpt>> refused = {
      {WithConfigEnv({{"remote.inmemory.fetch", "+refs/*:refs/*"}, {"remote.inmemory.url", "file:///srv/r.git"}})},
      {WithConfigEnv({{"Remote.a.b.PushURL", "ext::sh -c id"}})},
      {WithConfig({{"remote.x.url", "/srv/r.git"}})},
      // Two options numbering their pairs from 0: both values are checked.
      {WithConfigEnv({{"remote.x.url", "https://example.com/r.git"}}),
       WithConfigEnv({{"remote.y.url", "ext::sh"}})},
  };
  for (std::vector<CmdOpt> opts : refused) {
    opts.push_back(WithRemoteURLCheck());
    auto c = apply(Context(), cfg, opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Message(), ::testing::StartsWith("invalid remote URL: "));
    EXPECT_EQ(structerr::GRPCCode(c.error()), codes::InvalidArgument);
  }
}

// Prepares a request for storage "other" before each test, with one SSL variable unset and one set
// to cover both results of getenv. The storage and address a test gives withServers then decide
// whether the option succeeds.
class InternalFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.runtime_dir = "/run/ostrel";
    request_.mutable_repository()->set_storage_name("other");
    request_.mutable_repository()->set_relative_path("a.git");
    request_.add_git_config_options("uploadpack.allowAnySHA1InWant=true");
    request_.set_git_protocol("version=2");
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", "/etc/ssl/cert.pem", 1);
  }

  Context withServers(const std::string& storage, const std::string& address) {
    // The server entry is written as outgoing metadata and then turned into incoming metadata, the
    // side on which a called server reads it.
    const Context ctx = storages::InjectOstrelServers(Context(), storage, address, "secret");
    return correlation::ContextWithCorrelation(storages::ContextWithVerifiedToken(metadata::OutgoingToIncoming(ctx)),
                                               "corr-1");
  }

  config::Cfg cfg_;
  ::ostrel::SSHUploadPackWithSidechannelRequest request_;
};

TEST_F(InternalFetchTest, HandsTheSSHTransportItsVariables) {
  auto c = apply(withServers("other", "unix:/other.sock"), cfg_, {WithInternalFetchWithSidechannel(request_)});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The whole environment is compared in order, so an added, missing or moved variable fails the
  // test. The context has no feature flags and SSL_CERT_DIR is unset, yet both variables are still
  // present with empty values.
  EXPECT_THAT(c->env,
              ElementsAre("OSTREL_PAYLOAD={\"repository\":{\"storageName\":\"other\",\"relativePath\":\"a.git\"},"
                          "\"gitConfigOptions\":[\"uploadpack.allowAnySHA1InWant=true\"],\"gitProtocol\":\"version=2\"}",
                          "GIT_SSH_COMMAND=/run/ostrel/ostrel-ssh upload-pack", "OSTREL_ADDRESS=unix:/other.sock",
                          "OSTREL_TOKEN=secret", "OSTREL_FEATUREFLAGS=", "CORRELATION_ID=corr-1",
                          "GIT_SSH_VARIANT=simple", "SSL_CERT_DIR=", "SSL_CERT_FILE=/etc/ssl/cert.pem"));

  // Git runs the command through the shell: a blank in the path stays in it.
  cfg_.runtime_dir = "/run/ostrel dir";
  // Only the program's path is quoted; upload-pack stays a separate word for the shell.
  c = apply(withServers("other", "unix:/other.sock"), cfg_, {WithInternalFetchWithSidechannel(request_)});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_THAT(c->env, Contains("GIT_SSH_COMMAND='/run/ostrel dir/ostrel-ssh' upload-pack"));
}

TEST_F(InternalFetchTest, Failures) {
  // The context lists only "elsewhere" while the request names "other", so the lookup finds no
  // entry.
  auto missing = apply(withServers("elsewhere", "unix:/x.sock"), cfg_, {WithInternalFetchWithSidechannel(request_)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no storage info for \"other\"");
  EXPECT_EQ(structerr::GRPCCode(missing.error()), codes::InvalidArgument);

  // Here the storage is found, and the later address check fails.
  auto empty = apply(withServers("other", ""), cfg_, {WithInternalFetchWithSidechannel(request_)});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty Ostrel address");

  // A bare context has no server metadata, so extraction fails before the lookup, with Internal
  // instead of InvalidArgument.
  auto none = apply(Context(), cfg_, {WithInternalFetchWithSidechannel(request_)});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), ::testing::StartsWith("extracting Ostrel servers: "));
  EXPECT_EQ(structerr::GRPCCode(none.error()), codes::Internal);
}

}  // namespace
}  // namespace ostrel::gitcmd
