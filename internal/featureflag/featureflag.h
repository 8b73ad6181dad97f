// Feature flags: named behaviours with a default, switched per call through
// the call's metadata ("ostrel-feature-<name with - for _>": "true" or
// "false"). A call that does not mention a flag gets its default.
//
// Flags are defined while the process initialises and never change; every
// operation may be called from any thread.
#ifndef OSTREL_INTERNAL_FEATUREFLAG_FEATUREFLAG_H_
#define OSTREL_INTERNAL_FEATUREFLAG_FEATUREFLAG_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::featureflag {

inline constexpr char kMetadataPrefix[] = "ostrel-feature-";
inline constexpr char kEnableAllFeatureFlagsEnvVar[] = "OSTREL_TESTING_ENABLE_ALL_FEATURE_FLAGS";

struct FeatureFlag {
  std::string Name;
  bool OnByDefault = false;

  // "ostrel-feature-" and the name with "_" turned into "-".
  std::string MetadataKey() const;
  // "<name>:<true|false>"
  std::string FormatWithValue(bool enabled) const;
  // Whether the flag is on for the call ctx belongs to.
  bool IsEnabled(const Context& ctx) const;
  bool IsDisabled(const Context& ctx) const { return !IsEnabled(ctx); }

  friend bool operator==(const FeatureFlag&, const FeatureFlag&) = default;
  friend auto operator<=>(const FeatureFlag&, const FeatureFlag&) = default;
};

// Defines a flag; a name outside "^[a-z][a-z0-9_]*[a-z0-9]$" stops the
// process with "invalid feature flag name.". The version and rollout link
// document the flag and are not kept.
FeatureFlag NewFeatureFlag(std::string name, std::string_view version, std::string_view rollout_issue_url,
                           bool on_by_default);

// Every defined flag, in no particular order.
std::vector<FeatureFlag> DefinedFlags();

// The flag a metadata key names (with its default when defined, off
// otherwise), or "not a feature flag: %q".
Result<FeatureFlag> FromMetadataKey(std::string_view key);

// Every flag the call's incoming metadata sets, with its value.
std::map<FeatureFlag, bool> FromContext(const Context& ctx);

// A context whose outgoing metadata sets the flag, replacing earlier values.
Context OutgoingCtxWithFeatureFlag(const Context& ctx, const FeatureFlag& flag, bool enabled);

// The flags of the system.
extern const FeatureFlag BundleGeneration;
extern const FeatureFlag BundleURI;
extern const FeatureFlag BurdenMonitorTrackCommands;
extern const FeatureFlag FetchSourceBranchHideRefs;
extern const FeatureFlag FetchSourceBranchNegotiationTips;
extern const FeatureFlag GitMaster;
extern const FeatureFlag GPGSigning;
extern const FeatureFlag LeftoverMigration;
extern const FeatureFlag LogGitTraces;
extern const FeatureFlag LsRefsPipelineRefInstrumentation;
extern const FeatureFlag MailmapOptions;
extern const FeatureFlag MVCCMigration;
extern const FeatureFlag KestranePostReceiveSignal;
extern const FeatureFlag KestraneSerializedWrite;
extern const FeatureFlag FetchRemoteProactiveAuth;
extern const FeatureFlag RebaseWithReplay;
extern const FeatureFlag ReceivePackStats;
extern const FeatureFlag ReceivePackTrace2Hook;
extern const FeatureFlag RefIterator;
extern const FeatureFlag NewRepoMVCCBackend;
extern const FeatureFlag SnapshotFilter;

}  // namespace ostrel::featureflag

template <>
struct std::hash<ostrel::featureflag::FeatureFlag> {
  size_t operator()(const ostrel::featureflag::FeatureFlag& f) const noexcept {
    return std::hash<std::string>()(f.Name) ^ static_cast<size_t>(f.OnByDefault);
  }
};

#endif  // OSTREL_INTERNAL_FEATUREFLAG_FEATUREFLAG_H_
