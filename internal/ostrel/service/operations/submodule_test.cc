// UserUpdateSubmodule through the operation service's client over a
// running server, with logging custom hooks and the platform stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/operations/testserver_test.h"

namespace ostrel::operations {
namespace {

// Sends submodule updates to a running server and checks the outcome with plain Git commands as
// well as from the answer. SetUp() seeds main with two commits whose trees hold two submodule
// entries and then installs the logging hooks. request() builds a request that the tests bend,
// update() sends it, and refusedWithoutTrace() sends one that must fail and leave references,
// objects and hook log untouched. That last check needs hooksLog_, so logHooks() has to run before
// it.
class SubmoduleTest : public optest::OperationsTest {
 protected:
  // main: c1 (README, .gitmodules, a/file.txt and the submodules "sub" and
  // "a/sub") ── c2 (README changed).
  void SetUp() override {
    // Creates the repository and the context, so it has to come before the seeding.
    OperationsTest::SetUp();
    // These names only have the right length for the repository's hash, 40 digits for sha1 and 64
    // for sha256. A submodule entry names a commit of another repository, so no such objects need
    // to exist here.
    sub_ = std::string(zero().size(), '1');
    nested_ = std::string(zero().size(), '2');
    target_ = std::string(zero().size(), '3');
    // Kept in a field because a test compares the committed file with it, to show that an update
    // leaves .gitmodules alone.
    gitmodules_ =
        "[submodule \"sub\"]\n\tpath = sub\n\turl = https://example.com/sub.git\n"
        "[submodule \"a/sub\"]\n\tpath = a/sub\n\turl = https://example.com/nested.git\n";
    // 160000 is Git's mode for a submodule entry; fast-import then takes an object name in place
    // of inline data.
    c1_ = seed("main", inline_("README", "r\n") + inline_(".gitmodules", gitmodules_) +
                           inline_("a/file.txt", "f\n") + "M 160000 " + sub_ + " sub\nM 160000 " + nested_ +
                           " a/sub\n");
    // Starting from c1_ keeps its other files and makes it the parent, so the branch tip differs
    // from c1_ in README alone.
    c2_ = seed("main", inline_("README", "r2\n"), c1_);
    logHooks();
  }

