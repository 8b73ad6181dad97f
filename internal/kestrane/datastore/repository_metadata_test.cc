// Repository metadata, partially available repositories and verification
// marks on a real server.
#include <gtest/gtest.h>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

using std::chrono::system_clock;

// Builds expected times in microseconds, the resolution in which PostgreSQL keeps time stamps, so
// they can be compared exactly.
system_clock::time_point At(int64_t unix_micros) {
  return system_clock::time_point(std::chrono::microseconds(unix_micros));
}

// 2026-01-02T03:04:05.123456Z
constexpr int64_t kVerified = 1767323045123456;

// GoogleTest builds a new fixture for each test, so every test starts from its own database_ and
// can reuse the ids 1, 2, 3. The storages s1, s2 and s3 are configured under "vs", with s3 left
// unhealthy; names such as "old", "other" and "gone" are deliberately not configured.
class RepositoryMetadataTest : public ::testing::Test {
 protected:
  RepositoryMetadataTest() {
    // Times arrive in the session's zone: use one with a half-hour offset.
    auto admin = database_.Open();
    // A database's setting applies only to sessions started afterwards. That is why this
    // connection is closed and db_ opened after it; otherwise the times could arrive in another
    // zone.
    EXPECT_TRUE(admin->ExecContext(ctx_, "ALTER DATABASE \"" + database_.Name() + "\" SET TimeZone = 'Asia/Kolkata'")
                    .has_value());
    admin->Close();
    db_ = database_.Open();
    // "empty" is configured but has no storages, which is a different case from a name that is not
    // configured at all.
    store_ = NewPostgresRepositoryStore(db_, {{"vs", {"s1", "s2", "s3"}}, {"empty", {}}});
    // s1 and s2 are healthy.
    for (const char* storage : {"s1", "s2"}) {
      // There is no row for s3, so it never counts as healthy.
      Exec("INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, "
           "last_seen_active_at) VALUES ('k', 'vs', $1, NOW(), NOW())",
           {storage});
    }
  }
  // The destructor's body runs before the members are destroyed, so the connections are closed
  // while database_ still exists.
  ~RepositoryMetadataTest() override { db_->Close(); }

  // A failed ASSERT returns from this function only: the test is marked as failed, but its body
  // goes on.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  // Repository id at generation 1 under "vs" (or vs), with replica records
  // storage -> generation and the given assignments.
  void Repository(int64_t id, const std::map<std::string, int64_t>& replicas,
                  const std::vector<std::string>& assigned, const std::string& vs = "vs") {
    const std::string path = "r" + std::to_string(id) + ".git";
    // Only repository 1 gets a stored primary. The others bind NULL, which the decoder turns into
    // an empty Primary.
    Exec("INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation, "
         "\"primary\") VALUES ($1, $2, $3, $4, 1, $5)",
         {id, vs, path, "@" + path, id == 1 ? wxsql::Arg("s1") : wxsql::Arg(nullptr)});
    // A storage left out of the map has no record at all, which the query reports as generation -1
    // if it is assigned; that is not the same as a record at generation 0.
    for (const auto& [storage, generation] : replicas) {
      Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
           "VALUES ($1, $2, $3, $4, $5)",
           {id, vs, path, storage, generation});
    }
    for (const std::string& storage : assigned) {
      Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
           "VALUES ($1, $2, $3, $4)",
           {id, vs, path, storage});
    }
  }

  kestranetest::Database database_;
  Context ctx_ = Context::Background();
  std::shared_ptr<wxsql::DB> db_;
  std::shared_ptr<PostgresRepositoryStore> store_;
};

// The record expected for a row written by Repository under "vs": same paths, generation 1. The
// replicas must be given in order of storage name, as the query sorts them.
RepositoryMetadata Metadata(int64_t id, std::string primary, std::vector<Replica> replicas) {
  const std::string path = "r" + std::to_string(id) + ".git";
  return RepositoryMetadata{id, "vs", path, "@" + path, std::move(primary), 1, std::move(replicas)};
}

