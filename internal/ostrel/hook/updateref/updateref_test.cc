// Reference updates with hooks on real repositories written by the packed
// Git builds, through the real hook manager, a stand-in for the platform
// and, for votes, routers on backchannel sessions.
#include "internal/ostrel/hook/updateref/updateref.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/updateref/updateref.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/log.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::hook::updateref {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using transactiontest::VoteOf;
using Phase = VoteTransactionRequest;

// The update asks this path only once the reference has changed, so a count of its requests tells
// whether a call got that far.
constexpr char kPostReceivePath[] = "/api/v1/internal/post_receive";
// Forty digits, the length of a SHA-1 ID. As the old value it says that the reference must not
// exist yet; as the new value it deletes the reference.
const std::string kZero(40, '0');

// The parameter picks the Git build. Tests change the repository and the platform's answers
// freely, since gtest makes a new fixture object for each test and runs SetUp again.
class UpdateReferenceTest : public hooktest::HookTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base's set-up comes first, before anything here touches platform_, repoPath_ or cfg_. The
  // IDs are read back after the import, as the tests compare references with them.
  void SetUp() override {
    HookTest::SetUp();
    platform_.Set(kPostReceivePath, {200, "application/json", R"({"reference_counter_decreased":true})"});
    // An Error is true when something failed, so ASSERT_FALSE means success here and below.
    // Commits a and b are both children of main: either is a fast-forward from main, but moving
    // from a to b is not. "data 2" counts the message's bytes, the letter and its newline.
    ASSERT_FALSE(testhelper::FastImport(
        repoPath_,
        "commit refs/heads/main\ncommitter C <c@example.com> 1600000000 +0000\ndata 2\nm\n\n"
        "commit refs/heads/a\ncommitter C <c@example.com> 1600000001 +0000\ndata 2\na\nfrom refs/heads/main\n\n"
        "commit refs/heads/b\ncommitter C <c@example.com> 1600000002 +0000\ndata 2\nb\nfrom refs/heads/main\n\n"));
    main_ = RevParse("refs/heads/main");
    a_ = RevParse("refs/heads/a");
    b_ = RevParse("refs/heads/b");
    // The ID comes back in NotAllowedError's UserID and the username in the hooks' WX_USERNAME, so
    // the two differ to show which one is used where.
    user_.set_wx_id("user-7");
    user_.set_wx_username("jane");
    catfile_ = catfile::NewCache(cfg_);
  }

  // The build under test: master when the parameter is set, else prev.
  Context Ctx() const { return OnBuild(GetParam()); }

  // Builds a new updater per call. Without an argument it runs on the fixture's own hook manager;
  // the vote test passes one that is tied to its transaction harness.
  std::shared_ptr<UpdaterWithHooks> Updater(std::shared_ptr<::ostrel::hook::Manager> manager = nullptr) {
    if (!manager) manager = Manager();
    // The updater logs into logs_, which lets a test find failures that are logged and not
    // returned.
    return NewUpdaterWithHooks(cfg_, logs_->Logger(), locator_, std::move(manager), cmdFactory_, catfile_);
  }

  // The shell takes the first argument after the script as $0, so "$0" is the Git binary under
  // quotes. The script itself is parsed by the shell: paths put into it must hold no spaces or
  // special characters. A failure is recorded and gives an empty string.
  std::string Git(const std::string& script) {
    auto out = testhelper::Run({"/bin/sh", "-c", "\"$0\" " + script, testhelper::GitPath()});
    EXPECT_TRUE(out) << script << ": " << (out ? "" : out.error().Message());
    return out.value_or("");
  }
  // Drops the newline that Git prints so that the result compares equal to a bare ID. An unknown
  // revision fails the test through Git(), so this cannot be used to show that a reference is
  // gone.
  std::string RevParse(const std::string& rev) {
    std::string out = Git("-C " + repoPath_ + " rev-parse " + rev);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // "cat-file -e" prints nothing and answers by its exit status. The command names no quarantine
  // directory, so an object that lies only in a quarantine counts as absent.
  bool HasObject(const std::string& oid) {
    return testhelper::Run({testhelper::GitPath(), "-C", repoPath_, "cat-file", "-e", oid}).has_value();
  }

  // A commit on top of main written into the quarantine only.
  std::string CommitInQuarantine(const quarantine::Dir& dir) {
    // The quarantine's object directory is given relative to the repository, while the command
    // below needs the full path.
    const std::string objects = filepath::Join(repoPath_, dir.QuarantinedRepo().git_object_directory());
    // New objects go to GIT_OBJECT_DIRECTORY, and the parent and tree are found through the
    // alternate, the repository's own store. Without the alternate, commit-tree could not resolve
    // main_. It moves no reference, so the commit is known only by the ID it prints.
    auto out = testhelper::Run({"/usr/bin/env", "GIT_OBJECT_DIRECTORY=" + objects,
                                "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + filepath::Join(repoPath_, "objects"),
                                testhelper::GitPath(), "-C", repoPath_, "commit-tree", "-p", main_, "-m", "quarantined",
                                main_ + "^{tree}"});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    std::string commit = out.value_or("");
    if (!commit.empty() && commit.back() == '\n') commit.pop_back();
    return commit;
  }

  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<catfile::Cache> catfile_;
  ::ostrel::User user_;
  std::string main_, a_, b_;
};

