// The reference writers, DeleteRefs and UpdateReferences, through the ref
// service's client over a running server; the votes of DeleteRefs at a
// router stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "internal/ostrel/service/ref/server.h"
#include "internal/ostrel/service/ref/testserver_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::ref {
namespace {

using reftest::codeOf;
using reftest::detailOf;
using reftest::sh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kRefsScript[] = R"(
t=$(git hash-object -t tree -w /dev/null)
c1=$(echo one | git commit-tree $t)
c2=$(echo two | git commit-tree -p $c1 $t)
git update-ref refs/heads/main $c2
git update-ref refs/heads/feature $c1
git update-ref refs/headsx/kept-by-prefix-only $c1
git update-ref refs/keep-around/k $c1
git tag light $c1
git tag -a -m annotated annotated $c2
git symbolic-ref refs/heads/sym refs/heads/main
)";

class UpdateRefsTest : public reftest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    path_ = createRepo("refs.git", repo_);
    sh(path_, kRefsScript);
  }

  // Every reference as "name target", symbolic ones as "name -> target".
  std::vector<std::string> refs() {
    std::string out = sh(path_, "git for-each-ref --format='%(refname) %(if)%(symref)%(then)-> %(symref)%(else)%(objectname)%(end)'");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const std::string& line : refs()) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  std::string rev(const std::string& revision) { return sh(path_, "git rev-parse '" + revision + "'"); }

  Result<DeleteRefsResponse> deleteRefs(std::vector<std::string> refs, std::vector<std::string> except = {}) {
    DeleteRefsRequest request;
    *request.mutable_repository() = repo_;
    for (const auto& r : refs) request.add_refs(r);
    for (const auto& e : except) request.add_except_with_prefix(e);
    return client_->DeleteRefs(ctx_, request);
  }

  // Sends the messages one by one and closes the stream.
  Result<UpdateReferencesResponse> update(std::vector<UpdateReferencesRequest> messages) {
    auto stream = client_->UpdateReferences(ctx_);
    if (!stream) return std::unexpected(stream.error());
    for (auto& m : messages) {
      // A failure the server answered early shows when closing.
      if (stream->Send(m)) break;
    }
    return stream->CloseAndRecv();
  }
  UpdateReferencesRequest message(std::vector<std::tuple<std::string, std::string, std::string>> updates,
                                  bool withRepo = false) {
    UpdateReferencesRequest m;
    if (withRepo) *m.mutable_repository() = repo_;
    for (const auto& [ref, oldOID, newOID] : updates) {
      auto* u = m.add_updates();
      u->set_reference(ref);
      u->set_old_object_id(oldOID);
      u->set_new_object_id(newOID);
    }
    return m;
  }
  std::string zero() const { return std::string(format() == "sha1" ? 40 : 64, '0'); }

  ::ostrel::Repository repo_;
  std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Builds, UpdateRefsTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         reftest::paramName);

TEST_P(UpdateRefsTest, DeleteRefsByNameAndByPrefix) {
  // By name: the symbolic reference itself goes, its target stays.
  Result<DeleteRefsResponse> byName = deleteRefs({"refs/heads/sym", "refs/tags/light"});
  ASSERT_TRUE(byName.has_value()) << byName.error().Message();
  EXPECT_THAT(names(), ElementsAre("refs/heads/feature", "refs/heads/main", "refs/headsx/kept-by-prefix-only",
                                   "refs/keep-around/k", "refs/tags/annotated"));

  // Outside the prefixes everything goes (a byte prefix: refs/heads keeps
  // refs/headsx); HEAD stays and still names main.
  Result<DeleteRefsResponse> byPrefix = deleteRefs({}, {"refs/heads"});
  ASSERT_TRUE(byPrefix.has_value()) << byPrefix.error().Message();
  EXPECT_THAT(names(), ElementsAre("refs/heads/feature", "refs/heads/main", "refs/headsx/kept-by-prefix-only"));
  EXPECT_EQ(sh(path_, "git symbolic-ref HEAD"), "refs/heads/main");

  // Nothing left to delete: an empty transaction succeeds.
  Result<DeleteRefsResponse> nothing = deleteRefs({}, {"refs/"});
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Message();
}

