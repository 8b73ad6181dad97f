// The server configuration: the record `Cfg` that one TOML file (and the JSON
// object an optional configuration program prints) fills, its defaults, the
// values derived from it, and its two validations.
//
// Every section record declares its keys once, in `Fields`: for each member
// the TOML key, the JSON name when it differs, and the member. The loader's
// TOML and JSON decoders walk these descriptions; nothing else lists keys.
// Records whose JSON form uses field names matched regardless of letter case
// say so with `kJSONFieldNames`. A record embedded without a name (the limit
// keys of `ConcurrencyLimits`, the log record in `logging`) is a base class,
// and its keys stand in the embedding table.
//
// Defaults come in two kinds. Initial defaults are the members' default
// values, so a value the file gives replaces them, zero included. Fill-in
// defaults are set by `Sanitize` after decoding wherever a value is still
// zero or empty.
//
// Thread safety: plain values. The start-up builds the record on one thread
// before any component sees it; afterwards it is read-only (apart from the
// runtime-directory step, which runs before the record is shared).
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_CONFIG_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_CONFIG_H_

#include <openssl/types.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/log/config.h"
#include "internal/ostrel/config/auth/auth.h"
#include "internal/ostrel/config/cgroups/cgroups.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::config {

// A TLS protocol number, written as "TLS 1.2" or "TLS 1.3".
class TLSVersion {
 public:
  constexpr TLSVersion() = default;
  constexpr explicit TLSVersion(uint16_t version) : version_(version) {}

  // "TLS 1.2" or "TLS 1.3"; any other text fails with
  // "unsupported TLS version: %q".
  static Result<TLSVersion> Parse(std::string_view text);

  // The protocol number; 0 when unset.
  constexpr uint16_t ProtocolVersion() const { return version_; }
  // "" for 0, else the TLS library's name of the version.
  std::string String() const;

  friend bool operator==(const TLSVersion&, const TLSVersion&) = default;

 private:
  uint16_t version_ = 0;
};

inline constexpr TLSVersion kTLS12{0x0303};
inline constexpr TLSVersion kTLS13{0x0304};

// One Git configuration entry given to every Git run.
struct GitConfig {
  std::string key;
  std::string value;

  template <typename V>
  static void Fields(V& v) {
    v.Field("key", &GitConfig::key);
    v.Field("value", &GitConfig::value);
  }

  // The key rule: the first problem of the key, under the path "key".
  Error Validate() const;
  // "-c" and "key=value"; "invalid configuration key %q: %w" for a bad key.
  Result<std::vector<std::string>> GlobalArgs() const;

  friend bool operator==(const GitConfig&, const GitConfig&) = default;
};

struct Git {
  int64_t catfile_cache_size = 0;
  std::vector<GitConfig> config;
  std::string signing_key;
  std::vector<std::string> rotated_signing_keys;
  std::string committer_email;
  std::string committer_name;

  template <typename V>
  static void Fields(V& v) {
    v.Field("catfile_cache_size", &Git::catfile_cache_size);
    v.Field("config", &Git::config);
    v.Field("signing_key", &Git::signing_key);
    v.Field("rotated_signing_keys", &Git::rotated_signing_keys);
    v.Field("committer_email", &Git::committer_email);
    v.Field("committer_name", &Git::committer_name);
  }

  Error Validate() const;

  friend bool operator==(const Git&, const Git&) = default;
};

struct Storage {
  std::string name;
  std::string path;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("name", "Name", &Storage::name);
    v.Field("path", "Path", &Storage::path);
  }

  // A name is set and the path is an existing directory.
  Error Validate() const;

  friend bool operator==(const Storage&, const Storage&) = default;
};

// The error-tracking settings of the logging section.
struct Sentry {
  std::string sentry_dsn;
  std::string sentry_environment;

  friend bool operator==(const Sentry&, const Sentry&) = default;
};

struct Logging : log::Config, Sentry {
  template <typename V>
  static void Fields(V& v) {
    v.Field("format", &log::Config::Format);
    v.Field("level", &log::Config::Level);
    v.Field("sentry_dsn", &Sentry::sentry_dsn);
    v.Field("sentry_environment", &Sentry::sentry_environment);
  }

