/*
 * Tests how the router configuration is read, validated and viewed. Parse sends a text through
 * FromReader, so tests built on it cover decoding, the configuration program and the derived
 * defaults, but no validation. Valid builds a record directly in code, and the validation table
 * changes one aspect of it per case and compares the messages of both validations.
 * ConfigCommandTest writes shell scripts into a temporary directory and has them run as
 * config_command, so its tests need a working /bin/sh.
 */
#include "internal/kestrane/config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/testhelper/fs.h"

namespace ostrel::kestrane::config {
namespace {

// Goes through the whole of FromReader, so a config_command in the text is really run.
Result<Config> Parse(const std::string& text) {
  std::istringstream in(text);
  return FromReader(in);
}

// A configuration that both validations accept.
Config Valid() {
  // Built without FromReader, so the derived defaults are missing: graceful_stop_timeout and the
  // failover intervals are zero, which both validations accept. The table below relies on there
  // being exactly two nodes: it edits nodes[1] and expects a replication factor of 3 to be too
  // high.
  Config cfg;
  cfg.socket_path = "/tmp/kestrane.socket";
  cfg.virtual_storages = {{.name = "default",
                           .nodes = {{.storage = "s1", .address = "unix:/tmp/s1"},
                                     {.storage = "s2", .address = "unix:/tmp/s2"}}}};
  return cfg;
}

// An empty document is no error to the reader; that the result is unusable comes out in the
// validations at the end.
TEST(ConfigTest, EmptyDocumentGivesTheDefaults) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();

  // The member defaults plus the four derived ones, set by hand. Comparing whole records also
  // catches a default that changes in a field not named here.
  Config want;
  want.graceful_stop_timeout = kMinute;
  want.failover.bootstrap_interval = kSecond;
  want.failover.monitor_interval = 3 * kSecond;
  want.failover.health_check_timeout = kSecond;
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->background_verification.verification_interval, 168 * kHour);
  EXPECT_EQ(cfg->reconciliation, DefaultReconciliationConfig());
  EXPECT_EQ(cfg->yamux, DefaultYamuxConfig());
  EXPECT_EQ(cfg->yamux.maximum_stream_window_size_bytes, 262144u);
  EXPECT_EQ(cfg->logging.Format, "text");
  EXPECT_EQ(cfg->tls.min_version.ProtocolVersion(), 771);
  EXPECT_EQ(cfg->prometheus.scrape_timeout, 10 * kSecond);

  // Both the listener and the virtual storages are missing. Validate returns the listener error
  // alone, as it tests that first, while ValidateV2 lists both, one on each line.
  EXPECT_EQ(cfg->Validate(), errNoListener);
  EXPECT_EQ(cfg->ValidateV2().Message(),
            "none of \"socket_path\", \"listen_addr\" or \"tls_listen_addr\" is set\nvirtual_storage: not set");
}