TEST_P(UpdateRefsTest, DeleteRefsRefusals) {
  const std::vector<std::string> before = refs();
  struct {
    std::vector<std::string> refs, except;
    std::string message;
  } cases[] = {
      {{"refs/heads/main"}, {"refs/heads/"}, "ExceptWithPrefix and Refs are mutually exclusive"},
      {{}, {}, "empty ExceptWithPrefix and Refs"},
      {{}, {"refs/heads/", ""}, "empty prefix for exclusion"},
      {{"refs/tags/light", ""}, {}, "empty ref"},
  };
  for (const auto& c : cases) {
    Result<DeleteRefsResponse> got = deleteRefs(c.refs, c.except);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(got.error()).message(), c.message);
  }

  // Every name that is no valid reference to delete is listed, HEAD among
  // them; nothing is deleted and the repository stays a repository.
  Result<DeleteRefsResponse> invalid =
      deleteRefs({"refs/tags/light", "HEAD", "refs/heads/a b", "-refs/heads/main", "main", "refs/"});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(codeOf(invalid.error()), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(invalid.error()).message(), "invalid references");
  auto detail = detailOf<DeleteRefsError>(invalid.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->invalid_format().refs(),
              ElementsAre("HEAD", "refs/heads/a b", "-refs/heads/main", "main", "refs/"));
  EXPECT_EQ(refs(), before);
  EXPECT_EQ(sh(path_, "git rev-parse --is-bare-repository"), "true");
}

TEST_P(UpdateRefsTest, DeleteRefsOfALockedReference) {
  const std::vector<std::string> before = refs();
  // Another writer holds the lock of one of the references.
  dir_.Write("storage/refs.git/refs/tags/light.lock", "");
  Result<DeleteRefsResponse> got = deleteRefs({"refs/heads/feature", "refs/tags/light"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Aborted) << got.error().Message();
  EXPECT_EQ(status::Convert(got.error()).message(), "cannot lock references");
  auto detail = detailOf<DeleteRefsError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->references_locked().refs(), ElementsAre("refs/tags/light"));
  EXPECT_EQ(refs(), before);
}

TEST_P(UpdateRefsTest, DeleteRefsVotesThreeTimes) {
  // The handler runs with the router's transaction in its context, as the
  // service's calls do behind the router.
  std::shared_ptr<server> refServer;
  transactiontest::Harness harness([&](const Context& ctx, const std::string& text) -> std::string {
    DeleteRefsRequest request;
    *request.mutable_repository() = repo_;
    request.add_refs("refs/tags/light");
    request.add_refs(text);
    Result<DeleteRefsResponse> got = refServer->DeleteRefs(ctx, request);
    return got ? "ok" : got.error().Message();
  });
  deps_.TransactionManager = harness.manager();
  refServer = NewServer(deps_);

  auto router = std::make_shared<transactiontest::Router>("r");
  EXPECT_EQ(harness.Call(harness.DialRouter(router), "refs/heads/feature", 7), "ok");
  const voting::Vote vote = voting::VoteFromData("refs/tags/light\nrefs/heads/feature\n");
  EXPECT_THAT(router->Votes(),
              ElementsAre(transactiontest::VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::PREPARING_PHASE),
                          transactiontest::VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::PREPARED_PHASE),
                          transactiontest::VoteOf("r", 7, "gamma", vote, VoteTransactionRequest::COMMITTED_PHASE)));
  EXPECT_THAT(names(), ::testing::Not(::testing::Contains("refs/tags/light")));

  // A router that aborts stops the call before anything is deleted.
  router->ClearVotes();
  router->decide = [](const VoteTransactionRequest&) { return 1; };
  sh(path_, "git tag light HEAD");
  EXPECT_THAT(harness.Call(harness.DialRouter(router), "refs/heads/main", 8), HasSubstr("preparing vote"));
  EXPECT_EQ(router->Votes().size(), 1u);
  EXPECT_THAT(names(), ::testing::Contains("refs/tags/light"));
}

