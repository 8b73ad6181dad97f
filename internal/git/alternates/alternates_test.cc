/*
 * Checks the exact variables Env builds and which directories ValidateObjectDirectories accepts or
 * refuses. The validation tests are tables of cases that compare the full error text, so they also
 * fix which directory is named and how it is quoted. Everything works on path strings; none of the
 * directories needs to exist.
 */
#include "internal/git/alternates/alternates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/structerr/structerr.h"

namespace ostrel::alternates {
namespace {

using ::testing::ElementsAre;

TEST(EnvTest, JoinsWithTheRepository) {
  EXPECT_THAT(Env("/r/a.git", "objects", {}), ElementsAre("GIT_OBJECT_DIRECTORY=/r/a.git/objects"));
  // Env does not confine anything: ".." leads to a sibling repository here, and the absolute path
  // is placed below the repository. Refusing the former is left to the validation.
  EXPECT_THAT(Env("/r/a.git", "", {"../pool.git/objects", "/abs/objects"}),
              ElementsAre("GIT_ALTERNATE_OBJECT_DIRECTORIES=/r/pool.git/objects:/r/a.git/abs/objects"));
  EXPECT_TRUE(Env("/r/a.git", "", {}).empty());
}

TEST(ValidateObjectDirectoriesTest, ConfinesToTheRepositoryAndItsQuarantines) {
  const std::string repo = "/s/@hashed/ab/cd.git";
  const std::string tmp = "/s/+ostrel/tmp";
  const std::string prefix = "quarantine-0123456789abcdef-";
  struct Case {
    std::string object_dir;
    std::vector<std::string> alternates;
    std::string refused;  // empty: accepted
  };
  // The repository lies three levels below "/s", so "../../../+ostrel/tmp" resolves to the
  // quarantine root "/s/+ostrel/tmp". The root itself is refused, as is a quarantine whose name
  // carries another hexadecimal part. "cd.git.evil" shares the repository's leading text but is a
  // different directory.
  const Case cases[] = {
      {"", {}, ""},
      {"objects", {"objects/tmp_objdir-incoming-x1"}, ""},
      {"/abs/objects", {}, ""},  // joined below the repository
      {"../../../+ostrel/tmp/quarantine-0123456789abcdef-42", {"objects"}, ""},
      {"../../../+ostrel/tmp/quarantine-0123456789abcdef-42/pack", {}, ""},
      {"..", {}, ".."},
      {"objects/../../cd.git.evil/objects", {}, "objects/../../cd.git.evil/objects"},
      {"objects", {"../other.git/objects"}, "../other.git/objects"},
      {"../../../+ostrel/tmp/quarantine-ffffffffffffffff-42", {}, "../../../+ostrel/tmp/quarantine-ffffffffffffffff-42"},
      {"../../../+ostrel/tmp", {}, "../../../+ostrel/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_dir);
    Error err = ValidateObjectDirectories(repo, tmp, prefix, c.object_dir, c.alternates);
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // The message quotes the directory as the request gave it, not the joined path.
    EXPECT_EQ(err.Message(), "object directory \"" + c.refused + "\" lies outside the repository");
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
}

TEST(ValidateObjectDirectoriesTest, RefusesSeparators) {
  const std::string repo = "/s/a.git";
  struct Case {
    std::string object_dir;
    std::vector<std::string> alternates;
    std::string want;
  };
  // Taken as single paths these all lie inside the repository, so only the separator check can
  // refuse them. The NUL case passes a length of 9, seven letters, the NUL and "x", because the
  // string would otherwise end at the NUL. The expected texts are raw strings since the message
  // shows the escaped form.
  const Case cases[] = {
      {"", {"objects:/s/other.git/objects"}, R"(object directory "objects:/s/other.git/objects" must not contain ":")"},
      {"objects:x", {}, R"(object directory "objects:x" must not contain ":")"},
      {"objects", {"objects/a\nb"}, R"(object directory "objects/a\nb" must not contain line feed)"},
      {std::string("objects\0x", 9), {}, R"(object directory "objects\x00x" must not contain NUL)"},
  };
  for (const Case& c : cases) {
    Error err = ValidateObjectDirectories(repo, "/s/+ostrel/tmp", "quarantine-", c.object_dir, c.alternates);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
  }
}

}  // namespace
}  // namespace ostrel::alternates
