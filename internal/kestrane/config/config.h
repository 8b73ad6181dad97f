// The router's configuration: the record `Config` that one TOML file (and
// the JSON object an optional configuration program prints) fills, its
// defaults, the views other components read, and its two validations.
//
// Like the server's records, every section declares its keys once in
// `Fields` (TOML key, JSON name when it differs, member), and the shared
// decoders of the server configuration walk these descriptions. Initial
// defaults are the members' default values, so a value the file gives
// replaces them, zero included; the derived defaults are filled in after
// decoding (see FromReader).
//
// Thread safety: plain values. The start-up builds the record on one thread
// before any component sees it; afterwards it is read-only.
#ifndef OSTREL_INTERNAL_KESTRANE_CONFIG_CONFIG_H_
#define OSTREL_INTERNAL_KESTRANE_CONFIG_CONFIG_H_

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/log/config.h"
#include "internal/ostrel/config/auth/auth.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::kestrane::config {

inline const Error errNoListener = NewError("no listen address or socket path configured");
inline const Error errNoVirtualStorages = NewError("no virtual storages configured");
inline const Error errVirtualStorageUnnamed = NewError("virtual storages must have a name");
inline const Error errNoOstrelServers = NewError("no primary ostrel backends configured");
inline const Error errVirtualStoragesNotUnique = NewError("virtual storages must have unique names");
inline const Error errOstrelWithoutStorage = NewError("all ostrel nodes must have a storage");
inline const Error errOstrelWithoutAddr = NewError("all ostrel nodes must have an address");
inline const Error errDuplicateStorage = NewError("internal ostrel storages are not unique");

// The election strategies of the failover section.
inline constexpr std::string_view ElectionStrategyLocal = "local";
inline constexpr std::string_view ElectionStrategySQL = "sql";
inline constexpr std::string_view ElectionStrategyPerRepository = "per_repository";

struct BackgroundVerification {
  // Replicas verified longer ago than this are verified again; zero or
  // negative switches the verifier off.
  Duration verification_interval = 168 * kHour;
  bool delete_invalid_records = true;

  template <typename V>
  static void Fields(V& v) {
    v.Field("verification_interval", &BackgroundVerification::verification_interval);
    v.Field("delete_invalid_records", &BackgroundVerification::delete_invalid_records);
  }

  Error Validate() const;
  friend bool operator==(const BackgroundVerification&, const BackgroundVerification&) = default;
};

struct Reconciliation {
  Duration scheduling_interval = 5 * kMinute;  // zero or negative: off
  std::vector<double> histogram_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  template <typename V>
  static void Fields(V& v) {
    v.Field("scheduling_interval", &Reconciliation::scheduling_interval);
    v.Field("histogram_buckets", &Reconciliation::histogram_buckets);
  }

  Error Validate() const;
  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};

// The default reconciliation section: 5 minutes and the eleven buckets.
Reconciliation DefaultReconciliationConfig();

struct Replication {
  uint64_t batch_size = 10;
  uint64_t parallel_storage_processing_workers = 1;

  template <typename V>
  static void Fields(V& v) {
    v.Field("batch_size", &Replication::batch_size);
    v.Field("parallel_storage_processing_workers", &Replication::parallel_storage_processing_workers);
  }

  Error Validate() const;
  friend bool operator==(const Replication&, const Replication&) = default;
};

// One server (storage) of a virtual storage.
struct Node {
  std::string storage;
  std::string address;
  std::string token;  // the secret towards this server; never printed

  template <typename V>
  static void Fields(V& v) {
    v.Field("storage", &Node::storage);
    v.Field("address", &Node::address);
    v.Field("token", &Node::token);
  }

  // {"address":...,"storage":...}: the token is left out.
  std::string MarshalJSON() const;
  // "storage_name: <storage>, address: <address>".
  std::string String() const;

  Error Validate() const;
  friend bool operator==(const Node&, const Node&) = default;
};

struct VirtualStorage {
  std::string name;
  std::vector<Node> nodes;
  // Storages a new repository is assigned to; 0 means all of them.
  int64_t default_replication_factor = 0;

