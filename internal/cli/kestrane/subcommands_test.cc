// The `kestrane` executable's command line and its configuration, database
// and check subcommands, run as the real program against a throw-away
// PostgreSQL database and real servers.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/cli/dial.h"
#include "internal/cli/kestrane/app.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using clustertest::Kestrane;
using clustertest::WriteConfig;
using testhelper::Outcome;

// A virtual storage with one node whose socket doesn't exist. It makes a complete configuration
// for tests of subcommands that need no answer from a node.
k::config::VirtualStorage OneNode() {
  k::config::VirtualStorage vs;
  vs.name = "vs";
  k::config::Node node;
  node.storage = "s1";
  node.address = "unix:/nonexistent/ostrel.sock";
  vs.nodes.push_back(node);
  return vs;
}

// Runs the given command with --help added and returns its standard output. The guard tests
// compare against this, so they don't need a copy of the help text. A wrong status is recorded but
// doesn't stop the calling test.
std::string Help(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  args.push_back("--help");
  Outcome o = Kestrane(args);
  EXPECT_EQ(o.status, 0);
  return o.out;
}

// Cuts the names out of the COMMANDS block and compares the whole list, so adding, removing or
// moving a subcommand fails here until the list is updated.
TEST(KestraneCommandLineTest, HelpListsTheCommandsInOrder) {
  const std::string help = Help({});
  const size_t start = help.find("COMMANDS:\n");
  ASSERT_NE(start, std::string::npos) << help;
  const size_t end = help.find("\n\n", start);
  std::vector<std::string> names;
  // The heading and its newline take 10 characters, so the block begins right after them and ends
  // before the next blank line.
  std::string block = help.substr(start + 10, end - start - 10);
  for (size_t at = 0; at < block.size();) {
    size_t nl = block.find('\n', at);
    // The block was cut before its last newline, so the final line finds none. Passing npos as the
    // length then takes the rest of the text.
    std::string line = block.substr(at, nl == std::string::npos ? nl : nl - at);
    // A line is three spaces, the name, then at least two spaces before the description. Searching
    // for two spaces keeps "help, h" in one piece, as the single space inside it doesn't end the
    // name.
    names.push_back(line.substr(3, line.find("  ", 3) - 3));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "serve", "configuration", "accept-dataloss", "check", "dataloss", "dial-nodes", "list-storages",
                       "list-untracked-repositories", "track-repository", "track-repositories", "verify", "metadata",
                       "sql-ping", "sql-migrate", "sql-migrate-down", "sql-migrate-status", "pool", "remove-repository",
                       "set-replication-factor", "help, h"}));
  EXPECT_THAT(help, HasSubstr("   check                        run startup checks\n"));
  EXPECT_THAT(help, HasSubstr("   --config FILE  load configuration from FILE\n"));
  EXPECT_THAT(Help({"sql-migrate"}), HasSubstr("   --ignore-unknown  ignore unknown migrations (default: true)\n"));
}

TEST(KestraneCommandLineTest, VersionLine) {
  Outcome o = Kestrane({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, MatchesRegex("Kestrane, version [^\n]+\n"));
  EXPECT_EQ(o.err, "");
}

// Checks the exact status, standard output and standard error for wrong arguments, then what
// happens when no configuration is named.
TEST(KestraneCommandLineTest, GuardsAndMissingConfiguration) {
  testhelper::TempDir dir;
  k::kestranetest::Database database;
  const std::string config = WriteConfig(dir, database.Config(), {OneNode()});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> help_of;  // empty: nothing on standard output
    std::string err;
  };
  // The last two cases pass --config because the action reads the configuration before it parses
  // the count. The other sql-migrate-down cases are stopped by the guard and need no
  // configuration.
  const std::vector<Case> cases = {
      {{"check", "x"}, 1, {"check"}, "check doesn't accept positional arguments\n"},
      {{"serve", "x"}, 1, {}, "serve doesn't accept positional arguments\n"},
      {{"-config", config, "x"}, 1, {}, "kestrane doesn't accept positional arguments\n"},
      {{"sql-ping", "x"}, 1, {"sql-ping"}, "sql-ping doesn't accept positional arguments\n"},
      {{"sql-migrate-down"}, 1, {}, "sql-migrate-down requires a single positional argument\n"},
      {{"sql-migrate-down", "1", "2"}, 1, {}, "sql-migrate-down accepts only single positional argument\n"},
      {{"--config", config, "sql-migrate-down", "0"}, 1, {}, "number of migrations to roll back must be 1 or more\n"},
      {{"--config", config, "sql-migrate-down", "two"}, 1, {}, "parsing \"two\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Kestrane(c.args);
    EXPECT_EQ(o.status, c.status);
    // Some guards print the command's help before failing. It is fetched by a second run of the
    // program, this time with --help.
    EXPECT_EQ(o.out, c.help_of.empty() ? std::string() : Help(c.help_of));
    EXPECT_EQ(o.err, c.err);
  }

  // An administrative subcommand fails on the empty path; serve insists on
  // the flag with status 2.
  Outcome ping = Kestrane({"sql-ping"});
  EXPECT_EQ(ping.status, 1);
  EXPECT_THAT(ping.err, StartsWith("error reading config file: "));
  // The program without a subcommand has to fail in the same way as an explicit serve, down to the
  // help text it prints.
  for (const std::vector<std::string>& serve : {std::vector<std::string>{}, std::vector<std::string>{"serve"}}) {
    Outcome o = Kestrane(serve);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, Help({"serve"}));
    // The message has a date and a time in front, so it is matched by a pattern and not compared
    // as plain text.
    EXPECT_THAT(o.err, MatchesRegex("[0-9/]+ [0-9:]+ Required flag \"config\" not set\n"));
  }
}

