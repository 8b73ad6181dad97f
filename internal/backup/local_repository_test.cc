/*
 * Runs the local repository against real Git repositories in a temporary directory and compares
 * the outcome with what plain Git commands say about them. Seed builds a repository without the
 * code under test; Backup and Restore then drive that code in the order a backup manager would,
 * and Listed gives the expected reference list. Most tests repeat for each mix of object format,
 * reference backend and Git build, carried by the test parameter and by metadata on the context.
 * ResetRefsTest adds a hook that logs committed transactions, so its tests check how a reset was
 * applied as well as its result. The iterator test at the end stands alone, with one large
 * repository of its own.
 */
#include "internal/backup/local_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "internal/archive/archivetest/archivetest.h"
#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/codes.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Object format, reference backend, Git build.
using Param = std::tuple<std::string, std::string, std::string>;

// What one backup step keeps: the reference list ("<oid> <name>" lines, as
// the manager writes it), the bundle and the custom hooks archive (empty
// when there was nothing to write).
struct Step {
  std::string refs;
  std::string bundle;
  std::string hooks;
};

// Splits each line at its first space, which must be there: "<oid> refs/heads/main" gives target
// and name. Empty text gives an empty list. Restore leaves HEAD out, as it sets that by itself
// through SetHeadReference.
std::vector<git::Reference> ParseRefs(const std::string& text, bool withHead) {
  std::vector<git::Reference> refs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    git::Reference ref{git::ReferenceName(line.substr(space + 1)), line.substr(0, space), false};
    if (withHead || ref.Name.String() != "HEAD") refs.push_back(ref);
  }
  return refs;
}

class LocalRepositoryTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    locator_ = config::NewLocator(cfg_);
    counter_ = counter::NewRepositoryCounter(cfg_.storage);
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"), {gitcmd::WithLocator(locator_)});
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    factory_ = *factory;
    cache_ = catfile::NewCache(cfg_);
    // Direct calls on ctx_ run on the Git build of the parameter. Calls through harness_ come with
    // a context of their own and get the same treatment in its handler.
    std::tie(ctx_, cancel_) = WithCancel(Context());
    ctx_ = withBuild(ctx_);
  }

  void TearDown() override {
    cache_->Stop();
    cancel_();
  }

  // Any format but "sha256" means SHA-1 here, and in backend() below any name but "reftable" means
  // files, so a new parameter value needs a branch of its own.
  const git::ObjectHash& hash() const {
    return std::get<0>(GetParam()) == "sha256" ? git::ObjectHashSHA256 : git::ObjectHashSHA1;
  }
  const git::ReferenceBackend& backend() const {
    return std::get<1>(GetParam()) == "reftable" ? git::ReferenceBackendReftables : git::ReferenceBackendFiles;
  }
  // ctx, running the server's Git on the build of the parameter.
  Context withBuild(const Context& ctx) const {
    if (std::get<2>(GetParam()) != "master") return ctx;
    // Metadata already on the context is copied and kept, since the new set replaces the old one
    // as a whole. A call that came through the harness would otherwise lose what it carried.
    const metadata::MD* incoming = metadata::FromIncomingContext(ctx);
    metadata::MD md = incoming != nullptr ? *incoming : metadata::MD();
    md.Set(featureflag::GitMaster.MetadataKey(), {"true"});
    return metadata::NewIncomingContext(ctx, md);
  }

  std::string Path(const std::string& rel) const { return filepath::Join(storage_, rel); }

  // The backup view of the repository rel of the storage.
  std::unique_ptr<Repository> Local(const std::string& rel) {
    ::ostrel::Repository msg;
    // Each call builds a new handle on the same storage. Tests rely on this to look at a
    // repository afresh, without the format and backend an earlier handle has detected.
    msg.set_storage_name("default");
    msg.set_relative_path(rel);
    return NewLocalRepository(logger_, locator_, factory_, harness_.manager(), counter_, cache_,
                              localrepo::New(logger_, locator_, factory_, cache_, storages::RepositoryMessage(msg)));
  }

  // Runs the packed Git; its output less the trailing newline.
  static std::string git(std::vector<std::string> args) {
    // Commits and annotated tags need an identity, and giving it here keeps the tests free of the
    // machine's Git configuration for it. The -c options belong to git itself, so they must come
    // before the subcommand in args.
    args.insert(args.begin(), {testhelper::GitPath(), "-c", "user.name=u", "-c", "user.email=u@example.com"});
    Result<std::string> out = testhelper::Run(args);
    // A failed command marks the test as failed but does not end it; the caller goes on with an
    // empty string.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string commit(const std::string& path, const std::string& message, const std::string& parent = "") {
    // Builds the commit from plumbing commands, as a bare repository has no work tree to commit
    // from. The tree holds one entry, "file", whose content is the message and a newline, so
    // different messages give different trees. No reference moves: the commit stays unreachable
    // until the caller points one at it.
    const std::string blob = git({"-C", path, "hash-object", "-w", dir_.Write("content", message + "\n")});
    const std::string tree = git({"-C", path, "mktree"}, "100644 blob " + blob + "\tfile\n");
    if (parent.empty()) return git({"-C", path, "commit-tree", "-m", message, tree});
    return git({"-C", path, "commit-tree", "-m", message, "-p", parent, tree});
  }
  // git with standard input.
  std::string git(std::vector<std::string> args, const std::string& input) {
    // The input goes through a file, so tabs and newlines reach Git unchanged. The arguments are
    // put between single quotes for the shell and must not contain one themselves.
    const std::string file = dir_.Write("stdin", input);
    std::string cmd = "'" + testhelper::GitPath() + "' -c user.name=u -c user.email=u@example.com";
    for (const std::string& a : args) cmd += " '" + a + "'";
    return git_sh(cmd + " <'" + file + "'");
  }
  static std::string git_sh(const std::string& script) {
    Result<std::string> out = testhelper::Run({"/bin/sh", "-ec", script});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A repository of the parameter's format and backend at rel: "main" two
  // commits deep (HEAD's branch), "feature" and an annotated tag on the
  // first, a remote branch and the remote's symbolic HEAD, and custom hooks.
  std::string Seed(const std::string& rel) {
    // The repository is made with Git directly, so a fault in Create cannot hide in the expected
    // values. c1_ and c2_ are overwritten here and belong to the repository seeded last.
    const std::string path = Path(rel);
    git({"init", "-q", "--bare", "--object-format=" + hash().Format, "--ref-format=" + backend().Name,
         "--initial-branch=main", path});
    c1_ = commit(path, "first");
    c2_ = commit(path, "second", c1_);
    git({"-C", path, "update-ref", "refs/heads/main", c2_});
    git({"-C", path, "update-ref", "refs/heads/feature", c1_});
    // An annotated tag is an object of its own, so refs/tags/v1 is listed with the tag's ID and
    // not with c1_. A backup that lost the tag object would show up in the comparison.
    git({"-C", path, "tag", "-a", "-m", "tag", "v1", c1_});
    git({"-C", path, "update-ref", "refs/remotes/origin/main", c1_});
    git({"-C", path, "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    // Two files in two directories, custom_hooks and custom_hooks/lib: this is where the four
    // archive members expected after a restore come from.
    dir_.Write("storage/" + rel + "/custom_hooks/pre-receive", "#!/bin/sh\nexit 0\n", 0755);
    dir_.Write("storage/" + rel + "/custom_hooks/lib/data", "data\n", 0640);
    return path;
  }

  // HEAD as `rev-parse` resolves it, then every reference below "refs/"
  // with the object it resolves to, as a backup lists them.
  static std::string Listed(const std::string& path, bool withHead = true) {
    std::string out;
    // An unborn HEAD makes rev-parse fail and with it the test, so callers pass withHead as false
    // for such a repository.
    if (withHead) out = git({"-C", path, "rev-parse", "HEAD"}) + " HEAD\n";
    const std::string refs = git({"-C", path, "for-each-ref", "--format=%(objectname) %(refname)", "refs/"});
    // git() took off the last newline; it is put back so that the text matches List line for line.
    return refs.empty() ? out : out + refs + "\n";
  }

  // ListRefs as a list of lines; every entry must be a plain reference.
  std::string List(Repository& repo) {
    Result<std::unique_ptr<RefIterator>> it = repo.ListRefs(ctx_);
    EXPECT_TRUE(it.has_value()) << it.error().Message();
    if (!it) return "";
    std::string out;
    // Next returns false both at the end and on an error, so Err is checked after the loop. The
    // listing has been read to its end by then, and Close must report a clean exit of Git.
    while ((*it)->Next()) {
      EXPECT_FALSE((*it)->Ref().IsSymbolic) << (*it)->Ref().Name.String();
      out += (*it)->Ref().Target + " " + (*it)->Ref().Name.String() + "\n";
    }
    EXPECT_FALSE((*it)->Err()) << (*it)->Err().Message();
    EXPECT_FALSE((*it)->Close());
    return out;
  }

  // One backup step as the manager takes it: the reference list, a bundle
  // (after a previous step: of what that step's references lack) and the
  // custom hooks.
  Step Backup(Repository& repo, const Step* previous) {
    Step step{.refs = List(repo)};
    // Without references there is nothing to bundle, and the step keeps an empty one. The hooks
    // below are fetched in either case.
    if (!step.refs.empty()) {
      std::string patterns = "--all\n";
      if (previous != nullptr) {
        // Each target of the previous step becomes an exclusion. If main was at c2 and is now at
        // c3, "--all" with "^c2" leaves just what c3 adds. Targets that occur twice, such as that
        // of HEAD and its branch, do no harm.
        for (const git::Reference& ref : ParseRefs(previous->refs, true)) patterns += "^" + ref.Target + "\n";
      }
      StringReader reader(patterns);
      StringWriter bundle;
      Error err = repo.CreateBundle(ctx_, bundle, previous != nullptr ? &reader : nullptr);
      // Nothing new since the previous step is an expected outcome and no failure. The output must
      // then be untouched, because an empty bundle is the sign by which Restore skips the step.
      if (Is(err, localrepo::ErrEmptyBundle)) {
        EXPECT_THAT(bundle.str(), IsEmpty());
      } else {
        EXPECT_FALSE(err) << err.Message();
        step.bundle = bundle.str();
      }
    }
    StringWriter hooks;
    EXPECT_FALSE(repo.GetCustomHooks(ctx_, hooks));
    step.hooks = hooks.str();
    return step;
  }

  // Restores the steps into repo as the manager does when it cannot just
  // reset references: create the repository, fetch every bundle in order,
  // reset the references optimistically, then hooks and HEAD.
  Error Restore(const Context& ctx, Repository& repo, const std::vector<Step>& steps, const std::string& head) {
    // Create takes a branch name without its prefix: "refs/heads/main" becomes "main". The head
    // passed in must therefore be a branch under refs/heads/.
    const std::string branch = head.substr(std::string("refs/heads/").size());
    if (Error err = repo.Create(ctx, hash(), backend(), branch)) return err;
    // Oldest first: an incremental bundle leaves out objects that the earlier steps hold, and Git
    // refuses a bundle whose prerequisites are missing.
    for (const Step& step : steps) {
      if (step.bundle.empty()) continue;
      StringReader bundle(step.bundle);
      if (Error err = repo.FetchBundle(ctx, bundle, false)) return err;
    }
    // The last step's list alone decides the result. References that an earlier bundle brought and
    // that are gone by the last step are removed here, so steps must hold at least one entry.
    if (Error err = repo.ResetRefs(ctx, ParseRefs(steps.back().refs, false), true)) return err;
    if (!steps.back().hooks.empty()) {
      StringReader hooks(steps.back().hooks);
      if (Error err = repo.SetCustomHooks(ctx, hooks)) return err;
    }
    return repo.SetHeadReference(ctx, git::ReferenceName(head));
  }

  // The hooks archive as names and contents.
  static std::vector<std::pair<std::string, std::string>> HookFiles(const std::string& tar) {
    // Modes are not part of the result, so comparing two archives this way says nothing about
    // them.
    Result<std::vector<archivetest::Member>> members = archivetest::Members(tar);
    EXPECT_TRUE(members.has_value()) << members.error().Message();
    std::vector<std::pair<std::string, std::string>> out;
    for (const archivetest::Member& m : members.value_or(std::vector<archivetest::Member>{})) {
      out.emplace_back(m.name, m.content);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the objects that
  // were set up on its paths.
  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<counter::RepositoryCounter> counter_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  // logger_ is initialised from this member and must stay below it.
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  log::Logger logger_ = logs_->Logger();
  Context ctx_;
  CancelFunc cancel_;
  std::string c1_, c2_;
  // A test sets this before its first call through harness_; calling an empty std::function
  // throws. It is declared above harness_ so that it outlives the handler that uses it.
  std::function<Error(const Context& ctx)> handle_;
  transactiontest::Harness harness_{[this](const Context& ctx, const std::string&) -> std::string {
    // The result travels back as text: a test compares it with "ok" and sees the error's message
    // when they differ.
    Error err = handle_(withBuild(ctx));
    return err ? err.Message() : "ok";
  }};
};

// The expected list comes from Git itself, so both order and targets are checked. The second half
// uses a new handle and leaves HEAD out of the expectation, because rev-parse cannot resolve an
// unborn branch.
TEST_P(LocalRepositoryTest, ListRefsYieldsHeadFirstThenEveryReferenceResolved) {
  const std::string path = Seed("repo.git");
  auto repo = Local("repo.git");
  const std::string listed = List(*repo);
  EXPECT_EQ(listed, Listed(path));
  // The remote's symbolic HEAD is listed as the object it points to.
  EXPECT_THAT(listed, HasSubstr(c1_ + " refs/remotes/origin/HEAD\n"));

  // An unborn HEAD has no entry.
  git({"-C", path, "symbolic-ref", "HEAD", "refs/heads/unborn"});
  EXPECT_EQ(List(*Local("repo.git")), Listed(path, false));
}

// Takes a full step, an incremental one and one without changes, and restores all three into a new
// repository inside a router transaction. The source must come out the same in references, HEAD,
// formats and hooks. A plain reset then goes back to the first step without fetching anything.
TEST_P(LocalRepositoryTest, FullAndIncrementalRoundTrip) {
  const std::string source = Seed("source.git");
  auto repo = Local("source.git");
  std::vector<Step> steps{Backup(*repo, nullptr)};
  EXPECT_THAT(steps[0].bundle, ::testing::Not(IsEmpty()));

  // Changes since: a commit on main, a new branch, a branch gone.
  const std::string c3 = commit(source, "third", c2_);
  git({"-C", source, "update-ref", "refs/heads/main", c3});
  git({"-C", source, "update-ref", "refs/heads/topic", c3});
  git({"-C", source, "update-ref", "-d", "refs/heads/feature"});
  // The pointer to the last step is used up before push_back stores the new one, so a reallocation
  // of the vector cannot leave it dangling.
  steps.push_back(Backup(*repo, &steps.back()));
  EXPECT_THAT(steps[1].bundle, ::testing::Not(IsEmpty()));
  // Nothing new: the bundle would be empty.
  steps.push_back(Backup(*repo, &steps.back()));
  // The previous step's targets are the current ones, so the exclusions cover all that "--all"
  // names.
  EXPECT_THAT(steps[2].bundle, IsEmpty());

  auto router = std::make_shared<transactiontest::Router>("r");
  handle_ = [&](const Context& ctx) {
    auto restored = Local("restored.git");
    return Restore(ctx, *restored, steps, "refs/heads/main");
  };
  ASSERT_EQ(harness_.Call(harness_.DialRouter(router), "", 7), "ok");

  const std::string restored = Path("restored.git");
  // Also shows that feature is gone: the first bundle carried it, but the last list does not.
  EXPECT_EQ(Listed(restored), Listed(source));
  EXPECT_EQ(git({"-C", restored, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git({"-C", restored, "rev-parse", "--show-object-format"}), hash().Format);
  EXPECT_EQ(git({"-C", restored, "rev-parse", "--show-ref-format"}), backend().Name);
  // Matching references do not prove that the objects behind them arrived; fsck walks them all.
  EXPECT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", restored, "fsck", "--strict", "--no-dangling"}));
  StringWriter hooks;
  ASSERT_FALSE(Local("restored.git")->GetCustomHooks(ctx_, hooks));
  EXPECT_EQ(HookFiles(hooks.str()), HookFiles(steps.back().hooks));
  EXPECT_THAT(HookFiles(hooks.str()), SizeIs(4));

  // The creation and the hooks were voted on with the router, each in
  // three phases.
  std::vector<VoteTransactionRequest::Phase> phases;
  for (const transactiontest::Cast& cast : router->Votes()) phases.push_back(cast.phase);
  // Six is three phases for the creation and three for the hooks, taken as a lower bound. The
  // order is checked for the first three, which are the creation's because Restore begins with it.
  ASSERT_GE(phases.size(), 6u);
  EXPECT_THAT(std::vector(phases.begin(), phases.begin() + 3),
              ElementsAre(VoteTransactionRequest::PREPARING_PHASE, VoteTransactionRequest::PREPARED_PHASE,
                          VoteTransactionRequest::COMMITTED_PHASE));

  // With the objects in place, a plain reset restores the references of the
  // first step alone.
  auto again = Local("restored.git");
  // Moves main back to c2_, creates feature again and deletes topic. The commits are still in the
  // repository, so no bundle is needed.
  ASSERT_FALSE(again->ResetRefs(ctx_, ParseRefs(steps[0].refs, false), false));
  ASSERT_FALSE(again->SetHeadReference(ctx_, git::ReferenceName("refs/heads/main")));
  EXPECT_EQ(Listed(restored), steps[0].refs);
}

// Takes one repository object through its whole life: missing, created, refused a second creation,
// removed. A missing repository is an answer for Exists and a success for Remove, but an error for
// ObjectHash.
TEST_P(LocalRepositoryTest, CreateExistsRemoveAndObjectHash) {
  auto repo = Local("new.git");
  Result<bool> exists = repo->Exists(ctx_);
  ASSERT_TRUE(exists.has_value()) << exists.error().Message();
  EXPECT_FALSE(*exists);
  Result<git::ObjectHash> missing = repo->ObjectHash(ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(structerr::GRPCCode(missing.error()), codes::NotFound) << missing.error().Message();
  EXPECT_FALSE(repo->Remove(ctx_));

  // Git chooses the branch when none is given; the format and backend are
  // those asked for, and seen by the same object afterwards.
  ASSERT_FALSE(repo->Create(ctx_, hash(), backend(), ""));
  Result<git::ObjectHash> created = repo->ObjectHash(ctx_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(*created, hash());
  EXPECT_EQ(git({"-C", Path("new.git"), "rev-parse", "--show-ref-format"}), backend().Name);
  EXPECT_EQ(git({"-C", Path("new.git"), "symbolic-ref", "HEAD"}), "refs/heads/main");
  // The fallback is the opposite of what is expected, here and after the removal below, so an
  // error fails the check instead of passing for an answer.
  EXPECT_TRUE(repo->Exists(ctx_).value_or(false));
  Result<git::ReferenceName> head = repo->HeadReference(ctx_);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->String(), "refs/heads/main");
  // A new repository has no references and its HEAD is unborn, so not even a HEAD line appears.
  EXPECT_EQ(List(*repo), "");

  // No hooks: nothing written.
  StringWriter hooks;
  EXPECT_FALSE(repo->GetCustomHooks(ctx_, hooks));
  EXPECT_THAT(hooks.str(), IsEmpty());

  // The wrapping adds text to the message but must keep the gRPC code of the inner error.
  Error again = Local("new.git")->Create(ctx_, hash(), backend(), "");
  EXPECT_EQ(structerr::GRPCCode(again), codes::AlreadyExists);
  EXPECT_EQ(again.Message(), "local repository: create: repository exists already");

  auto trunk = Local("trunk.git");
  // An empty backend leaves the choice to the creation, so just the branch name is checked here.
  ASSERT_FALSE(trunk->Create(ctx_, hash(), git::ReferenceBackend(), "trunk"));
  EXPECT_EQ(git({"-C", Path("trunk.git"), "symbolic-ref", "HEAD"}), "refs/heads/trunk");

  ASSERT_FALSE(repo->Remove(ctx_));
  EXPECT_FALSE(std::filesystem::exists(Path("new.git")));
  EXPECT_FALSE(repo->Exists(ctx_).value_or(true));
}

// The reference-transaction hook is a stand-in that logs the states Git
// runs it in, so that the transactions of a reset can be counted.
class ResetRefsTest : public LocalRepositoryTest {
 protected:
  void SetUp() override {
    // The base comes first, as it prepares the configuration whose runtime directory takes the
    // hook.
    LocalRepositoryTest::SetUp();
    hookLog_ = dir_.Join("hook.log");
    const std::string hook = filepath::Join(cfg_.runtime_dir, "ostrel-hooks");
    // Git runs reference-transaction once for each state of a transaction; counting "committed"
    // alone gives one line per transaction that went through. The script reads its input to the
    // end so that Git does not write into a closed pipe, and exits with 0 because a failure in the
    // prepared state would abort the transaction.
    std::ofstream(hook) << "#!/bin/sh\n[ \"$(basename \"$0\")\" = reference-transaction ] && [ \"$1\" = committed ] "
                           "&& echo committed >>'"
                        << hookLog_ << "'\ncat >/dev/null\nexit 0\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  // The transactions committed since the last call.
  int Committed() {
    // A log that does not exist reads as no lines, so the count is zero when no transaction was
    // committed. Removing the log starts the next count afresh.
    std::ifstream in(hookLog_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    std::filesystem::remove(hookLog_);
    return n;
  }

  std::string hookLog_;
};

TEST_P(ResetRefsTest, Table) {
  // As long as a real ID of the format and made of hex digits, 40 or 64 times "e". It passes the
  // check of the list, and the failure comes from Git, which has no such object.
  const std::string missing = std::string(hash().EncodedLen(), 'e');
  struct Case {
    std::string name;
    bool optimistic;
    // Changes to the seeded list: "name target" adds or moves, "-name" drops.
    std::vector<std::string> edits;
    // The error text, or empty.
    std::string err;
    // Compared with the hook's log when above zero; zero means the count is not checked.
    int transactions;
    // The references afterwards: "same", or the edits applied ("edited"),
    // or the edits except those to a missing object ("partly").
    std::string after;
  };
  // A reset runs a transaction even for an empty change list. An unchanged list therefore commits
  // once in plain mode and twice in optimistic mode, where removals and updates are separate. With
  // a missing object the plain mode fails as a whole and feature stays. The optimistic mode has
  // already removed feature, then sets main and other one by one and passes over new.
  const std::vector<Case> cases = {
      {"unchanged", false, {}, "", 1, "same"},
      {"unchanged optimistic", true, {}, "", 2, "same"},
      {"HEAD is never written", false, {"HEAD c1"}, "", 1, "same"},
      {"moves, creations and deletions", false,
       {"refs/heads/main c1", "refs/heads/new c2", "-refs/heads/feature"}, "", 1, "edited"},
      {"missing object changes nothing", false,
       {"refs/heads/main c1", "refs/heads/new missing", "-refs/heads/feature"}, "update refs: ", 0, "same"},
      {"optimistic sets what it can", true,
       {"refs/heads/main c1", "refs/heads/new missing", "refs/heads/other c2", "-refs/heads/feature"}, "", 0,
       "partly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the repository: the third case works in "reset-2.git". Each
    // case thus starts from an untouched seed.
    const std::string rel = "reset-" + std::to_string(&c - cases.data()) + ".git";
    const std::string path = Seed(rel);
    const std::string before = Listed(path);
    const std::string head = git({"-C", path, "symbolic-ref", "HEAD"});
    // Reads c1_ and c2_ when called, so the words stand for the commits of the repository just
    // seeded.
    auto target = [&](const std::string& word) {
      return word == "c1" ? c1_ : word == "c2" ? c2_ : word == "missing" ? missing : word;
    };
    // HEAD stays in the list, so each case also checks that a reset passes over it.
    std::vector<git::Reference> list = ParseRefs(before, true);
    // Works on a copy and serves twice: with the missing object for the list handed to ResetRefs,
    // and without it for the references expected afterwards.
    auto edit = [&](std::vector<git::Reference> refs, bool skipMissing) {
      for (const std::string& e : c.edits) {
        if (e.starts_with("-")) {
          std::erase_if(refs, [&](const git::Reference& r) { return r.Name.String() == e.substr(1); });
          continue;
        }
        const size_t space = e.find(' ');
        const std::string name = e.substr(0, space), oid = target(e.substr(space + 1));
        if (skipMissing && oid == missing) continue;
        // An existing entry is changed in place, so a name never appears twice in the list.
        auto it = std::find_if(refs.begin(), refs.end(), [&](const git::Reference& r) { return r.Name.String() == name; });
        if (it != refs.end()) {
          it->Target = oid;
        } else {
          refs.push_back(git::Reference{git::ReferenceName(name), oid, false});
        }
      }
      return refs;
    };
    list = edit(list, false);
    (void)Committed();

    Error err = Local(rel)->ResetRefs(ctx_, list, c.optimistic);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.err));
    }
    const int committed = Committed();
    if (c.transactions > 0) EXPECT_EQ(committed, c.transactions);
    // Asks for the branch HEAD names, not its commit: main moves in some cases, and HEAD must
    // still point to it.
    EXPECT_EQ(git({"-C", path, "symbolic-ref", "HEAD"}), head);

    // Maps make the comparison independent of order: edit appends new names at the end, while Git
    // lists them sorted.
    std::map<std::string, std::string> want;
    const std::vector<git::Reference> expected =
        c.after == "same" ? ParseRefs(before, true) : edit(ParseRefs(before, true), true);
    for (const git::Reference& r : expected) {
      if (r.Name.String() != "HEAD") want[r.Name.String()] = r.Target;
    }
    std::map<std::string, std::string> got;
    for (const git::Reference& r : ParseRefs(Listed(path, false), true)) got[r.Name.String()] = r.Target;
    EXPECT_EQ(got, want);
  }
  // The optimistic reset said which update it could not apply.
  EXPECT_THAT(logs_->WithMessage("reset refs: reference not updated"), SizeIs(1));
}

// Deleting through a symbolic reference would delete the one it points to. The list drops
// origin/HEAD and keeps origin/main, so a reset that followed the link would lose the wrong one.
TEST_P(ResetRefsTest, ASymbolicReferenceIsDroppedWithoutItsTarget) {
  const std::string path = Seed("repo.git");
  std::vector<git::Reference> list = ParseRefs(Listed(path), false);
  std::erase_if(list, [](const git::Reference& r) { return r.Name.String() == "refs/remotes/origin/HEAD"; });
  ASSERT_FALSE(Local("repo.git")->ResetRefs(ctx_, list, false));
  EXPECT_EQ(Listed(path, false).find("refs/remotes/origin/HEAD"), std::string::npos);
  EXPECT_EQ(git({"-C", path, "rev-parse", "refs/remotes/origin/main"}), c1_);
}

TEST_P(ResetRefsTest, ListsFromOutsideAreChecked) {
  const std::string path = Seed("repo.git");
  const std::string before = Listed(path);
  const std::string zero = hash().ZeroOID.String();
  // A well-formed ID of the other object format: 64 digits in a SHA-1 repository, 40 in a SHA-256
  // one.
  const std::string other = std::string(hash() == git::ObjectHashSHA1 ? 64 : 40, 'a');
  // The first entries fail on the name: outside refs/, with a space, or with two dots. The others
  // fail on the target: the two characters "c1", a wrong length, the zero ID that would delete, a
  // character that is no hex digit, and a trailing newline.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ORIG_HEAD", c1_},           {"main", c1_},          {"refs/heads/a b", c1_},
      {"refs/heads/x..y", c1_},     {"refs/heads/ok", "c1"}, {"refs/heads/ok", other},
      {"refs/heads/ok", zero},      {"refs/heads/ok", "-" + c1_.substr(1)},
      {"refs/heads/ok", c1_ + "\n"}};
  for (const auto& [name, target] : refused) {
    SCOPED_TRACE(name + " " + target);
    // The rest of the list is valid and matches the repository, so the refusal can come from the
    // added entry alone.
    std::vector<git::Reference> list = ParseRefs(before, false);
    list.push_back(git::Reference{git::ReferenceName(name), target, false});
    for (bool optimistic : {false, true}) {
      Error err = Local("repo.git")->ResetRefs(ctx_, list, optimistic);
      EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument) << err.Message();
    }
    // The list is checked before the first transaction starts, so even the removals of an
    // optimistic reset must not have run.
    EXPECT_EQ(Committed(), 0);
  }
  EXPECT_EQ(Listed(path), before);
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  // Gives names such as "sha256_reftable_master". GoogleTest accepts letters, digits and
  // underscores here and wants each name to be unique.
  return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" + std::get<2>(info.param);
}

// Two formats, two backends and two builds make eight runs of each test.
INSTANTIATE_TEST_SUITE_P(Formats, LocalRepositoryTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("files", "reftable"),
                                            ::testing::Values("prev", "master")),
                         ParamName);
// A derived fixture does not inherit the tests of its base, and it needs an instantiation of its
// own for its tests to run.
INSTANTIATE_TEST_SUITE_P(Formats, ResetRefsTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("files", "reftable"),
                                            ::testing::Values("prev", "master")),
                         ParamName);

// A listing abandoned early does not run to its end: Close stops it.
TEST(LocalRefIteratorTest, CloseAfterTenOfManyReferences) {
  testhelper::TempDir dir;
  config::Cfg cfg;
  const std::string storage = dir.Mkdir("storage");
  cfg.storage = {{"default", storage}};
  std::shared_ptr<const storages::Locator> locator = config::NewLocator(cfg);
  auto factory = gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"), {gitcmd::WithLocator(locator)});
  ASSERT_TRUE(factory.has_value()) << factory.error().Message();
  auto cache = catfile::NewCache(cfg);

  const std::string path = filepath::Join(storage, "many.git");
  ASSERT_FALSE(testhelper::InitBareRepo(path));
  // Writes the empty tree, one object that all the tags can point to.
  Result<std::string> tree = testhelper::Run({testhelper::GitPath(), "-C", path, "hash-object", "-w", "-t", "tree",
                                              "/dev/null"});
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  // Cuts off the newline after the 40 hex digits of a SHA-1 ID.
  const std::string oid = tree->substr(0, 40);
  // 100,000 references, written as a packed-refs file is.
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    // Padding to six digits makes the order of numbers the order of names, as the "sorted" header
    // promises. A name is 17 characters long, so it fits the buffer.
    std::snprintf(name, sizeof name, "refs/tags/t%06d", i);
    packed += oid + " " + name + "\n";
  }
  // Writing the file directly spares 100,000 reference updates.
  dir.Write("storage/many.git/packed-refs", packed);

  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("many.git");
  // The transaction manager and the counter are null: listing references uses neither.
  auto repo = NewLocalRepository(log::Logger(), locator, *factory, nullptr, nullptr, cache,
                                 localrepo::New(log::Logger(), locator, *factory, cache, storages::RepositoryMessage(msg)));
  auto [ctx, cancel] = WithCancel(Context());
  Result<std::unique_ptr<RefIterator>> it = repo->ListRefs(ctx);
  ASSERT_TRUE(it.has_value()) << it.error().Message();
  // HEAD is unborn, as there are only tags, so the walk starts at t000000 and the tenth entry is
  // t000009. Each line Git prints takes about 60 bytes, some 6 MB in all, far more than a pipe
  // holds, so Git still has output left at this point.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*it)->Next()) << (*it)->Err().Message();
  EXPECT_EQ((*it)->Ref().Name.String(), "refs/tags/t000009");
  // The time is recorded and not checked, so a slow machine does not fail the test. The proof that
  // Git was cut short is the error that Close must return.
  const auto start = std::chrono::steady_clock::now();
  // Git is stopped by the closed pipe, not drained.
  EXPECT_TRUE((*it)->Close());
  ::testing::Test::RecordProperty(
      "close_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count()));
  cache->Stop();
  cancel();
}

}  // namespace
}  // namespace ostrel::backup
