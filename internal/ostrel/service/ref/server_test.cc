// The ref service through its client, over a Unix socket, against a server
// that registers every service as the server does, on real repositories of
// both object hashes, with each packed Git build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/git_identity.h"
#include "internal/testhelper/service/fixture.h"
#include "internal/testhelper/service/service.h"
#include "ref.ostrel.h"

namespace ostrel::ref {
namespace {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

// The packed Git with a fixed identity; the test fails on an error. The
// output less its trailing newlines.
std::string git(std::vector<std::string> args) { return testhelper::GitWithIdentity(std::move(args)); }

// Runs a shell script in dir; the test fails unless it exits 0.
std::string sh(const std::string& dir, const std::string& script) {
  // The directory travels as an argument and not as script text, so spaces or quotes in it do no
  // harm. The "sh" after the script fills $0, which makes dir $1, and the shift removes it again.
  // With -e the first failing command ends the script.
  Result<std::string> out = testhelper::Run({"/bin/sh", "-ec", "cd \"$1\"; shift; " + script, "sh", dir});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Drains a response stream into a vector. The Result holds either the responses or the error, so a
// call that fails midway shows none of what it had sent.
template <typename Resp>
Result<std::vector<Resp>> collect(Result<rpc::ClientReader<Resp>> stream) {
  return testhelper::Collect(std::move(stream));
}

codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }

// Base of the fixtures here. Tests build their repositories with Git directly and then ask the
// service through client_; the parameter's first value picks the object hash of each new
// repository.
class RefServiceTest : public testhelper::ServiceTest<RefServiceClient, Param> {
 protected:
  const std::string& format() const { return std::get<0>(GetParam()); }

  // A new bare repository in the storage, HEAD on main.
  std::string createRepo(const std::string& name, ::ostrel::Repository& message) {
    return service_->CreateRepo(name, format(), &message);
  }

  // A root commit with message whose committer date is date, written with
  // commit-tree (extra: Git options such as signing).
  std::string commit(const std::string& path, const std::string& message, int64_t date,
                     const std::vector<std::string>& extra = {}, const std::vector<std::string>& treeArgs = {}) {
    // Hashing /dev/null as a tree writes the empty tree and prints its id in the repository's own
    // hash, so the same helper works for sha1 and sha256.
    const std::string tree = git({"-C", path, "hash-object", "-t", "tree", "-w", "/dev/null"});
    const std::string file = dir_.Write("message", message);
    // The dates are set through env for this one child. The author date is 10 seconds before the
    // committer date and in another time zone (1700000000 +0100 gives 1699999990 +0200), so a
    // reply that swaps the two is noticed.
    std::vector<std::string> args = {"/usr/bin/env", Sprintf("GIT_COMMITTER_DATE=%d +0100", date),
                                     Sprintf("GIT_AUTHOR_DATE=%d +0200", date - 10), testhelper::GitPath(),
                                     "-c",  "user.name=Jane Doe",
                                     "-c",  "user.email=jane@example.com",
                                     "-C",  path};
    // The order matters: extra holds options of Git itself, such as "-c", which must stand before
    // the subcommand, while treeArgs holds options of commit-tree, such as "-S", which must follow
    // it.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("commit-tree");
    args.insert(args.end(), treeArgs.begin(), treeArgs.end());
    args.insert(args.end(), {"-F", file, tree});
    Result<std::string> out = testhelper::Run(args);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string oid = out.value_or("");
    while (!oid.empty() && oid.back() == '\n') oid.pop_back();
    return oid;
  }

  // A commit object written as is: headers, an empty line, the message.
  std::string rawCommit(const std::string& path, const std::string& headers, const std::string& message) {
    const std::string tree = git({"-C", path, "hash-object", "-t", "tree", "-w", "/dev/null"});
    // The headers must be empty or end in a newline, because the single newline added after them
    // is what makes the empty line before the message. Both dates are fixed at 1700000000,
    // whatever the dates of the neighbouring commits.
    const std::string file = dir_.Write(
        "raw", "tree " + tree + "\nauthor Jane Doe <jane@example.com> 1700000000 +0000\n" +
                   "committer Jane Doe <jane@example.com> 1700000000 +0000\n" + headers + "\n" + message);
    // With --literally Git stores the bytes without checking that they form a proper commit, so a
    // made-up signature header is accepted.
    return git({"-C", path, "hash-object", "-t", "commit", "-w", "--literally", file});
  }

  Result<rpc::ClientReader<FindLocalBranchesResponse>> findLocal(const FindLocalBranchesRequest& request,
                                                                 bool iterator) {
    // The feature flag travels with the call's context, so one running server can be asked for
    // either way of listing, call by call.
    return client_->FindLocalBranches(featureflag::OutgoingCtxWithFeatureFlag(ctx_, featureflag::RefIterator, iterator),
                                      request);
  }
};

// Joins the two values with an underscore, as in "sha1_prev", since a GoogleTest parameter name
// may hold just letters, digits and underscores.
std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

// Two hashes times two Git builds make four runs of each test of this fixture. The derived
// fixtures need their own instantiation below, or their tests would not run.
INSTANTIATE_TEST_SUITE_P(Builds, RefServiceTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         paramName);

TEST_P(RefServiceTest, FindBranch) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  const std::string main = commit(path, "first line\n\nbody\n", 1700000000);
  git({"-C", path, "update-ref", "refs/heads/main", main});
  // With refs/heads/a/b present, "a" is the beginning of a branch's path without being a branch
  // itself. That is the ambiguous case asked for below.
  git({"-C", path, "update-ref", "refs/heads/a/b", main});

