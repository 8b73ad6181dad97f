// The repository store on a real server: generations, creation, identity,
// consistent storages, deletions and concurrent use.
#include "internal/kestrane/datastore/repository_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

using Storages = std::vector<std::string>;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a store. The store
// is configured with s1, s2 and s3 of "vs"; a test that names s4 uses a storage outside that
// configuration.
class RepositoryStoreTest : public ::testing::Test {
 protected:
  // The initializers depend on the order in which the members are declared: database_ is built
  // before db_ opens it, and store_ then receives the open db_.
  RepositoryStoreTest()
      : db_(database_.Open()), store_(NewPostgresRepositoryStore(db_, {{"vs", {"s1", "s2", "s3"}}})) {}
  ~RepositoryStoreTest() override { db_->Close(); }

  // A failed ASSERT returns from this helper, not from the test that called it; the test goes on
  // but is still marked as failed.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // Reads a query of one column, with NULL turned into the text "NULL". EXPECT is used because
  // ASSERT needs a function that returns void; after a failed query the result is an empty list.
  // The message after << is evaluated on failure alone, so rows.error() is not touched when there
  // are rows.
  std::vector<std::string> Column(const std::string& query, const wxsql::Args& args = {}) {
    auto rows = db_->QueryContext(ctx_, query, args);
    EXPECT_TRUE(rows.has_value()) << query << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    while (rows->Next()) {
      std::optional<std::string> v;
      EXPECT_FALSE(rows->Scan(&v));
      out.push_back(v.value_or("NULL"));
    }
    return out;
  }

  // "repo:<generation>" followed by "<storage>:<generation>" of every replica
  // record, sorted by storage, and "<storage>@<path>" for a record whose path
  // differs from the repository's.
  std::vector<std::string> State(int64_t id) {
    // With no repositories row this query yields nothing, and neither does the join below, so an
    // unknown or deleted repository gives an empty list.
    std::vector<std::string> out =
        Column("SELECT 'repo:' || COALESCE(generation::text, 'NULL') FROM repositories WHERE repository_id = $1", {id});
    for (std::string row : Column("SELECT sr.storage || ':' || sr.generation || "
                                  "CASE WHEN sr.relative_path = r.relative_path THEN '' "
                                  "ELSE '@' || sr.relative_path END "
                                  "FROM storage_repositories AS sr JOIN repositories AS r USING (repository_id) "
                                  "WHERE repository_id = $1 ORDER BY storage",
                                  {id})) {
      out.push_back(row);
    }
    return out;
  }

  // Derives the replica path as "replica/" plus the path; checks such as "replica/a.git" further
  // down depend on this prefix.
  void Create(int64_t id, const std::string& path, const std::string& primary, const Storages& updated,
              const Storages& outdated = {}, bool store_primary = true, bool store_assignments = true) {
    Error err = store_->CreateRepository(ctx_, id, "vs", path, "replica/" + path, primary, updated, outdated,
                                         store_primary, store_assignments);
    ASSERT_FALSE(err) << err.Message();
  }

  void SetGeneration(int64_t id, const std::string& storage, const std::string& path, int64_t generation) {
    Error err = store_->SetGeneration(ctx_, id, storage, path, generation);
    ASSERT_FALSE(err) << err.Message();
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<PostgresRepositoryStore> store_;
  Context ctx_ = Context::Background();
};

// The cases run in order on shared data, so the second starts from what the first left behind:
// repository 1 at generation 4.
TEST_F(RepositoryStoreTest, IncrementGeneration) {
  struct Case {
    std::string name;
    int64_t id;
    std::string primary;
    Storages secondaries;
    Error want_err;
    std::vector<std::string> want_state;
  };
  // Repository 1 is at generation 3; s3 is behind at 2.
  const std::vector<Case> cases = {
      {"primary and one secondary up to date", 1, "s1", {"s2", "s3"}, nullptr, {"repo:4", "s1:4", "s2:4", "s3:2"}},
      {"only outdated storages", 1, "s3", {"s4"}, ErrWriteToOutdatedNodes, {"repo:4", "s1:4", "s2:4", "s3:2"}},
      {"missing repository", 2, "s1", {"s2"}, ErrRepositoryNotFound, {}},
  };
  // The new replicas start at generation 0. The first SetGeneration below lifts the repository to
  // 3 as well, and the later calls with 3 and 2 leave it there.
  Create(1, "a.git", "s1", {"s2", "s3"});
  SetGeneration(1, "s1", "a.git", 3);
  SetGeneration(1, "s2", "a.git", 3);
  SetGeneration(1, "s3", "a.git", 2);
  // In the first case s1 and s2 hold the repository's generation 3, so both move to 4 with it,
  // while s3 stays at 2 although it was named as a secondary. In the second, s3 is at 2 and s4 has
  // no record; with neither at 4, the call fails and changes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = store_->IncrementGeneration(ctx_, c.id, c.primary, c.secondaries);
    EXPECT_EQ(err, c.want_err) << err.Message();
    EXPECT_EQ(State(c.id), c.want_state);
  }
}

