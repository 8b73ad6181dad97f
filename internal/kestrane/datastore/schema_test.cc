// The router's schema on a real server: the catalogue after every
// migration (and after undoing and redoing them all), the notifications of
// its triggers and the rules of its views and indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/format.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/migrate.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

using wxsql::Args;

// The expected columns of tables and views: name, type, NOT NULL and default. They are compared as
// a list, so a new entry must sit in the byte order that Lines produces. View columns show neither
// NOT NULL nor a default, which is why those of healthy_storages have just a type.
const std::vector<std::string> kColumns = {
    "healthy_storages.storage character varying(255)",
    "healthy_storages.virtual_storage character varying(255)",
    "hello_world.id integer",
    "node_status.id bigint NOT NULL DEFAULT nextval('node_status_id_seq'::regclass)",
    "node_status.kestrane_name character varying(511) NOT NULL",
    "node_status.last_contact_attempt_at timestamp with time zone",
    "node_status.last_seen_active_at timestamp with time zone",
    "node_status.node_name character varying(255) NOT NULL",
    "node_status.shard_name character varying(255) NOT NULL",
    "pending_transactions.created_at timestamp with time zone NOT NULL DEFAULT now()",
    "pending_transactions.expected_voters text[] NOT NULL",
    "pending_transactions.id bigint NOT NULL DEFAULT nextval('pending_transactions_id_seq'::regclass)",
    "pending_transactions.kestrane_name text",
    "pending_transactions.primary_storage text NOT NULL",
    "pending_transactions.relative_path text NOT NULL",
    "pending_transactions.replica_path text NOT NULL",
    "pending_transactions.repository_id bigint NOT NULL",
    "pending_transactions.virtual_storage text NOT NULL",
    "replication_queue.attempt integer NOT NULL DEFAULT 3",
    "replication_queue.created_at timestamp without time zone NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'::text)",
    "replication_queue.id bigint NOT NULL DEFAULT nextval('replication_queue_id_seq'::regclass)",
    "replication_queue.job jsonb",
    "replication_queue.lock_id text",
    "replication_queue.meta jsonb",
    "replication_queue.state replication_job_state NOT NULL DEFAULT 'ready'::replication_job_state",
    "replication_queue.updated_at timestamp without time zone",
    "replication_queue_job_lock.job_id bigint NOT NULL",
    "replication_queue_job_lock.lock_id text NOT NULL",
    "replication_queue_job_lock.triggered_at timestamp without time zone NOT NULL DEFAULT (now() AT TIME ZONE "
    "'UTC'::text)",
    "replication_queue_lock.acquired boolean NOT NULL DEFAULT false",
    "replication_queue_lock.id text NOT NULL",
    "repositories.generation bigint",
    "repositories.primary text",
    "repositories.relative_path text NOT NULL",
    "repositories.replica_path text",
    "repositories.repository_id bigint NOT NULL DEFAULT nextval('repositories_repository_id_seq'::regclass)",
    "repositories.virtual_storage text NOT NULL",
    "repository_assignments.relative_path text NOT NULL",
    "repository_assignments.repository_id bigint NOT NULL",
    "repository_assignments.storage text NOT NULL",
    "repository_assignments.virtual_storage text NOT NULL",
    "repository_generations.generation bigint",
    "repository_generations.relative_path text",
    "repository_generations.virtual_storage text",
    "repository_reference_write_locks.expired_at timestamp with time zone NOT NULL",
    "repository_reference_write_locks.holder_txn_id bigint NOT NULL",
    "repository_reference_write_locks.lock_id text NOT NULL",
    "schema_migrations.applied_at timestamp with time zone",
    "schema_migrations.id text NOT NULL",
    "shard_primaries.demoted boolean NOT NULL DEFAULT false",
    "shard_primaries.elected_at timestamp with time zone NOT NULL",
    "shard_primaries.elected_by_kestrane character varying(255) NOT NULL",
    "shard_primaries.id bigint NOT NULL DEFAULT nextval('shard_primaries_id_seq'::regclass)",
    "shard_primaries.node_name character varying(255) NOT NULL",
    "shard_primaries.previous_writable_primary text",
    "shard_primaries.read_only boolean NOT NULL DEFAULT false",
    "shard_primaries.shard_name character varying(255) NOT NULL",
    "storage_cleanups.last_run timestamp without time zone",
    "storage_cleanups.storage text NOT NULL",
    "storage_cleanups.triggered_at timestamp without time zone",
    "storage_cleanups.virtual_storage text NOT NULL",
    "storage_repositories.generation bigint NOT NULL",
    "storage_repositories.relative_path text NOT NULL",
    "storage_repositories.repository_id bigint NOT NULL",
    "storage_repositories.storage text NOT NULL",
    "storage_repositories.verification_leased_until timestamp with time zone",
    "storage_repositories.verified_at timestamp with time zone",
    "storage_repositories.virtual_storage text NOT NULL",
    "valid_primaries.relative_path text",
    "valid_primaries.repository_id bigint",
    "valid_primaries.storage text",
    "valid_primaries.virtual_storage text",
    "virtual_storages.repositories_imported boolean NOT NULL DEFAULT false",
    "virtual_storages.virtual_storage text NOT NULL",
};

