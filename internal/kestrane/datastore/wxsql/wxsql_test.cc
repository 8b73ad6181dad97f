/*
 * Checks the SQL layer from its plain text conversions up to its behaviour on a live PostgreSQL.
 * The first three suites need no server: they compare DSN strings, argument text and parsed arrays
 * with tables of literals. The WxsqlTest cases run on a fresh, unmigrated database through one
 * pool and create the tables or roles they need. The last two suites bring their own server, one
 * that stays silent and one that is restarted. An Error is true when it holds a failure, so
 * ASSERT_FALSE around a call returning one means the call must succeed.
 */
#include "internal/kestrane/datastore/wxsql/wxsql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/net.h"

namespace ostrel::kestrane::wxsql {
namespace {

using kestranetest::Cluster;
using kestranetest::Database;

// Whole strings are compared, so the order of the keys is fixed too: port, host, the login, the
// TLS settings, and the exec mode last, even when nothing else is set.
TEST(DSNTest, Fields) {
  struct Case {
    std::string name;
    config::DB db;
    bool direct;
    std::string want;
  };
  // The no-proxy host and port differ from the main ones, so picking the wrong pair shows up in
  // the expected string.
  config::DB full;
  full.host = "main-host";
  full.port = 5432;
  full.user = "u";
  full.password = "pw";
  full.dbname = "db";
  full.sslmode = "verify-full";
  full.sslcert = "/c";
  full.sslkey = "/k";
  full.sslrootcert = "/r";
  full.host_no_proxy = "no-proxy-host";
  full.port_no_proxy = 6432;
  config::DB session = full;
  // No password is set here: a direct DSN must take session-host, 7432, su and sdb from these
  // settings and still carry "pw" from the main ones. They also win over the no-proxy pair that
  // full already has.
  session.session_pooled = {.host = "session-host", .port = 7432, .user = "su", .dbname = "sdb"};

  // An unset port and a port of -1 both leave the key out. In a password the space, quote,
  // backslash, tab and newline each get a backslash in front, because libpq would otherwise end
  // the value early or misread it.
  const std::vector<Case> cases = {
      {"nothing set", {}, false, "default_query_exec_mode=simple_protocol"},
      {"host and port", {{.host = "h", .port = 5432}}, false, "port=5432 host=h default_query_exec_mode=simple_protocol"},
      {"negative port", {{.host = "h", .port = -1}}, false, "host=h default_query_exec_mode=simple_protocol"},
      {"escaped password", {{.password = "a b'c\\d\te\nf"}}, false,
       "password=a\\ b\\'c\\\\d\\\te\\\nf default_query_exec_mode=simple_protocol"},
      {"all main settings", full, false,
       "port=5432 host=main-host user=u password=pw dbname=db sslmode=verify-full sslcert=/c sslkey=/k sslrootcert=/r "
       "default_query_exec_mode=simple_protocol"},
      {"direct without session settings", full, true,
       "port=6432 host=no-proxy-host user=u password=pw dbname=db sslmode=verify-full sslcert=/c sslkey=/k "
       "sslrootcert=/r default_query_exec_mode=simple_protocol"},
      {"direct with session settings", session, true,
       "port=7432 host=session-host user=su password=pw dbname=sdb sslmode=verify-full sslcert=/c sslkey=/k "
       "sslrootcert=/r default_query_exec_mode=simple_protocol"},
      {"main connection ignores session settings", session, false,
       "port=5432 host=main-host user=u password=pw dbname=db sslmode=verify-full sslcert=/c sslkey=/k sslrootcert=/r "
       "default_query_exec_mode=simple_protocol"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DSN(c.db, c.direct), c.want) << c.name;
  }
  // libpq refuses a connection string with a keyword it does not know, so the exec mode has to be
  // removed, together with the space before it.
  EXPECT_EQ(LibpqConnString("port=1 host=h default_query_exec_mode=simple_protocol"), "port=1 host=h");
  EXPECT_EQ(LibpqConnString("default_query_exec_mode=simple_protocol"), "");
}

TEST(ArgTest, TextForms) {
  struct Case {
    Arg arg;
    std::optional<std::string> want;
  };
  // A null argument has no text at all, which differs from empty text. Strings inside an array are
  // always quoted, so "NULL" stays a word, "" stays an element and a comma does not split "a,b". A
  // lone bool is "true", but inside an array it is "t".
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"text", "text"},
      {int64_t{-7}, "-7"},
      {true, "true"},
      {0.25, "0.25"},
      {std::optional<std::string>(), std::nullopt},
      {std::vector<std::string>{"a,b", "{c}", "d\"e", "f\\g", "NULL", ""},
       R"({"a,b","{c}","d\"e","f\\g","NULL",""})"},
      {std::vector<int64_t>{1, -2}, "{1,-2}"},
      {std::vector<bool>{true, false}, "{t,f}"},
  };
  for (const Case& c : cases) {
    // Two layers: the outer result says whether the value could be converted, the inner optional
    // whether it is SQL NULL.
    auto got = c.arg.Text();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The length 3 is given explicitly because a plain literal would end at the NUL byte. The value
  // must be refused both alone and as one element among good ones.
  for (const Arg& arg : {Arg(std::string("a\0b", 3)), Arg(std::vector<std::string>{"ok", std::string("a\0b", 3)})}) {
    EXPECT_FALSE(arg.Text().has_value());
  }
}

