/*
 * Runs the manager's pre-receive and update hooks against small shell scripts, canned platform
 * answers and a test router, and judges them by what they leave behind. Scripts write to files
 * under the test directory, the platform keeps the requests it got, and the router keeps votes and
 * stops. Where a transaction matters, a call goes from the router through the harness into a
 * handler, which runs the hooks and returns their error text, or "ok", as the answer. The other
 * tests call the manager directly, with the payload passed in the environment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/wendex/client/errors.h"

namespace ostrel::hook {
namespace {

using transactiontest::VoteOf;
using Phase = VoteTransactionRequest;

// The writers are members so that tests which don't look at the hooks' output can share them;
// input readers are made anew for each call, because a hook consumes them.
class ReceiveHooksTest : public hooktest::HookTest {
 protected:
  // One update line that creates main: the old value is the zero ID.
  const std::string changes_ = kZero + " " + kOne + " refs/heads/main\n";
  StringWriter out_;
  StringWriter err_;
};

// The router's view: the primary asks the platform and runs the custom
// hooks, a secondary does neither, and both cast the synchronisation votes;
// a failing primary stops the transaction and casts nothing.
TEST_F(ReceiveHooksTest, PrimarySecondaryAndNoTransaction) {
  const std::string log = dir_.Join("log");
  // The script tests for this file each time it runs. While the file is absent, "test -e" fails
  // and the script goes on to the echo; once it exists, the script exits with 1 before logging
  // anything.
  const std::string failFlag = dir_.Join("fail");
  Script(filepath::Join(RepoHooks(), "pre-receive"), "test -e " + failFlag + " && exit 1; echo pre-receive >>" + log);
  Script(filepath::Join(RepoHooks(), "update"), "echo \"update $1\" >>" + log);

  // Declared empty because of a cycle: the handler calls the manager, and the manager is built
  // from the harness's transaction manager. The handler captures the pointer by reference, so it
  // sees the value assigned after the harness exists, which must happen before the first call.
  std::shared_ptr<WendexHookManager> manager;
  // "primary", "secondary" or "none" (no transaction) for the hook's
  // payload; then the two hooks of a push.
  transactiontest::Harness harness([&](const Context& ctx, const std::string& role) -> std::string {
    std::optional<txinfo::Transaction> tx;
    if (role != "none") {
      auto fromCall = txinfo::TransactionFromContext(ctx);
      if (!fromCall) return "no transaction: " + fromCall.error().Message();
      tx = *fromCall;
      // The role replaces whatever the context says, so one handler can play both kinds of node.
      tx->Primary = role == "primary";
    }
    const std::vector<std::string> env = Env(Payload(tx));
    StringReader in(changes_);
    StringWriter out, err;
    // An error here returns before the update hook, as a push would end there. The failing primary
    // below relies on this: its update hook does not run.
    if (Error e = manager->PreReceiveHook(ctx, repo_, {}, env, in, out, err)) return e.Message();
    if (Error e = manager->UpdateHook(ctx, repo_, "refs/heads/main", kZero, kOne, env, out, err)) return e.Message();
    return "ok";
  });
  manager = Manager(harness.manager());
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);
  // The expected votes are digests of fixed texts, not of the pushed changes, so a primary and a
  // secondary arrive at equal votes for the same hook.
  const voting::Vote preReceive = voting::VoteFromData("synchronize pre-receive hook");
  const voting::Vote update = voting::VoteFromData("synchronize update hook");

  // Each call has its own transaction ID, so a vote can be traced to its call. The call with ID 9
  // also arrives through the router, but its payload carries no transaction, so no vote with ID 9
  // may appear in the list.
  EXPECT_EQ(harness.Call(conn, "primary", 7, "gamma"), "ok");
  EXPECT_EQ(harness.Call(conn, "secondary", 8, "delta"), "ok");
  EXPECT_EQ(harness.Call(conn, "none", 9, "gamma"), "ok");
  EXPECT_THAT(router->Votes(), ElementsAre(VoteOf("r", 7, "gamma", preReceive, Phase::SYNCHRONIZED_PHASE),
                                           VoteOf("r", 7, "gamma", update, Phase::SYNCHRONIZED_PHASE),
                                           VoteOf("r", 8, "delta", preReceive, Phase::SYNCHRONIZED_PHASE),
                                           VoteOf("r", 8, "delta", update, Phase::SYNCHRONIZED_PHASE)));
  // The primary and the call without a transaction did the work.
  EXPECT_EQ(testhelper::ReadFile(log), "pre-receive\nupdate refs/heads/main\npre-receive\nupdate refs/heads/main\n");
  EXPECT_THAT(Requests(hooktest::kAllowedPath), SizeIs(2));
  EXPECT_THAT(Requests(hooktest::kPreReceivePath), SizeIs(2));
  EXPECT_THAT(router->stops, IsEmpty());

  // A failing primary stops its transaction and does not vote.
  router->ClearVotes();
  // Creating the empty file is enough to make the pre-receive script fail from now on.
  dir_.Write("fail", "");
  EXPECT_THAT(harness.Call(conn, "primary", 10, "gamma"), StartsWith("executing custom hooks: error executing "));
  EXPECT_THAT(router->Votes(), IsEmpty());
  EXPECT_THAT(router->stops, ElementsAre(10));
}

// Two things fail here: the update script, and the request to stop the transaction, which the
// router refuses. The caller must still get the custom hook's error, and no vote may be cast.
TEST_F(ReceiveHooksTest, APrimaryWhoseStopFailsStillFailsTheHook) {
  Script(filepath::Join(RepoHooks(), "update"), "exit 1");
  std::shared_ptr<WendexHookManager> manager;
  transactiontest::Harness harness([&](const Context& ctx, const std::string&) -> std::string {
    auto tx = txinfo::TransactionFromContext(ctx);
    if (!tx) return tx.error().Message();
    StringWriter out, err;
    Error e = manager->UpdateHook(ctx, repo_, "refs/heads/main", kZero, kOne, Env(Payload(*tx)), out, err);
    return e ? e.Message() : "ok";
  });
  manager = Manager(harness.manager());
  auto router = std::make_shared<transactiontest::Router>("r");
  router->refuse_stop = true;
  EXPECT_THAT(harness.Call(harness.DialRouter(router), "", 3), StartsWith("executing custom hooks: "));
  EXPECT_THAT(router->Votes(), IsEmpty());
}

TEST_F(ReceiveHooksTest, ThePlatformsRefusal) {
  // The script creates this file, so its absence shows that the custom hook has not run in any
  // call so far.
  const std::string marker = dir_.Join("hook-ran");
  Script(filepath::Join(RepoHooks(), "pre-receive"), "touch " + marker);
  auto run = [&] {
    StringReader in(changes_);
    return Manager()->PreReceiveHook(ctx_, repo_, {"ci.skip"}, Env(Payload()), in, out_, err_);
  };

  // Status 200 with "status" false is an answered request that says no, unlike the 429 further
  // down, where the call itself fails.
  platform_.Set(hooktest::kAllowedPath,
                {200, "application/json", R"({"status":false,"message":"You are not allowed to push here."})"});
  Error refused = run();
  EXPECT_EQ(refused.Message(), "Wendex: You are not allowed to push here.");
  const NotAllowedError* notAllowed = As<NotAllowedError>(refused);
  ASSERT_NE(notAllowed, nullptr);
  EXPECT_EQ(notAllowed->Reason, "You are not allowed to push here.");
  EXPECT_EQ(notAllowed->Protocol, "ssh");
  // The error keeps the user ID in its full form, "key-7", while the request below carries only
  // the number, as "key_id":"7".
  EXPECT_EQ(notAllowed->UserID, "key-7");
  EXPECT_EQ(notAllowed->Changes, changes_);
  // The platform answered, so there is no underlying error to unwrap; the rate-limited case below
  // does have one.
  EXPECT_FALSE(Unwrap(refused));
  // What the platform was asked.
  auto asked = Requests(hooktest::kAllowedPath);
  ASSERT_THAT(asked, SizeIs(1));
  EXPECT_THAT(asked[0].body, HasSubstr(R"("wx_repository":"project-1")"));
  EXPECT_THAT(asked[0].body, HasSubstr(R"("key_id":"7")"));
  EXPECT_THAT(asked[0].body, HasSubstr(R"("push_options":["ci.skip"])"));

  // A failed call keeps its error reachable behind the refusal.
  platform_.Set(hooktest::kAllowedPath, {429, "application/json", R"({"message":"slow down"})"});
  Error limited = run();
  EXPECT_THAT(limited.Message(), StartsWith("Wendex: "));
  EXPECT_TRUE(Is(limited, client::WendexRateLimitedError()));
  ASSERT_NE(As<NotAllowedError>(limited), nullptr);
  // Checked once for both refusals above, and before the next call, which does run the script and
  // creates the file.
  EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "a custom hook ran for a refused push";

  // The counter not raised refuses the push without a text, after the
  // custom hooks ran.
  platform_.Set(hooktest::kAllowedPath, {200, "application/json", R"({"status":true})"});
  platform_.Set(hooktest::kPreReceivePath, {200, "application/json", R"({"reference_counter_increased":false})"});
  Error uncounted = run();
  // The message is expected to be empty, so the error itself has to be tested; the text alone
  // would not show that the push was refused.
  ASSERT_TRUE(uncounted);
  EXPECT_EQ(uncounted.Message(), "");
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ReceiveHooksTest, WhatThePreReceiveHookNeeds) {
  struct Case {
    std::string name;
    // Gets the payload, the repository and the changes, and spoils one of them; the rest stays
    // valid, so the error can be put down to that one change.
    std::function<void(gitcmd::HooksPayload&, ::ostrel::Repository&, std::string&)> change;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no changes", [](auto&, auto&, std::string&changes) { changes.clear(); }, "hook got no reference updates"},
           {"no repository", [](auto&, auto&repo, auto&) { repo.clear_wx_repository(); }, "repository not set"},
           {"no user", [](auto&p, auto&, auto&) { p.UserDetails.reset(); }, "payload has no receive hooks info"},
           {"no user ID", [](auto&p, auto&, auto&) { p.UserDetails->UserID.clear(); }, "user ID not set"},
           {"no protocol", [](auto&p, auto&, auto&) { p.UserDetails->Protocol.clear(); }, "protocol not set"},
       }) {
    SCOPED_TRACE(c.name);
    // Fresh copies for every case, so that one case's damage does not carry over into the next.
    gitcmd::HooksPayload payload = Payload();
    ::ostrel::Repository repo = repo_;
    std::string changes = changes_;
    c.change(payload, repo, changes);
    StringReader in(changes);
    Error err = Manager()->PreReceiveHook(ctx_, repo, {}, Env(payload), in, out_, err_);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
  }
  // Checked after the loop: each of these inputs has to be turned down before the platform is
  // asked.
  EXPECT_THAT(Requests(hooktest::kAllowedPath), IsEmpty());

  StringReader in(changes_);
  // An environment without a payload variable fails earlier still, while the payload is being
  // extracted.
  Error err = Manager()->PreReceiveHook(ctx_, repo_, {}, {"PATH=/bin"}, in, out_, err_);
  EXPECT_THAT(err.Message(), StartsWith("extracting hooks payload: "));
}

// The object directories of the environment Git itself gives a
// pre-receive hook during a push (its quarantine, with the repository's
// objects as alternate) reach the platform relative to the repository.
TEST_F(ReceiveHooksTest, GitsQuarantineGoesToThePlatformRelative) {
  const std::string source = dir_.Join("source.git");
  ASSERT_FALSE(testhelper::InitBareRepo(source));
  ASSERT_FALSE(testhelper::FastImport(source,
                                      "commit refs/heads/main\n"
                                      "committer Jane <jane@example.com> 1700000000 +0000\n"
                                      "data 2\nc\n"));
  const std::string dump = dir_.Join("git-env");
  const std::string gitHooks = dir_.Mkdir("git-hooks");
  // The redirection truncates the file, so after each push it holds the environment of that push
  // alone.
  Script(filepath::Join(gitHooks, "pre-receive"), "/usr/bin/env >" + dump);
  // Makes Git run the recording script in place of the hooks in the repository's own directory.
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "-C", repoPath_, "config", "core.hooksPath", gitHooks}));

  for (const std::string build : {"prev", "master"}) {
    SCOPED_TRACE(build);
    const std::string git = filepath::Join(testhelper::GitBuildDir(build), "bin/git");
    // The target branch is named after the build, so the second push also creates a reference.
    // Pushing the same commit to the same branch again would leave nothing to update, and Git
    // would not run the hook.
    auto pushed = testhelper::Run({git, "-C", source, "push", "-q", repoPath_, "main:refs/heads/" + build});
    ASSERT_TRUE(pushed) << pushed.error().Message();

    std::vector<std::string> gitEnv;
    const std::string text = testhelper::ReadFile(dump);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // The equals sign is part of the match, so a variable whose name merely begins the same way
      // is not picked up.
      if (line.starts_with("GIT_OBJECT_DIRECTORY=") || line.starts_with("GIT_ALTERNATE_OBJECT_DIRECTORIES=")) {
        gitEnv.push_back(line);
      }
    }
    ASSERT_THAT(gitEnv, SizeIs(2));

    // The platform keeps requests across both builds, so the check is for one more than before,
    // not for a total of one.
    const size_t before = Requests(hooktest::kAllowedPath).size();
    StringReader in(changes_);
    ASSERT_FALSE(Manager()->PreReceiveHook(ctx_, repo_, {}, Env(Payload(), gitEnv), in, out_, err_));
    auto asked = Requests(hooktest::kAllowedPath);
    ASSERT_THAT(asked, SizeIs(before + 1));
    // The quotes are escaped because the object directories travel as a JSON string inside the
    // JSON body. The quarantine directory's name ends in a random part, so the next check stops at
    // its fixed prefix.
    EXPECT_THAT(asked.back().body, HasSubstr(R"(\"GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE\":[\"objects\"])"));
    EXPECT_THAT(asked.back().body, HasSubstr(R"(\"GIT_OBJECT_DIRECTORY_RELATIVE\":\"objects/tmp_objdir-incoming-)"));
  }
}

TEST_F(ReceiveHooksTest, UpdateHookValues) {
  struct Case {
    std::string format;
    std::string ref;
    std::string oldValue;
    std::string newValue;
    std::string want;  // "" for success
  };
  // 6 + 34 = 40 characters, the right length for SHA-1, so only the upper-case letters can make
  // this value invalid.
  const std::string upper = "ABCDEF" + std::string(34, '0');
  // The valid length follows the payload's object format: 64 zeros pass for sha256 and fail for
  // sha1. A zero new value, a deletion, is accepted. The last case has both an unknown format and
  // an empty reference, and its expected error shows that the format is looked up first.
  for (const Case& c : std::vector<Case>{
           {"sha1", "refs/heads/main", kZero, kOne, ""},
           {"sha1", "refs/heads/main", kOne, kZero, ""},
           {"sha256", "refs/heads/main", std::string(64, '0'), std::string(64, 'a'), ""},
           {"sha1", "refs/heads/main", upper, kOne, "hook got invalid old value: "},
           {"sha1", "refs/heads/main", std::string(64, '0'), kOne, "hook got invalid old value: "},
           {"sha1", "refs/heads/main", kZero, "1234", "hook got invalid new value: "},
           {"sha1", "", kZero, kOne, "hook got no reference"},
           {"sha3", "", kZero, kOne, "looking up object hash: "},
       }) {
    SCOPED_TRACE(c.format + " " + c.ref + " " + c.oldValue + " " + c.newValue);
    Error err = Manager()->UpdateHook(ctx_, repo_, c.ref, c.oldValue, c.newValue, Env(Payload(std::nullopt, c.format)),
                                      out_, err_);
    // Success needs its own branch, since every message starts with the empty string and the
    // prefix check would pass for any error.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    }
  }
  // The update hook never asks the platform.
  EXPECT_THAT(platform_.received(), IsEmpty());
}

}  // namespace
}  // namespace ostrel::hook
