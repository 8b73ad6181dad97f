// UserCommitFiles through the operation service's client over a running
// server: real trees checked with `git ls-tree`, the index errors with
// their details, the old value of the reference update, hook refusals,
// votes at a router stand-in, and a large upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/ostrel/service/operations/testserver_test.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::operations {
namespace {

using Action = UserCommitFilesActionHeader;

// Drives UserCommitFiles the way a client does, sending a header, then each action followed by the
// content messages that belong to it, and then asks git what the repository holds. A test usually
// seeds a branch with fast-import text, makes one or more calls and compares trees, parents, blobs
// or error details. Calls within one test share one repository, so a successful call changes the
// starting point of the next, while a refused call must leave it as it was. The refusal tests
// prove this by comparing refs and objects before and after. Two tests also measure the memory or
// descriptors of this process, which holds both client and server.
class CommitFilesTest : public optest::OperationsTest {};

// Each test runs once per entry of Builds(). Expected object IDs are therefore taken from git or
// from seed() and not written as literals.
INSTANTIATE_TEST_SUITE_P(Builds, CommitFilesTest, optest::Builds(), optest::paramName);

TEST_P(CommitFilesTest, RootCommitsInAnEmptyRepository) {
  // Signing is asked for, but the server has no key: the commit is
  // written unsigned.
  UserCommitFilesRequestHeader signedHeader = header("main");
  signedHeader.set_sign(true);
  Result<UserCommitFilesResponse> first = commitFiles(signedHeader, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->branch_update().repo_created());
  EXPECT_TRUE(first->branch_update().branch_created());
  EXPECT_EQ(first->branch_update().commit_id(), rgit({"rev-parse", "main"}));
  // A commit without actions on an unborn branch has the empty tree. Hashing empty input as a tree
  // lets git supply that ID in whatever hash the repository uses.
  EXPECT_EQ(rgit({"rev-parse", "main^{tree}"}), rgit({"hash-object", "-t", "tree", "/dev/null"}));
  // Author and committer are the user, at the request's time in the user's
  // zone; the message is kept byte for byte.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae> %ad|%cn <%ce> %cd|%B|%P", "--date=raw", "main"}),
            "Jane Doe <jane@example.com> 1700000000 +0100|Jane Doe <jane@example.com> 1700000000 +0100|message\n|");
  // A signed commit carries its signature in a gpgsig header of the raw object, so its absence
  // shows that set_sign changed nothing here.
  EXPECT_THAT(rgit({"cat-file", "commit", "main"}), ::testing::Not(HasSubstr("gpgsig")));

  // A second branch in a repository that has one: a root commit again, but
  // the repository was not created by it.
  UserCommitFilesRequestHeader h = header("other");
  // The padding is deliberate: the name must reach the commit trimmed, as "Ann", which the log
  // check at the end of this test compares.
  h.set_commit_author_name("  Ann  ");
  h.set_commit_author_email("ann@example.com");
  Result<UserCommitFilesResponse> second = commitFiles(h, {action(Action::CREATE, "a.txt"), content("a")});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->branch_update().repo_created());
  EXPECT_TRUE(second->branch_update().branch_created());
  EXPECT_THAT(tree("other"), ElementsAre("100644 blob a.txt"));
  // Nothing follows the bar because %P prints no parent: the new branch did not take the existing
  // main as its start.
  EXPECT_EQ(rgit({"log", "-1", "--format=%an <%ae>|%P", "other"}), "Ann <ann@example.com>|");
}