// Gives a value other than the default to settings in many sections and checks that it arrives.
// The unknown key must not make decoding fail.
TEST(ConfigTest, DecodesEverySection) {
  auto cfg = Parse(R"(
listen_addr = "127.0.0.1:2305"
memory_queue_enabled = true
graceful_stop_timeout = "30s"
i_understand_my_election_strategy_is_unsupported_and_will_be_removed_without_warning = true
unknown_key = "ignored"

[reconciliation]
scheduling_interval = "1m"
histogram_buckets = [1.0, 2.0]

[replication]
batch_size = 3
parallel_storage_processing_workers = 2

[prometheus]
grpc_latency_buckets = [0.5]

[database]
host = "/run/pg"
port = 5433
password = "secret"
host_no_proxy = "db.internal"
port_no_proxy = 6432
[database.session_pooled]
dbname = "direct"

[failover]
enabled = false
election_strategy = "sql"
read_error_threshold_count = 4

[[virtual_storage]]
name = "vs"
default_replication_factor = 1
[[virtual_storage.node]]
storage = "a"
address = "tcp://a:1"
token = "ta"
[[virtual_storage.node]]
storage = "b"
address = "tcp://b:1"

[yamux]
accept_backlog = 7
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->listen_addr, "127.0.0.1:2305");
  // This key and the next boolean start as false, so true can only come from the document.
  EXPECT_TRUE(cfg->memory_queue_enabled);
  EXPECT_TRUE(cfg->allow_legacy_electors);
  EXPECT_EQ(cfg->graceful_stop_timeout, 30 * kSecond);
  // The list from the file replaces the eleven default buckets; it is not appended to them.
  EXPECT_EQ(cfg->reconciliation.histogram_buckets, (std::vector<double>{1, 2}));
  EXPECT_EQ(cfg->replication.parallel_storage_processing_workers, 2u);
  EXPECT_EQ(cfg->prometheus.grpc_latency_buckets, std::vector<double>{0.5});
  EXPECT_EQ(cfg->db.host, "/run/pg");
  EXPECT_EQ(cfg->db.port, 5433);
  // A nested table: session_pooled is a DBConnection inside DB, with its own dbname beside the
  // main one.
  EXPECT_EQ(cfg->db.session_pooled.dbname, "direct");
  EXPECT_EQ(cfg->db.port_no_proxy, 6432);
  EXPECT_EQ(cfg->failover.read_error_threshold_count, 4u);
  // Failover off: the intervals stay unset.
  EXPECT_EQ(cfg->failover.bootstrap_interval, Duration(0));
  EXPECT_EQ(cfg->failover.health_check_timeout, Duration(0));
  EXPECT_EQ(cfg->yamux.accept_backlog, 7u);
  // The yamux section is present but does not name this key, so the default has to survive next to
  // the changed accept_backlog.
  EXPECT_EQ(cfg->yamux.maximum_stream_window_size_bytes, 262144u);
  EXPECT_EQ(cfg->VirtualStorageNames(), std::vector<std::string>{"vs"});
  // Storages keep the order of the document, here "a" before "b".
  EXPECT_EQ(cfg->StorageNames(), (std::map<std::string, std::vector<std::string>>{{"vs", {"a", "b"}}}));
  EXPECT_EQ(cfg->DefaultReplicationFactors(), (std::map<std::string, int64_t>{{"vs", 1}}));
  EXPECT_EQ(cfg->virtual_storages[0].nodes[0].token, "ta");
}

// The four texts fail for different reasons: a key without a value, a count of 4294967296, which
// is one more than a uint32_t can hold, a duration that is not one, and a negative number for an
// unsigned field.
TEST(ConfigTest, DecodingErrorsAreTheReadersOwn) {
  for (const std::string text : {"listen_addr = ", "[failover]\nwrite_error_threshold_count = 4294967296",
                                 "[failover]\nerror_threshold_window = \"ten\"", "[replication]\nbatch_size = -1"}) {
    auto cfg = Parse(text);
    ASSERT_FALSE(cfg.has_value()) << text;
    // The decoder's error type must still be reachable, as FromReader promises to return that
    // error unchanged.
    EXPECT_NE(As<::ostrel::config::TomlDecodeError>(cfg.error()), nullptr) << cfg.error().Message();
  }
}