  FindBranchRequest request;
  *request.mutable_repository() = repo;
  request.set_name("main");
  Result<FindBranchResponse> found = client_->FindBranch(ctx_, request);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->branch().name(), "main");
  EXPECT_EQ(found->branch().target_commit().id(), main);
  EXPECT_EQ(found->branch().target_commit().subject(), "first line");
  EXPECT_EQ(found->branch().target_commit().committer().date().seconds(), 1700000000);

  request.set_name("missing");
  Result<FindBranchResponse> missing = client_->FindBranch(ctx_, request);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  // A branch that does not exist is no error: the call succeeds and the reply has no branch.
  EXPECT_FALSE(missing->has_branch());

  request.set_name("a");
  Result<FindBranchResponse> ambiguous = client_->FindBranch(ctx_, request);
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(codeOf(ambiguous.error()), codes::InvalidArgument);
  EXPECT_TRUE(status::Convert(ambiguous.error()).message().starts_with("target reference is ambiguous: "))
      << ambiguous.error().Message();
  // The message must name the reference that made the request ambiguous, so the caller can see why
  // "a" was refused.
  EXPECT_NE(status::Convert(ambiguous.error()).message().find("refs/heads/a/b"), std::string::npos);

  request.set_name("");
  Result<FindBranchResponse> empty = client_->FindBranch(ctx_, request);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(codeOf(empty.error()), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(empty.error()).message(), "Branch name cannot be empty");

  // The code is NotFound although FindBranch wraps the validation error with NewInvalidArgument;
  // the code of the inner error has to come through.
  request.mutable_repository()->set_relative_path("missing.git");
  request.set_name("main");
  Result<FindBranchResponse> noRepo = client_->FindBranch(ctx_, request);
  ASSERT_FALSE(noRepo.has_value());
  EXPECT_EQ(codeOf(noRepo.error()), codes::NotFound);
}

