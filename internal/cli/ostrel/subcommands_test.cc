// The operator subcommands, run as the real `ostrel` executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/cli/common/commontest/stub.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/wendex/wendextest/fake.h"

// Runs the built executable as a child process and checks its exit status, standard output and
// standard error. The fixtures write a TOML configuration into a temporary directory and pass its
// path, or its text on standard input, to the command. For the commands that call a server, a stub
// inside the test process listens on the configured socket and records what arrives, and the tests
// read that record after the child has ended. Directories the commands use for temporary files are
// placed inside the test's own, so leftovers can be seen.
extern char** environ;

namespace ostrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A status of -1 means that no exit status was obtained, so it matches none of the statuses the
// tests expect.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  std::vector<std::string> env;  // added to the test's own
  std::string dir;               // working directory
};

// One run of the executable to its end.
Finished Ostrel(std::vector<std::string> args, RunOptions opts = {}) {
  // The path of the executable becomes the first argument, so callers list only what follows the
  // program name.
  args.insert(args.begin(), OSTREL_BINARY);
  exec::Cmd cmd(Context::Background(), std::move(args));
  for (char** e = environ; *e != nullptr; ++e) {
    // The tests choose the Git build through the configuration alone.
    if (!std::string_view(*e).starts_with("OSTREL_TESTING_GIT_BINARY=")) cmd.Env.emplace_back(*e);
  }
  // Added after the inherited variables, which are copied first.
  for (std::string& e : opts.env) cmd.Env.push_back(std::move(e));
  cmd.Dir = opts.dir;
  StringReader in(opts.stdin_data);
  StringWriter out, err;
  cmd.Stdin = &in;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  // EXPECT is used because a fatal ASSERT needs a function returning void. A failed start is
  // therefore recorded and the code goes on, which is why the state is checked for null below.
  Error run = cmd.Start();
  EXPECT_FALSE(run) << run.Message();
  (void)cmd.Wait();
  return {cmd.State() ? cmd.State()->ExitCode() : -1, out.str(), err.str()};
}

class SubcommandTest : public ::testing::Test {
 protected:
  // Both paths must exist before Config is called, since it writes them into the text.
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    secret_file_ = dir_.Write("wendex_secret", "s3cret");
  }

  // A configuration that both validations accept, with extra appended.
  std::string Config(std::string_view extra = "", std::string_view storages = "") {
    // The place of each insertion matters in TOML. extra comes before the first [[storage]], so
    // its leading keys are top-level and a table such as [auth] may end it. storages comes after
    // the default storage, so it can hold further [[storage]] entries. socket_ is read at call
    // time, so a test can change it first.
    return Sprintf(R"(socket_path = "%s"
bin_dir = "%s"
%s
[[storage]]
name = "default"
path = "%s"
%s
[wendex]
url = "http://127.0.0.1:1"
secret_file = "%s"
)",
                   socket_, OSTREL_BIN_DIR, extra, storage_, storages, secret_file_);
  }
  // The file name is fixed, so a test has one such configuration at a time. Returns the path for
  // the -c flag.
  std::string WriteConfig(std::string_view extra = "", std::string_view storages = "") {
    return dir_.Write("config.toml", Config(extra, storages));
  }

  // Declared first because the other paths, including those in derived fixtures, are created
  // inside it.
  testhelper::TempDir dir_;
  std::string storage_, secret_file_;
  // A path for commands that do not connect; ServerSubcommandTest replaces it with the stub's
  // socket.
  std::string socket_ = "/nonexistent/ostrel.socket";
};

// --- check

class CheckSubcommandTest : public SubcommandTest {
 protected:
  // A configuration for the platform at url, with the runtime directories
  // in the test's directory.
  std::string CheckConfig(const std::string& url) {
    return dir_.Write("check.toml", Sprintf(R"(socket_path = "/s"
bin_dir = "%s"
runtime_dir = "%s"
[[storage]]
name = "default"
path = "%s"
[wendex]
url = "%s"
secret = "platform-secret"
)",
                                            OSTREL_BIN_DIR, runtime_, storage_, url));
  }
  // The base class is complete before this initializer runs, so dir_ can be used here. The tests
  // list this directory afterwards to see that the unpacked executables are gone.
  std::string runtime_ = dir_.Mkdir("run");
};

