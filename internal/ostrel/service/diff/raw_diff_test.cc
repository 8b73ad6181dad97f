// RawDiff, RawPatch, GetPatchID, RawRangeDiff and RangeDiff through a
// client on the Unix socket of a running `ostrel`, on repositories of both
// object formats, served by both packed Git builds; what Git itself prints
// for the same commits is the expectation.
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

// A commit whose message is the branch's name, or message when given.
std::string commit(const std::string& branch, int when, const std::string& parent, const std::string& files,
                   std::string message = "") {
  // Taken by value, so that the default can be filled in here.
  if (message.empty()) message = branch;
  // One commit command of a fast-import stream. The fixed base time plus when makes the commit IDs
  // the same on every run, and the data count is in bytes, so a Latin-1 message needs no special
  // care.
  std::string out = Sprintf("commit refs/heads/%s\ncommitter Jane Doe <jane@example.com> %d +0000\ndata %d\n%s\n",
                            branch, 1700000000 + when, message.size(), message);
  // The format wants "from" after the message and before the file changes. With no parent the line
  // is left out and the branch starts with a root commit.
  if (!parent.empty()) out += "from refs/heads/" + parent + "\n";
  return out + files + "\n";
}

// A file change with its content inline. The byte count tells fast-import where the content ends,
// and the content is appended rather than formatted, so NUL bytes pass through unchanged.
std::string file(const std::string& path, std::string_view content) {
  return Sprintf("M 100644 inline %s\ndata %d\n", path, content.size()) + std::string(content) + "\n";
}

