/*
 * Checks the migration runner against a database, looking at both the returned counts and the ids
 * left in schema_migrations. One test walks through the router's own migrations with MigrateSome;
 * the other gives ExecMigrations and PlanMigration a short list in which one migration fails.
 * Within a test the steps build on the records left by the earlier ones, so their order matters.
 */
#include "internal/kestrane/datastore/wxsql/migrate.h"

#include <gtest/gtest.h>

#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::wxsql {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  kestranetest::Database database_{false};
  // Declared after database_ because its initializer uses it; members are destroyed in reverse, so
  // this handle goes first.
  std::shared_ptr<DB> db_ = database_.Open();
  const Context ctx_ = Context::Background();

  std::vector<std::string> Recorded() {
    auto records = GetMigrationRecords(ctx_, *db_);
    EXPECT_TRUE(records.has_value());
    std::vector<std::string> ids;
    // EXPECT_TRUE does not end the test, so value_or supplies an empty list after a failed read.
    for (const MigrationRecord& r : records.value_or(std::vector<MigrationRecord>{})) ids.push_back(r.Id);
    return ids;
  }
};

TEST_F(MigrateTest, MigrateSomeAppliesUpToTheGivenMigration) {
  const auto& all = migrations::All();
  ASSERT_EQ(all.size(), 44u);
  EXPECT_EQ(all.front().Id, "20200109161404_hello_world");

  auto first = MigrateSome(all.front(), *db_, false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(Recorded(), std::vector<std::string>{"20200109161404_hello_world"});
  auto again = MigrateSome(all.front(), *db_, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);

  // The first of the three is already recorded, so only two remain to be applied.
  auto third = MigrateSome(all[2], *db_, false);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(*third, 2);

  // Everything recorded past the first is unknown to the first's prefix.
  auto unknown = MigrateSome(all.front(), *db_, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "Unable to create migration plan because of 20200113151438_1_test_migration: unknown migration in "
            "database");
  auto tolerated = MigrateSome(all.front(), *db_, true);
  ASSERT_TRUE(tolerated.has_value());
  EXPECT_EQ(*tolerated, 0);
}

TEST_F(MigrateTest, RunnerOrderTransactionsAndFailures) {
  // Ordered by timestamp, not by text; a failure stops the run and undoes
  // only the failing migration.
  const std::vector<Migration> known = {
      {.Id = "300_third", .Up = {"CREATE TABLE third (id INT)", "INSERT INTO nowhere VALUES (1)"}, .Down = {}},
      {.Id = "20_second", .Up = {"CREATE TABLE second (id INT)"}, .Down = {"DROP TABLE second"}},
      {.Id = "1_first", .Up = {"CREATE TABLE first (id INT)"}, .Down = {"DROP TABLE first"}},
  };
  // The list is given newest first, yet 1 and 20 must be recorded before 300 fails.
  auto done = ExecMigrations(ctx_, *db_, known, MigrateDirection::kUp, 0, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01) handling 300_third");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"1_first", "20_second"}));
  // Starts at -1 so that a scan that wrote nothing could not pass for a count of 0.
  int64_t tables = -1;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'third'").Scan(&tables));
  EXPECT_EQ(tables, 0);

  // Two migrations are recorded; max 1 leaves only the newer in the plan.
  auto plan = PlanMigration(ctx_, *db_, known, MigrateDirection::kDown, 1, false);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0]->Id, "20_second");
  auto down = ExecMigrations(ctx_, *db_, known, MigrateDirection::kDown, 0, false);
  ASSERT_TRUE(down.has_value()) << down.error().Message();
  EXPECT_EQ(*down, 2);
  EXPECT_TRUE(Recorded().empty());
}

}  // namespace
}  // namespace ostrel::kestrane::wxsql
