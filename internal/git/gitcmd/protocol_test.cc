#include "internal/git/gitcmd/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/options.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"
#include "smarthttp.pb.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GitProtocolEnvTest, ExactVersionsOnly) {
  const Context ctx = requestinfohandler::ContextWithRequestInfo(
      Context(), std::make_shared<requestinfohandler::RequestInfo>("/ostrel.SmartHTTPService/PostUploadPackWithSidechannel"));
  const struct {
    std::string protocol;
    std::vector<std::string> env;
    std::string label;
  } cases[] = {
      {"", {}, "v0"},
      {"version=1", {"GIT_PROTOCOL=version=1"}, "v1"},
      {"version=2", {"GIT_PROTOCOL=version=2"}, "v2"},
      {"version=3", {}, "invalid"},
      {"Version=2", {}, "invalid"},
      {"version=2\nx", {}, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::map<std::string, std::string> labels{{"grpc_service", "ostrel.SmartHTTPService"},
                                                    {"grpc_method", "PostUploadPackWithSidechannel"},
                                                    {"git_protocol", c.label}};
    const double before = testhelper::MetricValue("ostrel_git_protocol_requests_total", labels);
    auto logs = testhelper::LogCapture::New();
    ::ostrel::PostUploadPackWithSidechannelRequest req;
    req.set_git_protocol(c.protocol);
    EXPECT_EQ(gitProtocolEnv(ctx, logs->Logger(), req), c.env);
    EXPECT_EQ(testhelper::MetricValue("ostrel_git_protocol_requests_total", labels), before + 1);
    auto warnings = logs->WithMessage("invalid git protocol requested");
    if (c.label == "invalid") {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["level"], "warning");
      EXPECT_EQ(warnings[0]["git_protocol"], c.protocol);
    } else {
      EXPECT_THAT(logs->Records(), IsEmpty());
    }
  }
}

TEST(GitProtocolEnvTest, OutsideAnRPC) {
  EXPECT_EQ(methodFromContext(Context()), std::make_pair(std::string(), std::string()));
  const std::map<std::string, std::string> labels{{"grpc_service", ""}, {"grpc_method", ""}, {"git_protocol", "v2"}};
  const double before = testhelper::MetricValue("ostrel_git_protocol_requests_total", labels);
  EXPECT_THAT(gitProtocolEnv(Context(), log::Logger(), "version=2"), ElementsAre("GIT_PROTOCOL=version=2"));
  EXPECT_EQ(testhelper::MetricValue("ostrel_git_protocol_requests_total", labels), before + 1);
}

TEST(WithGitProtocolTest, GitSpeaksTheVersionAsked) {
  testhelper::TempDir dir;
  const std::string repo_path = dir.Join("storage/repo.git");
  ASSERT_FALSE(testhelper::InitBareRepo(repo_path));
  config::Cfg cfg;
  cfg.storage = {{"default", dir.Join("storage")}};
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"));
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("repo.git");
  gitcmdtest::Repository repo(*factory, message, repo_path);

  auto [ctx, cancel] = WithCancel(Context());
  for (const char* protocol : {"version=2", "version=3", ""}) {
    SCOPED_TRACE(protocol);
    ::ostrel::PostUploadPackWithSidechannelRequest req;
    req.set_git_protocol(protocol);
    StringWriter out;
    Error err = repo.ExecAndWait(ctx, {.Name = "upload-pack", .Flags = {Flag{"--advertise-refs"}}, .Args = {repo_path}},
                                 {WithGitProtocol(log::Logger(), req), WithStdout(out)});
    ASSERT_FALSE(err) << err.Message();
    if (std::string_view(protocol) == "version=2") {
      EXPECT_TRUE(out.str().starts_with("000eversion 2\n")) << out.str();
    } else {
      // Version 0: the capabilities ride on the first (here, the only) reference line.
      EXPECT_NE(out.str().find(" capabilities^{}"), std::string::npos) << out.str();
    }
  }
  cancel();
}

}  // namespace
}  // namespace ostrel::gitcmd
