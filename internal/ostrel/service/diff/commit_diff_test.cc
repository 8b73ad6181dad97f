// CommitDiff, CommitDelta and DiffBlobs through a client on the Unix socket
// of a running `ostrel`, on repositories of both object formats, served by
// both packed Git builds; what Git itself prints for the same commits and
// blobs is the expectation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diff.ostrel.h"
#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/service/diff/testserver_test.h"

namespace ostrel::service::diff {
namespace {

using ::testing::HasSubstr;
using testserver::git;
using testserver::OstrelProcess;
using testserver::trimmed;

// One file change in the input language of `git fast-import`. The data line gives the exact byte
// count, so content may hold NUL bytes, and it is appended instead of formatted for the same
// reason. A path with special characters must come in already quoted.
std::string fileOp(const std::string& mode, const std::string& quotedPath, std::string_view content) {
  return Sprintf("M %s inline %s\ndata %d\n", mode, quotedPath, content.size()) + std::string(content) + "\n";
}
std::string inlineFile(const std::string& quotedPath, std::string_view content) {
  return fileOp("100644", quotedPath, content);
}
// The branch name doubles as the commit message, hence its size in the data line. The offset keeps
// committer times fixed and distinct, so IDs are the same on every run. An empty parent starts a
// root commit.
std::string commitHeader(const std::string& branch, int when, const std::string& parent) {
  std::string out = Sprintf("commit refs/heads/%s\ncommitter Jane Doe <jane@example.com> %d +0000\ndata %d\n%s\n",
                            branch, 1700000000 + when, branch.size(), branch);
  if (!parent.empty()) out += "from refs/heads/" + parent + "\n";
  return out;
}

// The tag and the number make each line distinct, so files with different tags share no line and
// rename detection can't pair them by accident.
std::string longLines(const std::string& tag, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += Sprintf("%s line %d of a file that is long enough to be found again\n", tag, i);
  return out;
}

// A file whose patch as an addition is exactly 12,000 bytes: a hunk header
// of 18 bytes and 100 lines.
std::string bigFile() {
  std::string out;
  // With its plus sign and newline a line takes 120 bytes for the first 82 and 119 for the other
  // 18: 9840 + 2142 = 11,982, and the 18 bytes of "@@ -0,0 +1,100 @@" with its newline make
  // 12,000. Changing a length here breaks the sizes that the tests expect.
  for (int i = 0; i < 100; ++i) out += std::string(i < 82 ? 118 : 117, static_cast<char>('a' + i % 26)) + "\n";
  return out;
}

// The bare repository's path, and the full commit ID of each branch by its name.
struct History {
  std::string path;
  std::map<std::string, std::string> commits;
};

// c0 → c1: a rename with a change, a copy, a type change (file to
// symbolic link), a submodule added and one changed, a binary change, an
// indentation-only change, names with " b/", a newline, a quote and a
// Latin-1 byte, a deletion. c2: big.txt added to c1. ws: files whose only
// changes are white space (named so that they read as pathspec magic), and
// a type change.
History makeHistory(const std::string& storage, const std::string& hash) {
  History h;
  h.path = storage + "/" + hash + ".git";
  EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--object-format=" + hash, h.path}));
  // Made-up commit IDs for the submodules, as long as the hash demands. A repository need not hold
  // the commits its submodule entries point to.
  const std::string sub1(hash == "sha1" ? 40 : 64, '1'), sub2(hash == "sha1" ? 40 : 64, '2');
  // The binary content is given with its length, as a string built from the literal alone would
  // end at its first NUL byte.
  std::string script = commitHeader("c0", 0, "") + inlineFile("old.txt", longLines("old", 20)) +
                       inlineFile("src.txt", longLines("src", 20)) + inlineFile("tc", "hello\n") +
                       inlineFile("ws.txt", "foo bar\nbaz\n") + inlineFile("bin.dat", std::string("\0\1\2bin", 6)) +
                       inlineFile("\"x b/y.txt\"", "one\n") + inlineFile("\"quo\\\"te.txt\"", "q\n") +
                       inlineFile("\"new\\nline\"", "x\n") + inlineFile("\"caf\\351.txt\"", "y\n") +
                       inlineFile("del.txt", "gone\n") + "M 160000 " + sub1 + " sub1\n\n";
  // Twenty equal lines but for the first three characters: similar enough for a rename, while the
  // patch still has a hunk to compare.
  std::string renamed = longLines("old", 20);
  renamed.replace(0, 3, "new");
  script += commitHeader("c1", 1, "c0") + "D old.txt\n" + inlineFile("renamed.txt", renamed) +
            inlineFile("copy.txt", longLines("src", 20)) + fileOp("120000", "tc", "target") +
            inlineFile("ws.txt", "    foo bar\nbaz\n") + inlineFile("bin.dat", std::string("\0\1\3bin2", 7)) +
            inlineFile("\"x b/y.txt\"", "two\n") + inlineFile("\"quo\\\"te.txt\"", "r\n") +
            inlineFile("\"new\\nline\"", "z\n") + inlineFile("\"caf\\351.txt\"", "w\n") + "D del.txt\n" + "M 160000 " +
            sub2 + " sub1\nM 160000 " + sub1 + " sub2\n\n";
  // Started from c1 with one file more, so the diff from c1 to c2 consists of big.txt alone.
  script += commitHeader("c2", 2, "c1") + inlineFile("big.txt", bigFile()) + "\n";
  // A root commit of its own, which keeps the whitespace cases apart from the files of c0 to c2.
  script += commitHeader("ws0", 3, "") + inlineFile("\":(foo)x\"", "a b\n") + inlineFile("\":!x\"", "c d\n") +
            inlineFile("real.txt", "one\n") + inlineFile("tc", "hello\n") + "\n";
  // The two oddly named files differ in the amount of white space between words or at the line's
  // end, which both ignore modes pass over; real.txt has a true change, so the patch pass has
  // something to send.
  script += commitHeader("ws1", 4, "ws0") + inlineFile("\":(foo)x\"", "a   b\n") + inlineFile("\":!x\"", "c \t d \n") +
            inlineFile("real.txt", "two\n") + fileOp("120000", "tc", "hello") + "\n";
  EXPECT_FALSE(testhelper::FastImport(h.path, script));
  for (const std::string& branch : {"c0", "c1", "c2", "ws0", "ws1"}) {
    // Read back from Git, because the import gives its commits names by branch and not by ID.
    h.commits[branch] = trimmed(git(h.path, {"rev-parse", "refs/heads/" + branch}));
  }
  return h;
}

// One file as the RPCs report it.
struct File {
  std::string fromPath, toPath, fromID, toID;
  int32_t oldMode = 0, newMode = 0;
  bool binary = false;
  int32_t added = 0, removed = 0;
  std::string patch;