// The foreign keys on repository_id cascade, so deleting a repositories row removes its replica
// records, assignments and pending transactions. Those of replication_queue_job_lock do not: its
// row must be deleted before the job or the lock it refers to. The second key of
// repository_assignments also follows a changed path.
const std::vector<std::string> kConstraints = {
    "node_status node_status_pkey PRIMARY KEY (id)",
    "pending_transactions pending_transactions_pkey PRIMARY KEY (id)",
    "pending_transactions pending_transactions_repository_id_fkey FOREIGN KEY (repository_id) REFERENCES "
    "repositories(repository_id) ON DELETE CASCADE",
    "replication_queue replication_queue_pkey PRIMARY KEY (id)",
    "replication_queue_job_lock replication_queue_job_lock_job_id_fkey FOREIGN KEY (job_id) REFERENCES "
    "replication_queue(id)",
    "replication_queue_job_lock replication_queue_job_lock_lock_id_fkey FOREIGN KEY (lock_id) REFERENCES "
    "replication_queue_lock(id)",
    "replication_queue_job_lock replication_queue_job_lock_pk PRIMARY KEY (job_id, lock_id)",
    "replication_queue_lock replication_queue_lock_pkey PRIMARY KEY (id)",
    "repositories repositories_pkey PRIMARY KEY (repository_id)",
    "repository_assignments repository_assignments_pkey PRIMARY KEY (virtual_storage, relative_path, storage)",
    "repository_assignments repository_assignments_repository_id_fkey FOREIGN KEY (repository_id) REFERENCES "
    "repositories(repository_id) ON DELETE CASCADE",
    "repository_assignments repository_assignments_virtual_storage_relative_path_fkey FOREIGN KEY (virtual_storage, "
    "relative_path) REFERENCES repositories(virtual_storage, relative_path) ON UPDATE CASCADE ON DELETE CASCADE",
    "repository_reference_write_locks repository_reference_write_locks_pkey PRIMARY KEY (lock_id)",
    "schema_migrations schema_migrations_pkey PRIMARY KEY (id)",
    "shard_primaries shard_primaries_pkey PRIMARY KEY (id)",
    "storage_cleanups storage_cleanups_pkey PRIMARY KEY (virtual_storage, storage)",
    "storage_repositories storage_repositories_pkey PRIMARY KEY (virtual_storage, relative_path, storage)",
    "storage_repositories storage_repositories_repository_id_fkey FOREIGN KEY (repository_id) REFERENCES "
    "repositories(repository_id) ON DELETE CASCADE",
    "virtual_storages virtual_storages_pkey PRIMARY KEY (virtual_storage)",
};

// Table, index, whether unique, whether partial.
const std::vector<std::string> kIndexes = {
    "node_status node_status_pkey unique",
    "node_status shard_name_on_node_status_idx",
    "node_status shard_node_names_on_node_status_idx unique",
    "pending_transactions pending_transactions_pkey unique",
    "replication_queue delete_replica_unique_index unique partial",
    "replication_queue replication_queue_pkey unique",
    "replication_queue replication_queue_target_index partial",
    "replication_queue virtual_target_on_replication_queue_idx",
    "replication_queue_job_lock replication_queue_job_lock_pk unique",
    "replication_queue_lock replication_queue_lock_pkey unique",
    "repositories repositories_pkey unique",
    "repositories repository_lookup_index unique",
    "repositories repository_replica_path_index",
    "repository_assignments repository_assignments_new_pkey unique",
    "repository_assignments repository_assignments_pkey unique",
    "repository_reference_write_locks repository_reference_write_locks_expired_at_idx",
    "repository_reference_write_locks repository_reference_write_locks_pkey unique",
    "schema_migrations schema_migrations_pkey unique",
    "shard_primaries shard_name_on_shard_primaries_idx unique",
    "shard_primaries shard_primaries_pkey unique",
    "storage_cleanups storage_cleanups_pkey unique",
    "storage_repositories storage_repositories_new_pkey unique",
    "storage_repositories storage_repositories_pkey unique",
    "storage_repositories verification_leases partial",
    "storage_repositories verification_queue partial",
    "virtual_storages virtual_storages_pkey unique",
};

