/*
 * Builds the list of schema migrations, with the statements that apply and undo them, and hands it
 * out through All() as one static vector. Build appends the entries in the order of their
 * time-stamped IDs, and an entry's SQL counts on the schema that the entries above it leave
 * behind. Trigger functions and views that later entries replace live in constants and helper
 * functions, so that the undo of a replacement can put the previous text back. Because of this
 * sharing, an edit to one such text can change more than one entry.
 */
#include "internal/kestrane/datastore/migrations/migrations.h"

namespace ostrel::kestrane::migrations {
namespace {

using Statements = std::vector<std::string>;

// The replication queue's objects; each table only when missing.
Statements JobQueue(bool if_missing) {
  // The two forms share the table bodies and differ in this prefix and in how the type is made.
  // With if_missing set, the statements pass on a database that already holds the objects.
  const std::string create = if_missing ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  // The order follows the references: the type comes before the queue's state column, and the job
  // lock table comes last because its foreign keys name the other two tables. CREATE TYPE has no
  // IF NOT EXISTS, so the repeatable form catches duplicate_object in a DO block instead.
  return {
      if_missing ? R"(DO $$ BEGIN
  CREATE TYPE REPLICATION_JOB_STATE AS ENUM ('ready', 'in_progress', 'completed', 'cancelled', 'failed', 'dead');
EXCEPTION WHEN duplicate_object THEN NULL;
END $$)"
                 : "CREATE TYPE REPLICATION_JOB_STATE AS ENUM ('ready', 'in_progress', 'completed', 'cancelled', "
                   "'failed', 'dead')",
      create + R"(replication_queue_lock (
  id TEXT PRIMARY KEY,
  acquired BOOLEAN NOT NULL DEFAULT FALSE))",
      create + R"(replication_queue (
  id BIGSERIAL PRIMARY KEY,
  state REPLICATION_JOB_STATE NOT NULL DEFAULT 'ready',
  created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT (NOW() AT TIME ZONE 'UTC'),
  updated_at TIMESTAMP WITHOUT TIME ZONE,
  attempt INTEGER NOT NULL DEFAULT 3,
  lock_id TEXT,
  job JSONB,
  meta JSONB))",
      create + R"(replication_queue_job_lock (
  job_id BIGINT REFERENCES replication_queue (id),
  lock_id TEXT REFERENCES replication_queue_lock (id),
  triggered_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT (NOW() AT TIME ZONE 'UTC'),
  CONSTRAINT replication_queue_job_lock_pk PRIMARY KEY (job_id, lock_id)))",
  };
}

Statements DropJobQueue() {
  // Drops in reverse order of reference, the type last because the state column uses it. Two
  // migrations undo with this list, so a rollback through both runs it twice; IF EXISTS lets the
  // second run pass although the first has removed everything.
  return {
      "DROP TABLE IF EXISTS replication_queue_job_lock CASCADE",
      "DROP TABLE IF EXISTS replication_queue CASCADE",
      "DROP TABLE IF EXISTS replication_queue_lock CASCADE",
      "DROP TYPE IF EXISTS REPLICATION_JOB_STATE",
  };
}

// The triggers that report changed repositories and replicas.
Statements CreateChangeTriggers() {
  // A trigger with transition tables may name just one event, so insert, update and delete have
  // triggers of their own. The aliases OLD and NEW are the table names that notify_on_change
  // selects from, and the argument is the channel it notifies. Being statement-level, a trigger
  // calls the function once however many rows a statement touches, even none. The name
  // notify_on_delete appears twice because trigger names are separate per table.
  return {
      "CREATE TRIGGER notify_on_delete AFTER DELETE ON repositories REFERENCING OLD TABLE AS OLD "
      "FOR EACH STATEMENT EXECUTE FUNCTION notify_on_change('repositories_updates')",
      "CREATE TRIGGER notify_on_insert AFTER INSERT ON storage_repositories REFERENCING NEW TABLE AS NEW "
      "FOR EACH STATEMENT EXECUTE FUNCTION notify_on_change('storage_repositories_updates')",
      "CREATE TRIGGER notify_on_update AFTER UPDATE ON storage_repositories "
      "REFERENCING OLD TABLE AS OLD NEW TABLE AS NEW "
      "FOR EACH STATEMENT EXECUTE FUNCTION notify_on_change('storage_repositories_updates')",
      "CREATE TRIGGER notify_on_delete AFTER DELETE ON storage_repositories REFERENCING OLD TABLE AS OLD "
      "FOR EACH STATEMENT EXECUTE FUNCTION notify_on_change('storage_repositories_updates')",
  };
}

// The first notification form: the old and the new rows as JSON arrays.
const char* const kNotifyOldNew = R"(CREATE OR REPLACE FUNCTION notify_on_change() RETURNS TRIGGER AS $$
DECLARE
  msg JSONB;
BEGIN
  CASE TG_OP
  WHEN 'INSERT' THEN
    SELECT JSONB_BUILD_OBJECT('old', NULL, 'new', JSONB_AGG(TO_JSONB(n))) INTO msg FROM NEW AS n;
  WHEN 'UPDATE' THEN
    SELECT JSONB_BUILD_OBJECT(
      'old', (SELECT JSONB_AGG(TO_JSONB(o)) FROM OLD AS o),
      'new', (SELECT JSONB_AGG(TO_JSONB(n)) FROM NEW AS n)) INTO msg;
  WHEN 'DELETE' THEN
    SELECT JSONB_BUILD_OBJECT('old', JSONB_AGG(TO_JSONB(o)), 'new', NULL) INTO msg FROM OLD AS o;
  END CASE;
  PERFORM PG_NOTIFY(TG_ARGV[TG_NARGS - 1], msg::TEXT);
  RETURN NULL;