TEST_P(RefServiceTest, FindDefaultBranchName) {
  // The cases fix the order of choice: the branch HEAD points to if it exists, then main, then
  // master, then the first branch by name. In the last case beta wins although zeta is created
  // first. A repository without branches gives an empty name and no error.
  struct Case {
    std::string name;
    std::vector<std::string> branches;
    std::string head;  // what HEAD points to
    std::string want;
    std::string wantHeadOnly;
  } cases[] = {
      {"head exists", {"main", "master", "feature"}, "refs/heads/feature", "refs/heads/feature", "refs/heads/feature"},
      {"no branches", {}, "refs/heads/main", "", "refs/heads/main"},
      {"head missing, master", {"master", "aaa"}, "refs/heads/feature", "refs/heads/master", "refs/heads/feature"},
      {"head missing, main before master", {"master", "main"}, "refs/heads/feature", "refs/heads/main",
       "refs/heads/feature"},
      {"first branch", {"zeta", "beta"}, "refs/heads/feature", "refs/heads/beta", "refs/heads/feature"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ostrel::Repository repo;
    // Each case gets a repository of its own, so branches of an earlier case cannot change the
    // choice.
    const std::string path = createRepo(Sprintf("repo%d.git", n++), repo);
    if (!c.branches.empty()) {
      const std::string oid = commit(path, "commit\n", 1700000000);
      for (const std::string& b : c.branches) git({"-C", path, "update-ref", "refs/heads/" + b, oid});
    }
    // A symbolic-ref may point to a branch that does not exist, which the "head missing" cases
    // rely on.
    git({"-C", path, "symbolic-ref", "HEAD", c.head});

    FindDefaultBranchNameRequest request;
    *request.mutable_repository() = repo;
    Result<FindDefaultBranchNameResponse> got = client_->FindDefaultBranchName(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name(), c.want);
    // The head-only question looks at HEAD alone, so its answer stays refs/heads/feature even
    // where that branch was never created.
    request.set_head_only(true);
    got = client_->FindDefaultBranchName(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name(), c.wantHeadOnly);
  }
}

// A repository with 45 branches b00 to b44, one commit each, committed a
// minute apart; b01 is signed by Git with an SSH key, b02 carries a PGP
// signature header, b03 ends its message with an armoured block but has no
// signature header, b04 has a message of 20,000 bytes.
class LocalBranchesTest : public RefServiceTest {
 protected:
  // Branch number i has its commit in oids_[i]. The two-digit names make Git's name order equal
  // the number order, and the tests depend on that when they compare by index.
  void SetUp() override {
    RefServiceTest::SetUp();
    path_ = createRepo("repo.git", repo_);
    const std::string keyDir = dir_.Mkdir("key");
    // The key pair is made in the test's own directory, and b01 is signed with the private half
    // through user.signingkey.
    sh(keyDir, "ssh-keygen -q -t ed25519 -N '' -C test -f key");
    for (int i = 0; i < 45; ++i) {
      std::string message = Sprintf("commit %d\n\nbody %d\n", i, i);
      // The block is part of the message and not of a "gpgsig" header. Code that searched the
      // whole object for the armour line would report SSH for this commit, where NONE is right.
      if (i == 3) message += "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n";
      // The message is 5 + 20000 + 1 = 20006 bytes long, enough to exceed the size at which the
      // service cuts a body.
      if (i == 4) message = "big\n\n" + std::string(20000, 'x') + "\n";
      std::string oid;
      if (i == 1) {
        oid = commit(path_, message, 1700000000 + 60 * i,
                     {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + keyDir + "/key"}, {"-S"});
      } else if (i == 2) {
        // Continuation lines of a commit header begin with a space, so the armour's empty line is
        // written as a lone space; a truly empty line would end the headers. rawCommit fixes the
        // date, so b02 has the same committer date as b00.
        oid = rawCommit(path_, "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n",
                        message);
      } else {
        oid = commit(path_, message, 1700000000 + 60 * i);
      }
      oids_.push_back(oid);
      git({"-C", path_, "update-ref", Sprintf("refs/heads/b%02d", i), oid});
    }
    // The shared request holds nothing but the repository. Most tests copy it and add their own
    // fields, so one case does not leak into the next.
    request_ = FindLocalBranchesRequest();
    *request_.mutable_repository() = repo_;
  }

  // The branches of every response, and how many each response held.
  std::pair<std::vector<Branch>, std::vector<int>> list(const FindLocalBranchesRequest& request, bool iterator,
                                                        Error* err = nullptr) {
    Result<std::vector<FindLocalBranchesResponse>> responses = collect(findLocal(request, iterator));
    std::pair<std::vector<Branch>, std::vector<int>> out;
    // Without err a failed call fails the test here. With err the error goes to the caller and the
    // result is empty, so a caller that passes err has to check it.
    if (!responses) {
      if (err != nullptr) *err = responses.error();
      else ADD_FAILURE() << responses.error().Message();
      return out;
    }
    for (const auto& r : *responses) {
      // The count per response is kept apart from the branches because the two ways of listing
      // split the same branches differently.
      out.second.push_back(r.local_branches_size());
      out.first.insert(out.first.end(), r.local_branches().begin(), r.local_branches().end());
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<Branch>& branches) {
    std::vector<std::string> out;
    for (const Branch& b : branches) out.push_back(b.name());
    return out;
  }

  std::string path_;
  ::ostrel::Repository repo_;
  std::vector<std::string> oids_;
  FindLocalBranchesRequest request_;
};

INSTANTIATE_TEST_SUITE_P(Builds, LocalBranchesTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         paramName);

// Lists the same 45 branches with and without the iterator and compares the commits field by
// field. The iterator parses Git's raw records itself, while the other way reads each commit
// through an object reader, so a difference points to a parser.
TEST_P(LocalBranchesTest, BothWaysAgree) {
  auto [viaIterator, iteratorSizes] = list(request_, true);
  auto [viaCatfile, catfileSizes] = list(request_, false);
  ASSERT_EQ(viaIterator.size(), 45u);
  EXPECT_EQ(names(viaIterator), names(viaCatfile));
  EXPECT_EQ(viaIterator.front().name(), "refs/heads/b00");
  // Batches of 20 turn 45 branches into responses of 20, 20 and 5; the iterator way below sends
  // the same branches in one response.
  EXPECT_EQ(catfileSizes, (std::vector<int>{20, 20, 5}));
  EXPECT_EQ(iteratorSizes, std::vector<int>{45});

  for (size_t i = 0; i < viaIterator.size(); ++i) {
    SCOPED_TRACE(viaIterator[i].name());
    const GitCommit& a = viaIterator[i].target_commit();
    const GitCommit& b = viaCatfile[i].target_commit();
    // Comparing with the id recorded in SetUp catches a mistake that both ways share, which
    // comparing them with each other would miss.
    EXPECT_EQ(a.id(), oids_[i]);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.signature_type(), b.signature_type());
    EXPECT_EQ(a.body_size(), b.body_size());
    EXPECT_EQ(a.body(), b.body());
    EXPECT_EQ(a.tree_id(), b.tree_id());
    EXPECT_EQ(a.author().email(), b.author().email());
    EXPECT_EQ(a.author().date().seconds(), b.author().date().seconds());
    EXPECT_EQ(a.author().timezone(), b.author().timezone());
    EXPECT_EQ(a.committer().date().seconds(), b.committer().date().seconds());
    EXPECT_EQ(a.committer().timezone(), b.committer().timezone());
    EXPECT_EQ(a.parent_ids_size(), b.parent_ids_size());
  }
  // The kind of signature comes from the header: b01 has Git's SSH signature, b02 the handwritten
  // PGP header, and b03 just an armoured block in its message, which does not count.
  EXPECT_EQ(viaIterator[0].target_commit().signature_type(), NONE);
  EXPECT_EQ(viaIterator[1].target_commit().signature_type(), SSH);
  EXPECT_EQ(viaIterator[2].target_commit().signature_type(), PGP);
  EXPECT_EQ(viaIterator[3].target_commit().signature_type(), NONE);
  // body_size gives the full length of the message, 20006 bytes, while the body itself stops at
  // 10240 bytes. A client tells a cut body by comparing the two.
  EXPECT_EQ(viaIterator[4].target_commit().body_size(), 20006);
  EXPECT_EQ(viaIterator[4].target_commit().body().size(), 10240u);
  EXPECT_EQ(viaIterator[0].target_commit().committer().email(), "jane@example.com");
  EXPECT_EQ(viaIterator[0].target_commit().author().timezone(), "+0200");

  request_.set_sort_by(FindLocalBranchesRequest::UPDATED_DESC);
  for (bool iterator : {true, false}) {
    auto [sorted, sizes] = list(request_, iterator);
    ASSERT_EQ(sorted.size(), 45u);
    // The commit of b44 has the latest committer date, 1700000000 + 60 * 44 = 1700002640, so
    // newest-first order begins with it.
    EXPECT_EQ(sorted.front().name(), "refs/heads/b44");
  }
}

TEST_P(LocalBranchesTest, Pages) {
  // A limit of -1 means no limit. A token on the last branch is valid and gives an empty page. A
  // limit of 0 with a token is an error, because no record is read and so the token is never
  // found. The last two cases show that a token must be the whole reference name: neither the
  // short name "b01" nor the prefix "refs/heads/b0" matches.
  struct Case {
    std::string token;
    int limit;
    std::vector<std::string> want;
    bool invalid = false;
  } cases[] = {
      {"refs/heads/b01", 1, {"refs/heads/b02"}},
      {"refs/heads/b41", -1, {"refs/heads/b42", "refs/heads/b43", "refs/heads/b44"}},
      {"refs/heads/b42", 20, {"refs/heads/b43", "refs/heads/b44"}},
      {"", 2, {"refs/heads/b00", "refs/heads/b01"}},
      {"refs/heads/b44", 10, {}},
      {"", 0, {}},
      {"refs/heads/b01", 0, {}, true},
      {"b01", 10, {}, true},
      {"refs/heads/b0", 10, {}, true},
  };
  for (const Case& c : cases) {
    for (bool iterator : {true, false}) {
      SCOPED_TRACE(Sprintf("token %q limit %d iterator %t", c.token, c.limit, iterator));
      FindLocalBranchesRequest request = request_;
      request.mutable_pagination_params()->set_page_token(c.token);
      request.mutable_pagination_params()->set_limit(c.limit);
      Error err;
      auto [branches, sizes] = list(request, iterator, &err);
      if (c.invalid) {
        ASSERT_TRUE(err);
        EXPECT_EQ(codeOf(err), codes::InvalidArgument);
        // Only the end of the message is compared, since the two ways put different text in front
        // of the same pager error.
        EXPECT_TRUE(status::Convert(err).message().ends_with("could not find page token"))
            << status::Convert(err).message();
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(names(branches), c.want);
      // An empty page sends no response at all, not a response with an empty list.
      if (c.want.empty()) EXPECT_TRUE(sizes.empty());
    }
  }

  // The writer way pages 45 branches by 20 in one response per page.
  FindLocalBranchesRequest request = request_;
  // The token's own branch is passed over, so token b19 with limit 20 gives b20 to b39, a full
  // batch in a single response.
  request.mutable_pagination_params()->set_limit(20);
  request.mutable_pagination_params()->set_page_token("refs/heads/b19");
  auto [page, sizes] = list(request, false);
  EXPECT_EQ(sizes, std::vector<int>{20});
  EXPECT_EQ(page.front().name(), "refs/heads/b20");
  EXPECT_EQ(page.back().name(), "refs/heads/b39");
}

TEST_P(LocalBranchesTest, ValidationAndExcludes) {
  FindLocalBranchesRequest request = request_;
  // The two patterns remove b10 to b19 and b20 to b29, which leaves 45 - 20 = 25 branches.
  // Branches b01 and b02 stay, because the digit after "b" has to match.
  request.add_exclude_patterns("refs/heads/b1*");
  request.add_exclude_patterns("refs/heads/b2*");
  for (bool iterator : {true, false}) {
    auto [branches, sizes] = list(request, iterator);
    EXPECT_EQ(branches.size(), 25u);
    for (const Branch& b : branches) EXPECT_FALSE(b.name().starts_with("refs/heads/b1")) << b.name();
  }

  // The length 14 keeps the NUL inside the second pattern: 12 bytes up to "a", the NUL and "b".
  // The message shows that byte escaped as \x00.
  struct Case {
    std::string pattern;
    std::string message;
  } bad[] = {
      {"", "empty exclude pattern"},
      {std::string("refs/heads/a\0b", 14), "exclude pattern contains null byte: \"refs/heads/a\\x00b\""},
      {"refs/tags/x", "exclude pattern must start with \"refs/heads/\": \"refs/tags/x\""},
  };
  for (const Case& c : bad) {
    FindLocalBranchesRequest r = request_;
    r.add_exclude_patterns(c.pattern);
    Error err;
    list(r, true, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(err).message(), c.message);
  }

  FindLocalBranchesRequest r = request_;
  // The cast sends a number for which there is no sort order. Both ways must refuse it instead of
  // quietly listing in Git's own order.
  r.set_sort_by(static_cast<FindLocalBranchesRequest::SortBy>(7));
  for (bool iterator : {true, false}) {
    Error err;
    list(r, iterator, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), codes::InvalidArgument) << err.Message();
  }
}

TEST_P(RefServiceTest, FindAllBranchesAndRemoteBranches) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  const std::string base = commit(path, "base\n", 1700000000);
  // Both commits are roots without parents, so neither contains the other. The test of merged
  // branches below needs that.
  const std::string other = commit(path, "other\n", 1700000100);
  git({"-C", path, "update-ref", "refs/heads/main", base});
  git({"-C", path, "update-ref", "refs/heads/x", base});
  git({"-C", path, "update-ref", "refs/heads/y", other});
  git({"-C", path, "update-ref", "refs/remotes/origin/main", base});
  git({"-C", path, "update-ref", "refs/remotes/upstream/z", other});

  FindAllBranchesRequest all;
  *all.mutable_repository() = repo;
  auto responses = collect(client_->FindAllBranches(ctx_, all));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  std::vector<std::string> names;
  for (const auto& r : *responses) {
    for (const auto& b : r.branches()) names.push_back(b.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/heads/x", "refs/heads/y",
                                             "refs/remotes/origin/main", "refs/remotes/upstream/z"}));
  // Index 2 is refs/heads/y, the one local branch on the second commit, which shows that targets
  // follow their names.
  EXPECT_EQ((*responses)[0].branches(2).target().id(), other);

  // Branch x shares main's commit and y stands on the unrelated root, and just x comes back. Main
  // is not in the reply either, though it has the same commit as x: the named branches also narrow
  // what is listed.
  all.set_merged_only(true);
  all.add_merged_branches("refs/heads/x");
  all.add_merged_branches("refs/heads/y");
  responses = collect(client_->FindAllBranches(ctx_, all));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  ASSERT_EQ(responses->size(), 1u);
  ASSERT_EQ((*responses)[0].branches_size(), 1);
  EXPECT_EQ((*responses)[0].branches(0).name(), "refs/heads/x");

  FindAllRemoteBranchesRequest remote;
  *remote.mutable_repository() = repo;
  // The remote upstream has a branch too, so a listing that ignored the name would return two
  // branches here.
  remote.set_remote_name("origin");
  auto remotes = collect(client_->FindAllRemoteBranches(ctx_, remote));
  ASSERT_TRUE(remotes.has_value()) << remotes.error().Message();
  ASSERT_EQ(remotes->size(), 1u);
  ASSERT_EQ((*remotes)[0].branches_size(), 1);
  EXPECT_EQ((*remotes)[0].branches(0).name(), "refs/remotes/origin/main");
  EXPECT_EQ((*remotes)[0].branches(0).target_commit().id(), base);

  remote.set_remote_name("");
  remotes = collect(client_->FindAllRemoteBranches(ctx_, remote));
  ASSERT_FALSE(remotes.has_value());
  EXPECT_EQ(codeOf(remotes.error()), codes::InvalidArgument);
}

