// The remote repository queries through the service's client, against
// repositories behind `git daemon` and an HTTP service that records what
// reaches it.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "internal/base/net.h"
#include "internal/ostrel/service/remote/server.h"
#include "internal/ostrel/service/remote/service_test.h"
#include "internal/testhelper/http.h"

namespace ostrel::remote {
namespace {

// A port of the loopback on which nothing listens any more.
int closedPort() {
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  const std::string addr = (*listener)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// The port of a URL of the loopback, "git://127.0.0.1:<port>/...".
std::string portOf(const std::string& url) {
  const size_t start = std::string("git://127.0.0.1:").size();
  return url.substr(start, url.find('/', start) - start);
}

TEST_P(RemoteServiceTest, FindRemoteRepository) {
  const std::string repo = initRepo(filepath::Join(remotes_, "repo.git"));
  git({"-C", repo, "update-ref", "refs/heads/main", commit(repo, "first")});
  initRepo(filepath::Join(remotes_, "empty.git"));
  const std::string url = daemon_->URL("repo.git");
  const std::string port = portOf(url);

  struct Case {
    std::string name;
    std::string remote;
    std::string resolvedAddress;
    bool exists = false;
    codes::Code code = codes::OK;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repository", url, "", true},
      {"host pinned to the loopback", "git://remote.example.test:" + port + "/repo.git", "127.0.0.1", true},
      {"no HEAD", daemon_->URL("empty.git"), "", false},
      {"no repository", daemon_->URL("missing.git"), "", false},
      {"closed port", Sprintf("git://127.0.0.1:%d/repo.git", closedPort()), "", false},
      {"empty", "", "", false, codes::InvalidArgument, "empty remote can't be checked."},
      {"local path", repo, "", false, codes::InvalidArgument},
      {"file URL", "file://" + repo, "", false, codes::InvalidArgument},
      {"ext transport", "ext::sh -c touch% " + dir_.Join("ran"), "", false, codes::InvalidArgument},
      {"invalid address", url, "not-an-address", false, codes::InvalidArgument},
  };
  for (const Case& c : cases) {
    FindRemoteRepositoryRequest request;
    request.set_remote(c.remote);
    request.set_storage_name("default");
    request.set_resolved_address(c.resolvedAddress);
    Result<FindRemoteRepositoryResponse> response = client_->FindRemoteRepository(ctx_, request);
    if (!answered(response, c.code, c.message, c.name)) continue;
    EXPECT_EQ(response->exists(), c.exists) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ran")));
  // The URL reached Git through its environment alone.
  for (const std::string& record : loggedCommands()) EXPECT_EQ(record.find("remote.example.test"), std::string::npos);
}

// Over HTTP the host keeps its name (the request says which host it is
// for) while Git connects to the pinned address.
TEST_P(RemoteServiceTest, FindRemoteRepositoryPinnedOverHTTP) {
  testhelper::RecordingHTTPServer http;
  http.status = 404;
  const std::string port = http.Address().substr(http.Address().rfind(':') + 1);
  FindRemoteRepositoryRequest request;
  request.set_remote("http://remote.example.test:" + port + "/repo.git");
  request.set_storage_name("default");
  request.set_resolved_address("127.0.0.1");
  Result<FindRemoteRepositoryResponse> response = client_->FindRemoteRepository(ctx_, request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_FALSE(response->exists());

  const auto received = http.Wait(1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].path, "/repo.git/info/refs");
  EXPECT_EQ(received[0].headers.at("host"), "remote.example.test:" + port);
}

TEST_P(RemoteServiceTest, FindRemoteRootRef) {
  ::ostrel::Repository local;
  createRepo("local.git", local);

  const std::string named = initRepo(filepath::Join(remotes_, "named.git"));
  const std::string first = commit(named, "first");
  git({"-C", named, "update-ref", "refs/heads/main", first});
  git({"-C", named, "update-ref", "refs/heads/feature/x", commit(named, "second", {first})});
  git({"-C", named, "symbolic-ref", "HEAD", "refs/heads/feature/x"});
  // A detached HEAD that no branch points to: Git cannot name its branch.
  const std::string detached = initRepo(filepath::Join(remotes_, "detached.git"));
  const std::string base = commit(detached, "base");
  git({"-C", detached, "update-ref", "refs/heads/main", base});
  git({"-C", detached, "update-ref", "--no-deref", "HEAD", commit(detached, "loose", {base})});

  const std::string url = daemon_->URL("named.git");
  const std::string port = portOf(url);
  struct Case {
    std::string name;
    std::string url;
    std::string resolvedAddress;
    bool noRepository = false;
    std::string ref;
    codes::Code code = codes::OK;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HEAD's branch", url, "", false, "feature/x"},
      {"host pinned to the loopback", "git://remote.example.test:" + port + "/named.git", "127.0.0.1", false,
       "feature/x"},
      {"unknown HEAD", daemon_->URL("detached.git"), "", false, "", codes::NotFound, "no remote HEAD found"},
      {"no repository there", daemon_->URL("missing.git"), "", false, "", codes::Internal},
      {"missing URL", "", "", false, "", codes::InvalidArgument, "missing remote URL"},
      {"no repository", url, "", true, "", codes::InvalidArgument},
      {"local path", named, "", false, "", codes::InvalidArgument},
      {"file URL", "file://" + named, "", false, "", codes::InvalidArgument},
      {"ext transport", "ext::sh -c touch% " + dir_.Join("ran"), "", false, "", codes::InvalidArgument},
      {"invalid address", url, "not-an-address", false, "", codes::InvalidArgument},
  };
  for (const Case& c : cases) {
    FindRemoteRootRefRequest request;
    if (!c.noRepository) *request.mutable_repository() = local;
    request.set_remote_url(c.url);
    request.set_resolved_address(c.resolvedAddress);
    Result<FindRemoteRootRefResponse> response = client_->FindRemoteRootRef(ctx_, request);
    if (!answered(response, c.code, c.message, c.name)) continue;
    EXPECT_EQ(response->ref(), c.ref) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ran")));
  // The remote existed for the one command alone.
  Result<std::string> conf = os::ReadFile(filepath::Join(storage_, "local.git/config"));
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ(conf->find("inmemory"), std::string::npos);
}

// The header is keyed by the URL as the client sent it, and reaches the
// pinned host; neither it nor the URL's password is logged or in the error.
TEST_P(RemoteServiceTest, FindRemoteRootRefAuthorizationOverPinnedHTTP) {
  ::ostrel::Repository local;
  createRepo("local.git", local);
  testhelper::RecordingHTTPServer http;
  http.status = 404;
  const std::string port = http.Address().substr(http.Address().rfind(':') + 1);

  FindRemoteRootRefRequest request;
  *request.mutable_repository() = local;
  request.set_remote_url("http://jane:pw-s3cr3t@remote.example.test:" + port + "/repo.git");
  request.set_resolved_address("127.0.0.1");
  request.set_http_authorization_header("Bearer s3cr3t-t0ken");
  Result<FindRemoteRootRefResponse> response = client_->FindRemoteRootRef(ctx_, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(codeOf(response.error()), codes::Internal) << response.error().Message();

  const auto received = http.Wait(1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].path, "/repo.git/info/refs");
  EXPECT_EQ(received[0].headers.at("host"), "remote.example.test:" + port);
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer s3cr3t-t0ken");

  EXPECT_EQ(response.error().Message().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(response.error().Message().find("pw-s3cr3t"), std::string::npos);
  EXPECT_FALSE(loggedCommands().empty());
  EXPECT_EQ(logs_->Text().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs_->Text().find("pw-s3cr3t"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, RemoteServiceTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         paramName);

}  // namespace
}  // namespace ostrel::remote