// c0 → c1: a change, a binary change, a deletion. c2: a file of about
// 400 KB, whose diff takes several messages. c3: a change of it.
std::map<std::string, std::string> makeHistory(const std::string& path, const std::string& hash) {
  // EXPECT and not ASSERT, because the fatal assertions can only be used in functions returning
  // void.
  EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--object-format=" + hash, path}));
  std::string big;
  // Each line has 5 digits, a space, 74 letters and a newline: 81 bytes, so 405,000 for the 5,000
  // lines. That is more than three messages of 131,072 bytes can hold.
  for (int i = 0; i < 5000; ++i) big += Sprintf("%05d %s\n", i, std::string(74, static_cast<char>('a' + i % 26)));
  std::string changed = big;
  // "first" takes the place of "00000", which has the same length, so only the first line differs
  // between c2 and c3.
  changed.replace(0, 5, "first");
  // The explicit length 3 is needed for bin.dat: a string built from the literal alone would stop
  // at the leading NUL, the byte that makes Git treat the file as binary.
  std::string script = commit(
      "c0", 0, "", file("a.txt", "one\ntwo\n") + file("bin.dat", std::string("\0\1x", 3)) + file("del.txt", "gone\n"));
  script += commit("c1", 1, "c0", file("a.txt", "one\n2\n") + file("bin.dat", std::string("\0\2y", 3)) + "D del.txt\n");
  script += commit("c2", 2, "c1", file("big.txt", big));
  script += commit("c3", 3, "c2", file("big.txt", changed));
  // Patch IDs. m0 → m1 changes line 20 of f.txt; n0 → n1 makes the same
  // change below five more lines (other hunk numbers); k0 → k1 too, with
  // line 18, a context line, different; mode0 → mode1 changes only the mode;
  // b0 → b1 and z0 → z1 make the same binary change, z with another file
  // unchanged beside it.
  std::string lines, moved = "x\nx\nx\nx\nx\n";
  for (int i = 0; i < 30; ++i) lines += Sprintf("line %d\n", i);
  // Replaces the first occurrence of from in a copy of the text. The text must contain from, or
  // replace throws on the npos that find returns.
  auto change = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  script += commit("m0", 10, "", file("f.txt", lines));
  script += commit("m1", 11, "m0", file("f.txt", change(lines, "line 20\n", "twenty\n")));
  script += commit("n0", 12, "", file("f.txt", moved + lines));
  // The five lines in front move the same hunk from 18 to 23, while its content and context stay
  // as in m0 → m1.
  script += commit("n1", 13, "n0", file("f.txt", moved + change(lines, "line 20\n", "twenty\n")));
  const std::string ctx = change(lines, "line 18\n", "eighteen\n");
  script += commit("k0", 14, "", file("f.txt", ctx));
  script += commit("k1", 15, "k0", file("f.txt", change(ctx, "line 20\n", "twenty\n")));
  script += commit("mode0", 16, "", file("f.txt", lines));
  // Written by hand because file() has the mode 100644 built in. The content is that of mode0, so
  // the diff has a mode change and no hunks.
  script +=
      commit("mode1", 17, "mode0", "M 100755 inline f.txt\ndata " + std::to_string(lines.size()) + "\n" + lines + "\n");
  script += commit("b0", 18, "", file("bin.dat", std::string("\0\1x", 3)));
  script += commit("b1", 19, "b0", file("bin.dat", std::string("\0\2y", 3)));
  script += commit("z0", 20, "", file("bin.dat", std::string("\0\1x", 3)) + file("z.txt", "z\n"));
  script += commit("z1", 21, "z0", file("bin.dat", std::string("\0\2y", 3)));
  // Range diffs: r0, then ra1 ra2 ra3 and rb1 rb2 rb3 on it: ra1 and rb1
  // alike, ra2 and rb2 changed, ra3 and rb3 each on one side only.
  script += commit("r0", 30, "", file("f.txt", lines));
  // ra1 and rb1 have the same parent, tree and message. Only the commit time, 31 against 34, gives
  // them different IDs, which the tests need to tell the two sides apart.
  script += commit("ra1", 31, "r0", file("f.txt", change(lines, "line 3\n", "three\n")), "one");
  // Thirty shared lines and one that differs make ra2 and rb2 close enough for Git to pair them as
  // a changed commit.
  script += commit("ra2", 32, "ra1", file("g.txt", lines + "g\n"), "two");
  // The third commits add short files with nothing in common, so Git leaves each without a
  // partner.
  script += commit("ra3", 33, "ra2", file("only-a.txt", "alpha\n"));
  script += commit("rb1", 34, "r0", file("f.txt", change(lines, "line 3\n", "three\n")), "one");
  script += commit("rb2", 35, "rb1", file("g.txt", lines + "g 2\n"), "two");
  script += commit("rb3", 36, "rb2", file("h/only-b.dat", "beta beta beta\n"));
  // On s0: sa1 and sb1 end a file in one long line each, a patch of 6,000
  // bytes between them; sa2 and sb2 quote a pair line in their messages;
  // sa3 and sb3 are alike, titled in Latin-1.
  std::string common;
  for (int i = 0; i < 100; ++i) common += Sprintf("common line %d\n", i);
  // The blank line ends the title, so "forge" alone is the title and the pair line belongs to the
  // message body.
  const std::string quoted = "\n\n1:  aaaaaaa ! 2:  bbbbbbb x\n";
  script += commit("s0", 40, "", file("f.txt", "s\n"));
  // In the range diff each long line takes 2 marker characters, 2,964 letters and a newline, 2,967
  // bytes. The two make 5,934, and the remaining lines bring the patch to 6,000. Changing the
  // common lines or the title can shift that total.
  script += commit("sa1", 41, "s0", file("p.txt", common + std::string(2964, 'a') + "\n"), "six");
  script += commit("sa2", 42, "sa1", file("q.txt", lines + "a\n"), "forge" + quoted);
  // The byte 0xE9 at the end of the message is no valid UTF-8 by itself.
  script += commit("sa3", 43, "sa2", file("r.txt", "r\n"), "caf\xe9");
  script += commit("sb1", 44, "s0", file("p.txt", common + std::string(2964, 'b') + "\n"), "six");
  // sb2 quotes one more pair line than sa2, indented by two spaces, so the messages differ as well
  // as the files.
  script += commit("sb2", 45, "sb1", file("q.txt", lines + "b\n"), "forge" + quoted + "  1:  aaaaaaa ! 2:  bbbbbbb y\n");
  script += commit("sb3", 46, "sb2", file("r.txt", "r\n"), "caf\xe9");
  // The whole history goes in as one stream. A parent has to come before its children in it, since
  // "from" names a branch that must already exist.
  EXPECT_FALSE(testhelper::FastImport(path, script));
  std::map<std::string, std::string> ids;
  // A branch added to the script has to be listed here too; otherwise id() throws when a test asks
  // for it.
  for (const std::string branch :
       {"c0", "c1",  "c2",  "c3",  "m0",  "m1",  "n0",  "n1",  "k0", "k1",  "mode0", "mode1", "b0",  "b1", "z0",
        "z1", "r0",  "ra1", "ra2", "ra3", "rb1", "rb2", "rb3", "s0", "sa1", "sa2",   "sa3",   "sb1", "sb2", "sb3"}) {
    ids[branch] = trimmed(git(path, {"rev-parse", "refs/heads/" + branch}));
  }
  return ids;
}

