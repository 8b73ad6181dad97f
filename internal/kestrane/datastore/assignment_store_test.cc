// The assignment store on a real server.
#include "internal/kestrane/datastore/assignment_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

using Storages = std::vector<std::string>;

// Gives the repository store and the store under test one database handle and the same three
// configured storages. The member order matters: db_ is opened from database_, and both stores are
// built from db_, so each must be declared after what it uses.
class AssignmentStoreTest : public ::testing::Test {
 protected:
  AssignmentStoreTest()
      : db_(database_.Open()),
        repositories_(db_, {{"vs", {"s1", "s2", "s3"}}}),
        store_(NewAssignmentStore(db_, {{"vs", {"s1", "s2", "s3"}}})) {}
  // Runs before the members are destroyed, so the connection is closed while database_ still
  // exists.
  ~AssignmentStoreTest() override { db_->Close(); }

  // A failed ASSERT returns from this helper only; the test is marked as failed but its body goes
  // on.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // Repository id at "r<id>.git" with primary s2 and the given assignments.
  void Repository(int64_t id, const Storages& assigned) {
    Error err = repositories_.CreateRepository(ctx_, id, "vs", "r" + std::to_string(id) + ".git", "replica", "s2", {},
                                               {}, true, false);
    ASSERT_FALSE(err) << err.Message();
    // Written straight to the table, bypassing the store, so that a test can also plant storages
    // that the configuration doesn't know.
    for (const std::string& storage : assigned) {
      Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
           "VALUES ($1, 'vs', $2, $3)",
           {id, "r" + std::to_string(id) + ".git", storage});
    }
  }

  // Reads the table without the configured-storage filter, so it shows rows that
  // GetHostAssignments hides, such as "removed". Sorting makes the result comparable with that of
  // SetReplicationFactor.
  Storages Assigned(int64_t id) {
    auto rows =
        db_->QueryContext(ctx_, "SELECT storage FROM repository_assignments WHERE repository_id = $1 ORDER BY storage",
                          {id});
    Storages out;
    while (rows && rows->Next()) {
      std::string storage;
      EXPECT_FALSE(rows->Scan(&storage));
      out.push_back(storage);
    }
    return out;
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  PostgresRepositoryStore repositories_;
  AssignmentStore store_;
  Context ctx_ = Context::Background();
};

TEST_F(AssignmentStoreTest, GetHostAssignments) {
  Repository(1, {});
  // "removed" is not among the configured storages and plays the part of one that was taken out of
  // the configuration.
  Repository(2, {"s3", "removed"});
  Repository(3, {"removed"});
  struct Case {
    std::string virtual_storage;
    int64_t id;
    Storages want;
  };
  const std::vector<Case> cases = {
      {"vs", 1, {"s1", "s2", "s3"}},   // no assignments: all, in configuration order
      {"vs", 2, {"s3"}},               // the removed storage is not reported
      {"vs", 3, {"s1", "s2", "s3"}},   // assigned only to a removed storage
      {"vs", 99, {"s1", "s2", "s3"}},  // no repository
  };
  for (const Case& c : cases) {
    auto got = store_.GetHostAssignments(ctx_, c.virtual_storage, c.id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.id;
  }
  // Repository 1 exists, yet the call fails, because the virtual storage is looked up before any
  // query is made.
  auto got = store_.GetHostAssignments(ctx_, "other", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(virtual storage "other" not found)");
  EXPECT_NE(As<InvalidArgumentError>(got.error()), nullptr);
}

TEST_F(AssignmentStoreTest, SetReplicationFactorRefusesBadArguments) {
  // The repository exists so that the first two cases can fail only for their factor; the last
  // case uses a path that was never created.
  Repository(1, {});
  struct Case {
    std::string virtual_storage, path;
    int factor;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"vs", "r1.git", 0, "attempted to set replication factor 0 but minimum is 1"},
      {"vs", "r1.git", 4, "attempted to set replication factor 4 but virtual storage only contains 3 storages"},
      {"other", "r1.git", 1, R"(virtual storage "other" not found)"},
      {"vs", "missing.git", 1, R"(repository "vs"/"missing.git" not found)"},
  };
  for (const Case& c : cases) {
    auto got = store_.SetReplicationFactor(ctx_, c.virtual_storage, c.path, c.factor);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_NE(As<InvalidArgumentError>(got.error()), nullptr) << c.want;
  }
  // Checks that none of the refused calls left an assignment behind.
  EXPECT_EQ(Assigned(1), Storages{});
}

TEST_F(AssignmentStoreTest, SetReplicationFactor) {
  // Repositories have primary s2.
  struct Case {
    std::string name;
    Storages before;
    int factor;
    // Counts every stored row, also those of unconfigured storages, so it can exceed the factor.
    // In the last case only s3 counts as existing, one storage is added to reach factor 2, and
    // "removed" stays, which makes three rows.
    size_t want_count;
    // Left empty where the database picks at random; such a case is checked only by its size, its
    // order and the presence of the primary.
    Storages want;  // when the choice is not random
  };
  const std::vector<Case> cases = {
      {"grow from none: the primary first", {}, 2, 2, {}},
      {"grow by one", {"s1"}, 2, 2, {"s1", "s2"}},
      {"shrink to the primary", {"s1", "s2", "s3"}, 1, 1, {"s2"}},
      {"unchanged", {"s3", "s1"}, 2, 2, {"s1", "s3"}},
      {"shrink keeps the primary", {"s1", "s2", "s3"}, 2, 2, {}},
      {"a removed storage is ignored", {"removed", "s3"}, 2, 3, {"s2", "s3"}},
  };
  // Every case gets a repository of its own, so assignments from one case can't leak into the
  // next.
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repository(id, c.before);
    auto got = store_.SetReplicationFactor(ctx_, "vs", "r" + std::to_string(id) + ".git", c.factor);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
    EXPECT_EQ(got->size(), size_t(c.factor));
    if (!c.want.empty()) {
      EXPECT_EQ(*got, c.want);
    }
    // The primary is certain only when growth starts from nothing or when storages are removed.
    // The "unchanged" case keeps s1 and s3 without s2, because a factor that is already met adds
    // nothing.
    if (c.before.empty() || c.factor < int(c.before.size())) {
      EXPECT_TRUE(std::find(got->begin(), got->end(), "s2") != got->end());
    }
    Storages stored = Assigned(id);
    EXPECT_EQ(stored.size(), c.want_count);
    // Without the unconfigured rows, the table must hold exactly the storages the call returned;
    // both lists are ordered by storage, so they compare directly.
    stored.erase(std::remove(stored.begin(), stored.end(), "removed"), stored.end());
    EXPECT_EQ(stored, *got);
    id++;
  }

  // Without a stored primary nothing is ever removed... but growth works.
  Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path) VALUES (50, 'vs', 'np.git')");
  Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
       "VALUES (50, 'vs', 'np.git', 's1'), (50, 'vs', 'np.git', 's2')");
  // One storage is in excess, but comparing a storage with a NULL primary yields NULL rather than
  // true, so no row qualifies for removal and both stay although the factor is 1.
  auto got = store_.SetReplicationFactor(ctx_, "vs", "np.git", 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Storages{"s1", "s2"}));
  // Two exist and three are wanted, so one is added, and s3 is the only candidate left.
  got = store_.SetReplicationFactor(ctx_, "vs", "np.git", 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Storages{"s1", "s2", "s3"}));
}

