/*
 * Builds the server configuration and derives paths and addresses from it. Load decodes the TOML
 * text, lets the optional configuration program overlay it with JSON, reads the token file, runs
 * Sanitize and cleans the storage paths, stopping at the first failure. Sanitize fills only values
 * still unset, so it has to follow both decoders. The lookup methods just read the finished
 * record; those for sockets and packed executables build on runtime_dir.
 */
#include "internal/ostrel/config/config.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <string>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/ostrel/config/abspath.h"
#include "internal/ostrel/config/command.h"
#include "internal/ostrel/config/decode.h"

namespace ostrel::config {
namespace {

// The executables packed into the server and unpacked into its runtime
// directory.
constexpr std::array<std::string_view, 4> kPackedBinaries = {
    "ostrel-hooks",
    "ostrel-ssh",
    "ostrel-lfs-smudge",
    "ostrel-gpg",
};

}  // namespace

bool DailyJob::IsDisabled() const {
  if (duration == Duration(0) || !storages.has_value() || storages->empty()) return true;
  return disabled;
}

PSIResourceConfig PSIResourceConfig::FulfillDefaults(std::string_view resource) const {
  const bool cpu = resource == "cpu";
  PSIResourceConfig out = *this;
  // Each value is filled in separately: for memory, a configured warning of 15 is kept while
  // backoff and critical become 20 and 40.
  if (out.warning_threshold <= 0) out.warning_threshold = cpu ? 20 : 10;
  if (out.backoff_threshold <= 0) out.backoff_threshold = cpu ? 25 : 20;
  if (out.critical_threshold <= 0) out.critical_threshold = cpu ? 50 : 40;
  if (out.sustain_duration_seconds < 1) out.sustain_duration_seconds = 30;
  if (out.fast_fall_ratio <= 0) out.fast_fall_ratio = 0.85;
  return out;
}

Error Cfg::Sanitize() {
  // An unset directory stays empty instead of being resolved against the working directory.
  if (!bin_dir.empty()) {
    auto abs = AbsPath(bin_dir);
    if (!abs) return abs.error();
    bin_dir = *abs;
  }
  if (!runtime_dir.empty()) {
    auto abs = AbsPath(runtime_dir);
    if (!abs) return abs.error();
    runtime_dir = *abs;
  }

  if (pack_objects_cache.enabled) {
    pack_objects_cache.Name = "pack_objects";
    if (pack_objects_cache.max_age == Duration(0)) pack_objects_cache.max_age = 5 * kMinute;
    // The cache goes into the first storage, so /srv/data gives
    // /srv/data/+ostrel/PackObjectsCache. Without storages there is no front() to read, and dir
    // stays empty.
    if (pack_objects_cache.dir.empty() && !storage.empty()) {
      pack_objects_cache.dir = filepath::Join(storage.front().path, "+ostrel", "PackObjectsCache");
    }
  }
  // max_queue_length stands in for an unset max_queue_size: a length of 50 gives a size of 50, and
  // both at 0 give 200. A negative length leaves the size at 0.
  if (pack_objects_limiting.max_queue_size == 0) {
    if (pack_objects_limiting.max_queue_length == 0) {
      pack_objects_limiting.max_queue_size = 200;
    } else if (pack_objects_limiting.max_queue_length > 0) {
      pack_objects_limiting.max_queue_size = pack_objects_limiting.max_queue_length;
    }
  }
  if (archive_cache.enabled) {
    archive_cache.Name = "archive";
    if (archive_cache.max_age == Duration(0)) archive_cache.max_age = 5 * kMinute;
    if (archive_cache.dir.empty() && !storage.empty()) {
      archive_cache.dir = filepath::Join(storage.front().path, "+ostrel", "ArchiveCache");
    }
  }
  // Only the entry's own limits get this default; its global and unauthenticated tables are left
  // as they are.
  for (config::Concurrency& c : concurrency) {
    if (c.max_queue_size == 0) c.max_queue_size = 500;
  }
  if (!internal_clients.has_value()) internal_clients = std::vector<std::string>{"wendex-fenwick", "wendex-quorle"};
  if (graceful_restart_timeout == Duration(0)) graceful_restart_timeout = kMinute;
  if (hooks.post_receive_wait_timeout == Duration(0)) hooks.post_receive_wait_timeout = kMinute;
  if (wendex.secret_file.empty() && wendex.secret.empty()) {
    wendex.secret_file = filepath::Join(tarnlink.dir, ".tarnlink_secret");
  }
  if (hooks.custom_hooks_dir.empty() && !tarnlink.dir.empty()) {
    hooks.custom_hooks_dir = filepath::Join(tarnlink.dir, "hooks");
  }
  // The whole record is compared with an untouched one, so setting just disabled = true keeps this
  // default away entirely. Writing start_hour = 0 alone changes nothing, and the default still
  // applies.
  if (daily_maintenance == DailyJob{}) {
    std::vector<std::string> names;
    for (const config::Storage& s : storage) names.push_back(s.name);
    daily_maintenance = DailyJob{
        .start_hour = 12,
        .start_minute = 0,
        .duration = 10 * kMinute,
        .storages = std::move(names),
        .disabled = false,
    };
  }
  if (cgroups.mountpoint.empty()) cgroups.mountpoint = "/sys/fs/cgroup";
  if (cgroups.hierarchy_root.empty()) cgroups.hierarchy_root = "ostrel";
  // Must run before the check below: an older count of 4 first becomes repositories.count, and
  // only then is max_cgroups_per_repo raised from 0 to 1.
  cgroups.FallbackToOldVersion();
  if (cgroups.repositories.count != 0 && cgroups.repositories.max_cgroups_per_repo == 0) {
    cgroups.repositories.max_cgroups_per_repo = 1;
  }
  if (backup.wal_backup_worker_count == 0) backup.wal_backup_worker_count = 1;
  if (timeout.upload_pack_negotiation == Duration(0)) timeout.upload_pack_negotiation = 10 * kMinute;
  if (timeout.upload_archive_negotiation == Duration(0)) timeout.upload_archive_negotiation = kMinute;
  if (logging.Format.empty()) logging.Format = "text";
  if (logging.Level.empty()) logging.Level = "info";
  if (transactions.max_inactive_partitions == 0) transactions.max_inactive_partitions = 100;
  PSIPressureConfig& psi = adaptive_limiting.psi_pressure;
  // Thresholds of a resource that isn't enabled keep their zeros.
  if (psi.memory.enabled) psi.memory = psi.memory.FulfillDefaults("memory");
  if (psi.io.enabled) psi.io = psi.io.FulfillDefaults("io");
  if (psi.cpu.enabled) psi.cpu = psi.cpu.FulfillDefaults("cpu");
  return nullptr;
}

std::string Cfg::BinaryPath(std::string_view name) const {
  for (std::string_view packed : kPackedBinaries) {
    if (name == packed) return filepath::Join(runtime_dir, name);
  }
  return filepath::Join(bin_dir, name);
}

std::optional<std::string> Cfg::StoragePath(std::string_view name) const {
  if (auto s = Storage(name)) return s->path;
  return std::nullopt;
}

std::optional<config::Storage> Cfg::Storage(std::string_view name) const {
  for (const config::Storage& s : storage) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// The environment can turn the multiplexer on but can't turn it off when the file enables it. Only
// the exact text "true" counts, so "1" or "TRUE" has no effect.
bool Cfg::UseLibP2P() const {
  if (use_libp2p_yamux) return true;
  const char* env = std::getenv("OSTREL_USE_LIBP2P_YAMUX");
  return env != nullptr && std::string_view(env) == "true";
}

std::string Cfg::InternalSocketDir() const { return filepath::Join(runtime_dir, "sock.d"); }

std::string Cfg::InternalSocketPath() const { return filepath::Join(InternalSocketDir(), "intern"); }

// When several listeners are configured, the Unix socket comes before plain TCP, and TCP before
// TLS. A socket path of /run/a.sock becomes unix:/run/a.sock.
Result<std::string> Cfg::GetAddressWithScheme() const {
  if (!socket_path.empty()) return "unix:" + socket_path;
  if (!listen_addr.empty()) return "tcp://" + listen_addr;
  if (!tls_listen_addr.empty()) return "tls://" + tls_listen_addr;
  return std::unexpected(NewError("no address configured"));
}

Result<Cfg> Load(std::istream& in) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(Errorf("load toml: %w", NewError("reading the configuration failed")));

  Cfg cfg;
  if (Error err = DecodeTOML(text, cfg)) return std::unexpected(Errorf("load toml: %w", err));

  if (!cfg.config_command.empty()) {
    auto run = RunProgram(cfg.config_command);
    if (!run) return std::unexpected(Errorf("running config command: %w", run.error()));
    // The program ran but failed, so its standard error is quoted in the message to show why.
    if (run->exit_error) {
      return std::unexpected(Errorf("running config command: %w, stderr: %q", run->exit_error, run->stderr_text));
    }
    // Decodes into the record the TOML has already filled, so values the program doesn't print are
    // kept.
    if (Error err = DecodeJSON(run->stdout_text, cfg)) {
      return std::unexpected(Errorf("unmarshalling generated config: %w", err));
    }
  }

  // Comes after the JSON step, since the program may have supplied or replaced token_file.
  if (!cfg.auth.token_file.empty()) {
    if (Error err = cfg.auth.SetTokenFromFile()) return std::unexpected(err);
  }
  if (Error err = cfg.Sanitize()) return std::unexpected(err);
  // Storage paths are cleaned but, unlike bin_dir and runtime_dir, not made absolute.
  for (config::Storage& s : cfg.storage) s.path = filepath::Clean(s.path);
  return cfg;
}

}  // namespace ostrel::config
