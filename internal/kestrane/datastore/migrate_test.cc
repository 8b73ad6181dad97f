/*
 * Checks the version rule at its boundary and against a live and an unreachable server, then takes
 * one database through status, rollback and a foreign migration record. The status test is a
 * sequence: the rollback expects a fully migrated database, and the unknown record comes after it
 * because it makes further rollbacks fail.
 */
#include "internal/kestrane/datastore/migrate.h"

#include <gtest/gtest.h>

#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

TEST(CheckPostgresVersionTest, Numbers) {
  // 14139 is one below the limit; 14140, the limit itself, passes.
  EXPECT_EQ(CheckPostgresVersionNumber(14139).Message(), "postgres server version too old: 14139");
  EXPECT_FALSE(CheckPostgresVersionNumber(140000));
  EXPECT_FALSE(CheckPostgresVersionNumber(14140));
  EXPECT_FALSE(CheckPostgresVersionNumber(150018));
}

TEST(CheckPostgresVersionTest, TheServerOfTheTests) {
  kestranetest::Database database(false);
  auto db = database.Open();
  EXPECT_FALSE(CheckPostgresVersion(*db));
  db->Close();

  // A server that cannot be reached.
  auto nowhere = wxsql::DB::Open("host=/nonexistent port=1");
  const Error err = CheckPostgresVersion(*nowhere);
  EXPECT_TRUE(err.Message().starts_with("get postgres server version: ")) << err.Message();
}

TEST(MigrateStatusTest, StatusRollbackAndUnknownMigrations) {
  kestranetest::Database database;
  config::Config cfg;
  cfg.db = database.Config();
  const auto& all = migrations::All();

  auto status = MigrateStatus(cfg);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->size(), all.size());
  for (const auto& [id, row] : *status) {
    EXPECT_TRUE(row.Migrated) << id;
    EXPECT_FALSE(row.Unknown) << id;
  }

  auto plan = MigrateDownPlan(cfg, 2);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  // Index 43 is the last of the 44 migrations, so the plan runs from the newest backwards.
  // Appending a migration to the list shifts the indexes used here and below.
  EXPECT_EQ(*plan, (std::vector<std::string>{all[43].Id, all[42].Id}));
  auto down = MigrateDown(cfg, 2);
  ASSERT_TRUE(down.has_value()) << down.error().Message();
  EXPECT_EQ(*down, 2);
  status = MigrateStatus(cfg);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->at(all[43].Id).Migrated);
  EXPECT_TRUE(status->at(all[41].Id).Migrated);

  // A record this build does not know.
  auto db = database.Open();
  ASSERT_TRUE(db->ExecContext(Context::Background(),
                              "INSERT INTO schema_migrations (id, applied_at) VALUES ('29990101000000_future', NOW())")
                  .has_value());
  db->Close();
  const std::string unknown =
      "Unable to create migration plan because of 29990101000000_future: unknown migration in database";
  // One unknown record stops both the plan and the rollback, even for a single step, while the
  // status below still lists it.
  EXPECT_EQ(MigrateDownPlan(cfg, 1).error().Message(), unknown);
  EXPECT_EQ(MigrateDown(cfg, 1).error().Message(), unknown);
  status = MigrateStatus(cfg);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->at("29990101000000_future").Unknown);
  EXPECT_TRUE(status->at("29990101000000_future").Migrated);

  config::Config unreachable;
  unreachable.db.host = "/nonexistent";
  // "sql open: " is the prefix that Open adds; the rest comes from wxsql.
  EXPECT_TRUE(MigrateStatus(unreachable).error().Message().starts_with("sql open: send ping: "));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