TEST_P(CommitFilesTest, EveryActionKind) {
  // The parent gives each later action something to act on: an executable to lose its bit, two
  // files to move, a directory with a single file, a symlink and a directory to be replaced by a
  // file. Each data count includes the newline where the content has one, so "hello\n" is 6, while
  // the link target README is 6 without one.
  const std::string parent = seed("main",
                                  "M 100644 inline README\ndata 6\nhello\n"
                                  "M 100755 inline bin/run\ndata 3\nrun\n"
                                  "M 100644 inline docs/a.md\ndata 2\na\n"
                                  "M 100644 inline docs/b.md\ndata 2\nb\n"
                                  "M 100644 inline lonely/only.txt\ndata 4\nonly\n"
                                  "M 120000 inline link\ndata 6\nREADME\n"
                                  "M 100644 inline replaced/x\ndata 2\nx\n");
  UserCommitFilesRequest executable = action(Action::CREATE, "new/deep/file.txt");
  executable.mutable_action()->mutable_header()->set_execute_filemode(true);
  // For a move, action() takes the new path first and the old path second. With infer_content set,
  // the moved file keeps its own blob although no content message follows.
  UserCommitFilesRequest inferred = action(Action::MOVE, "moved/a.md", "docs/a.md");
  inferred.mutable_action()->mutable_header()->set_infer_content(true);

  // Order matters twice: a content message belongs to the action before it, and actions edit one
  // tree in sequence. CREATE on "replaced" meets a directory and takes its place, both CHMODs
  // leave the execute bit unset, and "/abs.txt" is read as relative to the repository root.
  Result<UserCommitFilesResponse> got = commitFiles(header(), {
                                                                  executable,
                                                                  content("new"),
                                                                  action(Action::CREATE, "replaced"),
                                                                  content("file"),
                                                                  action(Action::CREATE_DIR, "emptydir"),
                                                                  action(Action::UPDATE, "README"),
                                                                  content("updated"),
                                                                  inferred,
                                                                  action(Action::MOVE, "docs/c.md", "docs/b.md"),
                                                                  action(Action::DELETE, "lonely/only.txt"),
                                                                  action(Action::CHMOD, "bin/run"),
                                                                  action(Action::CHMOD, "link"),
                                                                  action(Action::CREATE, "/abs.txt"),
                                                                  content("abs"),
                                                              });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->branch_update().repo_created());
  EXPECT_FALSE(got->branch_update().branch_created());
  EXPECT_EQ(rgit({"rev-parse", "main^"}), parent);
  // bin/run drops from 100755 to 100644, while the link keeps 120000 because a mode change does
  // not turn a symlink into a regular file. The directory lonely vanishes with its last file,
  // replaced/x is gone, and the created directory exists only through its .gitkeep.
  EXPECT_THAT(tree("main"), ElementsAre("100644 blob README", "100644 blob abs.txt", "100644 blob bin/run",
                                        "100644 blob docs/c.md", "100644 blob emptydir/.gitkeep", "120000 blob link",
                                        "100644 blob moved/a.md", "100755 blob new/deep/file.txt",
                                        "100644 blob replaced"));
  EXPECT_EQ(rgit({"cat-file", "-p", "main:README"}), "updated");
  // The seeded blob is "a\n", but rgit hands back output without the final newline, so this
  // compares with "a". Sizes are checked with cat-file -s, which does not depend on that.
  EXPECT_EQ(rgit({"cat-file", "-p", "main:moved/a.md"}), "a");
  // A move without content empties the file.
  EXPECT_EQ(rgit({"cat-file", "-s", "main:docs/c.md"}), "0");
  EXPECT_EQ(rgit({"cat-file", "-s", "main:emptydir/.gitkeep"}), "0");
  EXPECT_EQ(rgit({"cat-file", "-p", "main:new/deep/file.txt"}), "new");
}

TEST_P(CommitFilesTest, MovedFileIsUpdatedAtItsNewPath) {
  seed("main", "M 100644 inline old.txt\ndata 4\nold\n");
  UserCommitFilesRequest move = action(Action::MOVE, "new.txt", "old.txt");
  move.mutable_action()->mutable_header()->set_infer_content(true);
  UserCommitFilesRequest chmod = action(Action::CHMOD, "new.txt");
  chmod.mutable_action()->mutable_header()->set_execute_filemode(true);
  // All three actions name a path that the parent's tree lacks or is about to lose. UPDATE and
  // CHMOD can find new.txt only because each action sees the tree left by the one before; looked
  // up in the parent, they would fail as not found.
  Result<UserCommitFilesResponse> got =
      commitFiles(header(), {move, action(Action::UPDATE, "new.txt"), content("new"), chmod});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(tree("main"), ElementsAre("100755 blob new.txt"));
  EXPECT_EQ(rgit({"cat-file", "-p", "main:new.txt"}), "new");
}