// The outcome of one GetPatchID call: an ID with no error, or an error with an empty ID.
struct PatchID {
  std::string id;
  Error err;
};

// What a call streamed: its messages' sizes and data, and its error.
struct Raw {
  std::vector<size_t> sizes;
  std::string data;
  Error err;
};

// Range diff requests (RawRangeDiffRequest or RangeDiffRequest) of each
// form; an empty argument leaves its field unset.
template <typename R>
R revisionRange(const std::string& rev1, const std::string& rev2) {
  // Touching the submessage is enough to choose the form, even if its fields stay empty. That sets
  // such a request apart from a plain R(), which has no form at all and gets a different refusal.
  R r;
  r.mutable_revision_range()->set_rev1(rev1);
  r.mutable_revision_range()->set_rev2(rev2);
  return r;
}
template <typename R>
R rangePair(const std::string& range1, const std::string& range2) {
  R r;
  r.mutable_range_pair()->set_range1(range1);
  r.mutable_range_pair()->set_range2(range2);
  return r;
}
template <typename R>
R baseWithRevisions(const std::string& base, const std::string& rev1, const std::string& rev2) {
  R r;
  r.mutable_base_with_revisions()->set_base(base);
  r.mutable_base_with_revisions()->set_rev1(rev1);
  r.mutable_base_with_revisions()->set_rev2(rev2);
  return r;
}

// Requests of the three forms for the ranges from base to a and to b.
template <typename R>
std::vector<std::pair<std::string, R>> rangeForms(const std::string& base, const std::string& a,
                                                  const std::string& b) {
  // The forms mean the same commits only if base is the merge base of a and b, because the
  // revision range names just the two tips and leaves Git to find where they part.
  return {{"revision range", revisionRange<R>(a, b)},
          {"range pair", rangePair<R>(base + ".." + a, base + ".." + b)},
          {"base with revisions", baseWithRevisions<R>(base, a, b)}};
}

// Runs every test against repositories that are built once for the suite and shared, so a test
// must leave them as it found them. Expected values come from running Git directly on path(),
// results from the client's calls.
class RawDiffTest : public testserver::SuiteTest<std::map<std::string, std::string>> {
 protected:
  static void SetUpTestSuite() {
    StartSuite([](const std::string& storage, const std::string& hash) {
      // The location has to match the one path() builds, or Git would be run on another directory
      // than the one filled here.
      return makeHistory(storage + "/" + hash + ".git", hash);
    });
  }

  std::string path() const { return server_->storage() + "/" + hash() + ".git"; }
  // Picks the history by the object format of the running test, as the same branch has a different
  // ID in each. An unknown branch throws.
  const std::string& id(const std::string& branch) const { return histories_.at(hash()).at(branch); }

  // The data of every message of a stream of raw data.
  template <typename Resp>
  static Raw readRaw(Result<rpc::ClientReader<Resp>> reader) {
    Raw raw;
    // Sizes are kept message by message, so that a test can tell an empty stream from one with an
    // empty message, and can check that nothing was sent before an error.
    raw.err = testserver::readStream(std::move(reader), [&](const Resp& response) {
      raw.sizes.push_back(response.data().size());
      raw.data += response.data();
    });
    return raw;
  }

  // Shared by the two calls whose requests have a left and a right commit ID; start decides which
  // of them is made.
  template <typename Request, typename Start>
  Raw call(const std::string& left, const std::string& right, Start start) const {
    Request request;
    *request.mutable_repository() = repository();
    request.set_left_commit_id(left);
    request.set_right_commit_id(right);
    // A named client, since start takes it by non-const reference and a temporary would not bind
    // to that.
    DiffServiceClient c = client();
    return readRaw(start(c, ctx(), request));
  }
  Raw rawDiff(const std::string& left, const std::string& right) const {
    return call<RawDiffRequest>(left, right, [](DiffServiceClient& c, const Context& ctx, const RawDiffRequest& r) {
      return c.RawDiff(ctx, r);
    });
  }
  Raw rawPatch(const std::string& left, const std::string& right) const {
    return call<RawPatchRequest>(left, right, [](DiffServiceClient& c, const Context& ctx, const RawPatchRequest& r) {
      return c.RawPatch(ctx, r);
    });
  }