// Table, trigger, event, level, transition tables, function and arguments.
const std::vector<std::string> kTriggers = {
    "repositories notify_on_delete DELETE STATEMENT old= notify_on_change('repositories_updates')",
    "repository_reference_write_locks notify_on_write_lock_delete DELETE ROW - notify_on_write_lock_release()",
    "storage_repositories notify_on_delete DELETE STATEMENT old= notify_on_change('storage_repositories_updates')",
    "storage_repositories notify_on_insert INSERT STATEMENT =new notify_on_change('storage_repositories_updates')",
    "storage_repositories notify_on_update UPDATE STATEMENT old=new notify_on_change('storage_repositories_updates')",
};

// Runs a catalogue query that yields one text column and sorts its result. The subquery alias
// q(line) names the column, so the caller need not. The "C" collation orders by bytes whatever the
// server's locale, which lets results be compared with the fixed lists above: a space comes before
// an underscore, so the lines of replication_queue precede those of replication_queue_job_lock.
std::vector<std::string> Lines(wxsql::DB& db, std::string_view query) {
  std::vector<std::string> out;
  auto rows = db.QueryContext(Context::Background(),
                              "SELECT line FROM (" + std::string(query) + ") AS q(line) ORDER BY line COLLATE \"C\"");
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  if (!rows) return out;
  while (rows->Next()) {
    std::string line;
    EXPECT_FALSE(rows->Scan(&line));
    out.push_back(line);
  }
  return out;
}

// The schema as sorted text lines, one list per kind of object. The defaulted comparison covers
// all members, so two catalogues are equal when all nine lists agree.
struct Catalogue {
  std::vector<std::string> columns, constraints, indexes, index_definitions, views, view_definitions, triggers,
      functions, types;
  friend bool operator==(const Catalogue&, const Catalogue&) = default;
};

