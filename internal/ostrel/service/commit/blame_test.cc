/*
 * Runs RawBlame through a client against real Git repositories and compares its answer with what
 * `git blame -p` prints for the same arguments. The fixture points TMPDIR at a directory of its
 * own before each test and restores the old value afterwards, which lets the ignore-revisions test
 * check that a call leaves no file there. Requests start from a valid one and are then changed
 * field by field. Failures are judged by status code, then by message and by the RawBlameError
 * detail where one is expected.
 */
#include <dirent.h>
#include <stdlib.h>

#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

// The history of HistoryTest, with the server's temporary files going to a
// directory of the test's own, so that what a call leaves there can be seen.
class BlameTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // A fatal assertion ends only the function it is in, so a failure in the base SetUp has to be
    // looked for here before the rest relies on its work.
    if (HasFatalFailure()) return;
    const char* old = getenv("TMPDIR");
    // The optional keeps an unset TMPDIR apart from one set to an empty string, so that TearDown
    // can restore either. The value is copied because the setenv below may invalidate the pointer
    // from getenv.
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    tmp_ = dir_.Mkdir("tmp");
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    HistoryTest::TearDown();
  }

  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> out;
    DIR* d = opendir(tmp_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // A directory lists itself and its parent too; skipping them lets an empty result stand for
      // nothing left behind.
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
  }

  // A blob with content written into the repository; its ID.
  std::string blob(const std::string& name, const std::string& content) {
    // Without -w, hash-object would print the ID but not store the object, and the server could
    // not find it.
    return git(path_, {"hash-object", "-w", dir_.Write(name, content)});
  }

  // Valid as it stands, with no range and no ignore-revisions blob; tests then extend it or spoil
  // one field.
  RawBlameRequest request(const std::string& revision, const std::string& path) const {
    RawBlameRequest r;
    *r.mutable_repository() = repo("repo.git");
    r.set_revision(revision);
    r.set_path(path);
    return r;
  }

  // The whole answer joined, checking that no piece exceeds 128 KiB.
  Result<std::string> blame(const RawBlameRequest& req) {
    auto responses = drain(client_->RawBlame(ctx(), req));
    if (!responses) return std::unexpected(responses.error());
    std::string out;
    for (const RawBlameResponse& r : *responses) {
      EXPECT_LE(r.data().size(), 131072u);
      out += r.data();
    }
    return out;
  }

  // The one RawBlameError detail of err.
  static RawBlameError detail(const Error& err) {
    const auto details = status::Convert(err).Details();
    EXPECT_EQ(details.size(), 1u) << Desc(err);
    // EXPECT does not leave the function, so the index below needs this guard. The empty message
    // returned makes the caller's own checks fail without a crash.
    if (details.size() != 1) return RawBlameError();
    const auto* d = dynamic_cast<const RawBlameError*>(details[0].get());
    EXPECT_NE(d, nullptr);
    return d ? *d : RawBlameError();
  }

  std::string tmp_;
  std::optional<std::string> oldTmp_;
};

// Covers a branch, an older commit given by ID, and ranges on two files; an empty range must give
// the same output as a blame without -L.
TEST_P(BlameTest, EqualsGitBlame) {
  for (const auto& [revision, path, range] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"main", "a.txt", ""}, {c[2], "a.txt", ""}, {"main", "a.txt", "2,3"}, {"main", "c.txt", "1,1"}}) {
    RawBlameRequest req = request(revision, path);
    req.set_range(range);
    Result<std::string> got = blame(req);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> args = {"blame", "-p"};
    if (!range.empty()) args.insert(args.end(), {"-L", range});
    args.insert(args.end(), {revision, "--", path});
    // git() returns the output without its final newline, while the server forwards that newline,
    // so it is put back before comparing.
    EXPECT_EQ(*got, git(path_, args) + "\n") << revision << " " << path << " " << range;
  }

  // A file of more than one piece of output arrives whole.
  const std::string work = dir_.Mkdir("bigwork");
  git(work, {"init", "-q", "-b", "main"});
  std::string content;
  // For each line, porcelain output holds at least a 40-digit ID, two line numbers and the text,
  // 53 bytes or more. 5000 lines thus make at least 265000 bytes, well over the 131072 allowed in
  // one piece.
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  dir_.Write("bigwork/long.txt", content);
  git(work, {"add", "long.txt"});
  git(work, {"commit", "-q", "-m", "long"});
  // Cloned under storage_, where the server finds it by the name long.git.
  git(dir_.path(), {"clone", "-q", "--bare", work, storage_ + "/long.git"});
  RawBlameRequest req = request("main", "long.txt");
  *req.mutable_repository() = repo("long.git");
  // Drained here and not through blame(), because the number of responses matters and blame()
  // returns only the joined text.
  auto responses = drain(client_->RawBlame(ctx(), req));
  ASSERT_TRUE(responses) << responses.error().Message();
  EXPECT_GT(responses->size(), 1u);
  std::string joined;
  for (const RawBlameResponse& r : *responses) {
    EXPECT_LE(r.data().size(), 131072u);
    joined += r.data();
  }
  EXPECT_EQ(joined, git(storage_ + "/long.git", {"blame", "-p", "main", "--", "long.txt"}) + "\n");
}

