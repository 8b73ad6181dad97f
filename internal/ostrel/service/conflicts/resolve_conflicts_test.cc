/*
 * Runs the ResolveConflicts call through a client against a test server and checks the outcome
 * with Git commands on the repository. The fixture builds a valid header, sends the resolutions in
 * pieces and can fetch the listed content of a conflicted file for comparison. Tests of real
 * conflicts call conflictingBranches first, since the commit IDs they use are set there.
 * Rejections are checked in two forms: as text in a successful response and as the status of a
 * failed call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/git/conflict/resolve.h"
#include "internal/ostrel/service/conflicts/server.h"
#include "internal/ostrel/service/conflicts/testserver_test.h"

namespace ostrel::conflicts {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr char kMessage[] = "Resolve conflicts";

class ResolveConflictsTest : public conflictstest::ConflictsTest {
 protected:
  // A complete, valid header with one repository as both source and target. Tests copy it and
  // alter single fields, so a failure can be traced to that field.
  ResolveConflictsRequestHeader header(const std::string& ours, const std::string& theirs) const {
    ResolveConflictsRequestHeader h;
    *h.mutable_repository() = repo_;
    *h.mutable_target_repository() = repo_;
    h.set_our_commit_oid(ours);
    h.set_their_commit_oid(theirs);
    h.set_source_branch("ours");
    h.set_target_branch("theirs");
    h.set_commit_message(kMessage);
    h.mutable_user()->set_name("Ada Lovelace");
    h.mutable_user()->set_email("ada@example.com");
    h.mutable_user()->set_wx_id("user-1");
    h.mutable_user()->set_wx_username("ada");
    // A fixed time, so that the date of the merge commit can be compared exactly.
    h.mutable_timestamp()->set_seconds(1600000000);
    return h;
  }

  // Sends the header and the pieces of files_json; the one response, or
  // the call's status when the server ends the call early.
  Result<ResolveConflictsResponse> resolve(const ResolveConflictsRequestHeader& h,
                                           const std::vector<std::string>& pieces) {
    auto call = client_->ResolveConflicts(ctx_);
    if (!call) return std::unexpected(call.error());
    ResolveConflictsRequest first;
    *first.mutable_header() = h;
    // Send returns an error once the server has ended the call, so true means that no more pieces
    // should be sent.
    bool ended = static_cast<bool>(call->Send(first));
    for (const std::string& piece : pieces) {
      if (ended) break;
      ResolveConflictsRequest req;
      req.set_files_json(piece);
      ended = static_cast<bool>(call->Send(req));
    }
    if (!ended) return call->CloseAndRecv();
    ResolveConflictsResponse response;
    // After a failed Send the real reason is still to be received: RecvMsg yields the status the
    // server ended with, such as the size refusal.
    if (Error err = call->stream().RecvMsg(response)) return std::unexpected(err);
    return response;
  }

  // The content ListConflictFiles gives of the first conflicted file.
  std::string listedContent(const std::string& ours, const std::string& theirs) {
    ListConflictFilesRequest req;
    *req.mutable_repository() = repo_;
    req.set_our_commit_oid(ours);
    req.set_their_commit_oid(theirs);
    auto stream = client_->ListConflictFiles(ctx_, req);
    EXPECT_TRUE(stream.has_value());
    std::string content;
    // Counts the file headers seen so far. Content that comes while the count is 1 belongs to the
    // first file; later files are read but dropped, until the stream ends.
    int headers = 0;
    for (;;) {
      Result<ListConflictFilesResponse> msg = stream->Recv();
      if (!msg) {
        EXPECT_TRUE(Is(msg.error(), ErrEOF)) << msg.error().Message();
        return content;
      }
      for (const ConflictFile& file : msg->files()) {
        headers += file.has_header();
        if (headers == 1) content += file.content();
      }
    }
  }

  // Two branches whose a.txt and b.txt both conflict; their side of a.txt
  // mentions our commit outside the conflict.
  void conflictingBranches() {
    // In a.txt both sides change the middle line, and c.txt is changed by theirs alone, so it
    // merges without a conflict.
    base_ = commit("main", "", "printf 'top\\nx\\nbottom\\n' >a.txt && printf 'x\\n' >b.txt && printf 'c\\n' >c.txt");
    ours_ = commit("ours", base_, "printf 'top\\nours\\nbottom\\n' >a.txt && printf 'ours\\n' >b.txt");
    theirs_ = commit("theirs", base_,
                     "printf 'merges %s\\ntop\\ntheirs\\nbottom\\n' " + ours_ +
                         " >a.txt && printf 'theirs\\n' >b.txt && printf 'd\\n' >c.txt");
  }

  // Empty until conflictingBranches has run.
  std::string base_, ours_, theirs_;
};

CONFLICTS_INSTANTIATE(ResolveConflictsTest);

TEST_P(ResolveConflictsTest, CleanMergeIsCommitted) {
  // The two sides change different files, so the merge has no conflict to resolve.
  const std::string base = commit("main", "", "printf '1\\n' >a.txt && printf '2\\n' >b.txt");
  const std::string ours = commit("ours", base, "printf 'ours\\n' >a.txt");
  const std::string theirs = commit("theirs", base, "printf 'theirs\\n' >b.txt");

  // Resolutions of paths that did not conflict are not looked at.
  auto got = resolve(header(ours, theirs), {R"([{"new_path":"a.txt","content":"x"}])"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->resolution_error(), "");

  // The log of the branch itself shows the merge commit, so this also proves that the branch
  // moved. %P lists the parents in order, ours before theirs.
  EXPECT_EQ(git("log -1 --format='%P|%an <%ae>|%at|%cn|%s' ours"),
            ours + " " + theirs + "|Ada Lovelace <ada@example.com>|1600000000|Ada Lovelace|" + kMessage);
  // Had the content "x" been applied, it would show here.
  EXPECT_EQ(git("show ours:a.txt"), "ours");
  EXPECT_EQ(git("show ours:b.txt"), "theirs");
  // The branch moved through the hooks: the platform was asked.
  std::vector<std::string> asked;
  for (const auto& r : service_->Platform().received()) asked.push_back(r.path);
  EXPECT_THAT(asked, Contains("/api/v1/internal/allowed"));
}

TEST_P(ResolveConflictsTest, ResolvesBySectionsAndByContent) {
  conflictingBranches();
  // a.txt's block starts at line 3 of both versions.
  const std::string json = R"([{"old_path":"a.txt","new_path":"a.txt","sections":{")" +
                           conflict::SectionID("a.txt", 3, 3) +
                           R"(":"origin"}},{"old_path":"b.txt","new_path":"b.txt","content":"resolved\r\n"}])";
  // The text may be split anywhere.
  auto got = resolve(header(ours_, theirs_), {json.substr(0, 7), json.substr(7, 50), json.substr(57)});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->resolution_error(), "");

  EXPECT_EQ(git("log -1 --format=%P ours"), ours_ + " " + theirs_);
  // The choice "origin" takes their side of the block, and the mention of our commit in the first
  // line is left as it is.
  EXPECT_EQ(git("show ours:a.txt"), "merges " + ours_ + "\ntop\ntheirs\nbottom");
  // The expected texts here lack the final newline of the files. The \r that remains shows that
  // the line end of the content is written as given.
  EXPECT_EQ(git("show ours:b.txt"), "resolved\r");
  EXPECT_EQ(git("show ours:c.txt"), "d");
}

TEST_P(ResolveConflictsTest, TargetCommitIsFetchedFromAnotherRepository) {
  ::ostrel::Repository fork;
  const std::string forkPath = createRepo("fork.git", fork);
  const std::string base = commit("main", "", "printf '1\\n' >a.txt && printf '2\\n' >b.txt");
  commit("main", base, "true", forkPath);
  const std::string ours = commit("ours", base, "printf 'ours\\n' >a.txt");
  // Made in the fork only, so the merge depends on the call fetching it.
  const std::string theirs = commit("theirs", base, "printf 'theirs\\n' >b.txt", forkPath);
  // The other server's side of the fetch: the stand-in transport serves
  // the fork.
  const std::string record = dir_.Join("ssh");
  dir_.Write("factory/runtime/ostrel-ssh",
             "#!/bin/sh\nexport RECORD='" + record + "' SERVE_GIT='" + testhelper::GitPath() +
                 "' SERVE_REPOSITORY='" + forkPath + "'\nexec '" RECORDING_SSH "' \"$@\"\n",
             0755);
  // The script above is of use only if the server takes its programs from that directory.
  ASSERT_EQ(cfg_.runtime_dir, dir_.Join("factory/runtime"));

  ResolveConflictsRequestHeader h = header(ours, theirs);
  *h.mutable_target_repository() = fork;
  // An empty array is enough for a clean merge, whereas an empty text would fail to parse.
  auto got = resolve(h, {"[]"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->resolution_error(), "");
  EXPECT_EQ(git("log -1 --format=%P ours"), ours + " " + theirs);
  EXPECT_EQ(git("show ours:b.txt"), "theirs");
  // Proves that the commit came over the transport and was not already at hand.
  EXPECT_THAT(testhelper::ReadFile(record + ".args"), HasSubstr("upload-pack"));
}

TEST_P(ResolveConflictsTest, KnownRejectionsAreAnswered) {
  conflictingBranches();
  const std::string aSections = R"({"new_path":"a.txt","old_path":"a.txt","sections":{")" +
                                conflict::SectionID("a.txt", 3, 3) + R"(":"head"}})";
  const std::string bContent = R"({"new_path":"b.txt","old_path":"b.txt","content":"b"})";
  // The content the listing shows, unchanged: it still mentions our commit
  // in a line that is no marker.
  const std::string listed = listedContent(ours_, "theirs");
  // Without this line the unchanged case below would not show that a mention of our commit outside
  // a marker is left alone.
  ASSERT_THAT(listed, HasSubstr("merges " + ours_ + "\n"));
  // dump() adds the quotes and escapes the newlines, so the listed text survives as a JSON string.
  const std::string aUnchanged =
      R"({"new_path":"a.txt","old_path":"a.txt","content":)" + nlohmann::json(listed).dump() + "}";
  // In the first case x_1_1 names no block of a.txt, so the real block has no choice. In the last,
  // a.txt is resolved in full and only b.txt remains open.
  const struct {
    std::string name;
    std::string json;
    std::string want;
  } cases[] = {
      {"no choice for a block",
       R"([{"new_path":"a.txt","old_path":"a.txt","sections":{"x_1_1":"head"}},)" + bContent + "]",
       "Missing resolution for section ID: " + conflict::SectionID("a.txt", 3, 3)},
      {"content as listed", "[" + aUnchanged + "," + bContent + "]",
       "Resolved content has no changes for file a.txt"},
      {"a file without resolution", "[" + aSections + "]", "Missing resolutions for the following files: b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(header(ours_, theirs_), {c.json});
    // These rejections come with a successful call; the reason is in the response. The branch must
    // not have moved, which also lets the next case start from the same state.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->resolution_error(), c.want);
    EXPECT_EQ(git("rev-parse ours"), ours_);
  }
}

TEST_P(ResolveConflictsTest, SourceBranchMovedMeanwhile) {
  conflictingBranches();
  // Moves the branch on while the header below still names ours_ as its commit, so the resolution
  // itself works and the final update is what fails.
  const std::string moved = commit("ours", ours_, "printf 'later\\n' >d.txt");
  const std::string json = R"([{"new_path":"a.txt","old_path":"a.txt","content":"a"},)"
                           R"({"new_path":"b.txt","old_path":"b.txt","content":"b"}])";
  auto got = resolve(header(ours_, theirs_), {json});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(messageOf(got.error()), HasSubstr("reference update"));
  EXPECT_EQ(git("rev-parse ours"), moved);
  // No reference leads to the merge commit that was written before the update failed.
  EXPECT_THAT(git("log --all --format=%s"), Not(HasSubstr(kMessage)));
}

TEST_P(ResolveConflictsTest, OversizeResolutionsAreRefusedUnread) {
  conflictingBranches();
  // A JSON text that never ends: without the bound it would be gathered
  // whole and fail only when parsed.
  std::vector<std::string> pieces(kMaxFilesJSONSize / (1 << 20) + 1, std::string(1 << 20, ' '));
  pieces.front()[0] = '[';
  auto got = resolve(header(ours_, theirs_), pieces);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(got.error()), "resolutions are larger than 67108864 bytes");
}

TEST_P(ResolveConflictsTest, RequestErrors) {
  conflictingBranches();
  // Resolves both conflicts, so in the cases that use it the header is what causes the error.
  const std::string both = R"([{"new_path":"a.txt","old_path":"a.txt","content":"a"},)"
                           R"({"new_path":"b.txt","old_path":"b.txt","content":"b"}])";
  // Takes a fresh valid header for each case; it reads ours_ and theirs_, so the branches have to
  // exist by then.
  const auto with = [this](const std::function<void(ResolveConflictsRequestHeader&)>& change) {
    ResolveConflictsRequestHeader h = header(ours_, theirs_);
    change(h);
    return h;
  };
  // The message is compared as a prefix, so an empty one accepts any text. codes::Unknown is
  // expected where the service returns an error without a status code.
  const struct {
    std::string name;
    ResolveConflictsRequestHeader header;
    std::string json;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"no our commit", with([](auto& h) { h.clear_our_commit_oid(); }), both, codes::InvalidArgument,
       "empty OurCommitOid"},
      {"no repository", with([](auto& h) { h.clear_repository(); }), both, codes::InvalidArgument, ""},
      {"no target repository", with([](auto& h) { h.clear_target_repository(); }), both, codes::InvalidArgument,
       "empty TargetRepository"},
      {"no their commit", with([](auto& h) { h.clear_their_commit_oid(); }), both, codes::InvalidArgument,
       "empty TheirCommitOid"},
      {"no source branch", with([](auto& h) { h.clear_source_branch(); }), both, codes::InvalidArgument,
       "empty SourceBranch"},
      {"no target branch", with([](auto& h) { h.clear_target_branch(); }), both, codes::InvalidArgument,
       "empty TargetBranch"},
      {"no message", with([](auto& h) { h.clear_commit_message(); }), both, codes::InvalidArgument,
       "empty CommitMessage"},
      {"no user", with([](auto& h) { h.clear_user(); }), both, codes::InvalidArgument, "empty User"},
      {"unknown time zone", with([](auto& h) { h.mutable_user()->set_timezone("Nowhere/Land"); }), both,
       codes::InvalidArgument, ""},
      {"no resolutions", header(ours_, theirs_), "", codes::Unknown, ""},
      {"not an array", header(ours_, theirs_), "{}", codes::Unknown, ""},
      {"neither sections nor content", header(ours_, theirs_), R"([{"new_path":"a.txt"}])", codes::InvalidArgument,
       "missing sections or content for a resolution"},
      {"missing target branch", with([](auto& h) { h.set_target_branch("nowhere"); }), both, codes::Unknown,
       "could not resolve target revision \"refs/heads/nowhere^{commit}\": "},
      {"abbreviated commit", with([this](auto& h) { h.set_our_commit_oid(ours_.substr(0, 12)); }), both,
       codes::Unknown, "InvalidError: unable to parse OID - contains invalid characters"},
      {"upper-case commit", with([this](auto& h) { h.set_their_commit_oid("A" + theirs_.substr(1)); }), both,
       codes::Unknown, "InvalidError: unable to parse OID - contains invalid characters"},
      {"path that did not conflict", header(ours_, theirs_), R"([{"new_path":"c.txt","content":"c"}])",
       codes::Unknown, "NoMethodError: undefined method `resolve_lines' for nil:NilClass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty json means that no piece is sent at all, not that an empty one is.
    auto got = resolve(c.header, c.json.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.json});
    ASSERT_FALSE(got.has_value()) << got->ShortDebugString();
    EXPECT_EQ(codeOf(got.error()), c.code) << messageOf(got.error());
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.message));
  }

  // A first message without header.
  auto call = client_->ResolveConflicts(ctx_);
  ASSERT_TRUE(call.has_value());
  ResolveConflictsRequest piece;
  piece.set_files_json("[]");
  // False means that the send worked; the refusal arrives only with the response.
  ASSERT_FALSE(call->Send(piece));
  auto got = call->CloseAndRecv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(got.error()), "empty ResolveConflictsRequestHeader");
  // None of the refused requests, in the table or after it, has moved the branch.
  EXPECT_EQ(git("rev-parse ours"), ours_);
}

}  // namespace
}  // namespace ostrel::conflicts
