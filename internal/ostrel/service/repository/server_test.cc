// The repository service through its client, over a Unix socket, against a
// server that registers every service as the server does, on real
// repositories, with each packed Git build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "errors.pb.h"
#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/repoutil/lock.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/git_daemon.h"
#include "internal/testhelper/http.h"
#include "internal/testhelper/rpc.h"
#include "internal/ostrel/service/repository/testserver_test.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the packed Git with a fixed identity; the test fails on an error. The
// output less its trailing newlines.
std::string git(std::vector<std::string> args) {
  // Git takes "-c" options only before the subcommand, so they go in front of the caller's
  // arguments: {"init", "-q"} runs with both settings ahead of "init".
  args.insert(args.begin(), {"-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
  return testhelper::RunGit(std::move(args));
}

// The bundle that responses carry, checking that each is at most 128 KiB
// and none is empty.
template <typename Resp>
std::string joinChunks(const std::vector<Resp>& responses) {
  std::string data;
  for (const Resp& r : responses) {
    // EXPECT and not ASSERT, since ASSERT_* returns from the function without a value and so
    // compiles only where the return type is void. A bad message is reported and the rest is still
    // joined.
    EXPECT_FALSE(r.data().empty());
    EXPECT_LE(r.data().size(), 131072u);
    data += r.data();
  }
  return data;
}

// Adds sample repositories to the base fixture, from which the tests take the client, its context,
// the server's dependencies and the temporary directory. Repositories are written straight into
// the storage with Git, so a test of one call does not depend on the calls that create
// repositories.
class RepositoryServiceTest : public RepositoryServerTest {
 protected:
  // A bare repository in the storage with commits on main and feature, a
  // tag, and HEAD on main.
  ::ostrel::Repository seeded(const std::string& relative, const std::string& format = "sha1") {
    git({"init", "-q", "--bare", "--initial-branch=main", "--object-format=" + format, path(relative)});
    // A bare repository has no work tree to commit in, so the commits are made in a temporary
    // clone and pushed back. Afterwards main has two commits, feature has a third on top of them,
    // and v1 is a lightweight tag on the tip of feature. Tests rely on this shape: "main~" has to
    // resolve, and main and feature have to differ.
    sh(path(relative),
       "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
       "echo one > a; git add a; git commit -qm one; echo two > a; git commit -qam two; "
       "git checkout -qb feature; echo three > b; git add b; git commit -qm three; git tag v1; "
       "git push -q origin main feature v1; rm -rf \"$w\"");
    return message(relative);
  }

  // Every reference with its object ID, as for-each-ref lists them.
  std::string refs(const std::string& relative) {
    // for-each-ref sorts by reference name, so two repositories with the same references give
    // equal strings, and one comparison covers names, values and extra or absent references.
    return git({"-C", path(relative), "for-each-ref", "--format=%(refname) %(objectname)"});
  }

};

// Each TEST_P below runs once per value. The lambda makes the value the last part of the test's
// name, as in "Builds/RepositoryServiceTest.WriteRef/prev"; such names must be unique and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Builds, RepositoryServiceTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(RepositoryServiceTest, RepositoryExists) {
  seeded("repo.git");
  std::filesystem::create_directories(path("invalid.git/refs"));  // no objects, no HEAD
  // The cases separate "no such repository", which is an answer with code OK, from requests that
  // cannot be answered. The exists column is read only for the OK cases.
  const struct {
    std::string name;
    std::string storage;
    std::string relative;
    bool exists;
    codes::Code code;
  } cases[] = {
      {"valid", "default", "repo.git", true, codes::OK},
      {"missing", "default", "missing.git", false, codes::OK},
      {"invalid", "default", "invalid.git", false, codes::OK},
      {"escaping", "default", "../outside.git", false, codes::InvalidArgument},
      {"unknown storage", "other", "repo.git", false, codes::InvalidArgument},
      {"no repository", "", "", false, codes::InvalidArgument},
  };
  for (const auto& tc : cases) {
    RepositoryExistsRequest request;
    // With an empty storage the repository field stays unset, so the handler's has_repository() is
    // false and the locator gets a null pointer. Setting the field to empty strings would test
    // another path.
    if (!tc.storage.empty()) {
      request.mutable_repository()->set_storage_name(tc.storage);
      request.mutable_repository()->set_relative_path(tc.relative);
    }
    Result<RepositoryExistsResponse> got = client_->RepositoryExists(ctx_, request);
    if (tc.code != codes::OK) {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_EQ(codeOf(got.error()), tc.code) << tc.name << ": " << got.error().Message();
      continue;
    }
    // The error is streamed only when the check fails, so error() is not read from a result that
    // holds a value. The same pattern recurs in the tests below.
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->exists(), tc.exists) << tc.name;
  }
}

TEST_P(RepositoryServiceTest, HasLocalBranchesAndObjectFormat) {
  seeded("repo.git");
  seeded("sha256.git", "sha256");
  git({"init", "-q", "--bare", path("tags-only.git")});
  // Fetching the tag alone brings commits and a reference but nothing under refs/heads. The
  // expected false therefore depends on the kind of reference, not on the repository being empty.
  git({"-C", path("tags-only.git"), "fetch", "-q", path("repo.git"), "refs/tags/v1:refs/tags/v1"});

  for (const auto& [relative, want] : std::map<std::string, bool>{{"repo.git", true}, {"tags-only.git", false}}) {
    HasLocalBranchesRequest request;
    *request.mutable_repository() = message(relative);
    Result<HasLocalBranchesResponse> got = client_->HasLocalBranches(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->value(), want) << relative;
  }

  for (const auto& [relative, want] : std::map<std::string, ObjectFormat>{{"repo.git", OBJECT_FORMAT_SHA1},
                                                                          {"sha256.git", OBJECT_FORMAT_SHA256}}) {
    ObjectFormatRequest request;
    *request.mutable_repository() = message(relative);
    Result<ObjectFormatResponse> got = client_->ObjectFormat(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->format(), want) << relative;
  }

  // A format the configuration names but nobody knows.
  git({"init", "-q", "--bare", path("unknown.git")});
  // objectFormat is an extension that belongs to repository format version 1, so the version is
  // raised before the extension is written.
  git({"-C", path("unknown.git"), "config", "core.repositoryformatversion", "1"});
  git({"-C", path("unknown.git"), "config", "extensions.objectFormat", "sha3"});
  ObjectFormatRequest unknown;
  *unknown.mutable_repository() = message("unknown.git");
  Result<ObjectFormatResponse> failed = client_->ObjectFormat(ctx_, unknown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(codeOf(failed.error()), codes::Internal);
  // The prefix shows how far the call got: validation and the path lookup let this repository
  // through, and the failure came from reading its object hash.
  EXPECT_TRUE(messageOf(failed.error()).starts_with("detecting object hash: ")) << messageOf(failed.error());

  HasLocalBranchesRequest missing;
  *missing.mutable_repository() = message("missing.git");
  Result<HasLocalBranchesResponse> got = client_->HasLocalBranches(ctx_, missing);
  ASSERT_FALSE(got.has_value());
  // validate wraps the locator's error as InvalidArgument, but a code that the wrapped error
  // already has wins, so the client sees NotFound.
  EXPECT_EQ(codeOf(got.error()), codes::NotFound);
}

TEST_P(RepositoryServiceTest, RemoveRepository) {
  const ::ostrel::Repository repo = seeded("repo.git");
  RemoveRepositoryRequest request;
  *request.mutable_repository() = repo;

  // Under a held lock the repository stays.
  const storages::RepositoryMessage locked(repo);
  // The test takes the same lock that the removal needs, through the server's own locator, and so
  // plays a concurrent holder. The returned function releases it and must be called before the
  // second attempt.
  auto unlock = repoutil::Lock(Context(), log::Logger(), *deps_.StorageLocator, locked);
  ASSERT_TRUE(unlock.has_value()) << unlock.error().Message();
  Result<RemoveRepositoryResponse> refused = client_->RemoveRepository(ctx_, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(refused.error()), "repository is already locked");
  // A refused removal must not have begun: the object directory is still in place.
  EXPECT_TRUE(std::filesystem::is_directory(path("repo.git/objects")));
  (*unlock)();

  // The identical request succeeds once the lock is released, so the lock was the only thing in
  // its way.
  Result<RemoveRepositoryResponse> removed = client_->RemoveRepository(ctx_, request);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path("repo.git")));

  Result<RemoveRepositoryResponse> again = client_->RemoveRepository(ctx_, request);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(codeOf(again.error()), codes::NotFound);
}