// Each TEST_P runs twice, and the build's name ends the test's name, as in
// "UpdatesWithEveryHook/prev".
INSTANTIATE_TEST_SUITE_P(Builds, UpdateReferenceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "master" : "prev"; });

// Creates a reference and deletes it again. The hooks append to one file, so its contents prove
// the order of the hooks as well as their arguments and environment.
TEST_P(UpdateReferenceTest, UpdatesWithEveryHook) {
  const std::string log = dir_.Join("log");
  for (const char* hook : {"pre-receive", "update", "post-receive"}) {
    // The shell expands $* and the variables when the hook runs. A missing value leaves its
    // surrounding spaces behind, and the expected text below counts on them.
    Script(filepath::Join(RepoHooks(), hook),
           std::string("echo \"") + hook + " $* $WX_PROTOCOL $WX_USERNAME $GIT_PUSH_OPTION_0\" >>" + log);
  }
  const git::ReferenceName ref("refs/heads/feature");
  // UpdateReference takes the new value before the old one: this creates the reference at a_. The
  // last argument is the list of push options.
  ASSERT_FALSE(Updater()->UpdateReference(Ctx(), repo_, &user_, nullptr, ref, git::ObjectID(a_), git::ObjectID(kZero),
                                          {"ci.skip"}));
  EXPECT_EQ(RevParse("refs/heads/feature"), a_);
  // The pre-receive and post-receive hooks get no arguments, hence the two spaces after their
  // names. The update hook gets the reference, old and new value as arguments but no push option,
  // hence the space before its newline.
  EXPECT_EQ(testhelper::ReadFile(log),
            "pre-receive  web jane ci.skip\n"
            "update refs/heads/feature " +
                kZero + " " + a_ +
                " web jane \n"
                "post-receive  web jane ci.skip\n");
  const std::string changes = kZero + " " + a_ + " refs/heads/feature\n";
  auto allowed = Requests(hooktest::kAllowedPath);
  // One request covers the whole call, although three hooks ran.
  ASSERT_THAT(allowed, SizeIs(1));
  EXPECT_THAT(allowed[0].body, HasSubstr(R"("protocol":"web")"));
  EXPECT_THAT(Requests(kPostReceivePath), SizeIs(1));

  // Deleting it again.
  ASSERT_FALSE(Updater()->UpdateReference(Ctx(), repo_, &user_, nullptr, ref, git::ObjectID(kZero), git::ObjectID(a_)));
  // Git is run directly because a missing reference is the wanted result: "--verify -q" then exits
  // with a failure and Run returns no value. RevParse would report that as a test failure.
  EXPECT_FALSE(
      testhelper::Run({testhelper::GitPath(), "-C", repoPath_, "rev-parse", "--verify", "-q", "refs/heads/feature"}));
}