// Reads the server's own catalogue and not the text of the migrations, so it shows what they
// really left behind.
Catalogue Read(wxsql::DB& db) {
  Catalogue c;
  // A positive attnum leaves out system columns, and attisdropped the traces of dropped ones,
  // which remain in pg_attribute. Kinds 'r' and 'v' are ordinary tables and views. A column
  // without a default finds no pg_attrdef row; COALESCE then keeps that NULL from turning the
  // whole line into NULL.
  c.columns = Lines(db, R"(
    SELECT c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
      || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END
      || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')
    FROM pg_attribute AS a
    JOIN pg_class AS c ON c.oid = a.attrelid
    LEFT JOIN pg_attrdef AS d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'v') AND a.attnum > 0 AND NOT a.attisdropped
   )");
  c.constraints = Lines(db, R"(
    SELECT conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid)
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace)");
  // An index with a predicate (indpred) is a partial one. This line gives the name and the two
  // marks; columns and predicate text are in index_definitions.
  c.indexes = Lines(db, R"(
    SELECT t.relname || ' ' || i.relname || CASE WHEN x.indisunique THEN ' unique' ELSE '' END
      || CASE WHEN x.indpred IS NOT NULL THEN ' partial' ELSE '' END
    FROM pg_index AS x JOIN pg_class AS i ON i.oid = x.indexrelid JOIN pg_class AS t ON t.oid = x.indrelid
    WHERE t.relnamespace = 'public'::regnamespace)");
  // Like the view definitions and function bodies, these full texts have no fixed list to match;
  // they serve the comparison of two catalogues read in one test.
  c.index_definitions =
      Lines(db, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public'");
  c.views = Lines(db, "SELECT viewname FROM pg_views WHERE schemaname = 'public'");
  c.view_definitions = Lines(
      db, "SELECT viewname || ': ' || definition FROM pg_views WHERE schemaname = 'public'");
  // Decodes the bits of tgtype: 1 is a row trigger, 4 an insert and 8 a delete; with neither event
  // bit the line says UPDATE. tgargs holds the arguments as bytes, each ended by a zero byte that
  // encode writes as \000; cutting there turns repositories_updates\000 into
  // 'repositories_updates'. tgisinternal leaves out the triggers that the server makes for foreign
  // keys.
  c.triggers = Lines(db, R"(
    SELECT c.relname || ' ' || t.tgname || ' '
      || CASE WHEN t.tgtype & 4 <> 0 THEN 'INSERT' WHEN t.tgtype & 8 <> 0 THEN 'DELETE' ELSE 'UPDATE' END || ' '
      || CASE WHEN t.tgtype & 1 <> 0 THEN 'ROW' ELSE 'STATEMENT' END || ' '
      || CASE WHEN t.tgoldtable IS NULL AND t.tgnewtable IS NULL THEN '-'
              ELSE COALESCE(t.tgoldtable, '') || '=' || COALESCE(t.tgnewtable, '') END || ' '
      || p.proname || '(' || COALESCE(
           (SELECT string_agg(quote_literal(arg), ', ')
            FROM unnest(string_to_array(rtrim(encode(t.tgargs, 'escape'), '\000'), '\000')) AS arg), '') || ')'
    FROM pg_trigger AS t JOIN pg_class AS c ON c.oid = t.tgrelid JOIN pg_proc AS p ON p.oid = t.tgfoid
    WHERE NOT t.tgisinternal)");
  c.functions = Lines(db, R"(
    SELECT proname || ': ' || prosrc FROM pg_proc WHERE pronamespace = 'public'::regnamespace)");
  // The labels follow enumsortorder, the order in which the type compares its values, not the
  // alphabet.
  c.types = Lines(db, R"(
    SELECT t.typname || ': ' || string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
    FROM pg_type AS t JOIN pg_enum AS e ON e.enumtypid = t.oid
    WHERE t.typnamespace = 'public'::regnamespace GROUP BY t.typname)");
  return c;
}

std::vector<std::string> Names(const std::vector<std::string>& functions) {
  std::vector<std::string> out;
  for (const std::string& f : functions) out.push_back(f.substr(0, f.find(':')));
  return out;
}

// Compares a migrated catalogue with the fixed lists, so a migration that changes a column,
// constraint, index, trigger or type needs a matching change there. Index definitions, view
// definitions and function bodies are not looked at here.
void ExpectFinalSchema(const Catalogue& c) {
  EXPECT_EQ(c.columns, kColumns);
  EXPECT_EQ(c.constraints, kConstraints);
  EXPECT_EQ(c.indexes, kIndexes);
  EXPECT_EQ(c.views, (std::vector<std::string>{"healthy_storages", "repository_generations", "valid_primaries"}));
  EXPECT_EQ(c.triggers, kTriggers);
  EXPECT_EQ(Names(c.functions), (std::vector<std::string>{"notify_on_change", "notify_on_write_lock_release"}));
  EXPECT_EQ(c.types, std::vector<std::string>{"replication_job_state: ready,in_progress,completed,cancelled,failed,dead"});
}

TEST(SchemaTest, CatalogueAfterEveryMigrationAndAfterUndoingThemAll) {
  // With false the database comes without its migrations applied, which leaves all 44 for the
  // first MigrateSome.
  kestranetest::Database database(false);
  auto db = database.Open();
  const Context ctx = Context::Background();
  const auto& all = migrations::All();

  auto up = wxsql::MigrateSome(all.back(), *db, false);
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  // The result counts the migrations applied by this call, so a new migration changes the number
  // here and in the two later checks.
  EXPECT_EQ(*up, 44);
  const Catalogue first = Read(*db);
  ExpectFinalSchema(first);

  auto down = wxsql::ExecMigrations(ctx, *db, all, wxsql::MigrateDirection::kDown, 0, false);
  ASSERT_TRUE(down.has_value()) << down.error().Message();
  EXPECT_EQ(*down, 44);
  const Catalogue empty = Read(*db);
  // schema_migrations is the migrator's own record, so it stays when the other tables are gone.
  // Any column of a table or view that an undo step forgot would show up in this list.
  EXPECT_EQ(empty.columns,
            (std::vector<std::string>{"schema_migrations.applied_at timestamp with time zone",
                                      "schema_migrations.id text NOT NULL"}));
  EXPECT_TRUE(empty.views.empty());
  EXPECT_TRUE(empty.functions.empty());
  EXPECT_TRUE(empty.types.empty());

  up = wxsql::MigrateSome(all.back(), *db, false);
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  EXPECT_EQ(*up, 44);
  const Catalogue again = Read(*db);
  // Equality includes the definitions and bodies that ExpectFinalSchema leaves out, so redoing
  // must give the same schema, not just the same names.
  EXPECT_EQ(again, first);
}

