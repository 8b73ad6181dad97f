/*
 * Runs LocalStorage against a real temporary directory: reading the manifest pointer, reading
 * manifests and artifacts, and swapping the pointer in a commit. The read tests put their fixtures
 * on disk under repo.git/mvcc themselves, so results are compared with known bytes and not with
 * something the store wrote. The last two suites need no store: one checks the wording of a
 * conflict, the other scans a directory tree laid out by hand.
 */
#include "internal/git/mvcc/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/os.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/testhelper/fs.h"

namespace ostrel::mvcc {
namespace {

class LocalStorageTest : public ::testing::Test {
 protected:
  // Expected error messages embed this path, so it has to match the one the store builds from
  // "repo.git" character for character.
  std::string mvccDir() const { return storage_.Join("repo.git/mvcc"); }

  // Must stay declared before store_, whose initializer reads its path.
  testhelper::TempDir storage_;
  LocalStorage store_{storage_.path()};
};

TEST_F(LocalStorageTest, ReadsThePointer) {
  Result<ManifestPointer> missing = store_.ReadManifestPointer(Context(), "repo.git");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(os::IsNotExist(missing.error()));

  // Exactly one trailing newline is dropped: "abc\n\n" yields "abc\n". An empty file is a readable
  // pointer with an empty hash, unlike the missing file above, which is an error.
  for (const auto& [content, want] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abc"}, {"abc\n", "abc"}, {"abc\n\n", "abc\n"}, {"", ""}}) {
    storage_.Write("repo.git/mvcc/manifest", content);
    Result<ManifestPointer> p = store_.ReadManifestPointer(Context(), "repo.git");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(*p, (ManifestPointer{.Hash = want})) << content;
  }
}

TEST_F(LocalStorageTest, ReadsManifestsByCheckedHash) {
  const std::string manifest = mvcctest::EncodeVersion({.paths = {"t"}, .refs = {0}});
  const std::string hash = mvcctest::WriteManifest(mvccDir(), manifest).value();

  Result<std::unique_ptr<ReadCloser>> stream = store_.ReadManifest(Context(), "repo.git", hash);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  StringWriter got;
  ASSERT_TRUE(Copy(got, **stream).has_value());
  EXPECT_EQ(got.str(), manifest);
  EXPECT_FALSE((*stream)->Close());

  // The first two names fail while the path is being built: "a" cannot fill the two-character
  // prefix, and the second is long enough but not a hash. The 64 f's are well formed, so they get
  // as far as open, split into directory "ff" and a 62-character file name.
  const struct {
    std::string hash;
    std::string want;
  } failures[] = {
      {"a", "manifest path: manifests name \"a\" is shorter than the 2-character fanout prefix"},
      {"../../../../etc/passwd", "manifest path: invalid manifest hash \"../../../../etc/passwd\""},
      {std::string(64, 'f'), "open " + mvccDir() + "/manifests/ff/" + std::string(62, 'f') +
                                 ": No such file or directory"},
  };
  for (const auto& f : failures) {
    Result<std::unique_ptr<ReadCloser>> r = store_.ReadManifest(Context(), "repo.git", f.hash);
    ASSERT_FALSE(r.has_value()) << f.hash;
    EXPECT_EQ(r.error().Message(), f.want);
  }
}

// Counts its calls as well as failing them, because a caller that read from it and dropped the
// error would otherwise go unnoticed.
class failingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    reads++;
    return std::unexpected(NewError("must not be read"));
  }
  int reads = 0;
};

TEST_F(LocalStorageTest, PutArtifactReadsNothing) {
  failingReader r;
  EXPECT_FALSE(store_.PutArtifact(Context(), "repo.git", "tables/1", r));
  EXPECT_EQ(r.reads, 0);
}