TEST_P(RepositoryServiceTest, WriteRef) {
  const ::ostrel::Repository repo = seeded("repo.git");
  const std::string main = git({"-C", path("repo.git"), "rev-parse", "main"});
  const std::string mainParent = git({"-C", path("repo.git"), "rev-parse", "main~"});
  const std::string feature = git({"-C", path("repo.git"), "rev-parse", "feature"});
  const std::string tree = git({"-C", path("repo.git"), "rev-parse", "main^{tree}"});
  // Forty zeros are the null object ID of a SHA-1 repository. As a new value it deletes the
  // reference; as an old value it demands that the reference does not exist yet.
  const std::string zero(40, '0');

  // The cases share one repository and run in order, so they depend on each other. The first
  // creates refs/heads/new at feature, the second moves it to main because its old value matches,
  // the next three fail and must leave it at main, and then the zero ID deletes it. Moving a case
  // changes what the later ones find.
  const struct {
    std::string name;
    std::string ref;
    std::string revision;
    std::string oldRevision;
    codes::Code code;
    std::string message;  // the whole message, or empty not to check it
    std::string after;    // rev-parse of ref afterwards ("" = missing), or "-" not to check
  } cases[] = {
      {"full name", "refs/heads/new", "feature", "", codes::OK, "", feature},
      {"expected old value", "refs/heads/new", "main", "feature", codes::OK, "", main},
      {"differing old value", "refs/heads/new", "feature", "main~", codes::Internal, "", main},
      {"old value naming nothing", "refs/heads/new", "feature", "nonexistent", codes::NotFound,
       "resolving old revision: reference not found", main},
      {"new value naming nothing", "refs/heads/new", "nonexistent", "", codes::NotFound,
       "resolving new revision: reference not found", main},
      {"zero ID deletes", "refs/heads/new", zero, "", codes::OK, "", ""},
      {"zero ID as old value creates", "refs/heads/created", mainParent, zero, codes::OK, "", mainParent},
      {"a tree under refs/heads", "refs/heads/tree", tree, "", codes::Internal, "", ""},
      {"a tree elsewhere", "refs/trees/t", tree, "", codes::OK, "", tree},
      {"bare branch name", "main", "feature", "", codes::InvalidArgument, "ref has to be a full reference", "-"},
      {"refs/ alone passes the name check", "refs/", "feature", "", codes::Internal, "", "-"},
      {"empty revision", "refs/heads/x", "", "", codes::InvalidArgument, "invalid revision: empty revision", "-"},
      {"revision as option", "refs/heads/x", "--all", "", codes::InvalidArgument,
       "invalid revision: revision can't start with '-'", "-"},
  };
  for (const auto& tc : cases) {
    WriteRefRequest request;
    *request.mutable_repository() = repo;
    request.set_ref(tc.ref);
    request.set_revision(tc.revision);
    request.set_old_revision(tc.oldRevision);
    Result<WriteRefResponse> got = client_->WriteRef(ctx_, request);
    if (tc.code == codes::OK) {
      EXPECT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << tc.name;
      // The code tells the stages apart. An old value "main~" resolves but is not what the
      // reference holds, so the update itself fails with Internal; "nonexistent" does not resolve,
      // so the call ends earlier with NotFound.
      EXPECT_EQ(codeOf(got.error()), tc.code) << tc.name << ": " << got.error().Message();
      if (!tc.message.empty()) {
        EXPECT_EQ(messageOf(got.error()), tc.message) << tc.name;
      }
    }
    if (tc.after != "-") {
      // Run is used and not git(), which would fail the test when rev-parse exits non-zero. For a
      // missing reference "--verify -q" does just that.
      Result<std::string> now =
          testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "rev-parse", "--verify", "-q", tc.ref});
      // A failed lookup becomes the empty string, which is how the table writes a missing
      // reference.
      std::string value = now.value_or("");
      while (!value.empty() && value.back() == '\n') value.pop_back();
      EXPECT_EQ(value, tc.after) << tc.name;
    }
  }

  // The detail names the revision exactly as the request gave it.
  WriteRefRequest unresolvable;
  *unresolvable.mutable_repository() = repo;
  unresolvable.set_ref("refs/heads/main");
  unresolvable.set_revision("no-such-thing");
  Result<WriteRefResponse> got = client_->WriteRef(ctx_, unresolvable);
  ASSERT_FALSE(got.has_value());
  auto details = status::Convert(got.error()).Details();
  // The count comes first because details[0] is read next; the cast below then gives null if the
  // detail is of another type.
  ASSERT_EQ(details.size(), 1u);
  const auto* detail = dynamic_cast<const ReferenceNotFoundError*>(details[0].get());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reference_name(), "no-such-thing");

  // HEAD is pointed at a branch, whatever old_revision says.
  WriteRefRequest head;
  *head.mutable_repository() = repo;
  // The same old_revision made an ordinary reference fail with NotFound in the table above, so
  // success here shows that it is not consulted for HEAD. The revision is taken as the name of the
  // branch to point at and is not resolved to a commit.
  head.set_ref("HEAD");
  head.set_revision("refs/heads/feature");
  head.set_old_revision("nonexistent");
  Result<WriteRefResponse> pointed = client_->WriteRef(ctx_, head);
  ASSERT_TRUE(pointed.has_value()) << pointed.error().Message();
  EXPECT_EQ(git({"-C", path("repo.git"), "symbolic-ref", "HEAD"}), "refs/heads/feature");
  // Git allows no ".." in a reference name. The call must fail without touching HEAD, which still
  // names the branch set just before.
  head.set_revision("feature..main");
  Result<WriteRefResponse> malformed = client_->WriteRef(ctx_, head);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(codeOf(malformed.error()), codes::Internal);
  EXPECT_EQ(git({"-C", path("repo.git"), "symbolic-ref", "HEAD"}), "refs/heads/feature");

  // A reference whose lock is taken.
  dir_.Write("storage/repo.git/refs/heads/main.lock", "");
  // Git's files backend locks a reference by creating "<name>.lock" beside it, so the empty file
  // just written looks like an update in progress by someone else.
  WriteRefRequest lockedRef;
  *lockedRef.mutable_repository() = repo;
  lockedRef.set_ref("refs/heads/main");
  lockedRef.set_revision("feature");
  Result<WriteRefResponse> aborted = client_->WriteRef(ctx_, lockedRef);
  ASSERT_FALSE(aborted.has_value());
  // A taken lock has a code of its own, unlike the Internal of other failed updates, so a client
  // can tell that the same request may work later.
  EXPECT_EQ(codeOf(aborted.error()), codes::Aborted) << aborted.error().Message();
  EXPECT_EQ(messageOf(aborted.error()), "reference is locked already");
  EXPECT_EQ(git({"-C", path("repo.git"), "rev-parse", "main"}), main);
}

