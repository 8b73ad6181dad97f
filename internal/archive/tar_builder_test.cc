/*
 * Archives small trees made in temporary directories, then reads the result back through Members
 * and compares names, modes, times and content. Output goes to a StringWriter or, where a file has
 * to change in the middle of being copied, to ChangingWriter. A finished archive ends in 1024 zero
 * bytes, so some tests look for that tail to tell a completed archive from one cut short. Where a
 * test needs a builder without a kept failure after provoking one, it starts a second builder with
 * its own output.
 */
#include "internal/archive/tar_builder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/testhelper/fs.h"

namespace ostrel::archive {
namespace {

using archivetest::Member;
using archivetest::Members;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Type = tarHeader::Type;

// An archive that cannot be read fails the test but still yields an empty list, so the tests that
// index the result assert its size first.
std::vector<Member> MembersOf(const std::string& tar) {
  Result<std::vector<Member>> members = Members(tar);
  EXPECT_TRUE(members.has_value()) << members.error().Message();
  return members.value_or(std::vector<Member>{});
}

// The member names of members.
std::vector<std::string> Names(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (const Member& m : members) names.push_back(m.name);
  return names;
}

// Sets access and modification time alike, on a link itself rather than its target. ASSERT_EQ
// returns from this helper alone: a failure marks the test as failed, but the caller runs on.
void SetTime(const std::string& path, int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(WriteTarballTest, HooksDirectoryInOrderWithWidenedModesAndLinks) {
  testhelper::TempDir dir;
  const std::string hooks = dir.Mkdir("repo/custom_hooks");
  ::chmod(hooks.c_str(), 0755);
  dir.Write("repo/custom_hooks/pre-receive", "#!/bin/sh\nexit 0\n", 0755);
  dir.Write("repo/custom_hooks/notes", "read me\n", 0644);
  dir.Write("repo/custom_hooks/lib/private", "secret", 0600);
  // The target is relative, and the archive must carry it as the same text, neither resolved nor
  // replaced by the content of pre-receive.
  ASSERT_EQ(::symlink("pre-receive", dir.Join("repo/custom_hooks/run").c_str()), 0);
  // Never opened: reading a named pipe would block the archive.
  ASSERT_EQ(::mkfifo(dir.Join("repo/custom_hooks/pipe").c_str(), 0644), 0);
  // Comes after the writes, which would reset the times. 0.6 and 0.4 of a second lie on either
  // side of the 500000000 ns from which roundedSeconds adds one.
  SetTime(dir.Join("repo/custom_hooks/notes"), 1700000000, 600000000);
  SetTime(dir.Join("repo/custom_hooks/pre-receive"), 1700000000, 400000000);

  StringWriter out;
  ASSERT_FALSE(WriteTarball(Context(), log::Logger(), out, dir.Join("repo"), {"custom_hooks"}));

  const std::vector<Member> members = MembersOf(out.str());
  // ElementsAre checks the order too: each directory comes before its contents and siblings are
  // sorted by name, so lib precedes notes although it was written later. The pipe is absent and
  // caused no failure.
  EXPECT_THAT(Names(members), ElementsAre("custom_hooks/", "custom_hooks/lib/", "custom_hooks/lib/private",
                                          "custom_hooks/notes", "custom_hooks/pre-receive", "custom_hooks/run"));
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].type, Type::Directory);
  EXPECT_EQ(members[0].mode, 0777u);
  // The owner may not execute, so 0600 | 0666 gives 0666; the hook below has 0755, and 0755 | 0777
  // gives 0777.
  EXPECT_EQ(members[2].mode, 0666u);
  EXPECT_EQ(members[2].content, "secret");
  EXPECT_EQ(members[3].mode, 0666u);
  EXPECT_EQ(members[3].mtime, 1700000001);  // rounded up
  EXPECT_EQ(members[4].mode, 0777u);
  EXPECT_EQ(members[4].mtime, 1700000000);  // rounded down
  EXPECT_EQ(members[4].content, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(members[5].type, Type::Symlink);
  EXPECT_EQ(members[5].linkname, "pre-receive");
  EXPECT_EQ(members[5].content, "");

  // Plain ustar in 512-byte blocks, ended by two zero blocks and nothing
  // else.
  const std::string& tar = out.str();
  ASSERT_EQ(tar.size() % 512, 0u);
  // The ustar magic sits at offset 257 of a header block. The explicit length 6 keeps the closing
  // NUL, at which a string built from the bare literal would stop.
  EXPECT_EQ(tar.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  // The third block from the end is the header of the last member, the link, which has no content.
  // Were it zero, the archive would be padded beyond its two end blocks.
  EXPECT_NE(tar.substr(tar.size() - 1536, 512), std::string(512, '\0'));
}

TEST(WriteTarballTest, MissingMemberFails) {
  testhelper::TempDir dir;
  StringWriter out;
  const Error err = WriteTarball(Context(), log::Logger(), out, dir.path(), {"custom_hooks"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("write tarball: lstat "));
  // The not-exist kind must survive the added prefix, which works because WriteTarball wraps the
  // error with %w.
  EXPECT_TRUE(os::IsNotExist(err));
}

TEST(TarBuilderTest, ModesFromFileStatus) {
  testhelper::TempDir dir;
  // Covers both branches of widen and the special bits: 0640 | 0666 is 0666, 0700 | 0777 is 0777,
  // and 02644 | 0666 is 02666 with its setgid bit kept.
  const struct {
    mode_t mode;
    uint32_t want;
  } cases[] = {{0755, 0777}, {0640, 0666}, {0600, 0666}, {0700, 0777}, {04755, 04777}, {02644, 02666}};
  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.path(), out);
  for (const auto& c : cases) {
    // Octal names such as f755 and f4755 keep the files apart. Members follow the order of the
    // File calls, so members[i] belongs to cases[i] below.
    const std::string name = Sprintf("f%o", c.mode);
    ::chmod(dir.Write(name, "x").c_str(), c.mode);
    EXPECT_FALSE(builder.File(name, true));
  }
  ASSERT_FALSE(builder.Close());
  const std::vector<Member> members = MembersOf(out.str());
  ASSERT_EQ(members.size(), std::size(cases));
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].mode, cases[i].want) << members[i];
  }
}