  // Revisions may be branch names as well as full IDs. contextFree asks for a diff without context
  // lines, and whole for the 64-digit hash over the whole diff.
  PatchID patchID(const std::string& old, const std::string& neu, bool contextFree, bool whole) const {
    GetPatchIDRequest request;
    *request.mutable_repository() = repository();
    request.set_old_revision(old);
    request.set_new_revision(neu);
    request.set_context_free(contextFree);
    request.set_whole_diff_hash(whole);
    auto response = client().GetPatchID(ctx(), request);
    if (!response) return {"", response.error()};
    return {response->patch_id(), Error()};
  }

  // The request is a copy, so callers can leave the repository out and have it filled in here.
  Raw rawRangeDiff(RawRangeDiffRequest request) const {
    *request.mutable_repository() = repository();
    return readRaw(client().RawRangeDiff(ctx(), request));
  }

  // The responses of one commit pair: the first, with the pair's fields,
  // the sizes of its pieces and the whole patch.
  struct Pair {
    RangeDiffResponse first;
    std::vector<size_t> pieces;
    std::string patch;
  };
  // The pairs in the order they arrived, with the error that ended the stream, if there was one.
  struct Pairs {
    std::vector<Pair> pairs;
    Error err;
  };
  // Puts the streamed pieces back together into pairs, with end_of_patch as the only mark of where
  // one pair stops and the next begins.
  Pairs rangeDiff(RangeDiffRequest request) const {
    *request.mutable_repository() = repository();
    Pairs got;
    // True means that the next response opens a new pair. For a patch of 6,000 bytes the first
    // response opens the pair and leaves this false, the second is appended and sets it back to
    // true.
    bool ended = true;
    got.err = testserver::readStream(client().RangeDiff(ctx(), request), [&](const RangeDiffResponse& response) {
      if (ended) {
        got.pairs.push_back(Pair{response, {}, ""});
      } else {
        // Later pieces carry only patch data.
        EXPECT_EQ(response.from_commit_id() + response.to_commit_id() + response.commit_message_title(), "");
      }
      // Recorded for empty data too, so a pair without a patch has the single size 0.
      got.pairs.back().pieces.push_back(response.patch_data().size());
      got.pairs.back().patch += response.patch_data();
      ended = response.end_of_patch();
    });
    // Also holds for a stream without responses, so the refusal tests can use this method.
    EXPECT_TRUE(ended) << "the last pair has no end";
    return got;
  }

};

TEST_P(RawDiffTest, RawDiffEqualsGitDiffFullIndex) {
  // Covers the same change in both directions, which turns the deletion into an addition, then a
  // span of two commits with the large file, and branch names in place of IDs.
  for (const auto& [left, right] : std::vector<std::pair<std::string, std::string>>{
           {id("c0"), id("c1")}, {id("c1"), id("c0")}, {id("c1"), id("c3")}, {"c0", "c1"}}) {
    SCOPED_TRACE(left + " " + right);
    Raw raw = rawDiff(left, right);
    ASSERT_FALSE(raw.err) << raw.err.Message();
    EXPECT_EQ(raw.data, git(path(), {"diff", "--full-index", left, right}));
    // No message may carry more than 128 KiB, that is 128 × 1,024 = 131,072 bytes.
    for (size_t size : raw.sizes) EXPECT_LE(size, 131072u);
  }
  // The large diff arrives in several messages.
  EXPECT_GE(rawDiff(id("c1"), id("c3")).sizes.size(), 3u);
  // No difference: no message.
  Raw none = rawDiff(id("c1"), id("c1"));
  EXPECT_FALSE(none.err) << none.err.Message();
  EXPECT_TRUE(none.sizes.empty());
}

TEST_P(RawDiffTest, RawPatchEqualsGitFormatPatchSignedWendex) {
  for (const auto& [left, right] :
       std::vector<std::pair<std::string, std::string>>{{id("c0"), id("c1")}, {id("c0"), id("c3")}, {"c1", "c2"}}) {
    SCOPED_TRACE(left + " " + right);
    Raw raw = rawPatch(left, right);
    ASSERT_FALSE(raw.err) << raw.err.Message();
    // The signature is spelled out here rather than shared with the server, so changing it there
    // makes this test fail.
    EXPECT_EQ(raw.data, git(path(), {"format-patch", "--stdout", "--signature", "Wendex", left + ".." + right}));
    for (size_t size : raw.sizes) EXPECT_LE(size, 131072u);
  }
  Raw three = rawPatch(id("c0"), id("c3"));
  EXPECT_GE(three.sizes.size(), 3u);
  // One patch per commit, each signed.
  size_t signatures = 0;
  // Counts the lines "-- " followed by the signature. Moving pos one past each match keeps the
  // search from finding the same one again.
  for (size_t pos = 0; (pos = three.data.find("\n-- \nWendex\n", pos)) != std::string::npos; ++pos) ++signatures;
  EXPECT_EQ(signatures, 3u);
}

