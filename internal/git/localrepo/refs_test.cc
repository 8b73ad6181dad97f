#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/localrepo/remote_references.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/git/updateref/updateref.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/git_daemon.h"

namespace ostrel::localrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using git::ReferenceName;
using git::Revision;
using testrepo::git;

class RefsTest : public testrepo::RepoTest {
 protected:
  void updateRef(const std::string& name, const std::string& oid) { git({"-C", path_, "update-ref", name, oid}); }
  void deleteRef(const std::string& name) { git({"-C", path_, "update-ref", "-d", name}); }
  void symbolicRef(const std::string& name, const std::string& target) {
    git({"-C", path_, "symbolic-ref", name, target});
  }
  git::Reference ref(const std::string& name, const std::string& target, bool symbolic = false) {
    return git::Reference{ReferenceName(name), target, symbolic};
  }
};

// The reader's resolution gives rev-parse's answer, errors included.
TEST_P(RefsTest, ResolveRevision) {
  struct Case {
    std::string revision;
    std::string want;  // the object ID, or the error
  };
  std::string missing = commit_;
  missing[0] = missing[0] == 'f' ? 'e' : 'f';
  std::string upper = commit_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"main", commit_},
      {"main~", parent_},
      {"main^{tree}", tree_},
      {"main:file", blob_},
      {"main^{commit}", commit_},
      {"refs/heads/main", commit_},
      {commit_, commit_},
      {upper, commit_},
      {commit_.substr(0, 12), commit_},
      // A full ID is its own name, present or not.
      {missing, missing},
      {missing + "^{commit}", "reference not found"},
      {"nope", "reference not found"},
      {"main:missing", "reference not found"},
      {"main\nmain", "reference not found"},
      {"", "repository cannot contain empty reference name"},
      {"--all", R"(positional arg "--all" cannot start with dash '-': invalid argument)"},
      {std::string("main\0x", 6), R"(argument "main\x00x" contains a NUL byte: invalid argument)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    for (bool reader : {false, true}) {
      SCOPED_TRACE(reader ? "reader" : "rev-parse");
      Result<git::ObjectID> oid = reader ? repo_->ResolveRevisionWithReader(ctx_, Revision(c.revision))
                                         : repo_->ResolveRevision(ctx_, Revision(c.revision));
      if (oid) {
        EXPECT_EQ(oid->String(), c.want);
        continue;
      }
      EXPECT_EQ(oid.error().Message(), c.want);
      if (c.want == "reference not found") {
        EXPECT_EQ(oid.error(), git::ErrReferenceNotFound);
      }
    }
    Result<bool> has = repo_->HasRevision(ctx_, Revision(c.revision));
    if (c.want == "reference not found") {
      EXPECT_FALSE(has.value_or(true));
    } else if (c.want.find(' ') != std::string::npos) {
      // Anything but an unresolvable revision is an error, not "no".
      EXPECT_FALSE(has.has_value());
    } else {
      EXPECT_TRUE(has.value_or(false));
    }
  }
  EXPECT_TRUE(Is(repo_->ResolveRevision(ctx_, Revision("--all")).error(), gitcmd::ErrInvalidArg));
}

TEST_P(RefsTest, ResolveRevisionReportsAnEndedRequest) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  Result<git::ObjectID> oid = repo_->ResolveRevision(ctx, Revision("main"));
  ASSERT_FALSE(oid.has_value());
  EXPECT_NE(oid.error(), git::ErrReferenceNotFound);
  EXPECT_FALSE(repo_->HasRevision(ctx, Revision("main")).has_value());
  Result<git::ObjectID> read = repo_->ResolveRevisionWithReader(ctx, Revision("main"));
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error(), git::ErrReferenceNotFound);
}

TEST_P(RefsTest, GetReference) {
  updateRef("refs/heads/a/b", commit_);
  Result<git::Reference> found = repo_->GetReference(ctx_, ReferenceName("refs/heads/main"));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, ref("refs/heads/main", commit_));

  Result<git::Reference> ambiguous = repo_->GetReference(ctx_, ReferenceName("refs/heads/a"));
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().Message(), R"(reference is ambiguous: conflicts with "refs/heads/a/b")");
  EXPECT_TRUE(Is(ambiguous.error(), git::ErrReferenceAmbiguous));

  EXPECT_EQ(repo_->GetReference(ctx_, ReferenceName("refs/heads/nope")).error(), git::ErrReferenceNotFound);
}