TEST_F(CheckSubcommandTest, ReportsThePlatform) {
  wendextest::FakeAPI api;
  // Each value in this answer reappears in the expected output below, so a field that is mixed up
  // or lost shows.
  api.Set("/api/v1/internal/check",
          {200, "application/json",
           R"({"wendex_version":"17.2.0","wendex_revision":"f00ba4","api_version":"v4","redis":true})"});
  const Finished f = Ostrel({"check", CheckConfig(api.URL())});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out,
            "Checking Wendex API access: OK\nWendex version: 17.2.0\nWendex revision: f00ba4\nWendex Api version: "
            "v4\nRedis reachable for Wendex: true\nOK\n");
  EXPECT_EQ(f.err, "");
  const auto got = api.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The header carries a token whose first part is base64 of a JSON object: the characters {"
  // encode to text starting with "ey". The rest varies, so only the start is compared.
  EXPECT_THAT(got[0].headers.at("tarnlink-api-request"), StartsWith("ey"));
  EXPECT_THAT(*os::ReadDirNames(runtime_), IsEmpty());
}

TEST_F(CheckSubcommandTest, UnreachablePlatformFails) {
  // No socket is ever created at this path, so the connection itself fails. The verdict goes to
  // standard output and the cause to standard error.
  const Finished f = Ostrel({"check", CheckConfig("http+unix://" + dir_.Join("nobody.sock"))});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "Checking Wendex API access: FAILED\n");
  EXPECT_THAT(f.err, HasSubstr("HTTP GET to Wendex endpoint /check failed: Internal API unreachable"));
  // The runtime directory must be removed on the failure path too.
  EXPECT_THAT(*os::ReadDirNames(runtime_), IsEmpty());
}

TEST_F(CheckSubcommandTest, NeedsExactlyOnePath) {
  // Covers no argument, one too many, and a single empty one, which counts as missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, {"check", "a.toml", "b.toml"}, {"check", ""}}) {
    const Finished f = Ostrel(args);
    EXPECT_EQ(f.status, 2) << args.size();
    EXPECT_THAT(f.out, HasSubstr("ostrel check <ostrel_config_file>"));
    EXPECT_EQ(f.err, "error: invalid argument(s)\n");
  }
}

TEST_F(CheckSubcommandTest, ConfigurationFailuresComeFirst) {
  const std::string missing = dir_.Join("missing.toml");
  const Finished f = Ostrel({"check", missing});
  EXPECT_EQ(f.status, 1);
  // Empty output shows that loading comes before the "Checking" line is printed.
  EXPECT_EQ(f.out, "");
  // The error is inside a log record that escapes quotes, so the expected text holds a backslash
  // before each quote.
  EXPECT_THAT(f.err, HasSubstr(Sprintf("loading configuration \\\"%s\\\": open %s", missing, missing)));
}

// --- configuration validate

TEST_F(SubcommandTest, ValidateAcceptsAGoodConfiguration) {
  // The text goes in on standard input, so no configuration file is written.
  const Finished f = Ostrel({"configuration", "validate"}, {.stdin_data = Config()});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");
}

