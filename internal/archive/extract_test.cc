/*
 * Runs Extract on archives held in memory, mostly assembled by RawTar and in one case written by
 * WriteTarball, and then looks at the resulting directory or at the error text. The tests share
 * KeepOptions, which keeps "keep" and what lies below it and confines links to that directory.
 * Each extraction goes into a directory under a TempDir, and Tree and Mode report what is there
 * without following links.
 */
#include "internal/archive/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/archive/tar_builder.h"
#include "internal/testhelper/fs.h"

namespace ostrel::archive {
namespace {

namespace fs = std::filesystem;
using archivetest::RawTar;
using ::testing::UnorderedElementsAre;

// Everything below "keep/" goes to the same path; the rest is left out.
ExtractOptions KeepOptions() {
  ExtractOptions opts;
  opts.Map = [](std::string_view name) -> std::optional<std::string> {
    // The slash is part of the prefix, so a sibling such as "keeper" is left out.
    if (name == "keep" || name.starts_with("keep/")) return std::string(name);
    return std::nullopt;
  };
  opts.Confine = "keep";
  return opts;
}

// The paths below dir, links not followed.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // The iterator lists a link to a directory but does not descend into it, which is its default.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

// The type bits are included, so callers mask with 07777. If lstat fails, the test is marked as
// failed and the result is 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(ExtractTest, UnpacksWhatItKeeps) {
  testhelper::TempDir dir;
  const std::string target = dir.Mkdir("target");
  // The order of members matters. "keep" comes first without owner write access and must still
  // take children; "./keep//notes" and the later "keep/notes" are one destination; "keep/sub"
  // exists only through its child. "other/link" points far outside but is left out, so its target
  // does no harm to the run.
  const std::string tar = RawTar()
                              .Dir("keep/", 0555)
                              .File("keep/run", "#!/bin/sh\n", 0777)
                              .File("./keep//notes", "n", 0644)
                              .File("other/file", "left out")
                              .Symlink("other/link", "../../../../etc/passwd")
                              .File("keep/sub/deep", "implicit parent")
                              .Symlink("keep/link", "sub/../run")
                              .Symlink("keep/sub/up", "../notes")
                              .Hardlink("keep/hard", "keep/run")
                              .File("keep/notes", "second copy wins", 04755)
                              .Bytes();
  StringReader in(tar);
  ASSERT_FALSE(Extract(in, target, KeepOptions()));

  EXPECT_EQ(Tree(target), (std::set<std::string>{"keep", "keep/run", "keep/notes", "keep/sub", "keep/sub/deep",
                                                 "keep/sub/up", "keep/link", "keep/hard"}));
  // Read through the link: "sub/../run" starts in "keep" and ends at "keep/run".
  EXPECT_EQ(testhelper::ReadFile(target + "/keep/link"), "#!/bin/sh\n");
  EXPECT_EQ(testhelper::ReadFile(target + "/keep/notes"), "second copy wins");
  EXPECT_EQ(fs::read_symlink(target + "/keep/sub/up"), "../notes");
  // The two names are "keep/run" and "keep/hard".
  EXPECT_EQ(fs::hard_link_count(target + "/keep/run"), 2u);

  // The umask can only be read by setting it, so it is put back at once. With 022, the 0777 of
  // "keep/run" is expected as 0755.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  // The owner keeps full access to directories, to move and remove them.
  EXPECT_EQ(Mode(target + "/keep") & 07777, 0755u & ~umask);
  EXPECT_EQ(Mode(target + "/keep/run") & 07777, 0777u & ~umask);
  EXPECT_EQ(Mode(target + "/keep/notes") & 07777, 0755u & ~umask);  // no set-user-ID
  // The directory's time must be the member's, although entries were added to it after it was
  // made.
  struct stat st {};
  ASSERT_EQ(::stat((target + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}

TEST(ExtractTest, RoundTripsWhatTheBuilderWrites) {
  testhelper::TempDir dir;
  dir.Write("src/keep/a", "1", 0755);
  dir.Write("src/keep/b/c", "22");
  // The target counts from "keep", where the link lies, and not from "src".
  ASSERT_EQ(::symlink("b/c", dir.Join("src/keep/l").c_str()), 0);
  StringWriter tar;
  ASSERT_FALSE(WriteTarball(Context(), log::Logger(), tar, dir.Join("src"), {"keep"}));

  const std::string target = dir.Mkdir("target");
  StringReader in(tar.str());
  ASSERT_FALSE(Extract(in, target, KeepOptions()));
  EXPECT_EQ(Tree(target), (std::set<std::string>{"keep", "keep/a", "keep/b", "keep/b/c", "keep/l"}));
  // Reading through the link yields the content of "keep/b/c", so the link still resolves after
  // the round trip.
  EXPECT_EQ(testhelper::ReadFile(target + "/keep/l"), "22");
}

TEST(ExtractTest, EmptyArchivesAndArchivesWithoutKeptMembers) {
  testhelper::TempDir dir;
  const std::string target = dir.Mkdir("target");
  // Neither archive creates "keep", so this also covers a confining directory that does not exist.
  for (const std::string& tar : {RawTar().Bytes(), RawTar().File("other", "x").Bytes()}) {
    StringReader in(tar);
    EXPECT_FALSE(Extract(in, target, KeepOptions()));
  }
  EXPECT_TRUE(Tree(target).empty());

  // Four full blocks of text, neither end blocks nor a valid header, must give a read error and
  // not count as an empty archive.
  StringReader garbage(std::string(2048, 'x'));
  const Error err = Extract(garbage, target, KeepOptions());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("reading archive: "));
}

TEST(ExtractTest, LinksThatLeaveThroughOtherLinks) {
  // Each link alone points inside; followed through the others, the last
  // one leaves.
  testhelper::TempDir dir;
  const std::string target = dir.Mkdir("target");
  // Read as plain text, "self/self/../../outside" cancels out to "outside" within "keep". Since
  // "self" is "keep" itself, the first ".." already leaves it.
  const std::string tar = RawTar()
                              .Dir("keep/")
                              .Symlink("keep/self", ".")
                              .Symlink("keep/away", "self/self/../../outside")
                              .Bytes();
  StringReader in(tar);
  const Error err = Extract(in, target, KeepOptions());
  ASSERT_TRUE(err);
  const auto* unsafe = As<UnsafeMemberError>(err);
  ASSERT_NE(unsafe, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "archive member \"keep/away\": link leads out of the extracted tree");
}

TEST(ExtractTest, Limits) {
  testhelper::TempDir dir;
  struct Case {
    int64_t entries;
    int64_t bytes;
    std::string want;
  };
  // In the first case "other" is the fourth member and is counted although Map would leave it out.
  // In the second, 5 bytes are written and 4 more would make 9, over the limit of 8.
  const Case cases[] = {
      {3, 1000, "archive member \"other\": more than 3 members"},
      {10, 8, "archive member \"keep/b\": content beyond 8 bytes"},
  };
  for (const Case& c : cases) {
    // The entry limit differs between the cases, so each one gets a fresh directory.
    const std::string target = dir.Mkdir("target" + std::to_string(c.entries));
    ExtractOptions opts = KeepOptions();
    opts.MaxEntries = c.entries;
    opts.MaxBytes = c.bytes;
    StringReader in(RawTar().File("keep/a", "12345").File("keep/b", "6789").File("x", "").File("other", "").Bytes());
    const Error err = Extract(in, target, opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::archive