END;
$$ LANGUAGE plpgsql)";

// The per-virtual-storage form, whose UPDATE case reports every joined row.
const char* const kNotifyPerVirtualStorage = R"(CREATE OR REPLACE FUNCTION notify_on_change() RETURNS TRIGGER AS $$
DECLARE
  msg JSONB;
BEGIN
  CASE TG_OP
  WHEN 'INSERT' THEN
    SELECT JSONB_AGG(obj) INTO msg FROM (
      SELECT JSONB_BUILD_OBJECT('virtual_storage', virtual_storage, 'relative_paths', ARRAY_AGG(DISTINCT relative_path)) AS obj
      FROM NEW AS n
      GROUP BY virtual_storage) AS t;
  WHEN 'UPDATE' THEN
    SELECT JSONB_AGG(obj) INTO msg FROM (
      SELECT JSONB_BUILD_OBJECT('virtual_storage', virtual_storage, 'relative_paths', ARRAY_AGG(DISTINCT relative_path)) AS obj
      FROM (
        SELECT COALESCE(n.virtual_storage, o.virtual_storage) AS virtual_storage,
               COALESCE(n.relative_path, o.relative_path) AS relative_path
        FROM NEW AS n
        FULL JOIN OLD AS o ON n.virtual_storage = o.virtual_storage AND n.relative_path = o.relative_path
      ) AS changed
      GROUP BY virtual_storage) AS t;
  WHEN 'DELETE' THEN
    SELECT JSONB_AGG(obj) INTO msg FROM (
      SELECT JSONB_BUILD_OBJECT('virtual_storage', virtual_storage, 'relative_paths', ARRAY_AGG(DISTINCT relative_path)) AS obj
      FROM OLD AS o
      GROUP BY virtual_storage) AS t;
  END CASE;
  IF JSONB_ARRAY_LENGTH(COALESCE(msg, '[]'::JSONB)) > 0 THEN
    PERFORM PG_NOTIFY(TG_ARGV[TG_NARGS - 1], msg::TEXT);
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql)";

// The final form: an UPDATE reports only rows whose generation or relative
// path changed. A notification's payload must stay below 8000 bytes, so
// the message is sent in as many notifications of the same form as it
// takes; each is kept below 7000 bytes by an upper bound of the JSON text's
// length.
const char* const kNotifyChanged = R"(CREATE OR REPLACE FUNCTION notify_on_change() RETURNS TRIGGER AS $$
DECLARE
  storages TEXT[];
  paths TEXT[];
  msg JSONB := '[]';
  current_paths JSONB := '[]';
  current_storage TEXT := NULL;
  size INT := 2;
  item INT;
  object_size INT;
BEGIN
  CASE TG_OP
  WHEN 'INSERT' THEN
    SELECT ARRAY_AGG(virtual_storage ORDER BY virtual_storage, relative_path),
           ARRAY_AGG(relative_path ORDER BY virtual_storage, relative_path)
    INTO storages, paths
    FROM (SELECT DISTINCT virtual_storage, relative_path FROM NEW AS n) AS t;
  WHEN 'UPDATE' THEN
    SELECT ARRAY_AGG(virtual_storage ORDER BY virtual_storage, relative_path),
           ARRAY_AGG(relative_path ORDER BY virtual_storage, relative_path)
    INTO storages, paths
    FROM (
      SELECT DISTINCT COALESCE(n.virtual_storage, o.virtual_storage) AS virtual_storage,
                      COALESCE(n.relative_path, o.relative_path) AS relative_path
      FROM NEW AS n
      FULL JOIN OLD AS o ON n.virtual_storage = o.virtual_storage AND n.relative_path = o.relative_path
      WHERE COALESCE(n.generation, -1) <> COALESCE(o.generation, -1)
         OR n.relative_path IS DISTINCT FROM o.relative_path
    ) AS t;
  WHEN 'DELETE' THEN
    SELECT ARRAY_AGG(virtual_storage ORDER BY virtual_storage, relative_path),
           ARRAY_AGG(relative_path ORDER BY virtual_storage, relative_path)
    INTO storages, paths
    FROM (SELECT DISTINCT virtual_storage, relative_path FROM OLD AS o) AS t;
  END CASE;

  FOR i IN 1 .. COALESCE(ARRAY_LENGTH(storages, 1), 0) LOOP
    item := OCTET_LENGTH(TO_JSONB(paths[i])::TEXT) + 2;
    IF current_storage IS DISTINCT FROM storages[i] THEN
      IF current_storage IS NOT NULL THEN
        msg := msg || JSONB_BUILD_ARRAY(JSONB_BUILD_OBJECT('virtual_storage', current_storage, 'relative_paths', current_paths));
      END IF;
      current_storage := storages[i];
      current_paths := '[]';
      object_size := OCTET_LENGTH(TO_JSONB(current_storage)::TEXT) + 48;
      item := item + object_size;
    END IF;
    IF size + item > 7000 AND (JSONB_ARRAY_LENGTH(current_paths) > 0 OR JSONB_ARRAY_LENGTH(msg) > 0) THEN
      IF JSONB_ARRAY_LENGTH(current_paths) > 0 THEN
        msg := msg || JSONB_BUILD_ARRAY(JSONB_BUILD_OBJECT('virtual_storage', current_storage, 'relative_paths', current_paths));
      END IF;
      PERFORM PG_NOTIFY(TG_ARGV[TG_NARGS - 1], msg::TEXT);
      msg := '[]';
      current_paths := '[]';
      size := 2 + object_size;
      item := OCTET_LENGTH(TO_JSONB(paths[i])::TEXT) + 2;
    END IF;
    current_paths := current_paths || TO_JSONB(paths[i]);
    size := size + item;
  END LOOP;
  IF current_storage IS NOT NULL THEN
    msg := msg || JSONB_BUILD_ARRAY(JSONB_BUILD_OBJECT('virtual_storage', current_storage, 'relative_paths', current_paths));
  END IF;
  IF JSONB_ARRAY_LENGTH(msg) > 0 THEN
    PERFORM PG_NOTIFY(TG_ARGV[TG_NARGS - 1], msg::TEXT);
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql)";

