// OptimizeRepository and PruneUnreachableObjects through the client, on
// real repositories, with each packed Git build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ostrel/service/repository/rpcfixture_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;

// The helpers return a plain Error that is empty on success, so ASSERT_FALSE(optimize(...))
// demands that the call succeeded. Tests that leave the settings alone use client_ directly; the
// one that changes them calls Serve again.
class OptimizeTest : public RPCFixture {
 protected:
  // A repository of three commits pushed one at a time, with the pushes
  // kept as packs: a repository of several packs.
  ::ostrel::Repository pushedThrice(const std::string& relative) {
    // Git by default unpacks a push of fewer than 100 objects into loose files. The limit of 1
    // prevents that for these tiny pushes, and the different start of each seq gives every commit
    // a new blob.
    return built(relative,
                 "for i in 1 2 3; do seq $i 500 > f$i; git add .; git commit -qm c$i; "
                 "git push -q --receive-pack='git -c receive.unpackLimit=1 receive-pack' origin HEAD:main; done");
  }

  // `git count-objects -v` as key and value.
  std::map<std::string, std::string> countObjects(const std::string& relative) {
    std::map<std::string, std::string> counts;
    std::istringstream in(git(relative, "count-objects -v"));
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(": ");
      // The line "packs: 3" becomes counts["packs"] = "3". Values stay text, so the tests compare
      // them with strings or convert them.
      if (colon != std::string::npos) counts[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return counts;
  }

  // Takes an int and not the enum, so that a test can also send numbers without an enumerator.
  Error optimize(const ::ostrel::Repository& repo, int strategy) {
    OptimizeRepositoryRequest request;
    *request.mutable_repository() = repo;
    request.set_strategy(static_cast<OptimizeRepositoryRequest::Strategy>(strategy));
    Result<OptimizeRepositoryResponse> response = client_->OptimizeRepository(ctx_, request);
    return response ? Error() : response.error();
  }

  Error prune(const ::ostrel::Repository& repo) {
    PruneUnreachableObjectsRequest request;
    *request.mutable_repository() = repo;
    Result<PruneUnreachableObjectsResponse> response = client_->PruneUnreachableObjects(ctx_, request);
    return response ? Error() : response.error();
  }

  // Writes an unreachable blob as a loose object last modified `age` ago;
  // its object ID.
  std::string looseUnreachable(const std::string& relative, const std::string& content, const std::string& age) {
    // The quoted 'EOF' keeps the shell from expanding anything in content. The blob includes the
    // newline before the end marker, so its ID is that of content plus a newline.
    const std::string oid = git(relative, "hash-object -w --stdin <<'EOF'\n" + content + "\nEOF");
    // A loose object lies in a directory named by the first two digits of its ID, in a file named
    // by the rest. The file's modification time is what pruning takes as the object's age.
    shAtFixedTime(path(relative), "touch -d '" + age + "' objects/" + oid.substr(0, 2) + "/" + oid.substr(2));
    return oid;
  }
  bool hasObject(const std::string& relative, const std::string& oid) {
    // cat-file -e reports only through its exit status, which the echo turns into text. It finds
    // loose and packed objects alike, so the answer holds after a repack too.
    return shAtFixedTime(path(relative), "git cat-file -e " + oid + " 2>/dev/null && echo yes || echo no") == "yes";
  }
};

// Runs each test below once for each Git build, with the build in the test's name.
INSTANTIATE_TEST_SUITE_P(Builds, OptimizeTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(OptimizeTest, EveryOptimisingStrategyLeavesOneCompletePack) {
  // The unspecified strategy is the heuristical one; both fully repack a
  // repository of several packs that never had a full repack.
  for (int strategy : {0, 1, 2}) {
    SCOPED_TRACE(strategy);
    // Each strategy needs a repository of its own, as the first run would leave the next with a
    // single pack and nothing to show.
    const std::string relative = "s" + std::to_string(strategy) + ".git";
    const ::ostrel::Repository repo = pushedThrice(relative);
    // Without several packs at the start, finding one at the end would prove nothing.
    ASSERT_GE(std::stoi(countObjects(relative)["packs"]), 2);

    ASSERT_FALSE(optimize(repo, strategy));
    const auto counts = countObjects(relative);
    EXPECT_EQ(counts.at("packs"), "1");
    // In this output "count" is the number of loose objects, so everything must have moved into
    // the pack.
    EXPECT_EQ(counts.at("count"), "0");
    shAtFixedTime(path(relative), "git fsck --strict");
    // One pack is no gain if history was lost: all three commits must still be reachable.
    EXPECT_EQ(git(relative, "rev-list --count main"), "3");
  }
}

TEST_P(OptimizeTest, StrategiesAndOffloadingSettings) {
  const ::ostrel::Repository plain = built("plain.git", "git commit -q --allow-empty -m one; git push -q origin HEAD");
  const ::ostrel::Repository offloaded =
      built("offloaded.git", "git commit -q --allow-empty -m one; git push -q origin HEAD");
  git("offloaded.git", "config remote.offload.url gs://bucket/offload/a1b2");
  const ::ostrel::Repository elsewhere =
      built("elsewhere.git", "git commit -q --allow-empty -m one; git push -q origin HEAD");
  // Same bucket, but outside the sink's path, so no prefix can be derived.
  git("elsewhere.git", "config remote.offload.url gs://bucket/other/a1b2");
  const std::string cacheRoot = dir_.Mkdir("offload-cache");

  // One request under its own settings, with the exact code and message expected.
  struct Case {
    std::string name;
    config::Offloading offloading;
    ::ostrel::Repository repo;
    int strategy;
    codes::Code code;
    std::string message;
  };
  const config::Offloading off;
  // Complete settings pass the service's own checks. The cases that get that far fail inside the
  // manager with "unable to retrieve storage node", which shows that the call was handed on.
  const config::Offloading full{.enabled = true, .cache_root = cacheRoot, .bucket_url = "gs://bucket/offload"};
  const std::vector<Case> cases = {
      {"unknown strategy", off, plain, 7, codes::InvalidArgument, "unsupported optimization strategy 7"},
      {"negative strategy", off, plain, -1, codes::InvalidArgument, "unsupported optimization strategy -1"},
      // Disabled wins over the missing settings.
      {"offloading disabled", off, plain, 3, codes::Unimplemented, "offloading feature not enabled"},
      {"offloading without sink", {.enabled = true, .cache_root = cacheRoot}, plain, 3, codes::InvalidArgument,
       "offloading configuration missing sink URL"},
      {"offloading without cache", {.enabled = true, .bucket_url = "gs://bucket/offload"}, plain, 3,
       codes::InvalidArgument, "offloading configuration missing the absolute cache folder path"},
      {"offloading", full, plain, 3, codes::Internal, "unable to retrieve storage node"},
      {"rehydration without sink", {.enabled = true, .cache_root = cacheRoot}, offloaded, 4, codes::InvalidArgument,
       "offloading configuration missing sink URL"},
      // The switch is not consulted for rehydration.
      {"rehydrating what is not offloaded", {.bucket_url = "gs://bucket/offload"}, plain, 4,
       codes::FailedPrecondition, "repository is not offloaded"},
      {"rehydration from another prefix", full, elsewhere, 4, codes::InvalidArgument,
       "extract object prefix from URLs"},
      {"rehydration", {.bucket_url = "gs://bucket/offload"}, offloaded, 4, codes::Internal,
       "unable to retrieve storage node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.offloading = c.offloading;
    // Serving again for each case is what brings the changed settings to the server.
    Serve();
    const Error err = optimize(c.repo, c.strategy);
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(messageOf(err), c.message);
  }

  // The refusal of a disabled feature says why in its metadata.
  cfg_.offloading = off;
  // This server is built directly and not through Serve, so the settings have to be copied into
  // its dependencies here.
  deps_.Cfg = cfg_;
  OptimizeRepositoryRequest request;
  *request.mutable_repository() = plain;
  request.set_strategy(OptimizeRepositoryRequest::STRATEGY_OFFLOADING);
  // Called without the client because the check needs the structured error object itself and not a
  // status rebuilt from the reply.
  Result<OptimizeRepositoryResponse> direct = NewServer(deps_)->OptimizeRepository(Context(), request);
  ASSERT_FALSE(direct.has_value());
  const auto* structured = As<structerr::Error>(direct.error());
  // Must stop the test here, as the next line goes through the pointer.
  ASSERT_NE(structured, nullptr);
  EXPECT_EQ(structured->Metadata().at("reason"), Value("not enabled"));
}

TEST_P(OptimizeTest, AMissingRepositoryIsNotFound) {
  // Both calls are refused when the locator looks up the path, so neither gets as far as the
  // housekeeping code.
  const Error err = optimize(message("missing.git"), 1);
  EXPECT_EQ(codeOf(err), codes::NotFound) << messageOf(err);
  EXPECT_EQ(codeOf(prune(message("missing.git"))), codes::NotFound);
}

TEST_P(OptimizeTest, PruneRemovesOnlyUnreachableObjectsOlderThanHalfAnHour) {
  const ::ostrel::Repository repo = pushedThrice("prune.git");
  // Sixty and ten minutes lie well to either side of the limit of thirty, so a slow test run does
  // not change the outcome.
  const std::string old = looseUnreachable("prune.git", "an hour old", "1 hour ago");
  const std::string recent = looseUnreachable("prune.git", "ten minutes old", "10 minutes ago");

  ASSERT_FALSE(prune(repo));
  EXPECT_FALSE(hasObject("prune.git", old));
  EXPECT_TRUE(hasObject("prune.git", recent));
  // Everything lives in packs now: the reachable objects in one, the
  // young unreachable one in a cruft pack; the commit-graph is one file.
  const auto counts = countObjects("prune.git");
  EXPECT_EQ(counts.at("count"), "0");
  EXPECT_EQ(counts.at("packs"), "2");
  // Git writes an .mtimes file beside a cruft pack to keep the age of each object in it, so one
  // such file means that exactly one of the two packs is cruft.
  EXPECT_EQ(shAtFixedTime(path("prune.git"), "ls objects/pack/*.mtimes | wc -l"), "1");
  // The chain file has one line for each graph file in the chain.
  EXPECT_EQ(shAtFixedTime(path("prune.git"), "cat objects/info/commit-graphs/commit-graph-chain | wc -l"), "1");
  shAtFixedTime(path("prune.git"), "git fsck --strict");
}

TEST_P(OptimizeTest, PruneRefusesPoolsAndMVCCRepositoriesBeforePruning) {
  // Apart from its path under @pools, this repository is built just like the plain one below.
  const std::string poolPath =
      "@pools/ab/cd/abcd000000000000000000000000000000000000000000000000000000000000.git";
  const ::ostrel::Repository pool = built(poolPath, "git commit -q --allow-empty -m one; git push -q origin HEAD");
  // Old enough to be pruned, so its survival shows that the refusal came before any deletion.
  const std::string poolOld = looseUnreachable(poolPath, "pool object", "1 hour ago");
  const ::ostrel::Repository mvcc = built("mvcc.git", "git commit -q --allow-empty -m one; git push -q origin HEAD");
  // Has to be written while the configuration is still an ordinary one, because Git itself is
  // needed to create the blob.
  const std::string mvccOld = looseUnreachable("mvcc.git", "mvcc object", "1 hour ago");
  // The backend is read from the configuration; Git is never run here.
  shAtFixedTime(path("mvcc.git"), "printf '[extensions]\\n\\trefstorage = mvcc\\n' >> config");

  Error err = prune(pool);
  EXPECT_EQ(codeOf(err), codes::InvalidArgument);
  EXPECT_EQ(messageOf(err), "pruning objects for object pool");
  EXPECT_TRUE(hasObject(poolPath, poolOld));

  err = prune(mvcc);
  EXPECT_EQ(codeOf(err), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(err), "pruning unreachable objects is not supported on MVCC repositories");
  // Looks for the loose file directly, since hasObject would run Git on the changed configuration.
  EXPECT_TRUE(std::filesystem::exists(path("mvcc.git") + "/objects/" + mvccOld.substr(0, 2) + "/" + mvccOld.substr(2)));
}

}  // namespace
}  // namespace ostrel::service::repository