// Input that no Git command line can carry is the caller's error, refused
// before Git runs, and the error quotes no more than the start of it.
TEST_P(RefServiceTest, BadInputIsInvalidArgument) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  git({"-C", path, "update-ref", "refs/heads/main", commit(path, "base\n", 1700000000)});
  // The lengths given to the constructors keep the NUL and what follows it; without them the names
  // would end at "ma" and "orig" and would be ordinary input.
  const std::string nul("ma\0in", 5);
  // The pattern is 5 + 70000 + 1 = 70006 bytes long and ends in a NUL. An error that quoted it
  // whole would fail the check for fewer than 1000 bytes below.
  const std::string huge = "refs/" + std::string(70000, 'x') + std::string(1, '\0');

  FindBranchRequest branch;
  *branch.mutable_repository() = repo;
  branch.set_name(nul);
  FindAllRemoteBranchesRequest remote;
  *remote.mutable_repository() = repo;
  remote.set_remote_name(std::string("orig\0in", 7));
  ListRefsRequest dashed;
  *dashed.mutable_repository() = repo;
  // Placed on Git's command line as it is, this pattern could be read as an option and not as a
  // pattern.
  dashed.add_patterns("--contains=HEAD");
  ListRefsRequest excluded;
  *excluded.mutable_repository() = repo;
  // A valid pattern is needed here, or the call would be refused for having none and the exclude
  // pattern would go untested.
  excluded.add_patterns("refs/");
  excluded.add_exclude_patterns(huge);

  // The calls return Results of different types; this reduces them to a plain Error so that one
  // loop can check them. A call that succeeds gives an empty Error, which the loop's first check
  // reports.
  auto errorOf = [](const auto& result) { return result ? Error() : result.error(); };
  const std::vector<std::pair<std::string, Error>> calls = {
      {"FindBranch", errorOf(client_->FindBranch(ctx_, branch))},
      {"FindAllRemoteBranches", errorOf(collect(client_->FindAllRemoteBranches(ctx_, remote)))},
      {"ListRefs dashed pattern", errorOf(collect(client_->ListRefs(ctx_, dashed)))},
      {"ListRefs huge exclude", errorOf(collect(client_->ListRefs(ctx_, excluded)))},
  };
  for (const auto& [name, err] : calls) {
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(codeOf(err), codes::InvalidArgument) << name << ": " << err.Message();
    EXPECT_LT(status::Convert(err).message().size(), 1000u) << name;
  }
}