  template <typename V>
  static void Fields(V& v) {
    v.Field("name", &VirtualStorage::name);
    v.Field("node", &VirtualStorage::nodes);
    v.Field("default_replication_factor", &VirtualStorage::default_replication_factor);
  }

  Error Validate() const;
  friend bool operator==(const VirtualStorage&, const VirtualStorage&) = default;
};

// The nine settings of one kind of PostgreSQL connection.
struct DBConnection {
  std::string host;  // host name, or the directory of the server's Unix socket
  int64_t port = 0;  // 0: not given
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
  std::string sslcert;
  std::string sslkey;
  std::string sslrootcert;

  template <typename V>
  static void Fields(V& v) {
    v.Field("host", &DBConnection::host);
    v.Field("port", &DBConnection::port);
    v.Field("user", &DBConnection::user);
    v.Field("password", &DBConnection::password);
    v.Field("dbname", &DBConnection::dbname);
    v.Field("sslmode", &DBConnection::sslmode);
    v.Field("sslcert", &DBConnection::sslcert);
    v.Field("sslkey", &DBConnection::sslkey);
    v.Field("sslrootcert", &DBConnection::sslrootcert);
  }

  friend bool operator==(const DBConnection&, const DBConnection&) = default;
};

// The database section: the main connection settings, those of the
// connections that need a session of their own (listeners), and the host
// and port that bypass a connection pooler.
struct DB : DBConnection {
  DBConnection session_pooled;
  std::string host_no_proxy;
  int64_t port_no_proxy = 0;

  template <typename V>
  static void Fields(V& v) {
    DBConnection::Fields(v);
    v.Field("session_pooled", &DB::session_pooled);
    v.Field("host_no_proxy", &DB::host_no_proxy);
    v.Field("port_no_proxy", &DB::port_no_proxy);
  }

  friend bool operator==(const DB&, const DB&) = default;
};

struct Failover {
  bool enabled = true;
  std::string election_strategy = std::string(ElectionStrategyPerRepository);
  Duration error_threshold_window;
  uint32_t write_error_threshold_count = 0;
  uint32_t read_error_threshold_count = 0;
  Duration bootstrap_interval;
  Duration monitor_interval;
  Duration health_check_timeout;

  template <typename V>
  static void Fields(V& v) {
    v.Field("enabled", &Failover::enabled);
    v.Field("election_strategy", &Failover::election_strategy);
    v.Field("error_threshold_window", &Failover::error_threshold_window);
    v.Field("write_error_threshold_count", &Failover::write_error_threshold_count);
    v.Field("read_error_threshold_count", &Failover::read_error_threshold_count);
    v.Field("bootstrap_interval", &Failover::bootstrap_interval);
    v.Field("monitor_interval", &Failover::monitor_interval);
    v.Field("health_check_timeout", &Failover::health_check_timeout);
  }

  // Whether read/write error tracking is configured: false without error
  // when the window and both counts are zero; false with "threshold window
  // not set", "write error threshold not set" or "read error threshold not
  // set" for the first one missing otherwise.
  Result<bool> ErrorThresholdsConfigured() const;

  Error Validate() const;
  friend bool operator==(const Failover&, const Failover&) = default;
};

struct RepositoriesCleanup {
  Duration check_interval = 30 * kMinute;
  Duration run_interval = 24 * kHour;  // zero or negative: the cleaner is off
  uint64_t repositories_in_batch = 16;

  template <typename V>
  static void Fields(V& v) {
    v.Field("check_interval", &RepositoriesCleanup::check_interval);
    v.Field("run_interval", &RepositoriesCleanup::run_interval);
    v.Field("repositories_in_batch", &RepositoriesCleanup::repositories_in_batch);
  }

  Error Validate() const;
  friend bool operator==(const RepositoriesCleanup&, const RepositoriesCleanup&) = default;
};

// The multiplexer's settings on the backchannel sessions the router opens.
struct Yamux {
  uint32_t maximum_stream_window_size_bytes = 262144;
  uint64_t accept_backlog = 256;

  template <typename V>
  static void Fields(V& v) {
    v.Field("maximum_stream_window_size_bytes", &Yamux::maximum_stream_window_size_bytes);
    v.Field("accept_backlog", &Yamux::accept_backlog);
  }

  Error Validate() const;
  friend bool operator==(const Yamux&, const Yamux&) = default;
};