// The user is null throughout, so these checks must come before anything that needs one. The first
// three calls have one bad argument each, so that the message can be tied to it.
TEST_P(UpdateReferenceTest, ArgumentsAreCheckedFirst) {
  auto updater = Updater();
  const git::ReferenceName ref("refs/heads/main");
  EXPECT_EQ(updater
                ->UpdateReference(Ctx(), repo_, nullptr, nullptr, git::ReferenceName(), git::ObjectID(a_),
                                  git::ObjectID(main_))
                .Message(),
            "reference cannot be empty");
  // "abc" is hexadecimal but too short, so here it is the length that is refused.
  EXPECT_THAT(
      updater->UpdateReference(Ctx(), repo_, nullptr, nullptr, ref, git::ObjectID(a_), git::ObjectID("abc")).Message(),
      StartsWith("validating old value: "));
  // Dropping one digit and adding "G" keeps the length at 40, so here it is the character that is
  // refused.
  EXPECT_THAT(updater
                  ->UpdateReference(Ctx(), repo_, nullptr, nullptr, ref, git::ObjectID(a_.substr(1) + "G"),
                                    git::ObjectID(main_))
                  .Message(),
              StartsWith("validating new value: "));
  ::ostrel::Repository missing = repo_;
  // Two things are wrong in this call, the repository and the empty reference. The error names the
  // object hash, which shows that the hash is detected before the reference is checked.
  missing.set_relative_path("missing.git");
  EXPECT_THAT(updater
                  ->UpdateReference(Ctx(), missing, nullptr, nullptr, git::ReferenceName(), git::ObjectID(a_),
                                    git::ObjectID(main_))
                  .Message(),
              StartsWith("detecting object hash: "));
  // None of the four calls got as far as asking the platform.
  EXPECT_THAT(Requests(hooktest::kAllowedPath), IsEmpty());
}

// A refusal of the platform leaves the objects in quarantine and the
// reference where it was; once allowed, the objects move in first.
TEST_P(UpdateReferenceTest, QuarantinedObjectsMoveInOnlyWhenAllowed) {
  // The result holds both the directory and its cleanup function. The names bound below refer into
  // q, so q has to live as long as they are used.
  auto q = quarantine::New(Ctx(), repo_, log::Logger(), *locator_);
  ASSERT_TRUE(q) << q.error().Message();
  auto& [dir, cleanup] = *q;
  const std::string commit = CommitInQuarantine(dir);
  // Without this check, a commit that had landed in the repository itself would make the later
  // HasObject checks prove nothing.
  ASSERT_FALSE(HasObject(commit));
  const git::ReferenceName ref("refs/heads/main");

  platform_.Set(hooktest::kAllowedPath, {200, "application/json", R"({"status":false,"message":"frozen"})"});
  ::ostrel::Error refused =
      Updater()->UpdateReference(Ctx(), repo_, &user_, &dir, ref, git::ObjectID(commit), git::ObjectID(main_));
  EXPECT_EQ(refused.Message(), "running pre-receive hooks: Wendex: frozen");
  // As looks through the wrapped errors, so the type is found although the message starts with the
  // updater's own prefix.
  const NotAllowedError* notAllowed = As<NotAllowedError>(refused);
  ASSERT_NE(notAllowed, nullptr);
  EXPECT_EQ(notAllowed->Protocol, "web");
  EXPECT_EQ(notAllowed->UserID, "user-7");
  // This type marks failures that come after the change. A refusal comes before it, so the type
  // must be absent.
  EXPECT_EQ(As<ReferenceChangedError>(refused), nullptr);
  EXPECT_FALSE(HasObject(commit));
  EXPECT_EQ(RevParse("refs/heads/main"), main_);
  // The platform saw the quarantine.
  auto asked = Requests(hooktest::kAllowedPath);
  ASSERT_THAT(asked, SizeIs(1));
  // The new commit exists only in the quarantine, so the platform has to be told where that is.
  EXPECT_THAT(asked[0].body, HasSubstr(dir.QuarantinedRepo().git_object_directory()));

  // The same directory and values are used again: a refused update must leave the quarantine
  // usable.
  platform_.Set(hooktest::kAllowedPath, {200, "application/json", R"({"status":true})"});
  ASSERT_FALSE(
      Updater()->UpdateReference(Ctx(), repo_, &user_, &dir, ref, git::ObjectID(commit), git::ObjectID(main_)));
  EXPECT_TRUE(HasObject(commit));
  EXPECT_EQ(RevParse("refs/heads/main"), commit);
  // The directory serves both updates, so it is cleaned up only after the last one.
  cleanup();
}

