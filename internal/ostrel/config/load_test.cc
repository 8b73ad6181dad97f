/*
 * Checks how configuration text becomes a Cfg and what the resulting types answer. Text goes
 * through LoadText by way of MustLoad or LoadError, so a test sees either a finished Cfg or an
 * error message. The expectations pin down the stages: initial defaults sit beneath the file's
 * values, config_command may overlay JSON on them, then paths are cleaned and a token file is
 * read, while fill-in defaults replace values left at zero. Tests named CfgTest and TLSVersionTest
 * skip loading and build values by hand, so no defaults or cleaning apply there unless a test asks
 * for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/ostrel/config/command.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/testutil_test.h"

namespace ostrel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::LoadText;
using ::testing::Not;
using testing::TempDir;

// The text ends inside the [[storage]] table. Whatever is appended must therefore open with its
// own table header, and a top-level key has to be put in front, or it would be read as part of the
// storage entry.
constexpr const char* kMinimal = R"(
socket_path = "/run/ostrel.socket"
[[storage]]
name = "default"
path = "/srv/repositories"
)";

// Returns a value, so it has to use EXPECT rather than ASSERT, which needs a void function. After
// a failed load the test goes on with a default Cfg, whose lists are empty.
Cfg MustLoad(const std::string& text) {
  auto cfg = LoadText(text);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  return cfg ? *cfg : Cfg();
}

// A load that succeeds against expectation is recorded as a failure with its text and yields an
// empty message, so the caller's comparison with a real message fails as well.
std::string LoadError(const std::string& text) {
  auto cfg = LoadText(text);
  EXPECT_FALSE(cfg.has_value()) << text;
  return cfg ? "" : cfg.error().Message();
}

// Initial defaults are in place before the file is decoded, which lets a zero in the file win.
// Fill-in defaults, tested next, work the other way and treat a zero as not given. Moving a
// setting from one group to the other changes what an explicit zero means to users.
TEST(LoadTest, InitialDefaults) {
  const Cfg cfg = MustLoad(kMinimal);
  EXPECT_EQ(cfg.prometheus.scrape_timeout, 10 * kSecond);
  EXPECT_THAT(cfg.prometheus.grpc_latency_buckets,
              ElementsAre(0.001, 0.005, 0.025, 0.1, 0.5, 1, 10, 30, 60, 300, 1500));
  // 0x0303 is the protocol number of TLS 1.2, so a file that says nothing about min_version gets
  // that version and not the empty TLSVersion.
  EXPECT_EQ(cfg.tls.min_version.ProtocolVersion(), 0x0303);
  EXPECT_EQ(cfg.pack_objects_limiting.max_concurrency, 200);
  EXPECT_TRUE(cfg.pack_objects_cache.backpressure);
  // The two caches differ in their initial values: the pack-objects cache starts with backpressure
  // and one occurrence, the archive cache with neither.
  EXPECT_EQ(cfg.pack_objects_cache.min_occurrences, 1);
  EXPECT_FALSE(cfg.archive_cache.backpressure);
  EXPECT_EQ(cfg.archive_cache.min_occurrences, 0);
  // Stops the test before storage[0] is read, since a failed load leaves the list empty.
  ASSERT_EQ(cfg.storage.size(), 1u);
  EXPECT_EQ(cfg.storage[0], (Storage{.name = "default", .path = "/srv/repositories"}));

  // Any value the file gives replaces an initial default, zero included.
  const Cfg zeroed = MustLoad(std::string(kMinimal) + R"(
[prometheus]
scrape_timeout = "0s"
grpc_latency_buckets = []
[tls]
min_version = "TLS 1.3"
[pack_objects_cache]
backpressure = false
min_occurrences = 0
[pack_objects_limiting]
max_concurrency = 0
)");
  EXPECT_EQ(zeroed.prometheus.scrape_timeout, Duration(0));
  // An empty list counts as given: the eleven default buckets are dropped, not restored.
  EXPECT_TRUE(zeroed.prometheus.grpc_latency_buckets.empty());
  EXPECT_EQ(zeroed.tls.min_version, kTLS13);
  EXPECT_FALSE(zeroed.pack_objects_cache.backpressure);
  EXPECT_EQ(zeroed.pack_objects_cache.min_occurrences, 0);
  EXPECT_EQ(zeroed.pack_objects_limiting.max_concurrency, 0);
}

// Each case pairs a TOML text with a check of the loaded Cfg. The last one shows that cleaning
// applies to a storage's path and not to its name: "/srv//git/old/../repos/" becomes
// "/srv/git/repos", while "a/../b" stays as written.
TEST(LoadTest, FillInDefaults) {
  const struct {
    const char* name;
    std::string toml;
    std::function<void(const Cfg&)> check;
  } cases[] = {
      {"minimal", kMinimal,
       [](const Cfg& c) {
         EXPECT_EQ(c.graceful_restart_timeout, kMinute);
         EXPECT_EQ(c.hooks.post_receive_wait_timeout, kMinute);
         EXPECT_EQ(c.internal_clients, (std::vector<std::string>{"wendex-fenwick", "wendex-quorle"}));
         // Without a [tarnlink] dir the secret file is a bare relative name and the hooks
         // directory below stays empty. Both are derived from that directory once it is given, as
         // a later case checks.
         EXPECT_EQ(c.wendex.secret_file, ".tarnlink_secret");
         EXPECT_EQ(c.hooks.custom_hooks_dir, "");
         EXPECT_EQ(c.cgroups.mountpoint, "/sys/fs/cgroup");
         EXPECT_EQ(c.cgroups.hierarchy_root, "ostrel");
         EXPECT_EQ(c.cgroups.repositories.max_cgroups_per_repo, 0u);
         EXPECT_EQ(c.backup.wal_backup_worker_count, 1u);
         EXPECT_EQ(c.timeout.upload_pack_negotiation, 10 * kMinute);
         EXPECT_EQ(c.timeout.upload_archive_negotiation, kMinute);
         EXPECT_EQ(c.logging.Format, "text");
         EXPECT_EQ(c.logging.Level, "info");
         EXPECT_EQ(c.transactions.max_inactive_partitions, 100u);
         EXPECT_EQ(c.pack_objects_limiting.max_queue_size, 200);
         // Name and dir are filled in only for an enabled cache, so both are still empty here.
         EXPECT_EQ(c.pack_objects_cache.Name, "");
         EXPECT_EQ(c.pack_objects_cache.dir, "");
         // A resource that isn't enabled keeps its zero thresholds, so it equals a default-built
         // config.
         EXPECT_EQ(c.adaptive_limiting.psi_pressure.memory, PSIResourceConfig{});
       }},
      {"explicit zeros take fill-in defaults too",
       std::string(kMinimal) + "graceful_restart_timeout = \"0s\"\n[hooks]\npost_receive_wait_timeout = \"0s\"\n"
                               "[timeout]\nupload_pack_negotiation = \"0s\"\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.graceful_restart_timeout, kMinute);
         EXPECT_EQ(c.hooks.post_receive_wait_timeout, kMinute);
         EXPECT_EQ(c.timeout.upload_pack_negotiation, 10 * kMinute);
       }},
      {"internal clients given", std::string("internal_clients = [\"x\"]\n") + kMinimal,
       [](const Cfg& c) { EXPECT_EQ(c.internal_clients, std::vector<std::string>{"x"}); }},
      {"internal clients given empty", std::string("internal_clients = []\n") + kMinimal,
       [](const Cfg& c) { EXPECT_EQ(c.internal_clients, std::vector<std::string>{}); }},
      {"daily maintenance absent", std::string(kMinimal) + "[[storage]]\nname = \"b\"\npath = \"/srv/b\"\n",
       [](const Cfg& c) {
         // With no section at all, a whole default job is put in: ten minutes from hour 12 over
         // the storages in file order, here "default" and "b".
         EXPECT_EQ(c.daily_maintenance, (DailyJob{.start_hour = 12,
                                                  .duration = 10 * kMinute,
                                                  .storages = std::vector<std::string>{"default", "b"}}));
         EXPECT_FALSE(c.daily_maintenance.IsDisabled());
       }},
      {"daily maintenance only disabled", std::string(kMinimal) + "[daily_maintenance]\ndisabled = true\n",
       [](const Cfg& c) {
         // One field that differs from zero is enough to keep the default job out, so start hour,
         // duration and storages stay unset. In the next case a section holding only zeros looks
         // the same as an absent one and gets hour 12.
         EXPECT_EQ(c.daily_maintenance, (DailyJob{.disabled = true}));
         EXPECT_TRUE(c.daily_maintenance.IsDisabled());
       }},
      {"daily maintenance explicit zeros",
       std::string(kMinimal) + "[daily_maintenance]\nstart_hour = 0\nduration = \"0s\"\n",
       [](const Cfg& c) { EXPECT_EQ(c.daily_maintenance.start_hour, 12u); }},
      {"daily maintenance empty storage list", std::string(kMinimal) + "[daily_maintenance]\nstorages = []\n",
       [](const Cfg& c) {
         // A list given as empty differs from no list. The section therefore isn't taken as
         // absent, no default job replaces it, and having no storage to work on makes the job
         // disabled.
         EXPECT_EQ(c.daily_maintenance, (DailyJob{.storages = std::vector<std::string>{}}));
         EXPECT_TRUE(c.daily_maintenance.IsDisabled());
       }},
      {"pack-objects cache without storage", "[pack_objects_cache]\nenabled = true\n",
       [](const Cfg& c) {
         // The cache directory is placed under the first storage, so without one it stays empty
         // although the cache is enabled. Name and max_age don't depend on a storage and are still
         // filled in.
         EXPECT_EQ(c.pack_objects_cache.dir, "");
         EXPECT_EQ(c.pack_objects_cache.Name, "pack_objects");
         EXPECT_EQ(c.pack_objects_cache.max_age, 5 * kMinute);
       }},
      {"caches under the first storage",
       std::string(kMinimal) +
           "[pack_objects_cache]\nenabled = true\n[archive_cache]\nenabled = true\nmax_age = \"1h\"\n",
       [](const Cfg& c) {
         // Built from the first storage's path, "/srv/repositories", followed by "/+ostrel/" and a
         // directory of its own for each cache, so that the two don't mix their files.
         EXPECT_EQ(c.pack_objects_cache.dir, "/srv/repositories/+ostrel/PackObjectsCache");
         EXPECT_EQ(c.archive_cache.dir, "/srv/repositories/+ostrel/ArchiveCache");
         EXPECT_EQ(c.archive_cache.Name, "archive");
         EXPECT_EQ(c.archive_cache.max_age, kHour);
       }},
      {"queue length stands in", "[pack_objects_limiting]\nmax_queue_length = 50\n",
       [](const Cfg& c) {
         // The older max_queue_length is carried over when max_queue_size isn't given, in place of
         // the usual 200. The next case shows a negative length of -1 ending as 0, neither kept as
         // it is nor replaced by 200.
         EXPECT_EQ(c.pack_objects_limiting.max_queue_size, 50);
         EXPECT_EQ(c.pack_objects_limiting.QueueMax(), 50);
       }},
      {"negative queue length", "[pack_objects_limiting]\nmax_queue_length = -1\n",
       [](const Cfg& c) { EXPECT_EQ(c.pack_objects_limiting.max_queue_size, 0); }},
      {"concurrency entries",
       "[[concurrency]]\nrpc = \"/ostrel.RepositoryService/GarbageCollect\"\nmax_per_repo = 1\n"
       "[concurrency.global]\nmax_concurrency = 3\n[concurrency.unauthenticated]\nmax_concurrency = 2\n",
       [](const Cfg& c) {
         // An ASSERT in a lambda leaves only that lambda, so a failure here doesn't keep the
         // remaining cases from running.
         ASSERT_EQ(c.concurrency.size(), 1u);
         EXPECT_EQ(c.concurrency[0].rpc, "/ostrel.RepositoryService/GarbageCollect");
         // The queue default of 500 goes to the entry itself. The nested global and
         // unauthenticated limits keep 0 below, even though both have a max_concurrency.
         EXPECT_EQ(c.concurrency[0].max_queue_size, 500);
         EXPECT_EQ(c.concurrency[0].global.max_queue_size, 0);
         EXPECT_EQ(c.concurrency[0].global.max_concurrency, 3);
         EXPECT_EQ(c.concurrency[0].unauthenticated.max_queue_size, 0);
         // The entry has no max_concurrency of its own, so the answer comes from max_per_repo = 1.
         // The 3 and the 2 belong to the nested limits and have no say.
         EXPECT_EQ(c.concurrency[0].ConcurrencyLimits::Concurrency(), 1);
       }},
      {"tarnlink directory", "[tarnlink]\ndir = \"/opt/tarnlink\"\n",
       [](const Cfg& c) {
         // The directory is joined to the default file name. In the next case an inline secret
         // makes the file unnecessary, and secret_file stays empty even with the directory set.
         EXPECT_EQ(c.wendex.secret_file, "/opt/tarnlink/.tarnlink_secret");
         EXPECT_EQ(c.hooks.custom_hooks_dir, "/opt/tarnlink/hooks");
       }},
      {"inline secret", "[wendex]\nsecret = \"s\"\n[tarnlink]\ndir = \"/opt/tarnlink\"\n",
       [](const Cfg& c) { EXPECT_EQ(c.wendex.secret_file, ""); }},
      {"cgroups older forms",
       "[cgroups]\ncount = 10\n[cgroups.memory]\nenabled = true\nlimit = 1024\n[cgroups.cpu]\nenabled = true\nshares = "
       "256\n",
       [](const Cfg& c) {
         // count, memory.limit and cpu.shares set directly under [cgroups] are moved into the
         // repositories group. max_cgroups_per_repo becomes 1 here, whereas the minimal file
         // leaves it at 0.
         EXPECT_EQ(
             c.cgroups.repositories,
             (cgroups::Repositories{.count = 10, .max_cgroups_per_repo = 1, .memory_bytes = 1024, .cpu_shares = 256}));
       }},
      {"psi pressure of enabled resources",
       "[adaptive_limiting.psi_pressure.memory]\nenabled = true\nwarning_threshold = 15\n"
       "[adaptive_limiting.psi_pressure.cpu]\nenabled = true\nfast_fall_ratio = -1\nsustain_duration_seconds = 0\n"
       "[adaptive_limiting.psi_pressure.io]\nwarning_threshold = -5\n",
       [](const Cfg& c) {
         const PSIPressureConfig& psi = c.adaptive_limiting.psi_pressure;
         // The 15 from the file is kept and only the missing fields are filled in.
         EXPECT_EQ(psi.memory, (PSIResourceConfig{.enabled = true,
                                                  .warning_threshold = 15,
                                                  .backoff_threshold = 20,
                                                  .critical_threshold = 40,
                                                  .sustain_duration_seconds = 30,
                                                  .fast_fall_ratio = 0.85}));
         // Fields that are zero or negative are filled in like missing ones: the ratio of -1
         // becomes 0.85 and the duration of 0 becomes 30.
         EXPECT_EQ(psi.cpu, (PSIResourceConfig{.enabled = true,
                                               .warning_threshold = 20,
                                               .backoff_threshold = 25,
                                               .critical_threshold = 50,
                                               .sustain_duration_seconds = 30,
                                               .fast_fall_ratio = 0.85}));
         // Not enabled, so nothing is corrected and even the negative threshold survives.
         EXPECT_EQ(psi.io, (PSIResourceConfig{.warning_threshold = -5}));
       }},
      {"storage paths cleaned", "[[storage]]\nname = \"a/../b\"\npath = \"/srv//git/old/../repos/\"\n",
       [](const Cfg& c) { EXPECT_EQ(c.storage[0], (Storage{.name = "a/../b", .path = "/srv/git/repos"})); }},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, including those raised inside MustLoad.
    SCOPED_TRACE(c.name);
    c.check(MustLoad(c.toml));
  }
}

// A relative directory is joined to the working directory and then cleaned, so "bin/../tools" ends
// as "tools" beneath it. An absolute one is only cleaned. The text has no [[storage]] entry, which
// loading accepts.
TEST(LoadTest, RelativeDirectoriesMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const Cfg cfg = MustLoad("bin_dir = \"bin/../tools\"\nruntime_dir = \"/run//ostrel/\"\n");
  EXPECT_EQ(cfg.bin_dir, std::string(cwd) + "/tools");
  EXPECT_EQ(cfg.runtime_dir, "/run/ostrel");
}

// Messages are compared in full, as they name the setting for whoever has to mend the file. "load
// toml: " comes from the load and "toml: " from the decode error, followed by the dotted key path,
// with a list index written as [1], and the reason.
TEST(LoadTest, DecodeErrorsFailTheWholeLoad) {
  const struct {
    std::string toml;
    std::string want;
  } cases[] = {
      {"[tls]\nmin_version = \"TLS 1.1\"\n", "load toml: toml: tls.min_version: unsupported TLS version: \"TLS 1.1\""},
      {"graceful_restart_timeout = \"10\"\n",
       "load toml: toml: graceful_restart_timeout: time: missing unit in duration \"10\""},
      {"graceful_restart_timeout = 10\n", "load toml: toml: graceful_restart_timeout: expected string, got integer"},
      {"[hooks]\npackobjects_hook_max_proc = -1\n",
       "load toml: toml: hooks.packobjects_hook_max_proc: negative value -1 for an unsigned integer"},
      {"[cgroups.repositories]\ncount = -3\n",
       "load toml: toml: cgroups.repositories.count: negative value -3 for an unsigned integer"},
      {"[git]\ncatfile_cache_size = \"100\"\n", "load toml: toml: git.catfile_cache_size: expected integer, got string"},
      {"[git]\ncatfile_cache_size = 1.5\n", "load toml: toml: git.catfile_cache_size: expected integer, got float"},
      {"socket_path = 1979-05-27T07:32:00Z\n", "load toml: toml: socket_path: expected string, got date-time"},
      {"use_libp2p_yamux = \"yes\"\n", "load toml: toml: use_libp2p_yamux: expected boolean, got string"},
      {"tls = \"x\"\n", "load toml: toml: tls: expected table, got string"},
      {"storage = \"x\"\n", "load toml: toml: storage: expected array, got string"},
      {"[[storage]]\nname = \"a\"\n[[storage]]\nname = 7\n",
       "load toml: toml: storage.[1].name: expected string, got integer"},
      {"internal_clients = [\"a\", 1]\n", "load toml: toml: internal_clients.[1]: expected string, got integer"},
      {"[prometheus]\ngrpc_latency_buckets = [\"1\"]\n",
       "load toml: toml: prometheus.grpc_latency_buckets.[0]: expected float, got string"},
      // A secret of the wrong type fails without its value in the message.
      {"[auth]\ntoken = 123456789\n", "load toml: toml: auth.token: expected string, got integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.toml), c.want) << c.toml;

}

// The reader's decode error tells where: the key path of a value that does
// not fit, and the line and column of the value or of the syntax error.
TEST(LoadTest, DecodeErrorsSayWhere) {
  // Lines and columns count from 1, and a column points at the first character of the value. In
  // "name = 7" the 7 is the eighth character, hence column 8; for a string it is the opening
  // quote. A syntax error has no key path, and its column is where the value was expected: 15,
  // just past the 14 characters of "socket_path = ".
  const struct {
    std::string toml;
    std::vector<std::string> key;
    int64_t line, column;
  } cases[] = {
      {"[[storage]]\nname = \"a\"\n[[storage]]\nname = 7\n", {"storage", "[1]", "name"}, 4, 8},
      {"\n[git]\ncatfile_cache_size = \"100\"\n", {"git", "catfile_cache_size"}, 3, 22},
      {"graceful_restart_timeout = \"10\"\n", {"graceful_restart_timeout"}, 1, 28},
      {"a = 1\nsocket_path = \n", {}, 2, 15},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.toml);
    ASSERT_FALSE(cfg.has_value()) << c.toml;
    // Looks through the "load toml: " wrapper for the typed error, whose own message therefore
    // starts at "toml: ".
    const auto* decode = As<TomlDecodeError>(cfg.error());
    ASSERT_NE(decode, nullptr) << cfg.error().Message();
    EXPECT_EQ(decode->Key(), c.key) << c.toml;
    EXPECT_EQ(decode->Line(), c.line) << c.toml;
    EXPECT_EQ(decode->Column(), c.column) << c.toml;
    EXPECT_THAT(decode->Message(), ::testing::StartsWith("toml: ")) << c.toml;
  }
}

TEST(LoadTest, IntegersReadAsFloatsAndUnknownKeysIgnored) {
  const Cfg cfg = MustLoad(R"(
unknown_key = "x"
[prometheus]
grpc_latency_buckets = [1, 2.5]
unknown = 1
[unknown_section]
x = 1
)");
  EXPECT_THAT(cfg.prometheus.grpc_latency_buckets, ElementsAre(1, 2.5));
}

// Runs real shell scripts as config_command. The test framework builds a new fixture for each
// test, so the directory and the script counter start afresh every time.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // A configuration naming a script with the given body as config_command.
  std::string WithCommand(const std::string& body) {
    // The counter gives each call a file of its own (cmd-1, cmd-2), so one test can load several
    // commands. Mode 0755 is needed because the script is executed directly, with its first line
    // choosing the shell.
    const std::string script = dir_.Write("cmd-" + std::to_string(++scripts_), "#!/bin/sh\n" + body, 0755);
    // config_command is a top-level key and must come before kMinimal, which ends inside a table.
    return "config_command = " + Quote(script) + "\n" + kMinimal;
  }

  TempDir dir_;
  int scripts_ = 0;
};

// Compares whole Cfg values, so that a field disturbed by the overlay shows up even if no test
// names it.
TEST_F(ConfigCommandTest, OverlaysKeyByKey) {
  Cfg plain = MustLoad(kMinimal);

  Cfg unchanged = MustLoad(WithCommand("echo '{}'\n"));
  // The script path is bound to differ between the two, so it is evened out before comparing. The
  // second comparison below does the same, and also clears the one field its JSON set.
  plain.config_command = unchanged.config_command;
  EXPECT_EQ(unchanged, plain);

  Cfg listen = MustLoad(WithCommand("echo '{\"listen_addr\": \"localhost:8075\"}'\n"));
  EXPECT_EQ(listen.listen_addr, "localhost:8075");
  listen.listen_addr.clear();
  listen.config_command = plain.config_command;
  EXPECT_EQ(listen, plain);
}

// A field with a JSON name of its own is found by exactly that name: "cert_path" works, while
// "certificate_path" and "Socket_Path" are ignored. A field without one is matched by its plain
// name in any letter case and without underscores, as "TOKENFILE" and "maxcgroupsperrepo" show.
TEST_F(ConfigCommandTest, JSONNames) {
  const std::string token = dir_.Write("token", "from-file\n", 0600);
  // The quoted 'EOF' keeps the shell from expanding anything in the JSON. The token path is pasted
  // in as it is, so it must not contain a quote or a backslash.
  const Cfg cfg = MustLoad(WithCommand(R"(cat <<'EOF'
{
  "Socket_Path": "ignored: names with JSON names match exactly",
  "tls": {"cert_path": "/etc/cert.pem", "certificate_path": "ignored", "min_version": "TLS 1.3"},
  "wendex": {"http_settings": {"read_timeout": 30}},
  "storage": [{"NAME": "json", "path": "/srv/json/"}],
  "auth": {"transitioning": true, "TOKENFILE": ")" +
                                       token + R"("},
  "cgroups": {"repositories": {"maxcgroupsperrepo": 3, "Count": 4}, "CPU": {"Enabled": true}},
  "daily_maintenance": {"storages": ["json"], "duration": "30m"},
  "internal_clients": null,
  "prometheus": {"grpc_latency_buckets": [1, 2]},
  "logging": {"level": "debug", "sentry_dsn": "https://sentry.example.com/1"}
}
EOF
)"));
  // The differently cased key was ignored, so the value from the file remains.
  EXPECT_EQ(cfg.socket_path, "/run/ostrel.socket");
  EXPECT_EQ(cfg.tls.certificate_path, "/etc/cert.pem");
  EXPECT_EQ(cfg.tls.min_version, kTLS13);
  EXPECT_EQ(cfg.wendex.http_settings.read_timeout, 30u);
  // The JSON list replaces the file's list as a whole; paths are cleaned after.
  EXPECT_THAT(cfg.storage, ElementsAre(Storage{.name = "json", .path = "/srv/json"}));
  EXPECT_TRUE(cfg.auth.transitioning);
  // The path is known only from the JSON, so the token file has to be read after the overlay. Its
  // trailing newline is dropped.
  EXPECT_EQ(cfg.auth.GetToken(), "from-file");
  EXPECT_EQ(cfg.cgroups.repositories.max_cgroups_per_repo, 3u);
  EXPECT_EQ(cfg.cgroups.repositories.count, 4u);
  EXPECT_TRUE(cfg.cgroups.cpu.enabled);
  EXPECT_EQ(cfg.daily_maintenance.duration, 30 * kMinute);
  EXPECT_EQ(cfg.daily_maintenance.storages, std::vector<std::string>{"json"});
  // null counts as not given and the defaults stand, whereas an empty list in the file stays
  // empty.
  EXPECT_EQ(cfg.internal_clients, (std::vector<std::string>{"wendex-fenwick", "wendex-quorle"}));
  EXPECT_THAT(cfg.prometheus.grpc_latency_buckets, ElementsAre(1, 2));
  EXPECT_EQ(cfg.logging.Level, "debug");
  // The JSON sets other fields of the same table, and this one still gets its default.
  EXPECT_EQ(cfg.logging.Format, "text");
  EXPECT_EQ(cfg.logging.sentry_dsn, "https://sentry.example.com/1");
}

// Covers a command that fails, output that isn't usable JSON and values that don't fit. A failing
// exit status is decisive: the first case prints a valid "{}" and is still refused.
TEST_F(ConfigCommandTest, Failures) {
  const struct {
    const char* name;
    std::string body;
    // A text ending in ": " is only a prefix; others must match in full. In the long stderr case
    // the script writes 10000 x's and then "END" with a newline, four bytes. Only the last
    // kMaxStderr bytes are reported, so kMaxStderr - 4 x's remain before the end marker.
    std::string want;
  } cases[] = {
      {"exit status", "echo 'no config for you' >&2\necho '{}'\nexit 1\n",
       "running config command: exit status 1, stderr: \"no config for you\\n\""},
      {"signal", "kill -KILL $$\n", "running config command: signal: killed, stderr: \"\""},
      {"long stderr keeps its end",
       "head -c 10000 /dev/zero | tr '\\0' x >&2\necho END >&2\nexit 3\n",
       "running config command: exit status 3, stderr: \"" + std::string(kMaxStderr - 4, 'x') + "END\\n\""},
      {"not JSON", "echo 'listen_addr = 1'\n", "unmarshalling generated config: "},
      {"empty output", "true\n", "unmarshalling generated config: "},
      {"not an object", "echo '[]'\n", "unmarshalling generated config: expected a JSON object, got array"},
      {"wrong type", "echo '{\"storage\": [{\"name\": 5}]}'\n",
       "unmarshalling generated config: storage.[0].Name: expected string, got number"},
      {"negative unsigned", "echo '{\"hooks\": {\"packobjects_hook_max_proc\": -2}}'\n",
       "unmarshalling generated config: hooks.packobjects_hook_max_proc: negative value -2 for an unsigned integer"},
      {"float for integer", "echo '{\"git\": {\"catfile_cache_size\": 1.5}}'\n",
       "unmarshalling generated config: git.catfile_cache_size: expected integer, got number"},
      {"bad TLS version", "echo '{\"tls\": {\"min_version\": \"TLS 1.0\"}}'\n",
       "unmarshalling generated config: tls.min_version: unsupported TLS version: \"TLS 1.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = LoadError(WithCommand(c.body));
    // What follows such a prefix is the JSON parser's own wording, so it isn't pinned down, but
    // the size check below makes sure that some reason is given.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_THAT(err, ::testing::StartsWith(c.want));
      EXPECT_GT(err.size(), c.want.size());
    } else {
      EXPECT_EQ(err, c.want);
    }
  }

  // A command that can't be started has neither exit status nor stderr to report; the message
  // names the path and the system's reason instead.
  const std::string missing = dir_.Join("missing");
  EXPECT_EQ(LoadError("config_command = " + Quote(missing) + "\n"),
            "running config command: fork/exec " + missing + ": No such file or directory");
}

// The output breaks off at "garbage", after the token has already gone by. The generated text may
// hold secrets, so the message must quote neither the token nor the text around the error.
TEST_F(ConfigCommandTest, ParseErrorsDoNotEchoTheOutput) {
  const std::string err = LoadError(WithCommand("echo '{\"auth\": {\"token\": \"sup3rs3cret\"} garbage'\n"));
  EXPECT_THAT(err, ::testing::StartsWith("unmarshalling generated config: "));
  EXPECT_THAT(err, Not(HasSubstr("sup3rs3cret")));
  EXPECT_THAT(err, Not(HasSubstr("garbage")));
}

// The script fills stderr before it writes any JSON. A reader that waited for the end of stdout
// first would leave the script blocked on the full stderr pipe, with both sides waiting for ever.
TEST_F(ConfigCommandTest, LargeOutputOnBothStreams) {
  // More than a pipe holds on each stream: the reader must not stall.
  const Cfg cfg =
      MustLoad(WithCommand("head -c 200000 /dev/zero | tr '\\0' x >&2\n"
                           "printf '{\"listen_addr\": \"'; head -c 200000 /dev/zero | tr '\\0' y; printf '\"}'\n"));
  // Unlike the stderr kept for messages, stdout is taken whole, and noise on stderr doesn't fail a
  // command that exits with 0.
  EXPECT_EQ(cfg.listen_addr, std::string(200000, 'y'));
}

// The token file is read during the load, so a missing file fails the load itself and not a later
// GetToken. The trailing newline isn't part of the token.
TEST(LoadTest, TokenFile) {
  TempDir dir;
  const std::string token = dir.Write("token", "s3cret\n", 0600);
  const Cfg cfg = MustLoad("[auth]\ntoken_file = " + Quote(token) + "\n");
  EXPECT_EQ(cfg.auth.GetToken(), "s3cret");

  EXPECT_EQ(LoadError("[auth]\ntoken_file = " + Quote(dir.Join("none")) + "\n"),
            "reading token file: open " + dir.Join("none") + ": No such file or directory");
}

TEST(CfgTest, Accessors) {
  Cfg cfg;
  cfg.bin_dir = "/opt/ostrel/bin";
  cfg.runtime_dir = "/run/ostrel/ostrel-1";
  // The name "a" appears twice on purpose: lookups below must return the first entry, "/srv/a".
  cfg.storage = {{.name = "a", .path = "/srv/a"}, {.name = "b", .path = "/srv/b"}, {.name = "a", .path = "/srv/a2"}};

  // Hooks and gpg binaries are looked up in runtime_dir, while ostrel-backup comes from bin_dir.
  EXPECT_EQ(cfg.BinaryPath("ostrel-hooks"), "/run/ostrel/ostrel-1/ostrel-hooks");
  EXPECT_EQ(cfg.BinaryPath("ostrel-gpg"), "/run/ostrel/ostrel-1/ostrel-gpg");
  EXPECT_EQ(cfg.BinaryPath("ostrel-backup"), "/opt/ostrel/bin/ostrel-backup");
  EXPECT_EQ(cfg.StoragePath("a"), "/srv/a");
  // Names are compared with letter case, and an unknown name gives nullopt rather than an error.
  EXPECT_EQ(cfg.StoragePath("A"), std::nullopt);
  EXPECT_EQ(cfg.Storage("b"), (Storage{.name = "b", .path = "/srv/b"}));
  EXPECT_EQ(cfg.Storage("c"), std::nullopt);
  EXPECT_EQ(cfg.InternalSocketDir(), "/run/ostrel/ostrel-1/sock.d");
  EXPECT_EQ(cfg.InternalSocketPath(), "/run/ostrel/ostrel-1/sock.d/intern");

  // Rows run in order of precedence: the socket wins over TCP, and TCP over TLS. The scheme
  // follows the address chosen, with "unix:" taking no slashes of its own. With none set, the call
  // returns an error.
  const struct {
    std::string socket, tcp, tls, want;
  } addresses[] = {
      {"/run/o.sock", "localhost:1", "", "unix:/run/o.sock"},
      {"", "localhost:1", "localhost:2", "tcp://localhost:1"},
      {"", "", "localhost:2", "tls://localhost:2"},
      {"", "", "", "no address configured"},
  };
  for (const auto& a : addresses) {
    Cfg c;
    c.socket_path = a.socket;
    c.listen_addr = a.tcp;
    c.tls_listen_addr = a.tls;
    auto got = c.GetAddressWithScheme();
    EXPECT_EQ(got ? *got : got.error().Message(), a.want);
  }
}

TEST(CfgTest, UseLibP2P) {
  ::unsetenv("OSTREL_USE_LIBP2P_YAMUX");
  // The variable is cleared beforehand so that a value inherited from the caller's environment
  // can't decide the result. It is read on each call, which is why the answers of this one Cfg
  // change below.
  Cfg cfg;
  EXPECT_FALSE(cfg.UseLibP2P());
  ::setenv("OSTREL_USE_LIBP2P_YAMUX", "1", 1);
  // "1" isn't accepted as a yes, but "true" is.
  EXPECT_FALSE(cfg.UseLibP2P());
  ::setenv("OSTREL_USE_LIBP2P_YAMUX", "true", 1);
  EXPECT_TRUE(cfg.UseLibP2P());
  ::unsetenv("OSTREL_USE_LIBP2P_YAMUX");
  // With the variable cleared again, the field alone is enough. Clearing it also matters for later
  // tests, as the environment is shared by the whole process.
  cfg.use_libp2p_yamux = true;
  EXPECT_TRUE(cfg.UseLibP2P());
}

// A good key yields two arguments, "-c" and "key=value", joined by a space here for comparison.
// The part between the first and last dots may hold characters such as ":" and "/", as the http
// key shows, while a space in the last part or a hyphen in the first is refused. An empty value
// keeps its "=", which git reads as an empty string.
TEST(CfgTest, GitGlobalArgs) {
  const struct {
    std::string key, value, want;
  } cases[] = {
      {"core.fsync", "objects", "-c core.fsync=objects"},
      {"http.https://example.com/.extraHeader", "", "-c http.https://example.com/.extraHeader="},
      {"", "x", "invalid configuration key \"\": key: not set"},
      {"a=b.c", "x", "invalid configuration key \"a=b.c\": key: key \"a=b.c\" cannot contain \"=\""},
      {"core", "x", "invalid configuration key \"core\": key: key \"core\" must contain at least one section"},
      {".core.x", "x", "invalid configuration key \".core.x\": key: key \".core.x\" must not start or end with a dot"},
      {"core.x.", "x", "invalid configuration key \"core.x.\": key: key \"core.x.\" must not start or end with a dot"},
      {"core.fs ync", "x",
       "invalid configuration key \"core.fs ync\": key: key \"core.fs ync\" failed regexp validation"},
      {"co-re.x", "x", "invalid configuration key \"co-re.x\": key: key \"co-re.x\" failed regexp validation"},
  };
  for (const auto& c : cases) {
    auto args = GitConfig{.key = c.key, .value = c.value}.GlobalArgs();
    std::string got;
    if (args) {
      // Guards the two index reads in the next line.
      ASSERT_EQ(args->size(), 2u);
      got = (*args)[0] + " " + (*args)[1];
    } else {
      got = args.error().Message();
    }
    EXPECT_EQ(got, c.want);
  }
}

// These methods are called without a load, so fields hold just what the test sets.
TEST(CfgTest, DerivedLimits) {
  ConcurrencyLimits limits;
  EXPECT_FALSE(limits.IsSet());
  limits.max_per_repo = 3;
  EXPECT_TRUE(limits.IsSet());
  EXPECT_EQ(limits.Concurrency(), 3);
  // max_concurrency takes precedence once set: 5 is returned although max_per_repo is still 3.
  limits.max_concurrency = 5;
  EXPECT_EQ(limits.Concurrency(), 5);
  // Adaptive limiting counts as a limit even with no number given, while a negative number
  // doesn't.
  EXPECT_TRUE(ConcurrencyLimits{.adaptive = true}.IsSet());
  EXPECT_FALSE(ConcurrencyLimits{.max_concurrency = -1}.IsSet());

  ConcurrencyUnauthenticated unauth;
  EXPECT_FALSE(unauth.IsSet());
  // A limit on the nested global part alone makes the whole setting count as set.
  unauth.global.max_concurrency = 1;
  EXPECT_TRUE(unauth.IsSet());

  PackObjectsLimiting pack;
  // The older length is used while max_queue_size is 0, giving 7; a size of 9 then takes over.
  pack.max_queue_length = 7;
  EXPECT_EQ(pack.QueueMax(), 7);
  pack.max_queue_size = 9;
  EXPECT_EQ(pack.QueueMax(), 9);

  // A job runs only with a duration above zero, at least one storage and the disabled flag off.
  // The three disabled jobs here each miss one of these.
  EXPECT_TRUE((DailyJob{.duration = kMinute, .storages = std::vector<std::string>{}}).IsDisabled());
  EXPECT_TRUE((DailyJob{.storages = std::vector<std::string>{"a"}}).IsDisabled());
  EXPECT_FALSE((DailyJob{.duration = kMinute, .storages = std::vector<std::string>{"a"}}).IsDisabled());
  EXPECT_TRUE(
      (DailyJob{.duration = kMinute, .storages = std::vector<std::string>{"a"}, .disabled = true}).IsDisabled());

  // Defaults depend on the resource name: 40 for io, 50 for cpu. They are filled in whether or not
  // the resource is enabled, and the flag itself is left alone, so passing over disabled resources
  // is up to the load.
  EXPECT_EQ(PSIResourceConfig{}.FulfillDefaults("io").critical_threshold, 40);
  EXPECT_EQ(PSIResourceConfig{}.FulfillDefaults("cpu").critical_threshold, 50);
  EXPECT_FALSE(PSIResourceConfig{}.FulfillDefaults("cpu").enabled);
}

TEST(TLSVersionTest, Text) {
  EXPECT_EQ(TLSVersion::Parse("TLS 1.2")->ProtocolVersion(), 0x0303);
  EXPECT_EQ(TLSVersion::Parse("TLS 1.3")->ProtocolVersion(), 0x0304);
  // The text must match exactly, prefix and letter case included. The empty string is refused too,
  // although it is what a default TLSVersion prints, so that text can't be parsed back.
  for (const char* bad : {"TLS 1.1", "tls 1.2", "1.2", ""}) {
    auto v = TLSVersion::Parse(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "unsupported TLS version: " + Quote(bad));
  }
  EXPECT_EQ(TLSVersion().String(), "");
  EXPECT_EQ(kTLS12.String(), "TLS 1.2");
  EXPECT_EQ(kTLS13.String(), "TLS 1.3");
  // A default-built value stands for no version, 0, unlike the TLS 1.2 that a load starts from.
  EXPECT_EQ(TLSVersion().ProtocolVersion(), 0);
}

}  // namespace
}  // namespace ostrel::config