// A listening session on the three channels; notifications of a statement
// are checked up to a marker sent after it, so that "nothing" is seen too.
class SchemaNotificationTest : public ::testing::Test {
 protected:
  // Listening begins before the test sends its first statement, because a notification sent before
  // LISTEN is not delivered later. The "marker" channel is there for Received; no trigger in
  // kTriggers uses it.
  void SetUp() override {
    auto listener = wxsql::Listener::Listen(
        ctx_, wxsql::LibpqConnString(wxsql::DSN(database_.Config(), true)),
        {"repositories_updates", "storage_repositories_updates", "repository_reference_write_lock_releases", "marker"});
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    listener_ = std::move(*listener);
  }

  void Exec(std::string_view query, const Args& args = {}) {
    auto r = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(r.has_value()) << query << ": " << r.error().Message();
  }

  // Every notification up to the marker.
  std::vector<wxsql::Notification> Received() {
    // PostgreSQL delivers notifications in the order in which their transactions commit, so once
    // the marker arrives, what the earlier statements sent has arrived before it. This lets a test
    // see that nothing was sent without waiting for a timeout.
    Exec("SELECT pg_notify('marker', '')");
    std::vector<wxsql::Notification> out;
    for (;;) {
      // Each wait gets its own ten seconds, so a lost marker ends in a failure and not in a
      // hanging test.
      auto [ctx, cancel] = WithTimeout(ctx_, 10 * kSecond);
      auto n = listener_->Receive(ctx);
      cancel();
      EXPECT_TRUE(n.has_value()) << n.error().Message();
      if (!n || n->Channel == "marker") return out;
      out.push_back(*n);
    }
  }

  // The channel and the payload as virtual storage -> sorted paths.
  static std::string Describe(const wxsql::Notification& n) {
    // Lock releases carry the bare lock ID, such as vs|1, which is not JSON and would make the
    // parser below throw.
    if (n.Channel == "repository_reference_write_lock_releases") return n.Channel + " " + n.Payload;
    const auto j = nlohmann::json::parse(n.Payload);
    std::string out = n.Channel;
    // The payload is a list of objects, one per virtual storage: [{"virtual_storage": "vs",
    // "relative_paths": ["b.git", "a.git"]}] on repositories_updates becomes "repositories_updates
    // vs:a.git,b.git". The paths are sorted, so their order in the payload does not matter; the
    // order of the objects is kept as received.
    for (const auto& obj : j) {
      std::vector<std::string> paths = obj.at("relative_paths").get<std::vector<std::string>>();
      std::sort(paths.begin(), paths.end());
      out += " " + obj.at("virtual_storage").get<std::string>() + ":";
      for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + paths[i];
    }
    return out;
  }

  // Takes out what has been sent so far, so each call shows just the notifications since the one
  // before.
  std::vector<std::string> ReceivedText() {
    std::vector<std::string> out;
    for (const auto& n : Received()) out.push_back(Describe(n));
    return out;
  }

  // A repository with replicas on storages, all at generation 0.
  int64_t AddRepository(const std::string& vs, const std::string& path, const std::vector<std::string>& storages) {
    int64_t id = 0;
    // $2 is used twice, which makes the replica path equal to the relative path. The ID comes from
    // the column's sequence and is read back through RETURNING.
    EXPECT_FALSE(db_->QueryRowContext(ctx_,
                                      "INSERT INTO repositories (virtual_storage, relative_path, replica_path, "
                                      "generation) VALUES ($1, $2, $2, 0) RETURNING repository_id",
                                      {vs, path})
                     .Scan(&id));
    // unnest turns the list into one row per storage within a single INSERT. That matters for the
    // statement triggers: two storages still cause one notification.
    Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
         "SELECT $1, $2, $3, unnest($4::TEXT[]), 0",
         {id, vs, path, storages});
    return id;
  }

  // db_ is opened from database_ in its initializer, so database_ must stay declared before it.
  // listener_ is filled in SetUp and, being last, is destroyed first.
  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_ = database_.Open();
  const Context ctx_ = Context::Background();
  std::unique_ptr<wxsql::Listener> listener_;
};