// A replica with a pending deletion job cannot be primary.
const char* const kNoDeleteJobByPath = R"(NOT EXISTS (
      SELECT FROM replication_queue AS rq
      WHERE rq.state NOT IN ('completed', 'dead', 'cancelled')
        AND rq.job->>'change' = 'delete_replica'
        AND rq.job->>'virtual_storage' = sr.virtual_storage
        AND rq.job->>'relative_path' = sr.relative_path
        AND rq.job->>'target_node_storage' = sr.storage))";

// A candidate is a replica at the highest generation recorded for its repository, on a healthy
// storage, with no pending deletion; a failed deletion job still counts as pending. Assigned
// candidates win, and without one the other candidates qualify. With candidates s1 and s2 and an
// assignment to s2, only s2 is listed; if s2 is unhealthy it is no candidate, so s1 is listed. The
// shared deletion condition refers to the alias sr, which the surrounding query must define.
std::string ValidPrimariesFirst() {
  return std::string(R"(CREATE OR REPLACE VIEW valid_primaries AS
  WITH candidates AS (
    SELECT sr.virtual_storage, sr.relative_path, sr.storage
    FROM storage_repositories AS sr
    JOIN repository_generations AS rg USING (virtual_storage, relative_path, generation)
    JOIN healthy_storages AS hs USING (virtual_storage, storage)
    WHERE )") +
         kNoDeleteJobByPath + R"(
  )
  SELECT c.virtual_storage, c.relative_path, c.storage
  FROM candidates AS c
  WHERE EXISTS (
      SELECT FROM repository_assignments AS ra
      WHERE ra.virtual_storage = c.virtual_storage AND ra.relative_path = c.relative_path AND ra.storage = c.storage)
    OR NOT EXISTS (
      SELECT FROM candidates AS other
      JOIN repository_assignments AS ra USING (virtual_storage, relative_path, storage)
      WHERE other.virtual_storage = c.virtual_storage AND other.relative_path = c.relative_path))";
}

// The window form; with_id leads with the replica's repository ID.
std::string ValidPrimariesWindow(bool with_id) {
  // Applies the same rule in one pass. The window count runs after the joins and the WHERE clause,
  // so assigned_count covers only assigned replicas that are also candidates: an assignment to an
  // unhealthy storage leaves it at 0, and the unassigned candidates then qualify.
  const std::string id_column = with_id ? "repository_id, " : "";
  // Replacing a view can append columns but not insert one in front. The form with repository_id
  // in the lead therefore uses plain CREATE VIEW and needs the old view dropped first, while the
  // other form can replace a view with the same three columns.
  return (with_id ? std::string("CREATE VIEW") : std::string("CREATE OR REPLACE VIEW")) +
         " valid_primaries AS\n  SELECT " + id_column + R"(virtual_storage, relative_path, storage FROM (
    SELECT )" + (with_id ? "sr.repository_id, " : "") +
         R"(sr.virtual_storage, sr.relative_path, sr.storage,
      ra.storage IS NOT NULL AS assigned,
      COUNT(ra.storage) OVER (PARTITION BY sr.virtual_storage, sr.relative_path) AS assigned_count
    FROM storage_repositories AS sr
    JOIN repository_generations AS rg USING (virtual_storage, relative_path, generation)
    JOIN healthy_storages AS hs USING (virtual_storage, storage)
    LEFT JOIN repository_assignments AS ra USING (virtual_storage, relative_path, storage)
    WHERE )" + kNoDeleteJobByPath +
         R"(
  ) AS candidates
  WHERE assigned OR assigned_count = 0)";
}

