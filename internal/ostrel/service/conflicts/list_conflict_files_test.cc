/*
 * Runs the conflict listing through a client against real commits built with shell commands. Each
 * test commits a base and usually two diverging sides, sends a request through the fixture's
 * helpers, and checks the headers, the joined content or the error. The cases cover clean merges,
 * rewritten markers, content split over windows and responses, refused encodings, a deleted side,
 * header-only listings and bad requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ostrel/service/conflicts/server.h"
#include "internal/ostrel/service/conflicts/testserver_test.h"

namespace ostrel::conflicts {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class ListConflictFilesTest : public conflictstest::ConflictsTest {
 protected:
  // Leaves both option flags unset, so tree conflicts are refused and content is sent unless a
  // test changes the request.
  ListConflictFilesRequest request(const std::string& ours, const std::string& theirs) const {
    ListConflictFilesRequest req;
    *req.mutable_repository() = repo_;
    req.set_our_commit_oid(ours);
    req.set_their_commit_oid(theirs);
    return req;
  }

  // Collects responses until the stream reports its end. Any other error replaces the result, and
  // responses received before it are dropped, so a test sees either the full list or the error.
  Result<std::vector<ListConflictFilesResponse>> list(const ListConflictFilesRequest& req) {
    auto stream = client_->ListConflictFiles(ctx_, req);
    if (!stream) return std::unexpected(stream.error());
    std::vector<ListConflictFilesResponse> out;
    for (;;) {
      Result<ListConflictFilesResponse> msg = stream->Recv();
      if (!msg) {
        if (Is(msg.error(), ErrEOF)) return out;
        return std::unexpected(msg.error());
      }
      out.push_back(std::move(*msg));
    }
  }

  // The files of all responses, content pieces of one file joined.
  static std::vector<ConflictFile> files(const std::vector<ListConflictFilesResponse>& responses) {
    std::vector<ConflictFile> out;
    for (const auto& response : responses) {
      for (const ConflictFile& file : response.files()) {
        // Adjacent content entries belong to one file, because a header stands between files.
        // Header, "ab", "cd" therefore becomes header, "abcd", even when the two pieces came in
        // different responses.
        if (file.has_content() && !out.empty() && out.back().has_content()) {
          out.back().mutable_content()->append(file.content());
        } else {
          out.push_back(file);
        }
      }
    }
    return out;
  }
};

CONFLICTS_INSTANTIATE(ListConflictFilesTest);

// Each side changes a different file, so the merge has no conflict, and the call succeeds with no
// response at all rather than one empty response.
TEST_P(ListConflictFilesTest, CleanMergeSendsNothing) {
  const std::string base = commit("main", "", "printf '1\\n2\\n' >a.txt && printf 'b\\n' >b.txt");
  const std::string ours = commit("ours", base, "printf '0\\n1\\n2\\n' >a.txt");
  const std::string theirs = commit("theirs", base, "printf 'c\\n' >b.txt");
  auto responses = list(request(ours, theirs));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  EXPECT_THAT(*responses, IsEmpty());
}

TEST_P(ListConflictFilesTest, ConflictedFileWithPathsInItsMarkers) {
  const std::string base = commit("main", "", "printf 'top\\nx\\nbottom\\n' >a.txt");
  const std::string ours = commit("ours", base, "printf 'top\\nours\\nbottom\\n' >a.txt");
  // Their side mentions our commit outside the conflict: that line is
  // content, not a marker, and is listed as it is.
  const std::string theirs =
      commit("theirs", base, "printf 'merges %s\\ntop\\ntheirs\\nbottom\\n' " + ours + " >a.txt");

  // The header carries the request's text for our commit, here a branch.
  auto responses = list(request("ours", theirs));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  // The content is far below the limit, so the header and the content wait together for the
  // closing flush.
  ASSERT_THAT(*responses, SizeIs(1));
  const std::vector<ConflictFile> got = files(*responses);
  // The header and the content are separate entries, in that order.
  ASSERT_THAT(got, SizeIs(2));
  const ConflictFileHeader& header = got[0].header();
  EXPECT_EQ(header.commit_oid(), "ours");
  EXPECT_EQ(header.our_path(), "a.txt");
  EXPECT_EQ(header.their_path(), "a.txt");
  EXPECT_EQ(header.ancestor_path(), "a.txt");
  // Octal, the git mode of a regular file that is not executable.
  EXPECT_EQ(header.our_mode(), 0100644);
  // The first line holds our commit id but does not begin with the marker prefix, so it passes
  // through unchanged. In the real markers the id after the prefix is replaced by the path.
  EXPECT_EQ(got[1].content(), "merges " + ours +
                                  "\ntop\n<<<<<<< a.txt\nours\n=======\ntheirs\n>>>>>>> a.txt\nbottom\n");
}

TEST_P(ListConflictFilesTest, LargeFileAcrossWindowsAndResponses) {
  // The first conflict's start marker begins 10 bytes before the end of the
  // first read window; a line of 3-byte characters follows, long enough
  // that window and response boundaries fall inside characters; a second
  // conflict ends the file.
  const std::string prefix = std::string(kReadWindow - 10 - 1, 'p') + "\n";
  std::string euros;
  // 50000 characters of 3 bytes make one line of 150000 bytes.
  for (int i = 0; i < 50000; ++i) euros += "\xe2\x82\xac";
  // Common lines around it keep the two conflicts apart.
  const std::string middle = "m1\nm2\nm3\nm4\n" + euros + "\nm5\nm6\nm7\nm8\n";
  // The large parts go into files which the commit script reads with cat, so they need not be part
  // of the shell command.
  dir_.Write("prefix", prefix);
  dir_.Write("middle", middle);
  const std::string script = "cat ../prefix >a.txt && printf '%s\\n' \"$1\" >>a.txt && cat ../middle >>a.txt && "
                            "printf '%s\\n' \"$2\" >>a.txt";
  const auto write = [&](const std::string& first, const std::string& last) {
    // The set command fills $1 and $2 of the script: the line after the prefix and the last line,
    // the only two that differ between the commits.
    return "set -- " + first + " " + last + " && " + script;
  };
  const std::string base = commit("main", "", write("x", "y"));
  const std::string ours = commit("ours", base, write("ours1", "ours2"));
  const std::string theirs = commit("theirs", base, write("theirs1", "theirs2"));

  auto responses = list(request(ours, theirs));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  EXPECT_GE(responses->size(), 2u);
  for (const auto& response : *responses) {
    size_t content = 0;
    // Header entries have no content and add 0 to the sum.
    for (const ConflictFile& file : response.files()) content += file.content().size();
    EXPECT_LE(content, kMaxResponseContent);
  }
  const std::vector<ConflictFile> got = files(*responses);
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_TRUE(got[0].has_header());
  const std::string want = prefix + "<<<<<<< a.txt\nours1\n=======\ntheirs1\n>>>>>>> a.txt\n" + middle +
                           "<<<<<<< a.txt\nours2\n=======\ntheirs2\n>>>>>>> a.txt\n";
  // Guards the test itself: if the limit were raised above the size of this file, nothing would be
  // split, and the test should fail instead of passing without covering that.
  EXPECT_GT(want.size(), kMaxResponseContent);
  const std::string& content = got[1].content();
  // Finds the first byte that differs, so a failure prints 80 bytes from there instead of the
  // whole file.
  size_t diff = 0;
  while (diff < std::min(content.size(), want.size()) && content[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, want.size()) << "content of " << content.size() << " bytes differs at " << diff << ": "
                               << content.substr(diff, 80) << " instead of " << want.substr(diff, 80);
}

// Octal 377 is the byte FF, which cannot occur in UTF-8. The short file is read to its end in the
// first window and validated before any of it reaches the rewriter.
TEST_P(ListConflictFilesTest, InvalidUTF8IsRefused) {
  const std::string base = commit("main", "", "printf 'x\\n' >a.txt");
  const std::string ours = commit("ours", base, "printf 'ours\\n' >a.txt");
  const std::string theirs = commit("theirs", base, "printf 'th\\377eirs\\n' >a.txt");
  auto responses = list(request(ours, theirs));
  ASSERT_FALSE(responses.has_value());
  EXPECT_EQ(codeOf(responses.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(responses.error()), "unsupported encoding");
}

// Our side deletes the file while theirs edits it, so the merge reports stages for the ancestor
// and their side only. The request is refused by default and answered once tree conflicts are
// allowed.
TEST_P(ListConflictFilesTest, DeletedSide) {
  const std::string base = commit("main", "", "printf 'x\\n' >a.txt");
  const std::string ours = commit("ours", base, "rm a.txt");
  const std::string theirs = commit("theirs", base, "printf 'theirs\\n' >a.txt");

  auto refused = list(request(ours, theirs));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(refused.error()), "conflict side missing");

  ListConflictFilesRequest req = request(ours, theirs);
  req.set_allow_tree_conflicts(true);
  auto responses = list(req);
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  const std::vector<ConflictFile> got = files(*responses);
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].header().our_path(), "");
  // No stage of ours was seen, so the mode keeps its initial value.
  EXPECT_EQ(got[0].header().our_mode(), 0);
  EXPECT_EQ(got[0].header().their_path(), "a.txt");
  EXPECT_EQ(got[0].header().ancestor_path(), "a.txt");
  // With our path empty, the blob is looked up under their path. The file holds their version
  // whole, with no markers.
  EXPECT_EQ(got[1].content(), "theirs\n");
}

TEST_P(ListConflictFilesTest, SkipContentSendsHeadersInOneResponse) {
  const std::string base = commit("main", "", "printf 'x\\n' >a.txt && printf 'x\\n' >b.txt");
  const std::string ours = commit("ours", base, "printf 'o\\n' >a.txt && printf 'o\\n' >b.txt");
  const std::string theirs = commit("theirs", base, "printf 't\\n' >a.txt && printf 't\\n' >b.txt");
  ListConflictFilesRequest req = request(ours, theirs);
  req.set_skip_content(true);
  auto responses = list(req);
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  // Without content the limit is never reached, so both headers leave in the one closing flush.
  ASSERT_THAT(*responses, SizeIs(1));
  std::vector<std::string> paths;
  for (const ConflictFile& file : (*responses)[0].files()) {
    ASSERT_TRUE(file.has_header());
    paths.push_back(file.header().our_path());
  }
  // Headers keep the order in which the merge names the files.
  EXPECT_THAT(paths, ElementsAre("a.txt", "b.txt"));
}

TEST_P(ListConflictFilesTest, RequestErrors) {
  const std::string base = commit("main", "", "printf 'x\\n' >a.txt");
  // The same commit serves as both sides, so that in each case only the field changed from this
  // request can be the cause of the error.
  ListConflictFilesRequest noRepo = request(base, base);
  noRepo.clear_repository();
  ListConflictFilesRequest missingRepo = request(base, base);
  missingRepo.mutable_repository()->set_relative_path("missing.git");
  const struct {
    ListConflictFilesRequest req;
    codes::Code code;
    std::string message;
  } cases[] = {
      {noRepo, codes::InvalidArgument, ""},
      {missingRepo, codes::NotFound, ""},
      {request("", base), codes::InvalidArgument, "empty OurCommitOid"},
      {request(base, ""), codes::InvalidArgument, "empty TheirCommitOid"},
      {request("nowhere", base), codes::FailedPrecondition, "could not lookup 'our' OID: "},
      {request(base, "nowhere"), codes::FailedPrecondition, "could not lookup 'their' OID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.ShortDebugString());
    auto got = list(c.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Message();
    // Only the start is compared, because the lookup messages go on with the text of the error
    // they wrap.
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.message));
  }
}

}  // namespace
}  // namespace ostrel::conflicts