TEST_P(RefServiceTest, FindRefsByOID) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  const std::string oid = commit(path, "c\n", 1700000000);
  // The branches are created with b before a, while the reply is expected in name order. The
  // reference refs/keep/k holds the same commit but must not appear, so the reply covers less than
  // the whole refs/ tree.
  for (const char* ref : {"refs/heads/b", "refs/heads/a", "refs/tags/v1", "refs/keep/k"}) {
    git({"-C", path, "update-ref", ref, oid});
  }

  FindRefsByOIDRequest request;
  *request.mutable_repository() = repo;
  request.set_oid(oid);
  Result<FindRefsByOIDResponse> got = client_->FindRefsByOID(ctx_, request);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::vector<std::string>(got->refs().begin(), got->refs().end()),
            (std::vector<std::string>{"refs/heads/a", "refs/heads/b", "refs/tags/v1"}));

  // The sort field begins with a dash and has to reach Git as a value, not as an option of its
  // own. In descending order the names are v1, b, a, and the limit of 2 drops a.
  request.set_sort_field("-refname");
  request.set_limit(2);
  got = client_->FindRefsByOID(ctx_, request);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::vector<std::string>(got->refs().begin(), got->refs().end()),
            (std::vector<std::string>{"refs/tags/v1", "refs/heads/b"}));

  // Git rejects its command line (exit 129) for an object name it cannot
  // read; an unknown sort field is a fatal error (exit 128).
  request.set_sort_field("");
  request.set_oid("not-an-object");
  got = client_->FindRefsByOID(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << got.error().Message();
  request.set_oid(oid);
  request.set_sort_field("nonsense");
  got = client_->FindRefsByOID(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal) << got.error().Message();

  // An empty object name has its own message and does not go the way of the unreadable name above.
  request.set_oid("");
  got = client_->FindRefsByOID(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(status::Convert(got.error()).message(), "empty Oid");
}

class ListRefsTest : public RefServiceTest {
 protected:
  // 45 references: the branches b00 to b41 and main, the annotated tag
  // refs/tags/t1 and the lightweight tag refs/tags/t2.
  void SetUp() override {
    RefServiceTest::SetUp();
    path_ = createRepo("repo.git", repo_);
    head_ = commit(path_, "head\n", 1700000000);
    // The 42 branches, main and the two tags make 45 references, two full pages of 20 and a last
    // one of 5.
    for (int i = 0; i < 42; ++i) git({"-C", path_, "update-ref", Sprintf("refs/heads/b%02d", i), head_});
    git({"-C", path_, "update-ref", "refs/heads/main", head_});
    // Git takes the tagger date from GIT_COMMITTER_DATE. It is 500 seconds after the commit's
    // date, so a reply that gave the commit's date instead would be noticed.
    sh(path_, Sprintf("GIT_COMMITTER_DATE='1700000500 +0000' \"%s\" -c user.name=T -c user.email=t@example.com "
                      "tag -a -m tagged t1 %s",
                      testhelper::GitPath(), head_));
    // For an annotated tag this is the id of the tag object, which differs from head_, the commit
    // it points to.
    tag_ = git({"-C", path_, "rev-parse", "refs/tags/t1"});
    git({"-C", path_, "update-ref", "refs/tags/t2", head_});
    request_ = ListRefsRequest();
    *request_.mutable_repository() = repo_;
  }

  // Works like the list helper of LocalBranchesTest: a failure fails the test unless the caller
  // passes err to receive it.
  std::vector<ListRefsResponse> list(const ListRefsRequest& request, Error* err = nullptr) {
    Result<std::vector<ListRefsResponse>> responses = collect(client_->ListRefs(ctx_, request));
    if (!responses) {
      if (err != nullptr) *err = responses.error();
      else ADD_FAILURE() << responses.error().Message();
      return {};
    }
    return *responses;
  }

  std::string path_;
  ::ostrel::Repository repo_;
  std::string head_, tag_;
  ListRefsRequest request_;
};

INSTANTIATE_TEST_SUITE_P(Builds, ListRefsTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         paramName);

TEST_P(ListRefsTest, PagesOf20) {
  ListRefsRequest request = request_;
  request.add_patterns("refs/");
  request.set_head(true);
  request.set_peel_tags(true);
  request.set_include_tagger_date(true);
  request.mutable_pagination_params()->set_limit(20);

  std::vector<std::string> all;
  std::vector<int> sizes;
  for (int call = 0;; ++call) {
    // Three calls are enough for 45 references; a cursor that did not advance would otherwise keep
    // this loop going for ever.
    ASSERT_LT(call, 4);
    std::vector<ListRefsResponse> responses = list(request);
    ASSERT_EQ(responses.size(), 1u) << "call " << call;
    const ListRefsResponse& r = responses[0];
    ASSERT_GT(r.references_size(), 0);
    // HEAD leads the first response of every call.
    EXPECT_EQ(r.references(0).name(), "HEAD");
    EXPECT_EQ(r.references(0).target(), head_);
    // HEAD comes on top of the limit, so it is taken off before the sizes are compared with the
    // page size.
    sizes.push_back(r.references_size() - 1);
    for (int i = 1; i < r.references_size(); ++i) {
      const auto& ref = r.references(i);
      all.push_back(ref.name());
      // The annotated tag is the one reference with something to peel: its target is the tag
      // object, its peeled target the commit. The lightweight tag t2 points straight at the commit
      // and so looks like a branch here.
      if (ref.name() == "refs/tags/t1") {
        EXPECT_EQ(ref.target(), tag_);
        EXPECT_EQ(ref.peeled_target(), head_);
        EXPECT_EQ(ref.tagger_date().seconds(), 1700000500);
      } else {
        EXPECT_EQ(ref.target(), head_);
        EXPECT_EQ(ref.peeled_target(), "");
        EXPECT_FALSE(ref.has_tagger_date()) << ref.name();
      }
    }
    // The last page is known by its missing cursor, not by its size, since a last page may be
    // full.
    if (!r.has_pagination_cursor()) break;
    const std::string cursor = r.pagination_cursor().next_cursor();
    // The cursor names the last reference sent, and the next call passes over it, so pages neither
    // overlap nor leave a gap.
    EXPECT_EQ(*base64::Decode(cursor), "{\"ref_name\":\"" + all.back() + "\"}");
    request.mutable_pagination_params()->set_page_token(cursor);
  }
  EXPECT_EQ(sizes, (std::vector<int>{20, 20, 5}));
  ASSERT_EQ(all.size(), 45u);
  EXPECT_EQ(all.back(), "refs/tags/t2");

  // Without a limit one call sends all three responses; only the first
  // carries HEAD, which the 20 of a response do not count.
  ListRefsRequest whole = request;
  // Clearing the parameters drops both the limit and the cursor left over from the loop, so the
  // listing starts again at the first reference.
  whole.clear_pagination_params();
  std::vector<ListRefsResponse> three = list(whole);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].references_size(), 21);
  EXPECT_EQ(three[0].references(0).name(), "HEAD");
  EXPECT_EQ(three[1].references_size(), 20);
  EXPECT_EQ(three[1].references(0).name(), all[20]);
  EXPECT_EQ(three[2].references_size(), 5);
  for (const auto& r : three) EXPECT_FALSE(r.has_pagination_cursor());

  // A plain reference name serves as the token too.
  request.mutable_pagination_params()->set_page_token("refs/heads/b41");
  request.set_head(false);
  std::vector<ListRefsResponse> responses = list(request);
  ASSERT_EQ(responses.size(), 1u);
  // After b41 come refs/heads/main, refs/tags/t1 and refs/tags/t2, which is fewer than the limit
  // of 20, so there is no further page.
  ASSERT_EQ(responses[0].references_size(), 3);
  EXPECT_EQ(responses[0].references(0).name(), "refs/heads/main");
  EXPECT_FALSE(responses[0].has_pagination_cursor());

  // The last reference as the token: nothing at all.
  request.set_head(true);
  request.mutable_pagination_params()->set_page_token("refs/tags/t2");
  // HEAD was asked for, but it travels with the first batch of references. With nothing after the
  // token there is no batch and therefore no response.
  EXPECT_TRUE(list(request).empty());

  // A token naming no reference.
  request.mutable_pagination_params()->set_page_token("refs/heads/nope");
  Error err;
  list(request, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), codes::InvalidArgument);
  // The text records the way of the error: the pager's message, the prefix "sending lines" from
  // findRefs, and the call's own prefix in front.
  EXPECT_EQ(status::Convert(err).message(), "invalid page token: sending lines: could not find page token");
}