TEST_P(CommitFilesTest, Base64ContentSplitOverMessages) {
  UserCommitFilesRequest create = action(Action::CREATE, "b64.txt");
  create.mutable_action()->mutable_header()->set_base64_content(true);
  // Joined without line breaks the pieces read aGVsbG8gd29ybGQ=. The group d29y is cut between two
  // messages ("d2" and "9y"), so decoding each message alone would fail: the decoder has to carry
  // its state across messages.
  Result<UserCommitFilesResponse> got =
      commitFiles(header(), {create, content("aGVsbG8g\r\n"), content("d2"), content("9y\nbGQ="), content("\n")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"cat-file", "-p", "main:b64.txt"}), "hello world");

  // Text that does not decode fails the blob write; so does data after
  // the padding.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"aGVs\r\n", "bG8*"}, "illegal base64 data at input byte 7"},
      {{"aGk=", "aGk="}, "illegal base64 data at input byte 4"},
  };
  // The reported offsets skip line breaks and count across messages. "aGVs\r\n" and "bG8*" join to
  // aGVsbG8*, where the star is byte 7, not 9. In the second case the padding ends the data at
  // byte 3, so the next character is refused at byte 4.
  for (const auto& [pieces, want] : bad) {
    std::vector<UserCommitFilesRequest> messages = {create};
    for (const std::string& piece : pieces) messages.push_back(content(piece));
    Result<UserCommitFilesResponse> refused = commitFiles(header(), messages);
    ASSERT_FALSE(refused) << want;
    // main already holds b64.txt from the first call, so a create that reached the tree would be
    // refused as an existing file. The blob prefix shows that the actions are converted, and their
    // content decoded, before the tree is edited.
    EXPECT_THAT(messageOf(refused.error()), AllOf(StartsWith("write created blob: "), HasSubstr(want)));
  }
}