TEST(StringArrayTest, Scan) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::optional<std::string>> want;
    bool ok = true;
  };
  // A bare NULL in any letter case is a null element, while a quoted "NULL" or an escaped \NULL is
  // text. Spaces around a bare element are dropped, those inside quotes kept. Nested arrays, an
  // unclosed quote, explicit bounds and an empty bare element are errors.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"{}", {}},
      {R"({a,"b c",NULL,"NULL","x\"y\\z", spaced ,null})",
       {"a", "b c", std::nullopt, "NULL", "x\"y\\z", "spaced", std::nullopt}},
      {R"({a\,b,\NULL})", {"a,b", "NULL"}},
      {"{a,{b}}", {}, false},
      {"{\"open}", {}, false},
      {"[1:2]={a,b}", {}, false},
      {"{a,,b}", {}, false},
  };
  for (const Case& c : cases) {
    StringArray array;
    const Error err = array.Scan(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(!err, c.ok) << c.text.value_or("NULL") << ": " << err.Message();
    if (c.ok) {
      EXPECT_EQ(array.Elements(), c.want) << c.text.value_or("NULL");
    }
  }
  // Slice leaves nulls out, so positions can shift: "b" moves from index 2 to index 1. Elements
  // keeps them.
  EXPECT_EQ(StringArray({"a", std::nullopt, "b"}).Slice(), (std::vector<std::string>{"a", "b"}));
}

class WxsqlTest : public ::testing::Test {
 protected:
  // Declared before db_, which is opened on it. Members are destroyed in reverse order, so the
  // fixture lets go of its pool before the database is dropped.
  Database database_{false};
  std::shared_ptr<DB> db_ = database_.Open();
  const Context ctx_ = Context::Background();
};

TEST_F(WxsqlTest, ParametersAndScanning) {
  // Values go through as parameters, arrays element by element.
  const std::vector<std::string> paths = {"a,b", "{c}", "d\"e", "NULL", "f\\g", "with space"};
  // unnest gives one row per array element, so a wrongly escaped path would change the number of
  // rows or their text. The value 1 << 40 does not fit in 32 bits and shows that the whole BIGINT
  // arrives.
  auto rows = db_->QueryContext(ctx_, "SELECT p, $2::BIGINT, $3::BOOLEAN, $4::TEXT FROM unnest($1::TEXT[]) AS p",
                                {paths, int64_t{1} << 40, true, nullptr});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string p;
    int64_t big;
    bool flag;
    // Starts with a value so that the check below proves Scan cleared it, not that it was empty
    // from the start.
    std::optional<std::string> null = "set";
    ASSERT_FALSE(rows->Scan(&p, &big, &flag, &null));
    EXPECT_EQ(big, int64_t{1} << 40);
    EXPECT_TRUE(flag);
    EXPECT_EQ(null, std::nullopt);
    got.push_back(p);
  }
  EXPECT_EQ(got, paths);

  // An injected quote is a value, not SQL.
  std::string echoed;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT $1::TEXT", {"'; DROP TABLE x; --"}).Scan(&echoed));
  EXPECT_EQ(echoed, "'; DROP TABLE x; --");

  StringArray array;
  // The array comes back as server text, {x,NULL,"y,z"}; the null is parsed and then left out by
  // Slice.
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT ARRAY['x', NULL, 'y,z']::TEXT[]").Scan(&array));
  EXPECT_EQ(array.Slice(), (std::vector<std::string>{"x", "y,z"}));

  Uint64Provider ids;
  auto series = db_->QueryContext(ctx_, "SELECT generate_series(1, 3)");
  ASSERT_TRUE(series.has_value());
  ASSERT_FALSE(ScanAll(*series, ids));
  EXPECT_EQ(ids.Values(), (std::vector<uint64_t>{1, 2, 3}));

  // A NUL byte would cut the value in libpq: refused before sending.
  auto nul = db_->ExecContext(ctx_, "SELECT $1::TEXT", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "argument $1: text holds a NUL byte");

  // A query without rows gives ErrNoRows itself, so callers can tell "nothing found" from a failed
  // query.
  EXPECT_EQ(db_->QueryRowContext(ctx_, "SELECT 1 WHERE false").Scan(&echoed), ErrNoRows);
  std::string null_target;
  // A plain string has no way to hold NULL, so Scan reports an error; a column that can be null
  // needs an optional target.
  EXPECT_TRUE(db_->QueryRowContext(ctx_, "SELECT NULL::TEXT").Scan(&null_target));
}