  friend bool operator==(const Logging&, const Logging&) = default;
};

// A server certificate: the chain, leaf first, and its private key.
struct TLSCertificate {
  std::vector<std::shared_ptr<::X509>> chain;
  std::shared_ptr<EVP_PKEY> private_key;
};

struct TLS {
  std::string certificate_path;
  std::string key_path;
  std::string key;  // the PEM private key itself, instead of key_path
  TLSVersion min_version = kTLS12;

  template <typename V>
  static void Fields(V& v) {
    v.Field("certificate_path", "cert_path", &TLS::certificate_path);
    v.Field("key_path", &TLS::key_path);
    v.Field("key", &TLS::key);
    v.Field("min_version", &TLS::min_version);
  }

  // The key pair from certificate_path and key (or key_path).
  Result<TLSCertificate> Certificate() const;
  Error Validate() const;

  friend bool operator==(const TLS&, const TLS&) = default;
};

struct HTTPSettings {
  uint64_t read_timeout = 0;  // seconds; 0 keeps the HTTP client's default
  std::string user;
  std::string password;
  std::string ca_file;
  std::string ca_path;

  template <typename V>
  static void Fields(V& v) {
    v.Field("read_timeout", &HTTPSettings::read_timeout);
    v.Field("user", &HTTPSettings::user);
    v.Field("password", &HTTPSettings::password);
    v.Field("ca_file", &HTTPSettings::ca_file);
    v.Field("ca_path", &HTTPSettings::ca_path);
  }

  Error Validate() const;

  friend bool operator==(const HTTPSettings&, const HTTPSettings&) = default;
};

// The platform's internal API.
struct Wendex {
  std::string url;
  std::string relative_url_root;
  HTTPSettings http_settings;
  std::string secret_file;
  std::string secret;

  template <typename V>
  static void Fields(V& v) {
    v.Field("url", &Wendex::url);
    v.Field("relative_url_root", &Wendex::relative_url_root);
    v.Field("http-settings", "http_settings", &Wendex::http_settings);
    v.Field("secret_file", &Wendex::secret_file);
    v.Field("secret", &Wendex::secret);
  }

  Error Validate() const;

  friend bool operator==(const Wendex&, const Wendex&) = default;
};

// The platform's SSH front end.
struct Tarnlink {
  std::string dir;

  template <typename V>
  static void Fields(V& v) {
    v.Field("dir", &Tarnlink::dir);
  }

  Error Validate() const;

  friend bool operator==(const Tarnlink&, const Tarnlink&) = default;
};

struct Hooks {
  std::string custom_hooks_dir;
  uint64_t packobjects_hook_max_proc = 0;
  Duration post_receive_wait_timeout;

  template <typename V>
  static void Fields(V& v) {
    v.Field("custom_hooks_dir", &Hooks::custom_hooks_dir);
    v.Field("packobjects_hook_max_proc", &Hooks::packobjects_hook_max_proc);
    v.Field("post_receive_wait_timeout", &Hooks::post_receive_wait_timeout);
  }

  friend bool operator==(const Hooks&, const Hooks&) = default;
};

// The limit keys, embedded in every table that limits concurrency.
struct ConcurrencyLimits {
  int64_t max_concurrency = 0;
  int64_t max_per_repo = 0;
  int64_t max_queue_size = 0;
  int64_t max_queue_length = 0;
  Duration max_queue_wait;
  bool adaptive = false;
  int64_t initial_limit = 0;
  int64_t max_limit = 0;
  int64_t min_limit = 0;

  template <typename V>
  static void Fields(V& v) {
    v.Field("max_concurrency", &ConcurrencyLimits::max_concurrency);
    v.Field("max_per_repo", &ConcurrencyLimits::max_per_repo);
    v.Field("max_queue_size", &ConcurrencyLimits::max_queue_size);
    v.Field("max_queue_length", &ConcurrencyLimits::max_queue_length);
    v.Field("max_queue_wait", &ConcurrencyLimits::max_queue_wait);
    v.Field("adaptive", &ConcurrencyLimits::adaptive);
    v.Field("initial_limit", &ConcurrencyLimits::initial_limit);
    v.Field("max_limit", &ConcurrencyLimits::max_limit);
    v.Field("min_limit", &ConcurrencyLimits::min_limit);
  }

