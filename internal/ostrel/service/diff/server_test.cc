// DiffStats and FindChangedPaths through a client on the Unix socket of a
// running `ostrel`, on repositories of both object formats, served by both
// packed Git builds; what Git itself prints for the same commits and trees
// is the expectation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "commit.ostrel.h"
#include "diff.ostrel.h"
#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/ostrel/service/diff/testserver_test.h"

// Builds a small history in each object format with `git fast-import`, sends requests about its
// commits to the server, and compares the replies with Git's own output parsed into the same
// message types. The fixture's `diffStats` and `findChangedPaths` fill in the repository and
// collect a stream; `gitNumstat` and `rawToChangedPaths` produce the expected side. Both sides go
// through `dump`, so their order counts as well as their contents. The refusal tests compare
// status codes and parts of messages instead, and check that no response came before the error.
extern char** environ;

namespace ostrel::service::diff {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testserver::git;
using testserver::OstrelProcess;
using testserver::trimmed;

// The commits of a repository, by branch name.
struct History {
  // Path of the bare repository on disk, where the tests run Git directly to get their
  // expectations.
  std::string path;
  // Full object IDs as `rev-parse` prints them, 40 or 64 hex digits depending on the object
  // format.
  std::map<std::string, std::string> commits;
};

// One fast-import file change with its data inline. The byte count comes before the data, so
// content may hold NULs and newlines; ("b.txt", "b\n") gives "M 100644 inline b.txt\ndata
// 2\nb\n\n", where the last newline is the optional one after the data. The path is pasted in as
// given, so a path with special bytes must arrive already in C-style quotes.
std::string inlineFile(const std::string& quotedPath, std::string_view content) {
  return Sprintf("M 100644 inline %s\ndata %d\n", quotedPath, content.size()) + std::string(content) + "\n";
}

// Starts a commit on its own branch with the branch name as its message. The time is a fixed base
// plus `when`, so the commit IDs are the same on every run; ("c1", 1, {"c0"}) is stamped
// 1700000001 and has "data 2" for its message.
std::string commitHeader(const std::string& branch, int when, const std::vector<std::string>& parents) {
  std::string out = Sprintf("commit refs/heads/%s\ncommitter Jane Doe <jane@example.com> %d +0000\ndata %d\n%s\n",
                            branch, 1700000000 + when, branch.size(), branch);
  // The first parent also supplies the starting tree; a `merge` line only adds a parent and brings
  // in none of its files. Parents are named by branch, so their commits must come earlier in the
  // script.
  for (size_t i = 0; i < parents.size(); ++i) {
    out += (i == 0 ? "from refs/heads/" : "merge refs/heads/") + parents[i] + "\n";
  }
  return out;
}

// c0: the root. c1: modifications, a binary change, a rename, a deletion,
// whitespace-only changes, names with a newline and a Latin-1 byte. side: a
// change of b.txt. clean: the merge of c1 and side that takes each side's
// change, whose combined diff is empty; after: a commit on it. evil: the
// same merge adding a file neither parent has. many and thousand: 2,500 and
// 1,000 files added to c0.
History makeHistory(const std::string& storage, const std::string& hash) {
  History h;
  h.path = storage + "/" + hash + ".git";
  // EXPECT and not ASSERT, here and below, because gtest's fatal assertions need a function that
  // returns void.
  EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--object-format=" + hash, h.path}));
  std::string lines;
  // The same twenty lines are stored as old.txt in c0 and as new.txt in c1, so rename detection
  // has an exact match to pair.
  for (int i = 0; i < 20; ++i) lines += Sprintf("line %d of a file that is long enough to be found again\n", i);
  // The explicit lengths of the bin.dat strings keep their leading NUL, which would otherwise end
  // the C string; that NUL is also what makes Git treat the file as binary.
  std::string script = commitHeader("c0", 0, {}) + inlineFile("a.txt", "one\ntwo\nthree\n") +
                       inlineFile("b.txt", "b\n") + inlineFile("ws.txt", "foo bar\nbaz\n") +
                       inlineFile("bin.dat", std::string("\0\1\2bin", 6)) + inlineFile("old.txt", lines) +
                       inlineFile("del.txt", "gone\n") + "\n";
  // The two lines of ws.txt tell the whitespace modes apart: "foo  bar" only widens an existing
  // space, while "b a z" adds spaces where there were none. By default both lines differ, with
  // --ignore-space-change only the second, with --ignore-all-space neither. In the quoted paths,
  // fast-import turns \n into a newline and \351 into the byte 0xE9.
  script += commitHeader("c1", 1, {"c0"}) + inlineFile("a.txt", "one\n2\nthree\nfour\nfive\n") +
            inlineFile("ws.txt", "foo  bar\nb a z\n") + inlineFile("bin.dat", std::string("\0\1\3bin2", 7)) +
            "D old.txt\n" + inlineFile("new.txt", lines) + "D del.txt\n" + inlineFile("\"new\\nline\"", "x\n") +
            inlineFile("\"caf\\351.txt\"", "y\n") + "\n";
  script += commitHeader("side", 2, {"c0"}) + inlineFile("b.txt", "b on side\n") + "\n";
  // The tree starts as c1's, so side's b.txt has to be written again to make this a real merge
  // result. Each path then equals the version in at least one parent, which is why the combined
  // diff has nothing to show.
  script += commitHeader("clean", 3, {"c1", "side"}) + inlineFile("b.txt", "b on side\n") + "\n";
  script += commitHeader("after", 4, {"clean"}) + inlineFile("after.txt", "after\n") + "\n";
  script += commitHeader("evil", 5, {"c1", "side"}) + inlineFile("b.txt", "b on side\n") +
            inlineFile("evil.txt", "evil\n") + "\n";
  // The sizes sit around the batch size of 1,000: one leaves a remainder of 500, the other fills a
  // batch exactly.
  script += commitHeader("many", 6, {"c0"});
  for (int i = 0; i < 2500; ++i) script += inlineFile(Sprintf("many/f%04d", i), Sprintf("%d\n", i));
  script += "\n" + commitHeader("thousand", 7, {"c0"});
  for (int i = 0; i < 1000; ++i) script += inlineFile(Sprintf("thousand/f%04d", i), Sprintf("%d\n", i));
  script += "\n";
  EXPECT_FALSE(testhelper::FastImport(h.path, script));
  for (const char* branch : {"c0", "c1", "side", "clean", "after", "evil", "many", "thousand"}) {
    h.commits[branch] = trimmed(git(h.path, {"rev-parse", std::string("refs/heads/") + branch}));
  }
  return h;
}

// The records of Git's NUL-separated raw output (of `git log --raw -z
// --format=%H` or `git diff --raw -z`) as the RPC reports them: one entry
// per parent, the commit ID of the last commit line before it.
std::vector<ChangedPaths> rawToChangedPaths(const std::string& out, bool withCommitID) {
  // Splits at each NUL first, since paths may contain newlines and spaces. A last token without a
  // closing NUL is kept.
  std::vector<std::string> tokens;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    tokens.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  static const std::map<char, ChangedPaths::Status> letters = {
      {'A', ChangedPaths::ADDED},       {'M', ChangedPaths::MODIFIED}, {'D', ChangedPaths::DELETED},
      {'T', ChangedPaths::TYPE_CHANGE}, {'C', ChangedPaths::COPIED},   {'R', ChangedPaths::RENAMED}};
  std::vector<ChangedPaths> paths;
  std::string commit;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // A newline in front of a record would hide the ':' that tells records from commit IDs. Only
    // tokens read at this point are stripped; paths are taken through `++i` below, so a newline
    // inside or before a path survives.
    std::string t = tokens[i];
    while (!t.empty() && t.front() == '\n') t.erase(0, 1);
    if (t.empty()) continue;
    if (t.front() != ':') {
      commit = t;
      continue;
    }
    // The number of leading colons is the number of parents compared: ":" for an ordinary record,
    // "::" for the combined record of a two-parent merge.
    const size_t n = t.find_first_not_of(':');
    // The fields are n old modes, the new mode, n old IDs, the new ID and the status. With n = 2
    // that makes old modes 0 and 1, new mode 2, old IDs 3 and 4, new ID 5 and status 6, which is
    // what the indexes below compute.
    std::vector<std::string> fields;
    std::stringstream meta(t.substr(n));
    for (std::string f; std::getline(meta, f, ' ');) fields.push_back(f);
    const std::string status = fields.back();
    std::string oldPath;
    // An ordinary rename or copy record has two path tokens, the old one first; a combined record
    // has a single path whatever its letters. Skipping the wrong number of tokens here would make
    // a path look like a commit ID.
    if (n == 1 && (status[0] == 'R' || status[0] == 'C')) oldPath = tokens[++i];
    const std::string path = tokens[++i];
    for (size_t j = 0; j < n; ++j) {
      ChangedPaths& p = paths.emplace_back();
      p.set_path(path);
      p.set_old_path(oldPath);
      // With one parent the status may carry a score, as in "R100", so only its first letter
      // counts; with more parents it holds one letter for each, in order. A letter outside the map
      // makes `at` throw, which fails the test.
      p.set_status(letters.at(n == 1 ? status[0] : status[j]));
      // Git prints modes in octal, so "100644" must be read with base 8 to equal 0100644.
      p.set_old_mode(std::stoi(fields[j], nullptr, 8));
      p.set_new_mode(std::stoi(fields[n], nullptr, 8));
      p.set_old_blob_id(fields[n + 1 + j]);
      p.set_new_blob_id(fields[2 * n + 1]);
      if (withCommitID) p.set_commit_id(commit);
    }
  }
  return paths;
}

