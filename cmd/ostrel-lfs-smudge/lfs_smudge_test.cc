// Runs the built ostrel-lfs-smudge as Git does, against a stand-in of the
// platform's internal API: fed the long-running protocol or one file
// directly, and as the filter of a real `git clone`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "cmd/ostrel-lfs-smudge/lfs_smudge.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/smudge/smudge.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/program.h"
#include "internal/testhelper/git.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::lfssmudge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kEmptyOid[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Outcome = testhelper::ProgramRun;

// Runs the filter with env and in on its standard input (or, with
// stdinPath, that file); its log goes to descriptor 3.
Outcome RunFilter(std::vector<std::string> env, const std::string& in, const std::string& stdinPath = "") {
  return testhelper::RunProgram(
      OSTREL_LFS_SMUDGE_BIN, {.env = std::move(env), .in = in, .stdinPath = stdinPath, .logLevel = "debug"});
}

std::string Pkt(std::string_view payload) { return Sprintf("%04x", static_cast<int64_t>(payload.size() + 4)) + std::string(payload); }
constexpr char kFlush[] = "0000";

// The client's greeting and capabilities, and the server's answer to them.
const std::string kHandshake = Pkt("git-filter-client\n") + Pkt("version=2\n") + kFlush + Pkt("capability=clean\n") +
                               Pkt("capability=smudge\n") + kFlush;
const std::string kHandshakeAnswer =
    Pkt("git-filter-server\n") + Pkt("version=2\n") + kFlush + Pkt("capability=smudge\n") + kFlush;

// One smudge command for path with content, in packets as Git sends them.
std::string Command(std::string_view path, std::string_view content) {
  std::string s = Pkt("command=smudge\n") + Pkt("pathname=" + std::string(path) + "\n") + kFlush;
  for (size_t i = 0; i < content.size(); i += 65516) s += Pkt(content.substr(i, 65516));
  return s + kFlush;
}

// The answer of a smudged file: its content in packets of at most 65516.
std::string Success(std::string_view content) {
  std::string s = Pkt("status=success\n") + kFlush;
  for (size_t i = 0; i < content.size(); i += 65516) s += Pkt(content.substr(i, 65516));
  return s + kFlush + kFlush;
}

std::string Pointer(const std::string& oid, int64_t size) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize " + std::to_string(size) + "\n";
}

class LFSSmudgeTest : public ::testing::Test {
 protected:
  // The configuration for the fake platform and driver.
  std::string ConfigEntry(smudge::DriverType driver) const {
    smudge::Config cfg;
    cfg.WxRepository = "group/project 1";
    cfg.Wendex.url = api_.URL();
    cfg.Wendex.secret = "the-secret";
    cfg.TLS.min_version = config::TLSVersion();
    cfg.Driver = driver;
    return *cfg.Environment();
  }
  static std::string Target(const std::string& oid) { return "/api/v1/internal/lfs?oid=" + oid + "&wx_repository=group%2Fproject+1"; }

  wendextest::FakeAPI api_;
};

TEST_F(LFSSmudgeTest, LongRunningProtocolAnswersEveryFile) {
  const std::string found(64, 'a'), missing(64, 'b'), noContent(64, 'c'), emptyBody(64, 'd');
  api_.Set(Target(found), {.status = 200, .content_type = "application/octet-stream", .body = "the object\n"});
  api_.Set(Target(noContent), {.status = 204, .body = ""});
  api_.Set(Target(emptyBody), {.status = 200, .content_type = "application/octet-stream", .body = ""});
  api_.Set(Target(kEmptyOid), {.status = 200, .content_type = "text/plain", .body = "was empty"});
  // Above the bound that keeps a file in memory, and not a pointer.
  std::string large(kSpoolThreshold + 100000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);

  const std::string in = kHandshake + Command("a.bin", Pointer(found, 11)) + Command("large.bin", large) +
                         Command("missing.bin", Pointer(missing, 3)) + Command("c.bin", Pointer(noContent, 3)) +
                         Command("d.bin", Pointer(emptyBody, 0)) + Command("empty.bin", "") +
                         Command("plain.txt", "not a pointer\n");
  Outcome o = RunFilter({ConfigEntry(smudge::DriverType::kProcess)}, in);
  EXPECT_EQ(o.status, 0) << o.log << o.err;
  EXPECT_EQ(o.out, kHandshakeAnswer + Success("the object\n") + Success(large) +
                       Pkt("status=error\n") + kFlush +  // 404, and the next file is still served
                       Success(Pointer(noContent, 3)) + Success("") + Success("was empty") +
                       Success("not a pointer\n"));
  EXPECT_THAT(o.log, HasSubstr("failed smudging LFS pointer"));
  EXPECT_THAT(o.log, HasSubstr("decoded LFS OID"));
  EXPECT_THAT(o.log, Not(HasSubstr("the-secret")));

  // One request per pointer, to the path with the sorted, encoded keys.
  std::vector<std::string> targets;
  for (const wendextest::Received& r : api_.received()) targets.push_back(r.target);
  EXPECT_THAT(targets, ::testing::ElementsAre(Target(found), Target(missing), Target(noContent), Target(emptyBody),
                                              Target(kEmptyOid)));
  EXPECT_TRUE(wendextest::VerifyToken(api_.received().front(), "the-secret").has_value());
}