TEST_F(WxsqlTest, ErrorsAndTransactions) {
  ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)").has_value());
  // A unique index made without a constraint still reports its own name as the violated
  // constraint, which is what the checks below match on.
  ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE UNIQUE INDEX t_name_idx ON t (name)").has_value());
  auto inserted = db_->ExecContext(ctx_, "INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(inserted->RowsAffected(), 2);

  auto dup = db_->ExecContext(ctx_, "INSERT INTO t VALUES (3, 'a')");
  ASSERT_FALSE(dup.has_value());
  // The wrapping stands for what callers do on the way up: the predicates must look through it to
  // the server's error.
  const Error wrapped = Errorf("insert: %w", dup.error());
  EXPECT_TRUE(IsUniqueViolation(wrapped, "t_name_idx"));
  // Same table and same SQLSTATE but another constraint, so the name must really be compared.
  EXPECT_FALSE(IsUniqueViolation(wrapped, "t_pkey"));
  EXPECT_FALSE(IsQueryCancelled(wrapped));
  EXPECT_TRUE(isPgError(wrapped, "23505", {withConstraintName("t_name_idx")}));
  EXPECT_FALSE(isPgError(NewError("plain"), "23505"));
  EXPECT_EQ(dup.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"t_name_idx\" (SQLSTATE 23505)");

  {
    // Id 3 is free, since the insert that tried it above failed as a whole.
    auto tx = db_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO t VALUES (3, 'c')").has_value());
    // Dropped without commit: rolled back.
  }
  auto tx = db_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO t VALUES (4, 'd')").has_value());
  // The duplicate key aborts the transaction. PostgreSQL then answers COMMIT by rolling back
  // without an error, so Commit has to notice this and report it, or the loss of row 4 would go
  // unseen.
  EXPECT_FALSE((*tx)->ExecContext(ctx_, "INSERT INTO t VALUES (4, 'e')").has_value());
  EXPECT_EQ((*tx)->Commit().Message(), "commit unexpectedly resulted in rollback");

  int64_t count = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM t").Scan(&count));
  // Only the first two rows remain: neither the dropped transaction nor the aborted one left
  // anything.
  EXPECT_EQ(count, 2);
}

TEST_F(WxsqlTest, StatementsEndWithTheirContext) {
  // The timeout of 200 ms is far below the 60 s sleep, and the 30 s bound leaves room for a slow
  // machine while still proving that the statement was cut short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200 * kMillisecond);
  const auto start = std::chrono::steady_clock::now();
  auto slept = db_->ExecContext(ctx, "SELECT pg_sleep(60)");
  cancel();
  ASSERT_FALSE(slept.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The error must answer to both questions: whether the deadline passed and whether the query was
  // cancelled.
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded)) << slept.error().Message();
  EXPECT_TRUE(IsQueryCancelled(slept.error())) << slept.error().Message();

  // The connection went back to the pool in a usable state.
  int64_t one = 0;
  ASSERT_FALSE(db_->QueryRowContext(ctx_, "SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);

  // With a context that is already cancelled, the error is ErrCanceled itself, not a wrapped one.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  EXPECT_EQ(db_->ExecContext(done, "SELECT 1").error(), ErrCanceled);
}

TEST_F(WxsqlTest, OpenDBLogsInWithAPasswordNeedingEscapes) {
  // Holds a space, a quote and a backslash, the characters that need escaping in a connection
  // string.
  const std::string password = "pa ss'wo\\rd";
  // Roles belong to the whole cluster, not to one database, so the name is built from the unique
  // database name.
  const std::string user = "login_" + database_.Name();
  auto admin = Cluster::Shared().Open("postgres");
  // The statement cannot take parameters: the password is quoted by the server's own function.
  std::string literal;
  ASSERT_FALSE(admin->QueryRowContext(ctx_, "SELECT quote_literal($1)", {password}).Scan(&literal));
  ASSERT_TRUE(admin->ExecContext(ctx_, Sprintf("CREATE ROLE %s LOGIN IN ROLE password_login PASSWORD %s", user, literal))
                  .has_value());

  config::DB cfg = database_.Config();
  cfg.user = user;
  cfg.password = password;
  auto db = OpenDB(ctx_, cfg);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  std::string who;
  ASSERT_FALSE((*db)->QueryRowContext(ctx_, "SELECT current_user").Scan(&who));
  EXPECT_EQ(who, user);
  (*db)->Close();

  // One character more than the real password. OpenDB pings the server, so the bad login fails
  // here and not at the first query.
  cfg.password = "pa ss'wo\\rd2";
  auto refused = OpenDB(ctx_, cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("send ping: ")) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("password authentication failed"), std::string::npos);
  // The error must not reveal the password; searching for its tail also catches a partly printed
  // one.
  EXPECT_EQ(refused.error().Message().find("wo\\rd2"), std::string::npos);
  (void)admin->ExecContext(ctx_, "DROP ROLE " + user);
}