TEST(ConfigTest, Validation) {
  // Lambdas that use this capture it by reference, which is sound because they are called in the
  // loop of this same function.
  const Duration minus_one = Duration(0) - kSecond;
  // One change to the valid configuration and the message each validation must give. Many cases
  // fill just one of the two, which pins down where the validations differ.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string validate;    // "" when Validate accepts
    std::string validateV2;  // "" when ValidateV2 accepts
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, "", ""},
      {"unknown election strategy with failover off",
       [](Config& c) {
         // Validate looks at the strategy even with failover off; ValidateV2 leaves the section
         // alone. The next case has failover on, and there both complain.
         c.failover.enabled = false;
         c.failover.election_strategy = "foo";
       },
       "invalid election strategy: \"foo\"", ""},
      {"unknown election strategy", [](Config& c) { c.failover.election_strategy = "foo"; },
       "invalid election strategy: \"foo\"", "failover.election_strategy: not supported: \"foo\""},
      {"no listener", [](Config& c) { c.socket_path.clear(); }, "no listen address or socket path configured",
       "none of \"socket_path\", \"listen_addr\" or \"tls_listen_addr\" is set"},
      {"no virtual storage", [](Config& c) { c.virtual_storages.clear(); }, "no virtual storages configured",
       "virtual_storage: not set"},
      {"zero batch size", [](Config& c) { c.replication.batch_size = 0; },
       "replication batch size was 0 but must be >=1",
       "replication.batch_size: not in range: 0 is not greater than or equal to 1"},
      {"no replication worker", [](Config& c) { c.replication.parallel_storage_processing_workers = 0; },
       "replication parallel storage processing workers was 0 but must be >=1",
       "replication.parallel_storage_processing_workers: not in range: 0 is not greater than or equal to 1"},
      {"unnamed virtual storage", [](Config& c) { c.virtual_storages[0].name = ""; },
       "virtual storages must have a name", "virtual_storage.[0].name: blank or empty"},
      {"blank virtual storage name is a name to the start-up check", [](Config& c) { c.virtual_storages[0].name = " "; },
       "", "virtual_storage.[0].name: blank or empty"},
      {"no nodes", [](Config& c) { c.virtual_storages[0].nodes.clear(); },
       "virtual storage \"default\": no primary ostrel backends configured", "virtual_storage.[0].node: not set"},
      {"duplicate virtual storage", [](Config& c) { c.virtual_storages.push_back(c.virtual_storages[0]); },
       "virtual storage \"default\": virtual storages must have unique names", ""},
      {"node without storage", [](Config& c) { c.virtual_storages[0].nodes[1].storage = ""; },
       "virtual storage \"default\": all ostrel nodes must have a storage",
       "virtual_storage.[0].node.[1].storage: blank or empty"},
      {"blank address", [](Config& c) { c.virtual_storages[0].nodes[1].address = "  "; }, "",
       "virtual_storage.[0].node.[1].address: blank or empty"},
      {"duplicate storage", [](Config& c) { c.virtual_storages[0].nodes[1].storage = "s1"; },
       "virtual storage \"default\": internal ostrel storages are not unique", ""},
      {"same storage in two virtual storages",
       [](Config& c) {
         // Copies the first virtual storage with its nodes, so "s1" and "s2" occur in both. The
         // rename then keeps the check for unique names from failing first, and what is left is
         // accepted.
         c.virtual_storages.push_back(c.virtual_storages[0]);
         c.virtual_storages[1].name = "other";
       },
       "", ""},
      {"replication factor above the node count", [](Config& c) { c.virtual_storages[0].default_replication_factor = 3; },
       "virtual storage \"default\" has a default replication factor (3) which is higher than the number of "
       "storages (2)",
       ""},
      {"cleanup check interval", [](Config& c) { c.repositories_cleanup.check_interval = kSecond; },
       "repositories_cleanup.check_interval is less then 1m0s, which could lead to a database performance problem",
       "repositories_cleanup.check_interval: not in range: 1s is not greater than or equal to 1m0s"},
      {"cleanup run interval", [](Config& c) { c.repositories_cleanup.run_interval = kSecond; },
       "repositories_cleanup.run_interval is less then 1m0s, which could lead to a database performance problem",
       "repositories_cleanup.run_interval: not in range: 1s is not greater than or equal to 1m0s"},
      {"cleanup off",
       [](Config& c) {
         // A check interval and a batch size of zero would be refused with the cleaner on. With
         // run_interval at zero neither validation looks at them.
         c.repositories_cleanup = {.check_interval = Duration(0), .run_interval = Duration(0),
                                   .repositories_in_batch = 0};
       },
       "", ""},
      {"negative cleanup run interval", [&](Config& c) { c.repositories_cleanup.run_interval = minus_one; }, "",
       "repositories_cleanup.run_interval: not in range: -1s is not greater than or equal to 1m0s"},
      {"yamux window", [](Config& c) { c.yamux.maximum_stream_window_size_bytes = 1024; },
       "yamux.maximum_stream_window_size_bytes must be at least 262144 but it was 1024",
       "yamux.maximum_stream_window_size_bytes: not in range: 1024 is not greater than or equal to 262144"},
      {"yamux backlog", [](Config& c) { c.yamux.accept_backlog = 0; }, "yamux.accept_backlog must be at least 1 but it was 0",
       "yamux.accept_backlog: not in range: 0 is not greater than or equal to 1"},
      {"token and token file", [](Config& c) { c.auth = {.token = "t", .token_file = "/f"}; },
       "token.token_file: token and token_file are mutually exclusive",
       "auth.token.token_file: token and token_file are mutually exclusive"},
      {"negative verification interval", [&](Config& c) { c.background_verification.verification_interval = minus_one; },
       "", "background_verification.verification_interval: not in range: -1s is not greater than or equal to 0s"},
      {"reconciliation buckets out of order", [](Config& c) { c.reconciliation.histogram_buckets = {1, 0.5}; }, "",
       "reconciliation.histogram_buckets: bad order"},
      {"reconciliation buckets with a NaN", [](Config& c) { c.reconciliation.histogram_buckets = {1, NAN}; }, "",
       "reconciliation.histogram_buckets: bad order"},
      {"reconciliation buckets unchecked when off",
       [](Config& c) {
         // The same buckets give "bad order" two cases earlier, where the interval still has its
         // default of 5 minutes.
         c.reconciliation.scheduling_interval = Duration(0);
         c.reconciliation.histogram_buckets = {1, 0.5};
       },
       "", ""},
      {"prometheus buckets out of order", [](Config& c) { c.prometheus.grpc_latency_buckets = {2, 1}; }, "",
       "prometheus.grpc_latency_buckets: bad order: expected asc: [2 1]"},
      {"threshold window without counts", [](Config& c) { c.failover.error_threshold_window = 10 * kSecond; }, "",
       "failover.write_error_threshold_count: not set\nfailover.read_error_threshold_count: not set"},
      {"threshold count without window", [](Config& c) { c.failover.read_error_threshold_count = 1; }, "",
       "failover.error_threshold_window: not set\nfailover.write_error_threshold_count: not set"},
      {"negative graceful stop", [&](Config& c) { c.graceful_stop_timeout = minus_one; }, "",
       "graceful_stop_timeout: not in range: -1s is not greater than or equal to 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that changes do not add up.
    Config cfg = Valid();
    c.change(cfg);
    // An Error converts to false when there is none, so an empty expected text means the
    // configuration is accepted. Calling Validate twice is harmless, as it is const and works on
    // the record alone.
    EXPECT_EQ(cfg.Validate() ? cfg.Validate().Message() : "", c.validate);
    const Error v2 = cfg.ValidateV2();
    EXPECT_EQ(v2 ? v2.Message() : "", c.validateV2);
    if (v2) {
      // Callers may rely on the list type, not just on the text, so the error must be a
      // ValidationErrors even when it holds a single problem.
      EXPECT_NE(As<cfgerror::ValidationErrors>(v2), nullptr);
    }
  }
}

