// Optimisations of real repositories with the packed Git builds.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "internal/base/os.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/housekeeping/testrepo_test.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/testhelper/log.h"
#include "internal/structerr/structerr.h"

namespace ostrel::manager {
namespace {

namespace hk = ::ostrel::housekeeping;

// Truncation lets createRepository rewrite one file each round. A failed ASSERT returns from this
// helper alone, so the calling test runs on with the failure recorded.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A strategy that asks for everything (with the given repack strategy) or
// for nothing.
OptimizeRepositoryOption fixed(bool all, std::string repack) {
  // A local class can't read the enclosing function's parameters, so Fixed keeps its own copies.
  // Every answer ignores the context, which leaves the outcome of a run to the executors and not
  // to the state of the repository.
  class Fixed final : public hk::OptimizationStrategy {
   public:
    Fixed(bool all, std::string repack) : all(all), repack(std::move(repack)) {}
    std::pair<bool, hk::config::RepackObjectsConfig> ShouldRepackObjects(const Context&) const override {
      // Just the strategy name is set, unchecked, so a test can send a name that the repack step
      // refuses.
      return {all, {.Strategy = repack}};
    }
    std::pair<bool, hk::PruneObjectsConfig> ShouldPruneObjects(const Context&) const override { return {all, {}}; }
    bool ShouldRepackReferences(const Context&) const override { return all; }
    Result<std::pair<bool, hk::config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(
        const Context&) const override {
      return std::pair{all, hk::config::WriteCommitGraphConfig{}};
    }

   private:
    const bool all;
    const std::string repack;
  };
  // The captures are copies because the manager builds the strategy later, inside
  // OptimizeRepository, when the parameters of fixed() are gone. The repository info passed in is
  // ignored.
  return WithOptimizationStrategyConstructor(
      [all, repack](const stats::RepositoryInfo&) { return std::make_shared<Fixed>(all, repack); });
}

// Build and reference format.
class OptimizeTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  OptimizeTest()
      : storage_(std::get<0>(GetParam())),
        txManager_(transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), storage_.cfg())),
        manager_(New({}, logs_->Logger(), storage_.locator(), txManager_)) {}

  // Serialises a fresh collection on each call, so a test sees the counters as they stand at that
  // moment.
  std::string metrics() const {
    return ::prometheus::TextSerializer().Serialize(manager_->Collect());
  }

  // A repository whose objects sit in several packs and loose objects.
  void createRepository(const std::string& rel, int packs) {
    const std::string path = storage_.Path(rel);
    storage_.Git({"init", "--bare", "--ref-format=" + std::get<1>(GetParam()), path});
    const std::string work = storage_.dir().Mkdir("work-" + rel);
    storage_.Git({"init", "--ref-format=" + std::get<1>(GetParam()), work});
    // No automatic maintenance in the background while the test packs.
    for (const std::string& dir : {path, work}) {
      // Three settings, because maintenance can start in three ways: "gc --auto" goes by gc.auto,
      // commands that finish by calling "maintenance run --auto" go by maintenance.auto, and a
      // repository receiving a push goes by receive.autogc. Any of them could fold the packs
      // together before the test does.
      storage_.Git({"-C", dir, "config", "gc.auto", "0"});
      storage_.Git({"-C", dir, "config", "maintenance.auto", "false"});
      storage_.Git({"-C", dir, "config", "receive.autogc", "false"});
    }
    for (int i = 0; i < packs; i++) {
      // The number makes the content differ each round, so every commit brings three new objects:
      // a blob, a tree and a commit.
      writeFile(work + "/file", "content " + std::to_string(i) + "\n");
      storage_.Git({"-C", work, "add", "file"});
      storage_.Git({"-C", work, "commit", "-q", "-m", "commit " + std::to_string(i)});
      // A push this small stays under Git's default unpack limit of 100 objects, so its objects
      // arrive loose and the repack that follows has something to pack.
      storage_.Git({"-C", work, "push", "-q", path, "HEAD:refs/heads/main"});
      // Without -a the repack takes just objects not yet in a pack, and without -d the loose
      // copies stay. Five rounds therefore leave five packs of three objects and 15 loose copies
      // of the same objects.
      storage_.Git({"-C", path, "repack", "-q"});  // one new pack per push
    }
  }

  // The declaration order matters: members are initialised from top to bottom, and the constructor
  // reads storage_ and logs_ while it builds txManager_ and manager_. Moving manager_ up would
  // hand it members that don't exist yet.
  hk::testrepo::Storage storage_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<RepositoryManager> manager_;
};