TEST_F(LFSSmudgeTest, ProtocolViolationsEndTheProcess) {
  struct Case {
    std::string name, in, wantLog, wantOut;
  };
  const std::string hello = Pkt("git-filter-client\n");
  const std::vector<Case> cases = {
      {"only version 3", hello + Pkt("version=3\n") + kFlush, "client does not support version 2", ""},
      {"version 2 without newline", hello + Pkt("version=2") + kFlush, "client does not support version 2", ""},
      {"not a client", Pkt("git-filter-server\n"), R"(invalid client \"git-filter-server\\n\")", ""},
      {"no smudge capability", hello + Pkt("version=2\n") + kFlush + Pkt("capability=clean\n") + kFlush,
       "client does not support smudge capability", kHandshakeAnswer.substr(0, 40)},
      {"clean command", kHandshake + Pkt("command=clean\n"), R"(expected smudge command, got \"command=clean\\n\")",
       kHandshakeAnswer},
      {"end inside a command", kHandshake + Pkt("command=smudge\n"), "unexpected termination in state 4",
       kHandshakeAnswer},
      {"delimiter packet", kHandshake + "0001",
       "getting payload: packet length 4 does not match header length 1", kHandshakeAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunFilter({ConfigEntry(smudge::DriverType::kProcess)}, c.in);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.log, HasSubstr("ostrel-lfs-smudge failed"));
    EXPECT_THAT(o.log, HasSubstr("running smudge process: " + c.wantLog));
    EXPECT_EQ(o.out, c.wantOut);
  }
  // The input may end between files only.
  Outcome o = RunFilter({ConfigEntry(smudge::DriverType::kProcess)}, kHandshake);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, kHandshakeAnswer);
}

TEST_F(LFSSmudgeTest, OneShotFilter) {
  const std::string oid(64, 'e'), missing(64, 'f');
  api_.Set(Target(oid), {.status = 200, .content_type = "application/octet-stream", .body = "object bytes"});
  const std::string entry = ConfigEntry(smudge::DriverType::kFilter);

  Outcome o = RunFilter({entry}, Pointer(oid, 12));
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, "object bytes");

  // Past the pointer bound, content passes whole.
  const std::string text = std::string(3000, 'x') + "\n";
  o = RunFilter({entry}, text);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, text);

  o = RunFilter({entry}, Pointer(missing, 1));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.log, HasSubstr("running smudge filter: smudging contents: error loading LFS object: "));
}