TEST(TarBuilderTest, LinksNotAllowedAndTheFirstFailureSticks) {
  testhelper::TempDir dir;
  dir.Write("base/HEAD", "ref: refs/heads/main\n");
  dir.Write("base/refs/heads/main", "abc\n");
  ASSERT_EQ(::symlink("main", dir.Join("base/refs/heads/link").c_str()), 0);
  ASSERT_EQ(::symlink("HEAD", dir.Join("base/HEAD-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("base/refs/pipe").c_str(), 0644), 0);

  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.Join("base"), out);
  EXPECT_FALSE(builder.FileIfExist("HEAD"));
  EXPECT_FALSE(builder.FileIfExist("missing"));
  // A missing parent directory counts as a missing path too.
  EXPECT_FALSE(builder.FileIfExist("missing-dir/file"));
  // refs holds a link and a pipe, and the walk passes over both without failing; naming a link
  // directly in File, as done below, is an error.
  EXPECT_FALSE(builder.RecursiveDirIfExist("refs"));
  EXPECT_FALSE(builder.RecursiveDirIfExist("reftable"));

  // The path exists, so mustExist being false does not help: file answers a link that is not
  // allowed with ELOOP.
  const Error err = builder.File("HEAD-link", false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Too many levels of symbolic links"));
  // HEAD was archived without trouble before; now the kept failure comes back before the path is
  // even looked up.
  EXPECT_EQ(builder.File("HEAD", true), err);
  EXPECT_EQ(builder.RecursiveDir("refs", "", true), err);
  EXPECT_EQ(builder.FileWithEdit("HEAD", true, [](std::string s) -> Result<std::string> { return s; }), err);

  // Close still ends the archive and reports the first failure.
  EXPECT_EQ(builder.Close(), err);
  // HEAD and refs are listed once, which shows that the calls made after the failure added
  // nothing.
  EXPECT_THAT(Names(MembersOf(out.str())), ElementsAre("HEAD", "refs/", "refs/heads/", "refs/heads/main"));
}

TEST(TarBuilderTest, MissingPathsThatMustExist) {
  testhelper::TempDir dir;
  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.path(), out);
  const Error err = builder.File("HEAD", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(os::IsNotExist(err));
  // On a fresh builder this missing optional file would be no error; here the earlier failure is
  // returned instead.
  EXPECT_EQ(builder.FileIfExist("other"), err);
  EXPECT_EQ(builder.Err(), err);
}

TEST(TarBuilderTest, NothingReachedThroughALinkBelowTheBase) {
  testhelper::TempDir dir;
  dir.Write("outside/manifest", "not ours");
  dir.Mkdir("base");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("base/mvcc").c_str()), 0);

  StringWriter out;
  TarBuilder links = NewTarBuilder(dir.Join("base"), out);
  // The tree is a link: not entered, not archived.
  EXPECT_FALSE(links.RecursiveDirIfExist("mvcc"));
  EXPECT_FALSE(links.Close());
  // An archive without members is still complete and readable.
  EXPECT_THAT(MembersOf(out.str()), IsEmpty());

  StringWriter out2;
  TarBuilder through = NewTarBuilder(dir.Join("base"), out2);
  // Here the link is a parent of the requested file, not the path itself. That is a failure even
  // for an optional file, and the message names the link, not the manifest behind it.
  const Error err = through.FileIfExist("mvcc/manifest");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(dir.Join("base/mvcc")));
  EXPECT_EQ(through.Close(), err);
}