TEST_P(OptimizeTest, OptimizesARepositoryGrownByPushes) {
  createRepository("repo.git", 5);
  const std::string path = storage_.Path("repo.git");
  // Stale data: an aged temporary object, an aged lock, an empty reference.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
  writeFile(path + "/objects/tmp_objdir_stale", "x");
  // Writing a file sets its modification time to now, so the time must be set back after the
  // write.
  hk::testrepo::SetModTime(path + "/objects/tmp_objdir_stale", old);
  // Made only after createRepository has finished, because "git config" takes this very lock and
  // fails while the file exists.
  writeFile(path + "/config.lock", "");
  hk::testrepo::SetModTime(path + "/config.lock", old);

  auto repo = storage_.Handle("repo.git");
  const Error err = manager_->OptimizeRepository(
      storage_.ctx(), *repo, {WithOptimizationStrategyConstructor([](const stats::RepositoryInfo& info) {
        return hk::NewEagerOptimizationStrategy(info);
      })});
  // Not every error carries Git's standard error, and at() throws on a missing key, hence the
  // contains() check first.
  ASSERT_FALSE(err) << err.Message() << " " << (structerr::ExtractMetadata(err).contains("stderr") ? structerr::ExtractMetadata(err).at("stderr").as_string() : "");

  EXPECT_FALSE(std::filesystem::exists(path + "/objects/tmp_objdir_stale"));
  EXPECT_FALSE(std::filesystem::exists(path + "/config.lock"));
  const std::string counts = storage_.Git({"-C", path, "count-objects", "-v"});
  // "count" is the number of loose objects; the 15 loose copies must be gone. The newline in the
  // pattern keeps "packs: 1" below from matching "packs: 12".
  EXPECT_NE(counts.find("count: 0\n"), std::string::npos) << counts;
  // All objects are reachable from main, so the five packs become one and no cruft pack is added
  // beside it.
  EXPECT_NE(counts.find("packs: 1\n"), std::string::npos) << counts;
  storage_.Git({"-C", path, "fsck", "--strict"});
  storage_.Git({"-C", path, "commit-graph", "verify"});
  for (const auto& e : std::filesystem::directory_iterator(path + "/objects/pack")) {
    if (e.path().extension() == ".idx") storage_.Git({"verify-pack", e.path().string()});
  }

  const auto lines = logs_->WithMessage("optimized repository");
  // ASSERT, not EXPECT, since the lines below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  // The key is "packed_objects_" followed by the strategy name, so this also proves which strategy
  // was chosen; the failing test below gets "packed_objects_bogus" the same way.
  EXPECT_EQ(lines[0]["optimizations"]["packed_objects_full_with_cruft"], "success") << lines[0].dump();
  EXPECT_EQ(lines[0]["optimizations"]["pruned_objects"], "success");
  EXPECT_EQ(lines[0]["optimizations"]["written_commit_graph_full"], "success");
  EXPECT_EQ(lines[0]["optimizations"]["packed_refs"], "success");
  EXPECT_EQ(lines[0]["relative_path"], "repo.git");
  EXPECT_EQ(lines[0]["system"], "housekeeping");
  EXPECT_GT(lines[0]["total_time"].get<int64_t>(), 0);

  const std::string text = metrics();
  // The commit graph counts as absent although this run wrote one: the shape is reported once,
  // from the state before the optimisations. Labels appear sorted by name, so "housekeeping_task"
  // comes before "status" and "stage".
  for (const std::string want : {
           R"(ostrel_housekeeping_tasks_total{housekeeping_task="total",status="success"} 1)",
           R"(ostrel_housekeeping_tasks_total{housekeeping_task="packed_refs",status="success"} 1)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="objects"} 1)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="locks"} 1)",
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="commit_graph",exists="false"} 1)",
           R"(ostrel_housekeeping_data_structure_existence_total{data_structure="commit_graph",exists="true"} 0)",
           R"(ostrel_housekeeping_data_structure_count_count{data_structure="packfiles"} 1)",
           R"(ostrel_housekeeping_tasks_latency_count{housekeeping_task="repack",stage="apply"} 1)",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(manager_->running(), 0u);
}

