/*
 * Changes and reads the repository's config file through the handle, and uses Git itself to
 * prepare states the handle would not produce, such as a key with two values. Tests of refused
 * writes compare the file's bytes before and after and list the neighbouring entries, so a
 * leftover working copy or lock would show. The concurrency test sends one write through an RPC
 * server, holds it inside its first vote and then tries a second write against the held lock; the
 * other tests write without a transaction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/os.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/safe/errors.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/testhelper/rpc.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"
#include "rpctest.ostrel.h"

namespace ostrel::localrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testrepo::git;

class ConfigTest : public testrepo::RepoTest {
 protected:
  std::string configFile() const { return filepath::Join(path_, "config"); }
  std::string config() const { return testhelper::ReadFile(configFile()); }

  // The entries of the repository directory whose names begin with
  // "config": only the file itself once a write is over.
  std::vector<std::string> configEntries() const {
    std::vector<std::string> entries;
    // If the directory cannot be read the list is empty, which fails the expectations below, since
    // they name at least "config". They also compare the order of the names.
    for (const std::string& name : os::ReadDirNames(path_).value_or(std::vector<std::string>{})) {
      if (name.starts_with("config")) entries.push_back(name);
    }
    return entries;
  }

  // An error becomes a single element in angle brackets, so one matcher serves for values and
  // failures, and a surprising error is printed in full.
  std::vector<std::string> values(const std::string& key) {
    Result<std::vector<std::string>> got = repo_->GetConfigValues(ctx_, key);
    return got ? *got : std::vector<std::string>{"<" + got.error().Message() + ">"};
  }
};

TEST_P(ConfigTest, SetConfig) {
  ASSERT_EQ(repo_->SetConfig(ctx_, "core.x", "first", noVotes_), Error());
  // Git adds the second value, as SetConfig would replace the first. The next write must then
  // bring two values down to one.
  git({"config", "--file", configFile(), "--add", "core.x", "second"});
  ASSERT_EQ(repo_->SetConfig(ctx_, "core.x", "only", noVotes_), Error());
  EXPECT_THAT(values("core.x"), ElementsAre("only"));
  // A value may begin with a dash: Git reads it after the end of options.
  ASSERT_EQ(repo_->SetConfig(ctx_, "core.dash", "--upload-pack=evil", noVotes_), Error());
  EXPECT_THAT(values("core.dash"), ElementsAre("--upload-pack=evil"));

  Result<std::string> listing = repo_->GetConfig(ctx_);
  ASSERT_TRUE(listing.has_value()) << listing.error().Message();
  // The listing has one key=value line per entry in file order. The second "=" belongs to the
  // value, so a reader must split at the first.
  EXPECT_THAT(*listing, HasSubstr("core.x=only\ncore.dash=--upload-pack=evil\n"));
  EXPECT_THAT(configEntries(), ElementsAre("config"));
  struct stat st;
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The file is replaced and not edited in place, so the mode is that of the new file: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(ConfigTest, RefusedWritesChangeNothing) {
  struct Case {
    std::string key;
    std::string want;
    bool invalidArg;
  };
  // The first two keys are refused by Git, with exit status 2 and 1; "-c" is refused before Git
  // runs. The wording differs, but the three must match the same error value.
  const Case cases[] = {
      {"nosection", "invalid argument: missing section or name", true},
      {"core.bad key", "invalid argument: bad section or name", true},
      {"-c", R"(positional arg "-c" cannot start with dash '-': invalid argument)", true},
  };
  // Taken once before the loop, so a change made by any of the cases would also fail those after
  // it.
  const std::string before = config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Error err = repo_->SetConfig(ctx_, c.key, "value", noVotes_);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Is(err, gitcmd::ErrInvalidArg), c.invalidArg);
    EXPECT_EQ(config(), before);
    EXPECT_THAT(configEntries(), ElementsAre("config"));
  }
}

TEST_P(ConfigTest, UnsetMatchingConfig) {
  // The fetch key has two values, so Git lists it twice. The removal must still run just once for
  // it.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"remote.origin.url", "https://example.com"},
           {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
           {"remote.origin.fetch", "+refs/tags/*:refs/tags/*"},
           {"core.keep", "true"}}) {
    git({"config", "--file", configFile(), "--add", key, value});
  }
  ASSERT_EQ(repo_->UnsetMatchingConfig(ctx_, "^remote\\.origin\\.", noVotes_), Error());
  EXPECT_THAT(values("remote.origin.fetch"), ElementsAre(HasSubstr("no matching value")));
  EXPECT_THAT(values("remote.origin.url"), ElementsAre(HasSubstr("no matching value")));
  EXPECT_THAT(values("core.keep"), ElementsAre("true"));
  EXPECT_THAT(configEntries(), ElementsAre("config"));

  const std::string before = config();
  // The call above removed the keys under "remote.", so this valid pattern now matches nothing.
  Error err = repo_->UnsetMatchingConfig(ctx_, "^remote\\.", noVotes_);
  EXPECT_EQ(err.Message(), "not found: no matching keys");
  EXPECT_TRUE(Is(err, git::ErrNotFound));
  // The group is never closed, so Git rejects the expression itself.
  err = repo_->UnsetMatchingConfig(ctx_, "a.(", noVotes_);
  EXPECT_EQ(err.Message(), "invalid argument: invalid regular expression");
  EXPECT_EQ(repo_->UnsetMatchingConfig(ctx_, " \t", noVotes_).Message(), R"(invalid argument: "regex" is blank or empty)");
  EXPECT_EQ(config(), before);
  EXPECT_THAT(configEntries(), ElementsAre("config"));
}

TEST_P(ConfigTest, HeldLockRefusesWriters) {
  // The key has to exist: otherwise the unset would end with "no matching keys" and never reach
  // the lock.
  git({"config", "--file", configFile(), "core.gone", "true"});
  // The mere presence of the file is the lock; its contents do not matter. The stream is a
  // temporary and closes at the end of the statement.
  std::ofstream(configFile() + ".lock") << "";
  const std::string before = config();

  for (Error err : {repo_->SetConfig(ctx_, "core.x", "y", noVotes_),
                    repo_->UnsetMatchingConfig(ctx_, "^core\\.gone$", noVotes_)}) {
    EXPECT_EQ(err.Message(), "committing config: locking file: file already locked");
    EXPECT_TRUE(Is(err, safe::ErrFileAlreadyLocked));
  }
  EXPECT_EQ(config(), before);
  // A writer that fails to take the lock must leave it in place, since it belongs to someone else,
  // but has to remove its own working copy.
  EXPECT_THAT(configEntries(), ElementsAre("config", "config.lock"));
}

// A manager that records votes and holds the first one until released.
class HoldingManager final : public transaction::Manager {
 public:
  Error Stop(const Context&, const txinfo::Transaction&) override { return nullptr; }
  // The mutex covers just the recording and is given up before the wait. Held any longer, it would
  // block the test thread in Votes() while that thread is the one to release the vote.
  Error Vote(const Context&, const txinfo::Transaction& tx, const voting::Vote& vote, voting::Phase phase) override {
    {
      std::lock_guard lock(mu_);
      votes_.emplace_back(phase, vote);
      // Later votes return at once, so only the first is held. The transaction id is likewise
      // taken from the first vote.
      if (votes_.size() > 1) return nullptr;
      transaction_ = tx.ID;
    }
    // Must come before the wait, or the test thread would wait for the vote while the vote waits
    // for it.
    Entered();
    released_.wait();
    return nullptr;
  }
  // Marks the first vote as cast (or never to come).
  void Entered() {
    // Both the vote and the end of the client's call come here, and setting a promise a second
    // time throws.
    std::call_once(enteredOnce_, [&] { entered_.set_value(); });
  }
  void Release() {
    // Called by the test and again by its guard on the way out, so it too must bear a second call.
    std::call_once(releasedOnce_, [&] { release_.set_value(); });
  }
  // May be called once per manager, as a promise hands out its future a single time.
  std::future<void> WaitEntered() { return entered_.get_future(); }
  std::vector<std::pair<voting::Phase, voting::Vote>> Votes() {
    std::lock_guard lock(mu_);
    return votes_;
  }
  uint64_t Transaction() {
    std::lock_guard lock(mu_);
    return transaction_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<voting::Phase, voting::Vote>> votes_;
  uint64_t transaction_ = 0;
  std::promise<void> entered_;
  std::once_flag enteredOnce_;
  std::promise<void> release_;
  std::once_flag releasedOnce_;
  // Stands after release_ because members are initialised in the order of declaration and this one
  // takes its future from it.
  std::shared_future<void> released_ = release_.get_future().share();
};

// Sets the key the request names to "true" with the call's context, as a
// handler does: a call from the router carries the transaction.
class SetConfigService final : public rpctest::TestServiceServer {
 public:
  // Shares the repository but only refers to the manager, which must outlive the service.
  SetConfigService(std::shared_ptr<Repo> repo, transaction::Manager& manager) : repo_(std::move(repo)), manager_(manager) {}
  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request& req) override {
    rpctest::Response resp;
    const Error err = repo_->SetConfig(ctx, req.text(), "true", manager_);
    // The error goes into the reply and not into the RPC status, so the test can compare the text
    // with "ok".
    resp.set_text(err ? err.Message() : "ok");
    return resp;
  }

 private:
  std::shared_ptr<Repo> repo_;
  transaction::Manager& manager_;
};

TEST_P(ConfigTest, ConcurrentWritersOneWins) {
  HoldingManager manager;
  std::future<void> entered = manager.WaitEntered();
  rpc::Server server;
  rpctest::RegisterTestServiceServer(server, std::make_shared<SetConfigService>(repo_, manager));
  auto serving = std::make_unique<testhelper::UnixServer>(server);
  auto conn = serving->Dial();

  // The winner comes from the router and votes while it holds the lock.
  std::string first;
  std::jthread winner([&] {
    // The transaction travels in the outgoing metadata, and its id 7 is checked at the end. That
    // shows the handler's context carried it to the vote.
    const Context ctx = metadata::AppendToOutgoingContext(
        ctx_, {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, 7, "node", true})});
    rpctest::Request req;
    req.set_text("core.winner");
    auto resp = rpctest::TestServiceClient(conn).Unary(ctx, req);
    first = resp ? resp->text() : resp.error().Message();
    // If the call ends without a vote, nothing else would wake the test thread. It then finds no
    // vote recorded and prints the reply.
    manager.Entered();
  });
  // Declared after the thread and so destroyed before it. When an assertion leaves the test early,
  // the vote is released first and joining the thread cannot hang.
  struct releaseOnExit {
    HoldingManager& m;
    ~releaseOnExit() { m.Release(); }
  } release{manager};

  entered.wait();
  ASSERT_EQ(manager.Votes().size(), 1u) << first;
  // This write has no transaction and runs on the test thread. It must fail at once, since waiting
  // for the lock would block the thread that releases the winner.
  Error second = repo_->SetConfig(ctx_, "core.loser", "true", noVotes_);
  EXPECT_EQ(second.Message(), "committing config: locking file: file already locked");
  EXPECT_TRUE(Is(second, safe::ErrFileAlreadyLocked));
  manager.Release();
  // The reply is written by the other thread, so it is read after the join.
  winner.join();
  EXPECT_EQ(first, "ok");
  // The socket server was built on the RPC server and therefore goes first.
  serving.reset();
  server.Stop();

  EXPECT_THAT(values("core.winner"), ElementsAre("true"));
  EXPECT_THAT(values("core.loser"), ElementsAre(HasSubstr("no matching value")));
  EXPECT_THAT(configEntries(), ElementsAre("config"));

  EXPECT_EQ(manager.Transaction(), 7u);
  const auto votes = manager.Votes();
  // One vote comes before the lock is prepared, one with the new contents and one after the
  // replacement. The first is on a fixed text; the other two are on the same contents, which the
  // file now holds, so participants that wrote different files would cast different votes.
  ASSERT_EQ(votes.size(), 3u);
  EXPECT_EQ(votes[0].first, voting::Phase::Preparing);
  EXPECT_EQ(votes[0].second, voting::VoteFromData("preparing commit locked file"));
  EXPECT_EQ(votes[1].first, voting::Phase::Prepared);
  EXPECT_EQ(votes[1].second, voting::VoteFromData(config()));
  EXPECT_EQ(votes[2].first, voting::Phase::Committed);
  EXPECT_EQ(votes[2].second, votes[1].second);
}

TEST_P(ConfigTest, GetConfigValues) {
  for (const std::string value : {"b", " spaced ", ""}) {
    git({"config", "--file", configFile(), "--add", "core.multi", value});
  }
  // Git prints "b", " spaced " and an empty line. The blanks are trimmed, and the empty value
  // survives because just one closing newline is dropped.
  EXPECT_THAT(values("core.multi"), ElementsAre("b", "spaced", ""));
  const Result<std::vector<std::string>> absent = repo_->GetConfigValues(ctx_, "core.absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "no matching value for key core.absent: not found");
  EXPECT_TRUE(Is(absent.error(), git::ErrNotFound));
}

TEST_P(ConfigTest, IsOffloaded) {
  struct Case {
    std::vector<std::string> urls;
    std::string want;
  };
  // With no URL the state prints as "false" and a space, as the URL after it is empty. A single
  // empty value is an error and not the same as no value.
  const Case cases[] = {
      {{}, "false "},
      {{"gs://bucket/prefix"}, "true gs://bucket/prefix"},
      {{""}, "offload URL must be a single non-empty string"},
      {{"gs://a", "gs://b"}, "offload URL must be a single non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.urls));
    (void)testhelper::Run({testhelper::GitPath(), "config", "--file", configFile(), "--unset-all", "remote.offload.url"});
    // Each case starts with the key removed. That removal fails when there is nothing to remove,
    // so its result is ignored.
    for (const std::string& url : c.urls) git({"config", "--file", configFile(), "--add", "remote.offload.url", url});
    Result<Repo::OffloadState> state = repo_->IsOffloaded(ctx_);
    // Folds state and error into one string, so a case needs a single expected text.
    EXPECT_EQ(state ? Sprintf("%t %s", state->Offloaded, state->URL) : state.error().Message(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
