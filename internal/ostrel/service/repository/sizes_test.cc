// The measuring RPCs through the client, on repositories of known bytes and
// on repositories that Git grew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/ostrel/service/repository/twostorages_test.h"

namespace ostrel::service::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the requests and repositories that the tests share. It is parameterized, so each TEST_P
// below runs once for each value given to the suite.
class SizesTest : public TwoStoragesTest {
 protected:
  // A hand-made repository of exactly `bytes` bytes in three files (the
  // configuration, HEAD and a filler), which the locator accepts.
  ::ostrel::Repository ofBytes(const std::string& relative, size_t bytes) {
    // These two files take 49 and 21 bytes, and the filler makes up the rest.
    const std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = true\n";
    const std::string head = "ref: refs/heads/main\n";
    // The directories add nothing to the expected size, since the server leaves directories out of
    // its sum.
    std::filesystem::create_directories(path(relative) + "/objects");
    std::filesystem::create_directories(path(relative) + "/refs/heads");
    write(relative + "/config", config);
    write(relative + "/HEAD", head);
    // bytes must be at least 70, or the unsigned subtraction wraps round to a huge length. For
    // 1500 the filler is 1430 bytes long.
    write(relative + "/filler", std::string(bytes - config.size() - head.size(), 'x'));
    return message(relative);
  }
  void write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file has its full size when write returns. Binary mode keeps the byte count exact.
    std::ofstream(path(relative), std::ios::binary) << content;
  }

  // The bytes of the regular files and links below dir, links not followed:
  // what the server is to count, measured here without it.
  static uint64_t treeBytes(const std::string& dir) {
    uint64_t total = 0;
    // By default this iterator doesn't descend into linked directories, which matches the server's
    // walk.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      struct stat st;
      // No names are filtered here, so the result equals the server's only for a repository
      // without top-level files that the server's filter leaves out.
      if (::lstat(e.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
  }

  // The context is a parameter so that a test can pass one with a feature flag set.
  Result<RepositoryInfoResponse> info(const ::ostrel::Repository& repo, const Context& ctx) {
    RepositoryInfoRequest request;
    *request.mutable_repository() = repo;
    return client_->RepositoryInfo(ctx, request);
  }
  // Returns KiB, unlike info, whose size is in bytes.
  Result<int64_t> size(const ::ostrel::Repository& repo, const Context& ctx) {
    RepositorySizeRequest request;
    *request.mutable_repository() = repo;
    Result<RepositorySizeResponse> got = client_->RepositorySize(ctx, request);
    if (!got) return std::unexpected(got.error());
    return got->size();
  }

  // ObjectsSize over the given messages.
  Result<ObjectsSizeResponse> objectsSize(const std::vector<ObjectsSizeRequest>& messages) {
    auto stream = client_->ObjectsSize(ctx_);
    if (!stream) return std::unexpected(stream.error());
    // Send results are dropped: the server may end the call while messages are still being sent,
    // and the status that counts comes from CloseAndRecv.
    for (const ObjectsSizeRequest& m : messages) static_cast<void>(stream->Send(m));
    return stream->CloseAndRecv();
  }
  // The repository is always "repo.git", so a test has to create it first. Leaving it out makes a
  // follow-up message, or a faulty first one.
  ObjectsSizeRequest revisions(std::vector<std::string> revs, bool withRepository) {
    ObjectsSizeRequest request;
    if (withRepository) *request.mutable_repository() = message("repo.git");
    for (std::string& r : revs) request.add_revisions(std::move(r));
    return request;
  }
};

// The lambda uses the value itself as the suffix of the test name; GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Builds, SizesTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

// Compares the two units on the same repository: RepositorySize rounds down to KiB, RepositoryInfo
// gives the exact bytes.
TEST_P(SizesTest, SizesOfKnownBytes) {
  const struct {
    // The values sit around the rounding edge: 1023 is still 0 KiB, 1024 is the first full one,
    // and 1500 shows that the rest is cut off, not rounded up.
    size_t bytes;
    int64_t kib;
  } cases[] = {{1500, 1}, {1023, 0}, {1024, 1}, {4096, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case gets its own directory, named after its size; r1500.git and r4096.git are used
    // again after the loop.
    const ::ostrel::Repository repo = ofBytes("r" + std::to_string(c.bytes) + ".git", c.bytes);
    Result<int64_t> kib = size(repo, ctx_);
    ASSERT_TRUE(kib.has_value()) << kib.error().Message();
    EXPECT_EQ(*kib, c.kib);
    Result<RepositoryInfoResponse> got = info(repo, ctx_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), c.bytes);
    EXPECT_EQ(got->references().reference_backend(), REFERENCE_BACKEND_FILES);
    // The filler lies outside objects, so it counts towards the repository's size but not towards
    // its objects.
    EXPECT_EQ(got->objects().size(), 0u);
    // What the repository lacks must be unset in the response, not present with zeros.
    EXPECT_FALSE(got->has_commit_graph());
    EXPECT_FALSE(got->has_bitmap());
    EXPECT_FALSE(got->has_alternates());
    EXPECT_FALSE(got->has_last_full_repack());
  }

  // A link is counted as a link, never followed, and a file dropped into the
  // repository counts at once.
  const ::ostrel::Repository repo = message("r1500.git");
  // The target holds 4026 bytes, so following the link would give a clearly different sum.
  ASSERT_EQ(::symlink(path("r4096.git/filler").c_str(), path("r1500.git/link").c_str()), 0);
  Result<RepositoryInfoResponse> linked = info(repo, ctx_);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  // A link's own size is the length of its target path, so that length is what must be added.
  EXPECT_EQ(linked->size(), 1500u + path("r4096.git/filler").size());
}

// The three extra files have different sizes, 300, 50 and 7 bytes, so a wrong total shows which of
// them was miscounted.
TEST_P(SizesTest, LeftoverWorktreesCountOnlyUnderTheFlag) {
  const ::ostrel::Repository repo = ofBytes("repo.git", 1500);
  // Only the top-level names themselves are left out; what lies inside a
  // directory of such a name counts.
  write("repo.git/worktrees", std::string(300, 'w'));
  write("repo.git/wendex-worktree/inner", std::string(50, 'g'));
  // The same name one level down: its relative path is "objects/worktrees", which the filter
  // counts with or without the flag.
  write("repo.git/objects/worktrees", std::string(7, 'o'));
  const struct {
    bool flag;
    // The totals are 1557 and 1857 bytes. Both are 1 KiB when rounded down, so it is the byte
    // check on RepositoryInfo that tells the two cases apart.
    uint64_t bytes;
  } cases[] = {{false, 1500 + 50 + 7}, {true, 1500 + 300 + 50 + 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The flag travels with the request's context, so the same repository can be measured both
    // ways without a restart of the server.
    const Context ctx = featureflag::OutgoingCtxWithFeatureFlag(ctx_, featureflag::LeftoverMigration, c.flag);
    Result<RepositoryInfoResponse> got = info(repo, ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), c.bytes);
    Result<int64_t> kib = size(repo, ctx);
    ASSERT_TRUE(kib.has_value()) << kib.error().Message();
    EXPECT_EQ(*kib, static_cast<int64_t>(c.bytes / 1024));
  }
}

// Sets up a pool and a member that borrows from it, then checks which figures are summed, which
// come from the pool and which stay the member's.
TEST_P(SizesTest, RepositoryInfoCountsThePool) {
  seeded("pool.git");
  // Leaves the pool with a single pack, a bitmap, a multi-pack index and a commit-graph chain, so
  // there is something to find for each field checked below.
  runShell(path("pool.git"), "git repack -qadb --write-midx; git commit-graph write --reachable --split");
  // With --shared the clone copies no objects but lists the pool as its alternate. The commit
  // pushed next gives the member an object set of its own, and "repack -l" packs that without
  // pulling in the pool's objects.
  runGit({"clone", "-q", "--bare", "--shared", path("pool.git"), path("member.git")});
  // The alternate as the server writes it: relative to the member's objects.
  runShell(path("member.git"),
           "echo ../../pool.git/objects > objects/info/alternates; "
           "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
           "echo four > c; git add c; git -c user.name=J -c user.email=j@e commit -qm four; "
           "git push -q origin HEAD:refs/heads/main; rm -rf \"$w\"; cd - >/dev/null; git repack -qd -l");
  // Both trees are measured after the last Git command, since a later repack would change the
  // expected bytes.
  const uint64_t memberBytes = treeBytes(path("member.git"));
  const uint64_t poolBytes = treeBytes(path("pool.git"));

  Result<RepositoryInfoResponse> pool = info(message("pool.git"), ctx_);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ(pool->size(), poolBytes);
  EXPECT_EQ(pool->objects().packfile_count(), 1u);
  // Git may tie the bitmap to the pack or to the multi-pack index, so either one will do here; the
  // member is compared with whichever was found.
  ASSERT_TRUE(pool->has_bitmap() || pool->has_multi_pack_index_bitmap());
  ASSERT_TRUE(pool->has_multi_pack_index());
  ASSERT_TRUE(pool->has_commit_graph());

  Result<RepositoryInfoResponse> member = info(message("member.git"), ctx_);
  ASSERT_TRUE(member.has_value()) << member.error().Message();
  // Repository and pool are both counted in full.
  EXPECT_EQ(member->size(), memberBytes + poolBytes);
  // One pack of the member's own and one of the pool's.
  EXPECT_EQ(member->objects().packfile_count(), 2u);
  EXPECT_GT(member->objects().size(), pool->objects().size());
  // The pool's packs decide the bitmap and multi-pack index; the member's
  // own commit-graph (it has none) and alternates stay its own.
  EXPECT_EQ(member->has_bitmap(), pool->has_bitmap());
  EXPECT_EQ(member->has_multi_pack_index_bitmap(), pool->has_multi_pack_index_bitmap());
  // The member has no multi-pack index of its own making, so this number must have come from the
  // pool.
  EXPECT_EQ(member->multi_pack_index().packfile_count(), pool->multi_pack_index().packfile_count());
  EXPECT_FALSE(member->has_commit_graph());
  ASSERT_TRUE(member->has_alternates());
  // The entry comes back as it stands in the alternates file, relative to the member's objects
  // directory, although the server resolves it to find the pool.
  EXPECT_THAT(member->alternates().object_directories(), ElementsAre("../../pool.git/objects"));
  EXPECT_GT(member->alternates().last_modified().seconds(), 0);
  // The server sends whole seconds.
  EXPECT_EQ(member->alternates().last_modified().nanos(), 0);
}

// Measures a nested object directory and then checks the refusal when the request names none.
TEST_P(SizesTest, GetObjectDirectorySize) {
  const ::ostrel::Repository repo = ofBytes("repo.git", 1500);
  write("repo.git/objects/incoming/ab/cdef", std::string(2100, 'q'));
  write("repo.git/objects/incoming/pack/x.pack", std::string(1000, 'p'));

  GetObjectDirectorySizeRequest request;
  *request.mutable_repository() = repo;
  // The path is relative to the repository. Only what lies below it is to be counted.
  request.mutable_repository()->set_git_object_directory("objects/incoming");
  Result<GetObjectDirectorySizeResponse> got = client_->GetObjectDirectorySize(ctx_, request);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // 2100 + 1000 = 3100 bytes, rounded down to 3 KiB. Had the 1500 bytes outside the directory been
  // counted, 4600 bytes would give 4.
  EXPECT_EQ(got->size(), 3);

  // Without the field the server must refuse, not fall back to the repository's default objects
  // directory.
  request.mutable_repository()->clear_git_object_directory();
  got = client_->GetObjectDirectorySize(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(got.error()), "object directory path is not set");
}

// The directory walk takes a missing directory for 0 bytes, so this makes sure that both calls
// fail before they get that far.
TEST_P(SizesTest, MissingRepositoryIsNotFound) {
  Result<int64_t> kib = size(message("missing.git"), ctx_);
  ASSERT_FALSE(kib.has_value());
  EXPECT_EQ(codeOf(kib.error()), codes::NotFound);
  Result<RepositoryInfoResponse> got = info(message("missing.git"), ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::NotFound);
}

TEST_P(SizesTest, ObjectsSize) {
  seeded("repo.git");
  // The expected numbers come from Git itself, run directly on the same repository with the same
  // options. They are compared as text.
  const std::string all = runGit({"-C", path("repo.git"), "rev-list", "--disk-usage", "--objects", "--all"});
  const std::string mainOnly =
      runGit({"-C", path("repo.git"), "rev-list", "--disk-usage", "--objects", "main", "--not", "feature~1"});

  // Revisions arrive over several messages, pseudo-revisions among them.
  Result<ObjectsSizeResponse> got = objectsSize({revisions({"--all"}, true)});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::to_string(got->size()), all);
  // "--not" turns round the revisions that come after it. The result matches only if the server
  // keeps the order across messages and feeds them all to one process.
  got = objectsSize({revisions({"main"}, true), revisions({"--not", "feature~1"}, false)});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::to_string(got->size()), mainOnly);

  // Git words a missing full object ID and an unresolvable name apart.
  for (const std::string& unknown : {std::string(40, 'e'), std::string("nosuchbranch")}) {
    SCOPED_TRACE(unknown);
    // Both names are well formed and pass the server's own validation, so it is Git that rejects
    // them and the server that has to read its error text.
    got = objectsSize({revisions({"main"}, true), revisions({unknown}, false)});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::NotFound);
    EXPECT_EQ(messageOf(got.error()), "revision not found");
    // The name is cut out of Git's message, so it must come back without quotes or other text
    // around it.
    EXPECT_EQ(lastMetadata()["revision"], Value(unknown));
  }
}