TEST_P(BlameTest, RequestValidation) {
  struct Case {
    std::string name;
    std::function<void(RawBlameRequest&)> edit;
    // Left empty where only the InvalidArgument code is checked and not the wording.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no repository", [](RawBlameRequest& r) { r.clear_repository(); }, ""},
      {"empty revision", [](RawBlameRequest& r) { r.set_revision(""); }, "empty revision"},
      {"option revision", [](RawBlameRequest& r) { r.set_revision("--output=/tmp/x"); }, ""},
      {"empty path", [](RawBlameRequest& r) { r.set_path(""); }, "empty Path"},
      {"absolute path", [](RawBlameRequest& r) { r.set_path("/etc/passwd"); }, "path escapes repository root"},
      {"climbing path", [](RawBlameRequest& r) { r.set_path("../x"); }, "path escapes repository root"},
      {"climbing after clean", [](RawBlameRequest& r) { r.set_path("a/../../x"); }, "path escapes repository root"},
      {"dot dot", [](RawBlameRequest& r) { r.set_path(".."); }, "path escapes repository root"},
      {"one number", [](RawBlameRequest& r) { r.set_range("1"); }, "invalid Range"},
      {"no start", [](RawBlameRequest& r) { r.set_range(",2"); }, "invalid Range"},
      {"no end", [](RawBlameRequest& r) { r.set_range("1,"); }, "invalid Range"},
      {"hyphen", [](RawBlameRequest& r) { r.set_range("1-2"); }, "invalid Range"},
      {"leading blank", [](RawBlameRequest& r) { r.set_range(" 1,2"); }, "invalid Range"},
      {"plus sign", [](RawBlameRequest& r) { r.set_range("+1,2"); }, "invalid Range"},
      {"trailing newline", [](RawBlameRequest& r) { r.set_range("1,2\n"); }, "invalid Range"},
      {"regex", [](RawBlameRequest& r) { r.set_range("/x/,+1"); }, "invalid Range"},
  };
  for (const Case& tc : cases) {
    RawBlameRequest req = request("main", "a.txt");
    // The edit is applied to a fresh valid request, so it is the one reason the call can be
    // refused, and no case affects the next.
    tc.edit(req);
    Result<std::string> got = blame(req);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument) << tc.name << ": " << Desc(got.error());
    if (!tc.message.empty()) {
      EXPECT_EQ(Desc(got.error()), tc.message) << tc.name;
    }
  }
  // A path that stays inside once cleaned is blamed.
  Result<std::string> inside = blame(request("main", "x/../a.txt"));
  EXPECT_TRUE(inside) << inside.error().Message();
}

TEST_P(BlameTest, GitFailuresClassified) {
  // a.txt has two lines at c[3].
  RawBlameRequest past = request(c[3], "a.txt");
  past.set_range("3,9");
  Result<std::string> got = blame(past);
  ASSERT_FALSE(got);
  EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument);
  EXPECT_EQ(Desc(got.error()), "range is outside of the file length");
  EXPECT_EQ(detail(got.error()).out_of_range().actual_lines(), 2u);

  got = blame(request("main", "nosuch.txt"));
  ASSERT_FALSE(got);
  EXPECT_EQ(status::Code(got.error()), codes::NotFound);
  EXPECT_EQ(Desc(got.error()), "path not found in revision");
  EXPECT_EQ(detail(got.error()).path_not_found().path(), "nosuch.txt");

  // A revision Git does not know is none of the above.
  got = blame(request("nosuch", "a.txt"));
  ASSERT_FALSE(got);
  // The catch-all error is given no code of its own, so the client sees Unknown, and its text
  // begins with the prefix added in RawBlame.
  EXPECT_EQ(status::Code(got.error()), codes::Unknown);
  EXPECT_TRUE(Desc(got.error()).starts_with("blaming file: ")) << Desc(got.error());
}