TEST_F(RepositoryStoreTest, SetGeneration) {
  Create(1, "a.git", "s1", {"s2"});
  SetGeneration(1, "s1", "a.git", 5);
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:5", "s1:5", "s2:0"}));
  // Lower: the replica takes it exactly, the repository keeps its own.
  SetGeneration(1, "s1", "a.git", 2);
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:5", "s1:2", "s2:0"}));
  // A record of another path is rewritten; a new record is inserted.
  SetGeneration(1, "s2", "old.git", 1);
  SetGeneration(1, "s3", "a.git", 7);
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:7", "s1:2", "s2:1@old.git", "s3:7"}));
  SetGeneration(1, "s2", "a.git", 7);
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:7", "s1:2", "s2:7", "s3:7"}));
  // A missing repository is no error and inserts nothing.
  SetGeneration(2, "s1", "b.git", 1);
  EXPECT_EQ(State(2), std::vector<std::string>{});

  auto gen = store_->GetGeneration(ctx_, 1, "s2");
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(*gen, 7);
  // A storage without a record is reported as a value, not as an error, so a caller must compare
  // with GenerationUnknown before using the number.
  gen = store_->GetGeneration(ctx_, 1, "s4");
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(*gen, GenerationUnknown);
}

// The target takes the source's generation, and a target that is already there or above is
// refused. Repository 1 has s1 at 5 and s2 at 4; repository 2 has a replica on s1 at 0 and no
// other.
TEST_F(RepositoryStoreTest, GetReplicatedGeneration) {
  Create(1, "a.git", "s1", {"s2"});
  SetGeneration(1, "s1", "a.git", 5);
  SetGeneration(1, "s2", "a.git", 4);
  Create(2, "b.git", "s1", {});
  struct Case {
    int64_t id;
    std::string source, target;
    int64_t want;
    std::string want_err;
  };
  // A source without a record counts as -1. For repository 2 that is refused when the target s1 is
  // at 0, but when s3 has no record either, -1 is returned without an error.
  const std::vector<Case> cases = {
      {1, "s1", "s3", 5, ""},  // target without a record
      {1, "s1", "s2", 5, ""},
      {1, "s2", "s1", 0, R"(attempted downgrading storage "s1" from generation 5 to 4)"},
      {1, "s1", "s1", 5, ""},  // the record counts as the source's
      {2, "s2", "s1", 0, R"(attempted downgrading storage "s1" from generation 0 to -1)"},
      {2, "s2", "s3", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    auto gen = store_->GetReplicatedGeneration(ctx_, c.id, c.source, c.target);
    if (c.want_err.empty()) {
      ASSERT_TRUE(gen.has_value()) << gen.error().Message();
      EXPECT_EQ(*gen, c.want);
    } else {
      ASSERT_FALSE(gen.has_value());
      EXPECT_EQ(gen.error().Message(), c.want_err);
      EXPECT_NE(As<DowngradeAttemptedError>(gen.error()), nullptr);
    }
  }
  // Equal generations are a downgrade attempt too.
  SetGeneration(1, "s2", "a.git", 5);
  auto gen = store_->GetReplicatedGeneration(ctx_, 1, "s1", "s2");
  ASSERT_FALSE(gen.has_value());
  const auto* downgrade = As<DowngradeAttemptedError>(gen.error());
  ASSERT_NE(downgrade, nullptr);
  // Storage is the target, CurrentGeneration what the target has and AttemptedGeneration what the
  // source would give it.
  EXPECT_EQ(downgrade->Storage, "s2");
  EXPECT_EQ(downgrade->CurrentGeneration, 5);
  EXPECT_EQ(downgrade->AttemptedGeneration, 5);
}

TEST_F(RepositoryStoreTest, CreateRepository) {
  struct Case {
    std::string name;
    bool store_primary, store_assignments;
    std::string want_primary;
    std::vector<std::string> want_assignments;
  };
  const std::vector<Case> cases = {
      {"primary and assignments", true, true, "s1", {"s1", "s2", "s3"}},
      {"no primary", false, true, "NULL", {"s1", "s2", "s3"}},
      {"no assignments", true, false, "s1", {}},
  };
  // Each case needs a free ID and a free path: the first uses 10 and repo-10.git, the last 12 and
  // repo-12.git. The checks after the loop rely on repository 10 being there.
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "repo-" + std::to_string(id) + ".git";
    // The primary repeated among the secondaries is stored once.
    Create(id, path, "s1", {"s2", "s1"}, {"s3"}, c.store_primary, c.store_assignments);
    // In SQL, NULL joined to text gives NULL, hence the COALESCE: without a stored primary, the
    // second case reads "NULL replica/repo-11.git".
    EXPECT_EQ(Column("SELECT COALESCE(\"primary\", 'NULL') || ' ' || replica_path FROM repositories "
                     "WHERE repository_id = $1",
                     {id}),
              std::vector<std::string>{c.want_primary + " replica/" + path});
    EXPECT_EQ(Column("SELECT storage FROM repository_assignments WHERE repository_id = $1 ORDER BY storage", {id}),
              c.want_assignments);
    // The outdated secondary has no replica record.
    EXPECT_EQ(State(id), (std::vector<std::string>{"repo:0", "s1:0", "s2:0"}));
    id++;
  }

  // Repository 10 has no replica on s3; its assignment there is not repeated.
  Error err = store_->CreateRepository(ctx_, 10, "vs", "other.git", "r", "s3", {}, {}, true, false);
  // The ID is taken but the path other.git is free. This is a different error from the one for a
  // taken path.
  EXPECT_EQ(err.Message(), "repository id 10 already in use");
  err = store_->CreateRepository(ctx_, 99, "vs", "repo-10.git", "r", "s1", {}, {}, true, true);
  EXPECT_EQ(err, ErrRepositoryAlreadyExists) << err.Message();
  // A replica record left under the path by another ID.
  Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path, generation) "
       "VALUES (50, 'vs', 'stray.git', 0)");
  // Makes the two tables disagree: repository 50 is stray.git, yet its replica record lies under
  // moved.git.
  Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
       "VALUES (50, 'vs', 'moved.git', 's1', 0)");
  // Neither ID 51 nor the path moved.git is in repositories, so the clash comes from the replica
  // record for s1 under that path.
  err = store_->CreateRepository(ctx_, 51, "vs", "moved.git", "r", "s1", {}, {}, false, false);
  EXPECT_EQ(err, ErrRepositoryAlreadyExists) << err.Message();
}

