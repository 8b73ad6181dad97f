/*
 * Keeps the set of named feature flags and decides for each request whether one is on. The
 * definitions at the end register themselves during static initialisation, and the map has no
 * lock, so defining must be over before other threads read it. A request carries its choices as
 * gRPC metadata: OutgoingCtxWithFeatureFlag writes an entry, and IsEnabled and FromContext read it
 * back on the receiving side. MetadataKey and FromMetadataKey convert between flag names and
 * metadata keys and must stay inverse to each other.
 */
#include "internal/featureflag/featureflag.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/helper/env/env.h"
#include "internal/log/logger.h"

namespace ostrel::featureflag {

namespace {

// The process-wide state: filled while flags are defined at initialisation,
// read-only afterwards.
struct Registry {
  std::map<std::string, FeatureFlag, std::less<>> by_name;
  // Read from the environment once, when the state is first used; a later change of the variable
  // has no effect.
  bool override_all = false;
  ::prometheus::Family<::prometheus::Counter>* checks = nullptr;
};

// Built on first use, so static initialisers can register flags whatever order they run in. The
// object is never deleted and therefore stays usable while the process shuts down.
Registry& State() {
  static Registry* state = [] {
    auto* s = new Registry;
    auto value = env::GetBool(kEnableAllFeatureFlagsEnvVar, false);
    // A value that GetBool rejects with an error leaves the override off.
    s->override_all = value.has_value() && *value;
    s->checks = &::prometheus::BuildCounter()
                     .Name("ostrel_feature_flag_checks_total")
                     .Help("Number of enabled/disabled checks for Ostrel server side feature flags")
                     .Register(*monitoring::DefaultRegistry());
    return s;
  }();
  return *state;
}

std::string ReplaceAll(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

}  // namespace

// Names cannot contain '-', as NewFeatureFlag enforces, so the swap can be undone: "git_master"
// becomes "git-master" behind the prefix, and back.
std::string FeatureFlag::MetadataKey() const { return kMetadataPrefix + ReplaceAll(Name, '_', '-'); }

std::string FeatureFlag::FormatWithValue(bool enabled) const { return Sprintf("%s:%v", Name, enabled); }

bool FeatureFlag::IsEnabled(const Context& ctx) const {
  Registry& state = State();
  // Comes before the metadata lookup, so the override beats even an explicit "false" in the
  // request. The two excepted flags go on to the normal lookup.
  if (state.override_all && Name != "new_repo_mvcc_backend" && Name != "mvcc_migration") return true;
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return OnByDefault;
  const auto& values = md->Get(MetadataKey());
  if (!values.empty()) {
    // The first value decides, and only the exact text "true" enables: "1" or "True" turns off
    // even a flag that is on by default. The counter sees just these explicit choices, not
    // defaults or the override.
    const bool enabled = values.front() == "true";
    state.checks->Add({{"flag", Name}, {"enabled", enabled ? "true" : "false"}}).Increment();
    return enabled;
  }
  // The presence of the entry is what counts; its value is not read.
  if (!md->Get("require_explicit_feature_flag_checks").empty()) {
    // A check the caller did not set up for: reported without failing
    // anything, whichever thread made it.
    log::Global().Error(Sprintf("checking for feature %q without use of feature sets", Name));
  }
  return OnByDefault;
}

FeatureFlag NewFeatureFlag(std::string name, std::string_view, std::string_view, bool on_by_default) {
  // Needs at least two characters and no trailing underscore: "a1" passes, "a" and "a_" abort the
  // process. A function-local static is ready even when called from a static initialiser.
  static const RE2 kPattern("^[a-z][a-z0-9_]*[a-z0-9]$");
  if (!RE2::FullMatch(name, kPattern)) {
    std::fputs("invalid feature flag name.\n", stderr);
    std::abort();
  }
  FeatureFlag flag{std::move(name), on_by_default};
  // Defining the same name twice leaves the later definition in the map.
  State().by_name[flag.Name] = flag;
  return flag;
}

// The map is sorted by name, so the result is too, whatever the order of definition.
std::vector<FeatureFlag> DefinedFlags() {
  std::vector<FeatureFlag> out;
  for (const auto& [name, flag] : State().by_name) out.push_back(flag);
  return out;
}

Result<FeatureFlag> FromMetadataKey(std::string_view key) {
  if (!key.starts_with(kMetadataPrefix)) return std::unexpected(Errorf("not a feature flag: %q", key));
  std::string name = ReplaceAll(std::string(key.substr(std::string_view(kMetadataPrefix).size())), '-', '_');
  const auto& by_name = State().by_name;
  if (auto it = by_name.find(name); it != by_name.end()) return it->second;
  // An unknown name is no error: it yields a flag that is off by default. Only a key without the
  // prefix fails.
  return FeatureFlag{std::move(name), false};
}

std::map<FeatureFlag, bool> FromContext(const Context& ctx) {
  std::map<FeatureFlag, bool> out;
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return out;
  for (const auto& [key, values] : *md) {
    if (values.empty()) continue;
    auto flag = FromMetadataKey(key);
    // Ordinary metadata lacks the prefix and is skipped here. The result holds only flags the
    // request names, never defaults.
    if (!flag) continue;
    out[*flag] = values.front() == "true";
  }
  return out;
}

Context OutgoingCtxWithFeatureFlag(const Context& ctx, const FeatureFlag& flag, bool enabled) {
  metadata::MD md;
  // Starting from a copy keeps the entries already on their way out, including flags set by
  // earlier calls.
  if (const metadata::MD* out = metadata::FromOutgoingContext(ctx)) md = *out;
  md.Set(flag.MetadataKey(), {enabled ? "true" : "false"});
  return metadata::NewOutgoingContext(ctx, std::move(md));
}

// The flags, in the order of their definition.
const FeatureFlag BundleGeneration = NewFeatureFlag("bundle_generation", "", "", false);
const FeatureFlag BundleURI = NewFeatureFlag("bundle_uri", "", "", false);
const FeatureFlag BurdenMonitorTrackCommands = NewFeatureFlag("burdenmonitor_track_commands", "", "", false);
const FeatureFlag FetchSourceBranchHideRefs = NewFeatureFlag("fetch_source_branch_hide_refs", "", "", false);
const FeatureFlag FetchSourceBranchNegotiationTips =
    NewFeatureFlag("fetch_source_branch_negotiation_tips", "", "", false);
const FeatureFlag GitMaster = NewFeatureFlag("git_master", "", "", false);
const FeatureFlag GPGSigning = NewFeatureFlag("gpg_signing", "", "", true);
const FeatureFlag LeftoverMigration = NewFeatureFlag("leftover_migration", "", "", false);
const FeatureFlag LogGitTraces = NewFeatureFlag("log_git_traces", "", "", false);
const FeatureFlag LsRefsPipelineRefInstrumentation =
    NewFeatureFlag("ls_refs_pipeline_ref_instrumentation", "", "", false);
const FeatureFlag MailmapOptions = NewFeatureFlag("mailmap_options", "", "", true);
// IsEnabled exempts this flag and new_repo_mvcc_backend from the override by their literal names,
// so a rename has to be made there as well.
const FeatureFlag MVCCMigration = NewFeatureFlag("mvcc_migration", "", "", false);
const FeatureFlag KestranePostReceiveSignal = NewFeatureFlag("kestrane_post_receive_signal", "", "", false);
const FeatureFlag KestraneSerializedWrite = NewFeatureFlag("kestrane_serialized_write", "", "", false);
const FeatureFlag FetchRemoteProactiveAuth = NewFeatureFlag("fetch_remote_proactive_auth", "", "", false);
const FeatureFlag RebaseWithReplay = NewFeatureFlag("rebase_with_replay", "", "", false);
const FeatureFlag ReceivePackStats = NewFeatureFlag("receive_pack_stats", "", "", false);
const FeatureFlag ReceivePackTrace2Hook = NewFeatureFlag("receive_pack_trace2_hook", "", "", false);
const FeatureFlag RefIterator = NewFeatureFlag("ref_iterator", "", "", true);
const FeatureFlag NewRepoMVCCBackend = NewFeatureFlag("new_repo_mvcc_backend", "", "", false);
const FeatureFlag SnapshotFilter = NewFeatureFlag("snapshot_filter", "", "", false);

}  // namespace ostrel::featureflag