TEST_P(ListRefsTest, ExactlyOnePageHasNoCursor) {
  ListRefsRequest request = request_;
  request.add_patterns("refs/heads/b0*");
  request.add_patterns("refs/heads/b1*");
  // The patterns match b00 to b09 and b10 to b19, exactly 20. A cursor must mean that something
  // follows, so filling the page is not enough to set it.
  request.mutable_pagination_params()->set_limit(20);
  std::vector<ListRefsResponse> responses = list(request);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].references_size(), 20);
  EXPECT_FALSE(responses[0].has_pagination_cursor());

  // A limit of 0 sends nothing, not even the HEAD that was asked for.
  request.mutable_pagination_params()->set_limit(0);
  request.set_head(true);
  EXPECT_TRUE(list(request).empty());

  // The request is used again with the limit lifted, so descending order begins with the last
  // matching branch, b19.
  request.mutable_sort_by()->set_direction(DESCENDING);
  request.mutable_pagination_params()->set_limit(-1);
  request.set_head(false);
  responses = list(request);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].references(0).name(), "refs/heads/b19");
}

TEST_P(ListRefsTest, NameThatIsNotUTF8PagesAcross) {
  // The name is b05 with two bytes added that are not UTF-8, so it sorts directly after b05 and
  // before b06.
  const std::string odd = "refs/heads/b05\xff\xfe";
  git({"-C", path_, "update-ref", odd, head_});
  ListRefsRequest request = request_;
  request.add_patterns("refs/heads/");
  request.mutable_pagination_params()->set_limit(7);  // b00 .. b05, then odd
  std::vector<ListRefsResponse> first = list(request);
  ASSERT_EQ(first.size(), 1u);
  // Seven names fill the first page, which makes this one, at index 6, the page's last and so the
  // name the cursor has to carry.
  ASSERT_EQ(first[0].references(6).name(), odd);
  // JSON text cannot hold the name unchanged. If the cursor lost its bytes, the token would match
  // no reference and this second call would fail instead of beginning at b06.
  request.mutable_pagination_params()->set_page_token(first[0].pagination_cursor().next_cursor());
  std::vector<ListRefsResponse> second = list(request);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].references(0).name(), "refs/heads/b06");
}