  // Whether these limits limit anything: adaptive, or a positive
  // max_concurrency or max_per_repo.
  bool IsSet() const { return adaptive || max_concurrency > 0 || max_per_repo > 0; }
  // max_concurrency when positive, else max_per_repo. (Inside `Concurrency`,
  // whose name hides it, call it as `ConcurrencyLimits::Concurrency()`.)
  int64_t Concurrency() const { return max_concurrency > 0 ? max_concurrency : max_per_repo; }
  // Every problem of the limits, possibly none.
  cfgerror::ValidationErrors Validate() const;

  friend bool operator==(const ConcurrencyLimits&, const ConcurrencyLimits&) = default;
};

// Limits for unauthenticated calls, with their own global limits. The
// `unauthenticated` tables of `concurrency` entries and of
// `pack_objects_limiting` share this shape.
struct ConcurrencyUnauthenticated : ConcurrencyLimits {
  ConcurrencyLimits global;

  template <typename V>
  static void Fields(V& v) {
    ConcurrencyLimits::Fields(v);
    v.Field("global", &ConcurrencyUnauthenticated::global);
  }

  // Whether its own or its global limits are set.
  bool IsSet() const { return ConcurrencyLimits::IsSet() || global.IsSet(); }
  // The set limits' problems: its own directly, the global ones under
  // "global".
  cfgerror::ValidationErrors Validate() const;

  friend bool operator==(const ConcurrencyUnauthenticated&, const ConcurrencyUnauthenticated&) = default;
};
using PackObjectsLimitingUnauthenticated = ConcurrencyUnauthenticated;

// The concurrency limits of one RPC, named by its full method name.
struct Concurrency : ConcurrencyLimits {
  std::string rpc;
  ConcurrencyLimits global;
  ConcurrencyUnauthenticated unauthenticated;

  template <typename V>
  static void Fields(V& v) {
    v.Field("rpc", &Concurrency::rpc);
    ConcurrencyLimits::Fields(v);
    v.Field("global", &Concurrency::global);
    v.Field("unauthenticated", &Concurrency::unauthenticated);
  }

  Error Validate() const;

  friend bool operator==(const Concurrency&, const Concurrency&) = default;
};

struct PackObjectsLimiting : ConcurrencyLimits {
  PackObjectsLimitingUnauthenticated unauthenticated;

  PackObjectsLimiting() { max_concurrency = 200; }

  template <typename V>
  static void Fields(V& v) {
    ConcurrencyLimits::Fields(v);
    v.Field("unauthenticated", &PackObjectsLimiting::unauthenticated);
  }

  // max_queue_size when positive, else max_queue_length.
  int64_t QueueMax() const { return max_queue_size > 0 ? max_queue_size : max_queue_length; }
  Error Validate() const;

  friend bool operator==(const PackObjectsLimiting&, const PackObjectsLimiting&) = default;
};

// The daily background optimisation window.
struct DailyJob {
  uint64_t start_hour = 0;
  uint64_t start_minute = 0;
  Duration duration;
  // Absent and empty differ: an empty list given in the file keeps the
  // fill-in default away.
  std::optional<std::vector<std::string>> storages;
  bool disabled = false;

  template <typename V>
  static void Fields(V& v) {
    v.Field("start_hour", &DailyJob::start_hour);
    v.Field("start_minute", &DailyJob::start_minute);
    v.Field("duration", &DailyJob::duration);
    v.Field("storages", &DailyJob::storages);
    v.Field("disabled", &DailyJob::disabled);
  }

  // True when duration is 0 or no storage is listed, else disabled.
  bool IsDisabled() const;
  // The window's problems, given the names of the configured storages.
  Error Validate(const std::vector<std::string>& storage_names) const;