TEST_P(UpdateRefsTest, UpdateReferencesAllOrNothing) {
  const std::string c1 = rev("refs/heads/feature"), c2 = rev("refs/heads/main");
  const std::vector<std::string> before = refs();

  // The third message fails validation: nothing of the first two is applied.
  Result<UpdateReferencesResponse> refused =
      update({message({{"refs/heads/new", "", c1}}, true), message({{"refs/heads/feature", c1, c2}}),
              message({{"refs/heads/x", "", ""}})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
  EXPECT_THAT(refused.error().Message(), HasSubstr("validating new object ID"));
  EXPECT_EQ(refs(), before);

  // A repository on a later message is refused, the earlier ones dropped.
  Result<UpdateReferencesResponse> repoAgain =
      update({message({{"refs/heads/new", "", c1}}, true), message({{"refs/heads/feature", c1, c2}}, true)});
  ASSERT_FALSE(repoAgain.has_value());
  EXPECT_THAT(repoAgain.error().Message(), HasSubstr("repository set in subsequent request"));
  EXPECT_EQ(refs(), before);

  // Three good messages: all applied together; the zero old value creates,
  // the zero new value deletes.
  Result<UpdateReferencesResponse> applied =
      update({message({{"refs/heads/new", zero(), c1}}, true), message({{"refs/heads/feature", c1, c2}}),
              message({{"refs/tags/light", "", zero()}, {"refs/heads/sym", c2, c1}})});
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(rev("refs/heads/new"), c1);
  EXPECT_EQ(rev("refs/heads/feature"), c2);
  EXPECT_THAT(names(), ::testing::Not(::testing::Contains("refs/tags/light")));
  // A symbolic reference is followed: its target moved.
  EXPECT_EQ(rev("refs/heads/main"), c1);
  EXPECT_EQ(sh(path_, "git symbolic-ref refs/heads/sym"), "refs/heads/main");
}

// Enough updates for one sync of the whole transaction, in messages of a
// hundred: a refusal in a message read after that was decided still drops
// everything, and a good stream applies every update.
TEST_P(UpdateRefsTest, UpdateReferencesOfManyReferences) {
  const std::string c1 = rev("refs/heads/feature");
  const std::vector<std::string> before = refs();
  auto messages = [&](const std::string& lastTarget) {
    std::vector<UpdateReferencesRequest> out;
    for (int m = 0; m < 3; m++) {
      std::vector<std::tuple<std::string, std::string, std::string>> updates;
      for (int i = 0; i < 100; i++) {
        const bool last = m == 2 && i == 99;
        updates.emplace_back("refs/heads/many/" + std::to_string(m * 100 + i), "", last ? lastTarget : c1);
      }
      out.push_back(message(updates, m == 0));
    }
    return out;
  };

  Result<UpdateReferencesResponse> refused = update(messages("not-an-id"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument) << refused.error().Message();
  EXPECT_EQ(refs(), before);

  Result<UpdateReferencesResponse> applied = update(messages(c1));
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(sh(path_, "git for-each-ref --format='%(objectname)' refs/heads/many/ | sort | uniq -c | awk '{print $1, $2}'"),
            "300 " + c1);
}

TEST_P(UpdateRefsTest, UpdateReferencesFailuresAtCommit) {
  const std::string c1 = rev("refs/heads/feature"), c2 = rev("refs/heads/main");
  const std::vector<std::string> before = refs();

  // A stale old value: the mismatch names expected and actual.
  Result<UpdateReferencesResponse> stale =
      update({message({{"refs/heads/new", "", c1}, {"refs/heads/feature", c2, c1}}, true)});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(codeOf(stale.error()), codes::Aborted) << stale.error().Message();
  auto mismatch = detailOf<UpdateReferencesError>(stale.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->reference_state_mismatch().reference_name(), "refs/heads/feature");
  EXPECT_EQ(mismatch->reference_state_mismatch().expected_object_id(), c2);
  EXPECT_EQ(mismatch->reference_state_mismatch().actual_object_id(), c1);

  // The zero old value for a reference that exists is refused at commit.
  Result<UpdateReferencesResponse> exists = update({message({{"refs/heads/feature", zero(), c2}}, true)});
  ASSERT_FALSE(exists.has_value());
  EXPECT_THAT(exists.error().Message(), HasSubstr("committing update"));

  // A new object that does not exist.
  Result<UpdateReferencesResponse> missing =
      update({message({{"refs/heads/feature", "", std::string(zero().size(), '1')}}, true)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), codes::NotFound) << missing.error().Message();
  EXPECT_EQ(status::Convert(missing.error()).message(), "target object missing");

  // A reference whose lock another writer holds.
  dir_.Write("storage/refs.git/refs/heads/feature.lock", "");
  Result<UpdateReferencesResponse> locked = update({message({{"refs/heads/feature", "", c2}}, true)});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(codeOf(locked.error()), codes::Aborted) << locked.error().Message();
  auto lockDetail = detailOf<UpdateReferencesError>(locked.error());
  ASSERT_NE(lockDetail, nullptr);
  EXPECT_THAT(lockDetail->references_locked().refs(), ElementsAre("refs/heads/feature"));
  std::filesystem::remove(path_ + "/refs/heads/feature.lock");

  EXPECT_EQ(refs(), before);
}

TEST_P(UpdateRefsTest, UpdateReferencesValidation) {
  const std::string c1 = rev("refs/heads/feature");
  std::string upper = c1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct {
    std::vector<UpdateReferencesRequest> messages;
    std::string text;
  } cases[] = {
      {{message({{"HEAD", "", c1}}, true)}, "validating reference"},
      {{message({{"main", "", c1}}, true)}, "validating reference"},
      {{message({{"refs/heads/x", "", upper}}, true)}, "validating new object ID: invalid object ID"},
      {{message({{"refs/heads/x", c1.substr(1), c1}}, true)}, "validating old object ID: invalid object ID"},
      {{message({}, true)}, "no updates specified"},
      {{message({{"refs/heads/x", "", c1}}, true), message({})}, "no updates specified"},
  };
  for (const auto& c : cases) {
    Result<UpdateReferencesResponse> got = update(c.messages);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << got.error().Message();
    EXPECT_THAT(got.error().Message(), HasSubstr(c.text));
  }
  Result<UpdateReferencesResponse> head = update({message({{"HEAD", "", c1}}, true)});
  ASSERT_FALSE(head.has_value());
  auto detail = detailOf<UpdateReferencesError>(head.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_THAT(detail->invalid_format().refs(), ElementsAre("HEAD"));

  // No message at all.
  Result<UpdateReferencesResponse> none = update({});
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("receiving initial request"));
  EXPECT_THAT(names(), ::testing::Not(::testing::Contains("refs/heads/x")));
}

// Git runs the reference-transaction hook of the server's hooks directory:
// a stand-in for the hook executable records how it is called.
class HookedUpdateRefsTest : public UpdateRefsTest {
 protected:
  void SetUp() override {
    UpdateRefsTest::SetUp();
    // The hooks directory links every hook to the unpacked executable.
    log_ = dir_.Join("hook.log");
    const std::string hook = filepath::Join(cfg_.runtime_dir, "ostrel-hooks");
    ASSERT_FALSE(std::filesystem::exists(hook));
    std::ofstream(hook) << "#!/bin/sh\n{ printf '%s %s %s\\n' \"$(basename \"$0\")\" \"$1\" "
                           "\"${OSTREL_HOOKS_PAYLOAD:+with-payload}\"; cat; } >>'"
                        << log_ << "'\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  std::string hookLog() { return sh(dir_.path(), "cat hook.log 2>/dev/null || true"); }

  std::string log_;
};

INSTANTIATE_TEST_SUITE_P(Builds, HookedUpdateRefsTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         reftest::paramName);

// The votes of UpdateReferences come from this hook once the hook
// executable forwards it; here the stand-in shows that Git runs it in each
// state with the server's payload and the queued changes.
TEST_P(HookedUpdateRefsTest, GitRunsTheReferenceTransactionHook) {
  const std::string c1 = rev("refs/heads/feature"), c2 = rev("refs/heads/main");
  Result<UpdateReferencesResponse> applied =
      update({message({{"refs/heads/new", zero(), c1}}, true), message({{"refs/heads/feature", c1, c2}})});
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();

  const std::string changes = zero() + " " + c1 + " refs/heads/new\n" + c1 + " " + c2 + " refs/heads/feature\n";
  std::string want;
  // Git 2.55 adds the state before locking.
  if (build() == "master") want += "reference-transaction preparing with-payload\n" + changes;
  want += "reference-transaction prepared with-payload\n" + changes;
  want += "reference-transaction committed with-payload\n" + changes;
  EXPECT_EQ(hookLog() + "\n", want);

  // DeleteRefs runs the hook too; its deletions carry no expected value.
  sh(dir_.path(), "rm hook.log");
  Result<DeleteRefsResponse> deleted = deleteRefs({"refs/heads/new"});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_THAT(hookLog(), HasSubstr("reference-transaction committed with-payload\n" + zero() + " " + zero() +
                                   " refs/heads/new"));
}

}  // namespace
}  // namespace ostrel::ref