// Three failures in turn, each later in the update than the one before: the update hook refuses,
// the custom post-receive hook fails, then the platform's post-receive call fails. Each step
// builds on the scripts and the reference that the step before left behind.
TEST_P(UpdateReferenceTest, CustomHookRefusalsCarryTheHooksOutput) {
  // This hook succeeds. Its output is there to show that what one hook prints is kept for the
  // error of a later one.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo checking >&2");
  Script(filepath::Join(RepoHooks(), "update"), "echo 'branch is protected' >&2; exit 1");
  ::ostrel::Error refused = Updater()->UpdateReference(
      Ctx(), repo_, &user_, nullptr, git::ReferenceName("refs/heads/main"), git::ObjectID(a_), git::ObjectID(main_));
  // The message is the output of both hooks in the order they ran, not the exit status.
  EXPECT_EQ(refused.Message(), "running update hooks: checking\nbranch is protected\n");
  const CustomHookError* custom = As<CustomHookError>(refused);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Proto().hook_type(), ::ostrel::CustomHookError::HOOK_TYPE_UPDATE);
  EXPECT_EQ(custom->Proto().stderr(), "checking\nbranch is protected\n");
  EXPECT_EQ(RevParse("refs/heads/main"), main_);

  // A custom post-receive hook's failure leaves the update standing and is
  // logged.
  std::filesystem::remove(filepath::Join(RepoHooks(), "update"));
  Script(filepath::Join(RepoHooks(), "post-receive"), "exit 2");
  // With the update hook gone the reference moves to a_, and the call succeeds despite the exit
  // status of 2.
  ASSERT_FALSE(Updater()->UpdateReference(Ctx(), repo_, &user_, nullptr, git::ReferenceName("refs/heads/main"),
                                          git::ObjectID(a_), git::ObjectID(main_)));
  EXPECT_EQ(RevParse("refs/heads/main"), a_);
  EXPECT_THAT(logs_->Text(), HasSubstr("custom post-receive hook returned an error"));

  // Any other post-receive failure is the call's, marked as coming after
  // the reference changed.
  platform_.Set(kPostReceivePath, {500, "application/json", "{}"});
  ::ostrel::Error late = Updater()->UpdateReference(
      Ctx(), repo_, &user_, nullptr, git::ReferenceName("refs/heads/main"), git::ObjectID(b_), git::ObjectID(a_));
  EXPECT_THAT(late.Message(), StartsWith("running post-receive hooks: Wendex: "));
  // "checking" still comes from the pre-receive hook. For an error that is not a custom hook's,
  // the output is added in quotes with its newline escaped.
  EXPECT_THAT(late.Message(), HasSubstr(", stderr: \"checking\\n\""));
  EXPECT_NE(As<ReferenceChangedError>(late), nullptr);
  // The move from a_ to b_ is no fast-forward and still goes through. The returned error does not
  // undo it.
  EXPECT_EQ(RevParse("refs/heads/main"), b_);
}

// Needs no repository: it calls wrapHookError and the error types directly.
TEST(WrapHookErrorTest, PicksTheOutputThatSaysMost) {
  const ::ostrel::Error custom =
      Errorf("executing custom hooks: %w", ::ostrel::hook::CustomHookError(NewError("exit status 1")));
  // typed tells whether the result must be found as a CustomHookError; want is the full message.
  struct Case {
    ::ostrel::Error err;
    std::string out, errText, want;
    bool typed;
  };
  // Output of nothing but white space counts as empty. So " \n" on stderr gives way to "out" on
  // stdout, and with both empty the error's own text is used. When both hold text, stderr wins, as
  // in the row with "out" and "err\n". A plain error keeps its text and has the output appended.
  const std::vector<Case> cases = {
      {custom, "out", " \n", "out", true},
      {custom, "", "", "executing custom hooks: exit status 1", true},
      {NewError("boom"), "out", "err\n", "boom, stderr: \"err\\n\"", false},
      {NewError("boom"), "out\n", "  ", "boom, stdout: \"out\\n\"", false},
      {NewError("boom"), "", "\t", "boom", false},
  };
  for (const Case& c : cases) {
    ::ostrel::Error got = wrapHookError(c.err, gitcmd::PreReceiveHook, c.out, c.errText);
    EXPECT_EQ(got.Message(), c.want);
    EXPECT_EQ(As<CustomHookError>(got) != nullptr, c.typed) << c.want;
  }
  EXPECT_EQ(CustomHookError(custom, gitcmd::PreReceiveHook, "", "").Proto().hook_type(),
            ::ostrel::CustomHookError::HOOK_TYPE_PRERECEIVE);
  EXPECT_EQ(CustomHookError(custom, gitcmd::PostReceiveHook, "", "").Proto().hook_type(),
            ::ostrel::CustomHookError::HOOK_TYPE_POSTRECEIVE);
  // The reference-transaction hook has no type of its own in the message and so ends up as
  // unspecified.
  EXPECT_EQ(CustomHookError(custom, gitcmd::ReferenceTransactionHook, "", "").Proto().hook_type(),
            ::ostrel::CustomHookError::HOOK_TYPE_UNSPECIFIED);
  // The old value comes before the new one here, unlike in UpdateReference. The short IDs "1" and
  // "2" would show a swap.
  const updateref::Error update(git::ReferenceName("refs/heads/x"), git::ObjectID("1"), git::ObjectID("2"),
                                NewError("reference is already locked"));
  EXPECT_EQ(update.Message(), "reference update: reference is already locked");
  EXPECT_EQ(update.Proto().reference_name(), "refs/heads/x");
  EXPECT_EQ(update.Proto().old_oid(), "1");
  EXPECT_EQ(update.Proto().new_oid(), "2");
}

