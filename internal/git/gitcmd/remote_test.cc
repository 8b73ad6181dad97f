#include "internal/git/gitcmd/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/os.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::gitcmd {
namespace {

TEST(ValidateRemoteURLTest, AllowsNetworkTransportsOnly) {
  for (const char* url : {
           "https://example.com/group/repo.git",
           "http://user:secret@example.com:8080/repo.git",
           "ssh://git@example.com:2222/repo.git",
           "ssh://[2001:db8::1]/repo.git",
           "git://127.0.0.1:9418/repo.git",
           "git@example.com:group/repo.git",
           "example.com:repo.git",
           "[example.com:22]:repo.git",
           "git@[2001:db8::1]:repo.git",
           "file:repo.git",  // scp-like: the host "file"
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ValidateRemoteURL(url)) << ValidateRemoteURL(url).Message();
  }

  const struct {
    std::string url;
    std::string want;
  } refused[] = {
      {"", "invalid remote URL: empty"},
      {"file:///srv/repo.git", R"(invalid remote URL: transport "file" is not allowed)"},
      {"ext::sh -c touch% /tmp/pwned", R"(invalid remote URL: transport "ext" is not allowed)"},
      {"fd::17", R"(invalid remote URL: transport "fd" is not allowed)"},
      {"host::path", R"(invalid remote URL: transport "host" is not allowed)"},
      {"HTTPS://example.com/repo.git", R"(invalid remote URL: transport "HTTPS" is not allowed)"},
      {"git+ssh://example.com/repo.git", R"(invalid remote URL: transport "git+ssh" is not allowed)"},
      {"foo://example.com/repo.git", R"(invalid remote URL: transport "foo" is not allowed)"},
      {"/srv/repo.git", "invalid remote URL: local paths are not allowed"},
      {"../repo.git", "invalid remote URL: local paths are not allowed"},
      {"repo.git", "invalid remote URL: local paths are not allowed"},
      {"./a:b", "invalid remote URL: local paths are not allowed"},
      {"-oProxyCommand=x:repo.git", R"(invalid remote URL: host must not start with "-")"},
      {"user@-oProxyCommand=x:repo.git", R"(invalid remote URL: host must not start with "-")"},
      {"ssh://-oProxyCommand=x/repo.git", R"(invalid remote URL: host must not start with "-")"},
      {"https://user:secret@/repo.git", "invalid remote URL: missing host"},
      {":repo.git", "invalid remote URL: missing host"},
      {"[::1:repo.git", "invalid remote URL: malformed host"},
      {"https://example.com/a\nb", "invalid remote URL: control characters are not allowed"},
      {"https://example.com/\x7f", "invalid remote URL: control characters are not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    Error err = ValidateRemoteURL(c.url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
}

TEST(ValidateRemoteNameTest, FollowsGitsRules) {
  for (const char* name : {"origin", "inmemory", "mirror-1a2b", "a/b", "my_remote.x"}) {
    EXPECT_FALSE(ValidateRemoteName(name)) << name;
  }
  for (const char* name : {"", "a b", "a..b", ".hidden", "a.lock", "a:b", "a/", "/a", "a//b", "a@{1}", "x\ny"}) {
    SCOPED_TRACE(name);
    Error err = ValidateRemoteName(name);
    ASSERT_TRUE(err);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
  // A URL given where a name belongs is no name; its credentials stay out
  // of the text.
  EXPECT_EQ(ValidateRemoteName("https://user:secret@example.com/x").Message(),
            R"(invalid remote name "https://[FILTERED]@example.com/x")");
}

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
      {"https://[2001:db8::7]/repo.git", "192.0.2.1", "https://[2001:db8::7]/repo.git", "2001:db8::7:443:192.0.2.1"},
      {"https://user:secret@example.com/repo.git", "192.0.2.1", "https://user:secret@example.com/repo.git",
       "example.com:443:192.0.2.1"},
      // SSH URLs keep user, port, path and query.
      {"ssh://git@example.com:2222/group/repo.git", "192.0.2.1", "ssh://git@192.0.2.1:2222/group/repo.git", ""},
      {"ssh://example.com/repo.git", "192.0.2.1", "ssh://192.0.2.1/repo.git", ""},
      {"ssh://git@example.com/r%20x.git?a=b", "192.0.2.1", "ssh://git@192.0.2.1/r%20x.git?a=b", ""},
      {"ssh://git@[2001:db8::7]:22/repo.git", "2001:db8::1", "ssh://git@[2001:db8::1]:22/repo.git", ""},
      {"ssh://git@example.com", "192.0.2.1", "ssh://git@192.0.2.1", ""},
      // So do git:// URLs: Git's native transport reads no curl option.
      {"git://example.com/repo.git", "192.0.2.1", "git://192.0.2.1/repo.git", ""},
      {"git://example.com:9419/~user/repo.git", "2001:db8::1", "git://[2001:db8::1]:9419/~user/repo.git", ""},
      {"git://[2001:db8::7]/repo.git", "192.0.2.1", "git://192.0.2.1/repo.git", ""},
      // scp-like: the user is what precedes the host's "@".
      {"git@example.com:group/repo.git", "192.0.2.1", "git@192.0.2.1:group/repo.git", ""},
      {"example.com:group/repo.git", "192.0.2.1", "192.0.2.1:group/repo.git", ""},
      {"example.com:group/user@host.git", "192.0.2.1", "192.0.2.1:group/user@host.git", ""},
      {"git@example.com:a@b:c.git", "192.0.2.1", "git@192.0.2.1:a@b:c.git", ""},
      {"git@example.com:repo.git", "2001:db8::1", "git@[2001:db8::1]:repo.git", ""},
      // A bracketed host ends at its "]": the colons inside are no separator,
      // the address stays in brackets and a port after the host's name stays.
      {"git@[2001:db8::7]:group/repo.git", "192.0.2.1", "git@[192.0.2.1]:group/repo.git", ""},
      {"[example.com]:repo.git", "2001:db8::1", "[2001:db8::1]:repo.git", ""},
      {"git@[example.com:2222]:repo.git", "192.0.2.1", "git@[192.0.2.1:2222]:repo.git", ""},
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
      {"https://example.com/repo.git", std::string("192.0.2.1\0.5", 12),
       "resolved address has invalid IPv4/IPv6 address"},
      {"/srv/repos/repo.git", "192.0.2.1", "invalid protocol/URL encountered: /srv/repos/repo.git"},
      {"./repo:with-colon", "192.0.2.1", "SSH URLs with '/' before colon are unsupported"},
      {"[example.com]repo.git", "192.0.2.1", "invalid protocol/URL encountered: [example.com]repo.git"},
      // Git would read an IPv6 address and a port in brackets as one address.
      {"git@[example.com:2222]:repo.git", "2001:db8::1",
       "SSH URLs with a port cannot be rewritten to an IPv6 address"},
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

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The words the shell makes of an SSH command line, with "ssh" itself.
std::vector<std::string> ShellWords(const std::string& command) {
  EXPECT_TRUE(command.starts_with("ssh"));
  auto out = testhelper::Run({"/bin/sh", "-c", "printf '%s\\n' " + command});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::vector<std::string> words;
  const std::string text = out.value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    words.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return words;
}

TEST(BuildSSHInvocationTest, NothingGiven) {
  auto got = BuildSSHInvocation(Context(), log::Logger(), "", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "ssh");
  got->second();
}

TEST(BuildSSHInvocationTest, FilesForTheOwnerAloneAndQuotedPaths) {
  testhelper::TempDir root;
  // A temporary directory whose path the shell would split or unquote.
  const std::string tmp = root.Mkdir("it's a tmp $dir");
  testhelper::ScopedEnv tmpdir("TMPDIR", tmp);
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string hosts = "example.com ssh-ed25519 AAAA\n";

  const struct {
    std::string key;
    std::string hosts;
  } cases[] = {{key, hosts}, {"", hosts}, {key, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.empty() ? "hosts only" : c.hosts.empty() ? "key only" : "both");
    auto got = BuildSSHInvocation(Context(), log::Logger(), c.key, c.hosts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto entries = os::ReadDirNames(tmp);
    ASSERT_EQ(entries->size(), 1u);
    const std::string dir = tmp + "/" + entries->at(0);
    EXPECT_TRUE(entries->at(0).starts_with("ostrel-ssh-invocation"));
    EXPECT_EQ(Mode(dir), 0700u);

    std::vector<std::string> want{"ssh"};
    if (!c.key.empty()) {
      want.push_back("-oIdentitiesOnly=yes");
      want.push_back("-oIdentityFile=" + dir + "/ssh-key");
      EXPECT_EQ(testhelper::ReadFile(dir + "/ssh-key"), c.key);
      EXPECT_EQ(Mode(dir + "/ssh-key"), 0400u);
    }
    if (!c.hosts.empty()) {
      want.push_back("-oStrictHostKeyChecking=yes");
      want.push_back("-oCheckHostIP=no");
      want.push_back("-oUserKnownHostsFile=" + dir + "/known-hosts");
      EXPECT_EQ(testhelper::ReadFile(dir + "/known-hosts"), c.hosts);
      EXPECT_EQ(Mode(dir + "/known-hosts"), 0400u);
    }
    EXPECT_EQ(ShellWords(got->first), want);
    EXPECT_THAT(*os::ReadDirNames(dir), ::testing::SizeIs(want.size() == 6 ? 2u : 1u));

    got->second();
    EXPECT_THAT(*os::ReadDirNames(tmp), ::testing::IsEmpty());
  }
}

TEST(BuildSSHInvocationTest, Failures) {
  testhelper::TempDir root;
  {
    testhelper::ScopedEnv tmpdir("TMPDIR", root.Join("missing"));
    auto got = BuildSSHInvocation(Context(), log::Logger(), "key", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("create temporary directory: ")) << got.error().Message();
  }

  // A clean-up that cannot remove the directory says so in the log.
  const std::string tmp = root.Mkdir("tmp");
  testhelper::ScopedEnv tmpdir("TMPDIR", tmp);
  auto logs = testhelper::LogCapture::New();
  auto got = BuildSSHInvocation(Context(), logs->Logger(), "key", "hosts");
  ASSERT_TRUE(got.has_value());
  auto entries = os::ReadDirNames(tmp);
  const std::string dir = tmp + "/" + entries->at(0);
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  {
    testhelper::EnforceFilePermissions enforce;
    got->second();
  }
  auto records = logs->WithMessage("failed to remove tmp directory with ssh key/config");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  got->second();
  EXPECT_THAT(*os::ReadDirNames(tmp), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ostrel::gitcmd