// One line of text for each message, so a failed comparison prints readable lists and a difference
// in order shows too.
std::string dump(const std::vector<ChangedPaths>& paths) {
  std::string out;
  for (const ChangedPaths& p : paths) out += p.ShortDebugString() + "\n";
  return out;
}

// The result of one FindChangedPaths stream. `paths` joins the paths of all responses, while
// `batches` keeps the size of each response, so a stream without responses can be told from one
// with an empty response. Both keep what arrived before `err`.
struct Call {
  std::vector<ChangedPaths> paths;
  std::vector<int> batches;
  Error err;
};

class DiffServiceTest : public testserver::SuiteTest<History> {
 protected:
  static void SetUpTestSuite() { StartSuite(makeHistory); }

  // The history built for the object format of the current test parameter; `at` throws if there is
  // none.
  const History& history() const { return histories_.at(hash()); }
  const std::string& id(const std::string& branch) const { return history().commits.at(branch); }

  // Takes the request by value because it sets the repository itself, replacing any the caller
  // gave. The outer vector has one entry for each response, so tests can check where the stream
  // was cut.
  std::pair<std::vector<std::vector<::ostrel::DiffStats>>, Error> diffStats(DiffStatsRequest request) const {
    *request.mutable_repository() = repository();
    std::vector<std::vector<::ostrel::DiffStats>> batches;
    Error err = testserver::readStream(client().DiffStats(ctx(), request), [&](const DiffStatsResponse& response) {
      batches.emplace_back(response.stats().begin(), response.stats().end());
    });
    return {batches, err};
  }