TEST_P(RefsTest, ListsReferencesByPattern) {
  updateRef("refs/heads/feature", parent_);
  updateRef("refs/tags/v1", commit_);
  updateRef("refs/remotes/origin/x", parent_);
  symbolicRef("refs/heads/sym", "refs/heads/main");

  const git::Reference feature = ref("refs/heads/feature", parent_), main = ref("refs/heads/main", commit_),
                       sym = ref("refs/heads/sym", commit_, true), tag = ref("refs/tags/v1", commit_),
                       remote = ref("refs/remotes/origin/x", parent_);
  struct Case {
    std::vector<std::string> patterns;
    std::vector<git::Reference> want;
  };
  const Case cases[] = {
      {{}, {feature, main, sym, remote, tag}},
      {{"refs/heads/"}, {feature, main, sym}},
      {{"refs/tags/", "refs/remotes"}, {remote, tag}},
      {{"refs/heads/f*"}, {feature}},
      {{"refs/heads/ma"}, {}},
      {{"refs/nothing/"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    Result<std::vector<git::Reference>> refs = repo_->GetReferences(ctx_, c.patterns);
    ASSERT_TRUE(refs.has_value()) << refs.error().Message();
    EXPECT_EQ(*refs, c.want);
  }
  EXPECT_EQ(*repo_->GetBranches(ctx_), (std::vector<git::Reference>{feature, main, sym}));
  EXPECT_TRUE(*repo_->HasBranches(ctx_));

  for (const std::string name : {"refs/heads/feature", "refs/heads/main", "refs/heads/sym"}) deleteRef(name);
  EXPECT_FALSE(*repo_->HasBranches(ctx_));
  EXPECT_TRUE(repo_->GetBranches(ctx_)->empty());
}

TEST_P(RefsTest, UpdateRef) {
  const git::ObjectID zero = hash().ZeroOID;
  const ReferenceName branch("refs/heads/branch");
  ASSERT_EQ(repo_->UpdateRef(ctx_, branch, git::ObjectID(parent_), zero), Error());
  ASSERT_EQ(repo_->UpdateRef(ctx_, branch, git::ObjectID(commit_), git::ObjectID(parent_)), Error());
  EXPECT_EQ(resolve("refs/heads/branch"), commit_);

  // The old value no longer holds: the update is refused and changes
  // nothing.
  Error err = repo_->UpdateRef(ctx_, branch, git::ObjectID(tree_), git::ObjectID(parent_));
  EXPECT_EQ(err.Message(), "commit: reference does not point to expected object");
  EXPECT_TRUE(Is(err, ErrMismatchingState));
  const auto* mismatch = As<updateref::MismatchingStateError>(err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->ReferenceName, "refs/heads/branch");
  EXPECT_EQ(mismatch->ActualObjectID, commit_);
  EXPECT_EQ(resolve("refs/heads/branch"), commit_);

  // Other refusals do not match the sentinel.
  err = repo_->UpdateRef(ctx_, branch, git::ObjectID(parent_), zero);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("commit: "));
  EXPECT_FALSE(Is(err, ErrMismatchingState));

  ASSERT_EQ(repo_->UpdateRef(ctx_, branch, zero, git::ObjectID(commit_)), Error());
  EXPECT_EQ(resolve("refs/heads/branch"), "");
}

TEST_P(RefsTest, SetDefaultBranchSwitchesHead) {
  updateRef("refs/heads/feature", parent_);
  ASSERT_EQ(repo_->SetDefaultBranch(ctx_, noVotes_, ReferenceName("refs/heads/feature")), Error());
  EXPECT_EQ(repo_->HeadReference(ctx_)->String(), "refs/heads/feature");
  // HEAD itself moved; the branch it pointed to kept its commit.
  EXPECT_EQ(resolve("refs/heads/main"), commit_);
  EXPECT_EQ(resolve("HEAD"), parent_);

  // A branch that does not exist yet may become the default.
  ASSERT_EQ(repo_->SetDefaultBranch(ctx_, noVotes_, ReferenceName("refs/heads/unborn")), Error());
  EXPECT_EQ(repo_->HeadReference(ctx_)->String(), "refs/heads/unborn");

  for (const std::string name : {"main", "HEAD", "refs/heads/a..b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(repo_->SetDefaultBranch(ctx_, noVotes_, ReferenceName(name)).Message(),
              Sprintf("%q is a malformed refname", name));
    EXPECT_EQ(repo_->HeadReference(ctx_)->String(), "refs/heads/unborn");
  }
}

TEST_P(RefsTest, GetDefaultBranch) {
  auto defaultBranch = [&]() {
    Result<ReferenceName> name = repo_->GetDefaultBranch(ctx_);
    EXPECT_TRUE(name.has_value()) << name.error().Message();
    return name.value_or(ReferenceName("<error>")).String();
  };
  updateRef("refs/heads/zeta", commit_);
  updateRef("refs/heads/beta", commit_);
  EXPECT_EQ(defaultBranch(), "refs/heads/main");
  symbolicRef("HEAD", "refs/heads/zeta");
  EXPECT_EQ(defaultBranch(), "refs/heads/zeta");

  // HEAD names a missing branch: main, then master, then the lowest name.
  symbolicRef("HEAD", "refs/heads/gone");
  updateRef("refs/heads/master", commit_);
  EXPECT_EQ(defaultBranch(), "refs/heads/main");
  deleteRef("refs/heads/main");
  EXPECT_EQ(defaultBranch(), "refs/heads/master");
  deleteRef("refs/heads/master");
  EXPECT_EQ(defaultBranch(), "refs/heads/beta");
  deleteRef("refs/heads/beta");
  deleteRef("refs/heads/zeta");
  EXPECT_EQ(defaultBranch(), "");

  git({"-C", path_, "update-ref", "--no-deref", "HEAD", commit_});
  EXPECT_FALSE(repo_->GetDefaultBranch(ctx_).has_value());
  EXPECT_FALSE(repo_->HeadReference(ctx_).has_value());
}

TEST_P(RefsTest, GuessHead) {
  // No Git runs for a symbolic head.
  std::shared_ptr<Repo> gone = factory_.Build([] {
    ::ostrel::Repository msg;
    msg.set_storage_name("default");
    msg.set_relative_path("gone.git");
    return msg;
  }());
  EXPECT_EQ(gone->GuessHead(ctx_, ref("HEAD", "refs/heads/x", true))->String(), "refs/heads/x");

  updateRef("refs/heads/master", commit_);
  updateRef("refs/heads/alpha", commit_);
  updateRef("refs/heads/other", parent_);
  auto guess = [&](const std::string& target) {
    Result<ReferenceName> name = repo_->GuessHead(ctx_, ref("HEAD", target));
    return name ? name->String() : name.error().Message();
  };
  EXPECT_EQ(guess(commit_), "refs/heads/main");
  deleteRef("refs/heads/main");
  EXPECT_EQ(guess(commit_), "refs/heads/master");
  deleteRef("refs/heads/master");
  EXPECT_EQ(guess(commit_), "refs/heads/alpha");
  EXPECT_EQ(guess(parent_), "refs/heads/other");
  EXPECT_EQ(guess(tree_), "guess head: reference not found");
}

TEST_P(RefsTest, GetRemoteReferences) {
  updateRef("refs/tags/v1", parent_);
  symbolicRef("refs/heads/sym", "refs/heads/main");
  auto daemon = testhelper::GitDaemon::Start(storage_);
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
  const std::string url = (*daemon)->URL("repo.git");

  Result<std::vector<git::Reference>> refs = repo_->GetRemoteReferences(ctx_, url);
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_THAT(*refs, ElementsAre(ref("refs/heads/main", commit_), ref("refs/heads/sym", commit_, true),
                                 ref("refs/tags/v1", parent_)));

  refs = repo_->GetRemoteReferences(ctx_, url, {WithPatterns({"refs/tags/*"})});
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_THAT(*refs, ElementsAre(ref("refs/tags/v1", parent_)));

  // A remote on this machine is refused before Git runs, whether named as
  // the remote or configured for this run.
  struct Refused {
    std::string remote;
    std::vector<config::GitConfig> config;
  };
  const Refused refused[] = {
      {path_, {}},
      {"file://" + path_, {}},
      {"ext::sh -c true", {}},
      {"inmemory", {{"remote.inmemory.url", path_}}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.remote);
    refs = repo_->GetRemoteReferences(ctx_, r.remote, {WithConfig(r.config)});
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(structerr::GRPCCode(refs.error()), codes::InvalidArgument) << refs.error().Message();
    EXPECT_THAT(refs.error().Message(), ::testing::StartsWith("invalid remote URL: "));
  }

  // Configuration reaches Git through its environment: here it configures
  // the remote.
  refs = repo_->GetRemoteReferences(ctx_, "origin", {WithConfig({{"remote.origin.url", url}}),
                                                     WithPatterns({"refs/heads/main"})});
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_THAT(*refs, ElementsAre(ref("refs/heads/main", commit_)));

  refs = repo_->GetRemoteReferences(ctx_, "https://user:secret@127.0.0.1:1/repo.git");
  ASSERT_FALSE(refs.has_value());
  EXPECT_THAT(refs.error().Message(), ::testing::StartsWith("create git ls-remote: exit status 128, stderr: "));
  EXPECT_THAT(refs.error().Message(), ::testing::Not(HasSubstr("secret")));
}

// A git:// remote reaches the address the request resolved its host to,
// and Git resolves nothing itself: here the host has no address at all.
TEST_P(RefsTest, GitURLsArePinnedToTheResolvedAddress) {
  auto daemon = testhelper::GitDaemon::Start(storage_);
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
  std::string url = (*daemon)->URL("repo.git");
  ASSERT_TRUE(url.starts_with("git://127.0.0.1:"));
  url.replace(std::string_view("git://").size(), std::string_view("127.0.0.1").size(), "pinned.invalid");

  auto pinned = gitcmd::GetURLAndResolveConfig(url, "127.0.0.1");
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  auto& [pinnedURL, config] = *pinned;
  Result<std::vector<git::Reference>> refs =
      repo_->GetRemoteReferences(ctx_, pinnedURL, {WithConfig(config), WithPatterns({"refs/heads/main"})});
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_THAT(*refs, ElementsAre(ref("refs/heads/main", commit_)));
}

INSTANTIATE_TEST_SUITE_P(Formats, RefsTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

TEST(ParseRemoteReferencesTest, Parses) {
  struct Case {
    std::string output;
    std::string want;  // the references as "name target [symbolic]" lines, or the error
  };
  const Case cases[] = {
      {"", ""},
      {"a1\trefs/heads/main\nref: refs/heads/main\tHEAD\na1\tHEAD\n", "refs/heads/main a1\nHEAD a1 symbolic\n"},
      {"a1\trefs/heads/main", "refs/heads/main a1\n"},
      {"a1 refs/heads/main\n", R"(invalid ls-remote output line: "a1 refs/heads/main")"},
      {"ref: refs/heads/main\tHEAD\n", R"(missing dereferenced symbolic ref line for "HEAD")"},
      {"ref: refs/heads/main\tHEAD\na1 HEAD\n", R"(invalid dereferenced symbolic ref line: "a1 HEAD")"},
      {"ref: refs/heads/main\tHEAD\na1\trefs/heads/main\n",
       R"(expected dereferenced symbolic ref "HEAD" but got reference "refs/heads/main")"},
      {"a1\t" + std::string(70000, 'x') + "\n", "scan: bufio.Scanner: token too long"},
      {"ref: x\tHEAD\na1\t" + std::string(70000, 'x') + "\n",
       "scan dereferenced symbolic ref: bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 80));
    Result<std::vector<git::Reference>> refs = parseRemoteReferences(c.output);
    std::string got;
    if (!refs) {
      got = refs.error().Message();
    } else {
      for (const git::Reference& r : *refs) {
        got += r.Name.String() + " " + r.Target + (r.IsSymbolic ? " symbolic" : "") + "\n";
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ostrel::localrepo