TEST_P(RawDiffTest, Refusals) {
  // A well-formed ID of full length, 40 or 64 digits by object format, that names no object. It
  // gets past the check for empty fields and fails only in Git.
  const std::string unknown(id("c0").size(), 'e');
  const struct {
    std::string name, left, right;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"empty left", "", id("c1"), codes::InvalidArgument, "empty LeftCommitId"},
      {"empty right", id("c0"), "", codes::InvalidArgument, "empty RightCommitId"},
      {"option", "--output=/tmp/x", id("c1"), codes::InvalidArgument, "cmd: "},
      {"unknown", unknown, id("c1"), codes::Internal, "cmd: "},
  };
  for (const auto& c : cases) {
    // The same cases serve both calls. The option case works for RawPatch as well, because the
    // range built from it, "--output=/tmp/x..<id>", still starts with a dash.
    for (bool patch : {false, true}) {
      SCOPED_TRACE(c.name + (patch ? " RawPatch" : " RawDiff"));
      Raw raw = patch ? rawPatch(c.left, c.right) : rawDiff(c.left, c.right);
      EXPECT_TRUE(raw.sizes.empty());
      EXPECT_EQ(status::Code(raw.err), c.code) << raw.err.Message();
      EXPECT_THAT(raw.err.Message(), HasSubstr(c.message));
    }
  }
  // Git's standard error goes with the failure as the metadata "stderr",
  // which the server logs.
  EXPECT_TRUE(server_->logged({"\"grpc.method\":\"RawDiff\"", "\"stderr\":\"fatal: bad object " + unknown}));
  // RawPatch hands Git both IDs as one range argument, so Git names the whole range here, where
  // for RawDiff it names the single bad object.
  EXPECT_TRUE(server_->logged(
      {"\"grpc.method\":\"RawPatch\"", "\"stderr\":\"fatal: Invalid revision range " + unknown + ".." + id("c1")}));
}

TEST_P(RawDiffTest, GetPatchIDEqualsGitPatchIDOutsideARepository) {
  for (bool contextFree : {false, true}) {
    for (const auto& [old, neu] : std::vector<std::pair<std::string, std::string>>{
             {id("c0"), id("c1")}, {id("m0"), id("m1")}, {id("k0"), id("k1")}, {"c2", "c3"}}) {
      SCOPED_TRACE(old + " " + neu + (contextFree ? " -U0" : ""));
      PatchID got = patchID(old, neu, contextFree, false);
      ASSERT_FALSE(got.err) << got.err.Message();
      // The cd applies only to patch-id, inside the parentheses. It takes patch-id out of the
      // repository, so that the object format there cannot decide the hash, and even a SHA-256
      // repository gives 40 digits.
      const std::string pipe = testhelper::GitPath() + " -C " + path() + " diff --full-index " +
                               (contextFree ? "-U0 " : "") + old + " " + neu + " | (cd / && " + testhelper::GitPath() +
                               " patch-id --verbatim)";
      Result<std::string> want = testhelper::Run({"/bin/sh", "-c", pipe});
      ASSERT_TRUE(want.has_value()) << want.error().Message();
      // patch-id prints the patch ID, a space and a commit ID; only the part before the space is
      // compared.
      EXPECT_EQ(got.id, want->substr(0, want->find(' ')));
      EXPECT_EQ(got.id.size(),
                40u);  // patch-id outside a repository hashes with SHA-1
    }
  }
  // A change made elsewhere has the same ID; with other context, only
  // without context lines.
  EXPECT_EQ(patchID(id("m0"), id("m1"), false, false).id, patchID(id("n0"), id("n1"), false, false).id);
  EXPECT_NE(patchID(id("m0"), id("m1"), false, false).id, patchID(id("k0"), id("k1"), false, false).id);
  EXPECT_EQ(patchID(id("m0"), id("m1"), true, false).id, patchID(id("k0"), id("k1"), true, false).id);
}

