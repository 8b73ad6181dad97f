#include "internal/git/gitcmd/remote.h"

#include <gtest/gtest.h>

namespace ostrel::gitcmd {
namespace {

TEST(GetURLAndResolveConfigTest, Rewrites) {
  const struct {
    std::string url;
    std::string address;
    std::string want_url;
    std::string want_resolve;  // the http.curloptResolve value, "" for none
  } cases[] = {
      {"https://example.com/group/repo.git", "192.0.2.1", "https://example.com/group/repo.git",
       "example.com:443:192.0.2.1"},
      {"http://example.com:8080/repo.git", "192.0.2.1", "http://example.com:8080/repo.git",
       "example.com:8080:192.0.2.1"},
      {"http://example.com/repo.git", "2001:db8::1", "http://example.com/repo.git", "example.com:80:2001:db8::1"},
      {"git://example.com/repo.git", "192.0.2.1", "git://example.com/repo.git", "example.com:9418:192.0.2.1"},
      {"https://[2001:db8::7]/repo.git", "192.0.2.1", "https://[2001:db8::7]/repo.git", "2001:db8::7:443:192.0.2.1"},
      {"https://user:secret@example.com/repo.git", "192.0.2.1", "https://user:secret@example.com/repo.git",
       "example.com:443:192.0.2.1"},
      // SSH URLs keep user, port, path and query.
      {"ssh://git@example.com:2222/group/repo.git", "192.0.2.1", "ssh://git@192.0.2.1:2222/group/repo.git", ""},
      {"ssh://example.com/repo.git", "192.0.2.1", "ssh://192.0.2.1/repo.git", ""},
      {"ssh://git@example.com/r%20x.git?a=b", "192.0.2.1", "ssh://git@192.0.2.1/r%20x.git?a=b", ""},
      {"ssh://git@[2001:db8::7]:22/repo.git", "2001:db8::1", "ssh://git@[2001:db8::1]:22/repo.git", ""},
      {"ssh://git@example.com", "192.0.2.1", "ssh://git@192.0.2.1", ""},
      // scp-like: the user is what precedes the host's "@".
      {"git@example.com:group/repo.git", "192.0.2.1", "git@192.0.2.1:group/repo.git", ""},
      {"example.com:group/repo.git", "192.0.2.1", "192.0.2.1:group/repo.git", ""},
      {"example.com:group/user@host.git", "192.0.2.1", "192.0.2.1:group/user@host.git", ""},
      {"git@example.com:a@b:c.git", "192.0.2.1", "git@192.0.2.1:a@b:c.git", ""},
      {"git@example.com:repo.git", "2001:db8::1", "git@[2001:db8::1]:repo.git", ""},
      // Scheme prefixes are compared as written.
      {"HTTPS://example.com/repo.git", "192.0.2.1", "192.0.2.1://example.com/repo.git", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = GetURLAndResolveConfig(c.url, c.address);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto& [url, entries] = *got;
    EXPECT_EQ(url, c.want_url);
    if (c.want_resolve.empty()) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].key, "http.curloptResolve");
      EXPECT_EQ(entries[0].value, c.want_resolve);
    }
  }
}

TEST(GetURLAndResolveConfigTest, Errors) {
  const struct {
    std::string url;
    std::string address;
    std::string err;
  } cases[] = {
      {"", "192.0.2.1", "URL is empty"},
      {"", "", "URL is empty"},
      {"https://example.com/repo.git", "", "resolved address is empty"},
      {"https://example.com/repo.git", "example.com", "resolved address has invalid IPv4/IPv6 address"},
      {"not a url at all", "example.com", "resolved address has invalid IPv4/IPv6 address"},
      {"https://example.com/repo.git", "192.0.2.01", "resolved address has invalid IPv4/IPv6 address"},
      {"https://example.com/repo.git", "fe80::1%eth0", "resolved address has invalid IPv4/IPv6 address"},
      {"https://example.com/repo.git", "[2001:db8::1]", "resolved address has invalid IPv4/IPv6 address"},
      {"/srv/repos/repo.git", "192.0.2.1", "invalid protocol/URL encountered: /srv/repos/repo.git"},
      {"./repo:with-colon", "192.0.2.1", "SSH URLs with '/' before colon are unsupported"},
      {"https://example.com:port/repo.git", "192.0.2.1",
       R"(couldn't parse remoteURL: parse "https://example.com:port/repo.git": invalid port ":port" after host)"},
      {"ssh://exa mple.com/repo.git", "192.0.2.1",
       R"(couldn't parse remoteURL: parse "ssh://exa mple.com/repo.git": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = GetURLAndResolveConfig(c.url, c.address);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace ostrel::gitcmd
