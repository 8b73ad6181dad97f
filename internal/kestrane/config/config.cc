/*
 * Turns a TOML document, and the JSON that an optional program prints, into a router configuration
 * and checks it. FromFile hands its text to FromReader, which decodes both sources into one
 * Config, the JSON over the TOML, then fills the derived defaults and loads the token file.
 * Neither of them validates, so the caller has to run Validate or ValidateV2 on the result.
 * Validate stops at the first problem, while ValidateV2 gathers the problems of the sections under
 * their key paths. The two do not accept the same configurations: unique names and the replication
 * factor, for instance, are checked in Validate alone.
 */
#include "internal/kestrane/config/config.h"

#include <cmath>
#include <iterator>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/ostrel/config/command.h"
#include "internal/ostrel/config/fields.h"

namespace ostrel::kestrane::config {
namespace {

using cfgerror::NumericOf;
using cfgerror::ValidationErrors;

// Least window, in bytes, that both validations accept. It equals the default of
// Yamux::maximum_stream_window_size_bytes, so raising it alone would make an untouched yamux
// section fail.
constexpr uint32_t kMinStreamWindow = 262144;

// Ascending: no element is less than the one before it; a NaN counts as
// less than any number, so it breaks the order wherever it stands after
// the first place.
bool Ascending(const std::vector<double>& list) {
  // Starts at the second element, so an empty list and a list of one pass. Equal neighbours pass
  // too: {1, 1, 2} is accepted, while {1, 0.5} fails at i = 1.
  for (size_t i = 1; i < list.size(); ++i) {
    // Comparing with NaN gives false, so without the isnan test {1, NaN} would pass.
    if (std::isnan(list[i]) || list[i] < list[i - 1]) return false;
  }
  return true;
}

// Fills in the defaults that depend on what was decoded.
void SetDefaults(Config& cfg) {
  // Zero counts as "not given", so a zero written in the file becomes a minute as well. A negative
  // value is kept, and ValidateV2 reports it.
  if (cfg.graceful_stop_timeout == Duration(0)) cfg.graceful_stop_timeout = kMinute;
  // With failover off the three intervals stay zero.
  if (!cfg.failover.enabled) return;
  if (cfg.failover.bootstrap_interval == Duration(0)) cfg.failover.bootstrap_interval = kSecond;
  if (cfg.failover.monitor_interval == Duration(0)) cfg.failover.monitor_interval = 3 * kSecond;
  if (cfg.failover.health_check_timeout == Duration(0)) cfg.failover.health_check_timeout = kSecond;
}

// Exact, case-sensitive match: "sql" is accepted, "SQL" is not.
bool IsElectionStrategy(std::string_view s) {
  return s == ElectionStrategySQL || s == ElectionStrategyLocal || s == ElectionStrategyPerRepository;
}

}  // namespace

Reconciliation DefaultReconciliationConfig() { return Reconciliation{}; }

Yamux DefaultYamuxConfig() { return Yamux{}; }

std::string Node::MarshalJSON() const {
  // The object is put together by hand, address first; AppendString adds the quotes and escapes,
  // so a quote inside a storage name cannot end the string early.
  std::string out = "{\"address\":";
  json::AppendString(out, address);
  out += ",\"storage\":";
  json::AppendString(out, storage);
  out += "}";
  return out;
}

// Inserts both values as they are, without the escaping MarshalJSON does.
std::string Node::String() const { return Sprintf("storage_name: %s, address: %s", storage, address); }

Result<bool> Failover::ErrorThresholdsConfigured() const {
  // Nothing set at all is a valid choice, so it is told apart before the single checks. Past this
  // point at least one value is set and a zero is a gap: window 0 with both counts at 1 gives
  // "threshold window not set".
  if (error_threshold_window == Duration(0) && write_error_threshold_count == 0 && read_error_threshold_count == 0) {
    return false;
  }
  if (error_threshold_window == Duration(0)) return std::unexpected(NewError("threshold window not set"));
  if (write_error_threshold_count == 0) return std::unexpected(NewError("write error threshold not set"));
  if (read_error_threshold_count == 0) return std::unexpected(NewError("read error threshold not set"));
  return true;
}

bool Config::NeedsSQL() const {
  // Without the in-memory queue the answer is true whatever failover says. With it, "sql" gives
  // true while failover is on and false once it is off.
  return !memory_queue_enabled || (failover.enabled && failover.election_strategy != ElectionStrategyLocal);
}

std::vector<std::string> Config::VirtualStorageNames() const {
  std::vector<std::string> names;
  names.reserve(virtual_storages.size());
  for (const VirtualStorage& vs : virtual_storages) names.push_back(vs.name);
  return names;
}

std::map<std::string, std::vector<std::string>> Config::StorageNames() const {
  std::map<std::string, std::vector<std::string>> names;
  for (const VirtualStorage& vs : virtual_storages) {
    // operator[] creates the entry even when there are no nodes, so such a virtual storage maps to
    // an empty list. The clear below makes the last of two equal names win instead of joining
    // their storages; DefaultReplicationFactors settles duplicates the same way.
    std::vector<std::string>& storages = names[vs.name];
    storages.clear();
    for (const Node& n : vs.nodes) storages.push_back(n.storage);
  }
  return names;
}

std::map<std::string, int64_t> Config::DefaultReplicationFactors() const {
  std::map<std::string, int64_t> factors;
  for (const VirtualStorage& vs : virtual_storages) factors[vs.name] = vs.default_replication_factor;
  return factors;
}

// ---------------------------------------------------------------------------
// Start-up validation: the first problem.

Error Config::Validate() const {
  // Checked even with failover off, where ValidateV2 skips the whole section.
  if (!IsElectionStrategy(failover.election_strategy)) {
    return Errorf("invalid election strategy: %q", failover.election_strategy);
  }
  if (listen_addr.empty() && socket_path.empty() && tls_listen_addr.empty()) return errNoListener;
  if (virtual_storages.empty()) return errNoVirtualStorages;
  if (replication.batch_size == 0) {
    return Errorf("replication batch size was %d but must be >=1", replication.batch_size);
  }
  // With no worker the replication manager would process nothing at all.
  if (replication.parallel_storage_processing_workers == 0) {
    return Errorf("replication parallel storage processing workers was %d but must be >=1",
                  replication.parallel_storage_processing_workers);
  }

  // The sets hold views into the strings of this Config, which outlive them.
  std::set<std::string_view> names;
  for (const VirtualStorage& vs : virtual_storages) {
    if (vs.name.empty()) return errVirtualStorageUnnamed;
    if (vs.nodes.empty()) return Errorf("virtual storage %q: %w", vs.name, errNoOstrelServers);
    if (!names.insert(vs.name).second) return Errorf("virtual storage %q: %w", vs.name, errVirtualStoragesNotUnique);
    // A fresh set for each virtual storage: two virtual storages may share a storage name, but one
    // may not list it twice.
    std::set<std::string_view> storages;
    for (const Node& node : vs.nodes) {
      if (node.storage.empty()) return Errorf("virtual storage %q: %w", vs.name, errOstrelWithoutStorage);
      if (node.address.empty()) return Errorf("virtual storage %q: %w", vs.name, errOstrelWithoutAddr);
      if (!storages.insert(node.storage).second) return Errorf("virtual storage %q: %w", vs.name, errDuplicateStorage);
    }
    // The cast keeps the comparison signed; unsigned, a factor of -1 would turn into a huge number
    // and be refused as too high. With two nodes a factor of 2 passes and 3 fails.
    if (vs.default_replication_factor > static_cast<int64_t>(vs.nodes.size())) {
      return Errorf("virtual storage %q has a default replication factor (%d) which is higher than the number of "
                    "storages (%d)",
                    vs.name, vs.default_replication_factor, vs.nodes.size());
    }
  }

  // Zero or less means the cleaner is off, so its other settings are not looked at. When it is on,
  // both intervals need at least a minute: 1m passes, 59s fails.
  if (repositories_cleanup.run_interval > Duration(0)) {
    if (repositories_cleanup.check_interval < kMinute) {
      return Errorf("repositories_cleanup.check_interval is less then %s, which could lead to a database performance "
                    "problem",
                    kMinute.String());
    }
    if (repositories_cleanup.run_interval < kMinute) {
      return Errorf("repositories_cleanup.run_interval is less then %s, which could lead to a database performance "
                    "problem",
                    kMinute.String());
    }
  }

  if (yamux.maximum_stream_window_size_bytes < kMinStreamWindow) {
    return Errorf("yamux.maximum_stream_window_size_bytes must be at least %d but it was %d", kMinStreamWindow,
                  yamux.maximum_stream_window_size_bytes);
  }
  if (yamux.accept_backlog < 1) {
    return Errorf("yamux.accept_backlog must be at least 1 but it was %d", yamux.accept_backlog);
  }
  // Comes last, so an auth problem shows once all else is in order. The message gets no "auth"
  // prefix here, unlike in ValidateV2.
  return auth.Validate();
}

// ---------------------------------------------------------------------------
// Complete validation: every problem with its key path.

Error BackgroundVerification::Validate() const {
  // Zero, which switches the verifier off, passes; a negative interval is reported, although
  // Validate lets it through.
  return ValidationErrors()
      .Append(NumericOf(verification_interval).GreaterOrEqual(Duration(0)), "verification_interval")
      .AsError();
}

Error Reconciliation::Validate() const {
  ValidationErrors errs;
  errs = errs.Append(NumericOf(scheduling_interval).GreaterOrEqual(Duration(0)), "scheduling_interval");
  // An interval of zero skips the bucket check. A negative one does not, so it can bring two
  // entries: the range and the order.
  if (scheduling_interval != Duration(0) && !Ascending(histogram_buckets)) {
    errs = errs.Append(cfgerror::ErrBadOrder, "histogram_buckets");
  }
  return errs.AsError();
}

Error Replication::Validate() const {
  return ValidationErrors()
      .Append(NumericOf(batch_size).GreaterOrEqual(uint64_t{1}), "batch_size")
      .Append(NumericOf(parallel_storage_processing_workers).GreaterOrEqual(uint64_t{1}),
              "parallel_storage_processing_workers")
      .AsError();
}

Error Failover::Validate() const {
  if (!enabled) return nullptr;
  ValidationErrors errs;
  errs = errs.Append(cfgerror::IsSupportedValue(election_strategy, std::string(ElectionStrategyLocal),
                                                std::string(ElectionStrategySQL),
                                                std::string(ElectionStrategyPerRepository)),
                     "election_strategy");
  errs = errs.Append(NumericOf(bootstrap_interval).GreaterOrEqual(Duration(0)), "bootstrap_interval");
  errs = errs.Append(NumericOf(monitor_interval).GreaterOrEqual(Duration(0)), "monitor_interval");
  errs = errs.Append(NumericOf(health_check_timeout).GreaterOrEqual(Duration(0)), "health_check_timeout");
  errs = errs.Append(NumericOf(error_threshold_window).GreaterOrEqual(Duration(0)), "error_threshold_window");
  // One of the three being set makes all of them required. The window is not reported twice: zero
  // passes the range check above and is caught here, a negative one fails above and is not zero. A
  // read count of 1 alone yields two entries, for the window and for the write count.
  if (error_threshold_window != Duration(0) || write_error_threshold_count != 0 || read_error_threshold_count != 0) {
    if (error_threshold_window == Duration(0)) errs = errs.Append(cfgerror::ErrNotSet, "error_threshold_window");
    if (write_error_threshold_count == 0) errs = errs.Append(cfgerror::ErrNotSet, "write_error_threshold_count");
    if (read_error_threshold_count == 0) errs = errs.Append(cfgerror::ErrNotSet, "read_error_threshold_count");
  }
  return errs.AsError();
}

Error RepositoriesCleanup::Validate() const {
  // Just zero skips the checks here. A run_interval of -1s, which Validate takes as off, is
  // reported as below 1m.
  if (run_interval == Duration(0)) return nullptr;
  return ValidationErrors()
      .Append(NumericOf(check_interval).GreaterOrEqual(kMinute), "check_interval")
      .Append(NumericOf(run_interval).GreaterOrEqual(kMinute), "run_interval")
      .Append(NumericOf(repositories_in_batch).GreaterOrEqual(uint64_t{1}), "repositories_in_batch")
      .AsError();
}

Error Yamux::Validate() const {
  return ValidationErrors()
      .Append(NumericOf(maximum_stream_window_size_bytes).GreaterOrEqual(kMinStreamWindow),
              "maximum_stream_window_size_bytes")
      .Append(NumericOf(accept_backlog).GreaterOrEqual(uint64_t{1}), "accept_backlog")
      .AsError();
}

Error Node::Validate() const {
  // Blank counts as missing: an address of two spaces passes Validate, which tests for empty
  // strings, but is reported here.
  return ValidationErrors()
      .Append(cfgerror::NotBlank(storage), "storage")
      .Append(cfgerror::NotBlank(address), "address")
      .AsError();
}

Error VirtualStorage::Validate() const {
  ValidationErrors errs;
  errs = errs.Append(cfgerror::NotBlank(name), "name");
  errs = errs.Append(cfgerror::NotEmptySlice(nodes), "node");
  // The index is a path element of its own, so a blank storage in the second node of the first
  // virtual storage ends up as "virtual_storage.[0].node.[1].storage".
  for (size_t i = 0; i < nodes.size(); ++i) errs = errs.Append(nodes[i].Validate(), "node", Sprintf("[%d]", i));
  return errs.AsError();
}

Error Config::ValidateV2() const {
  ValidationErrors errs;
  if (socket_path.empty() && listen_addr.empty() && tls_listen_addr.empty()) {
    // Appended without a key, since the problem belongs to three keys at once.
    errs = errs.Append(cfgerror::NewValidationError(
        NewError("none of \"socket_path\", \"listen_addr\" or \"tls_listen_addr\" is set")));
  }
  // The sections name their own keys and get their prefix here, so these names have to match those
  // in Config::Fields. The order of the calls is the order of the messages.
  errs = errs.Append(background_verification.Validate(), "background_verification");
  errs = errs.Append(reconciliation.Validate(), "reconciliation");
  errs = errs.Append(replication.Validate(), "replication");
  errs = errs.Append(prometheus.Validate(), "prometheus");
  errs = errs.Append(auth.Validate(), "auth");
  errs = errs.Append(tls.Validate(), "tls");
  errs = errs.Append(failover.Validate(), "failover");
  errs = errs.Append(NumericOf(graceful_stop_timeout).GreaterOrEqual(Duration(0)), "graceful_stop_timeout");
  errs = errs.Append(repositories_cleanup.Validate(), "repositories_cleanup");
  errs = errs.Append(yamux.Validate(), "yamux");
  if (virtual_storages.empty()) {
    errs = errs.Append(cfgerror::ErrNotSet, "virtual_storage");
  }
  for (size_t i = 0; i < virtual_storages.size(); ++i) {
    errs = errs.Append(virtual_storages[i].Validate(), "virtual_storage", Sprintf("[%d]", i));
  }
  return errs.AsError();
}

// ---------------------------------------------------------------------------
// Reading.

Error DecodeTOML(std::string_view text, Config& cfg) { return ::ostrel::config::DecodeTOMLRecord(text, cfg); }

Result<Config> FromReader(std::istream& in) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(NewError("reading the configuration failed"));

