/*
 * Runs attribute queries against a real Git process over a bare repository built for each test.
 * The fixture commits attribute files, clones the result bare and wraps it in a repository object
 * with a command factory. A successful CheckAttr yields a pair: a command that answers one path
 * per Check call, and a finish function that ends the process, so finish comes after the last
 * query. The expected values follow from Git's precedence rules, where the attribute file nearer
 * to the path wins.
 */
#include "internal/git/gitattributes/gitattributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::gitattributes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A bare repository whose HEAD holds attribute files at the top and in a
// subdirectory that overrides them, served through the packed Git.
class CheckAttrTest : public ::testing::Test {
 protected:
  // The attribute files have to exist before the add and commit steps, because the tests query
  // HEAD of the bare clone, which has no work tree to read them from.
  void SetUp() override {
    const std::string git = testhelper::GitPath();
    const std::string work = root_.Mkdir("work");
    root_.Write("work/.gitattributes",
                "*.txt text=auto\n"
                "docs/** linguist-documentation\n"
                "*.gen linguist-generated\n");
    // These rules beat the top-level ones for paths under docs. A leading dash gives the state
    // "unset", while "=false" gives an ordinary value, the string "false".
    root_.Write("work/docs/.gitattributes",
                "*.md -linguist-documentation\n"
                "special.md linguist-generated=false\n");
    root_.Write("work/docs/guide.txt", "guide\n");
    // The steps depend on each other and run in this order. The identity is passed with -c so that
    // the commit works on a host with no Git user configured.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {git, "init", "-q", work},
             {git, "-C", work, "add", "."},
             {git, "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "m"},
             {git, "clone", "-q", "--bare", work, root_.Join("storage/repo.git")}}) {
      auto out = testhelper::Run(argv);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
    }
    config::Cfg cfg;
    cfg.storage = {{"default", root_.Join("storage")}};
    auto factory = gitcmdtest::NewCommandFactory(cfg, root_.Mkdir("factory"));
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    ::ostrel::Repository message;
    // Storage name and relative path must lead to the directory the clone step filled: "default"
    // maps to storage, and repo.git lies below it.
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    repo_ = std::make_unique<gitcmdtest::Repository>(*factory, message, root_.Join("storage/repo.git"));
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }
  void TearDown() override { cancel_(); }

  // Declared first and so destroyed last, after the repository object that refers to files inside
  // it.
  testhelper::TempDir root_;
  std::unique_ptr<gitcmdtest::Repository> repo_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(CheckAttrTest, NestedAttributeFiles) {
  auto started = CheckAttr(ctx_, *repo_, git::Revision("HEAD"), {"linguist-generated", "linguist-documentation"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& [cmd, finish] = *started;

  const struct {
    std::string path;
    Attributes want;
  } cases[] = {
      {"README", {}},
      {"docs/guide.txt", {{"linguist-documentation", "set"}}},
      {"docs/intro.md", {{"linguist-documentation", "unset"}}},
      {"docs/special.md", {{"linguist-generated", "false"}, {"linguist-documentation", "unset"}}},
      {"build/out.gen", {{"linguist-generated", "set"}}},
      {"docs/a\nb.gen", {{"linguist-generated", "set"}, {"linguist-documentation", "set"}}},
      {"docs/with space.gen", {{"linguist-generated", "set"}, {"linguist-documentation", "set"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = cmd.Check(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // The explicit length 12 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "docs/a".
  auto nul = cmd.Check(std::string("docs/a\0b.gen", 12));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "path with NUL byte not allowed");
  EXPECT_EQ(cmd.Check("build/out.gen").value_or(Attributes{}), Attributes({{"linguist-generated", "set"}}))
      << "the process is still usable";
  finish();
}

TEST_F(CheckAttrTest, States) {
  auto started = CheckAttr(ctx_, *repo_, git::Revision("HEAD"), {"text", "linguist-generated"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& [cmd, finish] = *started;

  auto text = cmd.Check("notes.txt");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // text=auto is a value, so the attribute counts as neither set nor unset, and only StateFor
  // tells what it holds.
  EXPECT_EQ(text->StateFor("text"), "auto");
  EXPECT_FALSE(text->IsSet("text"));
  EXPECT_FALSE(text->IsUnset("text"));
  EXPECT_EQ(text->StateFor("linguist-generated"), std::nullopt) << "unspecified";
  EXPECT_EQ(text->StateFor("linguist-documentation"), std::nullopt) << "not asked for";

  auto gen = cmd.Check("x.gen");
  EXPECT_TRUE(gen->IsSet("linguist-generated"));
  EXPECT_FALSE(gen->IsUnset("linguist-generated"));
  finish();
}

TEST_F(CheckAttrTest, CopiesShareOneProcess) {
  auto started = CheckAttr(ctx_, *repo_, git::Revision("HEAD"), {"linguist-generated", "linguist-documentation"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const CheckAttrCmd cmd = started->first;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the command, yet all copies query the same process, so
    // replies handed to the wrong caller would show up as mismatches.
    threads.emplace_back([cmd, t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "docs/t" + std::to_string(t) + "/" + std::to_string(i) + (i % 2 ? ".gen" : ".md");
        auto got = cmd.Check(path);
        const Attributes want = i % 2 ? Attributes{{"linguist-generated", "set"}, {"linguist-documentation", "set"}}
                                      : Attributes{{"linguist-documentation", "unset"}};
        if (!got || *got != want) ++wrong;
      }
    });
  }
  // All threads must be done before the counter is compared and before the shared process is
  // finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  started->second();
}

TEST_F(CheckAttrTest, Failures) {
  auto none = CheckAttr(ctx_, *repo_, git::Revision("HEAD"), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "empty list of attribute names");
  EXPECT_EQ(structerr::GRPCCode(none.error()), codes::InvalidArgument);

  // The subcommand table gives check-attr no "--end-of-options", so a revision that looks like an
  // option has to fail at the start.
  auto bad_revision = CheckAttr(ctx_, *repo_, git::Revision("--output=/tmp/x"), {"text"});
  ASSERT_FALSE(bad_revision.has_value());
  EXPECT_TRUE(bad_revision.error().Message().starts_with("start check-attr command: ")) << bad_revision.error().Message();

  // A path outside the repository makes Git give up: the query fails, and
  // the finish function still ends the process.
  auto started = CheckAttr(ctx_, *repo_, git::Revision("HEAD"), {"text", "linguist-generated"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& [cmd, finish] = *started;
  auto outside = cmd.Check("/elsewhere/x.txt");
  ASSERT_FALSE(outside.has_value());
  // Git's exit is noticed as the end of its output while the reply is awaited, so the error names
  // the failed read and not Git's reason.
  EXPECT_EQ(outside.error().Message(), "read line: EOF");
  finish();
}

}  // namespace
}  // namespace ostrel::gitattributes