TEST_P(CommitFilesTest, IndexErrors) {
  seed("main", "M 100644 inline file.txt\ndata 2\nf\nM 100644 inline dir/x\ndata 2\nx\n");
  // Taken after seeding, so that the comparison at the end covers just the refused calls.
  const std::string refsBefore = refs(), objectsBefore = objects();
  // A value outside the enum's real types marks the cases whose error must carry no
  // UserCommitFilesError at all.
  const auto none = static_cast<IndexError::ErrorType>(-1);
  UserCommitFilesRequest chmodDir = action(Action::CHMOD, "dir");
  chmodDir.mutable_action()->mutable_header()->set_execute_filemode(true);
  // The enum field keeps the undefined number 9 on the wire, so the server receives it and can
  // name it in its message.
  UserCommitFilesRequest unknown = action(Action::CREATE, "x");
  unknown.mutable_action()->mutable_header()->set_action(static_cast<Action::ActionType>(9));
  struct {
    std::vector<UserCommitFilesRequest> actions;
    codes::Code code;
    // Compared in full, not by substring. Cases with a NUL byte need an explicit length, because a
    // string built from a plain literal stops at the NUL: "invalid path: '" is 15 characters, a\0b
    // adds 3 and the closing quote 1, which makes 19.
    std::string message;
    IndexError::ErrorType type;
    // The path as the client sent it, before any cleaning: "a/../../x" stays in that form. For a
    // move onto an existing file it is the destination, "dir/x", while a traversal in the old path
    // reports the old path.
    std::string path;
  } cases[] = {
      {{action(Action::CREATE, "")}, codes::InvalidArgument, "You must provide a file path",
       IndexError::ERROR_TYPE_EMPTY_PATH, ""},
      {{action(Action::CREATE, "a//b")}, codes::InvalidArgument, R"(invalid path: "a//b")",
       IndexError::ERROR_TYPE_INVALID_PATH, "a//b"},
      {{action(Action::CREATE, "../x")}, codes::InvalidArgument, "Path cannot include directory traversal",
       IndexError::ERROR_TYPE_DIRECTORY_TRAVERSAL, "../x"},
      {{action(Action::MOVE, "y", "a/../../x")}, codes::InvalidArgument, "Path cannot include directory traversal",
       IndexError::ERROR_TYPE_DIRECTORY_TRAVERSAL, "a/../../x"},
      // Refusals of the tree editor reach the client bare: plain errors,
      // which the server's status interceptor answers as Internal.
      {{action(Action::CREATE, ".git/config"), content("[core]")}, codes::Internal, "invalid path: '.git/config'", none,
       ""},
      {{action(Action::CREATE, "a/.GIT/x")}, codes::Internal, "invalid path: 'a/.GIT/x'", none, ""},
      {{action(Action::CREATE, "..a")}, codes::Internal, "invalid path: '..a'", none, ""},
      {{action(Action::CREATE, std::string("a\0b", 3))}, codes::Internal, std::string("invalid path: 'a\0b'", 19),
       none, ""},
      {{action(Action::CREATE_DIR, std::string("d\0", 2))}, codes::Internal, std::string("invalid path: 'd\0'", 18),
       none, ""},
      {{chmodDir}, codes::NotFound, "A file with this name doesn't exist", IndexError::ERROR_TYPE_FILE_NOT_FOUND,
       "dir"},
      {{action(Action::UPDATE, "dir")}, codes::NotFound, "A file with this name doesn't exist",
       IndexError::ERROR_TYPE_FILE_NOT_FOUND, "dir"},
      {{action(Action::DELETE, "missing")}, codes::NotFound, "A file with this name doesn't exist",
       IndexError::ERROR_TYPE_FILE_NOT_FOUND, "missing"},
      {{action(Action::CREATE, "file.txt")}, codes::AlreadyExists, "A file with this name already exists",
       IndexError::ERROR_TYPE_FILE_EXISTS, "file.txt"},
      {{action(Action::CREATE_DIR, "dir")}, codes::AlreadyExists, "A directory with this name already exists",
       IndexError::ERROR_TYPE_DIRECTORY_EXISTS, "dir"},
      {{action(Action::CREATE_DIR, "file.txt")}, codes::AlreadyExists, "A file with this name already exists",
       IndexError::ERROR_TYPE_FILE_EXISTS, "file.txt"},
      // Deep in the chain: a move onto an existing file, after other work.
      {{action(Action::CREATE, "ok.txt"), action(Action::MOVE, "dir/x", "file.txt")}, codes::AlreadyExists,
       "A file with this name already exists", IndexError::ERROR_TYPE_FILE_EXISTS, "dir/x"},
      {{unknown}, codes::InvalidArgument, "NoMethodError: undefined method `downcase' for 9:Integer", none, ""},
      {{content("early")}, codes::Internal, "content sent before action", none, ""},
  };
  for (const auto& c : cases) {
    // Since every case is refused, all of them run against the same seeded main and their order
    // does not matter.
    Result<UserCommitFilesResponse> got = commitFiles(header(), c.actions);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.message;
    EXPECT_EQ(messageOf(got.error()), c.message);
    auto detail = detailOf<UserCommitFilesError>(got.error());
    if (c.type == none) {
      // An unexpected detail is a failure too: clients tell index errors from plain ones by
      // whether it is there.
      EXPECT_EQ(detail, nullptr) << c.message;
      continue;
    }
    ASSERT_NE(detail, nullptr) << c.message;
    EXPECT_EQ(detail->index_update().error_type(), c.type) << c.message;
    EXPECT_EQ(detail->index_update().path(), c.path) << c.message;
  }
  // Nothing of the refused requests reached the repository.
  EXPECT_EQ(refs(), refsBefore);
  // Some refused cases had content or had already got past an earlier action, such as ok.txt.
  // Equal object lists show that blobs written on the way never left the quarantine.
  EXPECT_EQ(objects(), objectsBefore);
}