TEST_F(SchemaNotificationTest, ChangesOfRepositoriesAndReplicas) {
  const int64_t id = AddRepository("vs", "a.git", {"s1", "s2"});
  // Inserting the repository is silent, as repositories has a trigger for DELETE alone. The two
  // replicas came in one statement, so there is one message, and it names the path once.
  EXPECT_EQ(ReceivedText(), std::vector<std::string>{"storage_repositories_updates vs:a.git"});
  Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
       "VALUES ($1, 'vs', 'a.git', 's1')",
       {id});
  Exec("INSERT INTO pending_transactions (repository_id, virtual_storage, relative_path, replica_path, "
       "primary_storage, expected_voters) VALUES ($1, 'vs', 'a.git', 'a.git', 's1', '{s1,s2}')",
       {id});
  // Neither repository_assignments nor pending_transactions has a trigger, so inserts there go
  // unannounced. The rows are needed later, to show that the deletion removes them.
  EXPECT_TRUE(ReceivedText().empty());

  // Verification marks alone are no change; a new generation is.
  Exec("UPDATE storage_repositories SET verified_at = NOW(), verification_leased_until = NOW()");
  EXPECT_TRUE(ReceivedText().empty());
  Exec("UPDATE storage_repositories SET generation = generation + 1 WHERE storage = 's2'");
  EXPECT_EQ(ReceivedText(), std::vector<std::string>{"storage_repositories_updates vs:a.git"});

  // One statement over two virtual storages: one message with two objects.
  AddRepository("other", "b.git", {"s1"});
  (void)Received();
  // Three rows change: s1 and s2 of a.git and s1 of b.git. The message groups them by virtual
  // storage and names a.git once.
  Exec("UPDATE storage_repositories SET generation = generation + 1");
  EXPECT_EQ(ReceivedText(), std::vector<std::string>{"storage_repositories_updates other:b.git vs:a.git"});

  // Deleting the repository cascades to everything that belongs to it.
  Exec("DELETE FROM repositories WHERE repository_id = $1", {id});
  // The deletion fires triggers on two tables; sorting keeps the check from depending on which
  // message comes first.
  auto got = ReceivedText();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"repositories_updates vs:a.git", "storage_repositories_updates vs:a.git"}));
  for (const char* table : {"storage_repositories", "repository_assignments", "pending_transactions"}) {
    int64_t left = -1;
    // A table name cannot be a bound parameter, hence Sprintf; the names come from the fixed list
    // in the loop.
    ASSERT_FALSE(db_->QueryRowContext(ctx_, Sprintf("SELECT COUNT(*) FROM %s WHERE repository_id = $1", table), {id})
                     .Scan(&left));
    EXPECT_EQ(left, 0) << table;
  }
}

TEST_F(SchemaNotificationTest, ManyDeletedRepositoriesArriveInSeveralMessages) {
  std::set<std::string> want;
  std::vector<std::string> paths;
  // For i = 300 the path is @hashed/2c/01/ followed by 300 padded to 64 digits and .git, 82
  // characters in all. A thousand of these make 82,000 bytes, far more than one PostgreSQL
  // notification can carry.
  for (int i = 0; i < 1000; ++i) {
    paths.push_back(Sprintf("@hashed/%02x/%02x/%064d.git", i % 256, i / 256, i));
    want.insert(paths.back());
  }
  Exec("INSERT INTO repositories (virtual_storage, relative_path, replica_path, generation) "
       "SELECT 'vs', p, p, 0 FROM unnest($1::TEXT[]) AS p",
       {paths});
  // This INSERT notifies as well; its messages are taken out before the deletion, or they would be
  // counted with those under test.
  Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
       "SELECT repository_id, virtual_storage, relative_path, 's1', 0 FROM repositories");
  (void)Received();

  // One statement deletes the repositories and, through the cascade, their replicas, so both
  // channels must spread their paths over several messages.
  Exec("DELETE FROM repositories");
  std::map<std::string, std::set<std::string>> seen;
  int messages = 0;
  for (const wxsql::Notification& n : Received()) {
    ++messages;
    // PostgreSQL refuses a payload of 8000 bytes or more with an error, which would make the
    // DELETE itself fail.
    EXPECT_LT(n.Payload.size(), 8000u);
    for (const auto& obj : nlohmann::json::parse(n.Payload)) {
      EXPECT_EQ(obj.at("virtual_storage"), "vs");
      for (const auto& p : obj.at("relative_paths")) seen[n.Channel].insert(p.get<std::string>());
    }
  }
  // One message per channel would make two; more than two shows that at least one channel was
  // split.
  EXPECT_GT(messages, 2);
  // Comparing whole sets finds a lost path as well as one that does not belong.
  EXPECT_EQ(seen["repositories_updates"], want);
  EXPECT_EQ(seen["storage_repositories_updates"], want);
}