  // Starts from the member defaults. An error further down drops this object, so the caller does
  // not see a half-filled configuration.
  Config cfg;
  if (Error err = DecodeTOML(text, cfg)) return std::unexpected(err);

  // Run once: a config_command in the program's own output is not run.
  if (!cfg.config_command.empty()) {
    auto run = ::ostrel::config::RunProgram(cfg.config_command);
    if (!run) return std::unexpected(Errorf("running config command: %w", run.error()));
    // Unlike the failure above, here the program did run but ended with an error, so what it wrote
    // to stderr can be added.
    if (run->exit_error) {
      return std::unexpected(Errorf("running config command: %w, stderr: %q", run->exit_error, run->stderr_text));
    }
    // Decodes into the same cfg: values in the JSON replace those of the file, and keys it leaves
    // out keep theirs.
    if (Error err = ::ostrel::config::DecodeJSONRecordFolded(run->stdout_text, cfg)) {
      return std::unexpected(Errorf("unmarshalling generated config: %w", err));
    }
  }

  // Has to follow both decoding steps: the JSON may switch failover off, and the intervals must
  // then stay zero.
  SetDefaults(cfg);
  // Comes after the JSON step, because that may have set token_file too.
  if (!cfg.auth.token_file.empty()) {
    if (Error err = cfg.auth.SetTokenFromFile()) return std::unexpected(err);
  }
  return cfg;
}

Result<Config> FromFile(const std::string& path) {
  auto text = os::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::istringstream in(*text);
  return FromReader(in);
}

}  // namespace ostrel::kestrane::config