// Matches replicas by repository ID and compares them with the generation stored in repositories,
// not with the highest one found among the replicas. With a stored generation of 5 and replicas at
// 4 and 3 no primary is valid, where the earlier views would accept the one at 4; a NULL
// generation matches no replica either. The columns keep the names and order of the view before
// it, so it can be replaced in place.
const char* const kValidPrimariesFinal = R"(CREATE OR REPLACE VIEW valid_primaries AS
  SELECT repository_id, virtual_storage, relative_path, storage FROM (
    SELECT r.repository_id, r.virtual_storage, r.relative_path, sr.storage,
      ra.storage IS NOT NULL AS assigned,
      COUNT(ra.storage) OVER (PARTITION BY r.repository_id) AS assigned_count
    FROM repositories AS r
    JOIN storage_repositories AS sr ON sr.repository_id = r.repository_id AND sr.generation = r.generation
    JOIN healthy_storages AS hs ON hs.virtual_storage = r.virtual_storage AND hs.storage = sr.storage
    LEFT JOIN repository_assignments AS ra ON ra.repository_id = r.repository_id AND ra.storage = sr.storage
    WHERE NOT EXISTS (
      SELECT FROM replication_queue AS rq
      WHERE rq.state NOT IN ('completed', 'dead', 'cancelled')
        AND rq.job->>'change' = 'delete_replica'
        AND (rq.job->>'repository_id')::BIGINT = r.repository_id
        AND rq.job->>'target_node_storage' = sr.storage)
  ) AS candidates
  WHERE assigned OR assigned_count = 0)";

const char* const kMaintenanceChanges =
    "('gc', 'repack_full', 'repack_incremental', 'cleanup', 'pack_refs', 'write_commit_graph', 'midx_repack', "
    "'optimize_repository', 'prune_unreachable_objects')";