TEST_F(SubcommandTest, ValidatePrintsEveryProblem) {
  // Two faults in one storage entry, an empty name and a path that does not exist, show that
  // validation continues after the first problem. The "[0]" in each key is the entry's position in
  // the list.
  const Finished f = Ostrel({"configuration", "validate"},
                         {.stdin_data = Sprintf(R"(socket_path = "/s"
bin_dir = "%s"
[[storage]]
name = ""
path = "%s/missing"
[wendex]
url = "http://127.0.0.1:1"
secret_file = "%s"
)",
                                                OSTREL_BIN_DIR, storage_, secret_file_)});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, Sprintf(R"({
  "errors": [
    {
      "key": [
        "storage",
        "[0]",
        "name"
      ],
      "message": "not set"
    },
    {
      "key": [
        "storage",
        "[0]",
        "path"
      ],
      "message": "doesn't exist: \"%s/missing\""
    }
  ]
}
)",
                           storage_));
  EXPECT_EQ(f.err, "");
}

TEST_F(SubcommandTest, ValidateReportsATomlErrorWithItsPlace) {
  // The third line holds "bin_dir = ", which is 10 characters, so the line feed found in place of
  // a value is at column 11. A parse error belongs to no setting, so its entry has no "key".
  const Finished f = Ostrel({"configuration", "validate"}, {.stdin_data = "socket_path = \"/s\"\n\nbin_dir = \n"});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, R"({
  "errors": [
    {
      "message": "line 3 column 11: toml: Error while parsing key-value pair: expected value, saw '\\n'"
    }
  ]
}
)");
  EXPECT_EQ(f.err, "");
}