TEST_P(CommitFilesTest, MalformedStreams) {
  // An action first: refused before the repository is looked at.
  auto stream = client_->UserCommitFiles(callContext());
  ASSERT_TRUE(stream);
  // An Error that tests false means success. Sending works even though the server will refuse the
  // message, because the refusal is read from CloseAndRecv.
  ASSERT_FALSE(stream->Send(action(Action::CREATE, "a")));
  Result<UserCommitFilesResponse> noHeader = stream->CloseAndRecv();
  ASSERT_FALSE(noHeader);
  EXPECT_EQ(codeOf(noHeader.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(noHeader.error()), "empty UserCommitFilesRequestHeader");

  // A header is valid as a message but not in this place: after the first message the server
  // expects an action payload.
  UserCommitFilesRequest secondHeader;
  *secondHeader.mutable_header() = header();
  Result<UserCommitFilesResponse> twice = commitFiles(header(), {secondHeader});
  ASSERT_FALSE(twice);
  EXPECT_EQ(messageOf(twice.error()), "unhandled action payload type: <nil>");

  UserCommitFilesRequestHeader upper = header();
  // The string has the right length for the repository's hash, so it is the uppercase letter that
  // gets it refused, not the size.
  upper.set_start_sha(std::string(zero().size(), 'A'));
  Result<UserCommitFilesResponse> badSHA = commitFiles(upper, {});
  ASSERT_FALSE(badSHA);
  EXPECT_EQ(codeOf(badSHA.error()), codes::InvalidArgument);
  EXPECT_THAT(messageOf(badSHA.error()), HasSubstr("invalid character"));

  UserCommitFilesRequestHeader noUser = header();
  noUser.clear_user();
  Result<UserCommitFilesResponse> refused = commitFiles(noUser, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(messageOf(refused.error()), "empty User");
  EXPECT_EQ(refs(), "");
}

TEST_P(CommitFilesTest, OldValueOfTheUpdate) {
  const std::string c1 = seed("main", "M 100644 inline a\ndata 2\na\n");
  // feature is one commit ahead of main, so a commit started from it has f1 as parent while main
  // still points at c1.
  const std::string f1 = seed("feature", "M 100644 inline f\ndata 2\nf\n", c1);

  // From another branch without force: the old value is the parent, which
  // main does not point at.
  UserCommitFilesRequestHeader fromFeature = header();
  fromFeature.set_start_branch_name("feature");
  Result<UserCommitFilesResponse> stale = commitFiles(fromFeature, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(stale.error()), StartsWith("reference update: "));
  EXPECT_EQ(rgit({"rev-parse", "main"}), c1);

  // With force it replaces main.
  fromFeature.set_force(true);
  // Force changes which old value is expected: the current tip of main instead of the new commit's
  // parent f1. The result still has f1 as its parent, and c1 is reachable through it.
  Result<UserCommitFilesResponse> forced = commitFiles(fromFeature, {});
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "main^"}), f1);
  const std::string tip = rgit({"rev-parse", "main"});

  // A branch moved meanwhile (here by the update hook) fails even with
  // force: the old value is the tip read at the start.
  Script(filepath::Join(RepoHooks(), "update"), testhelper::GitPath() + " update-ref refs/heads/main " + c1);
  // The hook sets main back to c1 after the server has read the tip and before the reference is
  // written. The update then expects tip but finds c1.
  Result<UserCommitFilesResponse> moved = commitFiles(fromFeature, {});
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), codes::FailedPrecondition) << messageOf(moved.error());
  // The hook's own change stays in place, and the pinned cases at the end rely on main being at
  // c1.
  EXPECT_EQ(rgit({"rev-parse", "main"}), c1);
  // Without the removal the hook would also move main during the later calls.
  ASSERT_FALSE(os::RemoveAll(filepath::Join(RepoHooks(), "update")));

  // The zero ID as expected old value: only a branch that does not exist.
  UserCommitFilesRequestHeader mustBeNew = header();
  // main exists, so the zero ID fails first; the same header with an unused branch name then
  // passes.
  mustBeNew.set_expected_old_oid(zero());
  Result<UserCommitFilesResponse> exists = commitFiles(mustBeNew, {});
  ASSERT_FALSE(exists);
  EXPECT_EQ(codeOf(exists.error()), codes::FailedPrecondition);
  mustBeNew.set_branch_name("fresh");
  Result<UserCommitFilesResponse> fresh = commitFiles(mustBeNew, {});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->branch_update().branch_created());

  // The expected value must be an ID of the repository's hash naming an
  // object; the branch's own tip passes.
  UserCommitFilesRequestHeader pinned = header();
  // Dropping one character leaves valid hex of the wrong length, which fails on form before any
  // lookup.
  pinned.set_expected_old_oid(c1.substr(1));
  Result<UserCommitFilesResponse> malformed = commitFiles(pinned, {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(codeOf(malformed.error()), codes::InvalidArgument);
  EXPECT_THAT(messageOf(malformed.error()), StartsWith("invalid expected old object ID: "));
  // Zeros ending in 1 have the right length and digits but name no object here, so this one passes
  // the form check and fails when resolved.
  pinned.set_expected_old_oid(std::string(zero().size() - 1, '0') + "1");
  Result<UserCommitFilesResponse> missing = commitFiles(pinned, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), codes::InvalidArgument);
  EXPECT_THAT(messageOf(missing.error()), StartsWith("cannot resolve expected old object ID: "));
  pinned.set_expected_old_oid(c1);
  Result<UserCommitFilesResponse> matching = commitFiles(pinned, {});
  ASSERT_TRUE(matching) << matching.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "main^"}), c1);
  // Guards the hook case above: if the forced commit had equalled c1, finding main at c1 would
  // have proved nothing.
  EXPECT_NE(tip, c1);
}