TEST_P(RawDiffTest, GetPatchIDWholeDiffHash) {
  auto whole = [&](const std::string& old, const std::string& neu) {
    PatchID got = patchID(id(old), id(neu), false, true);
    // Checked for each call, because two failed calls would both give an empty ID and so compare
    // as equal.
    EXPECT_FALSE(got.err) << old << " " << neu << ": " << got.err.Message();
    EXPECT_EQ(got.id.size(), 64u) << old << " " << neu;
    return got.id;
  };
  EXPECT_EQ(whole("m0", "m1"), whole("n0", "n1"));  // moved hunks alike
  EXPECT_NE(whole("m0", "m1"), whole("k0", "k1"));  // a changed context line
  EXPECT_NE(whole("mode0", "mode1"), "");           // a mode change alone
  EXPECT_EQ(whole("b0", "b1"), whole("z0", "z1"));  // binary changes by their IDs
  // The reverse change has the same two blobs in the opposite order, so the direction counts in
  // the hash.
  EXPECT_NE(whole("b0", "b1"), whole("b1", "b0"));
  EXPECT_NE(whole("m0", "m1"), patchID(id("m0"), id("m1"), false, false).id);
}

TEST_P(RawDiffTest, GetPatchIDRefusals) {
  const std::string unknown(id("c0").size(), 'd');
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole_diff_hash" : "patch-id");
    // Comparing a commit with itself gives no diff to hash, which is reported as a failed
    // precondition and not as an empty ID.
    PatchID same = patchID(id("c1"), id("c1"), false, whole);
    EXPECT_EQ(status::Code(same.err), codes::FailedPrecondition);
    EXPECT_THAT(same.err.Message(), HasSubstr("no difference between old and new revision"));
    PatchID empty = patchID("", id("c1"), false, whole);
    EXPECT_EQ(status::Code(empty.err), codes::InvalidArgument);
    EXPECT_THAT(empty.err.Message(), HasSubstr("empty OldRevision"));
    empty = patchID(id("c1"), "", false, whole);
    EXPECT_EQ(status::Code(empty.err), codes::InvalidArgument);
    EXPECT_THAT(empty.err.Message(), HasSubstr("empty NewRevision"));
    PatchID bad = patchID(id("c0"), unknown, false, whole);
    // Unknown on the server, which the status handler sends as Internal.
    EXPECT_EQ(status::Code(bad.err), codes::Internal) << bad.err.Message();
    // The revision passes the request check and is rejected by git diff, so the error comes from
    // waiting for that process, for either kind of hash.
    EXPECT_THAT(bad.err.Message(), HasSubstr("waiting for git-diff: "));
  }
  EXPECT_TRUE(server_->logged({"\"grpc.method\":\"GetPatchID\"", "\"stderr\":\"fatal: bad object " + unknown}));
}

TEST_P(RawDiffTest, RawRangeDiffEqualsGitRangeDiff) {
  // Asks for IDs at full length, 40 or 64 digits, as the server's output has them; Git would
  // otherwise shorten them in the pair lines.
  const std::string abbrev = Sprintf("--abbrev=%d", id("r0").size());
  // What Git is given for each form.
  const std::map<std::string, std::vector<std::string>> args = {
      {"revision range", {id("ra3") + "..." + id("rb3")}},
      {"range pair", {id("r0") + ".." + id("ra3"), id("r0") + ".." + id("rb3")}},
      {"base with revisions", {id("r0"), id("ra3"), id("rb3")}},
  };
  for (const auto& [name, request] : rangeForms<RawRangeDiffRequest>(id("r0"), id("ra3"), id("rb3"))) {
    SCOPED_TRACE(name);
    Raw raw = rawRangeDiff(request);
    ASSERT_FALSE(raw.err) << raw.err.Message();
    std::vector<std::string> gitArgs = {"range-diff", abbrev};
    // Looks up Git's arguments by the form's name, so the keys of args must stay the same as the
    // names given by rangeForms, or at() throws.
    gitArgs.insert(gitArgs.end(), args.at(name).begin(), args.at(name).end());
    const std::string want = git(path(), gitArgs);
    EXPECT_EQ(raw.data, want);
    // All four kinds of pair, with full IDs and dashes.
    for (const char* mark : {" = ", " ! ", " < ", " > "}) EXPECT_THAT(want, HasSubstr(mark));
    EXPECT_THAT(want, HasSubstr(id("ra1")));
    // For a commit without a partner Git prints dashes in place of the ID, as many as the ID would
    // have digits.
    EXPECT_THAT(want, HasSubstr(std::string(id("ra1").size(), '-')));
  }
}