// Covers NeedsSQL, ErrorThresholdsConfigured and the two text forms of a Node.
TEST(ConfigTest, DerivedViews) {
  struct Case {
    bool memory_queue;
    bool failover;
    std::string strategy;
    bool needs_sql;
  };
  // The first row shows that without the in-memory queue the database is needed even with failover
  // off and a local strategy. The last one shows that a strategy is ignored once failover is off.
  for (const Case& c : std::vector<Case>{{false, false, "local", true},
                                         {true, true, "per_repository", true},
                                         {true, true, "sql", true},
                                         {true, true, "local", false},
                                         {true, false, "per_repository", false}}) {
    Config cfg;
    cfg.memory_queue_enabled = c.memory_queue;
    cfg.failover.enabled = c.failover;
    cfg.failover.election_strategy = c.strategy;
    // Streams the inputs, since the rows have no names to tell them apart when one fails.
    EXPECT_EQ(cfg.NeedsSQL(), c.needs_sql) << c.memory_queue << c.failover << c.strategy;
  }

  struct Thresholds {
    Duration window;
    uint32_t write, read;
    std::string want;  // "true", "false" or the error
  };
  // The second row has both counts but no window, and the third a window but no counts. In the
  // third, two values are missing and the write count is named, because it is tested before the
  // read count.
  for (const Thresholds& t : std::vector<Thresholds>{{Duration(0), 0, 0, "false"},
                                                     {Duration(0), 1, 1, "threshold window not set"},
                                                     {10 * kSecond, 0, 0, "write error threshold not set"},
                                                     {10 * kSecond, 1, 0, "read error threshold not set"},
                                                     {10 * kSecond, 1, 1, "true"}}) {
    Failover f{.error_threshold_window = t.window, .write_error_threshold_count = t.write,
               .read_error_threshold_count = t.read};
    auto got = f.ErrorThresholdsConfigured();
    // The first test asks whether there is a value at all and *got whether it is true. Mixing them
    // up would turn a result of false into "true".
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().Message(), t.want);
  }

  // The quote in the storage name separates the two forms: MarshalJSON has to escape it, String
  // prints it as it is. The token must show up in neither.
  const Node node{.storage = "s\"1", .address = "tcp://h:1", .token = "secret"};
  EXPECT_EQ(node.MarshalJSON(), R"({"address":"tcp://h:1","storage":"s\"1"})");
  EXPECT_EQ(node.String(), "storage_name: s\"1, address: tcp://h:1");
}

// Fixture for configurations that run a program. GoogleTest builds a new fixture for each test, so
// no two tests share dir_ or the script in it.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // A configuration whose config_command is a shell script with body.
  Result<Config> WithCommand(const std::string& body, const std::string& rest = "") {
    // The first line names the shell and mode 0755 makes the file executable; the script is
    // started directly by its path, so it needs both.
    const std::string script = dir_.Write("command.sh", "#!/bin/sh\n" + body, 0755);
    // The top-level keys have to come before rest: rest may open a table such as [replication],
    // and in TOML a key after a table header belongs to that table.
    return Parse("config_command = \"" + script + "\"\nsocket_path = \"/from/file\"\n" + rest);
  }
  testhelper::TempDir dir_;
};