TEST_F(SubcommandTest, ValidateReportsOtherLoadFailuresAsText) {
  // /bin/false exits with 1, which makes loading fail without a TOML or validation problem. That
  // gives status 1 and no JSON.
  const Finished f = Ostrel({"configuration", "validate"}, {.stdin_data = "config_command = \"/bin/false\"\n"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  // Plain text with unescaped quotes and no final line feed, unlike the log records of other
  // commands.
  EXPECT_EQ(f.err, "processing input data: running config command: exit status 1, stderr: \"\"");
}

// --- git

class GitSubcommandTest : public SubcommandTest {
 protected:
  // Runs `ostrel git` with the temporary directory inside the test's own.
  Finished Git(std::vector<std::string> args, std::string dir = "") {
    // The "--" ends ostrel's own flags, so that a Git flag such as the -c of the alias test below
    // reaches Git.
    args.insert(args.begin(), {"git", "-c", WriteConfig(), "--"});
    // Without a dir the command runs in the test's directory, which is not a repository. TMPDIR
    // makes the unpacked builds land in tmp_, where the tests look for leftovers.
    return Ostrel(std::move(args), {.env = {"TMPDIR=" + tmp_}, .dir = dir.empty() ? dir_.path() : dir});
  }
  std::string tmp_ = dir_.Mkdir("tmp");
};

TEST_F(GitSubcommandTest, RunsThePackedGitAndRemovesItsDirectory) {
  const Finished f = Git({"version"});
  EXPECT_EQ(f.status, 0) << f.err;
  // The expected text comes from running the "prev" build directly, so the test holds no version
  // number that would need updating.
  auto want = testhelper::Run({testhelper::GitBuildDir("prev") + "/bin/git", "version"});
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(f.out, *want);
  EXPECT_THAT(*os::ReadDirNames(tmp_), IsEmpty());
}

TEST_F(GitSubcommandTest, EndsWithGitsStatus) {
  Finished f = Git({"rev-parse", "--git-dir"});
  // Git ends with 128 on a fatal error, and ostrel must pass that on unchanged.
  EXPECT_EQ(f.status, 128);
  EXPECT_THAT(f.err, HasSubstr("not a git repository"));
  EXPECT_THAT(*os::ReadDirNames(tmp_), IsEmpty());

  // An alias whose shell kills Git, its parent: no status, so 255.
  f = Git({"-c", "alias.die=!kill -9 $PPID", "die"});
  EXPECT_EQ(f.status, 255) << f.err;
  EXPECT_THAT(*os::ReadDirNames(tmp_), IsEmpty());
}

TEST_F(GitSubcommandTest, AutomaticMaintenanceIsOff) {
  // The repository's own settings differ from 0, so a printed "0" can only come from the values
  // ostrel gives Git, which must win over the repository's file.
  const std::string repo = dir_.Mkdir("repo.git");
  ASSERT_FALSE(testhelper::InitBareRepo(repo));
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", repo, "config", "gc.auto", "100"}));
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", repo, "config", "maintenance.auto", "true"}));

  for (const char* key : {"gc.auto", "maintenance.auto"}) {
    const Finished f = Git({"config", "--get", key}, repo);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "0\n") << key;
  }
}

// --- hooks set and bundle-uri

class ServerSubcommandTest : public SubcommandTest {
 protected:
  // stub_ is a member, so it is already constructed when this body runs, and socket_ is set before
  // any test writes a configuration.
  ServerSubcommandTest() { socket_ = stub_.socketPath(); }

  // The token in a file, as the server reads it (without the line feed).
  std::string TokenConfig() {
    // The added line feed must be stripped by the command, or the stub would see a different
    // token.
    const std::string token_file = dir_.Write("token", std::string(kSecret) + "\n");
    EXPECT_EQ(::chmod(token_file.c_str(), 0600), 0);
    // listen_addr stands before [auth] because a key after that header would belong to the table.
    // The address is not the stub's, so a call arrives only if socket_path is preferred.
    return Sprintf("listen_addr = \"127.0.0.1:1\"\n[auth]\ntoken_file = \"%s\"\n", token_file);
  }

  static constexpr std::string_view kSecret = "the-token";
  commontest::StubServer stub_{std::string(kSecret)};
};

TEST_F(ServerSubcommandTest, HooksSetStreamsTheArchiveWithTheConfiguredToken) {
  // 300000 bytes need three chunks: two of 131072 and one of 37856. With the leading repository
  // message that makes the four messages expected below. Since 7 is odd, the fill runs through all
  // 256 byte values, zero bytes included.
  std::string archive(300000, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7);

  const Finished f =
      Ostrel({"hooks", "set", "--repository", "@hashed/ab/cd.git", "-c", WriteConfig(TokenConfig())}, {.stdin_data = archive});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");

  const auto got = stub_.received();
  ASSERT_EQ(got.hooks.size(), 4u);
  // No --storage was given, so the only configured storage is chosen.
  EXPECT_EQ(got.hooks[0].repository().storage_name(), "default");
  EXPECT_EQ(got.hooks[0].repository().relative_path(), "@hashed/ab/cd.git");
  EXPECT_EQ(got.hooks[0].data(), "");
  std::string sent;
  // Starts at 1 because message 0 names the repository and carries no data.
  for (size_t i = 1; i < got.hooks.size(); ++i) {
    EXPECT_FALSE(got.hooks[i].has_repository());
    sent += got.hooks[i].data();
  }
  EXPECT_EQ(got.hooks[1].data().size(), 131072u);
  EXPECT_EQ(sent, archive);
  ASSERT_THAT(got.authorization, ElementsAre(StartsWith("Bearer v2.")));
}

TEST_F(ServerSubcommandTest, HooksSetSendsAnEmptyArchiveLikeAnyOther) {
  // A tar archive without entries is only zero blocks. The 10240 bytes fit in one chunk, so two
  // messages arrive, and the zeros must not be taken for the end of input.
  const std::string empty_tar(10240, '\0');
  const Finished f = Ostrel({"hooks", "set", "--storage", "default", "--repository", "r.git", "-c",
                          WriteConfig(TokenConfig())},
                         {.stdin_data = empty_tar});
  EXPECT_EQ(f.status, 0) << f.err;
  const auto got = stub_.received();
  ASSERT_EQ(got.hooks.size(), 2u);
  EXPECT_EQ(got.hooks[1].data(), empty_tar);
}

TEST_F(ServerSubcommandTest, HooksSetReportsTheServersRefusal) {
  // The stub's error appears under the "closing" prefix, since the client learns of it when it
  // closes the stream.
  stub_.hooksError = status::Errorf(codes::InvalidArgument, "extracting hooks: bad archive");
  const Finished f = Ostrel({"hooks", "set", "--repository", "r.git", "-c", WriteConfig(TokenConfig())},
                         {.stdin_data = "not a tar"});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("closing hooks archive stream: rpc error: code = InvalidArgument desc = extracting "
                               "hooks: bad archive"));
}

