// The cleaner on its own, over a map source that fails while the call is
// still live: what the service's tests cannot provoke without ending the
// call's context, which would fail the commit whatever the cleaner did.
#include "internal/ostrel/service/cleanup/cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/ostrel/config/config.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::service::cleanup {
namespace {

// Yields its pieces one per read, then fails with end, which need not be
// the end of the source.
class pieceReader final : public Reader {
 public:
  // An end of ErrEOF makes a clean end of the input; another error stands for a failed receive.
  pieceReader(std::vector<std::string> pieces, Error end) : pieces_(std::move(pieces)), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    // The index stays past the last piece, so further reads fail with the same error.
    if (next_ == pieces_.size()) return std::unexpected(end_);
    std::string& piece = pieces_[next_];
    // A piece longer than buf is handed out over several reads: what was copied is erased, and
    // next_ stays on the piece until it is empty.
    const size_t n = std::min(buf.size(), piece.size());
    piece.copy(buf.data(), n);
    piece.erase(0, n);
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  Error end_;
};

// Runs Git on the repository at repo and returns its output without trailing line feeds, so that
// an object ID can be used directly as an argument. A failed run fails the test but does not stop
// it, and yields an empty string.
std::string git(const std::string& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testhelper::GitPath(), "--git-dir", repo};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> out = testhelper::Run(argv);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(CleanerTest, MapThatFailsMidwayDeletesNothing) {
  testhelper::TempDir dir;
  config::Cfg cfg;
  cfg.storage = {{"default", dir.Mkdir("storage")}};
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.path());
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();
  const std::string path = filepath::Join(cfg.storage[0].path, "repo.git");
  ASSERT_FALSE(testhelper::InitBareRepo(path));
  const std::string tree = git(path, {"mktree"});
  const std::string tip = git(path, {"commit-tree", "-m", "one", tree});
  git(path, {"update-ref", "refs/heads/main", tip});
  // Both references point at the same commit, so only their prefix decides which of them the
  // cleaner may delete.
  git(path, {"update-ref", "refs/pipelines/1", tip});
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("repo.git");
  gitcmdtest::Repository repo(*factory, message, path);
  // Live throughout: only the map's source fails.
  auto [ctx, cancel] = WithCancel(Context());

  // The new ID is as long as the old one and made of hexadecimal digits, so it passes validation,
  // and it differs from tip, so the line is not skipped as unchanged.
  const std::string line = tip + " " + std::string(tip.size(), '1') + "\n";
  struct Case {
    const char* name;
    Error end;
    bool deletes;
  };
  const Case cases[] = {
      {"the map ends cleanly", ErrEOF, true},
      {"receiving fails after a whole line", NewError("connection lost"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case deletes this reference. It has to be back before newCleaner runs, because the
    // table is read there and not during applyObjectMap.
    git(path, {"update-ref", "refs/pipelines/1", tip});
    int seen = 0;
    Result<cleaner> cl = newCleaner(ctx, log::Logger(), repo,
                                    [&](const Context&, std::string_view, std::string_view, bool internal) {
                                      seen += internal ? 1 : 0;
                                      return Error();
                                    });
    ASSERT_TRUE(cl.has_value()) << cl.error().Message();
    // The cut after 20 bytes falls inside the old ID, so the scanner must join two reads to get
    // the line. The line feed is in the second piece, which makes the entry complete before c.end
    // is returned.
    pieceReader map({line.substr(0, 20), line.substr(20)}, c.end);
    const Error err = cl->applyObjectMap(ctx, map);
    // One call in both cases shows that the failing map got as far as processing its entry, so the
    // reference survives because the commit was withheld and not because the line went unread.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(static_cast<bool>(err), !c.deletes) << err.Message();
    const std::string refs = git(path, {"for-each-ref", "--format=%(refname)"});
    EXPECT_EQ(refs.find("refs/pipelines/1") == std::string::npos, c.deletes) << refs;
    EXPECT_NE(refs.find("refs/heads/main"), std::string::npos);
  }
  cancel();
}

}  // namespace
}  // namespace ostrel::service::cleanup