// A failing repack ends the run: the record says so, later steps never run
// and their timers stay empty.
TEST_P(OptimizeTest, AFailingRepackEndsTheRun) {
  createRepository("repo.git", 2);
  auto repo = storage_.Handle("repo.git");
  // A repack the executor rejects: an unknown strategy.
  const Error err = manager_->OptimizeRepository(storage_.ctx(), *repo, {fixed(true, "bogus")});
  ASSERT_TRUE(err);
  // The prefix is added around the executor's own error, which ValidateRepacking raises before any
  // Git command runs.
  EXPECT_TRUE(err.Message().starts_with("could not repack: ")) << err.Message();
  const auto lines = logs_->WithMessage("optimized repository");
  ASSERT_EQ(lines.size(), 1u);
  // Compares the whole object. The strategy also asks for pruning, a commit-graph and packed
  // references, so an extra key would mean that a later step ran. The nested braces build an
  // object with one key, not an array.
  EXPECT_EQ(lines[0]["optimizations"], nlohmann::json({{"packed_objects_bogus", "failure"}}));
  EXPECT_EQ(lines[0]["prune_time"], 0);
  const std::string text = metrics();
  EXPECT_NE(text.find(R"(ostrel_housekeeping_tasks_total{housekeeping_task="total",status="failure"} 1)"),
            std::string::npos);
  // A latency series is created when the timer's function is called, so for a step that never
  // finished even the label is missing, not merely zero.
  EXPECT_EQ(text.find(R"(housekeeping_task="prune")"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"(housekeeping_task="repack",stage="apply")"), std::string::npos) << text;
  EXPECT_EQ(manager_->running(), 0u);
}

// A run the strategy wants nothing of: an empty record, a success.
TEST_P(OptimizeTest, NothingToDo) {
  storage_.Git({"init", "--bare", "--ref-format=" + std::get<1>(GetParam()), storage_.Path("empty.git")});
  // The handle is a temporary that lives until the end of the full expression, which covers the
  // whole call.
  ASSERT_FALSE(manager_->OptimizeRepository(storage_.ctx(), *storage_.Handle("empty.git"), {fixed(false, "")}));
  const auto lines = logs_->WithMessage("optimized repository");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["optimizations"].empty()) << lines[0].dump();
  EXPECT_NE(metrics().find(R"(ostrel_housekeeping_tasks_total{housekeeping_task="total",status="success"} 1)"),
            std::string::npos);
}

TEST_P(OptimizeTest, CleaningAMissingRepositoryIsNoError) {
  EXPECT_FALSE(manager_->CleanStaleData(storage_.ctx(), *storage_.Handle("missing.git"), hk::DefaultStaleDataCleanup()));
  // Success alone would hide the missing path, so the log has to show it, exactly once.
  EXPECT_EQ(logs_->WithMessage("housekeeping failed to get repo path").size(), 1u);
  // The path is missing here too, yet the error names the storage node, so that check wins over
  // the lookup of the repository. The same holds for rehydration.
  EXPECT_EQ(manager_->OffloadRepository(storage_.ctx(), *storage_.Handle("missing.git"), {}), ErrNoStorageNode);
  EXPECT_EQ(manager_->RehydrateRepository(storage_.ctx(), *storage_.Handle("missing.git"), ""), ErrNoStorageNode);
}

// Two builds times two reference formats give four parameter sets, so the four tests run as 16
// cases. The last list varies fastest: index 1 is "prev" with "reftable", index 2 "master" with
// "files".
INSTANTIATE_TEST_SUITE_P(Builds, OptimizeTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("files", "reftable")));

}  // namespace
}  // namespace ostrel::manager