  friend bool operator==(const DailyJob&, const DailyJob&) = default;
};

// A cache of generated streams (pack data or archives).
struct StreamCacheConfig {
  bool enabled = false;
  bool backpressure = false;
  std::string dir;
  Duration max_age;
  int64_t min_occurrences = 0;
  // "pack_objects" or "archive" once enabled; not a key.
  std::string Name;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &StreamCacheConfig::enabled);
    v.Field("backpressure", &StreamCacheConfig::backpressure);
    v.Field("dir", &StreamCacheConfig::dir);
    v.Field("max_age", &StreamCacheConfig::max_age);
    v.Field("min_occurrences", &StreamCacheConfig::min_occurrences);
  }

  Error Validate() const;

  friend bool operator==(const StreamCacheConfig&, const StreamCacheConfig&) = default;
};

struct BackupConfig {
  std::string bucket_url;
  std::string wal_bucket_url;  // backups of write-ahead logs
  uint64_t wal_backup_worker_count = 0;
  int64_t buffer_size = 0;

  template <typename V>
  static void Fields(V& v) {
    v.Field("bucket_url", &BackupConfig::bucket_url);
    v.Field("wal_bucket_url", &BackupConfig::wal_bucket_url);
    v.Field("wal_backup_worker_count", &BackupConfig::wal_backup_worker_count);
    v.Field("buffer_size", &BackupConfig::buffer_size);
  }

  Error Validate() const;

  friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

struct BundleURIConfig {
  std::string bucket_url;

  template <typename V>
  static void Fields(V& v) {
    v.Field("bucket_url", &BundleURIConfig::bucket_url);
  }

  Error Validate() const;

  friend bool operator==(const BundleURIConfig&, const BundleURIConfig&) = default;
};

struct TimeoutConfig {
  Duration upload_pack_negotiation;
  Duration upload_archive_negotiation;

  template <typename V>
  static void Fields(V& v) {
    v.Field("upload_pack_negotiation", &TimeoutConfig::upload_pack_negotiation);
    v.Field("upload_archive_negotiation", &TimeoutConfig::upload_archive_negotiation);
  }

  friend bool operator==(const TimeoutConfig&, const TimeoutConfig&) = default;
};

struct Transactions {
  bool enabled = false;
  uint64_t max_inactive_partitions = 0;
  bool recover_pending_wal = false;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &Transactions::enabled);
    v.Field("max_inactive_partitions", &Transactions::max_inactive_partitions);
    v.Field("recover_pending_wal", &Transactions::recover_pending_wal);
  }

  friend bool operator==(const Transactions&, const Transactions&) = default;
};

// Pressure-stall thresholds of one resource.
struct PSIResourceConfig {
  bool enabled = false;
  double warning_threshold = 0;
  double backoff_threshold = 0;
  double critical_threshold = 0;
  int64_t sustain_duration_seconds = 0;
  double fast_fall_ratio = 0;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &PSIResourceConfig::enabled);
    v.Field("warning_threshold", &PSIResourceConfig::warning_threshold);
    v.Field("backoff_threshold", &PSIResourceConfig::backoff_threshold);
    v.Field("critical_threshold", &PSIResourceConfig::critical_threshold);
    v.Field("sustain_duration_seconds", &PSIResourceConfig::sustain_duration_seconds);
    v.Field("fast_fall_ratio", &PSIResourceConfig::fast_fall_ratio);
  }

  // A copy whose unset values (0 or negative; a sustain below 1) take the
  // defaults of the resource ("cpu", or anything else for memory and io).
  PSIResourceConfig FulfillDefaults(std::string_view resource) const;

  friend bool operator==(const PSIResourceConfig&, const PSIResourceConfig&) = default;
};

struct PSIPressureConfig {
  PSIResourceConfig memory;
  PSIResourceConfig io;
  PSIResourceConfig cpu;

  template <typename V>
  static void Fields(V& v) {
    v.Field("memory", &PSIPressureConfig::memory);
    v.Field("io", &PSIPressureConfig::io);
    v.Field("cpu", &PSIPressureConfig::cpu);
  }

