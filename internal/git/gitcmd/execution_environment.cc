/*
 * Builds the environments from which Git is started and decides which packed build serves a
 * request. The testing variable splits the constructors: while it is set the packed builds
 * decline, and otherwise the distributed installation does. A packed build gets a directory of
 * links that its environment removes on Cleanup. The choice between builds combines feature flags
 * with the reference backend stored in the context, and both that choice and the default list go
 * by the one table of builds.
 */
#include "internal/git/gitcmd/execution_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::gitcmd {

// The fallback constructor wraps this error in a longer message while the others return it as it
// is, so callers should search the error chain instead of comparing directly.
const Error ErrNotConfigured = NewError("execution environment is not configured");

namespace {

// A variable set to the empty string counts as unset. Both constructors that depend on it ask
// here, so they cannot disagree.
bool testingGitBinarySet() {
  const char* value = std::getenv(kTestingGitBinaryEnv);
  return value != nullptr && *value != '\0';
}

// The programs of a packed build: the name in the exec directory, and the
// packed file (before the build's suffix) it links to.
constexpr std::pair<const char*, const char*> kBundledExecutables[] = {
    {"git", "ostrel-git"},
    {"git-receive-pack", "ostrel-git"},
    {"git-upload-pack", "ostrel-git"},
    {"git-upload-archive", "ostrel-git"},
    {"git-http-backend", "ostrel-git-http-backend"},
    {"git-remote-http", "ostrel-git-remote-http"},
    {"git-remote-https", "ostrel-git-remote-http"},
    {"git-remote-ftp", "ostrel-git-remote-http"},
    {"git-remote-ftps", "ostrel-git-remote-http"},
};

const ContextKey<git::ReferenceBackend> referenceBackendCtxKey{"gitcmd.referenceBackend"};

}  // namespace

Result<ExecutionEnvironment> BundledGitEnvironmentConstructor::Construct(const config::Cfg& cfg) const {
  if (testingGitBinarySet()) return std::unexpected(ErrNotConfigured);

  // Every call makes a new directory, which keeps the builds apart although their links have the
  // same names.
  Result<std::string> dir = os::MkdirTemp(cfg.runtime_dir, "git-exec-*.d");
  if (!dir) return std::unexpected(Errorf("creating Git exec path: %w", dir.error()));

  auto link = [&]() -> Error {
    for (const auto& [name, packed] : kBundledExecutables) {
      // With the suffix "-prev", for instance, "git-remote-https" links to
      // "ostrel-git-remote-http-prev" in the runtime directory.
      const std::string target_name = std::string(packed) + Suffix;
      const std::string target = filepath::Join(cfg.runtime_dir, target_name);
      // Checked first because symlink succeeds for a missing target too; the fault would then not
      // appear until a command is run.
      if (::access(target.c_str(), X_OK) != 0) {
        return Errorf("checking bundled Git binary %q: %w", target_name, SyscallError("access " + target, errno));
      }
      const std::string link_path = filepath::Join(*dir, name);
      if (::symlink(target.c_str(), link_path.c_str()) != 0) {
        return Errorf("linking Git executable %q: %w", std::string(name),
                      SyscallError("symlink " + target + " " + link_path, errno));
      }
    }
    return Error();
  };
  // The result of the removal is dropped so that the caller learns why linking failed.
  if (Error err = link()) {
    (void)os::RemoveAll(*dir);
    return std::unexpected(err);
  }

  const std::string exec_path = *dir;
  // The enable check holds its own copy of the constructor, and the cleanup its own copy of the
  // path, so the environment may outlive both. Copies of the environment share one directory:
  // cleaning up one removes the programs of all.
  return ExecutionEnvironment(
      filepath::Join(exec_path, "git"), {"GIT_EXEC_PATH=" + exec_path},
      [constructor = *this](const Context& ctx) { return constructor.IsEnabled(ctx); },
      [exec_path]() -> Error {
        if (Error err = os::RemoveAll(exec_path)) return Errorf("removal of execution path: %w", err);
        return Error();
      });
}

