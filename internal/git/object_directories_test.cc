#include "internal/git/object_directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"

namespace ostrel::git {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ObjectDirectoriesTest : public ::testing::Test {
 protected:
  ObjectDirectoriesTest()
      : output_(std::make_shared<StringWriter>()),
        logger_(std::make_shared<log::Backend>(output_, log::Format::kText, log::Level::kInfo)),
        storage_(tmp_.Mkdir("storage")),
        repo_(tmp_.Mkdir("storage/repo.git/objects/info")) {}

  // Writes the alternates file of the object directory rel (inside the
  // storage) and creates the directory.
  std::string Alternates(const std::string& rel, const std::string& content) {
    tmp_.Write("storage/" + rel + "/info/alternates", content);
    return tmp_.Join("storage/" + rel);
  }
  std::string Dir(const std::string& rel) { return tmp_.Mkdir("storage/" + rel); }

  Result<std::vector<std::string>> Walk() {
    return ObjectDirectories(Context(), logger_, storage_, tmp_.Join("storage/repo.git"));
  }
  std::string Logged() const { return output_->str(); }

  testhelper::TempDir tmp_;
  std::shared_ptr<StringWriter> output_;
  log::Logger logger_;
  std::string storage_;
  std::string repo_;
  const std::string objects_ = tmp_.Join("storage/repo.git/objects");
};

TEST_F(ObjectDirectoriesTest, NoAlternates) {
  EXPECT_THAT(*Walk(), ElementsAre(objects_));
  EXPECT_THAT(*AlternateObjectDirectories(Context(), logger_, storage_, tmp_.Join("storage/repo.git")), IsEmpty());
}

TEST_F(ObjectDirectoriesTest, Chain) {
  const std::string pool = Dir("pool.git/objects");
  const std::string other = Dir("other/objects");
  const std::string deep = Dir("deep/objects");
  Alternates("repo.git/objects", "# a comment\n\n../../pool.git/objects\n" + other + "\n");
  Alternates("pool.git/objects", "../../deep/objects\n/" + storage_.substr(1) + "//missing/../missing\n");

  Result<std::vector<std::string>> dirs = Walk();
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
  // Depth first, in file order; the missing directory is only logged.
  EXPECT_THAT(*dirs, ElementsAre(objects_, pool, deep, other));
  EXPECT_THAT(Logged(), HasSubstr("object directory not found"));
  EXPECT_THAT(Logged(), HasSubstr("objdir=" + storage_ + "/missing"));

  EXPECT_THAT(*AlternateObjectDirectories(Context(), logger_, storage_, tmp_.Join("storage/repo.git")),
              ElementsAre(pool, deep, other));
}

TEST_F(ObjectDirectoriesTest, EachDirectoryOnce) {
  const std::string a = objects_;
  const std::string b = Dir("b/objects");
  const std::string c = Dir("c/objects");
  Alternates("repo.git/objects", b + "\n" + c + "\n");
  Alternates("b/objects", a + "\n" + c + "\n");

  // A cycle ends where it comes back; a directory listed twice appears once.
  EXPECT_THAT(*Walk(), ElementsAre(a, b, c));
  EXPECT_THAT(Logged(), Not(HasSubstr("ignoring deeply nested")));

  // A directory listing itself many times: a walk that followed every line
  // down to the depth limit would visit 26^5 directories.
  std::string dots;
  for (int i = 0; i < 26; ++i) dots += ".\n";
  Alternates("repo.git/objects", dots);
  EXPECT_THAT(*Walk(), ElementsAre(a));
}

TEST_F(ObjectDirectoriesTest, DepthLimit) {
  // A chain repo -> d1 -> ... -> d6: five alternates below the repository
  // are followed, the sixth is cut.
  std::vector<std::string> chain{objects_};
  for (int i = 1; i <= 6; ++i) chain.push_back(Dir(Sprintf("d%d/objects", i)));
  Alternates("repo.git/objects", chain[1] + "\n");
  for (int i = 1; i < 6; ++i) Alternates(Sprintf("d%d/objects", i), chain[i + 1] + "\n");

  Result<std::vector<std::string>> dirs = Walk();
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
  EXPECT_THAT(*dirs, ElementsAreArray(chain.begin(), chain.end() - 1));
  EXPECT_THAT(Logged(), HasSubstr("ignoring deeply nested alternate object directory"));
  EXPECT_THAT(Logged(), HasSubstr("objdir=" + chain[6]));

  // Reached first at the limit, d5 lists d6 in vain; reached again through
  // a shorter chain, d5 has its alternates followed after all.
  Alternates("repo.git/objects", chain[1] + "\n" + chain[5] + "\n");
  dirs = Walk();
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
  EXPECT_THAT(*dirs, ElementsAreArray(chain));
}

TEST_F(ObjectDirectoriesTest, OutsideStorage) {
  const std::string outside = tmp_.Mkdir("outside/objects");
  const std::string climbed = tmp_.Join("outside/objects");
  const std::pair<std::string, std::string> cases[] = {
      // Relative, climbing out with "..".
      {"../../../outside/objects", climbed},
      // Absolute, whether it exists or not.
      {outside, outside},
      {"/nonexistent//objects", "/nonexistent/objects"},
      // Starting with the storage root, then climbing out.
      {storage_ + "/../outside/objects", climbed},
      // A sibling whose name starts with the storage's name.
      {storage_ + "2/objects", storage_ + "2/objects"},
      // The storage root itself.
      {storage_ + "/", storage_},
  };
  for (const auto& [line, resolved] : cases) {
    SCOPED_TRACE(line);
    // Put the bad entry one level down, after a good one.
    const std::string pool = Dir("pool/objects");
    Alternates("repo.git/objects", pool + "\n");
    Alternates("pool/objects", line + "\n");
    Result<std::vector<std::string>> dirs = Walk();
    ASSERT_FALSE(dirs.has_value());
    const auto* outside_err = As<alternateOutsideStorageError>(dirs.error());
    ASSERT_NE(outside_err, nullptr);
    EXPECT_EQ(outside_err->path(), resolved);
    EXPECT_EQ(dirs.error().Message(), Sprintf("alternate %q is outside the storage root", resolved));
  }
}

TEST_F(ObjectDirectoriesTest, LinesAreTakenAsTheyStand) {
  // A line with leading spaces is no comment but a relative path.
  const std::string spaced = Dir("repo.git/objects/  # x");
  Alternates("repo.git/objects", "  # x\n");
  EXPECT_THAT(*Walk(), ElementsAre(objects_, spaced));
}

TEST_F(ObjectDirectoriesTest, Errors) {
  // The repository's own object directory is missing, or is a file.
  testhelper::TempDir other;
  other.Mkdir("storage/empty.git");
  other.Write("storage/file.git/objects", "");
  for (const char* repo : {"storage/empty.git", "storage/file.git"}) {
    Result<std::vector<std::string>> dirs = ObjectDirectories(Context(), logger_, other.Join("storage"), other.Join(repo));
    ASSERT_TRUE(dirs.has_value());
    EXPECT_THAT(*dirs, IsEmpty());
    EXPECT_THAT(*AlternateObjectDirectories(Context(), logger_, other.Join("storage"), other.Join(repo)), IsEmpty());
  }

  // An alternates file that cannot be read is an error.
  tmp_.Mkdir("storage/repo.git/objects/info/alternates");
  Result<std::vector<std::string>> dirs = Walk();
  ASSERT_FALSE(dirs.has_value());
  EXPECT_THAT(dirs.error().Message(), HasSubstr("alternates"));
}

TEST(ListPackfilesTest, Names) {
  testhelper::TempDir dir;
  const std::string sha1 = std::string(40, 'a');
  const std::string sha256 = std::string(64, '0');
  dir.Write("objects/pack/pack-" + sha1 + ".pack", "");
  dir.Write("objects/pack/pack-" + sha1 + ".idx", "");
  dir.Write("objects/pack/pack-" + sha256 + ".pack", "");
  dir.Write("objects/pack/pack-" + sha256 + ".pack.tmp", "");
  dir.Write("objects/pack/pack-" + std::string(40, 'A') + ".pack", "");
  dir.Write("objects/pack/pack-" + std::string(39, 'a') + ".pack", "");
  dir.Write("objects/pack/tmp-" + sha1 + ".pack", "");
  dir.Mkdir("objects/pack/pack-" + std::string(40, 'b') + ".pack");

  Result<std::vector<std::string>> packs = ListPackfiles(dir.Join("objects"));
  ASSERT_TRUE(packs.has_value()) << packs.error().Message();
  EXPECT_THAT(*packs, ElementsAre(dir.Join("objects/pack/pack-" + sha256 + ".pack"),
                                  dir.Join("objects/pack/pack-" + sha1 + ".pack")));

  Result<std::vector<std::string>> missing = ListPackfiles(dir.Join("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(As<SyscallError>(missing.error())->errnum(), ENOENT);
}

}  // namespace
}  // namespace ostrel::git