TEST_F(LFSSmudgeTest, StartFailures) {
  // From a terminal (a character device), the program refuses to run.
  Outcome o = RunFilter({ConfigEntry(smudge::DriverType::kProcess)}, "", "/dev/null");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Cannot read from STDIN. This command should be run by the Git 'smudge' filter\n");

  o = RunFilter({"WX_REPOSITORY=p", R"(WX_INTERNAL_CONFIG={"url":"http://127.0.0.1:1","secret":"hunter2"})"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr("loading configuration: unable to retrieve OSTREL_TLS"));
  EXPECT_EQ(o.out, "");

  o = RunFilter({R"(OSTREL_LFS_SMUDGE_CONFIG={"driver_type":2,"wendex":{"secret":"hunter2"}})"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr("unknown driver type: 2"));
  EXPECT_THAT(o.log, Not(HasSubstr("hunter2")));
}

// A repository whose files marked "filter=lfs" hold pointers and other
// content, cloned by a real Git with the filter installed as the server
// installs it, from a runtime directory with a blank in its path.
class GitCheckoutTest : public LFSSmudgeTest {
 protected:
  void SetUp() override {
    cfg_.runtime_dir = dir_.Mkdir("run dir");
    std::filesystem::create_symlink(OSTREL_LFS_SMUDGE_BIN, cfg_.BinaryPath("ostrel-lfs-smudge"));
    dir_.Mkdir("home");
  }

  // Commits files (path, content) to a new repository "src".
  void Commit(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = dir_.Mkdir("src"), git = testhelper::GitPath();
    ASSERT_TRUE(testhelper::Run({git, "init", "-q", src}).has_value());
    dir_.Write("src/.gitattributes", "*.bin filter=lfs\n");
    for (const auto& [path, content] : files) dir_.Write("src/" + path, content);
    ASSERT_TRUE(testhelper::Run({git, "-C", src, "add", "."}).has_value());
    auto commit = testhelper::Run({git, "-C", src, "-c", "user.name=A", "-c", "user.email=a@example.com", "commit",
                                   "-qm", "files"});
    ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  }

  // Clones "src" into dst with build's Git and the filter of driver; the
  // filter's program may be replaced by program.
  Result<std::string> Clone(const std::string& build, smudge::DriverType driver, const std::string& dst,
                            std::string program = "") {
    smudge::Config c;
    c.Driver = driver;
    Result<config::GitConfig> filter = c.GitConfiguration(cfg_);
    if (!filter) return std::unexpected(filter.error());
    if (program.empty()) program = filter->value;
    return testhelper::Run({"/usr/bin/env", "HOME=" + dir_.Join("home"), "GIT_CONFIG_NOSYSTEM=1",
                            ConfigEntry(driver),
                            R"(OSTREL_LOG_CONFIGURATION={"FileDescriptor":2,"Config":{"format":"text","level":"info"}})",
                            testhelper::GitBuildDir(build) + "/bin/git", "-c", filter->key + "=" + program, "clone",
                            "-q", dir_.Join("src"), dir_.Join(dst)});
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
};

TEST_F(GitCheckoutTest, PointersBecomeObjectsAndEverythingElseStays) {
  const std::string found(64, '1'), missing(64, '2'), noContent(64, '3');
  api_.Set(Target(found), {.status = 200, .content_type = "application/octet-stream", .body = "large object\n"});
  api_.Set(Target(noContent), {.status = 204, .body = ""});
  std::string binary(2 * kSpoolThreshold + 5, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13 % 256);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.bin", Pointer(found, 13)},       {"missing.bin", Pointer(missing, 5)},
      {"gone.bin", Pointer(noContent, 5)}, {"binary.bin", binary},
      {"plain.txt", Pointer(found, 13)},  // not marked for the filter
  };
  Commit(files);

  int n = 0;
  for (const std::string build : {"prev", "master"}) {
    for (smudge::DriverType driver : {smudge::DriverType::kProcess, smudge::DriverType::kFilter}) {
      SCOPED_TRACE(build + " driver " + std::to_string(static_cast<int>(driver)));
      const std::string dst = "dst" + std::to_string(n++);
      Result<std::string> cloned = Clone(build, driver, dst);
      ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
      EXPECT_EQ(testhelper::ReadFile(dir_.Join(dst + "/a.bin")), "large object\n");
      for (const auto& [path, content] : files) {
        if (path == "a.bin") continue;
        EXPECT_TRUE(testhelper::ReadFile(dir_.Join(dst + "/" + path)) == content) << path;
      }
    }
  }
}

TEST_F(GitCheckoutTest, LargeObjectsStreamWithBoundedMemory) {
  // The object is larger than the data the filter may allocate.
  const std::string oid(64, '9');
  std::string object(200 << 20, '\0');
  for (size_t i = 0; i < object.size(); i += 4096) object[i] = static_cast<char>(i / 4096);
  api_.Set(Target(oid), {.status = 200, .content_type = "application/octet-stream", .body = object});
  Commit({{"huge.bin", Pointer(oid, static_cast<int64_t>(object.size()))}});
  // The address sanitizer maps its shadow memory as data, so a limited
  // filter cannot start there: the limit is applied in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit;
#else
  const std::string limit = "ulimit -d 131072 || exit 1\n";
#endif
  const std::string wrapper = dir_.Write(
      "limited", "#!/bin/sh\n" + limit + "exec " + exec::QuoteShellWord(cfg_.BinaryPath("ostrel-lfs-smudge")) + "\n",
      0755);

  Result<std::string> cloned = Clone("prev", smudge::DriverType::kProcess, "dst", wrapper);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
  EXPECT_TRUE(testhelper::ReadFile(dir_.Join("dst/huge.bin")) == object);
}

}  // namespace
}  // namespace ostrel::lfssmudge