// Reads the repositories by id and by path, and expects both ways to give the same record.
TEST_F(RepositoryMetadataTest, Metadata) {
  // No assignments: every configured storage is assigned; s3 has no record.
  Repository(1, {{"s1", 1}, {"s2", 0}}, {});
  // Assigned to s1 alone; a record on a storage that is no longer configured.
  Repository(2, {{"s1", 1}, {"s2", 1}, {"gone", 1}}, {"s1", "gone"});
  // A virtual storage that is no longer configured, without records.
  Repository(3, {}, {}, "old");
  // Marks a single replica, so the others also check that a null time stays unset. The value is
  // written in UTC but read back with the offset +05:30.
  Exec("UPDATE storage_repositories SET verified_at = '2026-01-02T03:04:05.123456Z' "
       "WHERE repository_id = 1 AND storage = 's1'");

  // s2 is healthy and assigned but at generation 0 behind 1, so it is no valid primary. s3 appears
  // through its implied assignment alone, hence the -1.
  const RepositoryMetadata one = Metadata(1, "s1",
                                          {
                                              {"s1", 1, true, true, true, At(kVerified)},
                                              {"s2", 0, true, true, false, {}},
                                              {"s3", -1, true, false, false, {}},
                                          });
  // "gone" is listed because it has a record, yet its assignment is ignored. The assignment to s1
  // still counts, so s2 is not assigned and no valid primary, though healthy and up to date.
  const RepositoryMetadata two = Metadata(2, "",
                                          {
                                              {"gone", 1, false, false, false, {}},
                                              {"s1", 1, true, true, true, {}},
                                              {"s2", 1, false, true, false, {}},
                                          });
  // Both sides are Results, so found and not-found cases share one table.
  struct Case {
    std::string name;
    Result<RepositoryMetadata> got;
    Result<RepositoryMetadata> want;
  };
  const std::vector<Case> cases = {
      {"by ID, unassigned", store_->GetRepositoryMetadata(ctx_, 1), one},
      {"by path, unassigned", store_->GetRepositoryMetadataByPath(ctx_, "vs", "r1.git"), one},
      {"by ID, assigned", store_->GetRepositoryMetadata(ctx_, 2), two},
      {"by path, assigned", store_->GetRepositoryMetadataByPath(ctx_, "vs", "r2.git"), two},
      {"unconfigured, no records", store_->GetRepositoryMetadata(ctx_, 3), std::unexpected(ErrRepositoryNotFound)},
      {"missing ID", store_->GetRepositoryMetadata(ctx_, 4), std::unexpected(ErrRepositoryNotFound)},
      {"missing path", store_->GetRepositoryMetadataByPath(ctx_, "vs", "r4.git"),
       std::unexpected(ErrRepositoryNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      ASSERT_TRUE(c.got.has_value()) << c.got.error().Message();
      EXPECT_EQ(*c.got, *c.want);
    } else {
      ASSERT_FALSE(c.got.has_value());
      // Compares with the sentinel itself, which getOneRepositoryMetadata returns unwrapped.
      EXPECT_EQ(c.got.error(), c.want.error()) << c.got.error().Message();
    }
  }
}

// Repositories 1 to 4 cover the reasons for being listed or not; the ids expected below are those
// with an assigned replica that cannot serve as primary.
TEST_F(RepositoryMetadataTest, PartiallyAvailableRepositories) {
  Repository(1, {{"s1", 1}, {"s2", 1}}, {"s1", "s2"});  // fully available
  Repository(2, {{"s1", 0}}, {"s1"});                    // its only assigned replica is outdated
  Repository(3, {{"s1", 1}, {"s2", 1}}, {});             // s3 counts as assigned and has nothing
  Repository(4, {{"s1", 1}}, {"s1", "s3"});              // s3 is unhealthy
  // Stored under an unconfigured virtual storage, so the last check shows that the name is refused
  // even though a repository exists there.
  Repository(5, {{"s1", 0}}, {}, "other");

  auto got = store_->GetPartiallyAvailableRepositories(ctx_, "vs");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<int64_t> ids;
  for (const RepositoryMetadata& md : *got) ids.push_back(md.RepositoryID);
  // The comparison includes the order, which rests on the query's ORDER BY. Repository 1 is absent
  // because both of its assigned replicas are valid primaries.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4}));
  // s2 and s3 have neither a record nor an assignment for repository 2, so s1 is the only replica
  // listed.
  EXPECT_EQ(got->at(0), Metadata(2, "", {{"s1", 0, true, true, false, {}}}));

  got = store_->GetPartiallyAvailableRepositories(ctx_, "empty");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  got = store_->GetPartiallyAvailableRepositories(ctx_, "other");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(unknown virtual storage: "other")");
}

// Checks how far each mark reaches and that the returned count covers only replicas that were
// verified before.
TEST_F(RepositoryMetadataTest, VerificationMarks) {
  Repository(1, {{"s1", 1}, {"s2", 1}}, {});
  Repository(2, {{"s1", 1}, {"s2", 1}}, {});
  // Uses the storage name s1 under another virtual storage, so an update that matched on the
  // storage alone would count three rows instead of two.
  Repository(3, {{"s1", 1}}, {}, "other");
  auto marked = store_->MarkUnverified(ctx_, 1);
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  // New replica records start without a mark, so there is nothing to clear.
  EXPECT_EQ(*marked, 0);

  const std::string verify_all = "UPDATE storage_repositories SET verified_at = NOW()";
  struct Case {
    std::string name;
    // A function rather than a result, because each mark must run after the replicas are verified
    // again, and runs twice.
    std::function<Result<int64_t>()> mark;
    int64_t want;
  };
  // Of the five records, repository 1 has two, "vs" has two for each of two repositories, and s1
  // within "vs" has two. "other" has no record on s2, which gives 0 and no error.
  const std::vector<Case> cases = {
      {"repository", [&] { return store_->MarkUnverified(ctx_, 1); }, 2},
      {"virtual storage", [&] { return store_->MarkVirtualStorageUnverified(ctx_, "vs"); }, 4},
      {"storage", [&] { return store_->MarkStorageUnverified(ctx_, "vs", "s1"); }, 2},
      {"other virtual storage's storage", [&] { return store_->MarkStorageUnverified(ctx_, "other", "s2"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Verifies all five records again, so no case depends on what the one before it cleared.
    Exec(verify_all);
    auto first = c.mark();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(*first, c.want);
    // Each replica is counted once.
    auto second = c.mark();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 0);
  }
}

TEST(DecodeRepositoryMetadataTest, Records) {
  auto md = DecodeRepositoryMetadata(
      R"({"RepositoryID": 7, "VirtualStorage": "vs", "RelativePath": "a", "ReplicaPath": "b", "Primary": null,)"
      R"( "Generation": null, "Replicas": [{"Storage": "s1", "Generation": 3, "Assigned": true, "Healthy": true,)"
      R"( "ValidPrimary": false, "VerifiedAt": null}]})");
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  // The null Primary and null Generation come out as the defaults, an empty string and 0.
  EXPECT_EQ(*md, (RepositoryMetadata{7, "vs", "a", "b", "", 0, {{"s1", 3, true, true, false, {}}}}));

  struct Case {
    std::string time;
    int64_t want_micros;  // -1: refused
  };
  // The first four times are the same instant: 08:34:05 less 5:30 and 23:04:05 plus 4 hours both
  // come to 03:04:05 UTC, the latter on the next day. Midnight at an offset of +30 seconds lies 30
  // seconds before 1970, hence -30000000.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05.123456+00:00", kVerified},
      {"2026-01-02T08:34:05.123456+05:30", kVerified},
      {"2026-01-01T23:04:05.123456-04", kVerified},
      {"2026-01-02T03:04:05.123456Z", kVerified},
      {"2026-01-02T03:04:05+00:00", kVerified - 123456},
      {"1970-01-01T00:00:00+00:00:30", -30000000},
      {"2026-01-02 03:04:05+00", -1},
      {"2026-02-30T03:04:05+00", -1},
      {"2026-01-02T03:04:05.+00", -1},
      {"2026-01-02T03:04:05", -1},
      {"2026-01-02T03:04:05+00:00x", -1},
      {"9999-12-31T23:59:59+00", -1},  // beyond the clock's range
      {"1677-01-01T00:00:00+00", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    // The time is the only member given, so a refusal can come only from parsing it.
    auto got = DecodeRepositoryMetadata(R"({"Replicas": [{"VerifiedAt": ")" + c.time + R"("}]})");
    if (c.want_micros == -1) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Replicas.at(0).VerifiedAt, At(c.want_micros));
  }

  // These fail at different stages: parsing, the type of the document, of Replicas and of its
  // element, and the integer check. 1e300 is a floating-point number, and the last id is one above
  // the largest int64_t.
  for (const char* bad : {"", "[]", "{\"Replicas\": {}}", "{\"Replicas\": [1]}", "{\"Generation\": \"x\"}", "{\"Generation\": 1e300}",
                          "{\"RepositoryID\": 9223372036854775808}"}) {
    EXPECT_FALSE(DecodeRepositoryMetadata(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