std::vector<Migration> Build() {
  std::vector<Migration> all;
  // One flag switches the transaction off in both directions. The entries that pass true build an
  // index with CREATE INDEX CONCURRENTLY, which PostgreSQL refuses inside a transaction block.
  const auto add = [&](std::string id, Statements up, Statements down, bool no_tx = false) {
    all.push_back(Migration{.Id = std::move(id),
                            .Up = std::move(up),
                            .Down = std::move(down),
                            .DisableTransactionUp = no_tx,
                            .DisableTransactionDown = no_tx});
  };

  add("20200109161404_hello_world", {"CREATE TABLE hello_world (id INTEGER)"}, {"DROP TABLE hello_world"});
  add("20200113151438_1_test_migration", {"INSERT INTO hello_world (id) VALUES (1)"},
      {"DELETE FROM hello_world WHERE id = 1"});
  add("20200224220728_job_queue", JobQueue(false), DropJobQueue());
  add("20200225220728_readd_job_queue", JobQueue(true), DropJobQueue());
  // The unique indexes carry rules: node_status holds one row per kestrane_name, shard and node,
  // which lets healthy_storages count rows as voters, and shard_primaries holds one row per shard.
  // Dropping the tables removes their indexes too, so the undo names the tables alone.
  add("20200324001604_add_sql_election_tables",
      {R"(CREATE TABLE node_status (
  id BIGSERIAL PRIMARY KEY,
  kestrane_name VARCHAR(511) NOT NULL,
  shard_name VARCHAR(255) NOT NULL,
  node_name VARCHAR(255) NOT NULL,
  last_contact_attempt_at TIMESTAMP WITH TIME ZONE,
  last_seen_active_at TIMESTAMP WITH TIME ZONE))",
       "CREATE UNIQUE INDEX shard_node_names_on_node_status_idx ON node_status (kestrane_name, shard_name, node_name)",
       "CREATE INDEX shard_name_on_node_status_idx ON node_status (shard_name, node_name)",
       R"(CREATE TABLE shard_primaries (
  id BIGSERIAL PRIMARY KEY,
  shard_name VARCHAR(255) NOT NULL,
  node_name VARCHAR(255) NOT NULL,
  elected_by_kestrane VARCHAR(255) NOT NULL,
  elected_at TIMESTAMP WITH TIME ZONE NOT NULL))",
       "CREATE UNIQUE INDEX shard_name_on_shard_primaries_idx ON shard_primaries (shard_name)"},
      {"DROP TABLE shard_primaries", "DROP TABLE node_status"});
  add("20200422131451_add_shard_read_only_column",
      {"ALTER TABLE shard_primaries ADD COLUMN read_only BOOLEAN NOT NULL DEFAULT FALSE, "
       "ADD COLUMN demoted BOOLEAN NOT NULL DEFAULT FALSE"},
      {"ALTER TABLE shard_primaries DROP COLUMN read_only, DROP COLUMN demoted"});
  add("20200512131219_replication_job_indexing",
      {"CREATE INDEX IF NOT EXISTS virtual_target_on_replication_queue_idx ON replication_queue USING BTREE "
       "((job->>'virtual_storage'), (job->>'target_node_storage'))"},
      {"DROP INDEX IF EXISTS virtual_target_on_replication_queue_idx"});
  // Nothing above creates tables with these names, so IF EXISTS is what lets a database built from
  // this list pass.
  add("20200527103816_drop_old_ostrel_tables",
      {"DROP TABLE IF EXISTS ostrel_replication_queue_job_lock CASCADE",
       "DROP TABLE IF EXISTS ostrel_replication_queue CASCADE",
       "DROP TABLE IF EXISTS ostrel_replication_queue_lock CASCADE"},
      {});
  add("20200602154246_remember_previous_writable_primary",
      {"ALTER TABLE shard_primaries ADD COLUMN previous_writable_primary TEXT"},
      {"ALTER TABLE shard_primaries DROP COLUMN previous_writable_primary"});
  // No foreign key ties storage_repositories to repositories here, so a replica row can exist
  // without its repository. Later entries that fill in and require repository_id have to deal with
  // such rows.
  add("20200707101830_repositories_table",
      {R"(CREATE TABLE repositories (
  virtual_storage TEXT,
  relative_path TEXT,
  generation BIGINT NOT NULL,
  PRIMARY KEY (virtual_storage, relative_path)))",
       R"(CREATE TABLE storage_repositories (
  virtual_storage TEXT,
  relative_path TEXT,
  storage TEXT,
  generation BIGINT NOT NULL,
  PRIMARY KEY (virtual_storage, relative_path, storage)))"},
      {"DROP TABLE storage_repositories", "DROP TABLE repositories"});
  add("20200810055650_replication_queue_cleanup", {"DELETE FROM replication_queue WHERE state IN ('dead', 'completed')"},
      {});
  add("20200921154417_repositories_nullable_generation",
      {"ALTER TABLE repositories ALTER COLUMN generation DROP NOT NULL"}, {});
  add("20200921170311_repositories_primary_column", {"ALTER TABLE repositories ADD COLUMN \"primary\" TEXT"},
      {"ALTER TABLE repositories DROP COLUMN \"primary\""});

  // The function must exist before the triggers that execute it, so it leads the list. The undo
  // goes the other way, because DROP FUNCTION fails while a trigger still depends on the function.
  Statements triggers = {kNotifyOldNew};
  for (std::string& s : CreateChangeTriggers()) triggers.push_back(std::move(s));
  add("20201006125956_trigger_repository_update_generation", std::move(triggers),
      {"DROP TRIGGER IF EXISTS notify_on_delete ON repositories",
       "DROP TRIGGER IF EXISTS notify_on_insert ON storage_repositories",
       "DROP TRIGGER IF EXISTS notify_on_update ON storage_repositories",
       "DROP TRIGGER IF EXISTS notify_on_delete ON storage_repositories",
       "DROP FUNCTION IF EXISTS notify_on_change"});
  add("20201102115118_variable_replication_factor",
      {"ALTER TABLE storage_repositories ADD COLUMN assigned BOOLEAN NOT NULL DEFAULT TRUE"},
      {"ALTER TABLE storage_repositories DROP COLUMN assigned"});
  add("20201102171914_virtual_storage_configuration",
      {R"(CREATE TABLE virtual_storages (
  virtual_storage TEXT PRIMARY KEY,
  repositories_imported BOOLEAN NOT NULL DEFAULT FALSE))"},
      {"DROP TABLE virtual_storages"});
  add("20201126165633_repository_assignments_table",
      {R"(CREATE TABLE repository_assignments (
  virtual_storage TEXT,
  relative_path TEXT,
  storage TEXT,
  PRIMARY KEY (virtual_storage, relative_path, storage),
  FOREIGN KEY (virtual_storage, relative_path) REFERENCES repositories (virtual_storage, relative_path)
    ON UPDATE CASCADE ON DELETE CASCADE))"},
      {"DROP TABLE repository_assignments"});
  // Replacing the function keeps the triggers attached, so they need no change in either
  // direction. The message becomes an array grouped by virtual storage: adding a.git on two
  // storages of vs yields one object for vs with a.git listed once. A statement that touches no
  // rows now sends nothing, where the first form still sent an object with null lists.
  add("20201208163237_cleanup_notifiactions_payload", {kNotifyPerVirtualStorage}, {kNotifyOldNew});
  add("20201231075619_remove_unused_assigned_column", {"ALTER TABLE storage_repositories DROP COLUMN assigned"},
      {"ALTER TABLE storage_repositories ADD COLUMN assigned BOOLEAN NOT NULL DEFAULT TRUE"});
  // Being unique, this index also enforces a rule: a repository path has at most one unfinished
  // delete_replica job at a time, whichever storage the job targets. A job in state failed still
  // counts as unfinished. The build fails if the queue already holds two such jobs for one path.
  add("20210223130233_delete_replica_unique_index",
      {"CREATE UNIQUE INDEX CONCURRENTLY delete_replica_unique_index ON replication_queue "
       "((job->>'virtual_storage'), (job->>'relative_path')) "
       "WHERE state NOT IN ('completed', 'cancelled', 'dead') AND job->>'change' = 'delete_replica'"},
      {"DROP INDEX IF EXISTS delete_replica_unique_index"}, true);
  // The planner uses a partial index only where a query's condition implies the index predicate,
  // so a query must exclude these three states to profit from it, as the deletion condition of the
  // primary views does.
  add("20210225101159_replication_queue_target_index",
      {"CREATE INDEX CONCURRENTLY replication_queue_target_index ON replication_queue "
       "((job->>'virtual_storage'), (job->>'relative_path'), (job->>'target_node_storage'), (job->>'change')) "
       "WHERE state NOT IN ('completed', 'cancelled', 'dead')"},
      {"DROP INDEX IF EXISTS replication_queue_target_index"}, true);
  // A storage is healthy when at least half of the voters saw it active within 10 seconds. Voters
  // are the distinct kestrane_name values that tried to contact the virtual storage within 60
  // seconds, so a router silent for longer stops raising the quorum. With 3 voters CEIL(3 / 2.0)
  // asks for 2, and with 4 it asks for 2 as well; dividing by 2.0 avoids integer division, which
  // would turn 3 into 1.
  add("20210525143540_healthy_storages_view",
      {R"(CREATE VIEW healthy_storages AS
  SELECT shard_name AS virtual_storage, node_name AS storage
  FROM node_status AS ns
  WHERE last_seen_active_at >= NOW() - INTERVAL '10 seconds'
  GROUP BY shard_name, node_name
  HAVING COUNT(kestrane_name) >= (
    SELECT CEIL(COUNT(DISTINCT kestrane_name) / 2.0) AS quorum_count
    FROM node_status
    WHERE shard_name = ns.shard_name
      AND last_contact_attempt_at >= NOW() - INTERVAL '60 seconds')
  ORDER BY shard_name, node_name)"},
      {"DROP VIEW healthy_storages"});
  add("20210525173505_valid_primaries_view",
      {R"(CREATE VIEW repository_generations AS
  SELECT virtual_storage, relative_path, MAX(generation) AS generation
  FROM storage_repositories
  GROUP BY virtual_storage, relative_path)",
       ValidPrimariesFirst()},
      {"DROP VIEW valid_primaries", "DROP VIEW repository_generations"});
  add("20210607124235_optimize_valid_primaries_view", {ValidPrimariesWindow(false)}, {ValidPrimariesFirst()});
  // The assignments' foreign key rests on the old primary key, so it is dropped first, under
  // either name the server may have generated, and added again once repository_lookup_index can
  // carry it. The BIGSERIAL column then numbers the existing repositories, while the two new
  // reference columns start out NULL. The undo needs the same care: the old key is rebuilt from an
  // index, and the foreign key goes before the lookup index it uses and comes back on the primary
  // key.
  add("20210727085659_repository_ids",
      {"CREATE UNIQUE INDEX repository_lookup_index ON repositories (virtual_storage, relative_path)",
       "ALTER TABLE repository_assignments "
       "DROP CONSTRAINT IF EXISTS repository_assignments_virtual_storage_relative_path_fkey, "
       "DROP CONSTRAINT IF EXISTS repository_assignments_virtual_storage_fkey",
       "ALTER TABLE repositories DROP CONSTRAINT repositories_pkey",
       "ALTER TABLE repository_assignments ADD CONSTRAINT repository_assignments_virtual_storage_relative_path_fkey "
       "FOREIGN KEY (virtual_storage, relative_path) REFERENCES repositories (virtual_storage, relative_path) "
       "ON UPDATE CASCADE ON DELETE CASCADE",
       "ALTER TABLE repositories ADD COLUMN repository_id BIGSERIAL PRIMARY KEY",
       "ALTER TABLE repository_assignments ADD COLUMN repository_id BIGINT REFERENCES repositories ON DELETE CASCADE",
       "ALTER TABLE storage_repositories ADD COLUMN repository_id BIGINT REFERENCES repositories ON DELETE SET NULL"},
      {"ALTER TABLE repository_assignments DROP COLUMN repository_id",
       "ALTER TABLE storage_repositories DROP COLUMN repository_id",
       "ALTER TABLE repositories DROP COLUMN repository_id",
       "CREATE UNIQUE INDEX repositories_pkey ON repositories (virtual_storage, relative_path)",
       "ALTER TABLE repositories ADD PRIMARY KEY USING INDEX repositories_pkey",
       "ALTER TABLE repository_assignments DROP CONSTRAINT repository_assignments_virtual_storage_relative_path_fkey",
       "DROP INDEX repository_lookup_index",
       "ALTER TABLE repository_assignments ADD FOREIGN KEY (virtual_storage, relative_path) "
       "REFERENCES repositories (virtual_storage, relative_path) ON UPDATE CASCADE ON DELETE CASCADE"});
  add("20210906130405_add_replica_path", {"ALTER TABLE repositories ADD COLUMN replica_path TEXT"},
      {"ALTER TABLE repositories DROP COLUMN replica_path"});
  // The notification function in force at this point reports each updated row's path, so filling
  // the column with the trigger enabled would announce the whole table, and a payload beyond
  // PostgreSQL's limit would fail the update. Replicas without a matching repository keep a NULL
  // repository_id.
  add("20210906145021_link_repository_id",
      {"ALTER TABLE storage_repositories DISABLE TRIGGER notify_on_update",
       "UPDATE storage_repositories AS sr SET repository_id = r.repository_id FROM repositories AS r "
       "WHERE r.virtual_storage = sr.virtual_storage AND r.relative_path = sr.relative_path",
       "UPDATE repository_assignments AS ra SET repository_id = r.repository_id FROM repositories AS r "
       "WHERE r.virtual_storage = ra.virtual_storage AND r.relative_path = ra.relative_path",
       "ALTER TABLE storage_repositories ENABLE TRIGGER notify_on_update"},
      {});
  add("20210914115710_storage_cleanups_table",
      {R"(CREATE TABLE storage_cleanups (
  virtual_storage TEXT NOT NULL,
  storage TEXT NOT NULL,
  last_run TIMESTAMP WITHOUT TIME ZONE,
  triggered_at TIMESTAMP WITHOUT TIME ZONE,
  PRIMARY KEY (virtual_storage, storage)))"},
      {"DROP TABLE storage_cleanups"});
  // Existing repositories stay where they are on disk: their replica path starts out equal to the
  // relative path. The table has a delete trigger but none for updates, so nothing is notified.
  add("20210921131816_backfill_replica_path", {"UPDATE repositories SET replica_path = relative_path"}, {});
  // A unique index treats NULLs as distinct, so replicas that still lack a repository_id do not
  // collide here.
  add("20210922091614_repository_id_primary_key_indexes",
      {"CREATE UNIQUE INDEX repository_assignments_new_pkey ON repository_assignments (repository_id, storage)",
       "CREATE UNIQUE INDEX storage_repositories_new_pkey ON storage_repositories (repository_id, storage)"},
      {"DROP INDEX repository_assignments_new_pkey", "DROP INDEX storage_repositories_new_pkey"});
  // Deleting a repository now removes its replica rows instead of leaving them with a NULL ID.
  // Neither direction names the constraint it adds, so each relies on the server generating the
  // name that the other one drops.
  add("20210922143752_storage_repositories_cascade_delete",
      {"ALTER TABLE storage_repositories DROP CONSTRAINT storage_repositories_repository_id_fkey, "
       "ADD FOREIGN KEY (repository_id) REFERENCES repositories ON DELETE CASCADE"},
      {"ALTER TABLE storage_repositories DROP CONSTRAINT storage_repositories_repository_id_fkey, "
       "ADD FOREIGN KEY (repository_id) REFERENCES repositories ON DELETE SET NULL"});
  add("20210923155827_valid_primaries_view_repository_id", {"DROP VIEW valid_primaries", ValidPrimariesWindow(true)},
      {"DROP VIEW valid_primaries", ValidPrimariesWindow(false)});
  add("20210927083631_repository_path_index",
      {"CREATE INDEX CONCURRENTLY repository_replica_path_index ON repositories (replica_path, virtual_storage)"},
      {"DROP INDEX IF EXISTS repository_replica_path_index"}, true);
  {
    // The undo restores the view of the 32nd entry in place, so its leading CREATE VIEW is
    // exchanged for the replacing form. The exchange overwrites the first 11 characters unchecked,
    // so the helper's text must keep starting with exactly those words.
    std::string form32 = ValidPrimariesWindow(true);
    form32.replace(0, std::string("CREATE VIEW").size(), "CREATE OR REPLACE VIEW");
    add("20211018142158_valid_primaries_view_join_repo_id", {kValidPrimariesFinal}, {form32});
  }
  add("20211025113445_remove_cancelled_replication_events",
      {"DELETE FROM replication_queue WHERE state = 'cancelled'"}, {});
  // NOT VALID skips the check of existing rows, so replicas without an ID do not fail this step,
  // while rows written from now on must carry one. The next entry deals with the old rows.
  add("20211105100456_check_non_null_repository_id",
      {"ALTER TABLE storage_repositories ADD CONSTRAINT repository_id_not_null CHECK (repository_id IS NOT NULL) "
       "NOT VALID",
       "ALTER TABLE repository_assignments ADD CONSTRAINT repository_id_not_null CHECK (repository_id IS NOT NULL) "
       "NOT VALID"},
      {"ALTER TABLE storage_repositories DROP CONSTRAINT repository_id_not_null",
       "ALTER TABLE repository_assignments DROP CONSTRAINT repository_id_not_null"});
  // Replica rows without a repository must go before SET NOT NULL, which fails on a remaining
  // NULL; the disabled trigger keeps their removal from being notified. The check constraints are
  // dropped once the columns guarantee the same. The undo adds the checks before it lifts NOT
  // NULL, so new rows stay guarded throughout.
  add("20211105100458_non_nullable_repository_id",
      {"ALTER TABLE storage_repositories DISABLE TRIGGER notify_on_delete",
       "DELETE FROM storage_repositories WHERE repository_id IS NULL",
       "ALTER TABLE storage_repositories ENABLE TRIGGER notify_on_delete",
       "ALTER TABLE storage_repositories ALTER COLUMN repository_id SET NOT NULL",
       "ALTER TABLE repository_assignments ALTER COLUMN repository_id SET NOT NULL",
       "ALTER TABLE storage_repositories DROP CONSTRAINT repository_id_not_null",
       "ALTER TABLE repository_assignments DROP CONSTRAINT repository_id_not_null"},
      {"ALTER TABLE storage_repositories ADD CONSTRAINT repository_id_not_null CHECK (repository_id IS NOT NULL) "
       "NOT VALID",
       "ALTER TABLE repository_assignments ADD CONSTRAINT repository_id_not_null CHECK (repository_id IS NOT NULL) "
       "NOT VALID",
       "ALTER TABLE storage_repositories ALTER COLUMN repository_id DROP NOT NULL",
       "ALTER TABLE repository_assignments ALTER COLUMN repository_id DROP NOT NULL"});
  add("20220215160117_replication_queue_cleanup_again",
      {"DELETE FROM replication_queue WHERE state IN ('dead', 'completed')"}, {});
  // NULLS FIRST puts replicas that were never verified ahead of the one verified longest ago, and
  // leased replicas drop out of the index. The undo drops the index first, since dropping its
  // column would take it along and leave DROP INDEX without a target.
  add("20220303105110_background_verification_columns",
      {"ALTER TABLE storage_repositories ADD COLUMN verified_at TIMESTAMPTZ, "
       "ADD COLUMN verification_leased_until TIMESTAMPTZ",
       "CREATE INDEX verification_queue ON storage_repositories (verified_at NULLS FIRST) "
       "WHERE verification_leased_until IS NULL"},
      {"DROP INDEX verification_queue",
       "ALTER TABLE storage_repositories DROP COLUMN verified_at, DROP COLUMN verification_leased_until"});
  // Complements verification_queue: a replica is in one index or the other, depending on whether
  // it has a lease, and here the earliest lease end comes first.
  add("20220404131105_stale_verification_lease_index",
      {"CREATE INDEX verification_leases ON storage_repositories (verification_leased_until) "
       "WHERE verification_leased_until IS NOT NULL"},
      {"DROP INDEX verification_leases"});
  // An update that sets only verification columns selects no rows and sends nothing, while
  // renaming a.git to b.git reports both paths, as neither finds a join partner. The size bound
  // grows per path: a.git in vs starts at 2, adds 7 + 2 for the quoted path and 4 + 48 for the
  // object, giving 63 for a message of 56 bytes. Past 7000 the pending part is sent and the same
  // virtual storage continues in a new message, so its paths may arrive split. The test for
  // pending entries prevents an empty message.
  add("20220407111624_ignore_verification_in_triggers", {kNotifyChanged}, {kNotifyPerVirtualStorage});
  // The parts of this statement share one snapshot, so the final count still sees the job locks
  // being deleted. A lock is therefore released only if the deleted job locks were all it had:
  // with two, one of them for a gc job, 1 differs from 2 and it stays acquired; with both for gc
  // jobs it is freed. The foreign key from job locks to jobs is checked at the end of the
  // statement, so both deletions can happen together. deleted_jobs runs although nothing reads it.
  add("20220520083313_remove_maintenance_replication_events",
      {std::string(R"(WITH stale_jobs AS (
  SELECT id FROM replication_queue WHERE job->>'change' IN )") +
       kMaintenanceChanges + R"(
), deleted_job_locks AS (
  DELETE FROM replication_queue_job_lock WHERE job_id IN (SELECT id FROM stale_jobs)
  RETURNING lock_id
), deleted_jobs AS (
  DELETE FROM replication_queue WHERE id IN (SELECT id FROM stale_jobs)
)
UPDATE replication_queue_lock AS rql SET acquired = FALSE
FROM (
  SELECT lock_id, COUNT(*) AS deleted FROM deleted_job_locks GROUP BY lock_id
) AS released
WHERE rql.id = released.lock_id
  AND released.deleted = (SELECT COUNT(*) FROM replication_queue_job_lock AS rqjl WHERE rqjl.lock_id = rql.id))"},
      {});
  // The primary key allows one holder per lock_id. This trigger is row-level, so OLD is the
  // deleted row and not a transition table, and a statement that removes three locks announces
  // three IDs. PostgreSQL delivers notifications at commit, so a listener hears of a release once
  // the deletion is visible. Passing expired_at announces nothing by itself; the row has to be
  // deleted.
  add("20260224025459_repo_write_locks",
      {R"(CREATE TABLE repository_reference_write_locks (
  lock_id TEXT PRIMARY KEY,
  holder_txn_id BIGINT NOT NULL,
  expired_at TIMESTAMPTZ NOT NULL))",
       "CREATE INDEX repository_reference_write_locks_expired_at_idx ON repository_reference_write_locks (expired_at)",
       R"(CREATE FUNCTION notify_on_write_lock_release() RETURNS TRIGGER AS $$