// The JSON overrides what it names and leaves the rest of the file's values. Its keys match
// without regard to case, as "Listen_Addr" and "ENABLED" show.
TEST_F(ConfigCommandTest, OverlaysTheDecodedFile) {
  // Quoting the heredoc's end word keeps the shell from expanding anything in the JSON.
  auto cfg = WithCommand(R"(cat <<'JSON'
{"Listen_Addr": "127.0.0.1:9999", "failover": {"ENABLED": false}, "tls": {"cert_path": "/c.pem"},
 "auth": {"token": "t"}, "config_command": "/bin/false"}
JSON
)",
                         "[replication]\nbatch_size = 5\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->listen_addr, "127.0.0.1:9999");
  // Set in the file and absent from the JSON, as is batch_size below, so both keep the file's
  // value.
  EXPECT_EQ(cfg->socket_path, "/from/file");
  EXPECT_EQ(cfg->replication.batch_size, 5u);
  EXPECT_FALSE(cfg->failover.enabled);
  // The interval is still zero because the JSON switched failover off before the derived defaults
  // were filled in. Filling them in earlier would have left 3s here.
  EXPECT_EQ(cfg->failover.monitor_interval, Duration(0));
  // The JSON name is cert_path, while the member is called certificate_path.
  EXPECT_EQ(cfg->tls.certificate_path, "/c.pem");
  EXPECT_EQ(cfg->auth.token, "t");
  // The command from the JSON is stored but not run: /bin/false exits with a failure, which would
  // have made the whole read fail.
  EXPECT_EQ(cfg->config_command, "/bin/false");
}

TEST_F(ConfigCommandTest, Failures) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The first script exits with 3, and its stderr is quoted in the message, line break included.
  // The second succeeds but prints nothing, and empty output is not a JSON document. The last two
  // put null where an object belongs in a list, which is refused with the path of the element.
  const std::vector<Case> cases = {
      {"echo 'bad things' >&2\nexit 3\n", "running config command: exit status 3, stderr: \"bad things\\n\""},
      {"exit 0\n", "unmarshalling generated config: "},
      {"echo '{\"virtual_storage\": [null]}'\n", "unmarshalling generated config: virtual_storage.[0]: expected object"},
      {"echo '{\"virtual_storage\": [{\"name\": \"v\", \"node\": [null]}]}'\n",
       "unmarshalling generated config: virtual_storage.[0].node.[0]: expected object"},
  };
  for (const Case& c : cases) {
    auto cfg = WithCommand(c.body);
    ASSERT_FALSE(cfg.has_value()) << c.body;
    // Compares just the first want.size() characters, so an expected text may leave out the
    // decoder's own wording.
    EXPECT_EQ(cfg.error().Message().substr(0, c.want.size()), c.want);
  }
  // A program that does not exist fails before there is an exit status. It gets the same prefix,
  // and the system's wording after it is left open.
  auto missing = Parse("config_command = \"" + dir_.Join("absent") + "\"");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("running config command: ")) << missing.error().Message();
}

// A null for the whole document is accepted and leaves the decoded file untouched, unlike the null
// list elements in the test above.
TEST_F(ConfigCommandTest, NullChangesNothing) {
  auto cfg = WithCommand("echo null\n", "[[virtual_storage]]\nname = \"v\"\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->socket_path, "/from/file");
  EXPECT_EQ(cfg->VirtualStorageNames(), std::vector<std::string>{"v"});
}

TEST(ConfigFileTest, ReadsTheFileAndTheTokenFile) {
  testhelper::TempDir dir;
  // The space and the line break around the secret are deliberate: GetToken has to return it
  // without them.
  const std::string token = dir.Write("token", " s3cret\n", 0600);
  auto cfg = FromFile(dir.Write("config.toml", "[auth]\ntoken_file = \"" + token + "\"\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->auth.GetToken(), "s3cret");

  // A missing configuration file is an error, not an empty configuration.
  EXPECT_FALSE(FromFile(dir.Join("absent.toml")).has_value());
  // This file decodes well, but the token file it names does not exist, so the read fails as a
  // whole instead of giving a configuration without a token.
  auto no_token = FromFile(dir.Write("other.toml", "[auth]\ntoken_file = \"" + dir.Join("absent") + "\"\n"));
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(no_token.error().Message().starts_with("reading token file: ")) << no_token.error().Message();
}

}  // namespace
}  // namespace ostrel::kestrane::config