  // Compares all fields, so a test of an RPC that reports fewer of them must first blank the
  // others in Git's answer.
  friend bool operator==(const File&, const File&) = default;
  friend std::ostream& operator<<(std::ostream& os, const File& f) {
    return os << "{" << f.fromPath << " -> " << f.toPath << " " << f.fromID << ".." << f.toID << " " << f.oldMode
              << ".." << f.newMode << " binary=" << f.binary << " +" << f.added << " -" << f.removed << "\n"
              << f.patch << "}";
  }
};

// Git ends each field with a NUL under -z, so "a\0b\0" gives two tokens and no empty third one;
// text after the last NUL would still become a token.
std::vector<std::string> splitNul(const std::string& out) {
  std::vector<std::string> tokens;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    tokens.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// Git's own answer for `git diff <flags> left right`: the raw records of
// "--raw -z" joined to the hunks of "--patch", one File per patch (a type
// change has two).
std::vector<File> gitFiles(const std::string& repo, const std::string& hash, const std::vector<std::string>& flags,
                           const std::string& left, const std::string& right) {
  const std::string zero(hash == "sha1" ? 40 : 64, '0');
  std::vector<std::string> args = {"diff", "--raw", "-z", "--no-abbrev"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {left, right});
  const std::vector<std::string> tokens = splitNul(git(repo, args));
  std::vector<File> files;
  // A record is a token of modes, IDs and status, followed by one path, or by two for a rename or
  // copy. The body steps over the paths itself, so the loop lands on the next record.
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Drops the colon that opens a raw record, so the stream starts at the old mode.
    std::stringstream meta(tokens[i].substr(1));
    std::string oldMode, newMode, oldID, newID, status;
    meta >> oldMode >> newMode >> oldID >> newID >> status;
    File f;
    // Git prints modes in octal: "100644" becomes 33188, the number the RPCs report.
    f.oldMode = std::stoi(oldMode, nullptr, 8);
    f.newMode = std::stoi(newMode, nullptr, 8);
    f.fromID = oldID;
    f.toID = newID;
    f.fromPath = tokens[++i];
    // A rename's status carries a score, as in R095, so the first letter alone decides. The old
    // path comes first and must be taken before the new one.
    f.toPath = (status[0] == 'R' || status[0] == 'C') ? tokens[++i] : f.fromPath;
    // The raw output has one record for a type change but the patch output has two sections, a
    // removal and then an addition. Splitting the record in that order keeps files and sections in
    // step.
    if (status[0] == 'T') {
      File removal = f, addition = f;
      removal.toID = zero;
      removal.newMode = 0;
      addition.fromID = zero;
      addition.oldMode = 0;
      files.push_back(removal);
      files.push_back(addition);
    } else {
      files.push_back(f);
    }
  }

  args = {"diff", "--patch", "--full-index"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {left, right});
  // The newline in front lets the search below find the first section with the same pattern as the
  // others.
  const std::string patches = "\n" + git(repo, args);
  std::vector<std::string> sections;
  // The pattern can't match inside a patch, because content lines there start with a sign or a
  // space and not with "diff".
  for (size_t at = patches.find("\ndiff --git "); at != std::string::npos;) {
    const size_t next = patches.find("\ndiff --git ", at + 1);
    // Starts after the newline that precedes the section and ends with the newline before the next
    // one, so a patch keeps its final newline.
    sections.push_back(patches.substr(at + 1, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  // Sections are joined to records by position alone, so differing counts would put patches with
  // the wrong files. The loop below stops at the shorter list, so a mismatch is reported without
  // reading past an end.
  EXPECT_EQ(sections.size(), files.size());
  for (size_t i = 0; i < files.size() && i < sections.size(); ++i) {
    const std::string& s = sections[i];
    size_t start = s.find("\n@@");
    if (start == std::string::npos) start = s.find("\nBinary files");
    // No hunk and no binary line, as for a pure rename or an empty file: patch and counts stay
    // empty, as the RPC reports them.
    if (start == std::string::npos) continue;
    files[i].patch = s.substr(start + 1);
    files[i].binary = s.find("\nBinary files") != std::string::npos;
    // Counts lines by their first character. The "---" and "+++" header lines lie before the first
    // hunk and were cut off above, so they are not taken for changes.
    for (size_t line = 0; line < files[i].patch.size();) {
      const char c = files[i].patch[line];
      if (c == '+') ++files[i].added;
      if (c == '-') ++files[i].removed;
      line = files[i].patch.find('\n', line);
      line = line == std::string::npos ? files[i].patch.size() : line + 1;
    }
  }
  return files;
}

// The messages of a stream of patches, the files they make up and the
// error that ended it.
template <typename Resp>
struct PatchCall {
  std::vector<Resp> messages;
  // Put together from the messages: paths and IDs from a file's first message, the patch from all
  // of its pieces.
  std::vector<File> files;
  Error err;
};
using CommitDiffCall = PatchCall<CommitDiffResponse>;
using BlobsCall = PatchCall<DiffBlobsResponse>;  // files: only IDs, binary, counts and patch

// Reads the stream to its end: the first message of each file opens it
// (open fills in what the message says of it), every message adds its
// piece of the patch, and ends tells whether a message ends its file.
template <typename Resp, typename Open, typename Piece, typename Ends>
PatchCall<Resp> readPatches(Result<rpc::ClientReader<Resp>> reader, Open open, Piece piece, Ends ends) {
  PatchCall<Resp> call;
  // True between the first and the last message of a file. Later pieces name no file, so this flag
  // is what tells a continuation from the start of the next one.
  bool inFile = false;
  call.err = testserver::readStream(std::move(reader), [&](const Resp& response) {
    call.messages.push_back(response);
    if (!inFile) open(call.files.emplace_back(), response);
    call.files.back().patch += piece(response);
    // Set after the piece was added, since the message that ends a file may carry patch data as
    // well.
    inFile = !ends(response);
  });
  return call;
}

// Runs with each pair of Git build and object hash. The histories belong to the suite and not to a
// test, so tests read them and add commits under new names, but must not change those that are
// there.
class CommitDiffTest : public testserver::SuiteTest<History> {
 protected:
  static void SetUpTestSuite() { StartSuite(makeHistory); }

  const History& history() const { return histories_.at(hash()); }
  // Throws for a name that is not in the history, so many0 and many1 may be asked for only after
  // addManyFiles.
  const std::string& id(const std::string& branch) const { return history().commits.at(branch); }
  std::string zero() const { return std::string(hash() == "sha1" ? 40 : 64, '0'); }
  // The ID Git gives to empty content under each hash. It is written out because the repository
  // holds no such blob from which it could be read.
  std::string emptyBlob() const {
    return hash() == "sha1" ? "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"
                            : "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813";
  }

  CommitDiffCall commitDiff(CommitDiffRequest request) const {
    *request.mutable_repository() = repository();
    // The opening function reads file data from the first message alone; later ones leave those
    // fields empty and would wipe what was stored.
    return readPatches(
        client().CommitDiff(ctx(), request),
        [](File& f, const CommitDiffResponse& r) {
          f.fromPath = r.from_path();
          f.toPath = r.to_path();
          f.fromID = r.from_id();
          f.toID = r.to_id();
          f.oldMode = r.old_mode();
          f.newMode = r.new_mode();
          f.binary = r.binary();
          f.added = r.lines_added();
          f.removed = r.lines_removed();
        },
        [](const CommitDiffResponse& r) { return r.raw_patch_data(); },
        [](const CommitDiffResponse& r) { return r.end_of_patch(); });
  }

  BlobsCall diffBlobs(DiffBlobsRequest request) const { return diffBlobsOn(build(), std::move(request)); }

  // DiffBlobs served by the named Git build.
  BlobsCall diffBlobsOn(const std::string& gitBuild, DiffBlobsRequest request) const {
    *request.mutable_repository() = repository();
    // Paths and modes stay at their defaults, as they are not read from these messages; a file
    // ends with the status instead of a flag.
    return readPatches(
        client().DiffBlobs(buildCtx(gitBuild), request),
        [](File& f, const DiffBlobsResponse& r) {
          f.fromID = r.left_blob_id();
          f.toID = r.right_blob_id();
          f.binary = r.binary();
          f.added = r.lines_added();
          f.removed = r.lines_removed();
        },
        [](const DiffBlobsResponse& r) { return r.patch(); },
        [](const DiffBlobsResponse& r) { return r.status() == DiffBlobsResponse::STATUS_END_OF_PATCH; });
  }

  // many0 → many1: 60,000 files whose only change is white space, added to
  // the SHA-1 repository by the first test that needs them.
  static void addManyFiles() {
    History& h = histories_.at("sha1");
    // The history is shared by the tests of the suite, so the second caller finds the commits
    // already there and leaves.
    if (h.commits.contains("many1")) return;
    std::string script = commitHeader("many0", 5, "");
    // Sixty directories of 1000 files: number 12345 becomes d12/file-with-a-longish-name-12345.
    // The zeros in front make the order of names the order of numbers.
    for (int i = 0; i < 60000; ++i) {
      script += inlineFile(Sprintf("d%02d/file-with-a-longish-name-%05d", i / 1000, i), "a b\n");
    }
    // Based on many0 and writing the same paths with one space in front, so each file differs in
    // white space and in nothing else.
    script += "\n" + commitHeader("many1", 6, "many0");
    for (int i = 0; i < 60000; ++i) {
      script += inlineFile(Sprintf("d%02d/file-with-a-longish-name-%05d", i / 1000, i), " a b\n");
    }
    EXPECT_FALSE(testhelper::FastImport(h.path, script + "\n"));
    for (const char* branch : {"many0", "many1"}) {
      h.commits[branch] = trimmed(git(h.path, {"rev-parse", std::string("refs/heads/") + branch}));
    }
  }

  CommitDiffRequest request(const std::string& left, const std::string& right) const {
    CommitDiffRequest r;
    r.set_left_commit_id(id(left));
    r.set_right_commit_id(id(right));
    return r;
  }

};

TEST_P(CommitDiffTest, CommitDiffEqualsGitDiff) {
  // Both modes run over the same commits, with the server's rename threshold of 30% passed to Git
  // as well; another threshold could pair files differently.
  for (bool word : {false, true}) {
    SCOPED_TRACE(word ? "word diff" : "line diff");
    CommitDiffRequest r = request("c0", "c1");
    std::vector<std::string> flags = {"--find-renames=30%"};
    if (word) {
      r.set_diff_mode(CommitDiffRequest::WORDDIFF);
      flags.push_back("--word-diff=porcelain");
    }
    CommitDiffCall call = commitDiff(r);
    ASSERT_FALSE(call.err) << call.err.Message();
    const std::vector<File> want = gitFiles(history().path, hash(), flags, id("c0"), id("c1"));
    // Covers the order of the files as well as paths, IDs, modes, counts and the patches joined
    // from their pieces.
    EXPECT_EQ(call.files, want);
    // The cases this history is made of are all there.
    std::set<std::string> paths;
    // The expectation comes from Git, so a case missing from the history would be missing on both
    // sides and pass unseen. This loop makes sure that it is there.
    for (const File& f : want) paths.insert(f.toPath);
    for (const char* p : {"renamed.txt", "copy.txt", "tc", "sub1", "sub2", "x b/y.txt", "quo\"te.txt", "new\nline",
                          "caf\351.txt", "bin.dat", "del.txt"}) {
      EXPECT_TRUE(paths.contains(p)) << p;
    }
  }
}

TEST_P(CommitDiffTest, CommitDiffCutsPatchesAtTheThreshold) {
  CommitDiffCall call = commitDiff(request("c1", "c2"));
  ASSERT_FALSE(call.err) << call.err.Message();
  ASSERT_EQ(call.messages.size(), 3u);
  std::vector<size_t> sizes;
  for (const CommitDiffResponse& m : call.messages) sizes.push_back(m.raw_patch_data().size());
  // Two pieces of the full 5120 bytes and the rest: 12,000 - 10,240 = 1760.
  EXPECT_EQ(sizes, (std::vector<size_t>{5120, 5120, 1760}));
  EXPECT_EQ(call.messages[0].to_path(), "big.txt");
  // The file's data is in the first message alone; the second and third are checked to come
  // without path or ID.
  EXPECT_EQ(call.messages[1].to_path(), "");
  EXPECT_EQ(call.messages[2].to_id(), "");
  EXPECT_FALSE(call.messages[0].end_of_patch());
  EXPECT_FALSE(call.messages[1].end_of_patch());
  EXPECT_TRUE(call.messages[2].end_of_patch());
  EXPECT_EQ(call.files, gitFiles(history().path, hash(), {"--find-renames=30%"}, id("c1"), id("c2")));
}

TEST_P(CommitDiffTest, CommitDiffLimits) {
  const std::vector<File> all = gitFiles(history().path, hash(), {"--find-renames=30%"}, id("c0"), id("c1"));
  struct Case {
    std::string name;
    std::function<void(CommitDiffRequest&)> set;
    // Per file of Git's listing: 'p' patch, 'c' collapsed, 't' too large;
    // then 'o' for the overflow marker.
    std::string want;
  };
  // Counts the two halves of the type change as two files, as the server does.
  const size_t n = all.size();
  auto repeat = [](char c, size_t k) { return std::string(k, c); };
  const std::vector<Case> cases = {
      {"no limits", [](CommitDiffRequest&) {}, repeat('p', n)},
      {"collapse past two files",
       [](CommitDiffRequest& r) {
         // Two files are the limit under test here; lines and bytes are set far higher so that
         // neither of them collapses a file first.
         r.set_collapse_diffs(true);
         r.set_safe_max_files(2);
         r.set_safe_max_lines(1000);
         r.set_safe_max_bytes(100000);
       },
       "pp" + repeat('c', n - 2)},
      {"hard limits ignored without enforce_limits",
       [](CommitDiffRequest& r) {
         r.set_max_files(1);
         r.set_max_lines(1);
         r.set_max_bytes(1);
       },
       repeat('p', n)},
      {"overflow after two files",
       [](CommitDiffRequest& r) {
         r.set_enforce_limits(true);
         r.set_max_files(2);
         r.set_max_lines(1000);
         r.set_max_bytes(100000);
         r.set_max_patch_bytes(100000);
       },
       "ppo"},
      {"collect all paths past the overflow",
       [](CommitDiffRequest& r) {
         r.set_enforce_limits(true);
         r.set_collect_all_paths(true);
         r.set_max_files(2);
         r.set_max_lines(1000);
         r.set_max_bytes(100000);
         r.set_max_patch_bytes(100000);
       },
       "pp" + repeat('a', n - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitDiffRequest r = request("c0", "c1");
    c.set(r);
    CommitDiffCall call = commitDiff(r);
    ASSERT_FALSE(call.err) << call.err.Message();
    std::string got;
    for (const CommitDiffResponse& m : call.messages) {
      // The order of these branches matters. A marker without a path means that the listing
      // stopped, while one with a path is a file named past the limit, without its patch; tested
      // the other way round, the first would count as the second.
      if (m.overflow_marker() && m.to_path().empty()) {
        got += 'o';
        EXPECT_TRUE(m.from_id().empty() && m.end_of_patch());
      } else if (m.overflow_marker()) {
        got += 'a';
        EXPECT_TRUE(m.raw_patch_data().empty() && m.end_of_patch());
      } else if (m.collapsed()) {
        got += 'c';
      } else if (m.too_large()) {
        got += 't';
      } else if (!m.from_id().empty() || !m.to_id().empty()) {
        // Continuation messages have neither ID, so they add no letter and a file sent in several
        // pieces counts once.
        got += 'p';
      }
    }
    EXPECT_EQ(got, c.want);
  }

  // Per-file limits: by extension over the general one.
  CommitDiffRequest r = request("c0", "c1");
  // The general limits are far above what the history needs, so that the ten bytes set for ".txt"
  // alone decide which patches are held back.
  r.set_enforce_limits(true);
  r.set_max_files(100);
  r.set_max_lines(10000);
  r.set_max_bytes(1000000);
  r.set_max_patch_bytes(100000);
  (*r.mutable_max_patch_bytes_for_file_extension())[".txt"] = 10;
  CommitDiffCall call = commitDiff(r);
  ASSERT_FALSE(call.err) << call.err.Message();
  ASSERT_EQ(call.files.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Expected to be held back. A file with another ending must have the patch Git gives it, which
    // may be empty too.
    const bool txt = all[i].toPath.ends_with(".txt") && all[i].patch.size() >= 10;
    EXPECT_EQ(call.messages.size() > 0 && call.files[i].patch.empty(), txt || all[i].patch.empty()) << all[i];
  }
  // An empty patch alone could have another cause, so at least one file must be flagged as too
  // large.
  size_t tooLarge = 0;
  for (const CommitDiffResponse& m : call.messages) tooLarge += m.too_large();
  EXPECT_GT(tooLarge, 0u);
}

TEST_P(CommitDiffTest, CommitDiffIgnoringWhitespaceSendsWhitespaceOnlyFilesLast) {
  for (auto mode : {CommitDiffRequest::WHITESPACE_CHANGES_IGNORE, CommitDiffRequest::WHITESPACE_CHANGES_IGNORE_ALL}) {
    SCOPED_TRACE(mode);
    CommitDiffRequest r = request("ws0", "ws1");
    r.set_whitespace_changes(mode);
    CommitDiffCall call = commitDiff(r);
    ASSERT_FALSE(call.err) << call.err.Message();
    // Collected in the order of arrival, which is what tells the patch pass from the whitespace
    // pass. Within the latter, ":!x" precedes ":(foo)x" since '!' sorts before '('.
    std::vector<std::string> order;
    for (const File& f : call.files) order.push_back(f.toPath);
    // The patch of real.txt, the two halves of the type change, then the
    // whitespace-only files in the listing's order, each once.
    EXPECT_EQ(order, (std::vector<std::string>{"real.txt", "tc", "tc", ":!x", ":(foo)x"}));
    ASSERT_EQ(call.files.size(), 5u);
    // Counts of the whitespace-only files are Git's own, which see the
    // white space.
    for (size_t i : {3u, 4u}) {
      // Without literal pathspecs Git would read ":!x" as "everything but x" and count other
      // files.
      const std::string counts = git(history().path, {"--literal-pathspecs", "diff", "--numstat", id("ws0"), id("ws1"),
                                                      "--", call.files[i].toPath});
      EXPECT_EQ(counts, Sprintf("%d\t%d\t%s\n", call.files[i].added, call.files[i].removed, call.files[i].toPath));
      // One line of each file was rewritten, so Git sees one removed and one added although the
      // request ignores white space.
      EXPECT_EQ(call.files[i].added, 1);
      EXPECT_TRUE(call.files[i].patch.empty());
      EXPECT_EQ(call.files[i].oldMode, 0100644);
      EXPECT_EQ(call.files[i].fromID, trimmed(git(history().path, {"rev-parse", id("ws0") + ":" + call.files[i].toPath})));
      EXPECT_EQ(call.files[i].toID, trimmed(git(history().path, {"rev-parse", id("ws1") + ":" + call.files[i].toPath})));
    }
  }
}

TEST_P(CommitDiffTest, CommitDiffIgnoringWhitespaceOverManyWhitespaceOnlyFiles) {
  if (hash() != "sha1") GTEST_SKIP() << "the 60,000-file history is made in the SHA-1 repository only";
  // The server has to spread these names over runs: at 34 bytes each, 60,000 paths come to about 2
  // MB, and in batches of 1000 that makes 60 runs of numstat.
  addManyFiles();
  CommitDiffRequest r = request("many0", "many1");
  r.set_whitespace_changes(CommitDiffRequest::WHITESPACE_CHANGES_IGNORE_ALL);
  CommitDiffCall call = commitDiff(r);
  ASSERT_FALSE(call.err) << call.err.Message();
  // Together with the first and last names below this shows that no batch was lost or sent twice.
  ASSERT_EQ(call.files.size(), 60000u);
  EXPECT_EQ(call.files.front().toPath, "d00/file-with-a-longish-name-00000");
  EXPECT_EQ(call.files.back().toPath, "d59/file-with-a-longish-name-59999");
  for (const File& f : call.files) {
    if (f.added != 1 || f.removed != 1) {
      ADD_FAILURE() << f;
      // Stops at the first wrong file, which keeps one common mistake from printing 60,000
      // failures.
      break;
    }
  }
}

TEST_P(CommitDiffTest, CommitDiffAndDeltaRefusalsAndEmptyDiffs) {
  CommitDiffRequest r = request("c0", "c1");
  r.clear_left_commit_id();
  CommitDiffCall call = commitDiff(r);
  EXPECT_EQ(status::Code(call.err), codes::InvalidArgument);
  EXPECT_THAT(call.err.Message(), HasSubstr("empty LeftCommitId"));

  CommitDeltaRequest delta;
  *delta.mutable_repository() = repository();
  delta.set_left_commit_id(id("c0"));
  auto reader = client().CommitDelta(ctx(), delta);
  // The refusal may come when the call is opened or with the first read, so the error is taken
  // from whichever failed. Reading error() needs that read to fail.
  Error err = reader ? reader->Recv().error() : reader.error();
  EXPECT_EQ(status::Code(err), codes::InvalidArgument);
  EXPECT_THAT(err.Message(), HasSubstr("empty RightCommitId"));

  // A commit against itself is no error: the stream ends without a message.
  call = commitDiff(request("c1", "c1"));
  EXPECT_FALSE(call.err) << call.err.Message();
  EXPECT_TRUE(call.messages.empty());
}

TEST_P(CommitDiffTest, CommitDeltaEqualsGitDiffRaw) {
  for (auto [left, right] : std::vector<std::pair<std::string, std::string>>{{"c0", "c1"}, {"many0", "many1"}}) {
    // Has to come before the IDs are looked up, as the SHA-256 history has no such branches.
    if (left == "many0" && hash() != "sha1") continue;
    if (left == "many0") addManyFiles();
    SCOPED_TRACE(left + ".." + right);
    CommitDeltaRequest r;
    *r.mutable_repository() = repository();
    r.set_left_commit_id(id(left));
    r.set_right_commit_id(id(right));
    auto reader = client().CommitDelta(ctx(), r);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    std::vector<File> got;
    std::vector<size_t> estimates;
    for (;;) {
      auto response = reader->Recv();
      if (!response) {
        // A stream that ended well reports end of file; another error here is a failure and not a
        // short answer.
        ASSERT_EQ(response.error(), ErrEOF) << response.error().Message();
        break;
      }
      size_t estimate = 0;
      for (const ::ostrel::CommitDelta& d : response->deltas()) {
        got.push_back(File{.fromPath = d.from_path(), .toPath = d.to_path(), .fromID = d.from_id(), .toID = d.to_id(),
                           .oldMode = d.old_mode(), .newMode = d.new_mode()});
        // The same sum as the server keeps for its batches, so the check below can tell where a
        // message should have been closed.
        estimate += d.from_path().size() + d.to_path().size() + d.from_id().size() + d.to_id().size() + 8;
      }
      estimates.push_back(estimate);
    }
    // No percentage here, unlike in the CommitDiff tests, because CommitDelta leaves the threshold
    // to Git's default.
    std::vector<File> want = gitFiles(history().path, hash(), {"--find-renames"}, id(left), id(right));
    // Keeps the six fields a delta reports and resets the binary flag, counts and patch, which
    // would make the comparison fail.
    for (File& f : want) f = File{f.fromPath, f.toPath, f.fromID, f.toID, f.oldMode, f.newMode};
    EXPECT_EQ(got, want);
    // Every message but the last was closed once its estimate passed 5120
    // bytes, by the entry that passed it.
    for (size_t i = 0; i + 1 < estimates.size(); ++i) EXPECT_GT(estimates[i], 5120u);
    // A path of 34 bytes on both sides and two SHA-1 IDs count 34 + 34 + 40 + 40 + 8 = 156, so the
    // 33rd entry closes a message and 60,000 files need 1819 of them.
    if (left == "many0") EXPECT_GT(estimates.size(), 100u);
  }
}

TEST_P(CommitDiffTest, DiffBlobsPairsEqualGitDiff) {
  const std::string& repo = history().path;
  auto blob = [&](const std::string& rev) { return trimmed(git(repo, {"rev-parse", rev})); };
  DiffBlobsRequest r;
  struct Pair {
    std::string left, right;
  };
  // Mixes full blob IDs with commit:path revisions, since either may name a side, and puts the
  // zero ID once on the left for an addition and once on the right for a removal.
  const std::vector<Pair> pairs = {
      {blob(id("c0") + ":ws.txt"), blob(id("c1") + ":ws.txt")},
      {id("c0") + ":old.txt", id("c1") + ":renamed.txt"},
      {blob(id("c0") + ":bin.dat"), id("c1") + ":bin.dat"},
      {zero(), blob(id("c0") + ":del.txt")},
      {blob(id("c2") + ":big.txt"), zero()},
  };
  for (const Pair& p : pairs) {
    auto* pair = r.add_blob_pairs();
    pair->set_left_blob(p.left);
    pair->set_right_blob(p.right);
  }
  BlobsCall call = diffBlobs(r);
  ASSERT_FALSE(call.err) << call.err.Message();
  ASSERT_EQ(call.files.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    std::string want;
    // Git can't be asked for these pairs, so the expected hunk is built from the content of the
    // side that exists.
    if (pairs[i].left == zero() || pairs[i].right == zero()) {
      // Against the empty blob, which the repository does not hold.
      const bool added = pairs[i].left == zero();
      std::string lines;
      int n = 0;
      const std::string content = git(repo, {"cat-file", "-p", added ? pairs[i].right : pairs[i].left});
      for (size_t at = 0; at < content.size(); ++n) {
        const size_t end = content.find('\n', at);
        // Relies on content that ends with a newline, as del.txt and big.txt do: the search for
        // the line's end has to succeed.
        lines += (added ? "+" : "-") + content.substr(at, end - at + 1);
        at = end + 1;
      }
      // Git leaves out a count of one. The single line of del.txt gives "@@ -0,0 +1 @@", the
      // hundred lines of big.txt give "@@ -1,100 +0,0 @@".
      const std::string range = n == 1 ? "1" : Sprintf("1,%d", n);
      want = added ? "@@ -0,0 +" + range + " @@\n" + lines : "@@ -" + range + " +0,0 @@\n" + lines;
    } else {
      const std::string out = git(repo, {"diff", "--full-index", pairs[i].left, pairs[i].right});
      size_t start = out.find("\n@@");
      if (start == std::string::npos) start = out.find("\nBinary files");
      ASSERT_NE(start, std::string::npos);
      want = out.substr(start + 1);
    }
    EXPECT_EQ(call.files[i].patch, want);
    // The zero ID comes back as it was sent, while a revision comes back resolved to its blob's
    // full ID.
    EXPECT_EQ(call.files[i].fromID, pairs[i].left == zero() ? zero() : blob(pairs[i].left));
    EXPECT_EQ(call.files[i].toID, pairs[i].right == zero() ? zero() : blob(pairs[i].right));
    EXPECT_EQ(call.files[i].binary, i == 2);
  }
  // The big patch: 12,000 bytes in three messages, the first with the IDs.
  std::vector<size_t> sizes;
  // Collected over all pairs; big.txt is the last of them, so its pieces are the last three
  // entries.
  for (const DiffBlobsResponse& m : call.messages) sizes.push_back(m.patch().size());
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(std::vector<size_t>(sizes.end() - 3, sizes.end()), (std::vector<size_t>{5120, 5120, 1760}));
  // The size of the whole patch, given in the file's first message, and not that of the piece
  // beside it.
  EXPECT_EQ(call.messages[call.messages.size() - 3].patch_size(), 12000);
  EXPECT_EQ(call.messages[call.messages.size() - 2].left_blob_id(), "");
  EXPECT_EQ(call.messages.back().status(), DiffBlobsResponse::STATUS_END_OF_PATCH);

  // A per-file limit drops a longer patch but keeps its size; 0 or less
  // is no limit.
  for (int32_t limit : {30, 0, -1}) {
    SCOPED_TRACE(limit);
    DiffBlobsRequest limited = r;
    limited.set_patch_bytes_limit(limit);
    BlobsCall cut = diffBlobs(limited);
    ASSERT_FALSE(cut.err) << cut.err.Message();
    ASSERT_EQ(cut.files.size(), pairs.size());
    // The first pair's patch has 43 bytes: a hunk header of 16, then lines of 9, 13 and 5. A limit
    // of 30 therefore drops it.
    EXPECT_EQ(cut.messages[0].over_patch_bytes_limit(), limit > 0);
    EXPECT_EQ(cut.messages[0].patch_size(), static_cast<int32_t>(call.files[0].patch.size()));
    EXPECT_EQ(cut.files[0].patch, limit > 0 ? "" : call.files[0].patch);
  }

  // Zero against the empty blob: one message without Git, and the empty
  // blob written for the call is not left in the repository.
  r.clear_blob_pairs();
  auto* pair = r.add_blob_pairs();
  pair->set_left_blob(zero());
  pair->set_right_blob(emptyBlob());
  call = diffBlobs(r);
  ASSERT_FALSE(call.err) << call.err.Message();
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_EQ(call.messages[0].left_blob_id(), zero());
  EXPECT_EQ(call.messages[0].right_blob_id(), emptyBlob());
  EXPECT_EQ(call.messages[0].patch(), "");
  EXPECT_EQ(call.messages[0].status(), DiffBlobsResponse::STATUS_END_OF_PATCH);
  // `cat-file -e` fails for an object that is absent, so a run without a value is the result
  // wanted.
  EXPECT_FALSE(testhelper::Run({testhelper::GitPath(), "-C", repo, "cat-file", "-e", emptyBlob()}).has_value());
}

TEST_P(CommitDiffTest, DiffBlobsRefusals) {
  const std::string file = trimmed(git(history().path, {"rev-parse", id("c0") + ":ws.txt"}));
  std::string upper = file;
  // Still the same hexadecimal number, but the server takes IDs in lower case alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A well-formed ID of the other hash, 64 digits for a SHA-1 repository and 40 for a SHA-256 one,
  // so its length is what gets it refused.
  std::string otherHash = hash() == "sha1" ? std::string(64, 'a') : std::string(40, 'a');
  struct Case {
    std::string left, right, message;
  };
  // The second case names one blob in two ways, so sameness must be judged after resolving. In the
  // last, "x b" is the directory of "x b/y.txt", hence a tree.
  const std::vector<Case> cases = {
      {zero(), zero(), "left and right blob revisions resolve to same OID"},
      {file, id("c0") + ":ws.txt", "left and right blob revisions resolve to same OID"},
      {upper, file, "getting left blob info: validating blob ID: invalid object ID"},
      {file, otherHash, "getting right blob info: validating blob ID: invalid object ID"},
      {id("c0") + ":x b", file, "getting left blob info: revision is not blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left + " " + c.right);
    DiffBlobsRequest r;
    auto* pair = r.add_blob_pairs();
    pair->set_left_blob(c.left);
    pair->set_right_blob(c.right);
    BlobsCall call = diffBlobs(r);
    EXPECT_EQ(status::Code(call.err), codes::InvalidArgument);
    EXPECT_THAT(call.err.Message(), HasSubstr(c.message));
  }

  // Raw info that would change what Git reads: a NUL in a path, an ID that
  // is not a full one of the repository's hash, a status without a letter.
  ChangedPaths good;
  // A valid entry to start from. The cases below alter a copy of it, so that the refusal can be
  // traced to the altered part.
  good.set_path("ws.txt");
  good.set_status(ChangedPaths::MODIFIED);
  good.set_old_mode(0100644);
  good.set_new_mode(0100644);
  good.set_old_blob_id(file);
  good.set_new_blob_id(trimmed(git(history().path, {"rev-parse", id("c1") + ":ws.txt"})));
  const std::vector<std::pair<std::function<void(ChangedPaths&)>, std::string>> rawCases = {
      {[](ChangedPaths& p) { p.set_path(std::string("ws.txt\0x", 8)); }, "NUL"},
      {[](ChangedPaths& p) {
         p.set_status(ChangedPaths::RENAMED);
         p.set_old_path(std::string("a\0b", 3));
       },
       "NUL"},
      {[](ChangedPaths& p) { p.set_old_blob_id(p.old_blob_id().substr(0, 12)); }, "invalid object ID"},
      {[&](ChangedPaths& p) { p.set_new_blob_id(otherHash); }, "invalid object ID"},
      {[](ChangedPaths& p) { p.set_status(static_cast<ChangedPaths::Status>(9)); }, "status"},
      // Objects that are no blobs: Git would diff nothing, or the raw object.
      {[&](ChangedPaths& p) { p.set_old_blob_id(trimmed(git(history().path, {"rev-parse", id("c0") + "^{tree}"}))); },
       "is a tree, not a blob"},
      {[&](ChangedPaths& p) { p.set_new_blob_id(id("c1")); }, "is a commit, not a blob"},
  };
  for (const auto& [change, message] : rawCases) {
    SCOPED_TRACE(message);
    DiffBlobsRequest r;
    // Copied anew for each case, or the damage of one would carry over into the next.
    ChangedPaths entry = good;
    change(entry);
    *r.add_raw_info() = entry;
    BlobsCall call = diffBlobs(r);
    EXPECT_EQ(status::Code(call.err), codes::InvalidArgument);
    EXPECT_THAT(call.err.Message(), HasSubstr(message));
  }
  DiffBlobsRequest both;
  *both.add_raw_info() = good;
  // The right side stays unset, yet the expected message is about using both forms, so that check
  // comes before the pair itself is looked at.
  both.add_blob_pairs()->set_left_blob(file);
  EXPECT_THAT(diffBlobs(both).err.Message(), HasSubstr("blob pairs and raw info both used in request"));
  EXPECT_THAT(diffBlobs({}).err.Message(), HasSubstr("request contains no file pairs to diff"));
}

// What FindChangedPaths lists, sent back as raw info, gives Git's patches on
// either build, whether it has `git diff-pairs` or not.
TEST_P(CommitDiffTest, DiffBlobsOfChangedPathsEqualGitDiff) {
  for (auto [left, right] : std::vector<std::pair<std::string, std::string>>{{"c0", "c1"}, {"ws0", "ws1"}, {"c1", "c2"}}) {
    SCOPED_TRACE(left + ".." + right);
    FindChangedPathsRequest find;
    *find.mutable_repository() = repository();
    find.set_find_renames(true);
    auto* commit = find.add_requests()->mutable_commit_request();
    // The parent is named outright, so the listing compares the same two commits that Git is asked
    // about below.
    commit->set_commit_revision(id(right));
    commit->add_parent_commit_revisions(id(left));
    auto reader = client().FindChangedPaths(ctx(), find);
    ASSERT_TRUE(reader.has_value());
    DiffBlobsRequest r;
    for (;;) {
      auto response = reader->Recv();
      if (!response) {
        ASSERT_EQ(response.error(), ErrEOF) << response.error().Message();
        break;
      }
      // Gathers the paths of all messages into one request and keeps their order, on which the
      // comparison with Git's list depends.
      for (const ChangedPaths& p : response->paths()) *r.add_raw_info() = p;
    }
    BlobsCall call = diffBlobs(r);
    ASSERT_FALSE(call.err) << call.err.Message();
    std::vector<File> want = gitFiles(history().path, hash(), {"--find-renames=30%"}, id(left), id(right));
    // Reduced to what diffBlobs fills in; with paths and modes left in, no file would compare
    // equal.
    for (File& f : want) f = File{.fromID = f.fromID, .toID = f.toID, .binary = f.binary, .added = f.added,
                                  .removed = f.removed, .patch = f.patch};
    EXPECT_EQ(call.files, want);
  }
}

// The options of the raw-info form give the same answer whether the build
// has `git diff-pairs` or not.
TEST_P(CommitDiffTest, DiffBlobsOfRawInfoWithOptionsAgreeOnBothBuilds) {
  DiffBlobsRequest base;
  // Both listings go into one request, so that a single call covers renames, submodules, binary
  // files and white space at once.
  for (const std::string& out : {git(history().path, {"diff", "--raw", "-z", "--no-abbrev", "--find-renames=30%",
                                                      id("c0"), id("c1")}),
                                 git(history().path, {"diff", "--raw", "-z", "--no-abbrev", id("ws0"), id("ws1")})}) {
    const std::vector<std::string> tokens = splitNul(out);
    static const std::map<char, ChangedPaths::Status> letters = {
        {'A', ChangedPaths::ADDED},       {'M', ChangedPaths::MODIFIED}, {'D', ChangedPaths::DELETED},
        {'T', ChangedPaths::TYPE_CHANGE}, {'C', ChangedPaths::COPIED},   {'R', ChangedPaths::RENAMED}};
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::stringstream meta(tokens[i].substr(1));
      std::string oldMode, newMode, oldID, newID, status;
      meta >> oldMode >> newMode >> oldID >> newID >> status;
      ChangedPaths* p = base.add_raw_info();
      p->set_old_mode(std::stoi(oldMode, nullptr, 8));
      p->set_new_mode(std::stoi(newMode, nullptr, 8));
      p->set_old_blob_id(oldID);
      p->set_new_blob_id(newID);
      // The letter is looked up without the score behind it; one that is not in the table would
      // throw and fail the test.
      p->set_status(letters.at(status[0]));
      // For a rename or copy the old path stands before the new one, so it has to be taken first.
      if (status[0] == 'R' || status[0] == 'C') p->set_old_path(tokens[++i]);
      p->set_path(tokens[++i]);
    }
  }
  const std::vector<std::pair<std::string, std::function<void(DiffBlobsRequest&)>>> cases = {
      {"plain", [](DiffBlobsRequest&) {}},
      {"ignore all space", [](DiffBlobsRequest& r) { r.set_whitespace_changes(DiffBlobsRequest::WHITESPACE_CHANGES_IGNORE_ALL); }},
      {"ignore space change", [](DiffBlobsRequest& r) { r.set_whitespace_changes(DiffBlobsRequest::WHITESPACE_CHANGES_IGNORE); }},
      {"word diff", [](DiffBlobsRequest& r) { r.set_diff_mode(DiffBlobsRequest::DIFF_MODE_WORD); }},
      {"patch limit", [](DiffBlobsRequest& r) { r.set_patch_bytes_limit(30); }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    DiffBlobsRequest r = base;
    set(r);
    // Both builds are called in each run, whatever build the test's parameter names, because their
    // answers are compared with each other.
    BlobsCall prev = diffBlobsOn("prev", r), master = diffBlobsOn("master", r);
    ASSERT_FALSE(prev.err) << prev.err.Message();
    ASSERT_FALSE(master.err) << master.err.Message();
    EXPECT_EQ(prev.files, master.files);
    // Each of the two listings holds one type change, of tc, and either one is answered as a
    // removal and an addition: one file more than its entry.
    EXPECT_EQ(prev.files.size(), static_cast<size_t>(base.raw_info_size()) + 2);  // two type changes
    // Equal files could still be cut or labelled differently, so the messages are compared as text
    // as well.
    std::vector<std::string> a, b;
    for (const DiffBlobsResponse& m : prev.messages) a.push_back(m.ShortDebugString());
    for (const DiffBlobsResponse& m : master.messages) b.push_back(m.ShortDebugString());
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]);
  }
}

// Two builds and two hashes make four runs of each test, named like prev_sha1. The build comes
// first in the pair, and the name is put together in that order.
INSTANTIATE_TEST_SUITE_P(Builds, CommitDiffTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::service::diff
