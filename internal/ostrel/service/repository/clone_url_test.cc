#include "internal/ostrel/service/repository/clone_url.h"

#include <gtest/gtest.h>

namespace ostrel::service::repository {
namespace {

TEST(SplitCloneURLTest, Cases) {
  const struct {
    std::string raw;
    std::string url;
    std::optional<std::string> credentials;
  } cases[] = {
      {"https://example.com/group/repo.git", "https://example.com/group/repo.git", std::nullopt},
      {"https://jane:s3cr%40t@example.com:8443/r.git", "https://example.com:8443/r.git", "jane:s3cr@t"},
      {"https://jane@example.com/r.git", "https://example.com/r.git", "jane"},
      {"https://jane:@example.com/r.git", "https://example.com/r.git", "jane:"},
      {"http://a@b@example.com/r.git?x=@#@", "http://example.com/r.git?x=@#@", "a@b"},
      {"http://example.com/user@host/r.git", "http://example.com/user@host/r.git", std::nullopt},
      {"git://jane@[::1]:9418/r.git", "git://[::1]:9418/r.git", "jane"},
      {"ssh://git@example.com/r.git", "ssh://example.com/r.git", "git"},
  };
  for (const auto& tc : cases) {
    Result<CloneURL> got = SplitCloneURL(tc.raw);
    ASSERT_TRUE(got.has_value()) << tc.raw << ": " << got.error().Message();
    EXPECT_EQ(got->url, tc.url) << tc.raw;
    EXPECT_EQ(got->credentials, tc.credentials) << tc.raw;
  }
  // Neither an scp-like location nor a bad escape parses.
  for (const char* raw : {"git@example.com:group/repo.git", "https://jane:%zz@example.com/r.git"}) {
    EXPECT_FALSE(SplitCloneURL(raw).has_value()) << raw;
  }
}

}  // namespace
}  // namespace ostrel::service::repository