TEST_P(ListRefsTest, Validation) {
  // Each change is made to a fresh copy of the request and breaks one rule; the later cases add a
  // valid pattern first, because a request without patterns is refused by the first check.
  struct Case {
    std::function<void(ListRefsRequest&)> change;
    std::string message;
  } cases[] = {
      {[](ListRefsRequest&) {}, "patterns must have at least one entry"},
      {[](ListRefsRequest& r) {
         r.add_patterns("refs/");
         r.mutable_sort_by()->set_key(static_cast<ListRefsRequest_SortBy_Key>(9));
       },
       "sorting key \"9\" is not supported"},
      {[](ListRefsRequest& r) {
         r.add_patterns("refs/");
         r.mutable_sort_by()->set_direction(static_cast<SortDirection>(5));
       },
       "sorting direction is not supported"},
      {[](ListRefsRequest& r) {
         r.add_patterns("refs/");
         r.add_exclude_patterns("heads/x");
       },
       "exclude pattern must start with \"refs/\": \"heads/x\""},
  };
  for (const Case& c : cases) {
    ListRefsRequest request = request_;
    c.change(request);
    Error err;
    list(request, &err);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(codeOf(err), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(err).message(), c.message);
  }
}

// Git's output outgrows the pipe, so Git is still writing when the limit
// is reached; the listing stops there and Git, killed by SIGPIPE, does not
// fail it.
TEST_P(RefServiceTest, ReachedLimitStopsReading) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  const std::string oid = commit(path, "c\n", 1700000000);
  // One packed-refs file gives 20,000 branches without a Git process for each. Its header promises
  // sorted entries, and the zero-padded numbers keep that promise. The names alone make 20000 * 18
  // = 360,000 bytes of output, more than a Linux pipe holds by default.
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  for (int i = 0; i < 20000; ++i) packed += oid + Sprintf(" refs/heads/r%05d\n", i);
  dir_.Write("storage/repo.git/packed-refs", packed);

  ListRefsRequest list;
  *list.mutable_repository() = repo;
  list.add_patterns("refs/heads/");
  list.mutable_pagination_params()->set_limit(1);
  auto refs = collect(client_->ListRefs(ctx_, list));
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].references(0).name(), "refs/heads/r00000");
  // Stopping at the limit must not hide that more follows: one record beyond the page is enough to
  // know it.
  EXPECT_TRUE((*refs)[0].has_pagination_cursor());

  FindLocalBranchesRequest local;
  *local.mutable_repository() = repo;
  local.mutable_pagination_params()->set_limit(1);
  // Both ways stop early by their own code, so each is run against the large repository.
  for (bool iterator : {true, false}) {
    auto branches = collect(findLocal(local, iterator));
    ASSERT_TRUE(branches.has_value()) << branches.error().Message();
    ASSERT_EQ(branches->size(), 1u);
    EXPECT_EQ((*branches)[0].local_branches(0).name(), "refs/heads/r00000");
  }
}

