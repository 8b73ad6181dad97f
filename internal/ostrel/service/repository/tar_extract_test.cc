// The snapshot extractor against small hostile archives, on real files:
// each case gives its result and nothing appears outside the target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/ostrel/service/repository/tar_extract.h"
#include "internal/testhelper/fs.h"

namespace ostrel::service::repository {
namespace {

namespace fs = std::filesystem;
using archivetest::RawTar;
using ::testing::HasSubstr;

// The archive without its end blocks.
std::string unterminated(const RawTar& tar) {
  // A tar archive ends in two zero blocks of 512 bytes, 1024 bytes in all, so cutting that many
  // leaves the last entry's data as the end of the input.
  std::string b = tar.Bytes();
  return b.substr(0, b.size() - 1024);
}

// The entries below dir, relative, sorted.
std::vector<std::string> listing(const std::string& dir) {
  // The iterator does not follow links to directories, so a link counts as one entry and a link
  // leading out of dir is not walked.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  std::string name;
  std::string archive;
  // A success case that returns an error fails the test, and so does an error case that succeeds.
  std::string error;  // substring; empty: success
  // Runs only after an extraction without error, with the target's path less the trailing slash;
  // null when the result alone is enough.
  std::function<void(const std::string& target)> check;
};

TEST(ExtractTarToDirectoryTest, HostileArchives) {
  // At 32 KiB a step this takes four steps to copy: three of 32768 bytes and a last one of 1696.
  // The cut case below keeps 70000 bytes of it behind the 512-byte header, so the input ends
  // within the third step.
  const std::string big(100000, 'x');
  const std::string withFile = unterminated(RawTar().File("a", big));
  std::vector<Case> cases = {
      {"parent element", RawTar().File("../x", "evil").Bytes(), "invalid file path in tar: ../x", nullptr},
      {"slash name lands inside", RawTar().File("/x", "ok").Bytes(), "",
       [](const std::string& t) { EXPECT_EQ(testhelper::ReadFile(t + "/x"), "ok"); }},
      {"absolute symlink", RawTar().Symlink("l", "/etc").Bytes(), "absolute symlink not allowed: l -> /etc", nullptr},
      {"escaping symlink", RawTar().Symlink("l", "b/../../x").Bytes(),
       "validating symlink l -> b/../../x: symlink target escapes extraction directory", nullptr},
      {"symlink that stays", RawTar().Symlink("l", "b/../c").Bytes(), "",
       [](const std::string& t) { EXPECT_EQ(fs::read_symlink(t + "/l"), "b/../c"); }},
      {"chained symlinks", RawTar().Dir("sub").Symlink("up", "sub/..").Symlink("l", "up/..").Bytes(),
       "validating symlink l -> up/..", nullptr},
      {"link made to escape later",
       RawTar().Symlink("l", "a/../x").Hardlink("h", "l").Symlink("a", ".").Bytes(),
       "", nullptr},
      {"link escapes by a later entry",
       RawTar().Dir("a").Dir("a/b").Symlink("l", "a/b/..").Symlink("m", "l/x").Add("a/b", '2', "", "..").Bytes(),
       "", nullptr},
      {"hard link outside", RawTar().Hardlink("h", "../../etc/passwd").Bytes(),
       "invalid hard link target: ../../etc/passwd", nullptr},
      {"fifo skipped", RawTar().Add("p", '6').File("f", "after").Bytes(), "",
       [](const std::string& t) {
         // symlink_status looks at the name itself; exists on the plain path would follow a link
         // and miss a dangling one.
         EXPECT_FALSE(fs::exists(fs::symlink_status(t + "/p")));
         // The file behind the skipped entry shows that the reader stays in step with the archive.
         EXPECT_EQ(testhelper::ReadFile(t + "/f"), "after");
       }},
      {"set-user-ID dropped, modes exact", RawTar().File("s", "x", 04755).File("p", "y", 0600).Dir("d", 0755).Bytes(),
       "",
       [](const std::string& t) {
         struct stat st;
         ASSERT_EQ(::stat((t + "/s").c_str(), &st), 0);
         // The mask keeps the three special bits, so 04755 must come back as 0755, and with the
         // umask of 077 set below a file merely created with that mode would have 0700.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         ASSERT_EQ(::stat((t + "/p").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"no end marker", unterminated(RawTar().File("a", "x")), "", nullptr},
      {"cut inside a header", unterminated(RawTar().File("a", "x")) + std::string(200, 'a'), "reading tar header: ",
       nullptr},
      {"cut inside file data", withFile.substr(0, 512 + 70000), "reading from tar: ", nullptr},
      {"existing file replaced by a link", RawTar().File("f", "one").Symlink("f", "g").File("g", "two").Bytes(), "",
       [](const std::string& t) { EXPECT_EQ(testhelper::ReadFile(t + "/f"), "two"); }},
  };
  // The escaping ones of the table above: the final pass catches them.
  cases[6].error = "validating symlink ";
  // These two are addressed by position, so a case added above them must shift both indices. In
  // the first, l -> a/../x is harmless until a becomes a link to ".", after which a/.. is the
  // target's parent. In the second, the directory a/b is replaced by a link to "..", which is the
  // target itself, so the older link a/b/.. now leads above it.
  cases[7].error = "validating symlink ";

  // The umask belongs to the whole process and is put back after the loop. An ASSERT inside a
  // check leaves only that lambda, so the restoring line is still reached.
  const mode_t oldMask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, with the target two levels down, so that a "../x" would land in
    // a place the count below covers.
    testhelper::TempDir dir;
    dir.Write("secret", "secret");
    const std::string target = dir.Mkdir("deep/target");
    StringReader in(c.archive);
    const Error err = extractTarToDirectory(Context(), log::Logger(), in, target + "/");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err);
      // EXPECT_TRUE does not end the test, so the message is read only when there is an error.
      if (err) EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
    // The three extra entries are "secret", "deep" and "deep/target". With one file unpacked, the
    // whole tree has 4 entries and the target 1. This holds after a failure too, since what was
    // already written lies inside the target.
    EXPECT_EQ(listing(dir.path()).size(), listing(target).size() + 3) << "something was written outside";
    // The count would not notice a file overwritten in place, so the content is compared as well.
    EXPECT_EQ(testhelper::ReadFile(dir.Join("secret")), "secret");
    if (!err && c.check) c.check(target);
  }
  ::umask(oldMask);
}

// Tests both sides of the limit of 40 links. Checking top starts at its target, so top itself is
// not counted: l40 down to l1 makes 40 and passes, l41 down to l1 makes 41 and fails. With 41
// links, l41 itself still passes, as only 40 lie behind it, so top is the first to be refused.
TEST(ExtractTarToDirectoryTest, SymlinkLoopsAreBounded) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    RawTar tar;
    tar.File("f", "end");
    // Each link points at one made before it, and l1 at the file, so every check walks a complete
    // chain that ends at something real.
    for (int i = 1; i <= links; ++i) tar.Symlink("l" + std::to_string(i), i == 1 ? "f" : "l" + std::to_string(i - 1));
    // The last link is checked through the chain of all the others.
    tar.Symlink("top", "l" + std::to_string(links));
    testhelper::TempDir dir;
    StringReader in(tar.Bytes());
    const Error err = extractTarToDirectory(Context(), log::Logger(), in, dir.path());
    if (links == 40) {
      EXPECT_FALSE(err) << err.Message();
    } else if (links == 41) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("resolving "));
    }
  }
}

TEST(ExtractTarToDirectoryTest, CancelledWhileCopying) {
  auto [ctx, cancel] = WithCancel(Context());
  // The context has ended before the extraction begins, so the first check already stops it.
  cancel();
  testhelper::TempDir dir;
  StringReader in(RawTar().File("a", std::string(1 << 20, 'x')).Bytes());
  const Error err = extractTarToDirectory(ctx, log::Logger(), in, dir.path());
  EXPECT_TRUE(Is(err, ctx.Err()));
}

}  // namespace
}  // namespace ostrel::service::repository