  Call findChangedPaths(FindChangedPathsRequest request) const {
    *request.mutable_repository() = repository();
    Call call;
    call.err = testserver::readStream(client().FindChangedPaths(ctx(), request),
                                      [&](const FindChangedPathsResponse& response) {
                                        call.batches.push_back(response.paths_size());
                                        call.paths.insert(call.paths.end(), response.paths().begin(),
                                                          response.paths().end());
                                      });
    return call;
  }

  // What `git log` lists for each commit in turn, with the given flags.
  std::vector<ChangedPaths> logged(const std::vector<std::string>& commits, std::vector<std::string> flags) const {
    std::vector<ChangedPaths> out;
    // One `git log -1` for each commit keeps the order asked for and repeats a commit named twice;
    // a single log over all of them would sort by date and list each commit once.
    for (const std::string& commit : commits) {
      std::vector<std::string> args = {"log", "-1", "--raw", "-z", "--no-abbrev", "--format=%H"};
      args.insert(args.end(), flags.begin(), flags.end());
      args.push_back(commit);
      std::vector<ChangedPaths> one = rawToChangedPaths(git(history().path, args), true);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  }

  // What `git diff --raw` lists between two trees, without commit IDs.
  std::vector<ChangedPaths> gitDiffRaw(const std::string& left, const std::string& right) const {
    // `git diff` looks for renames by default, so they are switched off to match a request that
    // does not set `find_renames`.
    return rawToChangedPaths(
        git(history().path, {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", left, right}), false);
  }

};

// `git diff --numstat -z` of two commits as DiffStats messages.
std::vector<::ostrel::DiffStats> gitNumstat(const std::string& repo, const std::string& left, const std::string& right,
                                            const std::string& flag) {
  // Rename detection stays at Git's default here, so a moved file comes back as one entry with its
  // old path.
  std::vector<std::string> args = {"diff", "--numstat", "-z"};
  if (!flag.empty()) args.push_back(flag);
  args.insert(args.end(), {left, right});
  const std::string out = git(repo, args);
  std::vector<::ostrel::DiffStats> stats;
  for (size_t pos = 0; pos < out.size();) {
    // An ordinary record is "add TAB del TAB path NUL". A rename has an empty path field and then
    // two paths, "0 TAB 0 TAB NUL old.txt NUL new.txt NUL", so the byte after the second tab tells
    // the forms apart.
    const size_t tab1 = out.find('\t', pos), tab2 = out.find('\t', tab1 + 1);
    ::ostrel::DiffStats& s = stats.emplace_back();
    const std::string add = out.substr(pos, tab1 - pos), del = out.substr(tab1 + 1, tab2 - tab1 - 1);
    // Git prints "-" in place of line counts for binary files; the RPC reports 0.
    s.set_additions(add == "-" ? 0 : std::stoi(add));
    s.set_deletions(del == "-" ? 0 : std::stoi(del));
    pos = tab2 + 1;
    if (out[pos] == '\0') {  // a rename: old and new path follow
      const size_t oldEnd = out.find('\0', pos + 1);
      s.set_old_path(out.substr(pos + 1, oldEnd - pos - 1));
      pos = oldEnd + 1;
    }
    const size_t end = out.find('\0', pos);
    s.set_path(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return stats;
}

std::string dump(const std::vector<::ostrel::DiffStats>& stats) {
  std::string out;
  for (const ::ostrel::DiffStats& s : stats) out += s.ShortDebugString() + "\n";
  return out;
}

TEST_P(DiffServiceTest, DiffStatsEqualsGitNumstatInEachWhitespaceMode) {
  const struct {
    DiffStatsRequest::WhitespaceChanges mode;
    std::string flag;
  } cases[] = {
      {DiffStatsRequest::WHITESPACE_CHANGES_UNSPECIFIED, ""},
      {DiffStatsRequest::WHITESPACE_CHANGES_IGNORE, "--ignore-space-change"},
      {DiffStatsRequest::WHITESPACE_CHANGES_IGNORE_ALL, "--ignore-all-space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    DiffStatsRequest request;
    request.set_left_commit_id(id("c0"));
    request.set_right_commit_id(id("c1"));
    request.set_whitespace_changes(c.mode);
    auto [batches, err] = diffStats(request);
    ASSERT_FALSE(err) << err.Message();
    // The few files of c1 fit in one batch, so a second response would mean the stream was cut too
    // early.
    ASSERT_EQ(batches.size(), 1u);
    const std::vector<::ostrel::DiffStats> want = gitNumstat(history().path, id("c0"), id("c1"), c.flag);
    EXPECT_EQ(dump(batches[0]), dump(want));

    // These checks do not go through `gitNumstat`, so a mistake shared by that parser and the
    // service would still show. They cover the zero counts of a binary file, the old path of a
    // rename and its absence elsewhere, and names that must arrive as raw bytes without Git's
    // quoting.
    std::map<std::string, ::ostrel::DiffStats> byPath;
    for (const ::ostrel::DiffStats& s : batches[0]) byPath[s.path()] = s;
    EXPECT_EQ(byPath.at("bin.dat").additions(), 0);
    EXPECT_EQ(byPath.at("bin.dat").deletions(), 0);
    EXPECT_EQ(byPath.at("new.txt").old_path(), "old.txt");
    EXPECT_EQ(byPath.at("a.txt").old_path(), "");
    EXPECT_TRUE(byPath.contains("new\nline"));
    EXPECT_TRUE(byPath.contains("caf\xe9.txt"));
  }
}

TEST_P(DiffServiceTest, DiffStatsBatchesOfAThousand) {
  // 2,500 files end in a partial batch of 500. Exactly 1,000 must give one response with no empty
  // one after it, and a commit compared with itself must give none.
  const struct {
    std::string left, right;
    std::vector<size_t> sizes;
  } cases[] = {
      {"c0", "many", {1000, 1000, 500}},
      {"c0", "thousand", {1000}},
      {"c1", "c1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.right);
    DiffStatsRequest request;
    request.set_left_commit_id(id(c.left));
    request.set_right_commit_id(id(c.right));
    auto [batches, err] = diffStats(request);
    ASSERT_FALSE(err) << err.Message();
    std::vector<size_t> sizes;
    std::vector<::ostrel::DiffStats> all;
    for (const auto& batch : batches) {
      sizes.push_back(batch.size());
      all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(dump(all), dump(gitNumstat(history().path, id(c.left), id(c.right), "")));
  }
}

TEST_P(DiffServiceTest, DiffStatsRefusals) {
  // The first right ID has the proper length and digits but names no object, so it passes the
  // check for empty IDs and only Git's exit status reports it. With both IDs empty, the left one
  // is named in the error.
  const struct {
    std::string left, right;
    codes::Code code;
    std::string message;
  } cases[] = {
      {id("c0"), std::string(id("c0").size(), 'e'), codes::FailedPrecondition, "exit status 128"},
      {"", "", codes::InvalidArgument, "empty LeftCommitId"},
      {id("c0"), "", codes::InvalidArgument, "empty RightCommitId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    DiffStatsRequest request;
    request.set_left_commit_id(c.left);
    request.set_right_commit_id(c.right);
    auto [batches, err] = diffStats(request);
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(status::Code(err), c.code) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(c.message));
  }
}

TEST_P(DiffServiceTest, FindChangedPathsOfCommitsEqualsGitLog) {
  // The deprecated list of commits and commit requests without parents
  // give the same paths as git log.
  FindChangedPathsRequest byCommits;
  // One commit is given by ID and one by branch name; the expected commit IDs are full in both
  // cases, so the reply must carry the resolved ID and not the revision as sent.
  byCommits.add_commits(id("c1"));
  byCommits.add_commits("refs/heads/c0");
  FindChangedPathsRequest byRequests;
  byRequests.add_requests()->mutable_commit_request()->set_commit_revision(id("c1"));
  byRequests.add_requests()->mutable_commit_request()->set_commit_revision("refs/heads/c0");
  const std::string want = dump(logged({id("c1"), id("c0")}, {"--no-renames"}));
  for (const FindChangedPathsRequest& request : {byCommits, byRequests}) {
    Call call = findChangedPaths(request);
    ASSERT_FALSE(call.err) << call.err.Message();
    EXPECT_EQ(dump(call.paths), want);
  }
  Call call = findChangedPaths(byRequests);
  std::set<std::string> names;
  for (const ChangedPaths& p : call.paths) names.insert(p.path());
  EXPECT_TRUE(names.contains("new\nline"));
  EXPECT_TRUE(names.contains("caf\xe9.txt"));

  // Filling both the old list and the new one is refused, even when the entries agree.
  FindChangedPathsRequest both = byRequests;
  both.add_commits(id("c1"));
  call = findChangedPaths(both);
  EXPECT_EQ(status::Code(call.err), codes::InvalidArgument);
  EXPECT_THAT(call.err.Message(), HasSubstr("cannot specify both commits and requests"));
}

TEST_P(DiffServiceTest, FindChangedPathsRenames) {
  FindChangedPathsRequest request;
  request.add_commits(id("c1"));
  request.set_find_renames(true);
  Call call = findChangedPaths(request);
  ASSERT_FALSE(call.err) << call.err.Message();
  // The 30% similarity threshold is part of the expectation: a different one on the server could
  // pair other files.
  EXPECT_EQ(dump(call.paths), dump(logged({id("c1")}, {"--find-renames=30%"})));
  const auto rename = std::find_if(call.paths.begin(), call.paths.end(),
                                   [](const ChangedPaths& p) { return p.status() == ChangedPaths::RENAMED; });
  ASSERT_NE(rename, call.paths.end());
  EXPECT_EQ(rename->path(), "new.txt");
  EXPECT_EQ(rename->old_path(), "old.txt");
  // The two files are identical, so Git scores this rename 100, yet the message's score stays 0.
  EXPECT_EQ(rename->score(), 0);
}

TEST_P(DiffServiceTest, FindChangedPathsWithGivenParentsAndTrees) {
  // A commit against a parent of the caller's choice.
  FindChangedPathsRequest request;
  auto* commit = request.add_requests()->mutable_commit_request();
  commit->set_commit_revision(id("c1"));
  commit->add_parent_commit_revisions(id("side"));
  Call call = findChangedPaths(request);
  ASSERT_FALSE(call.err) << call.err.Message();
  // side is not a parent of c1 but its sibling, so b.txt, which only side changed, is listed here
  // although c1 did not touch it.
  std::vector<ChangedPaths> want = gitDiffRaw(id("side"), id("c1"));
  // `git diff` prints no commit IDs, while the reply names the commit that was asked for.
  for (ChangedPaths& p : want) p.set_commit_id(id("c1"));
  EXPECT_EQ(dump(call.paths), dump(want));

  // Tree pairs leave every commit ID empty, also those of commits asked
  // for in the same call.
  FindChangedPathsRequest trees;
  auto* pair = trees.add_requests()->mutable_tree_request();
  pair->set_left_tree_revision(id("c0") + "^{tree}");
  pair->set_right_tree_revision("refs/heads/c1");  // a commit names its tree
  trees.add_requests()->mutable_commit_request()->set_commit_revision(id("side"));
  call = findChangedPaths(trees);
  ASSERT_FALSE(call.err) << call.err.Message();
  // The commits stand in for their trees here, as a diff of two commits compares just their trees.
  want = gitDiffRaw(id("c0"), id("c1"));
  std::vector<ChangedPaths> side = logged({id("side")}, {"--no-renames"});
  for (ChangedPaths& p : side) p.clear_commit_id();
  // Results come in the order of the requests, the tree pair first and then the commit.
  want.insert(want.end(), side.begin(), side.end());
  EXPECT_EQ(dump(call.paths), dump(want));
}

TEST_P(DiffServiceTest, FindChangedPathsMergeModes) {
  const struct {
    FindChangedPathsRequest::MergeCommitDiffMode mode;
    std::vector<std::string> logFlags;  // empty: nothing is listed
  } cases[] = {
      {FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_UNSPECIFIED, {"-m"}},
      {FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_INCLUDE_MERGES, {"-m"}},
      {FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_ALL_PARENTS, {"-c"}},
      {static_cast<FindChangedPathsRequest::MergeCommitDiffMode>(3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FindChangedPathsRequest request;
    request.add_commits(id("evil"));
    request.set_merge_commit_diff_mode(c.mode);
    Call call = findChangedPaths(request);
    ASSERT_FALSE(call.err) << call.err.Message();
    std::vector<std::string> flags = c.logFlags;
    flags.push_back("--no-renames");
    const std::vector<ChangedPaths> want =
        c.logFlags.empty() ? std::vector<ChangedPaths>{} : logged({id("evil")}, flags);
    EXPECT_EQ(dump(call.paths), dump(want));
    // A single response holds the few paths of this merge, and an empty result sends no response
    // at all.
    EXPECT_EQ(call.batches.size(), want.empty() ? 0u : 1u);
  }

  // The combined record of the file neither parent has: one entry per
  // parent, each with that parent's mode, ID and letter.
  FindChangedPathsRequest request;
  request.add_commits(id("evil"));
  request.set_merge_commit_diff_mode(FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_ALL_PARENTS);
  Call call = findChangedPaths(request);
  // Two entries from one record: evil.txt is missing in both parents, so each entry shows an
  // addition with old mode 0 and an all-zero old ID as long as the blob's ID.
  ASSERT_EQ(call.paths.size(), 2u);
  const std::string blob = trimmed(git(history().path, {"rev-parse", id("evil") + ":evil.txt"}));
  for (const ChangedPaths& p : call.paths) {
    EXPECT_EQ(p.path(), "evil.txt");
    EXPECT_EQ(p.status(), ChangedPaths::ADDED);
    EXPECT_EQ(p.old_mode(), 0);
    EXPECT_EQ(p.new_mode(), 0100644);
    EXPECT_EQ(p.old_blob_id(), std::string(blob.size(), '0'));
    EXPECT_EQ(p.new_blob_id(), blob);
    EXPECT_EQ(p.commit_id(), id("evil"));
  }
}

TEST_P(DiffServiceTest, FindChangedPathsAfterAMergeWithAnEmptyCombinedDiff) {
  // Git prints the merge's ID right before the next commit's: the paths
  // belong to the next commit.
  FindChangedPathsRequest request;
  // clean is asked for twice, each time followed by a commit that does have paths. Four commits
  // therefore give two entries, and attaching a path to the ID before the nearest one would report
  // clean instead of after or side.
  request.add_commits(id("clean"));
  request.add_commits(id("after"));
  request.add_commits(id("clean"));
  request.add_commits(id("side"));
  request.set_merge_commit_diff_mode(FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_ALL_PARENTS);
  Call call = findChangedPaths(request);
  ASSERT_FALSE(call.err) << call.err.Message();
  EXPECT_EQ(dump(call.paths),
            dump(logged({id("clean"), id("after"), id("clean"), id("side")}, {"-c", "--no-renames"})));
  ASSERT_EQ(call.paths.size(), 2u);
  EXPECT_EQ(call.paths[0].commit_id(), id("after"));
  EXPECT_EQ(call.paths[1].commit_id(), id("side"));
}

TEST_P(DiffServiceTest, FindChangedPathsFilters) {
  FindChangedPathsRequest request;
  request.add_commits(id("c1"));
  // MODIFIED is given twice on purpose: the repeated filter must be accepted and change nothing,
  // as the expected "MA" shows.
  request.add_diff_filters(FindChangedPathsRequest::DIFF_STATUS_MODIFIED);
  request.add_diff_filters(FindChangedPathsRequest::DIFF_STATUS_ADDED);
  request.add_diff_filters(FindChangedPathsRequest::DIFF_STATUS_MODIFIED);
  Call call = findChangedPaths(request);
  ASSERT_FALSE(call.err) << call.err.Message();
  EXPECT_EQ(dump(call.paths), dump(logged({id("c1")}, {"--no-renames", "--diff-filter=MA"})));
  // c1 deletes files, so an ignored filter would show up here as DELETED entries.
  for (const ChangedPaths& p : call.paths) EXPECT_NE(p.status(), ChangedPaths::DELETED);

  // Nothing left after the filter: no response at all.
  request.clear_diff_filters();
  request.add_diff_filters(FindChangedPathsRequest::DIFF_STATUS_TYPE_CHANGE);
  call = findChangedPaths(request);
  EXPECT_FALSE(call.err) << call.err.Message();
  EXPECT_TRUE(call.batches.empty());

  // The valid TYPE_CHANGE filter is still in the list; one unspecified entry is enough to refuse
  // the whole request.
  request.add_diff_filters(FindChangedPathsRequest::DIFF_STATUS_UNSPECIFIED);
  call = findChangedPaths(request);
  EXPECT_EQ(status::Code(call.err), codes::InvalidArgument);
  EXPECT_THAT(call.err.Message(), HasSubstr("invalid diff filter requested"));
}

TEST_P(DiffServiceTest, FindChangedPathsRefusals) {
  // As long as a real ID of the repository's object format, so it is refused for naming nothing
  // and not for its shape.
  const std::string missing(id("c0").size(), 'e');
  // Each entry fills a fresh request with one fault. The "^{tree}" case names an object that
  // exists but is no commit, and so counts as not found. When only the right tree is set, the
  // error is about the left one, and a request entry with neither kind set is an Internal error,
  // not InvalidArgument.
  const struct {
    std::function<void(FindChangedPathsRequest&)> fill;
    codes::Code code;
    std::string message;
  } cases[] = {
      {[&](auto& r) { r.add_commits(missing); }, codes::NotFound,
       Sprintf("resolving commit: revision can not be found: %q", missing)},
      {[&](auto& r) { r.add_commits(""); }, codes::InvalidArgument, "resolving commit: revision cannot be empty"},
      {[&](auto& r) { r.add_commits(id("c1") + "^{tree}"); }, codes::NotFound,
       "resolving commit: revision can not be found"},
      {[&](auto& r) {
         auto* c = r.add_requests()->mutable_commit_request();
         c->set_commit_revision(id("c1"));
         c->add_parent_commit_revisions("no-such-branch");
       },
       codes::NotFound, "resolving commit parent: revision can not be found: \"no-such-branch\""},
      {[&](auto& r) { r.add_requests()->mutable_tree_request()->set_right_tree_revision(id("c0")); },
       codes::InvalidArgument, "resolving left tree: revision cannot be empty"},
      {[&](auto& r) {
         auto* t = r.add_requests()->mutable_tree_request();
         t->set_left_tree_revision(id("c0"));
         t->set_right_tree_revision(missing);
       },
       codes::NotFound, "resolving right tree: revision can not be found"},
      {[&](auto& r) { r.add_commits(id("c1") + "\n" + id("c0")); }, codes::InvalidArgument, "newline"},
      {[&](auto& r) { r.add_requests(); }, codes::Internal, "unknown FindChangedPathsRequest type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FindChangedPathsRequest request;
    c.fill(request);
    Call call = findChangedPaths(request);
    // Nothing may be sent before a refusal, so a client never holds part of a result for a bad
    // request.
    EXPECT_TRUE(call.batches.empty());
    EXPECT_EQ(status::Code(call.err), c.code) << call.err.Message();
    EXPECT_THAT(call.err.Message(), HasSubstr(c.message));
  }

  // No entries: no response.
  Call call = findChangedPaths(FindChangedPathsRequest());
  EXPECT_FALSE(call.err) << call.err.Message();
  EXPECT_TRUE(call.batches.empty());
}

// Runs each test four times, for both builds with both object formats; the names come out as
// "prev_sha1" or "master_sha256", since gtest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Builds, DiffServiceTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::service::diff