// Interrupts sql-ping while it waits for a server that has taken its connection but sends nothing,
// and expects the shell convention for a process ended by a signal: 128 plus 2 for SIGINT gives
// 130.
TEST(KestraneCommandLineTest, InterruptWhileWaitingForTheDatabaseExits130) {
  testhelper::TempDir dir;
  // A server that accepts and never answers.
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string addr = (*listener)->Addr();
  k::config::DB db;
  db.host = "127.0.0.1";
  db.port = std::stoi(addr.substr(addr.rfind(':') + 1));
  db.user = "nobody";
  db.dbname = "nothing";
  const std::string config = WriteConfig(dir, db, {OneNode()});

  exec::Cmd cmd(Context(), {KESTRANE_BINARY, "--config", config, "sql-ping"});
  StringWriter out;
  // Both streams go to one writer, so a wrong exit code is reported with everything the program
  // printed.
  cmd.Stdout = &out;
  cmd.Stderr = &out;
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the start succeeded.
  ASSERT_FALSE(cmd.Start());
  auto conn = (*listener)->Accept();  // the subcommand is waiting now
  ASSERT_TRUE(conn) << conn.error().Message();
  // Sent only after Accept has returned. An earlier signal could reach the child before it began
  // to connect, and the test would not cover the wait.
  ASSERT_FALSE(cmd.Signal(SIGINT));
  (void)cmd.Wait();
  EXPECT_EQ(cmd.State()->ExitCode(), 130) << out.str();
}

// Feeds TOML to the validate subcommand on standard input and checks the status and both outputs.
// The case that passes --config names a file that doesn't exist and still succeeds, which shows
// that the input is what gets validated.
TEST(KestraneConfigurationValidateTest, Outcomes) {
  testhelper::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;  // a regular expression
    std::string err;
  };
  // The smallest input here that counts as valid: a listening socket and one virtual storage with
  // one node. The argument case uses it too, so that the extra argument is the only thing wrong.
  const std::string valid =
      "socket_path = \"/tmp/k.sock\"\n[[virtual_storage]]\nname = \"vs\"\n"
      "[[virtual_storage.node]]\nstorage = \"s1\"\naddress = \"unix:/tmp/s1.sock\"\n";
  const std::vector<Case> cases = {
      {"empty input", {}, "", 2,
       R"(\{
  "errors": \[
    \{
      "message": "none of \\"socket_path\\", \\"listen_addr\\" or \\"tls_listen_addr\\" is set"
    \},
.*
  \]
\}
)",
       ""},
      {"syntax error at line 3 column 7", {}, "a = 1\nb = 2\nc = 3 4\n", 2,
       R"(\{
  "errors": \[
    \{
      "message": "line 3 column 7: toml: [^"]+"
    \}
  \]
\}
)",
       ""},
      {"valid", {"--config", "/nonexistent.toml"}, valid, 0, "", ""},
      {"argument", {"x"}, valid, 1, "", "invalid argument(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    std::vector<std::string> rest = c.args;
    // --config belongs in front of the subcommand names and other arguments behind them. So
    // {"--config", F} runs as "--config F configuration validate", and {"x"} as "configuration
    // validate x".
    if (!rest.empty() && rest[0] == "--config") {
      args = {rest[0], rest[1]};
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    args.push_back("configuration");
    args.push_back("validate");
    args.insert(args.end(), rest.begin(), rest.end());
    Outcome o = Kestrane(args, c.input);
    EXPECT_EQ(o.status, c.status);
    // Only this case prints help. It is compared as plain text, since help text isn't written as a
    // regular expression and its brackets or dots could be taken as operators.
    if (c.name == "argument") {
      EXPECT_EQ(o.out, Help({"configuration", "validate"}));
    } else {
      EXPECT_THAT(o.out, MatchesRegex(c.out));
    }
    EXPECT_EQ(o.err, c.err);
  }
}