BEGIN
  PERFORM PG_NOTIFY('repository_reference_write_lock_releases', OLD.lock_id);
  RETURN NULL;
END;
$$ LANGUAGE plpgsql)",
       "CREATE TRIGGER notify_on_write_lock_delete AFTER DELETE ON repository_reference_write_locks "
       "FOR EACH ROW EXECUTE FUNCTION notify_on_write_lock_release()"},
      {"DROP TRIGGER IF EXISTS notify_on_write_lock_delete ON repository_reference_write_locks",
       "DROP FUNCTION IF EXISTS notify_on_write_lock_release", "DROP INDEX IF EXISTS repository_reference_write_locks_expired_at_idx",
       "DROP TABLE repository_reference_write_locks"});
  // Rows vanish with their repository through the cascade. The virtual storage and both paths are
  // plain copies without a foreign key, so a later rename of the repository does not reach them.
  add("20260407000001_pending_transactions",
      {R"(CREATE TABLE pending_transactions (
  id BIGSERIAL PRIMARY KEY,
  repository_id BIGINT NOT NULL REFERENCES repositories (repository_id) ON DELETE CASCADE,
  virtual_storage TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  replica_path TEXT NOT NULL,
  primary_storage TEXT NOT NULL,
  expected_voters TEXT[] NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  kestrane_name TEXT))"},
      {"DROP TABLE IF EXISTS pending_transactions"});
  return all;
}

}  // namespace

const std::vector<Migration>& All() {
  // Built on the first call, with thread-safe initialisation by the language, and constant from
  // then on, so references and pointers to entries stay valid until the program exits.
  static const std::vector<Migration> all = Build();
  return all;
}

}  // namespace ostrel::kestrane::migrations