TEST_F(LocalStorageTest, ReadArtifactHandsTheContentOver) {
  ASSERT_FALSE(mvcctest::WriteArtifact(mvccDir(), "tables/1.ref", "content"));
  // Shared with the callback, which keeps its own reference to the string it fills.
  auto got = std::make_shared<std::string>();
  Error err = store_.ReadArtifact(Context(), "repo.git", "tables/1.ref", [got](const Context&, Reader& r) -> Error {
    StringWriter w;
    if (Result<int64_t> n = Copy(w, r); !n) return n.error();
    *got = w.str();
    return nullptr;
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*got, "content");

  // This callback would report success if it ran, so the not-exist error can only come from
  // looking up the artifact.
  err = store_.ReadArtifact(Context(), "repo.git", "tables/2.ref", [](const Context&, Reader&) { return Error(); });
  EXPECT_TRUE(os::IsNotExist(err)) << err.Message();
}

TEST_F(LocalStorageTest, CommitSwapsThePointerOnlyFromItsBase) {
  ASSERT_FALSE(mvcctest::WritePointer(mvccDir(), "base"));
  const ManifestPointer base{.Hash = "base"};

  // Two writers prepared from the same pointer: the first wins.
  ASSERT_FALSE(store_.Commit(Context(), "repo.git", base, "first"));
  EXPECT_EQ(testhelper::ReadFile(mvccDir() + "/manifest"), "first");
  struct stat st;
  ASSERT_EQ(::stat((mvccDir() + "/manifest").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-ID and sticky bits, so the mode must be exactly
  // owner read-only.
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  // Reuses the old base although the pointer now holds "first"; the error has to carry that
  // winner, and the file must stay as the first writer left it.
  Error err = store_.Commit(Context(), "repo.git", base, "second");
  EXPECT_TRUE(Is(err, ErrManifestPointerConflict));
  EXPECT_EQ(err.Message(), "mvcc: manifest pointer conflict: expected base, got first");
  const ConflictError* conflict = As<ConflictError>(err);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->Winner, (ManifestPointer{.Hash = "first"}));
  EXPECT_EQ(testhelper::ReadFile(mvccDir() + "/manifest"), "first");

  // A commit that overlaps another one (its lock file) is a conflict too.
  storage_.Write("repo.git/mvcc/manifest.lock", "");
  // The base is current here, so the lock file is the only possible cause of the conflict.
  err = store_.Commit(Context(), "repo.git", ManifestPointer{.Hash = "first"}, "third");
  EXPECT_TRUE(Is(err, ErrManifestPointerConflict));
  EXPECT_EQ(err.Message(), "manifest pointer locked: mvcc: manifest pointer conflict");
  // Succeeds only if the refused commit left the other writer's lock in place.
  ASSERT_EQ(::unlink((mvccDir() + "/manifest.lock").c_str()), 0);

  // Nothing but the pointer is left behind.
  EXPECT_EQ(os::ReadDirNames(mvccDir()).value(), std::vector<std::string>{"manifest"});
}

// An empty base does not mean "create the pointer": a missing file is a plain read error, which
// callers can tell from a conflict. The directory is created first so that only the pointer is
// missing, and the failed commit must leave it empty.
TEST_F(LocalStorageTest, CommitNeedsAPointer) {
  storage_.Mkdir("repo.git/mvcc");
  Error err = store_.Commit(Context(), "repo.git", ManifestPointer{}, "first");
  EXPECT_FALSE(Is(err, ErrManifestPointerConflict));
  EXPECT_EQ(err.Message(), "read current pointer: open " + mvccDir() + "/manifest: No such file or directory");
  EXPECT_TRUE(os::ReadDirNames(mvccDir()).value().empty());
}

TEST(ConflictErrorTest, DescribesBothPointers) {
  EXPECT_EQ(ConflictError(ManifestPointer{}, ManifestPointer{.Hash = "b"}).Message(),
            "mvcc: manifest pointer conflict: expected (none), got b");
  // HasGeneration decides whether a generation is printed, not its value, so generation 0 still
  // appears.
  EXPECT_EQ(ConflictError(ManifestPointer{.Hash = "a", .Generation = 7, .HasGeneration = true},
                          ManifestPointer{.Hash = "b", .Generation = 0, .HasGeneration = true})
                .Message(),
            "mvcc: manifest pointer conflict: expected a (generation 7), got b (generation 0)");
}

TEST(ScanTest, ListsManifestsAndArtifacts) {
  testhelper::TempDir repo;
  repo.Write("mvcc/manifest", "ab1");
  repo.Write("mvcc/manifest.lock", "");
  repo.Write("mvcc/manifests/ab/1", "m");
  repo.Write("mvcc/manifests/ab/2", "m");
  repo.Write("mvcc/manifests/cd/3", "m");
  repo.Mkdir("mvcc/manifests/cd/nested");
  repo.Write("mvcc/manifests/abc/4", "ignored: not a fan-out directory");
  repo.Write("mvcc/manifests/loose", "ignored: not in a fan-out directory");
  // Written in reverse name order, so the sorted result below does not merely echo the order of
  // creation.
  repo.Write("mvcc/tables/b.ref", "");
  repo.Write("mvcc/tables/a.ref", "");
  repo.Write("mvcc/tables.ref", "");
  repo.Write("mvcc/a/manifest", "not the pointer");
  ASSERT_EQ(::symlink("/nowhere", repo.Join("mvcc/link").c_str()), 0);

  Result<std::vector<manifestFile>> manifests = scanManifestDir(repo.Join("mvcc/manifests"));
  ASSERT_TRUE(manifests.has_value()) << manifests.error().Message();
  std::vector<std::string> hashes;
  for (const manifestFile& m : *manifests) hashes.push_back(m.hash);
  // A hash is the fan-out directory's name joined to the file's: "ab" and "1" give "ab1". The
  // nested directory is left out.
  EXPECT_EQ(hashes, (std::vector<std::string>{"ab1", "ab2", "cd3"}));

  Result<std::vector<artifactEntry>> artifacts = scanArtifacts(repo.Join("mvcc"));
  ASSERT_TRUE(artifacts.has_value()) << artifacts.error().Message();
  std::vector<std::string> paths;
  for (const artifactEntry& a : *artifacts) paths.push_back(a.relativePath);
  // Only the top-level pointer and the manifests tree are left out, so a/manifest counts as an
  // artifact, and the dangling link is listed without being followed. Names are ordered within
  // each directory: "tables" precedes "tables.ref", so its files come first, whereas sorting whole
  // paths would put "tables.ref" ahead because '.' is less than '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/manifest", "link", "manifest.lock", "tables/a.ref", "tables/b.ref",
                                             "tables.ref"}));

  EXPECT_TRUE(os::IsNotExist(scanManifestDir(repo.Join("none")).error()));
  EXPECT_TRUE(os::IsNotExist(scanArtifacts(repo.Join("none")).error()));
}

}  // namespace
}  // namespace ostrel::mvcc