TEST_P(CommitFilesTest, HookRefusalsCarryTheirDetails) {
  const std::string c1 = seed("main", "M 100644 inline a\ndata 2\na\n");
  const std::string refsBefore = refs(), objectsBefore = objects();

  platform_.Set(hook::hooktest::kAllowedPath, {200, "application/json", R"({"status":false,"message":"frozen"})"});
  Result<UserCommitFilesResponse> denied = commitFiles(header(), {action(Action::CREATE, "b"), content("b")});
  ASSERT_FALSE(denied);
  EXPECT_EQ(codeOf(denied.error()), codes::PermissionDenied);
  EXPECT_EQ(messageOf(denied.error()),
            "denied by access checks: update reference: running pre-receive hooks: Wendex: frozen");
  auto access = detailOf<UserCommitFilesError>(denied.error());
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->access_check().error_message(), "frozen");
  EXPECT_EQ(access->access_check().protocol(), "web");
  EXPECT_EQ(access->access_check().user_id(), "user-7");
  // A change line starts with the old value, so the check was asked about an update from c1. The
  // new commit's ID follows, which this test cannot know in advance.
  EXPECT_THAT(access->access_check().changes(), StartsWith(c1 + " "));
  // The refused commit and its blob stayed in the removed quarantine.
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(objects(), objectsBefore);

  // Access has to be granted again first, or the pre-receive step would refuse the call before the
  // update hook ran.
  platform_.Set(hook::hooktest::kAllowedPath, {200, "application/json", R"({"status":true})"});
  Script(filepath::Join(RepoHooks(), "update"), "echo 'main is protected' >&2; exit 1");
  Result<UserCommitFilesResponse> custom = commitFiles(header(), {});
  ASSERT_FALSE(custom);
  EXPECT_EQ(codeOf(custom.error()), codes::PermissionDenied);
  // The hook's stderr is passed on unchanged, so the newline written by echo stays in both the
  // message and the detail.
  EXPECT_EQ(messageOf(custom.error()), "denied by custom hooks: update reference: running update hooks: main is protected\n");
  auto hookDetail = detailOf<UserCommitFilesError>(custom.error());
  ASSERT_NE(hookDetail, nullptr);
  EXPECT_EQ(hookDetail->custom_hook().hook_type(), CustomHookError::HOOK_TYPE_UPDATE);
  EXPECT_EQ(hookDetail->custom_hook().stderr(), "main is protected\n");
  EXPECT_EQ(refs(), refsBefore);
}

TEST_P(CommitFilesTest, VotesOnTheReferenceUpdate) {
  const std::string c1 = seed("main", "M 100644 inline a\ndata 2\na\n");
  auto [router, session] = routerSession();
  ASSERT_TRUE(session);
  const Context ctx = inTransaction();
  // The extra arguments send the call with the transaction's context over the session's
  // connection, so that its votes reach the router.
  Result<UserCommitFilesResponse> got =
      commitFiles(header(), {action(Action::CREATE, "b"), content("b")}, &ctx, session->conn());
  ASSERT_TRUE(got) << got.error().Message();
  // The vote is taken over the line "old new reference" with its newline. The new ID is known only
  // from the reply, so the expected votes are built after the call. A missing newline or swapped
  // IDs would give another hash.
  const voting::Vote update =
      voting::VoteFromData(c1 + " " + got->branch_update().commit_id() + " refs/heads/main\n");
  // The match is exact in number and order; hookedUpdateVotes expands the one update into the full
  // sequence expected of a hooked update.
  EXPECT_THAT(router->Votes(), ElementsAreArray(hookedUpdateVotes(update)));
  (void)session->Close();
}