TEST_P(RawDiffTest, RawRangeDiffRefusals) {
  using R = RawRangeDiffRequest;
  // With all three fields empty the complaint is about Rev1, and Base is named only once both
  // revisions are there, so the cases also fix the order of the checks.
  const struct {
    std::string name;
    RawRangeDiffRequest request;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"base with nothing", baseWithRevisions<R>("", "", ""), codes::InvalidArgument, "empty Rev1"},
      {"no base", baseWithRevisions<R>("", id("ra3"), id("rb3")), codes::InvalidArgument, "empty Base"},
      {"no rev2", revisionRange<R>(id("ra3"), ""), codes::InvalidArgument, "empty Rev2"},
      {"no range1", rangePair<R>("", id("ra3")), codes::InvalidArgument, "empty Range1"},
      {"an option", rangePair<R>("--output=/tmp/x", id("ra3")), codes::InvalidArgument, "cmd: "},
      {"unknown revision",
       rangePair<R>(std::string(id("ra3").size(), 'e') + ".." + id("ra3"), id("r0") + ".." + id("ra3")),
       codes::Internal, "exit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw = rawRangeDiff(c.request);
    EXPECT_TRUE(raw.data.empty());
    EXPECT_EQ(status::Code(raw.err), c.code) << raw.err.Message();
    EXPECT_THAT(raw.err.Message(), HasSubstr(c.message));
  }
}

TEST_P(RawDiffTest, RangeDiffPairsEqualGitRangeDiff) {
  // Stands for the missing side of an unpaired commit, as long as a full ID.
  const std::string dashes(id("r0").size(), '-');
  for (const auto& [name, request] : rangeForms<RangeDiffRequest>(id("r0"), id("ra3"), id("rb3"))) {
    SCOPED_TRACE(name);
    Pairs got = rangeDiff(request);
    ASSERT_FALSE(got.err) << got.err.Message();
    ASSERT_EQ(got.pairs.size(), 4u);
    // The last field is a pair line's numbers and mark, read by position below: characters 0, 2
    // and 4. This works as long as the numbers have one digit.
    const struct {
      std::string from, to;
      RangeDiffResponse::Comparator comparison;
      std::string title, numbers;
    } want[] = {
        {id("ra1"), id("rb1"), RangeDiffResponse::COMPARATOR_EQUAL_UNSPECIFIED, "one", "1 = 1"},
        {id("ra2"), id("rb2"), RangeDiffResponse::COMPARATOR_NOT_EQUAL, "two", "2 ! 2"},
        {id("ra3"), dashes, RangeDiffResponse::COMPARATOR_LESS_THAN, "ra3", "3 < -"},
        {dashes, id("rb3"), RangeDiffResponse::COMPARATOR_GREATER_THAN, "rb3", "- > 3"},
    };
    // Git's output again from the pairs: each pair line, and the patch
    // of the changed pair indented as Git indents it.
    std::string rendered;
    for (size_t i = 0; i < got.pairs.size(); ++i) {
      const RangeDiffResponse& first = got.pairs[i].first;
      EXPECT_EQ(first.from_commit_id(), want[i].from) << i;
      EXPECT_EQ(first.to_commit_id(), want[i].to) << i;
      EXPECT_EQ(first.comparison(), want[i].comparison) << i;
      EXPECT_EQ(first.commit_message_title(), want[i].title) << i;
      const std::string& n = want[i].numbers;
      // For the second pair "2 ! 2" gives "2:  <from> ! 2:  <to> two".
      rendered += Sprintf("%c:  %s %c %c:  %s %s\n", n[0], first.from_commit_id(), n[2], n[4], first.to_commit_id(),
                          first.commit_message_title());
      std::string_view patch = got.pairs[i].patch;
      // Only a changed pair has a patch; equal and one-sided pairs must come without one.
      EXPECT_EQ(patch.empty(), want[i].comparison != RangeDiffResponse::COMPARATOR_NOT_EQUAL) << i;
      while (!patch.empty()) {
        // Adding 1 keeps the newline with its line, so each indented line is complete.
        const size_t end = patch.find('\n') + 1;
        rendered += "    " + std::string(patch.substr(0, end));
        // Shortens only the view; the patch stored in got stays whole.
        patch.remove_prefix(end);
      }
    }
    // Compared with one and the same Git command for all three request forms, since they cover the
    // same commits.
    EXPECT_EQ(rendered, git(path(), {"range-diff", "--no-color", Sprintf("--abbrev=%d", id("r0").size()),
                                     id("r0") + ".." + id("ra3"), id("r0") + ".." + id("rb3")}));
  }
}

