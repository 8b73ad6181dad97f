#include "internal/ostrel/config/runtime_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/log/logger.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SetupRuntimeDirectoryTest, CreatesTheProcessDirectory) {
  testhelper::TempDir dir;
  Cfg cfg;
  cfg.runtime_dir = dir.path();
  auto got = SetupRuntimeDirectory(cfg, 4242);
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  const std::string want = dir.path() + "/ostrel-4242";
  EXPECT_EQ(got->runtime_dir, want);
  EXPECT_EQ(got->InternalSocketDir(), want + "/sock.d");
  EXPECT_EQ(Perm(want), 0700u);
  EXPECT_EQ(Perm(want + "/sock.d"), 0700u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(want + "/sock.d/tsocket")));
  EXPECT_TRUE(got->offloading.cache_root.empty());
}

TEST(SetupRuntimeDirectoryTest, ReplacesLeftoverOfSameProcessID) {
  testhelper::TempDir dir;
  dir.Write("ostrel-7/sock.d/intern", "stale");
  dir.Write("ostrel-7/ostrel-hooks", "old binary");
  Cfg cfg;
  cfg.runtime_dir = dir.path();
  auto got = SetupRuntimeDirectory(cfg, 7);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(fs::exists(dir.Join("ostrel-7/ostrel-hooks")));
  EXPECT_FALSE(fs::exists(dir.Join("ostrel-7/sock.d/intern")));
  EXPECT_TRUE(fs::is_directory(dir.Join("ostrel-7/sock.d")));
}

TEST(SetupRuntimeDirectoryTest, Failures) {
  testhelper::TempDir dir;
  Cfg cfg;
  cfg.runtime_dir = dir.Join("missing");
  auto got = SetupRuntimeDirectory(cfg, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("creating runtime directory: "));

  // sock.d/tsocket beyond the 108 bytes of a Unix socket address.
  cfg.runtime_dir = dir.Mkdir(std::string(100, 'd'));
  got = SetupRuntimeDirectory(cfg, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("failed creating internal test socket: "));
  EXPECT_THAT(got.error().Message(),
              HasSubstr(": your socket path is likely too long, please change Ostrel's runtime directory"));
  const auto* sys = As<SyscallError>(got.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->errnum(), EINVAL);
}

TEST(SetupRuntimeDirectoryTest, OffloadingCacheRoot) {
  testhelper::TempDir dir;
  Cfg cfg;
  cfg.runtime_dir = dir.path();
  cfg.offloading.enabled = true;
  auto got = SetupRuntimeDirectory(cfg, 9);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->offloading.cache_root, dir.path() + "/ostrel-9/offloading/transient");
  EXPECT_EQ(Perm(got->offloading.cache_root), 0700u);

  cfg.offloading.cache_root = dir.Join("configured");
  got = SetupRuntimeDirectory(cfg, 9);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->offloading.cache_root, dir.Join("configured"));
  EXPECT_FALSE(fs::exists(dir.Join("configured")));
}

TEST(SetupRuntimeDirectoryTest, WithoutRuntimeDirUsesTheTemporaryDirectory) {
  testhelper::TempDir dir;
  auto got = [&] {
    testhelper::ScopedEnv tmpdir("TMPDIR", dir.path());
    return SetupRuntimeDirectory(Cfg(), 1);
  }();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(fs::path(got->runtime_dir).parent_path(), fs::path(dir.path()));
  EXPECT_THAT(fs::path(got->runtime_dir).filename().string(), StartsWith("ostrel-"));
  EXPECT_EQ(Perm(got->runtime_dir), 0700u);
  EXPECT_TRUE(fs::is_directory(got->runtime_dir + "/sock.d"));
}

// The ID of a process that has ended and been reaped.
pid_t DeadProcessID() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(PruneOldOstrelProcessDirectoriesTest, PrunesOnlyDirectoriesOfEndedProcesses) {
  testhelper::TempDir dir;
  const std::string live = "ostrel-" + std::to_string(::getpid());
  const std::string dead = "ostrel-" + std::to_string(DeadProcessID());
  dir.Write("file", "x");
  dir.Write("ostrel-0/ostrel-hooks", "x");
  dir.Write(live + "/sock.d/intern", "x");
  dir.Write(dead + "/sock.d/intern", "x");
  for (const char* unexpected : {"nodash", "ostrel-1-2", "ostrel-abc", "other-5", "ostrel-"}) dir.Mkdir(unexpected);

  auto out = std::make_shared<StringWriter>();
  const log::Logger logger(std::make_shared<log::Backend>(out, log::Format::kJSON, log::Level::kDebug));
  ASSERT_FALSE(PruneOldOstrelProcessDirectories(logger, dir.path()));

  EXPECT_TRUE(fs::exists(dir.Join("file")));
  EXPECT_FALSE(fs::exists(dir.Join("ostrel-0")));
  EXPECT_TRUE(fs::exists(dir.Join(live + "/sock.d/intern")));
  EXPECT_FALSE(fs::exists(dir.Join(dead)));
  for (const char* unexpected : {"nodash", "ostrel-1-2", "ostrel-abc", "other-5", "ostrel-"}) {
    EXPECT_TRUE(fs::exists(dir.Join(unexpected))) << unexpected;
  }

  std::map<std::string, std::vector<std::string>> logged;  // path -> "level msg [error]"
  std::istringstream lines(out->str());
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    std::string entry = record["level"].get<std::string>() + " " + record["msg"].get<std::string>();
    if (record.contains("error")) entry += ": " + record["error"].get<std::string>();
    logged[record["path"].get<std::string>()].push_back(entry);
  }
  auto unexpected_line = [](const std::string& name) {
    return "error could not prune entry: ostrel process directory contains an unexpected directory: \"" + name + "\"";
  };
  const std::map<std::string, std::vector<std::string>> want = {
      {dir.Join("file"), {"info ignoring file found in ostrel process directory"}},
      {dir.Join("ostrel-0"), {"info removed ostrel directory with no pid"}},
      {dir.Join(dead), {"info removed leftover ostrel process directory"}},
      {dir.Join("nodash"), {unexpected_line("nodash")}},
      {dir.Join("ostrel-1-2"), {unexpected_line("ostrel-1-2")}},
      {dir.Join("ostrel-abc"), {unexpected_line("ostrel-abc")}},
      {dir.Join("other-5"), {unexpected_line("other-5")}},
      {dir.Join("ostrel-"), {unexpected_line("ostrel-")}},
  };
  EXPECT_EQ(logged, want);
}

TEST(PruneOldOstrelProcessDirectoriesTest, UnlistableDirectory) {
  testhelper::TempDir dir;
  const Error err = PruneOldOstrelProcessDirectories(log::Logger(), dir.Join("missing"));
  EXPECT_THAT(err.Message(), StartsWith("list ostrel process directory: "));
}

}  // namespace
}  // namespace ostrel::config
