#include "internal/wendex/wendex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testhelper/fs.h"
#include "internal/version/version.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::wendex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<HTTPClient> Client(const std::string& url, const std::string& secret_file = "") {
  config::Wendex cfg{.url = url, .secret_file = secret_file, .secret = secret_file.empty() ? "s" : ""};
  auto client = NewHTTPClient(log::Logger(), cfg, config::TLS{}, prometheus::Config{});
  EXPECT_TRUE(client) << client.error().Message();
  return client ? *client : nullptr;
}

uint64_t CheckObservations(const HTTPClient& client) {
  for (const auto& family : client.Collect()) {
    for (const auto& metric : family.metric) {
      if (metric.label.size() == 1 && metric.label[0].value == "check") return metric.histogram.sample_count;
    }
  }
  return 0;
}

TEST(CheckTest, DecodesThePlatformsAnswer) {
  wendextest::FakeAPI api;
  api.Set("/api/v1/internal/check",
          {200, "application/json",
           R"({"wendex_version":"17.1","wendex_revision":"abc","api_version":"v4","redis":true,"extra":1})"});
  testhelper::TempDir dir;
  auto client = Client(api.URL(), dir.Write("secret", "from-file"));
  auto info = client->Check(Context::Background());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "17.1");
  EXPECT_EQ(info->Revision, "abc");
  EXPECT_EQ(info->APIVersion, "v4");
  EXPECT_TRUE(info->RedisReachable);
  EXPECT_EQ(CheckObservations(*client), 1u);
  const auto got = api.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].headers.at("user-agent"), "ostrel/" + version::GetVersionString());
}

TEST(CheckTest, Failures) {
  wendextest::FakeAPI api;
  auto client = Client(api.URL());
  const struct {
    wendextest::Answer answer;
    std::string want;
  } cases[] = {
      {{500, "application/json", R"({"message":"boom"})"}, "HTTP GET to Wendex endpoint /check failed: boom"},
      {{204, "application/json", ""}, "Check HTTP request failed with status: 204"},
      {{200, "text/html", "<html>"}, "failed to decode response from /check endpoint: "},
      {{200, "application/json", R"({"redis":"yes"})"}, "failed to decode response from /check endpoint: "},
  };
  for (const auto& c : cases) {
    api.Set("/api/v1/internal/check", c.answer);
    auto info = client->Check(Context::Background());
    ASSERT_FALSE(info) << c.want;
    EXPECT_THAT(info.error().Message(), StartsWith(c.want));
  }

  testhelper::TempDir dir;
  auto unreachable = Client("http+unix://" + dir.Join("nobody.sock"));
  auto info = unreachable->Check(Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "HTTP GET to Wendex endpoint /check failed: Internal API unreachable");
  EXPECT_EQ(CheckObservations(*unreachable), 1u);
}

TEST(CheckTest, Construction) {
  testhelper::TempDir dir;
  auto decoded = Client("http+unix://" + dir.Join("a%2Fb.sock"));
  EXPECT_TRUE(decoded);

  auto bad = NewHTTPClient(log::Logger(), config::Wendex{.url = "http://x/%zz", .secret = "s"}, config::TLS{},
                           prometheus::Config{});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("%zz"));

  auto no_secret = NewHTTPClient(log::Logger(), config::Wendex{.url = "http://x", .secret_file = dir.Join("none")},
                                 config::TLS{}, prometheus::Config{});
  ASSERT_FALSE(no_secret);
  EXPECT_THAT(no_secret.error().Message(), StartsWith("reading secret file: "));

  auto bad_cert = NewHTTPClient(log::Logger(), config::Wendex{.url = "https://x", .secret = "s"},
                                config::TLS{.certificate_path = dir.Join("none.pem"), .key_path = dir.Join("none.key")},
                                prometheus::Config{});
  ASSERT_FALSE(bad_cert);
  EXPECT_THAT(bad_cert.error().Message(), StartsWith("getting certificate: "));

  auto bad_prefix = NewHTTPClient(log::Logger(), config::Wendex{.url = "ftp://x", .secret = "s"}, config::TLS{},
                                  prometheus::Config{});
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().Message(), "building new HTTP client for Wendex API: unknown Wendex URL prefix");
}

TEST(CheckTest, TheStubClientConnectsNowhere) {
  auto info = stubClient().Check(Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "stub client does not connect to internal API");
}

}  // namespace
}  // namespace ostrel::wendex
