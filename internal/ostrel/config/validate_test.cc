/*
 * Runs loaded configurations through Validate and ValidateV2 and compares the complete error text.
 * The fixture builds real directories under a temporary root, because many of the checks look at
 * the file system. Two tables then take a freshly loaded valid configuration for each case, change
 * a few fields and validate it. ValidateV2 gathers problems and joins them with newlines, each
 * under its full key, while Validate gives a single message in its own wording. The same setting
 * can therefore appear in both tables with different results. An empty expected text means that
 * the configuration passes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "internal/base/format.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/testutil_test.h"

namespace ostrel::config {
namespace {

using ::testing::ElementsAre;
using testing::LoadText;
using testing::TempDir;

// Maps "no error" to the empty string, so one EXPECT_EQ covers success and failure alike and a
// mismatch prints the message itself.
std::string Text(const Error& err) { return err ? err.Message() : ""; }

// Googletest builds a new fixture object for each test, so directories made by one test are not
// seen by another.
class ValidateTest : public ::testing::Test {
 protected:
  // These two must exist before a case runs: Valid() refers to them, and both validations report a
  // directory that isn't there.
  void SetUp() override {
    bin_ = dir_.Mkdir("bin");
    storage_ = dir_.Mkdir("repositories/default");
  }

  // A loaded configuration that passes both validations.
  Cfg Valid() {
    // %q writes the paths as quoted strings, which the TOML text needs. The secret is given
    // inline, so no secret file has to exist for ValidateV2 to pass.
    auto cfg = LoadText(Sprintf(R"(
socket_path = "/run/ostrel.socket"
bin_dir = %q
[[storage]]
name = "default"
path = %q
[wendex]
url = "https://wendex.example.com"
secret = "shared"
)",
                                bin_, storage_));
    // An ASSERT macro can't be used here because it returns void from the enclosing function. A
    // failed load is recorded as a test failure, and the empty Cfg lets the caller run on.
    EXPECT_TRUE(cfg.has_value());
    return cfg ? *cfg : Cfg();
  }

  // Root of everything the tests create; bin_ and storage_ are paths beneath it.
  TempDir dir_;
  std::string bin_;
  // Expected messages quote this path, so cases use this string rather than building the path a
  // second time.
  std::string storage_;
};

// Takes the sample file from disk through loading to both validations. The directories and files
// are created first, with secrets and the key at mode 0600, since ValidateV2 rejects a token file
// with 0644.
TEST_F(ValidateTest, RealisticConfiguration) {
  dir_.Mkdir("run");
  dir_.Mkdir("repositories/cold");
  dir_.Mkdir("offloading");
  // The file ends in a newline but GetToken() is expected to return "token-from-file", so this
  // also covers the trimming of the file's content.
  dir_.Write("secrets/auth_token", "token-from-file\n", 0600);
  dir_.Write("tarnlink/.tarnlink_secret", "shared-secret", 0600);
  // The pair is generated at run time, giving tls.Certificate() real PEM files to load further
  // down.
  const testing::PemPair pair = testing::NewKeyPair();
  dir_.Write("tls/cert.pem", pair.cert);
  dir_.Write("tls/key.pem", pair.key, 0600);

  // OSTREL_SOURCE_DIR names the source root; without it the path is taken relative to the working
  // directory.
  const char* source_dir = std::getenv("OSTREL_SOURCE_DIR");
  std::ifstream in(std::string(source_dir ? source_dir : ".") + "/internal/ostrel/config/testdata/ostrel.toml");
  ASSERT_TRUE(in) << "fixture not found";
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The sample can't know the temporary root, so it carries a placeholder of 6 characters that is
  // replaced wherever it occurs. Each search starts again from the beginning and the loop ends
  // when none is left, which relies on the root path not containing the placeholder.
  for (size_t pos; (pos = text.find("@ROOT@")) != std::string::npos;) text.replace(pos, 6, dir_.path());

  auto loaded = LoadText(text);
  // Has to be an ASSERT, as the next line dereferences the result.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Cfg& cfg = *loaded;
  EXPECT_THAT(cfg.storage, ElementsAre(Storage{.name = "default", .path = dir_.Join("repositories/default")},
                                       Storage{.name = "cold", .path = dir_.Join("repositories/cold")}));
  // The scheme is put directly before the absolute path, as in "unix:/tmp/x/run/ostrel.socket".
  EXPECT_EQ(cfg.GetAddressWithScheme(), "unix:" + dir_.Join("run/ostrel.socket"));
  EXPECT_EQ(cfg.tls.min_version, kTLS13);
  EXPECT_EQ(cfg.auth.GetToken(), "token-from-file");
  EXPECT_EQ(cfg.internal_clients, std::vector<std::string>{"wendex-fenwick"});
  EXPECT_EQ(cfg.git.config.size(), 2u);
  // One entry becomes two arguments, "-c" and then "key=value"; the commas belong to the value and
  // don't split it.
  EXPECT_EQ(cfg.git.config[1].GlobalArgs(),
            (std::vector<std::string>{"-c", "core.fsync=objects,derived-metadata,reference"}));
  ASSERT_EQ(cfg.concurrency.size(), 2u);
  // The global section has its own queue size, 50, next to the entry's own 500; checking both
  // shows that neither overwrites the other.
  EXPECT_EQ(cfg.concurrency[1].global.max_queue_size, 50);
  EXPECT_EQ(cfg.concurrency[1].max_queue_size, 500);
  // This cache lies inside a storage, which Validate accepts; only a cache equal to a storage or
  // above it is refused.
  EXPECT_EQ(cfg.pack_objects_cache.dir, dir_.Join("repositories/default/+ostrel/PackObjectsCache"));
  EXPECT_EQ(cfg.pack_objects_limiting.max_queue_size, 100);
  EXPECT_EQ(cfg.cgroups.repositories.max_cgroups_per_repo, 2u);
  EXPECT_EQ(cfg.hooks.custom_hooks_dir, dir_.Join("tarnlink/hooks"));
  EXPECT_EQ(cfg.adaptive_limiting.psi_pressure.cpu.warning_threshold, 30);
  EXPECT_EQ(cfg.adaptive_limiting.psi_pressure.cpu.backoff_threshold, 25);
  EXPECT_EQ(cfg.logging.sentry_environment, "production");
  EXPECT_EQ(cfg.daily_maintenance.storages, std::vector<std::string>{"default"});
  EXPECT_TRUE(cfg.tls.Certificate().has_value());

  EXPECT_EQ(Text(cfg.Validate()), "");
  EXPECT_EQ(Text(cfg.ValidateV2()), "");
}

// The smallest text that passes Validate still fails ValidateV2, which also wants a wendex URL and
// an existing secret file. No secret was configured, so the file named in the message,
// ".tarnlink_secret", comes from a default.
TEST_F(ValidateTest, MinimalConfiguration) {
  auto cfg = LoadText(
      Sprintf("socket_path = \"/run/o.sock\"\nbin_dir = %q\n[[storage]]\nname = \"s\"\npath = %q\n", bin_, storage_));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(Text(cfg->Validate()), "");
  EXPECT_EQ(Text(cfg->ValidateV2()),
            "wendex.url: blank or empty\nwendex.secret_file: doesn't exist: \".tarnlink_secret\"");
  EXPECT_EQ(Text(Valid().ValidateV2()), "");
}

// ValidateV2 goes on after a problem, so the expected texts fix the order of the messages as well
// as their wording. Reordering its checks breaks cases that have more than one line.
TEST_F(ValidateTest, ValidateV2Problems) {
  // The directories are chosen for the nesting rule: "default/inner" lies inside the storage,
  // "default2/x" merely shares the leading characters of its name, and "other" stands beside it.
  // They exist, so the missing-directory check stays silent.
  const std::string nested = dir_.Mkdir("repositories/default/inner");
  const std::string sibling = dir_.Mkdir("repositories/default2/x");
  const std::string other = dir_.Mkdir("repositories/other");
  // Join builds the path without creating anything, which the "doesn't exist" cases depend on.
  const std::string missing = dir_.Join("missing");
  // Mode 0644 is what the token permission case is about; the content doesn't matter.
  const std::string token = dir_.Write("token", "t", 0644);
  const struct {
    const char* name;
    std::function<void(Cfg&)> change;
    std::string want;
  } cases[] = {
      {"no listener, reported first without a key",
       [&](Cfg& c) {
         // Both are cleared to show the order: the listener message comes first and has no key in
         // front, and the empty bin_dir is then reported as a missing directory named "".
         c.socket_path.clear();
         c.bin_dir.clear();
       },
       "none of \"socket_path\", \"listen_addr\" or \"tls_listen_addr\" is set\nbin_dir: doesn't exist: \"\""},
      {"runtime directory", [&](Cfg& c) { c.runtime_dir = missing; }, "runtime_dir: doesn't exist: " + Quote(missing)},
      {"git keys",
       [&](Cfg& c) {
         // Three kinds of key: "core" has no section, "a.b" is accepted and yields no line, and
         // the empty one is "not set". These messages carry no index, unlike those for storages.
         c.git.config = {{.key = "core"}, {.key = "a.b"}, {.key = ""}};
       },
       "git.config.key: key \"core\" must contain at least one section\ngit.config.key: not set"},
      {"no storage", [&](Cfg& c) { c.storage.clear(); },
       "storage: not set\ndaily_maintenance.storages.[0]: doesn't exist: \"default\""},
      {"storage without name or directory", [&](Cfg& c) { c.storage = {{.name = "", .path = missing}}; },
       "storage.[0].name: not set\nstorage.[0].path: doesn't exist: " + Quote(missing) +
           "\ndaily_maintenance.storages.[0]: doesn't exist: \"default\""},
      {"nested storage, inner path first", [&](Cfg& c) { c.storage.push_back({.name = "inner", .path = nested}); },
       "storage.[1].path: can't nest: " + Quote(nested) + " and " + Quote(storage_)},
      {"outer storage after inner",
       [&](Cfg& c) { c.storage.insert(c.storage.begin(), {.name = "inner", .path = nested}); },
       "storage.[1].path: can't nest: " + Quote(storage_) + " and " + Quote(nested)},
      // Whole path elements decide: ".../default" holds nothing of ".../default2/x".
      {"names sharing a prefix do not nest",
       [&](Cfg& c) {
         c.storage.push_back({.name = "sibling", .path = sibling});
         c.storage.push_back({.name = "other", .path = other});
       },
       ""},
      {"same path twice", [&](Cfg& c) { c.storage.push_back({.name = "again", .path = storage_}); },
       "storage.[1].path: not unique: " + Quote(storage_)},
      {"three storages with one name",
       [&](Cfg& c) {
         // Each equal pair is reported once, under the later index. Three equal names make the
         // pairs 0-1, 0-2 and 1-2, hence one line for index 1 and two for index 2. The paths
         // differ, so no path message is mixed in.
         c.storage.push_back({.name = "default", .path = other});
         c.storage.push_back({.name = "default", .path = sibling});
       },
       "storage.[1].name: not unique: \"default\"\nstorage.[2].name: not unique: \"default\"\n"
       "storage.[2].name: not unique: \"default\""},
      {"latency buckets",
       [&](Cfg& c) {
         // Buckets must ascend; 0.5 after 1 breaks the order and the whole list is printed.
         c.prometheus.grpc_latency_buckets = {1, 0.5};
       },
       "prometheus.grpc_latency_buckets: bad order: expected asc: [1 0.5]"},
      {"token permission", [&](Cfg& c) { c.auth.token_file = token; },
       "auth.token_file: file permission 0644 is too permissive, should be 0600 or 0400"},
      {"tls key twice", [&](Cfg& c) { c.tls = {.certificate_path = missing, .key_path = missing, .key = "k"}; },
       "tls.key_path.key: key_path and key cannot both be set"},
      {"wendex",
       [&](Cfg& c) {
         // Valid() already set an inline secret, so adding secret_file makes two sources. That
         // ambiguity is the sole message about the secret, even though the file is missing too.
         // The password of one space counts as blank, and bin_ is a directory where a file is
         // wanted.
         c.wendex.url = "https://wendex.example.com:port";
         c.wendex.secret_file = missing;
         c.wendex.http_settings = {.user = "ostrel", .password = " ", .ca_file = bin_, .ca_path = missing};
       },
       "wendex.url: parse \"https://wendex.example.com:port\": invalid port \":port\" after host\n"
       "wendex.secret.secret_file: ambiguous secret configuration\n"
       "wendex.http-settings.password: blank or empty\n"
       "wendex.http-settings.ca_file: not a file: " +
           Quote(bin_) + "\nwendex.http-settings.ca_path: doesn't exist: " + Quote(missing)},
      {"wendex secret file", [&](Cfg& c) { c.wendex = {.url = " ", .secret_file = missing}; },
       "wendex.url: blank or empty\nwendex.secret_file: doesn't exist: " + Quote(missing)},
      {"tarnlink", [&](Cfg& c) { c.tarnlink.dir = missing; }, "tarnlink.dir: doesn't exist: " + Quote(missing)},
      {"negative timeouts",
       [&](Cfg& c) {
         // Both timeouts are below the lower bound of zero, which is itself allowed, and both are
         // reported.
         c.graceful_restart_timeout = -kSecond;
         c.hooks.post_receive_wait_timeout = -kMinute;
       },
       "graceful_restart_timeout: not in range: -1s is not greater than or equal to 0s\n"
       "hooks.post_receive_wait_timeout: not in range: -1m0s is not greater than or equal to 0s"},
      {"maintenance window",
       [&](Cfg& c) {
         // Every number is one step beyond its limit: hour 24 against 23, minute 60 against 59,
         // and a day plus one second against a day. "default" is a known storage, so the storage
         // message names index 1 alone.
         c.daily_maintenance = {.start_hour = 24,
                                .start_minute = 60,
                                .duration = 24 * kHour + kSecond,
                                .storages = std::vector<std::string>{"default", "nope"}};
       },
       "daily_maintenance.start_hour: not in range: 24 out of [0, 23]\n"
       "daily_maintenance.start_minute: not in range: 60 out of [0, 59]\n"
       "daily_maintenance.duration: not in range: 24h0m1s out of [0s, 24h0m0s]\n"
       "daily_maintenance.storages.[1]: doesn't exist: \"nope\""},
      {"maintenance window disabled", [&](Cfg& c) { c.daily_maintenance = {.start_hour = 24, .disabled = true}; }, ""},
      {"maintenance window of exactly a day", [&](Cfg& c) { c.daily_maintenance.duration = 24 * kHour; }, ""},
      {"cgroups", [&](Cfg& c) { c.cgroups.memory_bytes = -1; }, "cgroups.repositories.memory_bytes: not supported: -1"},
      {"concurrency global without queue",
       [&](Cfg& c) {
         // The entry's own queue size of 10 is fine, which leaves the global section as the source
         // of the error. There a concurrency limit of 5 is set with a queue of 0, and a limit
         // needs a queue above 0.
         c.concurrency = {Concurrency{}};
         c.concurrency[0].max_queue_size = 10;
         c.concurrency[0].global.max_concurrency = 5;
       },
       "concurrency.[0].global.max_queue_size: not in range: 0 is not greater than 0"},
      {"concurrency own limits and unauthenticated tables",
       [&](Cfg& c) {
         // Entry 0 has a queue and no limits, so it yields nothing, although its global queue is
         // 0. Entry 1 is adaptive, so min_limit 0 fails, and max_limit 4 is below initial_limit 5.
         // Its unauthenticated table has limit and queue both at 1 and passes, but the global part
         // below it sets max_per_repo without a queue.
         c.concurrency = {Concurrency{}, Concurrency{}};
         c.concurrency[0].max_queue_size = 10;
         c.concurrency[1].max_queue_size = 10;
         c.concurrency[1].max_per_repo = -1;
         c.concurrency[1].adaptive = true;
         c.concurrency[1].initial_limit = 5;
         c.concurrency[1].max_limit = 4;
         c.concurrency[1].unauthenticated.max_concurrency = 1;
         c.concurrency[1].unauthenticated.max_queue_size = 1;
         c.concurrency[1].unauthenticated.global.max_per_repo = 1;
       },
       "concurrency.[1].max_per_repo: not in range: -1 is not greater than or equal to 0\n"
       "concurrency.[1].min_limit: not in range: 0 is not greater than 0\n"
       "concurrency.[1].max_limit: not in range: 4 is not greater than or equal to 5\n"
       "concurrency.[1].unauthenticated.global.max_queue_size: not in range: 0 is not greater than 0"},
      {"pack-objects cache",
       [&](Cfg& c) {
         // These two settings are checked once the cache is enabled; a relative directory and a
         // negative age are reported together.
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.dir = "cache";
         c.pack_objects_cache.max_age = -kSecond;
       },
       "pack_objects_cache.dir: not an absolute path: \"cache\"\n"
       "pack_objects_cache.max_age: not in range: -1s is not greater than or equal to 0s"},
      {"archive cache is not checked",
       [&](Cfg& c) {
         // The same relative directory is refused by Validate, as the "archive cache relative"
         // case in the next test shows.
         c.archive_cache.enabled = true;
         c.archive_cache.dir = "cache";
       },
       ""},
      {"pack-objects limiting",
       [&](Cfg& c) {
         // With both queue settings at 0 the message is "at least one of"; a negative length, as
         // in the next case, gets a range message instead. The unauthenticated limit of 1 again
         // needs a queue above 0.
         c.pack_objects_limiting.max_queue_size = 0;
         c.pack_objects_limiting.max_queue_length = 0;
         c.pack_objects_limiting.max_concurrency = -1;
         c.pack_objects_limiting.unauthenticated.max_concurrency = 1;
       },
       "pack_objects_limiting.max_concurrency: not in range: -1 is not greater than or equal to 0\n"
       "pack_objects_limiting.max_queue_size: at least one of max_queue_size or max_queue_length must be set\n"
       "pack_objects_limiting.unauthenticated.max_queue_size: not in range: 0 is not greater than 0"},
      {"negative queue length", [&](Cfg& c) { c.pack_objects_limiting.max_queue_length = -1; },
       "pack_objects_limiting.max_queue_length: not in range: -1 is not greater than 0"},
      {"bucket URLs",
       [&](Cfg& c) {
         // Three ways for a URL to fail to parse: a space in the host, an empty scheme and a bad
         // percent escape. The bundle_uri value is just as malformed but must add no line, since
         // ValidateV2 leaves that section out.
         c.backup.bucket_url = "s3://a b";
         c.backup.wal_bucket_url = "://wal";
         c.mvcc.object_storage_bucket_url = "%zz";
         c.bundle_uri.bucket_url = "://not checked";
       },
       "backup.bucket_url: parse \"s3://a b\": invalid character \" \" in host name\n"
       "backup.wal_bucket_url: parse \"://wal\": missing protocol scheme\n"
       "mvcc.object_storage_bucket_url: parse \"%zz\": invalid URL escape \"%zz\""},
      {"offloading", [&](Cfg& c) { c.offloading = {.enabled = true, .cache_root = "cache", .bucket_url = "://x"}; },
       "offloading.bucket_url: parse \"://x\": missing protocol scheme\n"
       "offloading.cache_root: not an absolute path: \"cache\"\noffloading: doesn't exist: \"cache\""},
      {"offloading disabled", [&](Cfg& c) { c.offloading = {.cache_root = "cache", .bucket_url = "://x"}; }, ""},
  };
  // Every case gets its own Valid() result, so a change can't leak into the next case. EXPECT lets
  // the remaining cases run, and the name tells which one failed.
  for (const auto& c : cases) {
    Cfg cfg = Valid();
    c.change(cfg);
    EXPECT_EQ(Text(cfg.ValidateV2()), c.want) << c.name;
  }
}

// Validate stops at the first problem. Clearing the storages shows it: ValidateV2 also complains
// about the maintenance storage "default", while here the text is just "not set".
TEST_F(ValidateTest, ValidateStartupChecks) {
  const std::string file = dir_.Write("file", "x");
  const std::string missing = dir_.Join("missing");
  // Mode 0600 keeps the file's permissions from being a reason to fail, so the auth case is about
  // having two token sources.
  const std::string token = dir_.Write("token", "t", 0600);
  const std::string inner = dir_.Mkdir("repositories/default/inner");
  const struct {
    const char* name;
    std::function<void(Cfg&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](Cfg&) {}, ""},
      {"no listener", [](Cfg& c) { c.socket_path.clear(); },
       "at least one of socket_path, listen_addr or tls_listen_addr must be set"},
      {"tls listener alone",
       [](Cfg& c) {
         // Valid() configures the socket as its only listener, so after this the TLS address
         // stands alone, and one listener of any kind is enough. No certificate is set, and
         // Validate doesn't ask for one here.
         c.socket_path.clear();
         c.tls_listen_addr = "localhost:9999";
       },
       ""},
      {"no storage", [](Cfg& c) { c.storage.clear(); }, "not set"},
      {"missing storage directory", [&](Cfg& c) { c.storage[0].path = missing; },
       "[0].path: doesn't exist: " + Quote(missing)},
      {"nested storages", [&](Cfg& c) { c.storage.push_back({.name = "inner", .path = inner}); },
       "[1].path: can't nest: " + Quote(inner) + " and " + Quote(storage_)},
      {"git key",
       [](Cfg& c) {
         // The accepted key comes first, to show that the loop goes past it and that the message
         // names the offending key.
         c.git.config = {{.key = "a.b"}, {.key = "core"}};
       },
       "invalid configuration key \"core\": key: key \"core\" must contain at least one section"},
      {"no secret at all", [](Cfg& c) { c.wendex = {}; }, "Wendex secret not configured"},
      {"secret from a missing tarnlink directory",
       [&](Cfg& c) {
         // Resetting wendex drops the inline secret. With a tarnlink directory set, the error is
         // about that directory instead of "Wendex secret not configured".
         c.wendex = {};
         c.tarnlink.dir = missing;
       },
       "tarnlink.dir: path doesn't exist: " + Quote(missing)},
      {"auth",
       [&](Cfg& c) {
         c.auth.token = "t";
         c.auth.token_file = token;
       },
       "token.token_file: token and token_file are mutually exclusive"},
      {"bin_dir unset", [](Cfg& c) { c.bin_dir.clear(); }, "bin_dir: is not set"},
      {"bin_dir a file", [&](Cfg& c) { c.bin_dir = file; }, "bin_dir: not a directory: " + Quote(file)},
      {"bin_dir beneath a file", [&](Cfg& c) { c.bin_dir = file + "/x"; },
       "bin_dir: stat " + file + "/x: Not a directory"},
      {"runtime_dir", [&](Cfg& c) { c.runtime_dir = missing; }, "runtime_dir: path doesn't exist: " + Quote(missing)},
      {"maintenance storage",
       [](Cfg& c) {
         c.daily_maintenance.storages = std::vector<std::string>{"default", "nope"};
       },
       "daily maintenance specified storage \"nope\" does not exist in configuration"},
      {"maintenance hour, even when disabled",
       [](Cfg& c) {
         // ValidateV2 skips the window when maintenance is disabled and accepts this same hour;
         // Validate checks it regardless.
         c.daily_maintenance.start_hour = 24;
         c.daily_maintenance.disabled = true;
       },
       "daily maintenance specified hour '24' outside range (0-23)"},
      {"maintenance minute", [](Cfg& c) { c.daily_maintenance.start_minute = 60; },
       "daily maintenance specified minute '60' outside range (0-59)"},
      {"maintenance duration", [](Cfg& c) { c.daily_maintenance.duration = 25 * kHour; },
       "daily maintenance specified duration 25h0m0s must be less than 24 hours"},
      {"maintenance of exactly a day", [](Cfg& c) { c.daily_maintenance.duration = 24 * kHour; }, ""},
      {"cgroups memory",
       [](Cfg& c) {
         // In this case and the next two the repositories' share is one above the parent's, 11
         // against 10.
         c.cgroups.memory_bytes = 10;
         c.cgroups.repositories.memory_bytes = 11;
       },
       "cgroups.repositories: memory limit cannot exceed parent"},
      {"cgroups cpu shares",
       [](Cfg& c) {
         c.cgroups.cpu_shares = 10;
         c.cgroups.repositories.cpu_shares = 11;
       },
       "cgroups.repositories: cpu shares cannot exceed parent"},
      {"cgroups cpu quota",
       [](Cfg& c) {
         c.cgroups.cpu_quota_us = 10;
         c.cgroups.repositories.cpu_quota_us = 11;
       },
       "cgroups.repositories: cpu quota cannot exceed parent"},
      {"pack-objects cache age",
       [](Cfg& c) {
         // No cache directory is set either, but the age is what gets reported, so it is tested
         // before the directory.
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.max_age = -kSecond;
       },
       "pack_objects_cache.max_age cannot be negative"},
      {"pack-objects cache without directory", [](Cfg& c) { c.pack_objects_cache.enabled = true; },
       "pack_objects_cache: cannot pick default cache directory: no storages"},
      {"pack-objects cache relative",
       [](Cfg& c) {
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.dir = "cache";
       },
       "pack_objects_cache: storage directory must be absolute path"},
      {"pack-objects cache is the storage",
       [&](Cfg& c) {
         // The trailing slash makes the strings differ although the directory is the same, so a
         // plain string comparison would miss it.
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.dir = storage_ + "/";
       },
       "pack_objects_cache: the specified cache directory cannot be the same or a parent of the storage path"},
      {"pack-objects cache above the storage",
       [&](Cfg& c) {
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.dir = dir_.Join("repositories");
       },
       "pack_objects_cache: the specified cache directory cannot be the same or a parent of the storage path"},
      // Whole path elements decide: a cache ".../repositories/def" beside a
      // storage ".../repositories/default" is fine.
      {"pack-objects cache beside a storage with a longer name",
       [&](Cfg& c) {
         c.pack_objects_cache.enabled = true;
         // Nothing creates this directory, and no error is expected: Validate doesn't require a
         // cache directory to exist.
         c.pack_objects_cache.dir = dir_.Join("repositories/def");
       },
       ""},
      {"pack-objects cache inside the storage",
       [&](Cfg& c) {
         c.pack_objects_cache.enabled = true;
         c.pack_objects_cache.dir = storage_ + "/+ostrel/PackObjectsCache";
       },
       ""},
      // The archive cache's walk removes files as the pack-objects cache's
      // does: the same rule.
      {"archive cache above the storage",
       [&](Cfg& c) {
         // The archive cache must be enabled for the rule to apply; the last case sets the same
         // directory without enabling it and passes.
         c.archive_cache.enabled = true;
         c.archive_cache.dir = dir_.Join("repositories");
       },
       "archive_cache: the specified cache directory cannot be the same or a parent of the storage path"},
      {"archive cache is the storage",
       [&](Cfg& c) {
         c.archive_cache.enabled = true;
         c.archive_cache.dir = storage_;
       },
       "archive_cache: the specified cache directory cannot be the same or a parent of the storage path"},
      {"archive cache relative", [&](Cfg& c) {
         c.archive_cache.enabled = true;
         c.archive_cache.dir = "cache";
       },
       "archive_cache: storage directory must be absolute path"},
      {"archive cache inside the storage",
       [&](Cfg& c) {
         c.archive_cache.enabled = true;
         c.archive_cache.dir = storage_ + "/+ostrel/ArchiveCache";
       },
       ""},
      {"disabled archive cache above the storage",
       [&](Cfg& c) { c.archive_cache.dir = dir_.Join("repositories"); },
       ""},
  };
  // Same scheme as the loop above, with Validate in place of ValidateV2.
  for (const auto& c : cases) {
    Cfg cfg = Valid();
    c.change(cfg);
    EXPECT_EQ(Text(cfg.Validate()), c.want) << c.name;
  }
}

// Calls the sections' own Validate methods directly. The messages begin at the field name,
// "bucket_url", with no section in front.
TEST(SectionValidateTest, NotPartOfEitherRun) {
  EXPECT_EQ(Text(BundleURIConfig{.bucket_url = "gs://bundles"}.Validate()), "");
  EXPECT_EQ(Text(BundleURIConfig{.bucket_url = "://b"}.Validate()),
            "bucket_url: parse \"://b\": missing protocol scheme");
  // Both thresholds are negative and both are reported, so this method gathers its problems too;
  // the fraction is printed as written.
  EXPECT_EQ(Text(AdaptiveLimiting{.cpu_throttled_threshold = -1, .memory_threshold = -0.5}.Validate()),
            "cpu_throttled_threshold: not in range: -1 is not greater than or equal to 0\n"
            "memory_threshold: not in range: -0.5 is not greater than or equal to 0");
}

}  // namespace
}  // namespace ostrel::config