TEST_F(ServerSubcommandTest, AWrongTokenIsRefused) {
  const Finished f = Ostrel({"bundle-uri", "--repository", "r.git", "-c",
                          WriteConfig("[auth]\ntoken = \"not-the-token\"\n")});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("code = PermissionDenied"));
}

TEST_F(ServerSubcommandTest, WithoutATokenNoCredentialsAreSent) {
  // This stub is built without a secret. socket_ must change before WriteConfig is called, as the
  // path is copied into the file at that moment.
  commontest::StubServer open_stub;
  socket_ = open_stub.socketPath();
  const Finished f = Ostrel({"bundle-uri", "--repository", "r.git", "-c", WriteConfig()});
  EXPECT_EQ(f.status, 0) << f.err;
  // One call arrived and its authorization value was empty; an empty list would mean that no call
  // was made.
  EXPECT_THAT(open_stub.received().authorization, ElementsAre(""));
}

TEST_F(ServerSubcommandTest, SeveralStoragesNeedStorageNamed) {
  const std::string config = WriteConfig(TokenConfig(), Sprintf("[[storage]]\nname = \"other\"\npath = \"%s\"\n",
                                                                dir_.Mkdir("other")));
  for (const char* command : {"hooks set", "bundle-uri"}) {
    // Comparing through string_view compares the characters; two const char pointers would compare
    // addresses.
    std::vector<std::string> args = command == std::string_view("hooks set")
                                        ? std::vector<std::string>{"hooks", "set"}
                                        : std::vector<std::string>{"bundle-uri"};
    args.insert(args.end(), {"--repository", "r.git", "-c", config});
    const Finished f = Ostrel(args);
    EXPECT_EQ(f.status, 1) << command;
    EXPECT_THAT(f.err, HasSubstr("multiple storages configured: use --storage to target storage explicitly"));
  }
  // The storage is settled before any call is made, so neither refusal reaches the stub.
  EXPECT_THAT(stub_.received().authorization, IsEmpty());

  // The same configuration works once a storage is named. This run also uses the "=" form of the
  // flags.
  const Finished f = Ostrel({"bundle-uri", "--storage=other", "--repository=r.git", "--config=" + config});
  EXPECT_EQ(f.status, 0) << f.err;
  const auto got = stub_.received();
  ASSERT_EQ(got.bundles.size(), 1u);
  EXPECT_EQ(got.bundles[0].repository().storage_name(), "other");
  EXPECT_EQ(got.bundles[0].repository().relative_path(), "r.git");
}

TEST_F(ServerSubcommandTest, BundleURIReportsTheServersRefusal) {
  stub_.bundleError = status::Errorf(codes::FailedPrecondition, "no bundle-URI sink configured");
  const Finished f = Ostrel({"bundle-uri", "--repository", "r.git", "-c", WriteConfig(TokenConfig())});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_THAT(f.err, HasSubstr("rpc error: code = FailedPrecondition desc = no bundle-URI sink configured"));
}

// --- pool

ScanPoolMetadataResponse Member(std::string path, std::string pool) {
  // Whether a member is the upstream is not part of a scan result; the command works it out from
  // the stub's upstreams answer.
  ScanPoolMetadataResponse r;
  r.set_relative_path(std::move(path));
  r.set_pool_disk_path(std::move(pool));
  return r;
}

