// Execution environments: the ways of running Git. Each says which `git`
// program a command starts and which variables every command started
// through it receives.
//
// The server packs three Git builds; start-up unpacks each into the runtime
// directory as "ostrel-git", "ostrel-git-http-backend" and
// "ostrel-git-remote-http" with the build's suffix ("-mvcc", "-master",
// "-prev"). A packed build's environment is an exec directory
// "git-exec-*.d" of links to its programs under the names Git looks for
// ("git", "git-upload-pack", "git-remote-https", ...), so that Git finds
// its helpers among the same build. Which build serves a request follows
// its feature flags and the reference backend its context carries:
//
//   context carries the "mvcc" backend           the mvcc build
//   otherwise, with the git_master flag on       the master build
//   otherwise                                    the prev build
//   OSTREL_TESTING_GIT_BINARY set                that program, always
//
// The command factory builds its environments once with the constructors,
// in the order of the default list, and serves each command with the first
// environment that is enabled for the request.
//
// Thread safety: environments are values that never change once built;
// their enable checks may run from any number of threads.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_EXECUTION_ENVIRONMENT_H_
#define OSTREL_INTERNAL_GIT_GITCMD_EXECUTION_ENVIRONMENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/reference_backend.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::gitcmd {

// A constructor whose kind of environment does not apply in this process.
extern const Error ErrNotConfigured;

// The environment variable that names a complete Git installation to use
// instead of the packed builds.
inline constexpr char kTestingGitBinaryEnv[] = "OSTREL_TESTING_GIT_BINARY";

// One way of running Git; copied by value.
class ExecutionEnvironment {
 public:
  ExecutionEnvironment() = default;
  // An environment enabled when isEnabled answers true (always without one),
  // whose Cleanup runs cleanup (nothing without one).
  ExecutionEnvironment(std::string binaryPath, std::vector<std::string> environmentVariables,
                       std::function<bool(const Context&)> isEnabled = {}, std::function<Error()> cleanup = {})
      : BinaryPath(std::move(binaryPath)),
        EnvironmentVariables(std::move(environmentVariables)),
        isEnabled(std::move(isEnabled)),
        cleanup(std::move(cleanup)) {}

  // Whether this environment may serve the request of ctx.
  bool IsEnabled(const Context& ctx) const { return !isEnabled || isEnabled(ctx); }
  // Releases what construction created.
  Error Cleanup() const { return cleanup ? cleanup() : Error(); }

  // The `git` program that commands start.
  std::string BinaryPath;
  // "NAME=value" entries given to every command.
  std::vector<std::string> EnvironmentVariables;

 private:
  std::function<bool(const Context&)> isEnabled;
  std::function<Error()> cleanup;
};

class ExecutionEnvironmentConstructor {
 public:
  virtual ~ExecutionEnvironmentConstructor() = default;
  // The environment for cfg, or ErrNotConfigured, or why it failed.
  virtual Result<ExecutionEnvironment> Construct(const config::Cfg& cfg) const = 0;
};

// A packed Git build.
struct BundledGitEnvironmentConstructor final : ExecutionEnvironmentConstructor {
  BundledGitEnvironmentConstructor(std::string suffix, std::vector<featureflag::FeatureFlag> featureFlags,
                                   git::ReferenceBackend referenceBackend)
      : Suffix(std::move(suffix)), FeatureFlags(std::move(featureFlags)), ReferenceBackend(std::move(referenceBackend)) {}

  // Creates the build's exec directory in the runtime directory (removed
  // again when it fails). ErrNotConfigured while OSTREL_TESTING_GIT_BINARY
  // is set.
  Result<ExecutionEnvironment> Construct(const config::Cfg& cfg) const override;

  // Whether the build serves the request of ctx: every flag is on, and the
  // context carries the build's backend (a build with a backend), or no
  // backend or one without a build of its own (a build without one).
  bool IsEnabled(const Context& ctx) const;

  // The file-name suffix of the build's programs, hyphen included.
  std::string Suffix;
  // Flags that must all be on for a request to use the build.
  std::vector<featureflag::FeatureFlag> FeatureFlags;
  // When named, the build serves exactly the requests carrying this backend.
  git::ReferenceBackend ReferenceBackend;
};

// The packed builds, in priority order: mvcc, master (behind the git_master
// flag), prev.
const std::vector<BundledGitEnvironmentConstructor>& BundledGitConstructors();

// The installation OSTREL_TESTING_GIT_BINARY names (ErrNotConfigured while
// it is unset or empty), always enabled.
struct DistributedGitEnvironmentConstructor final : ExecutionEnvironmentConstructor {
  Result<ExecutionEnvironment> Construct(const config::Cfg& cfg) const override;
};

// The `git` on the search path, for when nothing else is configured. Its
// enable check always answers false; it serves requests only as the one
// environment there is.
struct FallbackGitEnvironmentConstructor final : ExecutionEnvironmentConstructor {
  Result<ExecutionEnvironment> Construct(const config::Cfg& cfg) const override;
};

// The packed builds in table order, then the test-override installation.
std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>> DefaultExecutionEnvironmentConstructors();

// ctx carrying the reference backend its request works with (the backend a
// repository has or is to get), for the choice of Git build and of the
// reference format of new repositories.
Context ContextWithReferenceBackend(const Context& ctx, git::ReferenceBackend backend);
// The backend ctx carries, if any.
std::optional<git::ReferenceBackend> ReferenceBackendFromContext(const Context& ctx);

// Whether a packed build is dedicated to backend.
bool backendHasDedicatedEnvironment(const git::ReferenceBackend& backend);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_EXECUTION_ENVIRONMENT_H_