// The peak resident memory of this process (server and client) since the
// last reset, in bytes.
size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel reports this in kB. The prefix is 6 characters long, and stoull skips the blanks
    // and stops before the unit: "VmHWM:    2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_P(CommitFilesTest, LargeUploadsGoToDisk) {
  // 64 MiB in pieces of 256 KiB makes 256 content messages for a single action.
  constexpr size_t kChunk = 256 << 10, kTotal = 64 << 20;
  const std::string chunk(kChunk, 'x');
  // Resets the peak to the current resident size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Read after the reset. From here the peak can only grow, so the later unsigned subtraction
  // cannot wrap.
  const size_t before = peakResidentBytes();

  // The stream is driven by hand instead of through commitFiles, which takes its messages as a
  // list. The client shares this process, so a list of 64 MiB would count toward the measured
  // peak.
  auto stream = client_->UserCommitFiles(callContext());
  ASSERT_TRUE(stream);
  UserCommitFilesRequest first;
  *first.mutable_header() = header();
  ASSERT_FALSE(stream->Send(first));
  ASSERT_FALSE(stream->Send(action(Action::CREATE, "big.bin")));
  // One chunk string serves every message, so the client adds little memory of its own.
  for (size_t sent = 0; sent < kTotal; sent += kChunk) ASSERT_FALSE(stream->Send(content(chunk)));
  Result<UserCommitFilesResponse> got = stream->CloseAndRecv();
  ASSERT_TRUE(got) << got.error().Message();

  EXPECT_EQ(rgit({"cat-file", "-s", "main:big.bin"}), std::to_string(kTotal));
  // Held in memory the content alone would be 64 MiB. The address
  // sanitizer keeps up to 256 MiB of freed messages in quarantine, which
  // hides the difference: the bound is checked in the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakResidentBytes() - before, size_t{32} << 20);
#endif
}

// The number of descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  // The iterator holds /proc/self/fd open while it counts and so counts itself. Both sides of a
  // difference include it, and it cancels out.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many actions share one memory budget and one spool file per call: 600