TEST_F(RepositoryStoreTest, IdentityAndPaths) {
  // Reserving hands out an ID but creates no repository, so two reservations for one path both
  // succeed, with different IDs.
  auto first = store_->ReserveRepositoryID(ctx_, "vs", "a.git");
  auto second = store_->ReserveRepositoryID(ctx_, "vs", "a.git");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);

  auto exists = store_->RepositoryExists(ctx_, "vs", "a.git");
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  EXPECT_EQ(store_->GetRepositoryID(ctx_, "vs", "a.git").error(), ErrRepositoryNotFound);
  EXPECT_EQ(store_->GetReplicaPath(ctx_, *second).error(), ErrRepositoryNotFound);

  // Using the second ID leaves the first unused; IDs may have gaps. a.git is stored without
  // assignments and b.git with them, for the assignment checks below.
  Create(*second, "a.git", "s1", {}, {}, true, false);
  Create(100, "b.git", "s1", {}, {}, true, true);
  EXPECT_EQ(store_->ReserveRepositoryID(ctx_, "vs", "a.git").error(), ErrRepositoryAlreadyExists);
  exists = store_->RepositoryExists(ctx_, "vs", "a.git");
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  EXPECT_EQ(store_->GetRepositoryID(ctx_, "vs", "a.git").value_or(0), *second);
  EXPECT_EQ(store_->GetReplicaPath(ctx_, *second).value_or(""), "replica/a.git");

  auto paths = store_->ListRepositoryPaths(ctx_, "vs");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(Sorted(*paths), (std::vector<std::string>{"a.git", "b.git"}));
  paths = store_->ListRepositoryPaths(ctx_, "other");
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());

  // The fallback of value_or is the opposite of the wanted answer, so an error cannot pass for a
  // correct result. An unknown replica path, as in the third check, answers false.
  EXPECT_EQ(store_->HasRepositoryAssignments(ctx_, "replica/a.git").value_or(true), false);
  EXPECT_EQ(store_->HasRepositoryAssignments(ctx_, "replica/b.git").value_or(false), true);
  EXPECT_EQ(store_->HasRepositoryAssignments(ctx_, "replica/none.git").value_or(true), false);
  // Two repositories sharing a replica path.
  Exec("UPDATE repositories SET replica_path = 'shared'");
  // With both repositories at 'shared', the path no longer identifies one of them, and the store
  // reports an error instead of picking one.
  auto has = store_->HasRepositoryAssignments(ctx_, "shared");
  ASSERT_FALSE(has.has_value());
  EXPECT_TRUE(has.error().Message().starts_with("query repository assignments: ")) << has.error().Message();
}