  // The byte count tells fast-import where the content ends: "r\n" gives "data 2". The newline
  // added after it is the optional one that fast-import allows there, not part of the file.
  static std::string inline_(const std::string& path, const std::string& content) {
    return "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }

  UserUpdateSubmoduleRequest request(const std::string& path, const std::string& commit,
                                     const std::string& branch = "main") {
    UserUpdateSubmoduleRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_commit_sha(commit);
    req.set_branch(branch);
    req.set_submodule(path);
    req.set_commit_message("Update submodule\n");
    // A fixed time makes the author and committer lines of the new commit predictable.
    req.mutable_timestamp()->set_seconds(1700000000);
    return req;
  }
  Result<UserUpdateSubmoduleResponse> update(const UserUpdateSubmoduleRequest& req) {
    return client_->UserUpdateSubmodule(callContext(), req);
  }

  // This method hides the fixture's template of the same name, so the call has to be qualified.
  Error refusedWithoutTrace(const UserUpdateSubmoduleRequest& req) {
    return OperationsTest::refusedWithoutTrace([&] { return update(req); });
  }

  std::string sub_, nested_, target_, gitmodules_, c1_, c2_;
};

// Two object formats times two Git builds give four runs of every test, with names such as
// sha1_prev.
INSTANTIATE_TEST_SUITE_P(Builds, SubmoduleTest, optest::Builds(), optest::paramName);

TEST_P(SubmoduleTest, NestedSubmoduleIsTheOneChange) {
  Result<UserUpdateSubmoduleResponse> got = update(request("a/sub", target_));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string head = rgit({"rev-parse", "refs/heads/main"});
  EXPECT_EQ(got->branch_update().commit_id(), head);
  EXPECT_FALSE(got->branch_update().branch_created());
  EXPECT_FALSE(got->branch_update().repo_created());
  // The raw format lists old and new mode, old and new object, status and path. A single line
  // proves that neither a/file.txt nor the other submodule changed.
  EXPECT_EQ(rgit({"diff-tree", "-r", "--no-commit-id", "main^", "main"}),
            ":160000 160000 " + nested_ + " " + target_ + " M\ta/sub");
  // rgit() drops trailing newlines, so the one that ends the file is put back before comparing.
  EXPECT_EQ(rgit({"cat-file", "-p", "main:.gitmodules"}) + "\n", gitmodules_);
  // The parent must be c2_, and the request's user is both author and committer. The offset +0100
  // is what Europe/Berlin has at the request's timestamp.
  EXPECT_EQ(rgit({"log", "-1", "--format=%P|%an <%ae> %ad|%cn <%ce> %cd|%B", "--date=raw", head}),
            c2_ + "|Jane Doe <jane@example.com> 1700000000 +0100|Jane Doe <jane@example.com> 1700000000 +0100|"
                  "Update submodule");
  // The space after "pre-receive" and "post-receive" comes from echoing an empty argument list;
  // the update hook gets reference, old value and new value.
  EXPECT_EQ(readFile(hooksLog_), "pre-receive \nupdate refs/heads/main " + c2_ + " " + head + "\npost-receive \n");
}

// Tree and parent come from the branch itself, even where Git's lookup of
// the short name finds a tag of that name first.
TEST_P(SubmoduleTest, BranchShadowedByATag) {
  // The tag sits on c1_ while the branch is at c2_. Had the server resolved plain "main", the new
  // commit would have c1_ as parent and "r" in README.
  rgit({"tag", "main", c1_});
  Result<UserUpdateSubmoduleResponse> got = update(request("sub", target_));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main^"}), c2_);
  EXPECT_EQ(rgit({"cat-file", "-p", "refs/heads/main:README"}), "r2");
  // From here on full reference names are needed, since "main" alone would find the tag. For a
  // submodule entry rev-parse prints the recorded commit, although no such object is in the
  // repository.
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main:sub"}), target_);
  EXPECT_EQ(rgit({"rev-parse", "refs/tags/main"}), c1_);
}

// The order of the cases matters: the two accepted ones come first and move both submodules to
// target_, which the check after the loop relies on.
TEST_P(SubmoduleTest, Paths) {
  struct {
    std::string path;
    codes::Code code;
    std::string message;
    std::optional<PathError::ErrorType> type;  // none: no detail
  } cases[] = {
      {"./sub", codes::OK, "", {}},
      {"a//sub", codes::OK, "", {}},
      {"../x", codes::InvalidArgument, "Invalid submodule path", PathError::ERROR_TYPE_INVALID_PATH},
      {"/sub", codes::Internal, "submodule subcommand: modifying tree: path is absolute", {}},
      {".git/x", codes::Internal, "submodule subcommand: modifying tree: disallowed path", {}},
      {"README", codes::InvalidArgument, "Invalid submodule path", PathError::ERROR_TYPE_INVALID_PATH},
      {"a", codes::InvalidArgument, "Invalid submodule path", PathError::ERROR_TYPE_INVALID_PATH},
      {"missing", codes::InvalidArgument, "Invalid submodule path", PathError::ERROR_TYPE_INVALID_PATH},
      {"sub/x", codes::InvalidArgument, "Invalid submodule path", PathError::ERROR_TYPE_INVALID_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.code == codes::OK) {
      // Read anew in each accepted case, because each adds a commit: the second one's parent is
      // the first one's result, not c2_.
      const std::string before = rgit({"rev-parse", "refs/heads/main"});
      Result<UserUpdateSubmoduleResponse> got = update(request(c.path, target_));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(rgit({"rev-parse", "refs/heads/main^"}), before);
      // The commit holds the cleaned path: "./sub" changes sub, and "a//sub" changes a/sub.
      EXPECT_EQ(rgit({"diff-tree", "-r", "--no-commit-id", "--name-only", "main^", "main"}),
                c.path == "./sub" ? "sub" : "a/sub");
      continue;
    }
    Error err = refusedWithoutTrace(request(c.path, target_));
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(messageOf(err), c.message);
    auto detail = detailOf<UserUpdateSubmoduleError>(err);
    if (!c.type) {
      EXPECT_EQ(detail, nullptr);
      continue;
    }
    ASSERT_NE(detail, nullptr);
    // The detail repeats the path as the request spelled it, for instance "../x".
    EXPECT_EQ(detail->path_error().path(), c.path);
    EXPECT_EQ(detail->path_error().error_type(), *c.type);
  }

  // Both entries now point at the target.
  Error already = refusedWithoutTrace(request("sub", target_));
  // Asking for the commit that the entry already holds is refused instead of answered with an
  // empty commit.
  EXPECT_EQ(codeOf(already), codes::InvalidArgument);
  EXPECT_EQ(messageOf(already), "The submodule sub is already at " + target_);
  auto detail = detailOf<UserUpdateSubmoduleError>(already);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->path_error().path(), "sub");
  EXPECT_EQ(detail->path_error().error_type(), PathError::ERROR_TYPE_PATH_EXISTS);
}

TEST_P(SubmoduleTest, RequestRefusals) {
  std::string upper = c1_;
  // Digits stay as they are and the length is still right, so letter case is all that can cause
  // the refusal.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // For a sha1 repository this is 64 letters, for sha256 it is 40: valid hexadecimal, but of the
  // wrong length.
  const std::string otherLength(zero().size() == 40 ? 64 : 40, 'a');
  auto withoutUser = request("sub", target_);
  withoutUser.clear_user();
  auto expecting = [&](const std::string& branch, const std::string& expected) {
    auto req = request("sub", target_, branch);
    req.set_expected_old_oid(expected);
    return req;
  };
  struct {
    std::string name;
    UserUpdateSubmoduleRequest req;
    codes::Code code;
    std::string message;  // a prefix when it ends in "*"
  } cases[] = {
      {"no user", withoutUser, codes::InvalidArgument, "empty User"},
      {"upper-case commit", request("sub", upper), codes::InvalidArgument, "invalid CommitSha"},
      {"commit of the other hash's length", request("sub", otherLength), codes::InvalidArgument,
       "invalid CommitSha"},
      {"branch name", request("sub", target_, "a\nb"), codes::InvalidArgument, "*"},
      {"missing branch", request("sub", target_, "nope"), codes::InvalidArgument, "Cannot find branch"},
      // The old value is taken as given; the branch is first read for its
      // tree.
      {"missing branch, expected value", expecting("nope", c2_), codes::InvalidArgument, "Invalid submodule path"},
      {"expected zero", expecting("main", zero()), codes::InvalidArgument,
       "cannot resolve expected old object ID: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = refusedWithoutTrace(c.req);
    EXPECT_EQ(codeOf(err), c.code) << messageOf(err);
    // A message of just "*" leaves an empty prefix that fits any text, so the branch name case
    // pins the code only.
    expectMessage(err, c.message);
  }

  // Comes last because the cases above need the branch. With its only branch gone the repository
  // counts as empty, and the answer differs from that for a missing branch.
  rgit({"update-ref", "-d", "refs/heads/main"});
  Error empty = refusedWithoutTrace(request("sub", target_));
  EXPECT_EQ(codeOf(empty), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(empty), "Repository is empty");
}

TEST_P(SubmoduleTest, HookRefusals) {
  // Replaces the logging hook and writes to both streams, so the checks can tell where each ends
  // up: stderr in the message, stdout in the detail.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo out; echo 'not today' >&2; exit 1");
  const std::string refsBefore = refs(), objectsBefore = objects();
  Result<UserUpdateSubmoduleResponse> refused = update(request("sub", target_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), codes::PermissionDenied);
  EXPECT_EQ(messageOf(refused.error()), "not today\n");
  auto hook = detailOf<UserUpdateSubmoduleError>(refused.error());
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->custom_hook().hook_type(), CustomHookError::HOOK_TYPE_PRERECEIVE);
  EXPECT_EQ(hook->custom_hook().stdout(), "out\n");
  EXPECT_EQ(refs(), refsBefore);
  // The new commit must not stay behind in the repository once the hook has refused it.
  EXPECT_EQ(objects(), objectsBefore);

  // An update hook that moves the branch itself: the update then finds
  // another value than the one read.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "exit 0");
  // Clearing the environment drops any GIT_ variables the hook was given; Git refuses reference
  // updates while its quarantine variable is set. PATH goes too, hence the full path to Git.
  Script(filepath::Join(RepoHooks(), "update"),
         "env -i '" + testhelper::GitPath() + "' -C '" + repoPath_ + "' update-ref refs/heads/main " + c1_);
  Result<UserUpdateSubmoduleResponse> moved = update(request("sub", target_));
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), codes::FailedPrecondition);
  EXPECT_THAT(messageOf(moved.error()), StartsWith("reference update: "));
  auto detail = detailOf<UserUpdateSubmoduleError>(moved.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reference_update().reference_name(), "refs/heads/main");
  EXPECT_EQ(detail->reference_update().old_oid(), c2_);
  // The test cannot know the name of the commit that failed to land, so it checks only the length.
  EXPECT_EQ(detail->reference_update().new_oid().size(), zero().size());
  // The hook's own move to c1_ stands; the failed update neither overwrites it nor restores c2_.
  EXPECT_EQ(rgit({"rev-parse", "refs/heads/main"}), c1_);
}

}  // namespace
}  // namespace ostrel::operations
