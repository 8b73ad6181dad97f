#include "internal/safe/syncer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"

namespace ostrel::safe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A real file that records each flush.
class recordingFile final : public Syncer::file {
 public:
  recordingFile(int fd, std::string path, std::vector<std::string>* log) : fd_(fd), path_(std::move(path)), log_(log) {}
  ~recordingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Sync() override {
    log_->push_back(path_);
    return ::fsync(fd_) == 0 ? Error() : SyscallError("sync", errno);
  }
  Error Close() override {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : SyscallError("close", errno);
  }

 private:
  int fd_;
  std::string path_;
  std::vector<std::string>* log_;
};

Syncer RecordingSyncer(std::vector<std::string>* log) {
  return Syncer([log](const std::string& path) -> Result<std::unique_ptr<Syncer::file>> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SyscallError("open " + path, errno));
    return std::make_unique<recordingFile>(fd, path, log);
  });
}

TEST(SyncerTest, SyncAndSyncParent) {
  testhelper::TempDir dir;
  const std::string file = dir.Write("a/file", "x");
  const Syncer syncer = NewSyncer();
  EXPECT_FALSE(syncer.Sync(Context(), file));
  EXPECT_FALSE(syncer.Sync(Context(), dir.Join("a")));
  EXPECT_THAT(syncer.Sync(Context(), dir.Join("missing")).Message(), StartsWith("open: open " + dir.Join("missing")));

  std::vector<std::string> synced;
  ASSERT_FALSE(RecordingSyncer(&synced).SyncParent(Context(), file + "/"));
  EXPECT_THAT(synced, ElementsAre(dir.Join("a")));
}

TEST(SyncerTest, SyncRecursiveFlushesLinksWithoutDescendingThroughThem) {
  testhelper::TempDir dir;
  const std::string root = dir.Mkdir("root");
  dir.Write("root/b/c", "x");
  dir.Write("root/a", "x");
  dir.Write("outside/file", "x");
  std::filesystem::create_directory_symlink(dir.Join("outside"), root + "/link");

  std::vector<std::string> synced;
  ASSERT_FALSE(RecordingSyncer(&synced).SyncRecursive(Context(), root));
  EXPECT_THAT(synced, ElementsAre(root, root + "/a", root + "/b", root + "/b/c", root + "/link"));

  // A link that points nowhere cannot be opened, which ends the walk.
  std::filesystem::create_symlink(dir.Join("gone"), root + "/dangling");
  synced.clear();
  EXPECT_THAT(RecordingSyncer(&synced).SyncRecursive(Context(), root).Message(),
              StartsWith("open: open " + root + "/dangling"));
  EXPECT_THAT(synced, ElementsAre(root, root + "/a", root + "/b", root + "/b/c"));

  synced.clear();
  EXPECT_TRUE(RecordingSyncer(&synced).SyncRecursive(Context(), dir.Join("missing")));
  EXPECT_THAT(synced, IsEmpty());
}

TEST(SyncerTest, SyncHierarchyClimbsToTheRoot) {
  testhelper::TempDir dir;
  const std::string root = dir.Mkdir("r");
  dir.Mkdir("r/b/c");

  std::vector<std::string> synced;
  const Syncer syncer = RecordingSyncer(&synced);
  ASSERT_FALSE(syncer.SyncHierarchy(Context(), root, "b/c"));
  EXPECT_THAT(synced, ElementsAre(root + "/b/c", root + "/b", root));

  synced.clear();
  ASSERT_FALSE(syncer.SyncHierarchy(Context(), root, ""));
  EXPECT_THAT(synced, ElementsAre(root));

  // A climb that would never meet the root flushes nothing.
  for (const auto& [r, rel] : {std::pair<std::string, std::string>{root + "/", "b"}, {root, "../x"}}) {
    synced.clear();
    const Error err = syncer.SyncHierarchy(Context(), r, rel);
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("does not lie below")) << r << " " << rel;
    EXPECT_THAT(synced, IsEmpty());
  }

  synced.clear();
  EXPECT_THAT(syncer.SyncHierarchy(Context(), root, "b/missing").Message(),
              StartsWith("sync: open: open " + root + "/b/missing"));
  EXPECT_THAT(synced, IsEmpty());
}

}  // namespace
}  // namespace ostrel::safe