TEST_F(RepositoryStoreTest, ConsistentStorages) {
  Create(1, "a.git", "s1", {"s2", "s3"});
  auto want = [](const ConsistentStorages& got, const std::vector<std::string>& storages) {
    EXPECT_EQ(got.ReplicaPath, "replica/a.git");
    EXPECT_EQ(Sorted(got.Storages.Values()), storages);
  };
  auto got = store_->GetConsistentStorages(ctx_, "vs", "a.git");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  want(*got, {"s1", "s2", "s3"});

  // A write that only the primary took part in.
  ASSERT_FALSE(store_->IncrementGeneration(ctx_, 1, "s1", {}));
  // The write moved the repository and s1 to 1; s2 and s3 remain at 0 and drop out.
  got = store_->GetConsistentStorages(ctx_, "vs", "a.git");
  ASSERT_TRUE(got.has_value());
  want(*got, {"s1"});

  // At the right generation, but recorded under an old path.
  SetGeneration(1, "s2", "old.git", 1);
  SetGeneration(1, "s3", "a.git", 1);
  // Both s2 and s3 are now at 1. s3 comes back but s2 does not, since the path of its record must
  // match as well.
  got = store_->GetConsistentStoragesByRepositoryID(ctx_, 1);
  ASSERT_TRUE(got.has_value());
  want(*got, {"s1", "s3"});

  EXPECT_EQ(store_->GetConsistentStorages(ctx_, "vs", "missing.git").error(), ErrRepositoryNotFound);
  EXPECT_EQ(store_->GetConsistentStoragesByRepositoryID(ctx_, 2).error(), ErrRepositoryNotFound);
  // Without a generation, nothing is consistent.
  Exec("UPDATE repositories SET generation = NULL");
  // The repositories row still exists here, so ErrRepositoryNotFound also covers a repository
  // without a generation.
  EXPECT_EQ(store_->GetConsistentStoragesByRepositoryID(ctx_, 1).error(), ErrRepositoryNotFound);
}

TEST_F(RepositoryStoreTest, Deletions) {
  Create(1, "a.git", "s1", {"s2"});
  Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation) "
       "VALUES (2, 'vs', 'bare.git', 'replica/bare.git', 0)");

  auto deleted = store_->DeleteRepository(ctx_, "vs", "a.git");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(deleted->ReplicaPath, "replica/a.git");
  EXPECT_EQ(Sorted(deleted->Storages), (std::vector<std::string>{"s1", "s2"}));
  // Both tables can be read whole because the other repository so far, bare.git, was inserted
  // without replicas or assignments.
  EXPECT_EQ(Column("SELECT storage FROM storage_repositories UNION ALL SELECT storage FROM repository_assignments"),
            std::vector<std::string>{});
  deleted = store_->DeleteRepository(ctx_, "vs", "bare.git");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(deleted->ReplicaPath, "replica/bare.git");
  EXPECT_TRUE(deleted->Storages.empty());
  EXPECT_EQ(store_->DeleteRepository(ctx_, "vs", "bare.git").error(), ErrRepositoryNotFound);

  Create(3, "c.git", "s1", {"s2"});
  EXPECT_EQ(store_->DeleteReplica(ctx_, 3, "s3"), ErrNoRowsAffected);
  EXPECT_FALSE(store_->DeleteReplica(ctx_, 3, "s2"));
  EXPECT_EQ(State(3), (std::vector<std::string>{"repo:0", "s1:0"}));

  // Of one of two replicas: the repository stays; of the last: it goes.
  Create(4, "d.git", "s1", {"s2"});
  EXPECT_FALSE(store_->DeleteInvalidRepository(ctx_, 4, "s2"));
  EXPECT_EQ(State(4), (std::vector<std::string>{"repo:0", "s1:0"}));
  EXPECT_FALSE(store_->DeleteInvalidRepository(ctx_, 4, "s1"));
  EXPECT_EQ(State(4), std::vector<std::string>{});
  // Repeating the call for a repository that is gone is no error, unlike with DeleteRepository
  // above.
  EXPECT_FALSE(store_->DeleteInvalidRepository(ctx_, 4, "s1"));
}