// Lets several threads switch one repository between factors 1 and 3 and checks that each call
// ends with exactly the number it asked for. A call that worked from assignments read before
// another's commit could miss that number.
TEST_F(AssignmentStoreTest, ConcurrentFactorChangesSerialise) {
  Repository(1, {});
  constexpr int kSetters = 8;
  // Sized up front so that each thread writes its own element and the vector never reallocates; no
  // lock is needed.
  std::vector<Result<Storages>> results(kSetters);
  {
    // The inner block ends the threads' lifetime: each jthread joins when the vector is destroyed,
    // so the results are read only after all calls have returned.
    std::vector<std::jthread> setters;
    for (int i = 0; i < kSetters; i++) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      // Even setters ask for 1, odd ones for 3.
      setters.emplace_back([&, i] { results[i] = store_.SetReplicationFactor(ctx_, "vs", "r1.git", i % 2 ? 3 : 1); });
    }
  }
  for (int i = 0; i < kSetters; i++) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    EXPECT_EQ(results[i]->size(), size_t(i % 2 ? 3 : 1));
  }
  const Storages stored = Assigned(1);
  // The change that took the lock last decides what is stored, and which one that was is left to
  // scheduling, so both sizes are right.
  EXPECT_TRUE(stored.size() == 1 || stored.size() == 3) << stored.size();
  // Growth from no assignments picks the primary s2 first, and no later shrink may remove it, so
  // it is there whatever the order of the calls.
  EXPECT_TRUE(std::find(stored.begin(), stored.end(), "s2") != stored.end());
}

// What the router is handed: the store as its assignment store, and the
// same store as the per-repository router's assignment getter.
TEST_F(AssignmentStoreTest, ServesTheRouterThroughItsInterfaces) {
  Repository(4, {});
  const std::shared_ptr<nodes::AssignmentStore> store =
      std::make_shared<AssignmentStore>(NewAssignmentStore(db_, {{"vs", {"s1", "s2", "s3"}}}));
  // The conversion compiles only while the store's interface can be used as an assignment getter;
  // both pointers share one object.
  const std::shared_ptr<const nodes::AssignmentGetter> getter = store;

  auto set = store->SetReplicationFactor(ctx_, "vs", "r4.git", 2);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_TRUE(std::ranges::is_sorted(*set));
  EXPECT_NE(std::ranges::find(*set, "s2"), set->end());  // the primary

  auto got = getter->GetHostAssignments(ctx_, "vs", 4);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Reading gives no fixed order, whereas the list returned by the change is sorted, so this one
  // is sorted before the two are compared.
  std::ranges::sort(*got);
  EXPECT_EQ(*got, *set);

  auto refused = store->SetReplicationFactor(ctx_, "unknown", "r4.git", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(As<InvalidArgumentError>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(), "virtual storage \"unknown\" not found");
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