// actions of 1 MB would hold 600 MB in memory with a budget per action, and
// 300 actions just over that bound would each hold a file open.
TEST_P(CommitFilesTest, ManyActionsShareOneBudgetAndOneSpoolFile) {
  struct Case {
    size_t actions, size;
  };
  // The two cases sit on either side of 1 MiB (1048576 bytes): 1000000 is below it, so only a
  // budget shared by the call can bound the sum, and 1048577 is just above it, so each action is
  // too large by itself.
  for (const Case c : {Case{600, 1000000}, Case{300, (size_t{1} << 20) + 1}}) {
    SCOPED_TRACE(c.actions);
    const std::string data(c.size, 'y');
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const size_t before = peakResidentBytes();
    const size_t descriptorsBefore = openDescriptors();
    // Shared by the watcher and the test thread, hence atomic. While the watcher runs it is the
    // only writer, so loading, comparing and storing in separate steps loses no update.
    std::atomic<size_t> mostDescriptors = descriptorsBefore;
    std::atomic<bool> done = false;
    // Spool files are open only during the call, so a count taken afterwards would miss them. The
    // watcher samples every 5 ms and keeps the highest count.
    std::thread watch([&] {
      while (!done) {
        mostDescriptors = std::max<size_t>(mostDescriptors, openDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    auto stream = client_->UserCommitFiles(callContext());
    ASSERT_TRUE(stream);
    UserCommitFilesRequest first;
    *first.mutable_header() = header();
    ASSERT_FALSE(stream->Send(first));
    for (size_t i = 0; i < c.actions; ++i) {
      ASSERT_FALSE(stream->Send(action(Action::CREATE, "f" + std::to_string(i) + ".bin")));
      ASSERT_FALSE(stream->Send(content(data)));
    }
    Result<UserCommitFilesResponse> got = stream->CloseAndRecv();
    // Must be set before the join, since the watcher leaves its loop only when it sees this flag.
    done = true;
    watch.join();
    ASSERT_TRUE(got) << got.error().Message();

    // The last action is checked because its content comes after that of all the others. A full
    // size there shows that the shared storage still keeps each action's bytes apart.
    EXPECT_EQ(rgit({"cat-file", "-s", "main:f" + std::to_string(c.actions - 1) + ".bin"}), std::to_string(c.size));
    // A file per spooled action would add hundreds.
    EXPECT_LT(mostDescriptors - descriptorsBefore, 64u);
#if !defined(__SANITIZE_ADDRESS__)
    // Far below the roughly 600 MB and 300 MB that the two cases send, so it holds only if most of
    // the content is not in memory.
    EXPECT_LT(peakResidentBytes() - before, size_t{64} << 20);
#endif
    // The next case creates f0.bin and so on again. With main still in place those names would be
    // refused as existing files.
    rgit({"update-ref", "-d", "refs/heads/main"});
  }
}

TEST_P(CommitFilesTest, StartFromAnotherRepositoryOnThisServer) {
  const std::string c1 = seed("main", "M 100644 inline a\ndata 2\na\n");
  const std::string f1 = seed("feature", "M 100644 inline f\ndata 2\nf\n", c1);
  const std::string forkPath = filepath::Join(storage_, "fork.git");
  // The clone is made while feature still exists, so the fork keeps that branch after it is
  // deleted here.
  git({"clone", "--quiet", "--bare", repoPath_, forkPath});
  // The commit stays in the repository, without a branch.
  rgit({"update-ref", "-d", "refs/heads/feature"});
  ::ostrel::Repository fork;
  fork.set_storage_name("default");
  fork.set_relative_path("fork.git");

  UserCommitFilesRequestHeader h = header("from-fork");
  *h.mutable_start_repository() = fork;
  h.set_start_branch_name("feature");
  // The start branch is looked up in the fork, but its commit f1 is still an object of this
  // repository, so this part needs no fetch.
  Result<UserCommitFilesResponse> got = commitFiles(h, {action(Action::CREATE, "g"), content("g")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->branch_update().branch_created());
  EXPECT_EQ(rgit({"rev-parse", "from-fork^"}), f1);
  EXPECT_THAT(tree("from-fork"), ElementsAre("100644 blob a", "100644 blob f", "100644 blob g"));

  // Without a start branch the fork's branch of the written name is the
  // start; a commit only the fork has is fetched from it.
  git({"-C", forkPath, "commit-tree", "-m", "only in fork", "-p", f1, f1 + "^{tree}"});
  // The commit reuses f1's tree and parent, which the repository already has, so the commit object
  // itself is all that it lacks.
  const std::string onlyInFork =
      git({"-C", forkPath, "commit-tree", "-m", "only in fork", "-p", f1, f1 + "^{tree}"});
  git({"-C", forkPath, "update-ref", "refs/heads/fork-only", onlyInFork});
  UserCommitFilesRequestHeader fetching = header("fork-only");
  *fetching.mutable_start_repository() = fork;
  Result<UserCommitFilesResponse> fetched = commitFiles(fetching, {action(Action::CREATE, "h"), content("h")});
  // Fetching between repositories runs the SSH transport program.
  ASSERT_TRUE(fetched) << fetched.error().Message();
  // The fetched commit must stay in the repository, because the new branch has it as parent.
  EXPECT_TRUE(hasObject(onlyInFork));
  EXPECT_EQ(rgit({"rev-parse", "fork-only^"}), onlyInFork);

  // A start SHA the repository lacks, without a start repository.
  const std::string stillOnlyInFork =
      git({"-C", forkPath, "commit-tree", "-m", "still only in fork", "-p", f1, f1 + "^{tree}"});
  UserCommitFilesRequestHeader lacking = header("lacking");
  // The different message gives this commit an ID other than the one fetched above. No reference
  // names it and the header gives no start repository, so there is nowhere to fetch it from and
  // the call fails at the parent lookup.
  lacking.set_start_sha(stillOnlyInFork);
  Result<UserCommitFilesResponse> lookup = commitFiles(lacking, {});
  ASSERT_FALSE(lookup);
  EXPECT_THAT(messageOf(lookup.error()), StartsWith("fetch missing commit: lookup parent commit: "));
}

}  // namespace
}  // namespace ostrel::operations