TEST_F(RepositoryStoreTest, SetAuthoritativeReplica) {
  EXPECT_EQ(store_->SetAuthoritativeReplica(ctx_, "vs", "a.git", "s1"), ErrRepositoryNotFound);
  Create(1, "a.git", "s1", {"s2"});
  SetGeneration(1, "s1", "a.git", 3);
  // The chosen replica gets a generation above the repository's: 3 becomes 4 for both s2 and the
  // repository. s1 keeps 3 and is thereby outdated.
  ASSERT_FALSE(store_->SetAuthoritativeReplica(ctx_, "vs", "a.git", "s2"));
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:4", "s1:3", "s2:4"}));
  ASSERT_FALSE(store_->SetAuthoritativeReplica(ctx_, "vs", "a.git", "s3"));
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:5", "s1:3", "s2:4", "s3:5"}));
}

TEST_F(RepositoryStoreTest, DeleteAllRepositoriesMatchesTheNameExactly) {
  // "vs_1" must not take what belongs to "vs-1" or "vsx1".
  int64_t id = 1;
  // In an SQL LIKE pattern an underscore matches any single character, so "vs_1" used as a pattern
  // would also take "vs-1" and "vsx1".
  for (const char* vs : {"vs_1", "vs-1", "vsx1"}) {
    ASSERT_FALSE(store_->CreateRepository(ctx_, id, vs, "a.git", "r" + std::to_string(id), "s1", {}, {}, true, true));
    // The lock's name joins virtual storage, storage and path with "|". The lock and the job are
    // inserted before the row that links them, since its foreign keys refer to both.
    const std::string lock = std::string(vs) + "|s2|a.git";
    Exec("INSERT INTO replication_queue_lock (id) VALUES ($1)", {lock});
    Exec("INSERT INTO replication_queue (id, lock_id, job) VALUES ($1, $2, "
         "jsonb_build_object('virtual_storage', $3::text, 'relative_path', 'a.git', 'target_node_storage', 's2'))",
         {id, lock, vs});
    Exec("INSERT INTO replication_queue_job_lock (job_id, lock_id) VALUES ($1, $2)", {id, lock});
    id++;
  }
  ASSERT_FALSE(store_->DeleteAllRepositories(ctx_, "vs_1"));
  // Takes the virtual storage from a column, from the job's JSON or from the part of the lock name
  // before the first "|". UNION ALL keeps repeats, so two names left in four tables make eight
  // entries.
  const std::string rows =
      "SELECT virtual_storage FROM repositories UNION ALL "
      "SELECT job->>'virtual_storage' FROM replication_queue UNION ALL "
      "SELECT split_part(lock_id, '|', 1) FROM replication_queue_job_lock UNION ALL "
      "SELECT split_part(id, '|', 1) FROM replication_queue_lock";
  std::vector<std::string> left = Column(rows);
  std::multiset<std::string> got(left.begin(), left.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"vs-1", "vs-1", "vs-1", "vs-1", "vsx1", "vsx1", "vsx1", "vsx1"}));
}

TEST_F(RepositoryStoreTest, ConcurrentIncrementsAllCount) {
  Create(1, "a.git", "s1", {"s2"});
  constexpr int kWriters = 16;
  // Each writer stores into its own element of a list that is sized beforehand, so errs needs no
  // lock.
  std::vector<Error> errs(kWriters);
  {
    // std::jthread joins in its destructor, so the inner scope makes the writers finish before
    // errs and the state are read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; i++) {
      writers.emplace_back([&, i] { errs[i] = store_->IncrementGeneration(ctx_, 1, "s1", {"s2"}); });
    }
  }
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Message();
  // From generation 0, sixteen increments must end at 16; two writers that read the same value and
  // both wrote its successor would leave it lower.
  EXPECT_EQ(State(1), (std::vector<std::string>{"repo:16", "s1:16", "s2:16"}));
}

TEST_F(RepositoryStoreTest, ConcurrentReservationsNeverRepeat) {
  constexpr int kReservers = 8;
  constexpr int kEach = 20;
  std::vector<std::vector<int64_t>> ids(kReservers);
  {
    std::vector<std::jthread> reservers;
    for (int i = 0; i < kReservers; i++) {
      reservers.emplace_back([&, i] {
        for (int j = 0; j < kEach; j++) {
          auto id = store_->ReserveRepositoryID(ctx_, "vs", "a.git");
          ids[i].push_back(id.value_or(-1));
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& each : ids) all.insert(each.begin(), each.end());
  EXPECT_FALSE(all.contains(-1));
  // The set merges equal IDs, so 8 threads with 20 reservations each give 160 entries when no ID
  // was repeated.
  EXPECT_EQ(all.size(), size_t{kReservers * kEach});
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