// The multiplexer's own defaults: 262144 bytes and 256 streams.
Yamux DefaultYamuxConfig();

struct Logging : log::Config {
  Logging() : log::Config{.Format = "text", .Level = "info"} {}

  template <typename V>
  static void Fields(V& v) {
    v.Field("format", &log::Config::Format);
    v.Field("level", &log::Config::Level);
  }

  friend bool operator==(const Logging&, const Logging&) = default;
};

struct Sentry {
  std::string sentry_dsn;
  std::string sentry_environment;

  template <typename V>
  static void Fields(V& v) {
    v.Field("sentry_dsn", &Sentry::sentry_dsn);
    v.Field("sentry_environment", &Sentry::sentry_environment);
  }

  friend bool operator==(const Sentry&, const Sentry&) = default;
};

struct Config {
  std::string config_command;
  // When false, the start-up replaces the election strategy by
  // "per_repository" after validation.
  bool allow_legacy_electors = false;
  BackgroundVerification background_verification;
  Reconciliation reconciliation;
  Replication replication;
  std::string listen_addr;
  std::string tls_listen_addr;
  std::string socket_path;
  std::vector<VirtualStorage> virtual_storages;
  Logging logging;
  Sentry sentry;
  std::string prometheus_listen_addr;
  prometheus::Config prometheus;
  auth::Config auth;
  ::ostrel::config::TLS tls;
  DB db;
  Failover failover;
  bool memory_queue_enabled = false;
  Duration graceful_stop_timeout;
  RepositoriesCleanup repositories_cleanup;
  Yamux yamux;

  template <typename V>
  static void Fields(V& v) {
    v.Field("config_command", &Config::config_command);
    v.Field("i_understand_my_election_strategy_is_unsupported_and_will_be_removed_without_warning",
            &Config::allow_legacy_electors);
    v.Field("background_verification", &Config::background_verification);
    v.Field("reconciliation", &Config::reconciliation);
    v.Field("replication", &Config::replication);
    v.Field("listen_addr", &Config::listen_addr);
    v.Field("tls_listen_addr", &Config::tls_listen_addr);
    v.Field("socket_path", &Config::socket_path);
    v.Field("virtual_storage", &Config::virtual_storages);
    v.Field("logging", &Config::logging);
    v.Field("sentry", &Config::sentry);
    v.Field("prometheus_listen_addr", &Config::prometheus_listen_addr);
    v.Field("prometheus", &Config::prometheus);
    v.Field("auth", &Config::auth);
    v.Field("tls", &Config::tls);
    v.Field("database", &Config::db);
    v.Field("failover", &Config::failover);
    v.Field("memory_queue_enabled", &Config::memory_queue_enabled);
    v.Field("graceful_stop_timeout", &Config::graceful_stop_timeout);
    v.Field("repositories_cleanup", &Config::repositories_cleanup);
    v.Field("yamux", &Config::yamux);
  }

  // The start-up validation: the first problem found.
  Error Validate() const;
  // The complete validation: every problem with its key path, as a
  // cfgerror::ValidationErrors list.
  Error ValidateV2() const;

  // Whether the router needs its database: unless the in-memory queue is
  // used and failover is off or elects locally.
  bool NeedsSQL() const;
  std::vector<std::string> VirtualStorageNames() const;
  std::map<std::string, std::vector<std::string>> StorageNames() const;
  std::map<std::string, int64_t> DefaultReplicationFactors() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Parses a router configuration: defaults, then the TOML document (whose
// decoding error, a ostrel::config::TomlDecodeError, is returned
// unchanged), then the JSON that config_command prints ("running config
// command: %w[, stderr: %q]", "unmarshalling generated config: %w"), the
// derived defaults and the token file. No configuration on any error.
Result<Config> FromReader(std::istream& in);
// Reads the file and parses it as FromReader does; a read failure is
// returned unchanged.
Result<Config> FromFile(const std::string& path);

// The TOML decoding step alone, over the defaults: for tools that must not
// run config_command.
Error DecodeTOML(std::string_view text, Config& cfg);

}  // namespace ostrel::kestrane::config

#endif  // OSTREL_INTERNAL_KESTRANE_CONFIG_CONFIG_H_