bool BundledGitEnvironmentConstructor::IsEnabled(const Context& ctx) const {
  for (const featureflag::FeatureFlag& flag : FeatureFlags) {
    if (!flag.IsEnabled(ctx)) return false;
  }
  const std::optional<git::ReferenceBackend> backend = ReferenceBackendFromContext(ctx);
  // For a context with the mvcc backend, the "-mvcc" build accepts here, while "-master" and
  // "-prev" reach the last line and decline. Without a backend in the context it is the other way
  // round.
  if (!ReferenceBackend.Name.empty()) return backend && backend->Name == ReferenceBackend.Name;
  return !backend || !backendHasDedicatedEnvironment(*backend);
}

const std::vector<BundledGitEnvironmentConstructor>& BundledGitConstructors() {
  // "-prev" has no flags and so accepts whatever "-master" accepts; it must stay behind it, or the
  // flag would have no effect. The table is never freed, so references to it stay valid until the
  // process ends.
  static const auto* table = new std::vector<BundledGitEnvironmentConstructor>{
      {"-mvcc", {}, git::ReferenceBackendMVCC},
      {"-master", {featureflag::GitMaster}, git::ReferenceBackend{}},
      {"-prev", {}, git::ReferenceBackend{}},
  };
  return *table;
}

Result<ExecutionEnvironment> DistributedGitEnvironmentConstructor::Construct(const config::Cfg&) const {
  if (!testingGitBinarySet()) return std::unexpected(ErrNotConfigured);
  return ExecutionEnvironment(std::getenv(kTestingGitBinaryEnv), {"NO_SET_GIT_TEMPLATE_DIR=YesPlease"});
}

Result<ExecutionEnvironment> FallbackGitEnvironmentConstructor::Construct(const config::Cfg&) const {
  // As a shell finds a command: the first executable regular file "git" in
  // the directories of PATH (an empty entry being the working directory).
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  for (;;) {
    // For the path "/opt/bin::/usr/bin" the loop tries /opt/bin, the working directory and
    // /usr/bin. Without a colon, substr takes the rest, and the loop ends after that entry.
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = filepath::Join(dir, "git");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      // A match relative to the working directory ends the search with an error, even if a later
      // entry holds a usable program.
      if (!filepath::IsAbs(candidate)) {
        return std::unexpected(Errorf(
            "resolving git executable: %w",
            NewError(Sprintf("exec: %q cannot run executable found relative to current directory", candidate))));
      }
      return ExecutionEnvironment(candidate, {}, [](const Context&) { return false; });
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(Errorf("%w: no git executable found in PATH", ErrNotConfigured));
}

std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>> DefaultExecutionEnvironmentConstructors() {
  std::vector<std::shared_ptr<const ExecutionEnvironmentConstructor>> out;
  for (const BundledGitEnvironmentConstructor& c : BundledGitConstructors()) {
    // Stores copies, so the list does not depend on the table. The fallback constructor is not in
    // this list.
    out.push_back(std::make_shared<BundledGitEnvironmentConstructor>(c));
  }
  out.push_back(std::make_shared<DistributedGitEnvironmentConstructor>());
  return out;
}

Context ContextWithReferenceBackend(const Context& ctx, git::ReferenceBackend backend) {
  return WithValue(ctx, referenceBackendCtxKey, std::move(backend));
}

std::optional<git::ReferenceBackend> ReferenceBackendFromContext(const Context& ctx) {
  if (const git::ReferenceBackend* backend = ctx.Value(referenceBackendCtxKey)) return *backend;
  return std::nullopt;
}

bool backendHasDedicatedEnvironment(const git::ReferenceBackend& backend) {
  for (const BundledGitEnvironmentConstructor& c : BundledGitConstructors()) {
    // The test for an empty name is essential: a backend without a name would otherwise match
    // "-master" and "-prev", both would decline it as dedicated elsewhere, and no packed build
    // would serve the request.
    if (!c.ReferenceBackend.Name.empty() && c.ReferenceBackend.Name == backend.Name) return true;
  }
  return false;
}

}  // namespace ostrel::gitcmd