TEST_P(RefServiceTest, RefExists) {
  ::ostrel::Repository repo;
  const std::string path = createRepo("repo.git", repo);
  git({"-C", path, "update-ref", "refs/heads/main", commit(path, "c\n", 1700000000)});
  // The order of these steps matters: Git checks that the object exists when it writes the
  // reference, so the object is removed afterwards. The reference is outside refs/heads/ because
  // Git accepts nothing but commits there, and this object is a blob.
  const std::string lost = git({"-C", path, "hash-object", "-w", dir_.Write("lost", "lost\n")});
  git({"-C", path, "update-ref", "refs/keep/lost", lost});
  // A loose object's file lies in a directory named by the first two digits of its id, under the
  // remaining digits.
  std::filesystem::remove(filepath::Join(path, "objects/" + lost.substr(0, 2) + "/" + lost.substr(2)));

  RefExistsRequest request;
  *request.mutable_repository() = repo;
  for (auto [ref, want] : {std::pair<std::string, bool>{"refs/heads/main", true}, {"refs/heads/nope", false}}) {
    request.set_ref(ref);
    Result<RefExistsResponse> got = client_->RefExists(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->value(), want) << ref;
  }
  // The name must be a full one beginning with "refs/". Even HEAD, which exists in the repository,
  // is refused as a malformed name and not answered with true or false.
  for (const char* ref : {"main", "HEAD", ""}) {
    request.set_ref(ref);
    Result<RefExistsResponse> got = client_->RefExists(ctx_, request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(got.error()).message(), "invalid refname");
  }

  // The reference is there but its object is gone. Neither true nor false would be right, so the
  // call fails with FailedPrecondition.
  request.set_ref("refs/keep/lost");
  Result<RefExistsResponse> got = client_->RefExists(ctx_, request);
  ASSERT_FALSE(got.has_value());
  const status::Status st = status::Convert(got.error());
  EXPECT_EQ(st.code(), codes::FailedPrecondition) << st.message();
  EXPECT_EQ(st.message(), "reference \"refs/keep/lost\" points to missing object " + lost);
  const auto details = st.Details();
  ASSERT_EQ(details.size(), 1u);
  // The status carries a typed detail beside its text, so a client can read the reference and the
  // missing id without taking the message apart.
  const auto* detail = dynamic_cast<const RefExistsError*>(details[0].get());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->unresolvable_reference().reference_name(), "refs/keep/lost");
  EXPECT_EQ(detail->unresolvable_reference().oid(), lost);
}

}  // namespace
}  // namespace ostrel::ref