TEST_P(BlameTest, IgnoreRevisions) {
  // Ignoring the commit that wrote "x" in a.txt gives the blame Git gives
  // with the same file, and leaves no temporary file behind.
  const std::string list = c[4] + "\n";
  RawBlameRequest req = request("main", "a.txt");
  req.set_ignore_revisions_blob(blob("ignore-list", list));
  Result<std::string> got = blame(req);
  ASSERT_TRUE(got) << got.error().Message();
  // The reference blame reads a second file with the same content, written by the test, since the
  // server's temporary copy is already removed.
  const std::string expected =
      git(path_, {"blame", "-p", "--ignore-revs-file", dir_.Write("ignore-copy", list), "main", "--", "a.txt"}) + "\n";
  EXPECT_EQ(*got, expected);
  EXPECT_TRUE(tmpEntries().empty());

  // The list takes effect: a line touched only by an ignored commit is
  // blamed on the commit before it.
  const std::string work = dir_.Mkdir("ignorework");
  git(work, {"init", "-q", "-b", "main"});
  dir_.Write("ignorework/f.txt", "hello world\nsecond line\n");
  git(work, {"add", "f.txt"});
  git(work, {"commit", "-q", "-m", "write"});
  const std::string written = git(work, {"rev-parse", "HEAD"});
  dir_.Write("ignorework/f.txt", "hello world!\nsecond line\n");
  git(work, {"commit", "-q", "-a", "-m", "punctuate"});
  const std::string punctuated = git(work, {"rev-parse", "HEAD"});
  git(dir_.path(), {"clone", "-q", "--bare", work, storage_ + "/ignore.git"});
  RawBlameRequest ignoring = request("main", "f.txt");
  *ignoring.mutable_repository() = repo("ignore.git");
  // Stored in ignore.git itself, because the server looks the blob up in the repository that the
  // request names.
  ignoring.set_ignore_revisions_blob(
      git(storage_ + "/ignore.git", {"hash-object", "-w", dir_.Write("punctuate-list", punctuated + "\n")}));
  Result<std::string> ignored = blame(ignoring);
  ASSERT_TRUE(ignored) << ignored.error().Message();
  EXPECT_TRUE(ignored->starts_with(written + " 1 1")) << *ignored;
  EXPECT_EQ(ignored->find(punctuated), std::string::npos) << *ignored;
  EXPECT_TRUE(tmpEntries().empty());

  struct Case {
    std::string name;
    std::string blob;
    codes::Code code;
    std::string message;
    // Whether the error must carry the resolve_ignore_revs detail, holding the blob name just as
    // it was sent.
    bool resolveDetail;
  };
  // "malformed" is the one case that gets as far as running blame: the blob exists, and Git
  // rejects its content. The others are refused while the blob is being looked up, before a
  // temporary file is made. "newline" has an empty message because only its code is checked.
  const std::vector<Case> cases = {
      {"missing", std::string(40, '1'), codes::NotFound, "cannot resolve ignore-revs blob", true},
      {"unknown name", "nosuch", codes::NotFound, "cannot resolve ignore-revs blob", true},
      {"a tree", "main^{tree}", codes::InvalidArgument, "ignore revision is not a blob", true},
      {"a commit", "main", codes::InvalidArgument, "ignore revision is not a blob", true},
      {"malformed", blob("bad-list", "not-an-object\n"), codes::NotFound, "invalid object name", false},
      {"newline", "main:a.txt\nmain", codes::InvalidArgument, "", false},
  };
  for (const Case& tc : cases) {
    RawBlameRequest bad = request("main", "a.txt");
    bad.set_ignore_revisions_blob(tc.blob);
    Result<std::string> failed = blame(bad);
    ASSERT_FALSE(failed) << tc.name;
    EXPECT_EQ(status::Code(failed.error()), tc.code) << tc.name << ": " << Desc(failed.error());
    if (!tc.message.empty()) {
      EXPECT_EQ(Desc(failed.error()), tc.message) << tc.name;
    }
    if (tc.resolveDetail) {
      EXPECT_EQ(detail(failed.error()).resolve_ignore_revs().ignore_revisions_blob(), tc.blob);
    }
    if (tc.name == "malformed") {
      EXPECT_EQ(detail(failed.error()).invalid_ignore_revs_format().content(), "not-an-object\n");
    }
    // For "malformed" this shows that the file is removed after a failed blame too; for the rest,
    // that none was left by the refusal.
    EXPECT_TRUE(tmpEntries().empty()) << tc.name;
  }
}

// Each test runs once per value, and BuildName supplies the suffix that tells the two runs apart
// in the test names.
INSTANTIATE_TEST_SUITE_P(Builds, BlameTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
