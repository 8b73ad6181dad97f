/*
 * Tests token loading and validation on real files, since the permission check reads the mode from
 * the file system. The fixture gives each test its own directory and removes it afterwards.
 */
#include "internal/ostrel/config/auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"

namespace ostrel::auth {
namespace {

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "auth-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The mode is set after the content is written, which keeps the umask from altering it. Calls
  // within one test share a single path, so a later call changes the mode of the file already
  // there.
  std::string WriteToken(const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/token";
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(AuthTest, TokenFromFile) {
  Config cfg{.token = "inline", .token_file = WriteToken("  s3cret\n", 0600)};
  // Until the file is read, the inline token is in effect.
  EXPECT_EQ(cfg.GetToken(), "inline");
  ASSERT_FALSE(cfg.SetTokenFromFile());
  EXPECT_EQ(cfg.GetToken(), "s3cret");

  Config missing{.token_file = dir_ + "/none"};
  const Error err = missing.SetTokenFromFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reading token file: open " + dir_ + "/none: No such file or directory");
}

TEST_F(AuthTest, Validate) {
  EXPECT_FALSE(Config{}.Validate());
  // The exclusivity check returns at once, so the missing file isn't reported as well.
  EXPECT_EQ(Config({.token = "t", .token_file = dir_ + "/none"}).Validate().Message(),
            "token.token_file: token and token_file are mutually exclusive");
  EXPECT_EQ(Config{.token_file = dir_ + "/none"}.Validate().Message(),
            "token_file: doesn't exist: " + Quote(dir_ + "/none"));

  const struct {
    mode_t mode;
    std::string want;
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0644, "token_file: file permission 0644 is too permissive, should be 0600 or 0400"},
      {0640, "token_file: file permission 0640 is too permissive, should be 0600 or 0400"},
      {0000, "token_file: file permission 0 is too permissive, should be 0600 or 0400"},
      {0200, "token_file: file permission 0200 is too permissive, should be 0600 or 0400"},
  };
  // An empty want stands for no error at all.
  for (const auto& c : cases) {
    const Error err = Config{.token_file = WriteToken("t", c.mode)}.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << Sprintf("%#o", c.mode);
  }
}

}  // namespace
}  // namespace ostrel::auth