// Covers the calls that are refused before Git is waited for: a broken sequence of messages, a
// missing repository, or a revision that fails validation.
TEST_P(SizesTest, ObjectsSizeRefusals) {
  seeded("repo.git");
  const struct {
    std::string name;
    std::vector<ObjectsSizeRequest> messages;
    codes::Code code;
    std::string message;
    std::string revision;  // the metadata "revision", when set
  } cases[] = {
      {"empty stream", {}, codes::Internal, "receiving initial request: EOF"},
      {"repository repeated",
       {revisions({"main"}, true), revisions({"feature"}, true)},
       codes::InvalidArgument,
       "subsequent requests must not contain repository"},
      {"no revisions", {revisions({}, true)}, codes::InvalidArgument, "no revisions specified"},
      {"option",
       {revisions({"--output=x"}, true)},
       codes::InvalidArgument,
       "validating revision: revision can't start with '-'",
       "--output=x"},
      {"blank",
       {revisions({"main", "a b"}, true)},
       codes::InvalidArgument,
       "validating revision: revision can't contain whitespace",
       "a b"},
      {"no repository", {revisions({"main"}, false)}, codes::InvalidArgument, "repository not set"},
  };
  // In the "blank" case "main" has already been accepted when "a b" is refused, so one bad
  // revision fails the call even after good ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ObjectsSizeResponse> got = objectsSize(c.messages);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code);
    // A substring is enough, so text added around the message doesn't break the test.
    EXPECT_THAT(messageOf(got.error()), HasSubstr(c.message));
    // Cases that leave out the last field get an empty string there, and their metadata is not
    // checked.
    if (!c.revision.empty()) {
      EXPECT_EQ(lastMetadata()["revision"], Value(c.revision));
    }
  }
  // Had "--output=x" been taken as an option, a file x might have appeared in the repository; none
  // may exist.
  EXPECT_EQ(::access(path("repo.git/x").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace ostrel::service::repository