TEST(TarBuilderTest, RecursiveDirNamesMembersBelowTheTarget) {
  testhelper::TempDir dir;
  dir.Write("base/a", "1");
  dir.Write("base/sub/b", "22");
  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.Join("base"), out);
  // Joining "fs" with "." gives "fs", to which entry adds the slash, so the base directory itself
  // becomes "fs/".
  EXPECT_FALSE(builder.RecursiveDir(".", "fs", true));
  // Names stay relative to the base and not to the walked directory, hence "again/sub/b" and not
  // "again/b".
  EXPECT_FALSE(builder.RecursiveDir("sub", "again", true));
  ASSERT_FALSE(builder.Close());
  EXPECT_THAT(Names(MembersOf(out.str())), ElementsAre("fs/", "fs/a", "fs/sub/", "fs/sub/b", "again/sub/", "again/sub/b"));
}

TEST(TarBuilderTest, PatternsPickFilesAndUnreadableDirectoriesFail) {
  testhelper::TempDir dir;
  // With the directory name ab this makes the 2 + 38 hex digits the loose pattern asks for.
  const std::string hex38(38, 'a');
  dir.Write("repo/objects/ab/" + hex38, "loose");
  dir.Write("repo/objects/pack/pack-" + std::string(40, 'b') + ".pack", "PACK");
  dir.Write("repo/objects/pack/pack-" + std::string(40, 'b') + ".idx", "IDX");
  dir.Write("repo/objects/pack/pack-" + std::string(40, 'b') + ".bitmap", "BITMAP");
  dir.Write("repo/objects/info/alternates", "/elsewhere\n");
  // Both patterns are anchored at the end alone, because they are matched against the full path on
  // disk, whose beginning varies with the temporary directory. The end anchor and the (pack|idx)
  // choice keep the .bitmap file out.
  const RE2 loose(R"(/[[:xdigit:]]{2}/[[:xdigit:]]{38}\z)");
  const RE2 pack(R"(/pack/pack\-[[:xdigit:]]{40}\.(pack|idx)\z)");

  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.Join("repo"), out);
  EXPECT_FALSE(builder.RecursiveDirIfExist("objects", {&loose, &pack}));
  ASSERT_FALSE(builder.Close());
  // No directory is listed: with patterns a directory needs a match of its own to become a member,
  // and neither pattern matches objects, objects/ab or objects/pack.
  EXPECT_THAT(Names(MembersOf(out.str())),
              ElementsAre("objects/ab/" + hex38, "objects/pack/pack-" + std::string(40, 'b') + ".idx",
                          "objects/pack/pack-" + std::string(40, 'b') + ".pack"));

  // A directory that cannot be read may hide objects: no archive leaves
  // them out silently.
  testhelper::EnforceFilePermissions enforce;
  ::chmod(dir.Join("repo/objects/ab").c_str(), 0);
  StringWriter out2;
  TarBuilder unreadable = NewTarBuilder(dir.Join("repo"), out2);
  // The path objects/ab matches neither pattern, so this failure gets through by MatchWalker's
  // rule for unreadable directories. The mode is restored before the assertions, since a failing
  // ASSERT_TRUE would leave the test with the directory still closed.
  const Error err = unreadable.RecursiveDirIfExist("objects", {&loose, &pack});
  ::chmod(dir.Join("repo/objects/ab").c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Permission denied"));
}