  friend bool operator==(const PSIPressureConfig&, const PSIPressureConfig&) = default;
};

struct AdaptiveLimiting {
  double cpu_throttled_threshold = 0;
  double memory_threshold = 0;
  PSIPressureConfig psi_pressure;

  template <typename V>
  static void Fields(V& v) {
    v.Field("cpu_throttled_threshold", &AdaptiveLimiting::cpu_throttled_threshold);
    v.Field("memory_threshold", &AdaptiveLimiting::memory_threshold);
    v.Field("psi_pressure", &AdaptiveLimiting::psi_pressure);
  }

  Error Validate() const;

  friend bool operator==(const AdaptiveLimiting&, const AdaptiveLimiting&) = default;
};

struct LoadShedder {
  bool enabled = false;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &LoadShedder::enabled);
  }

  friend bool operator==(const LoadShedder&, const LoadShedder&) = default;
};

// Offloading of objects to object storage.
struct Offloading {
  bool enabled = false;
  std::string cache_root;
  std::string bucket_url;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &Offloading::enabled);
    v.Field("cache_root", &Offloading::cache_root);
    v.Field("bucket_url", &Offloading::bucket_url);
  }

  Error Validate() const;

  friend bool operator==(const Offloading&, const Offloading&) = default;
};

struct PoolMetadataConfig {
  std::string database_path;

  template <typename V>
  static void Fields(V& v) {
    v.Field("database_path", &PoolMetadataConfig::database_path);
  }

  friend bool operator==(const PoolMetadataConfig&, const PoolMetadataConfig&) = default;
};

// Multi-version reference state; a bucket URL is refused at start-up.
struct MVCC {
  std::string object_storage_bucket_url;

  template <typename V>
  static void Fields(V& v) {
    v.Field("object_storage_bucket_url", &MVCC::object_storage_bucket_url);
  }

  Error Validate() const;

  friend bool operator==(const MVCC&, const MVCC&) = default;
};

// The whole server configuration. A default-constructed record holds the
// initial defaults and nothing else.
struct Cfg {
  std::string config_command;
  std::string socket_path;
  std::string listen_addr;
  std::string tls_listen_addr;
  std::string prometheus_listen_addr;
  std::string bin_dir;
  std::string runtime_dir;
  Git git;
  std::vector<config::Storage> storage;
  Logging logging;
  ostrel::prometheus::Config prometheus;
  ostrel::auth::Config auth;
  TLS tls;
  Wendex wendex;
  Tarnlink tarnlink;
  Hooks hooks;
  std::vector<config::Concurrency> concurrency;
  // Absent (not merely empty) takes the fill-in default.
  std::optional<std::vector<std::string>> internal_clients;
  Duration graceful_restart_timeout;
  DailyJob daily_maintenance;
  ostrel::cgroups::Config cgroups;
  StreamCacheConfig pack_objects_cache = [] {
    StreamCacheConfig c;
    c.backpressure = true;
    c.min_occurrences = 1;
    return c;
  }();
  PackObjectsLimiting pack_objects_limiting;
  StreamCacheConfig archive_cache;
  BackupConfig backup;
  BundleURIConfig bundle_uri;
  TimeoutConfig timeout;
  Transactions transactions;
  AdaptiveLimiting adaptive_limiting;
  LoadShedder load_shedder;
  Offloading offloading;
  bool use_libp2p_yamux = false;
  PoolMetadataConfig pool_metadata;
  MVCC mvcc;

