#include "internal/ostrel/config/url.h"

#include <gtest/gtest.h>

namespace ostrel::config {
namespace {

TEST(CheckURLTest, Cases) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"", ""},
      {"https://wendex.example.com", ""},
      {"http://localhost:8080/api/v4?x=1#frag", ""},
      {"http+unix://%2Fvar%2Frun%2Fwendex.socket", ""},
      {"http://[::1]:80/", ""},
      {"s3://bucket/prefix?region=eu-west-1", ""},
      {"gs://bucket", ""},
      {"file:///srv/backups", ""},
      {"relative/path", ""},
      {"mailto:ops@example.com", ""},
      {"://example.com", "parse \"://example.com\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://example.com:port", "parse \"http://example.com:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://exa mple.com", "parse \"http://exa mple.com\": invalid character \" \" in host name"},
      {"http://example.com/%zz", "parse \"http://example.com/%zz\": invalid URL escape \"%zz\""},
      {"http://example.com/%4", "parse \"http://example.com/%4\": invalid URL escape \"%4\""},
      {"http://example.com/\n", "parse \"http://example.com/\\n\": invalid control character in URL"},
      // User information never reaches the message.
      {"https://user:hunter2@example.com:bad/",
       "parse \"https://[FILTERED]@example.com:bad/\": invalid port \":bad\" after host"},
  };
  for (const auto& c : cases) {
    const Error err = CheckURL(c.url);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.url;
  }
}

}  // namespace
}  // namespace ostrel::config