// A patch of 6,000 bytes goes in pieces of 5120 and 880; a pair line quoted
// in a commit message stays patch text; a title in Latin-1 arrives with
// U+FFFD for the byte that is not UTF-8.
TEST_P(RawDiffTest, RangeDiffOfLongPatchesQuotedPairLinesAndLatin1Titles) {
  RangeDiffRequest request;
  request.mutable_range_pair()->set_range1(id("s0") + ".." + id("sa3"));
  request.mutable_range_pair()->set_range2(id("s0") + ".." + id("sb3"));
  Pairs got = rangeDiff(request);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.pairs.size(), 3u);

  EXPECT_EQ(got.pairs[0].first.from_commit_id(), id("sa1"));
  EXPECT_EQ(got.pairs[0].first.to_commit_id(), id("sb1"));
  EXPECT_EQ(got.pairs[0].first.commit_message_title(), "six");
  EXPECT_EQ(got.pairs[0].pieces, (std::vector<size_t>{5120, 880}));
  // The first character of each line is the range diff's own mark, old or new side; the second is
  // the plus sign of the commit's patch, where the line is an addition on both sides.
  EXPECT_THAT(got.pairs[0].patch, HasSubstr("-+" + std::string(2964, 'a') + "\n++" + std::string(2964, 'b') + "\n"));

  EXPECT_EQ(got.pairs[1].first.from_commit_id(), id("sa2"));
  EXPECT_EQ(got.pairs[1].first.to_commit_id(), id("sb2"));
  EXPECT_EQ(got.pairs[1].first.comparison(), RangeDiffResponse::COMPARATOR_NOT_EQUAL);
  // The first quoted line is common to both messages: one space as the mark and four of message
  // indent. The second is only in sb2: a plus sign, the four spaces and the two of the message
  // itself.
  EXPECT_THAT(got.pairs[1].patch, HasSubstr("\n     1:  aaaaaaa ! 2:  bbbbbbb x\n+      1:  aaaaaaa ! 2:  bbbbbbb y\n"));
  // The file's change comes after the message in the patch, so finding it shows that the quoted
  // lines did not cut the patch short.
  EXPECT_THAT(got.pairs[1].patch, HasSubstr("+b\n"));

  EXPECT_EQ(got.pairs[2].first.from_commit_id(), id("sa3"));
  EXPECT_EQ(got.pairs[2].first.to_commit_id(), id("sb3"));
  EXPECT_EQ(got.pairs[2].first.comparison(), RangeDiffResponse::COMPARATOR_EQUAL_UNSPECIFIED);
  EXPECT_EQ(got.pairs[2].first.commit_message_title(), "caf\xef\xbf\xbd");
  // An equal pair still takes one response, which carries its IDs and title but no patch data.
  EXPECT_EQ(got.pairs[2].pieces, (std::vector<size_t>{0}));
}

TEST_P(RawDiffTest, RangeDiffRefusals) {
  using R = RangeDiffRequest;
  // A failure of Git itself is a failed precondition here, where RawRangeDiff answers Internal for
  // the same unknown revision. Status 128 is Git's fatal error, and 129 its usage error when it is
  // given no ranges.
  const struct {
    std::string name;
    RangeDiffRequest request;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"base with nothing", baseWithRevisions<R>("", "", ""), codes::InvalidArgument, "empty Rev1"},
      {"no base", baseWithRevisions<R>("", id("ra3"), id("rb3")), codes::InvalidArgument, "empty Base"},
      {"no range2", rangePair<R>(id("ra3"), ""), codes::InvalidArgument, "empty Range2"},
      {"an option", revisionRange<R>("--output=/tmp/x", id("rb3")), codes::InvalidArgument, "cmd: "},
      {"unknown revision",
       rangePair<R>(std::string(id("ra3").size(), 'e') + ".." + id("ra3"), id("r0") + ".." + id("ra3")),
       codes::FailedPrecondition, "RangeDiff: exit status 128"},
      {"no ranges", R(), codes::FailedPrecondition, "RangeDiff: exit status 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs got = rangeDiff(c.request);
    // No pair may be delivered before the error, even when Git was started.
    EXPECT_TRUE(got.pairs.empty());
    EXPECT_EQ(status::Code(got.err), c.code) << got.err.Message();
    EXPECT_THAT(got.err.Message(), HasSubstr(c.message));
  }
}

// Two builds times two object formats run every test four times, with names such as "prev_sha1".
// Test names may hold only letters, digits and underscores, hence the underscore between the
// parts.
INSTANTIATE_TEST_SUITE_P(Builds, RawDiffTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace ostrel::service::diff