// Two updates of one reference at once: the first holds the reference's
// lock while its prepared vote is out; the second cannot lock it and
// fails with an Error whose cause says why. The router of the first sees
// its five votes in order.
class ConcurrentUpdateTest : public UpdateReferenceTest {};

// A TEST_F has no parameter, so Ctx() must not be called here; the context comes from the harness
// with each call.
TEST_F(ConcurrentUpdateTest, TheLoserLearnsWhy) {
  // Declared before the harness because the handler below refers to it, yet filled after it
  // because it needs the harness's manager. No call may be made in between.
  std::shared_ptr<UpdaterWithHooks> updater;
  const git::ReferenceName ref("refs/heads/main");
  // The handler turns each outcome into a string, which is what harness.Call gives back to the
  // test. An Error that was caused by a held lock starts with "locked: ", any other Error with
  // "other: ".
  transactiontest::Harness harness([&](const Context& ctx, const std::string& to) -> std::string {
    ::ostrel::Error err =
        updater->UpdateReference(ctx, repo_, &user_, nullptr, ref, git::ObjectID(to), git::ObjectID(main_));
    if (!err) return "ok";
    if (const updateref::Error* e = As<updateref::Error>(err)) {
      const bool locked = As<::ostrel::updateref::AlreadyLockedError>(err) != nullptr;
      return std::string(locked ? "locked: " : "other: ") + e->Message();
    }
    return "failed: " + err.Message();
  });
  updater = Updater(Manager(harness.manager()));

  // The first promise tells the test that the first update holds the lock; the second tells the
  // router that it may answer.
  std::promise<void> locked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<transactiontest::Router>("first");
  // Blocks only the prepared vote; the others are answered at once. A promise can be set only
  // once, so this relies on the router seeing a single prepared vote.
  first->decide = [&](const VoteTransactionRequest& req) {
    if (req.phase() == Phase::PREPARED_PHASE) {
      locked.set_value();
      released.wait();
    }
    return 0;
  };
  auto second = std::make_shared<transactiontest::Router>("second");
  auto firstConn = harness.DialRouter(first);
  auto secondConn = harness.DialRouter(second);

  // Needs a thread of its own, as the call does not return until release is set below. A deferred
  // task would not start before winner.get(), and the wait on the next line would never end.
  auto winner = std::async(std::launch::async, [&] { return harness.Call(firstConn, a_, 1); });
  locked.get_future().wait();
  // Runs to its end while the first update is still held, so the conflict does not depend on
  // timing.
  EXPECT_THAT(harness.Call(secondConn, b_, 2), StartsWith("locked: reference update: "));
  release.set_value();
  // Waiting for the first call also makes sure that its votes are complete before they are read.
  EXPECT_EQ(winner.get(), "ok");
  EXPECT_EQ(RevParse("refs/heads/main"), a_);

  const std::string changes = main_ + " " + a_ + " refs/heads/main\n";
  // The same vote is cast in all three phases of the reference change. Its data is a line of old
  // value, new value and reference, so both IDs and the name must match for votes to agree.
  const voting::Vote update = voting::VoteFromData(changes);
  // Two synchronising votes surround the hooks before the change, then come three for the change
  // itself. The loser casts the first three of this list, with its own vote for preparing, and
  // stops there because it never gets to the prepared phase.
  EXPECT_THAT(
      first->Votes(),
      ElementsAre(
          VoteOf("first", 1, "gamma", voting::VoteFromData("synchronize pre-receive hook"), Phase::SYNCHRONIZED_PHASE),
          VoteOf("first", 1, "gamma", voting::VoteFromData("synchronize update hook"), Phase::SYNCHRONIZED_PHASE),
          VoteOf("first", 1, "gamma", update, Phase::PREPARING_PHASE),
          VoteOf("first", 1, "gamma", update, Phase::PREPARED_PHASE),
          VoteOf("first", 1, "gamma", update, Phase::COMMITTED_PHASE)));
  // The loser voted up to locking, and nothing after.
  EXPECT_THAT(second->Votes(), SizeIs(3));
}

}  // namespace
}  // namespace ostrel::hook::updateref