TEST_P(RepositoryServiceTest, CreateRepository) {
  // The first row leaves both choices open and pins the defaults: SHA-1 with the files backend.
  // The other rows cover each pairing of the two formats and two backends.
  const struct {
    ObjectFormat format;
    ReferenceBackend backend;
    std::string wantFormat;
    std::string wantBackend;
  } cases[] = {
      {OBJECT_FORMAT_UNSPECIFIED, REFERENCE_BACKEND_UNSPECIFIED, "sha1", "files"},
      {OBJECT_FORMAT_SHA1, REFERENCE_BACKEND_FILES, "sha1", "files"},
      {OBJECT_FORMAT_SHA256, REFERENCE_BACKEND_FILES, "sha256", "files"},
      {OBJECT_FORMAT_SHA1, REFERENCE_BACKEND_REFTABLE, "sha1", "reftable"},
      {OBJECT_FORMAT_SHA256, REFERENCE_BACKEND_REFTABLE, "sha256", "reftable"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // The counter gives each case its own path, "group/new0.git", "group/new1.git" and so on. The
    // first case also needs the directory "group", which nothing has made before, so creation has
    // to make parent directories.
    const std::string relative = "group/new" + std::to_string(n++) + ".git";
    CreateRepositoryRequest request;
    *request.mutable_repository() = message(relative);
    request.set_object_format(tc.format);
    request.set_reference_backend(tc.backend);
    Result<CreateRepositoryResponse> got = client_->CreateRepository(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(git({"-C", path(relative), "rev-parse", "--show-object-format"}), tc.wantFormat);
    EXPECT_EQ(git({"-C", path(relative), "rev-parse", "--show-ref-format"}), tc.wantBackend);
    // A request that names no default branch gets main, whatever the format or backend.
    EXPECT_EQ(git({"-C", path(relative), "symbolic-ref", "HEAD"}), "refs/heads/main");
  }

  // A backend the request names wins over the flag for new repositories.
  CreateRepositoryRequest named;
  *named.mutable_repository() = message("named.git");
  named.set_reference_backend(REFERENCE_BACKEND_REFTABLE);
  ASSERT_TRUE(client_
                  ->CreateRepository(
                      featureflag::OutgoingCtxWithFeatureFlag(ctx_, featureflag::NewRepoMVCCBackend, true), named)
                  .has_value());
  EXPECT_EQ(git({"-C", path("named.git"), "rev-parse", "--show-ref-format"}), "reftable");

  CreateRepositoryRequest branch;
  *branch.mutable_repository() = message("branch.git");
  // The request gives the short name; the server adds "refs/heads/" when it points HEAD at the
  // branch.
  branch.set_default_branch("trunk");
  ASSERT_TRUE(client_->CreateRepository(ctx_, branch).has_value());
  EXPECT_EQ(git({"-C", path("branch.git"), "symbolic-ref", "HEAD"}), "refs/heads/trunk");

  // An existing repository stays as it is.
  Result<CreateRepositoryResponse> exists = client_->CreateRepository(ctx_, branch);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(codeOf(exists.error()), codes::AlreadyExists);
  EXPECT_EQ(messageOf(exists.error()), "creating repository: repository exists already");
  // HEAD still names trunk, so the refused second creation did not initialise the repository
  // again.
  EXPECT_EQ(git({"-C", path("branch.git"), "symbolic-ref", "HEAD"}), "refs/heads/trunk");

  CreateRepositoryRequest unknown;
  *unknown.mutable_repository() = message("unknown.git");
  unknown.set_object_format(static_cast<ObjectFormat>(7));
  Result<CreateRepositoryResponse> refused = client_->CreateRepository(ctx_, unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
  // Nothing of a refused repository may be left in the storage, since a leftover directory would
  // stand in the way of a later, valid creation.
  EXPECT_FALSE(std::filesystem::exists(path("unknown.git")));
}

// Of many creations of one repository at once, one wins and every other
// learns that the repository exists: none sees the winner's lock.
TEST_P(RepositoryServiceTest, CreateRepositoryRace) {
  CreateRepositoryRequest request;
  *request.mutable_repository() = message("raced.git");
  // Declared after the request that the tasks use by reference. Futures from std::async wait for
  // their task when destroyed, so even an early return ends the calls before the request goes
  // away.
  std::vector<std::future<Result<CreateRepositoryResponse>>> calls;
  for (int i = 0; i < 16; ++i) {
    // launch::async gives each call a thread of its own. Under the default policy a call may be
    // put off until get(), and the sixteen would then run one after another without racing.
    calls.push_back(std::async(std::launch::async, [&] { return client_->CreateRepository(ctx_, request); }));
  }
  int created = 0;
  for (auto& call : calls) {
    Result<CreateRepositoryResponse> got = call.get();
    if (got) {
      ++created;
      continue;
    }
    EXPECT_EQ(codeOf(got.error()), codes::AlreadyExists) << got.error().Message();
  }
  // Exactly one call may succeed; the other fifteen were checked above to report AlreadyExists,
  // not a lock error.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(git({"-C", path("raced.git"), "rev-parse", "--is-bare-repository"}), "true");
}

TEST_P(RepositoryServiceTest, CreateRepositoryFromURL) {
  // The served copy lies outside the storage, so the clone has to go through the daemon and cannot
  // find the source as a repository of the server.
  const std::string served = dir_.Mkdir("served");
  git({"clone", "-q", "--bare", path(seeded("source.git").relative_path()), served + "/source.git"});
  // A reference outside refs/heads and refs/tags is what tells the two modes apart: a bare clone
  // leaves it behind, a mirror brings it along.
  git({"-C", served + "/source.git", "update-ref", "refs/custom/x", "main"});
  auto daemon = testhelper::GitDaemon::Start(served);
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();

  for (bool mirror : {false, true}) {
    const std::string relative = mirror ? "mirror.git" : "bare.git";
    CreateRepositoryFromURLRequest request;
    *request.mutable_repository() = message(relative);
    request.set_url((*daemon)->URL("source.git"));
    request.set_mirror(mirror);
    Result<CreateRepositoryFromURLResponse> got = client_->CreateRepositoryFromURL(ctx_, request);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Git records the source as the remote "origin" when it clones. The new repository must keep
    // neither that remote nor references under refs/remotes.
    EXPECT_EQ(git({"-C", path(relative), "remote"}), "") << relative;
    EXPECT_EQ(git({"-C", path(relative), "for-each-ref", "--format=%(refname)", "refs/remotes"}), "");
    const std::string branches = git({"-C", path(relative), "for-each-ref", "--format=%(refname) %(objectname)",
                                      "refs/heads", "refs/tags"});
    // Both sides are listed with one format, so equal text means that the branches and tags have
    // the same names and point at the same objects.
    EXPECT_EQ(branches, git({"-C", served + "/source.git", "for-each-ref", "--format=%(refname) %(objectname)",
                             "refs/heads", "refs/tags"}));
    // Only a mirror takes every reference.
    EXPECT_EQ(git({"-C", path(relative), "for-each-ref", "--format=%(refname)", "refs/custom"}),
              mirror ? "refs/custom/x" : "");
  }

  // The local transports and commands are refused before Git runs.
  for (const std::string& url : std::vector<std::string>{"file://" + served + "/source.git", "ext::sh -c touch% " + dir_.Join("pwned"),
                                served + "/source.git"}) {
    // The three URLs share one target name. Each pass checks that nothing was created there, so a
    // leftover is blamed on the URL that caused it.
    CreateRepositoryFromURLRequest request;
    *request.mutable_repository() = message("refused.git");
    request.set_url(url);
    Result<CreateRepositoryFromURLResponse> got = client_->CreateRepositoryFromURL(ctx_, request);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << url << ": " << got.error().Message();
    EXPECT_FALSE(std::filesystem::exists(path("refused.git"))) << url;
  }
  // Git's ext transport runs the command in its URL, with "% " standing for a space inside an
  // argument. Had the URL reached Git, touch would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("pwned")));

  CreateRepositoryFromURLRequest empty;
  *empty.mutable_repository() = message("empty.git");
  Result<CreateRepositoryFromURLResponse> got = client_->CreateRepositoryFromURL(ctx_, empty);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
  EXPECT_EQ(messageOf(got.error()), "empty Url");
}

TEST_P(RepositoryServiceTest, CreateRepositoryFromURLOverHTTP) {
  testhelper::RecordingHTTPServer http;
  // Each request gets 404, so no clone can succeed. The test is about what the server sends and
  // how it reports the failure, and needs no Git repository behind the HTTP server.
  http.status = 404;

  // User information becomes the Basic header and leaves the URL; the
  // header field is then not used.
  CreateRepositoryFromURLRequest request;
  *request.mutable_repository() = message("http.git");
  // The user information is percent-encoded, as a URL requires: "%40" is an "@" in the password
  // and must be decoded before it goes into the header.
  request.set_url("http://jane:s3cr%40t@" + http.Address() + "/group/repo.git");
  request.set_http_authorization_header("Bearer field-token");
  Result<CreateRepositoryFromURLResponse> got = client_->CreateRepositoryFromURL(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::NotFound) << got.error().Message();
  EXPECT_EQ(messageOf(got.error()), "creating repository: cloning repository: repository at given URL not found");
  auto details = status::Convert(got.error()).Details();
  // The detail lets a client recognise a remote that was not found without reading the message.
  ASSERT_EQ(details.size(), 1u);
  const auto* detail = dynamic_cast<const CreateRepositoryFromURLError*>(details[0].get());
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->has_remote_not_found());
  EXPECT_FALSE(std::filesystem::exists(path("http.git")));

  std::vector<testhelper::RecordingHTTPServer::Received> received = http.received();
  ASSERT_FALSE(received.empty());
  // A clone over HTTP starts by asking for "info/refs" below the repository's URL. The recorded
  // path shows that the rest of the URL survived the removal of the user information.
  EXPECT_EQ(received[0].path, "/group/repo.git/info/refs");
  // The header field was set too, so this also shows that the user information in the URL takes
  // precedence over it.
  EXPECT_EQ(received[0].headers["authorization"], "Basic " + base64::Encode("jane:s3cr@t"));

  // A user alone, then the header field alone.
  request.set_url("http://jane@" + http.Address() + "/group/repo.git");
  ASSERT_FALSE(client_->CreateRepositoryFromURL(ctx_, request).has_value());
  request.set_url("http://" + http.Address() + "/group/repo.git");
  ASSERT_FALSE(client_->CreateRepositoryFromURL(ctx_, request).has_value());
  // The log covers all calls so far, and Git may send several requests per clone, so the checks
  // below look for a header anywhere in the list and not at fixed positions.
  received = http.received();
  std::vector<std::string> headers;
  // The elements are taken by non-const reference because operator[] inserts an empty entry when a
  // request had no such header.
  for (auto& r : received) headers.push_back(r.headers["authorization"]);
  // A user without a password is encoded alone, with no colon after it.
  EXPECT_THAT(headers, ::testing::Contains("Basic " + base64::Encode("jane")));
  EXPECT_THAT(headers, ::testing::Contains("Bearer field-token"));

  // A host that resolves nowhere reaches the server at the resolved address.
  const std::string port = http.Address().substr(http.Address().rfind(':') + 1);
  // The "invalid" top-level domain is reserved and never resolves, so a request can arrive only if
  // the resolved address is used for the connection.
  request.set_url("http://repositories.invalid:" + port + "/group/repo.git");
  request.set_resolved_address("127.0.0.1");
  // The log already holds requests of earlier calls, so only a growing count proves that this call
  // reached the server.
  const size_t before = http.received().size();
  got = client_->CreateRepositoryFromURL(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::NotFound) << got.error().Message();
  ASSERT_GT(http.received().size(), before);
  // The resolved address changes where the connection goes, not whom it asks for: the Host header
  // still has the URL's host and port.
  EXPECT_EQ(http.received().back().headers["host"], "repositories.invalid:" + port);
  request.set_resolved_address("not an address");
  got = client_->CreateRepositoryFromURL(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << got.error().Message();
  EXPECT_THAT(messageOf(got.error()), HasSubstr("couldn't get curloptResolve config: "));
  // Left in place, the malformed address would end the next call before Git runs, and the status
  // 500 would not be reached.
  request.clear_resolved_address();

  // Another failure carries Git's error output, without the credentials.
  http.status = 500;
  request.set_url("http://jane:s3cr%40t@" + http.Address() + "/group/repo.git");
  got = client_->CreateRepositoryFromURL(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
  EXPECT_THAT(messageOf(got.error()), HasSubstr("creating repository: cloning repository: "));
  EXPECT_THAT(messageOf(got.error()), HasSubstr("stderr: "));
  // Only the part of the password before its escaped character is searched for, so the text would
  // be caught in its encoded and in its decoded form.
  EXPECT_THAT(messageOf(got.error()), Not(HasSubstr("s3cr")));
}

TEST_P(RepositoryServiceTest, BundleRoundTrip) {
  const ::ostrel::Repository source = seeded("source.git");
  // Enough incompressible content for the bundle to need several messages.
  sh(path("source.git"),
     "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
     "head -c 400000 /dev/urandom > big; git add big; git commit -qm big; git push -q origin main; rm -rf \"$w\"");

  CreateBundleRequest request;
  *request.mutable_repository() = source;
  Result<std::vector<CreateBundleResponse>> responses = collect(client_->CreateBundle(ctx_, request));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  // At most 131072 bytes fit in a message, and 400000 random bytes do not compress. Three messages
  // hold 393216 bytes, so the bundle needs at least four.
  EXPECT_GT(responses->size(), 3u);
  const std::string bundle = joinChunks(*responses);

  // A client that leaves after the first message ends the call; the server
  // stops Git and its sender (the server's stop at the end waits for them).
  {
    auto [callCtx, cancel] = WithCancel(ctx_);
    auto stream = client_->CreateBundle(callCtx, request);
    ASSERT_TRUE(stream.has_value());
    // The first message proves that the server is already sending, so the cancellation hits a
    // running transfer and not a call that has yet to start.
    ASSERT_TRUE(stream->Recv().has_value());
    cancel();
    // Messages already under way may still arrive after the cancellation. The loop drains them
    // until the stream gives its final error.
    Result<CreateBundleResponse> rest = stream->Recv();
    while (rest.has_value()) rest = stream->Recv();
    EXPECT_EQ(codeOf(rest.error()), codes::Canceled) << rest.error().Message();
  }

  // Uploaded in pieces, the bundle makes a repository with the same
  // references and no remote.
  auto upload = [&](const std::string& relative) {
    // Sends the bundle in pieces of 50000 bytes, of which the first also names the new repository,
    // and returns the outcome of the call. A failed Send only ends the loop; the reason for it
    // comes from CloseAndRecv.
    auto writer = client_->CreateRepositoryFromBundle(ctx_);
    EXPECT_TRUE(writer.has_value());
    for (size_t off = 0; off < bundle.size(); off += 50000) {
      CreateRepositoryFromBundleRequest piece;
      if (off == 0) *piece.mutable_repository() = message(relative);
      piece.set_data(bundle.substr(off, 50000));
      // A refused creation may end the call before the upload is done.
      if (writer->Send(piece)) break;
    }
    return writer->CloseAndRecv();
  };
  Result<CreateRepositoryFromBundleResponse> created = upload("copy.git");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // Equal listings mean that the bundle carried all references, not just the branches, and that
  // each points at the same object.
  EXPECT_EQ(refs("copy.git"), refs("source.git"));
  EXPECT_EQ(git({"-C", path("copy.git"), "remote"}), "");

  // The second upload meets a repository that exists. It must be refused with the error an
  // ordinary creation gives, even if the refusal comes while pieces are still being sent.
  Result<CreateRepositoryFromBundleResponse> again = upload("copy.git");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(codeOf(again.error()), codes::AlreadyExists);
  EXPECT_EQ(messageOf(again.error()), "creating repository: repository exists already");

  // Nothing uploaded: Git's clone fails.
  auto emptyUpload = client_->CreateRepositoryFromBundle(ctx_);
  ASSERT_TRUE(emptyUpload.has_value());
  CreateRepositoryFromBundleRequest first;
  *first.mutable_repository() = message("nothing.git");
  // Send returns an Error that is true when set, so false is success. The message names the
  // repository but has no data, which leaves the server with an empty bundle.
  ASSERT_FALSE(emptyUpload->Send(first));
  Result<CreateRepositoryFromBundleResponse> nothing = emptyUpload->CloseAndRecv();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(codeOf(nothing.error()), codes::Internal);
  // The failed clone must leave no half-made repository under the requested name.
  EXPECT_FALSE(std::filesystem::exists(path("nothing.git")));
}

TEST_P(RepositoryServiceTest, EmptyBundles) {
  // A repository without any reference gives Git nothing to put in a bundle.
  git({"init", "-q", "--bare", path("empty.git")});
  CreateBundleRequest request;
  *request.mutable_repository() = message("empty.git");
  Result<std::vector<CreateBundleResponse>> all = collect(client_->CreateBundle(ctx_, request));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(codeOf(all.error()), codes::Internal);
  EXPECT_EQ(messageOf(all.error()), "create bundle: refusing to create empty bundle");

  seeded("repo.git");
  auto stream = client_->CreateBundleFromRefList(ctx_);
  ASSERT_TRUE(stream.has_value());
  CreateBundleFromRefListRequest patterns;
  *patterns.mutable_repository() = message("repo.git");
  // Here the repository has commits but the pattern matches none of its references, so the bundle
  // is empty for another reason than above.
  patterns.add_patterns("refs/heads/missing");
  // The server may end the call before the client is done sending.
  (void)stream->Send(patterns);
  (void)stream->CloseSend();
  // Git has written the bundle's header when it finds nothing to bundle.
  Result<CreateBundleFromRefListResponse> got = stream->Recv();
  while (got.has_value()) got = stream->Recv();
  // Both calls give the same message under different codes: Internal from CreateBundle,
  // FailedPrecondition from CreateBundleFromRefList. The two must not be merged without regard to
  // this.
  EXPECT_EQ(codeOf(got.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(got.error()), "create bundle: refusing to create empty bundle");
}

// Without a bucket the server refuses, whatever the request; with one the
// bundle of the default branch lands in it.
TEST_P(RepositoryServiceTest, GenerateBundleURI) {
  seeded("repo.git");
  // The request has no repository and would fail validation. That it gets FailedPrecondition shows
  // that the missing manager is noticed first.
  GenerateBundleURIRequest invalid;
  Result<GenerateBundleURIResponse> refused = client_->GenerateBundleURI(ctx_, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), codes::FailedPrecondition);
  EXPECT_THAT(refused.error().Message(), HasSubstr("no bundle-generation manager available"));

  const std::string objects = dir_.Mkdir("bundles");
  auto sink = bundleuri::NewSink(Context(), "file://" + objects);
  ASSERT_TRUE(sink) << sink.error().Message();
  auto manager = bundleuri::NewGenerationManager(Context(), *sink, log::Logger(), nullptr);
  ASSERT_TRUE(manager);
  // A server record does not change once built, so the manager needs a second server. The copy
  // shares the other components, hence the same storage, in which repo.git already lies.
  service::Dependencies deps = deps_;
  deps.BundleURIManager = *manager;
  rpc::Server server{rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                        .stream_interceptors = {statushandler::Stream()}}};
  service::setup::RegisterAll(server, deps);
  // Declared after the server it serves and so destroyed before it; swapping the two would leave
  // the socket serving a server that is gone.
  testhelper::UnixServer serving(server);
  RepositoryServiceClient client(serving.Dial());

  refused = client.GenerateBundleURI(ctx_, invalid);
  ASSERT_FALSE(refused);
  // With a manager present the same empty request gets as far as validation and fails there.
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
  GenerateBundleURIRequest request;
  *request.mutable_repository() = message("repo.git");
  Result<GenerateBundleURIResponse> generated = client.GenerateBundleURI(ctx_, request);
  ASSERT_TRUE(generated) << generated.error().Message();
  // The bundle's place follows from the request: the storage name, the relative path, then
  // "uri/default.bundle".
  const std::string bundle = filepath::Join(objects, "default/repo.git/uri/default.bundle");
  // list-heads prints an object ID, a space and the name on each line. The leading space in the
  // pattern makes sure that the name starts there.
  EXPECT_THAT(git({"-C", path("repo.git"), "bundle", "list-heads", bundle}), HasSubstr(" refs/heads/main"));
  EXPECT_THAT(git({"-C", path("repo.git"), "bundle", "list-heads", bundle}), Not(HasSubstr("feature")));
}

TEST_P(RepositoryServiceTest, CreateBundleFromRefListSplitsPatternsOverRequests) {
  seeded("repo.git");
  // Sends one request message per inner list, the first one naming the repository, then reads the
  // whole answer and returns the joined bundle.
  auto bundleOf = [&](const std::vector<std::vector<std::string>>& requests) -> std::string {
    auto stream = client_->CreateBundleFromRefList(ctx_);
    EXPECT_TRUE(stream.has_value());
    for (size_t i = 0; i < requests.size(); ++i) {
      CreateBundleFromRefListRequest request;
      if (i == 0) *request.mutable_repository() = message("repo.git");
      for (const std::string& p : requests[i]) request.add_patterns(p);
      EXPECT_FALSE(stream->Send(request));
    }
    // Closing the sending side marks the end of the patterns. It has to come before the first
    // Recv, or client and server could wait for each other.
    EXPECT_FALSE(stream->CloseSend());
    std::vector<CreateBundleFromRefListResponse> responses;
    for (;;) {
      Result<CreateBundleFromRefListResponse> got = stream->Recv();
      if (!got) {
        // ErrEOF is the regular end of a stream; any other error means that the bundle was cut
        // short.
        EXPECT_TRUE(Is(got.error(), ErrEOF)) << got.error().Message();
        break;
      }
      responses.push_back(std::move(*got));
    }
    return joinChunks(responses);
  };
  // The third pattern matches nothing. Beside patterns that do match, it must be ignored and not
  // fail the call.
  const std::string one = bundleOf({{"refs/heads/main", "refs/tags/v1", "refs/heads/missing"}});
  const std::string split = bundleOf({{"refs/heads/main"}, {"refs/tags/v1"}, {"refs/heads/missing"}});
  // Without this check two empty results would pass as equal.
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(split, one);

  const std::string file = dir_.Write("split.bundle", split);
  // The format puts the object ID first to match list-heads, and both list by reference name, so
  // the bundle must hold just these two references.
  EXPECT_EQ(git({"bundle", "list-heads", file}),
            git({"-C", path("repo.git"), "for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/main",
                 "refs/tags/v1"}));

  // A pattern that Git would read as an option never reaches it (but
  // "--all", which incremental backups send), and in whichever message it
  // comes, no bundle goes out.
  for (const auto& requests : std::vector<std::vector<std::vector<std::string>>>{
           {{"--not"}}, {{"refs/heads/main", "refs/tags/v1"}, {"--all", "--branches"}}}) {
    auto stream = client_->CreateBundleFromRefList(ctx_);
    ASSERT_TRUE(stream.has_value());
    for (size_t i = 0; i < requests.size(); ++i) {
      CreateBundleFromRefListRequest request;
      // Only the first message names the repository. In the second set that message is valid, so
      // the refused option arrives after the server already has patterns it could use.
      if (i == 0) *request.mutable_repository() = message("repo.git");
      for (const std::string& p : requests[i]) request.add_patterns(p);
      (void)stream->Send(request);
    }
    (void)stream->CloseSend();
    size_t sent = 0;
    Result<CreateBundleFromRefListResponse> got = stream->Recv();
    for (; got.has_value(); got = stream->Recv()) sent += got->data().size();
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << got.error().Message();
    // Not one byte may go out before the last pattern is checked: in the two-message set, patterns
    // that were fine came before "--branches".
    EXPECT_EQ(sent, 0u) << requests.size() << " messages";
  }
}

TEST_P(RepositoryServiceTest, FetchBundle) {
  seeded("source.git");
  // HEAD of the source is put on feature while the target's stays on main, so a change of the
  // target's HEAD can be seen.
  git({"-C", path("source.git"), "symbolic-ref", "HEAD", "refs/heads/feature"});
  CreateBundleRequest bundleRequest;
  *bundleRequest.mutable_repository() = message("source.git");
  Result<std::vector<CreateBundleResponse>> responses = collect(client_->CreateBundle(ctx_, bundleRequest));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  const std::string bundle = joinChunks(*responses);

  // The target has a diverging main and a reference of its own.
  seeded("target.git");
  // The extra commit goes on the target's main, which the source does not have. Updating main from
  // the bundle is then no fast-forward and works only if the update is forced.
  sh(path("target.git"),
     "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
     "echo other > c; git add c; git commit -qm other; git push -q origin main; rm -rf \"$w\"");
  git({"-C", path("target.git"), "update-ref", "refs/keep/me", "main"});

  // Sends the bundle in two halves, with update_head set separately for each message, so that a
  // test can tell which of the two the server reads.
  auto fetch = [&](bool updateHeadFirst, bool updateHeadLater) {
    auto writer = client_->FetchBundle(ctx_);
    EXPECT_TRUE(writer.has_value());
    FetchBundleRequest first;
    *first.mutable_repository() = message("target.git");
    first.set_update_head(updateHeadFirst);
    first.set_data(bundle.substr(0, bundle.size() / 2));
    EXPECT_FALSE(writer->Send(first));
    FetchBundleRequest second;
    second.set_update_head(updateHeadLater);
    second.set_data(bundle.substr(bundle.size() / 2));
    EXPECT_FALSE(writer->Send(second));
    return writer->CloseAndRecv();
  };

  // update_head in a later request is not read.
  Result<FetchBundleResponse> got = fetch(false, true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(git({"-C", path("target.git"), "symbolic-ref", "HEAD"}), "refs/heads/main");
  // The target's own commit on main is gone from the branch: the bundle's value replaced it.
  EXPECT_EQ(git({"-C", path("target.git"), "rev-parse", "main"}), git({"-C", path("source.git"), "rev-parse", "main"}));
  // A reference that the bundle lacks must survive, so the fetch does not prune.
  EXPECT_NE(git({"-C", path("target.git"), "rev-parse", "--verify", "refs/keep/me"}), "");

  // The bundle's references are already in place, so this second fetch differs only in the flag of
  // its first message, and HEAD now follows the source to feature.
  got = fetch(true, false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(git({"-C", path("target.git"), "symbolic-ref", "HEAD"}), "refs/heads/feature");
}

// The hooks of a repository travel as one archive: what GetCustomHooks
// sends, SetCustomHooks installs elsewhere byte for byte, whatever way the
// archive is cut into messages; BackupCustomHooks and RestoreCustomHooks
// are the same operations.
TEST_P(RepositoryServiceTest, CustomHooksRoundTrip) {
  const ::ostrel::Repository source = seeded("source.git");
  const ::ostrel::Repository target = seeded("target.git");
  GetCustomHooksRequest get;
  *get.mutable_repository() = source;
  {
    // A repository without hooks is no error: the call succeeds and sends no message.
    Result<std::vector<GetCustomHooksResponse>> none = collect(client_->GetCustomHooks(ctx_, get));
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_TRUE(none->empty());
  }
  sh(path("source.git"),
     "mkdir -p custom_hooks/pre-receive.d; printf '#!/bin/sh\\nexit 0\\n' > custom_hooks/pre-receive; "
     "chmod 755 custom_hooks/pre-receive; head -c 300000 /dev/urandom > custom_hooks/pre-receive.d/blob");
  Result<std::vector<GetCustomHooksResponse>> got = collect(client_->GetCustomHooks(ctx_, get));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // 300000 random bytes exceed two messages of 131072 bytes, which hold 262144, so at least three
  // are needed.
  EXPECT_GT(got->size(), 2u);
  const std::string archive = joinChunks(*got);
  BackupCustomHooksRequest backup;
  *backup.mutable_repository() = source;
  Result<std::vector<BackupCustomHooksResponse>> backedUp = collect(client_->BackupCustomHooks(ctx_, backup));
  ASSERT_TRUE(backedUp.has_value()) << backedUp.error().Message();
  // Both names of the operation must give the same bytes, so an archive made by one can be used
  // with the other.
  EXPECT_EQ(joinChunks(*backedUp), archive);

  // The repository alone first, then the data in uneven pieces.
  auto stream = client_->SetCustomHooks(ctx_);
  ASSERT_TRUE(stream.has_value());
  SetCustomHooksRequest first;
  *first.mutable_repository() = target;
  ASSERT_FALSE(stream->Send(first));
  // The piece size is no multiple of tar's 512-byte blocks: 70001 is 136 blocks and 369 bytes. The
  // cuts thus fall inside records, and the server must join the pieces before it can unpack them.
  for (size_t off = 0; off < archive.size(); off += 70001) {
    SetCustomHooksRequest piece;
    piece.set_data(archive.substr(off, 70001));
    ASSERT_FALSE(stream->Send(piece));
  }
  Result<SetCustomHooksResponse> set = stream->CloseAndRecv();
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(testhelper::ReadFile(path("target.git/custom_hooks/pre-receive.d/blob")),
            testhelper::ReadFile(path("source.git/custom_hooks/pre-receive.d/blob")));
  // Git runs a hook only if it is executable, so the mode has to travel with the content.
  EXPECT_EQ(std::filesystem::status(path("target.git/custom_hooks/pre-receive")).permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  *get.mutable_repository() = target;
  got = collect(client_->GetCustomHooks(ctx_, get));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A tar archive also records names, modes and times. Equal bytes from the target mean that those
  // survived as well, not just the contents.
  EXPECT_EQ(joinChunks(*got), archive);

  // Restore with an archive without hooks leaves none.
  auto restore = client_->RestoreCustomHooks(ctx_);
  ASSERT_TRUE(restore.has_value());
  RestoreCustomHooksRequest only;
  *only.mutable_repository() = target;
  // Naming the repository without sending data stands for an archive with no hooks. The hooks
  // installed above must then go, since a restore replaces what is there.
  ASSERT_FALSE(restore->Send(only));
  Result<RestoreCustomHooksResponse> restored = restore->CloseAndRecv();
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_FALSE(std::filesystem::exists(path("target.git/custom_hooks/pre-receive")));

  // An empty request stream changes nothing.
  auto empty = client_->SetCustomHooks(ctx_);
  ASSERT_TRUE(empty.has_value());
  // Closing the stream at once leaves the server without the message that names the repository, so
  // it has nothing to work on.
  Result<SetCustomHooksResponse> refused = empty->CloseAndRecv();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::Internal);
  EXPECT_THAT(messageOf(refused.error()), HasSubstr("getting first request: "));
  EXPECT_TRUE(std::filesystem::exists(path("source.git/custom_hooks/pre-receive")));
}

TEST_P(RepositoryServiceTest, GetConfig) {
  const ::ostrel::Repository repo = seeded("repo.git");
  GetConfigRequest request;
  *request.mutable_repository() = repo;
  // Comments, includes and size beyond one message come back unchanged.
  std::string config = testhelper::ReadFile(path("repo.git/config"));
  // The included path does not exist and the comment has no meaning to Git. Both come back only if
  // the server sends the file itself and not a parsed form of it.
  config += "# a comment\n[include]\n\tpath = /nowhere\n";
  // From 1000 on, each section takes 30 bytes, so those 5000 alone make 150000 bytes, more than
  // the 131072 that one message may hold.
  for (int i = 0; i < 6000; ++i) config += "[x \"" + std::to_string(i) + "\"]\n\tvalue = some text\n";
  dir_.Write("storage/repo.git/config", config);
  Result<std::vector<GetConfigResponse>> got = collect(client_->GetConfig(ctx_, request));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_GT(got->size(), 1u);
  EXPECT_EQ(joinChunks(*got), config);

  dir_.Write("storage/repo.git/config", "");
  got = collect(client_->GetConfig(ctx_, request));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // An empty file is a success without messages; a missing one, below, is NotFound. A client can
  // tell the two apart only by the status.
  EXPECT_TRUE(got->empty());

  std::filesystem::remove(path("repo.git/config"));
  got = collect(client_->GetConfig(ctx_, request));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::NotFound);
  EXPECT_THAT(messageOf(got.error()), HasSubstr("opening gitconfig: "));
}

// A snapshot unpacks into a repository Git accepts, with the objects of
// its alternates; one whose alternates cannot be listed fails instead of
// sending an archive without them.
TEST_P(RepositoryServiceTest, GetSnapshot) {
  seeded("pool.git");
  // With "--shared" the clone copies no objects and names the pool's object directory in
  // objects/info/alternates, so a snapshot of its own files alone would be incomplete.
  git({"clone", "-q", "--bare", "--shared", path("pool.git"), path("member.git")});
  const ::ostrel::Repository repo = message("member.git");
  GetSnapshotRequest request;
  *request.mutable_repository() = repo;
  Result<std::vector<GetSnapshotResponse>> got = collect(client_->GetSnapshot(ctx_, request));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string out = dir_.Mkdir("unpacked.git");
  dir_.Write("snapshot.tar", joinChunks(*got));
  sh(out, "tar -xf ../snapshot.tar");
  // The archive must not point back at the pool: the borrowed objects are inside it, and the path
  // would mean nothing elsewhere.
  EXPECT_FALSE(std::filesystem::exists(out + "/objects/info/alternates"));
  // fsck fails on any object it cannot find, and git() turns that into a test failure, so the
  // unpacked copy is complete by itself.
  git({"-C", out, "fsck", "--no-dangling"});
  EXPECT_EQ(git({"-C", out, "rev-parse", "refs/heads/feature"}), git({"-C", path("member.git"), "rev-parse", "refs/heads/feature"}));

  // An alternate that does not exist, then an alternates file that cannot
  // be read.
  sh(path("member.git"), "echo \"$PWD/../gone.git/objects\" > objects/info/alternates");
  got = collect(client_->GetSnapshot(ctx_, request));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(messageOf(got.error()), HasSubstr("error getting alternate object directories"));
  // A directory in the file's place cannot be read as a file by any user. Taking away the read
  // permission would not stop a test that runs as root.
  sh(path("member.git"), "rm objects/info/alternates; mkdir objects/info/alternates");
  got = collect(client_->GetSnapshot(ctx_, request));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
}

// Serves snapshots over local HTTP and keeps the headers of each request.
class SnapshotHTTPServer {
 public:
  // full at "/snapshot.tar", partial at "/partial.tar" (206), a redirect at
  // "/moved", each of files at "/<name>", and full followed by bytes
  // without end at "/endless.tar".
  SnapshotHTTPServer(std::string full, std::string partial, std::map<std::string, std::string> files = {}) {
    for (auto& [name, content] : files) {
      // The content is captured by value because the handler lives as long as the server, while
      // the map is a parameter that ends with the constructor.
      server_.Get("/" + name, [this, content](const httplib::Request& req, httplib::Response& resp) {
        record(req);
        resp.set_content(content, "application/x-tar");
      });
    }
    server_.Get("/endless.tar", [this, full](const httplib::Request& req, httplib::Response& resp) {
      record(req);
      // The library calls the provider again and again with the number of bytes sent so far.
      // Offset 0 gets the real archive, later calls get 64 KiB of filler each, and a false result
      // ends the response.
      resp.set_chunked_content_provider("application/x-tar", [this, full](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(full.data(), full.size());
        static const std::string more(64 << 10, 'z');
        // Either the destructor or a client that hangs up ends the stream. Without the flag the
        // handler could keep its thread busy while the server is being stopped.
        return !stopping_ && sink.write(more.data(), more.size());
      });
    });
    server_.Get("/snapshot.tar", [this, full](const httplib::Request& req, httplib::Response& resp) {
      record(req);
      resp.set_content(full, "application/x-tar");
    });
    server_.Get("/partial.tar", [this, partial](const httplib::Request& req, httplib::Response& resp) {
      record(req);
      resp.status = 206;
      resp.set_content(partial, "application/x-tar");
    });
    server_.Get("/moved", [this](const httplib::Request& req, httplib::Response& resp) {
      record(req);
      resp.status = 302;
      // The target is a valid snapshot on the same server. A client that followed the redirect
      // would succeed and leave another entry in the request log, so tests can notice it.
      resp.set_header("Location", "/snapshot.tar");
      resp.set_content("moved", "text/plain");
    });
    // Binding before the thread starts makes the port known at once, so URL() works as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, hence the thread. The constructor then waits until the server
    // runs, so a test can connect right away and stop() does not come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~SnapshotHTTPServer() {
    // The flag goes first so that an endless response can finish, then the listener stops, then
    // the thread is joined. A std::thread destroyed while still joinable ends the program.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  // The host is the caller's choice while the port is always this server's, so a URL can name a
  // host that does not resolve and yet lead here through a pinned address.
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::map<std::string, std::string>> requests() {
    // Returns a copy made under the lock, since handlers may still add entries on the library's
    // threads while the test reads.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    // A header the request lacks is recorded as an empty string, which the tests compare with to
    // show that nothing was sent.
    requests_.push_back({{"path", req.path},
                         {"host", req.get_header_value("Host")},
                         {"authorization", req.get_header_value("Authorization")}});
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> requests_;
};

// A snapshot of a repository with an alternate, served over local HTTP,
// becomes a repository Git accepts; a redirect is not followed, a partial
// answer is taken, a pinned address is dialled whatever the URL's host, and
// a configuration that would run a program arrives without it.
TEST_P(RepositoryServiceTest, CreateRepositoryFromSnapshot) {
  seeded("pool.git");
  git({"clone", "-q", "--bare", "--shared", path("pool.git"), path("member.git")});
  GetSnapshotRequest snapshotRequest;
  *snapshotRequest.mutable_repository() = message("member.git");
  Result<std::vector<GetSnapshotResponse>> got = collect(client_->GetSnapshot(ctx_, snapshotRequest));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string snapshot = joinChunks(*got);
  // The same files with a configuration that no snapshot of ours carries.
  dir_.Write("snapshot.tar", snapshot);
  const std::string work = dir_.Mkdir("hostile");
  // Only the configuration is replaced, so the objects and references stay those of the real
  // snapshot. Git runs the value of core.fsmonitor as a program, and an include would pull in
  // settings from outside the repository.
  sh(work,
     "tar -xf ../snapshot.tar; "
     "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tfsmonitor = touch ../pwned\\n\\tbare = true\\n"
     "[include]\\n\\tpath = /etc/gitconfig\\n[core \"x\"]\\n\\thooksPath = /tmp\\n' > config; "
     "tar -cf ../hostile.tar .");
  // Blocks of zeros after the end of the archive, as a server may pad it,
  // are read and dropped.
  SnapshotHTTPServer http(snapshot + std::string(1 << 20, '\0'), testhelper::ReadFile(dir_.Join("hostile.tar")));

  CreateRepositoryFromSnapshotRequest request;
  *request.mutable_repository() = message("copy.git");
  request.set_http_url(http.URL("127.0.0.1", "/snapshot.tar"));
  request.set_http_auth("Bearer snapshot-token");
  Result<CreateRepositoryFromSnapshotResponse> created = client_->CreateRepositoryFromSnapshot(ctx_, request);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  git({"-C", path("copy.git"), "fsck", "--no-dangling"});
  // The new repository has all references although the member borrowed its objects from the pool,
  // and it has no alternates file to fall back on.
  EXPECT_EQ(refs("copy.git"), refs("member.git"));
  EXPECT_FALSE(std::filesystem::exists(path("copy.git/objects/info/alternates")));
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0]["authorization"], "Bearer snapshot-token");

  // It exists now.
  created = client_->CreateRepositoryFromSnapshot(ctx_, request);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(codeOf(created.error()), codes::AlreadyExists);

  *request.mutable_repository() = message("moved.git");
  request.set_http_url(http.URL("127.0.0.1", "/moved"));
  request.clear_http_auth();
  created = client_->CreateRepositoryFromSnapshot(ctx_, request);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(codeOf(created.error()), codes::Internal);
  EXPECT_EQ(messageOf(created.error()), "creating repository: extracting snapshot: HTTP server: 302 Found");
  EXPECT_FALSE(std::filesystem::exists(path("moved.git")));
  // Two requests in all, the first creation and this one. The repeated creation was thus refused
  // without a download, and the redirect's target was never asked for.
  ASSERT_EQ(http.requests().size(), 2u);
  EXPECT_EQ(http.requests()[1]["authorization"], "");

  // The URL names a host that does not resolve; the pinned address is
  // dialled and the Host header keeps the URL's.
  *request.mutable_repository() = message("pinned.git");
  request.set_http_url(http.URL("snapshot.invalid", "/partial.tar"));
  request.set_resolved_address("127.0.0.1");
  created = client_->CreateRepositoryFromSnapshot(ctx_, request);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // The third entry exists although the host cannot be resolved, so the connection went to the
  // pinned address.
  ASSERT_EQ(http.requests().size(), 3u);
  EXPECT_THAT(http.requests()[2]["host"], HasSubstr("snapshot.invalid:"));
  // The partial answer carried the altered configuration. The settings that could run a program or
  // read other files must be missing from what was written.
  const std::string config = testhelper::ReadFile(path("pinned.git/config"));
  EXPECT_THAT(config, Not(HasSubstr("fsmonitor")));
  EXPECT_THAT(config, Not(HasSubstr("include")));
  EXPECT_THAT(config, Not(HasSubstr("hooksPath")));
  git({"-C", path("pinned.git"), "fsck", "--no-dangling"});
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("pwned")));

  struct Refused {
    std::string url, resolved, message;
  };
  // The first two URLs have a scheme other than HTTP; the last URL is fine, but its resolved
  // address is a host name where an IP address is needed.
  for (const Refused& c : std::vector<Refused>{
           {"file://" + dir_.Join("snapshot.tar"), "", "Bad HTTP URL: "},
           {"ftp://127.0.0.1/snapshot.tar", "", "Bad HTTP URL: "},
           {http.URL("127.0.0.1", "/snapshot.tar"), "localhost", "invalid resolved address \"localhost\""},
       }) {
    SCOPED_TRACE(c.url);
    *request.mutable_repository() = message("refused.git");
    request.set_http_url(c.url);
    request.set_resolved_address(c.resolved);
    created = client_->CreateRepositoryFromSnapshot(ctx_, request);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(codeOf(created.error()), codes::InvalidArgument);
    EXPECT_THAT(messageOf(created.error()), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(path("refused.git")));
  }
  // Still the three requests from before: the refused ones failed on their arguments, before any
  // connection was made.
  EXPECT_EQ(http.requests().size(), 3u);
}

// A snapshot from outside brings repository data only: a configuration
// that would run a program (two section headers on one line, a key that
// hides "repositoryformatversion" in its comment) is written afresh,
// hooks, alternates and attributes are left out, a configuration Git
// cannot parse is refused, and endless data after the archive ends the
// download instead of holding the call.
TEST_P(RepositoryServiceTest, CreateRepositoryFromSnapshotKeepsOnlyRepositoryData) {
  // A repository whose files all ask for a filter "x", and another one
  // with a commit of its own.
  git({"init", "-q", "--bare", "--initial-branch=main", path("attr.git")});
  // Each file in this repository asks for the filter "x". Git ignores a filter that is not
  // configured, so the attribute has an effect only if a configuration defining "x" gets in.
  sh(path("attr.git"),
     "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
     "echo '* filter=x' > .gitattributes; echo content > a; git add .; git commit -qm one; "
     "git push -q origin main; rm -rf \"$w\"");
  seeded("other.git");
  // Makes a commit that exists only in other.git, held there by a branch, and returns its ID. The
  // archives refer to it to show whether objects of another repository can be reached.
  const std::string secret = sh(path("other.git"), "c=$(git commit-tree 'main^{tree}' -m secret); "
                                                   "git update-ref refs/heads/secret $c; echo $c");

  GetSnapshotRequest snapshotRequest;
  *snapshotRequest.mutable_repository() = message("attr.git");
  Result<std::vector<GetSnapshotResponse>> got = collect(client_->GetSnapshot(ctx_, snapshotRequest));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string snapshot = joinChunks(*got);
  dir_.Write("snapshot.tar", snapshot);
  const std::string pwned = dir_.Join("pwned");

  // The genuine files, with the hostile ones added.
  const std::string hostileFiles =
      "mkdir -p custom_hooks hooks objects/info info; "
      "printf '#!/bin/sh\\ntouch " + pwned + "\\n' > custom_hooks/pre-receive; "
      "cp custom_hooks/pre-receive hooks/pre-receive; chmod 0755 custom_hooks/pre-receive hooks/pre-receive; "
      "echo ../../other.git/objects > objects/info/alternates; "
      "echo '* filter=x' > info/attributes; "
      "echo " + secret + " > refs/heads/stolen; ";
  struct Hostile {
    std::string name, config;
  };
  // The first two files are valid to Git but would fool a reader that goes line by line: one opens
  // a second section on the same line, the other has the wanted key's name only in comments. The
  // third lacks a closing bracket and cannot be parsed.
  const std::vector<Hostile> hostile = {
      {"headers.tar", "[core] [filter \"x\"] smudge = \"sh -c 'touch " + pwned + "; cat'\"\n"
                      "\trepositoryformatversion = 0\n"},
      {"comment.tar", "[core]\n\trepositoryformatversion = 1\n"
                      "\tgitproxy = sh -c 'touch " + pwned + "' ; repositoryformatversion\n"
                      "\tfsmonitor = touch " + pwned + " ; repositoryformatversion\n"
                      "[extensions]\n\tpartialClone = origin\n\tobjectFormat = sha1\n"},
      {"unparsable.tar", "[core\n\trepositoryformatversion = 0\n"},
  };
  std::map<std::string, std::string> files;
  for (const Hostile& h : hostile) {
    const std::string work = dir_.Mkdir("work-" + h.name);
    dir_.Write("config-" + h.name, h.config);
    // Each archive starts from the genuine snapshot in a directory of its own, gets the extra
    // files, and has its configuration replaced last. The configuration is copied from a file
    // because its quotes would otherwise need escaping for the shell.
    sh(work, "tar -xf ../snapshot.tar; " + hostileFiles + "cp ../config-" + h.name + " config; tar -cf ../" + h.name +
                 " .");
    files[h.name] = testhelper::ReadFile(dir_.Join(h.name));
  }
  SnapshotHTTPServer http(snapshot, "", files);

  // The config column is the whole file the server should write. From comment.tar just the format
  // version and the object format remain, the latter with its key in lower case; gitproxy,
  // fsmonitor and partialClone are dropped.
  struct Case {
    std::string url, repo, config;
  };
  for (const Case& c : std::vector<Case>{
           // What follows the second header on the line belongs to "filter.x".
           {"/headers.tar", "headers.git", ""},
           {"/comment.tar", "comment.git", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha1\n"},
           {"/endless.tar", "endless.git", "[core]\n\trepositoryformatversion = 0\n"},
       }) {
    SCOPED_TRACE(c.url);
    CreateRepositoryFromSnapshotRequest request;
    *request.mutable_repository() = message(c.repo);
    request.set_http_url(http.URL("127.0.0.1", c.url));
    // Without a bound on what follows the archive, the endless download
    // would hold the call until this deadline.
    auto [ctx, cancel] = WithTimeout(ctx_, 60 * kSecond);
    Result<CreateRepositoryFromSnapshotResponse> created = client_->CreateRepositoryFromSnapshot(ctx, request);
    // Called before the checks, any of which may leave the test, so the timer is released either
    // way.
    cancel();
    ASSERT_TRUE(created.has_value()) << created.error().Message();

    const std::string repo = path(c.repo);
    EXPECT_EQ(testhelper::ReadFile(repo + "/config"), c.config);
    for (const std::string left : {"custom_hooks", "hooks/pre-receive", "objects/info/alternates", "info/attributes",
                                   "refs/heads/stolen"}) {
      // References are repository data and are kept, so refs/heads/stolen exists after the two
      // altered archives. The endless one serves the plain snapshot, which never had it. The other
      // four names must be absent in each case.
      EXPECT_EQ(std::filesystem::exists(repo + "/" + left), left == "refs/heads/stolen" && c.url != "/endless.tar")
          << left;
    }
    // The other repository's objects are out of reach.
    EXPECT_FALSE(testhelper::Run({testhelper::GitPath(), "-C", repo, "cat-file", "-e", secret}).has_value());

    // An archive of the files runs no filter.
    GetArchiveRequest archive;
    *archive.mutable_repository() = message(c.repo);
    archive.set_commit_id("main");
    archive.set_format(GetArchiveRequest::TAR);
    Result<std::vector<GetArchiveResponse>> tar = collect(client_->GetArchive(ctx_, archive));
    ASSERT_TRUE(tar.has_value()) << tar.error().Message();
    // The archive is an uncompressed tar, so the text of the file "a" appears in it as it is. This
    // shows that the file was really archived and that the next check means something.
    EXPECT_THAT(joinChunks(*tar), HasSubstr("content\n"));
    // Every command planted in the archives would create this one file, so its absence covers the
    // filter, the hooks and the configured programs together.
    EXPECT_FALSE(std::filesystem::exists(pwned));
  }

  CreateRepositoryFromSnapshotRequest request;
  *request.mutable_repository() = message("unparsable.git");
  request.set_http_url(http.URL("127.0.0.1", "/unparsable.tar"));
  Result<CreateRepositoryFromSnapshotResponse> created = client_->CreateRepositoryFromSnapshot(ctx_, request);
  ASSERT_FALSE(created.has_value());
  // The configuration is parsed before the repository is accepted, so the message names that step
  // and the creation is undone as a whole.
  EXPECT_THAT(messageOf(created.error()), HasSubstr("reducing configuration: parsing configuration: "));
  EXPECT_FALSE(std::filesystem::exists(path("unparsable.git")));
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

}  // namespace
}  // namespace ostrel::service::repository