TEST_F(WxsqlTest, ListenerReceivesNotifications) {
  // The channel name with a space works only if it is quoted as an identifier. Listening starts
  // before pg_notify, because PostgreSQL delivers a notification only to sessions already
  // listening.
  auto listener = Listener::Listen(ctx_, LibpqConnString(DSN(database_.Config(), true)), {"chan one", "other"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  ASSERT_TRUE(db_->ExecContext(ctx_, "SELECT pg_notify($1, $2)", {"chan one", "payload"}).has_value());
  auto n = (*listener)->Receive(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(n->Channel, "chan one");
  EXPECT_EQ(n->Payload, "payload");

  // Nothing more was sent, so Receive must wait and end with its context, which also shows that
  // the payload came once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
  auto none = (*listener)->Receive(ctx);
  cancel();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrDeadlineExceeded);
}

// Against a server that never answers, the open ends with its context,
// cancelled or past its deadline.
TEST(OpenDBTest, EndsWithItsContextAgainstASilentServer) {
  testhelper::SilentServer silent;
  config::DB cfg;
  cfg.host = "127.0.0.1";
  cfg.port = silent.Port();
  cfg.user = "nobody";
  cfg.dbname = "nothing";

  struct Case {
    std::string name;
    bool deadline;
    Error want;
  };
  for (const Case& c : std::vector<Case>{{"cancelled", false, ErrCanceled}, {"deadline", true, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] =
        c.deadline ? WithTimeout(Context::Background(), 300 * kMillisecond) : WithCancel(Context::Background());
    // Cancelled once the server holds the connection.
    std::thread canceller;
    if (!c.deadline) {
      // The thread gets its own copies of the context and the cancel function, and only borrows
      // silent, which outlives it because of the join below.
      canceller = std::thread([&silent, ctx = ctx, cancel = cancel] {
        if (silent.Accepted(ctx)) cancel();
      });
    }
    auto db = OpenDB(ctx, cfg);
    // Ends the context before the join, since the thread may still be waiting on it in Accepted.
    // The join comes before the assertions because a failed ASSERT returns, and destroying a
    // joinable thread terminates the process.
    cancel();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(Is(db.error(), c.want)) << db.error().Message();
    EXPECT_TRUE(db.error().Message().starts_with("send ping: ")) << db.error().Message();
  }
}

TEST(WxsqlRestartTest, PoolSurvivesServerRestart) {
  // A private cluster, because a restart ends every session and would break other tests on a
  // shared one.
  auto cluster = kestranetest::StartCluster();
  ASSERT_NE(cluster, nullptr);
  auto db = cluster->Open("postgres");
  const Context ctx = Context::Background();
  // Several connections in the pool.
  std::vector<std::unique_ptr<Tx>> open;
  // A transaction keeps its connection to itself, so three open at once force three connections;
  // the commits then leave them idle in the pool.
  for (int i = 0; i < 3; ++i) {
    auto tx = db->BeginTx(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    open.push_back(std::move(*tx));
  }
  for (auto& tx : open) ASSERT_FALSE(tx->Commit());

  ASSERT_FALSE(cluster->Restart());
  // Five queries outnumber the three connections the restart killed. None may fail, so the pool
  // has to replace a dead connection without the caller seeing an error.
  for (int i = 0; i < 5; ++i) {
    int64_t one = 0;
    Error err = db->QueryRowContext(ctx, "SELECT 1").Scan(&one);
    EXPECT_FALSE(err) << i << ": " << err.Message();
  }
}

}  // namespace
}  // namespace ostrel::kestrane::wxsql