// No printed error carries a secret of the configuration, also where the
// TOML reader or libpq quote what failed.
TEST(KestraneSecretsTest, NeverPrinted) {
  testhelper::TempDir dir;
  // A value that wouldn't turn up in the output by chance, so a hit means that it came from the
  // configuration.
  const std::string secret = "pw-7f3a9c";
  struct Case {
    std::string name;
    std::string toml;
    std::vector<std::string> subcommand;
  };
  // The first two inputs are broken TOML, so the failure comes while the secret itself is being
  // read. The third is well formed and uses the secret as part of the host name too; names under
  // .invalid don't resolve, so the connection fails with an error about that host.
  const std::vector<Case> cases = {
      {"bare value the reader refuses", "[database]\npassword = " + secret + "\n", {"sql-ping"}},
      {"unterminated string", "[auth]\ntoken = \"" + secret + "\n", {"check"}},
      {"quoted by libpq",
       Sprintf("socket_path = \"/tmp/k.sock\"\n[database]\nhost = \"%s.invalid\"\npassword = %q\n"
               "[[virtual_storage]]\nname = \"vs\"\n[[virtual_storage.node]]\nstorage = \"s1\"\n"
               "address = \"unix:/tmp/s1.sock\"\n",
               secret, secret),
       {"sql-ping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.Write("config.toml", c.toml);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.subcommand.begin(), c.subcommand.end());
    Outcome o = Kestrane(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, Not(HasSubstr(secret)));
    EXPECT_THAT(o.out, Not(HasSubstr(secret)));
    // Without some error text, the two checks above would hold for a program that printed nothing.
    EXPECT_FALSE(o.err.empty());
    // The same input goes through validate as well, since its report takes another path to the
    // output. Both streams are joined, and the status isn't checked here.
    Outcome v = Kestrane({"configuration", "validate"}, c.toml);
    EXPECT_THAT(v.out + v.err, Not(HasSubstr(secret)));
  }
}

// The IDs of the last n migrations, newest first, which is the order the dry run lists them in.
// For a list a, b, c and n = 2 the result is c, b. n must not exceed the length of the list, or
// the unsigned index would wrap.
std::vector<std::string> LastMigrationIDs(size_t n) {
  const auto& all = k::migrations::All();
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(all[all.size() - 1 - i].Id);
  return ids;
}

// Takes one database through a whole cycle: migrate, roll back two, add a foreign row, show the
// status, migrate again and ping. Each step counts on the state left by the one before, so they
// can't be reordered freely.
TEST(KestraneSQLTest, MigrateDownStatusAndPing) {
  testhelper::TempDir dir;
  // Left without migrations so that the first run has the whole list to apply and its count can be
  // compared with the size of the list.
  k::kestranetest::Database database(/*migrated=*/false);
  const std::string config = WriteConfig(dir, database.Config(), {OneNode()});
  const size_t count = k::migrations::All().size();

  Outcome up = Kestrane({"--config", config, "sql-migrate"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_THAT(up.out, StartsWith(Sprintf("kestrane sql-migrate: migrations to apply: %d\n\n", count)));
  EXPECT_THAT(up.out, HasSubstr(Sprintf("\nkestrane sql-migrate: OK (applied %d migrations)\n", count)));
  const std::string first = k::migrations::All().front().Id;
  // MatchesRegex has to match the whole text, so the pattern is padded at both ends. Times and
  // durations differ from run to run and are matched by shape only.
  EXPECT_THAT(up.out, MatchesRegex(Sprintf("(.|\n)*=  [0-9-]{10}T[0-9:]{8} %s: migrating\n"
                                           "== [0-9-]{10}T[0-9:]{8} %s: applied \\([0-9.]+(µs|ms|ns|s)\\)\n(.|\n)*",
                                           first, first)));
  // The second run gets an empty plan and returns before it prints any count.
  EXPECT_EQ(Kestrane({"--config", config, "sql-migrate"}).out, "kestrane sql-migrate: all migrations are up\n");

  const std::vector<std::string> last = LastMigrationIDs(2);
  // Without -f nothing may be rolled back. The run with -f that follows would otherwise undo two
  // older migrations, and the status check on the last ID would no longer tell the two apart from
  // this step.
  Outcome dry = Kestrane({"--config", config, "sql-migrate-down", "2"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, Sprintf("DRY RUN -- would roll back:\n\n- %s\n- %s\n\nTo apply these migrations run with -f\n",
                             last[0], last[1]));
  Outcome down = Kestrane({"--config", config, "sql-migrate-down", "-f", "2"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "OK (applied 2 \"down\" migrations)\n");

  auto db = database.Open();
  // Records a migration as applied that the program doesn't know. Its ID begins with nines so that
  // it sorts after the others, which the pattern for the end of the status table relies on.
  ASSERT_TRUE(db->ExecContext(Context::Background(),
                              "INSERT INTO schema_migrations (id, applied_at) VALUES ('99999999999999_from_elsewhere', now())"));
  Outcome status = Kestrane({"--config", config, "sql-migrate-status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("+-"));
  EXPECT_THAT(status.out, HasSubstr("| MIGRATION "));
  EXPECT_THAT(status.out, MatchesRegex(Sprintf("(.|\n)*\\| %s +\\| [0-9-]{10} [0-9:.]+ \\+0000 UTC +\\|\n(.|\n)*", first)));
  // A migration that was rolled back is still listed, with "no" in place of a time.
  EXPECT_THAT(status.out, MatchesRegex(Sprintf("(.|\n)*\\| %s +\\| no +\\|\n(.|\n)*", last[0])));
  EXPECT_THAT(status.out, MatchesRegex("(.|\n)*\\| 99999999999999_from_elsewhere +\\| unknown migration +\\|\n"
                                       "\\+-+\\+-+\\+\n"));

  // Unknown rows are ignored by default, so refusing them has to be asked for. The failure comes
  // while planning, before anything is applied, and so the tolerant run below still finds both
  // migrations to do.
  Outcome strict = Kestrane({"--config", config, "sql-migrate", "--ignore-unknown=false"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err,
            "kestrane sql-migrate: plan migrations: Unable to create migration plan because of "
            "99999999999999_from_elsewhere: unknown migration in database\n");
  Outcome tolerant = Kestrane({"--config", config, "sql-migrate"});
  EXPECT_EQ(tolerant.status, 0) << tolerant.err;
  EXPECT_THAT(tolerant.out, HasSubstr("kestrane sql-migrate: OK (applied 2 migrations)\n"));

  Outcome ping = Kestrane({"--config", config, "sql-ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "kestrane sql-ping: OK\n");
}

// The report in quiet mode: one line per check.
std::string QuietReport(const std::vector<std::string>& results, const std::string& summary) {
  // In the order the report prints them. results needs one entry for each name, as it is indexed
  // without a check on its size.
  const std::vector<std::string> names = {"kestrane migrations", "ostrel node connectivity & disk access",
                                          "database read/write", "unavailable repositories"};
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += Sprintf("Checking %s...%s\n", names[i], results[i]);
  return out + "\n" + summary;
}

// Takes one set of nodes and one database through three states: all well, a warning only, and a
// fatal failure next to that warning. The status stays 0 until a fatal check fails.
TEST(KestraneCheckTest, Reports) {
  testhelper::TempDir dir;
  k::kestranetest::OstrelNodes nodes({.count = 3, .token = "node-secret"});
  k::kestranetest::Database database;
  const std::string config = WriteConfig(dir, database.Config(), {nodes.VirtualStorage("vs")});

  Outcome quiet = Kestrane({"--config", config, "check", "-q"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, QuietReport({"Passed", "Passed", "Passed", "Passed"}, "All checks passed.\n"));

  Outcome verbose = Kestrane({"--config", config, "check"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_THAT(verbose.out,
              StartsWith("Checking kestrane migrations - confirms whether or not all kestrane migrations have run "
                         "[fatal]\nPassed\nChecking ostrel node connectivity & disk access - "));
  EXPECT_THAT(verbose.out, HasSubstr("]: SUCCESS: node configuration is consistent!\n"));
  EXPECT_THAT(verbose.out, HasSubstr("[fatal]\nsuccessfully read from database\nsuccessfully wrote to database\n"
                                     "Passed\nChecking unavailable repositories - lists repositories that are missing "
                                     "a valid primary, hence rendering them unavailable [warning]\n"
                                     "All repositories are available.\nPassed\n\nAll checks passed.\n"));

  // A repository without any replica has no valid primary: a warning.
  auto db = database.Open();
  ASSERT_TRUE(db->ExecContext(Context::Background(),
                              "INSERT INTO repositories (virtual_storage, relative_path, replica_path) "
                              "VALUES ('vs', 'a.git', 'a.git')"));
  Outcome warned = Kestrane({"--config", config, "check", "-q"});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.out, QuietReport({"Passed", "Passed", "Passed", "Failed (warning) error: repositories unavailable"},
                                    "1 check(s) failed, but none are fatal.\n"));
  // Without -q the same warning is preceded by the details, here the count for each virtual
  // storage.
  EXPECT_THAT(Kestrane({"--config", config, "check"}).out,
              HasSubstr("virtual-storage \"vs\" has 1 repository that is unavailable.\nFailed (warning) error: "
                        "repositories unavailable\n"));

  // Rolling back one migration gives the "1 migrations" of the fatal message. The repository added
  // above is still there, so its warning remains and the summary counts 2 failures.
  ASSERT_EQ(Kestrane({"--config", config, "sql-migrate-down", "-f", "1"}).status, 0);
  Outcome pending = Kestrane({"--config", config, "check", "-q"});
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.out, QuietReport({"Failed (fatal) error: 1 migrations have not been run", "Passed", "Passed",
                                      "Failed (warning) error: repositories unavailable"},
                                     "2 check(s) failed, at least one was fatal.\n"));
  EXPECT_EQ(pending.err, "checks failed\n");
}

// Uses a cluster of its own, because the server is stopped in the middle of the test. It shows
// that one failing check doesn't keep the later ones from running.
TEST(KestraneCheckTest, DatabaseStopped) {
  testhelper::TempDir dir;
  k::kestranetest::OstrelNodes nodes({.count = 1});
  auto cluster = k::kestranetest::StartCluster();
  k::config::DB db;
  {
    k::kestranetest::Database database(true, cluster.get());
    db = database.Config();
    const std::string config = WriteConfig(dir, db, {nodes.VirtualStorage("vs")});
    ASSERT_FALSE(cluster->StopServer());
    Outcome o = Kestrane({"--config", config, "check", "-q"});
    EXPECT_EQ(o.status, 1);
    // libpq's text goes on over further lines, each starting with a tab.
    const std::string failure = "[^\n]+(\n\t[^\n]+)*\n";
    // Three checks need the database and fail. The node check talks to the nodes directly and
    // passes, so the summary says 3 of the four.
    EXPECT_THAT(o.out, MatchesRegex("Checking kestrane migrations...Failed \\(fatal\\) error: " + failure +
                                    "Checking ostrel node connectivity & disk access...Passed\n"
                                    "Checking database read/write...Failed \\(fatal\\) error: error opening database "
                                    "connection: " + failure +
                                    "Checking unavailable repositories...Failed \\(warning\\) error: error opening "
                                    "database connection: " + failure +
                                    "\n3 check\\(s\\) failed, at least one was fatal.\n"));
    EXPECT_EQ(o.err, "checks failed\n");
    // Started again before the block ends, so that the Database object goes out of scope while its
    // server is running.
    ASSERT_FALSE(cluster->StartServer());
  }
}

// The token goes on every call when given, and nothing when not.
TEST(KestraneDialTest, TokenOnlyWhenGiven) {
  k::kestranetest::OstrelNodes nodes({.count = 1, .token = "node-secret"});
  const k::config::Node node = nodes.VirtualStorage("vs").nodes.front();
  // The empty string stands for no token. Dial has to succeed for both values, since a refusal
  // shows only once a call is made.
  for (const std::string& token : {std::string("node-secret"), std::string()}) {
    SCOPED_TRACE(token);
    auto conn = cli::Dial(Context::Background(), node.address, token, defaultDialTimeout);
    ASSERT_TRUE(conn) << conn.error().Message();
    RepositoryExistsRequest req;
    req.mutable_repository()->set_storage_name(node.storage);
    req.mutable_repository()->set_relative_path("none.git");
    // Limits the call to 30 seconds, so a node that doesn't answer fails the test instead of
    // hanging it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
    auto resp = RepositoryServiceClient(*conn).RepositoryExists(ctx, req);
    if (token.empty()) {
      ASSERT_FALSE(resp);
      // Either code counts as a refusal; other errors, such as a lost connection, don't.
      const auto code = status::Code(resp.error());
      EXPECT_TRUE(code == codes::Unauthenticated || code == codes::PermissionDenied) << resp.error().Message();
    } else {
      ASSERT_TRUE(resp) << resp.error().Message();
      // The repository doesn't exist, but getting an answer at all proves that the token was
      // accepted.
      EXPECT_FALSE(resp->exists());
    }
  }
}

}  // namespace
}  // namespace ostrel::cli::kestrane