  template <typename V>
  static void Fields(V& v) {
    v.Field("config_command", &Cfg::config_command);
    v.Field("socket_path", &Cfg::socket_path);
    v.Field("listen_addr", &Cfg::listen_addr);
    v.Field("tls_listen_addr", &Cfg::tls_listen_addr);
    v.Field("prometheus_listen_addr", &Cfg::prometheus_listen_addr);
    v.Field("bin_dir", &Cfg::bin_dir);
    v.Field("runtime_dir", &Cfg::runtime_dir);
    v.Field("git", &Cfg::git);
    v.Field("storage", &Cfg::storage);
    v.Field("logging", &Cfg::logging);
    v.Field("prometheus", &Cfg::prometheus);
    v.Field("auth", &Cfg::auth);
    v.Field("tls", &Cfg::tls);
    v.Field("wendex", &Cfg::wendex);
    v.Field("tarnlink", &Cfg::tarnlink);
    v.Field("hooks", &Cfg::hooks);
    v.Field("concurrency", &Cfg::concurrency);
    v.Field("internal_clients", &Cfg::internal_clients);
    v.Field("graceful_restart_timeout", &Cfg::graceful_restart_timeout);
    v.Field("daily_maintenance", &Cfg::daily_maintenance);
    v.Field("cgroups", &Cfg::cgroups);
    v.Field("pack_objects_cache", &Cfg::pack_objects_cache);
    v.Field("pack_objects_limiting", &Cfg::pack_objects_limiting);
    v.Field("archive_cache", &Cfg::archive_cache);
    v.Field("backup", &Cfg::backup);
    v.Field("bundle_uri", &Cfg::bundle_uri);
    v.Field("timeout", &Cfg::timeout);
    v.Field("transactions", &Cfg::transactions);
    v.Field("adaptive_limiting", &Cfg::adaptive_limiting);
    v.Field("load_shedder", &Cfg::load_shedder);
    v.Field("offloading", &Cfg::offloading);
    v.Field("use_libp2p_yamux", &Cfg::use_libp2p_yamux);
    v.Field("pool_metadata", &Cfg::pool_metadata);
    v.Field("mvcc", &Cfg::mvcc);
  }

  // Makes bin_dir and runtime_dir absolute and sets the fill-in defaults;
  // fails only when the working directory cannot be found.
  [[nodiscard]] Error Sanitize();

  // Where the executable `name` lies: the runtime directory for the packed
  // executables, bin_dir for any other.
  std::string BinaryPath(std::string_view name) const;
  // The first storage named exactly `name`.
  std::optional<std::string> StoragePath(std::string_view name) const;
  std::optional<config::Storage> Storage(std::string_view name) const;
  // Whether backchannel sessions use the alternative stream multiplexer.
  bool UseLibP2P() const;
  // The internal socket; meaningful once runtime_dir is the process's own.
  std::string InternalSocketDir() const;
  std::string InternalSocketPath() const;
  // The first configured listener with its scheme ("unix:", "tcp://",
  // "tls://"); "no address configured" when there is none.
  Result<std::string> GetAddressWithScheme() const;

  // The start-up check: the first failing check's error.
  Error Validate() const;
  // The complete check: every problem with its key path, one per line.
  Error ValidateV2() const;

  friend bool operator==(const Cfg&, const Cfg&) = default;
};

// A failure of the TOML reader: a syntax error, or a value that does not fit
// its key (the wrong type, a negative number for an unsigned key, a duration
// or TLS version it cannot read). It says where: the 1-based line and
// column of the text, and for a value the key path (one segment per table,
// "[i]" for an element of an array), which a syntax error lacks. Its text
// is "toml: " and what went wrong.
class TomlDecodeError final : public ErrorNode {
 public:
  TomlDecodeError(std::string description, int64_t line, int64_t column, std::vector<std::string> key = {})
      : description_(std::move(description)), line_(line), column_(column), key_(std::move(key)) {}

  std::string Message() const override { return "toml: " + description_; }
  std::string TypeName() const override { return "config.TomlDecodeError"; }

  int64_t Line() const { return line_; }
  int64_t Column() const { return column_; }
  const std::vector<std::string>& Key() const { return key_; }

 private:
  std::string description_;
  int64_t line_;
  int64_t column_;
  std::vector<std::string> key_;
};

// Reads the TOML configuration from `in`, lays the JSON output of
// config_command over it, reads the token file, fills in the defaults and
// cleans the storage paths. Does not validate. A failure of the TOML reader
// is "load toml: %w" around a TomlDecodeError.
Result<Cfg> Load(std::istream& in);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_CONFIG_H_