TEST(TarBuilderTest, FileWithEdit) {
  testhelper::TempDir dir;
  ::chmod(dir.Write("config", "[core]\n\tbare = true\n", 0644).c_str(), 04644);
  dir.Mkdir("sub");
  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.path(), out);
  EXPECT_FALSE(builder.FileWithEdit("config", true, [](std::string s) -> Result<std::string> {
    // Keeps "[core]" and its newline, 7 bytes, so the member reads back correctly only if the
    // header has the edited length and not that of the file.
    return s.substr(0, 7);
  }));
  ASSERT_FALSE(builder.Close());
  const std::vector<Member> members = MembersOf(out.str());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "config");
  EXPECT_EQ(members[0].content, "[core]\n");
  // 04644 & 0777 is 0644, widened to 0666; File would have kept the setuid bit and given 04666.
  EXPECT_EQ(members[0].mode, 0666u);  // special bits dropped

  StringWriter out2;
  TarBuilder dirEdit = NewTarBuilder(dir.path(), out2);
  // The edit does nothing because it is not reached: a directory is refused before it is opened.
  const Error err = dirEdit.FileWithEdit("sub", true, [](std::string s) -> Result<std::string> { return s; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported mode for sub: drwxr-xr-x");
}

TEST(TarBuilderTest, VirtualFileWithContentsReadsFromTheCurrentPosition) {
  testhelper::TempDir dir;
  const std::string path = dir.Write("kv", "0123456789");
  Result<std::unique_ptr<os::File>> file = os::Open(path);
  ASSERT_TRUE(file);
  char skip[4];
  // Moves the position of the same open file past "0123", so the copy starts at "4".
  ASSERT_FALSE(ReadFull(**file, std::span<char>(skip, sizeof skip)));
  StringWriter out;
  TarBuilder builder = NewTarBuilder(dir.path(), out);
  // The header says 10 bytes; only 6 are left: the member is short, and the
  // archive is left unfinished.
  EXPECT_TRUE(builder.VirtualFileWithContents("kv-state", **file));
  // The failure was returned but not kept, so the error from Close below is the tar writer's own,
  // about the 4 bytes still owed to the member.
  EXPECT_FALSE(builder.Err());
  const Error closed = builder.Close();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(out.str().ends_with(std::string(1024, '\0')));
}

// Calls change once, on the first bytes the tar writer hands on: the
// writer buffers whole blocks, so that happens while the first file bigger
// than a block is being copied, after the builder took its size.
class ChangingWriter final : public Writer {
 public:
  explicit ChangingWriter(std::function<void()> change) : change_(std::move(change)) {}
  Error Write(std::string_view data) override {
    // exchange empties change_ before the old function runs, so later writes find nothing to call.
    if (change_) std::exchange(change_, nullptr)();
    out_.append(data);
    return nullptr;
  }
  const std::string& str() const { return out_; }

 private:
  std::function<void()> change_;
  std::string out_;
};

TEST(TarBuilderTest, AFileThatChangesSizeWhileArchived) {
  // Four times the 64 KiB buffer of copyN, so much of the file is still unread when the first
  // bytes reach the writer.
  const std::string content(256 * 1024, 'o');
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    testhelper::TempDir dir;
    const std::string path = dir.Write("objects/pack/pack-1.pack", content);
    // Shrinking ends the file at 100 KiB although the header promised 256 KiB, so copyN meets an
    // early end. Growing makes it 512 KiB, of which copyN takes the first 256 KiB.
    ChangingWriter out([&] { ASSERT_EQ(::truncate(path.c_str(), grow ? 2 * content.size() : 100 * 1024), 0); });
    TarBuilder builder = NewTarBuilder(dir.path(), out);
    const Error err = builder.RecursiveDir("objects", "", true);
    if (!grow) {
      // The archive fails, and stays visibly unfinished.
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("objects/pack/pack-1.pack: file shrank while being archived"));
      EXPECT_EQ(builder.Close(), err);
      EXPECT_FALSE(out.str().ends_with(std::string(1024, '\0')));
      continue;
    }
    // The member has the size the file had when it was opened.
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(builder.Close());
    const std::vector<Member> members = MembersOf(out.str());
    // The directories objects/ and objects/pack/ come first, which puts the file at index 2.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2].name, "objects/pack/pack-1.pack");
    EXPECT_EQ(members[2].content, content);
  }
}

TEST(FileModeTest, Text) {
  EXPECT_EQ(FileModeString(FileMode(S_IFDIR | 0755)), "drwxr-xr-x");
  // The letters differ from those of ls: a link is a capital L, a character device is "Dc", and
  // setuid puts a u in the type position while the owner's x stays.
  EXPECT_EQ(FileModeString(FileMode(S_IFLNK | 0777)), "Lrwxrwxrwx");
  EXPECT_EQ(FileModeString(FileMode(S_IFIFO | 0644)), "prw-r--r--");
  EXPECT_EQ(FileModeString(FileMode(S_IFCHR | 0666)), "Dcrw-rw-rw-");
  EXPECT_EQ(FileModeString(FileMode(S_IFREG | 04755)), "urwxr-xr-x");
  EXPECT_EQ(FileModeString(FileMode(S_IFREG | 0600)), "-rw-------");
  // The directory type and the sticky bit move to two high bits, so 01000 does not remain next to
  // the 0777 permissions.
  EXPECT_EQ(FileMode(S_IFDIR | 01777), (1u << 31) | (1u << 20) | 0777u);
}

}  // namespace
}  // namespace ostrel::archive