TEST_F(SchemaNotificationTest, ReleasedWriteLocks) {
  // Makes the locks vs|1, vs|2 and vs|3. Inserting is silent, as the table's trigger is for
  // DELETE.
  Exec("INSERT INTO repository_reference_write_locks (lock_id, holder_txn_id, expired_at) "
       "SELECT 'vs|' || i, i, NOW() FROM generate_series(1, 3) AS i");
  EXPECT_TRUE(ReceivedText().empty());
  // This trigger works per row, unlike the statement triggers of the other tables: one DELETE of
  // three locks sends three messages, each with one lock ID.
  Exec("DELETE FROM repository_reference_write_locks");
  auto got = ReceivedText();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"repository_reference_write_lock_releases vs|1",
                                           "repository_reference_write_lock_releases vs|2",
                                           "repository_reference_write_lock_releases vs|3"}));
}

class SchemaRulesTest : public ::testing::Test {
 protected:
  void Exec(std::string_view query, const Args& args = {}) {
    auto r = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(r.has_value()) << query << ": " << r.error().Message();
  }
  // Reads one text column. The loop condition tests rows first, because EXPECT does not leave the
  // function after a failed query.
  std::vector<std::string> Column(std::string_view query, const Args& args = {}) {
    std::vector<std::string> out;
    auto rows = db_->QueryContext(ctx_, query, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    while (rows && rows->Next()) {
      std::string v;
      EXPECT_FALSE(rows->Scan(&v));
      out.push_back(v);
    }
    return out;
  }
  // Records that router instance `router` contacted the storage (and saw it
  // active when active is set) just now.
  void Report(const std::string& router, const std::string& storage, bool active) {
    // A CASE without ELSE gives NULL, so an inactive storage has a contact attempt but no time of
    // last activity.
    Exec("INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, "
         "last_seen_active_at) VALUES ($1, 'vs', $2, NOW(), CASE WHEN $3 THEN NOW() END)",
         {router, storage, active});
  }

  kestranetest::Database database_;
  std::shared_ptr<wxsql::DB> db_ = database_.Open();
  const Context ctx_ = Context::Background();
};

TEST_F(SchemaRulesTest, HealthyStoragesNeedAQuorumOfRouters) {
  // Three routers contacted the virtual storage: the quorum is two.
  Report("r1", "s1", true);
  // Seen active by r1 and r2, two of the three routers, s1 reaches the quorum although r3 did not
  // see it active. s2 has r1 alone and falls short.
  Report("r2", "s1", true);
  Report("r3", "s1", false);
  Report("r1", "s2", true);
  Report("r2", "s2", false);
  Report("r3", "s2", false);
  // A report older than the window does not count.
  Exec("INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, last_seen_active_at) "
       "VALUES ('r2', 'vs', 's3', NOW(), NOW() - INTERVAL '11 seconds'), ('r1', 'vs', 's3', NOW(), NOW())");
  // For s3, r1's report is fresh but r2's activity is 11 seconds old, so it has one of the two
  // votes it needs.
  EXPECT_EQ(Column("SELECT virtual_storage || '/' || storage FROM healthy_storages"),
            std::vector<std::string>{"vs/s1"});
}

TEST_F(SchemaRulesTest, ValidPrimaries) {
  for (const char* router : {"r1", "r2"}) {
    for (const char* storage : {"s1", "s2", "s3", "s4"}) Report(router, storage, std::string(storage) != "s4");
  }
  int64_t id = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                    "INSERT INTO repositories (virtual_storage, relative_path, replica_path, "
                                    "generation) VALUES ('vs', 'r.git', 'r.git', 2) RETURNING repository_id")
                   .Scan(&id));
  // s4 is unhealthy and s5 outdated.
  Exec("INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
       "VALUES ($1, 'vs', 'r.git', 's1', 2), ($1, 'vs', 'r.git', 's2', 2), ($1, 'vs', 'r.git', 's3', 2), "
       "($1, 'vs', 'r.git', 's4', 2), ($1, 'vs', 'r.git', 's5', 1)",
       {id});
  const std::string primaries = "SELECT storage FROM valid_primaries WHERE repository_id = $1 ORDER BY storage";
  EXPECT_EQ(Column(primaries, {id}), (std::vector<std::string>{"s1", "s2", "s3"}));

  // A pending deletion of a replica excludes it.
  Exec("INSERT INTO replication_queue (job) VALUES (jsonb_build_object('change', 'delete_replica', "
       "'repository_id', $1::BIGINT, 'virtual_storage', 'vs', 'relative_path', 'r.git', 'target_node_storage', 's3'))",
       {id});
  EXPECT_EQ(Column(primaries, {id}), (std::vector<std::string>{"s1", "s2"}));

  // Once an eligible replica is assigned, only assigned ones are valid;
  // assignments of ineligible replicas do not count.
  Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
       "VALUES ($1, 'vs', 'r.git', 's4'), ($1, 'vs', 'r.git', 's5')",
       {id});
  // s4 and s5 are assigned but cannot be primaries themselves. If their assignments counted, no
  // valid primary would be left; so s1 and s2 stay.
  EXPECT_EQ(Column(primaries, {id}), (std::vector<std::string>{"s1", "s2"}));
  Exec("INSERT INTO repository_assignments (repository_id, virtual_storage, relative_path, storage) "
       "VALUES ($1, 'vs', 'r.git', 's2')",
       {id});
  // With s2 both eligible and assigned, the unassigned s1 is no longer valid.
  EXPECT_EQ(Column(primaries, {id}), std::vector<std::string>{"s2"});
}

