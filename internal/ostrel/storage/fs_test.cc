/*
 * Exercises the directory walk and the recorded file-system operations against real temporary
 * directories. The walk is checked through callbacks that note each visit, or that refuse one
 * entry to show how a failure travels back up. For the other operations a recording FS supplies
 * the root and keeps what it is told, so the tests can compare the disk with the record. Its
 * settable failure shows what stays on disk when recording is refused.
 */
#include "internal/ostrel/storage/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"

namespace ostrel::storages {
namespace {

using ::testing::ElementsAre;

// Remembers what it is asked to record, and can refuse.
class recordingFS final : public FS {
 public:
  explicit recordingFS(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  Error RecordDirectory(std::string_view rel) override { return Record("dir " + std::string(rel)); }
  Error RecordFile(std::string_view rel) override { return Record("file " + std::string(rel)); }
  Error RecordLink(std::string_view src, std::string_view dst) override {
    return Record("link " + std::string(src) + " " + std::string(dst));
  }
  Error RecordRead(std::string_view rel) override { return Record("read " + std::string(rel)); }
  Error RecordRemoval(std::string_view rel) override { return Record("removal " + std::string(rel)); }

  // Accepted records in call order, each a verb followed by the paths relative to the root.
  std::vector<std::string> recorded;
  // While this is set, each record is refused with it and nothing is appended.
  Error fail;

 private:
  Error Record(std::string what) {
    if (fail) return fail;
    recorded.push_back(std::move(what));
    return nullptr;
  }
  std::string root_;
};

TEST(WalkDirectoryTest, ParentsAroundChildrenInLexicalOrder) {
  testhelper::TempDir dir;
  dir.Write("repo/objects/pack/p.pack", "x");
  dir.Write("repo/HEAD", "x");
  dir.Mkdir("repo/refs");
  // A link to a directory must reach the file callback and not be descended into; following links
  // could repeat a subtree or run in circles.
  std::filesystem::create_directory_symlink(dir.Join("repo/refs"), dir.Join("repo/link"));

  std::vector<std::string> seen;
  // The label is copied into the inner callback, because note has returned by the time the walk
  // calls it. The list is shared by reference and outlives the walk.
  auto note = [&](std::string what) {
    return [&seen, what](const std::string& rel, const DirEntry& e) {
      seen.push_back(what + " " + rel + " " + e.name + (e.IsDir() ? "/" : ""));
      return Error();
    };
  };
  ASSERT_FALSE(WalkDirectory(dir.path(), "repo", note("before"), note("file"), note("after")));
  // Files and directories are mixed in one byte-wise order, so uppercase HEAD precedes link,
  // objects and refs. The empty refs still gets both its before and its after call.
  EXPECT_THAT(seen, ElementsAre("before repo repo/", "file repo/HEAD HEAD", "file repo/link link",
                                "before repo/objects objects/", "before repo/objects/pack pack/",
                                "file repo/objects/pack/p.pack p.pack", "after repo/objects/pack pack/",
                                "after repo/objects objects/", "before repo/refs refs/", "after repo/refs refs/",
                                "after repo repo/"));

  const WalkFunc ok = [](const std::string&, const DirEntry&) { return Error(); };
  const WalkFunc refuse_pack = [](const std::string& rel, const DirEntry&) {
    return rel.ends_with(".pack") ? NewError("refused") : Error();
  };
  // Each directory level between the start and the failure adds one prefix: pack reports "on
  // file", then objects and repo each put "walk directory" in front.
  EXPECT_EQ(WalkDirectory(dir.path(), "repo", ok, refuse_pack, ok).Message(),
            "walk directory: walk directory: on file: refused");
  EXPECT_THAT(WalkDirectory(dir.path(), "missing", ok, ok, ok).Message(),
              ::testing::StartsWith("stat start point: stat " + dir.Join("missing")));
  // A start point that is a file passes the stat and fails only when it is read as a directory.
  EXPECT_THAT(WalkDirectory(dir.path(), "repo/HEAD", ok, ok, ok).Message(), ::testing::StartsWith("read dir: "));
}

TEST(RecorderTest, MkdirAllCreatesAndRecordsWhatIsMissing) {
  testhelper::TempDir dir;
  dir.Mkdir("objects");
  recordingFS fs(dir.path());
  ASSERT_FALSE(MkdirAll(fs, "objects/ab/cd"));
  // The existing objects is not recorded; the missing levels are, parent before child, so
  // replaying the record in order would work.
  EXPECT_THAT(fs.recorded, ElementsAre("dir objects/ab", "dir objects/ab/cd"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("objects/ab/cd").c_str(), &st), 0);
  // No permission bit for group or others may be set on the new directory.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(MkdirAll(fs, "objects/ab/cd")) << "an existing directory is no error";

  dir.Write("objects/file", "x");
  std::filesystem::create_directory_symlink(dir.Join("objects"), dir.Join("link"));
  // The link leads to a directory, yet it is refused like the plain file. The error's metadata
  // names the path as it was passed in, relative to the root.
  for (const std::string target : {"objects/file", "link"}) {
    const Error err = MkdirAll(fs, target);
    EXPECT_EQ(structerr::GRPCCode(err), codes::FailedPrecondition) << target;
    EXPECT_EQ(err.Message(), "target is a file");
    EXPECT_EQ(structerr::ExtractMetadata(err), (std::map<std::string, Value>{{"path", target}}));
  }
  // Here a file stands in the middle of the path, so the stat itself fails and the "target is a
  // file" answer is not reached.
  EXPECT_THAT(MkdirAll(fs, "objects/file/sub").Message(), ::testing::StartsWith("stat: "));

  fs.fail = NewError("log full");
  EXPECT_EQ(MkdirAll(fs, "objects/new").Message(), "create parent directory: record directory: log full");
  // The refused MkdirAll above had already made the directory: it is created first and recorded
  // second, and a failed record does not undo it.
  EXPECT_EQ(Mkdir(fs, "objects/new").Message(), "mkdir: mkdir " + dir.Join("objects/new") + ": File exists");
}

TEST(RecorderTest, LinkLinksAndRecords) {
  testhelper::TempDir dir;
  dir.Write("pool/objects/pack/p.pack", "data");
  dir.Mkdir("repo/objects/pack");
  recordingFS fs(dir.path());
  ASSERT_FALSE(Link(fs, "pool/objects/pack/p.pack", "repo/objects/pack/p.pack"));
  EXPECT_THAT(fs.recorded, ElementsAre("link pool/objects/pack/p.pack repo/objects/pack/p.pack"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("repo/objects/pack/p.pack").c_str(), &st), 0);
  // Two names for one inode prove a hard link; a copy would have a count of 1.
  EXPECT_EQ(st.st_nlink, 2u);

  const Error exists = Link(fs, "pool/objects/pack/p.pack", "repo/objects/pack/p.pack");
  EXPECT_THAT(exists.Message(), ::testing::StartsWith("link: link "));
  // The system's error must stay findable in the chain, so that callers can tell EEXIST from other
  // failures without reading the text.
  ASSERT_NE(As<SyscallError>(exists), nullptr);
  EXPECT_EQ(As<SyscallError>(exists)->errnum(), EEXIST);

  // With the FS that records nothing, the change on disk still happens.
  noopFS noop(dir.path());
  EXPECT_EQ(noop.Root(), dir.path());
  ASSERT_FALSE(Mkdir(noop, "repo/objects/info"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("repo/objects/info")));
}

}  // namespace
}  // namespace ostrel::storages