// The third storage's directory does not exist: the server would refuse
// the configuration, but pool uses it as it decodes.
TEST_F(ServerSubcommandTest, PoolRecordsEveryStorageAndFailsForOneThatFailed) {
  const std::string other = dir_.Mkdir("other"), third = dir_.Join("third");
  const std::string config = WriteConfig(
      TokenConfig(),
      Sprintf("[[storage]]\nname = \"other\"\npath = \"%s\"\n[[storage]]\nname = \"third\"\npath = \"%s\"\n", other,
              third));
  // Two members share p.git and one uses q.git, which gives three members but two distinct pools.
  stub_.scan["default"] = {Member("fork.git", "@pools/p.git"), Member("origin.git", "@pools/p.git"),
                           Member("lone.git", "@pools/q.git")};
  stub_.scanErrors["other"] = status::Errorf(codes::Internal, "walk failed");
  // Names the upstream of p.git only. So origin.git is marked true, fork.git in the same pool
  // false, and lone.git false because its pool has no answer.
  stub_.upstreams = {{"@pools/p.git", "origin.git"}};

  const Finished f = Ostrel({"pool", "--config", config});
  EXPECT_EQ(f.status, 1);
  // A failed storage prints its error here and the scan moves on to the third, so the failure
  // shows in the final status without hiding later results.
  EXPECT_EQ(f.out, Sprintf(R"(
=== Scanning storage: default (%s) ===
found 3 pool members
pool member: fork.git -> @pools/p.git [isUpstream: false]
pool member: origin.git -> @pools/p.git [isUpstream: true]
pool member: lone.git -> @pools/q.git [isUpstream: false]

=== Scanning storage: other (%s) ===
ERROR: scan pool metadata: receive: rpc error: code = Internal desc = walk failed

=== Scanning storage: third (%s) ===
found 0 pool members
)",
                           storage_, other, third));
  EXPECT_THAT(f.err, HasSubstr("storage \\\"other\\\": scan pool metadata in other"));

  const auto got = stub_.received();
  // A single request lists each pool once, although p.git has two members. The storages with an
  // error or no members cause no request.
  ASSERT_EQ(got.upstreamRequests.size(), 1u);
  EXPECT_THAT(got.upstreamRequests[0].pool_disk_paths(), ElementsAre("@pools/p.git", "@pools/q.git"));
  // The records keep the scan's order, so index 0 is fork.git and index 1 is origin.git.
  ASSERT_EQ(got.stored.size(), 3u);
  for (const auto& s : got.stored) EXPECT_EQ(s.storage_name(), "default");
  EXPECT_EQ(got.stored[1].relative_path(), "origin.git");
  EXPECT_TRUE(got.stored[1].is_upstream());
  EXPECT_FALSE(got.stored[0].is_upstream());
  EXPECT_EQ(got.scans.size(), 3u);
  for (const std::string& a : got.authorization) EXPECT_THAT(a, StartsWith("Bearer v2."));
}

TEST_F(ServerSubcommandTest, PoolFailsWhenStoringFails) {
  stub_.scan["default"] = {Member("fork.git", "@pools/p.git")};
  // The scan succeeds and only storing fails, which must still give status 1. The "close" in the
  // message shows that the refusal is read when the store stream is closed.
  stub_.storeError = status::Errorf(codes::FailedPrecondition, "pool metadata store not configured");
  const Finished f = Ostrel({"pool", "-c", WriteConfig(TokenConfig())});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("store pool metadata: store pool metadata: close: rpc error: code = "
                               "FailedPrecondition desc = pool metadata store not configured"));
}

TEST_F(ServerSubcommandTest, PoolRefusesPositionalArguments) {
  // The configuration is valid, so the extra argument alone causes the refusal. Help goes to
  // standard output, and the empty authorization list shows that no call was made.
  const Finished f = Ostrel({"pool", "--config", WriteConfig(TokenConfig()), "extra"});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.out, HasSubstr("ostrel pool - scan and record object pool state"));
  EXPECT_EQ(f.err, "unexpected positional arguments\n");
  EXPECT_THAT(stub_.received().authorization, IsEmpty());
}

}  // namespace
}  // namespace ostrel::cli