TEST_F(SchemaRulesTest, UniqueConstraintsByName) {
  // $1 is the job's state and $2 its target storage; change, virtual storage and path are the same
  // for all jobs made here.
  const std::string job =
      "INSERT INTO replication_queue (state, job) VALUES ($1, jsonb_build_object('change', 'delete_replica', "
      "'virtual_storage', 'vs', 'relative_path', 'p.git', 'target_node_storage', $2::TEXT)) RETURNING id";
  int64_t first = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, job, {"ready", "s1"}).Scan(&first));
  int64_t second = 0;
  // The target and the state differ from those of the first job, yet the insert clashes: a
  // repository path can have one such deletion under way, whichever storage it concerns.
  const Error dup = db_->QueryRowContext(ctx_, job, {"in_progress", "s2"}).Scan(&second);
  EXPECT_TRUE(wxsql::IsUniqueViolation(dup, "delete_replica_unique_index")) << dup.Message();
  // A job in one of these states is outside the partial index, which frees the place for a new
  // one.
  for (const char* done : {"completed", "cancelled", "dead"}) {
    Exec("UPDATE replication_queue SET state = $1 WHERE id = $2", {done, first});
    ASSERT_FALSE(db_->QueryRowContext(ctx_, job, {"ready", "s2"}).Scan(&second)) << done;
    // The new job now holds the place and is finished in the next round; without this step the
    // next insert would clash with it.
    first = second;
  }

  int64_t id = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_,
                                    "INSERT INTO repositories (virtual_storage, relative_path, generation) "
                                    "VALUES ('vs', 'x.git', 0) RETURNING repository_id")
                   .Scan(&id));
  const std::string replica =
      "INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
      "VALUES ($1, 'vs', $2, 's1', 0)";
  Exec(replica, {id, "x.git"});
  // Same repository and storage, other path. The primary key on virtual storage, path and storage
  // would allow y.git next to x.git, so the clash comes from storage_repositories_new_pkey.
  auto clash = db_->ExecContext(ctx_, replica, {id, "y.git"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(wxsql::IsUniqueViolation(clash.error(), "storage_repositories_new_pkey"));
  EXPECT_FALSE(wxsql::IsUniqueViolation(clash.error(), "storage_repositories_pkey"));
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
