/*
 * Finds the custom hooks of a repository, builds the environment they run with, and runs them one
 * after another. newCustomHooksExecutor looks the hooks up once and returns a closure that holds
 * them, so it can be called after the method has returned. customHooksEnv prepares a list fit for
 * that closure's env argument: it takes the object directories from the caller's environment or
 * else the payload, and has checkObjectDirectories accept them before they are added. The free
 * functions do the lookup and the list handling and share no state.
 */
#include "internal/ostrel/hook/custom_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/cgroups/cgroups.h"
#include "internal/command/command.h"
#include "internal/git/alternates/alternates.h"
#include "internal/git/mvcc/cache.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/structerr/structerr.h"

namespace ostrel::hook {

bool isValidHook(const std::string& path) {
  if (path.ends_with("~")) return false;
  struct stat st;
  // stat follows links, so a link counts as its target and a dangling one is skipped like a
  // missing file.
  if (::stat(path.c_str(), &st) != 0) return false;
  // Must come before the access check, which a directory passes when it can be searched.
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Result<std::vector<std::string>> findHooks(const std::string& dir) {
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names) {
    if (os::IsNotExist(names.error())) return std::vector<std::string>();
    return std::unexpected(names.error());
  }
  std::vector<std::string> hooks;
  for (const std::string& name : *names) {
    std::string path = filepath::Join(dir, name);
    if (isValidHook(path)) hooks.push_back(std::move(path));
  }
  return hooks;
}

std::vector<std::string> pushOptionsEnv(const std::vector<std::string>& options) {
  if (options.empty()) return {};
  std::vector<std::string> env = {Sprintf("GIT_PUSH_OPTION_COUNT=%d", options.size())};
  for (size_t i = 0; i < options.size(); ++i) env.push_back(Sprintf("GIT_PUSH_OPTION_%d=%s", i, options[i]));
  return env;
}

std::string lastEnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    // The "=" is looked for right behind the name, so "PATHX=1" does not match PATH. A later
    // "NAME=" sets the value back to empty, which the callers here treat like a missing entry.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

std::vector<std::string> splitDirectoryList(std::string_view list) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  size_t start = 0;
  // Empty parts are kept: "a::b" gives "a", "" and "b", and "a:" ends with an empty part.
  for (size_t colon; (colon = list.find(':', start)) != std::string_view::npos; start = colon + 1) {
    parts.emplace_back(list.substr(start, colon - start));
  }
  parts.emplace_back(list.substr(start));
  return parts;
}

namespace {

// path with its symbolic links resolved, when it exists.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Each round turns the absolute directories into paths relative to one form of the repository path
// and has the whole list validated against it. The first round that accepts every directory ends
// the check with no error; when none does, the first round's error is the one reported.
Error WendexHookManager::checkObjectDirectories(const ::ostrel::Repository& repo, const std::string& repoPath,
                                                const std::vector<std::string>& dirs) const {
  const storages::RepositoryMessage view(repo);
  const std::string prefix = storages::QuarantineDirectoryPrefix(&view);
  const std::string tmp = locator->TempDir(repo.storage_name()).value_or("");
  // Git names the directories by absolute paths built from the repository
  // path it was given, with or without its symbolic links resolved; either
  // form of the repository (and of the storage's quarantines) may contain
  // them.
  Error first;
  // With /data linked to /mnt/data and the repository at /data/repo.git,
  // "/mnt/data/repo.git/objects/q" is "../../mnt/data/repo.git/objects/q" in the first round, but
  // plain "objects/q" in the second, where the base is /mnt/data/repo.git.
  for (const bool resolve : {false, true}) {
    std::string base = repoPath;
    std::string root = tmp;
    if (resolve) {
      std::optional<std::string> real = resolved(repoPath);
      // Only the second round gets here, so first already holds an error to report.
      if (!real) break;
      base = *real;
      if (!tmp.empty()) root = resolved(tmp).value_or(tmp);
    }
    std::vector<std::string> relative;
    Error err;
    for (const std::string& dir : dirs) {
      // customHooksEnv puts the object directory first even when it is unset, and a split list may
      // hold empty parts.
      if (dir.empty()) continue;
      if (!filepath::IsAbs(dir)) {
        relative.push_back(dir);
        continue;
      }
      Result<std::string> rel = filepath::Rel(base, dir);
      if (!rel) {
        err = structerr::NewInvalidArgument("object directory %q lies outside the repository", dir);
        break;
      }
      relative.push_back(*rel);
    }
    if (!err) err = alternates::ValidateObjectDirectories(base, root, prefix, "", relative);
    if (!err) return Error();
    if (!first) first = err;
  }
  // The request named these directories, but a hook whose environment is
  // wrong is the server's fault as far as Git's client can tell.
  return structerr::NewInternal("%v", first);
}

// Settles the run order here: the repository's single hook file, its ".d" directory, then the
// global one. For "update" that is custom_hooks/update, the files of custom_hooks/update.d and
// those of the global update.d. Hooks added later are not seen by an executor already made.
Result<CustomHooksExecutor> WendexHookManager::newCustomHooksExecutor(const Context& ctx,
                                                                      const ::ostrel::Repository& repo,
                                                                      std::string_view hookName) const {
  const storages::RepositoryMessage view(repo);
  Result<std::string> repoPath = locator->GetRepoPath(ctx, &view);
  if (!repoPath) return std::unexpected(repoPath.error());

  std::vector<std::string> hooks;
  const std::string customHooks = filepath::Join(*repoPath, "custom_hooks");
  if (std::string file = filepath::Join(customHooks, hookName); isValidHook(file)) hooks.push_back(std::move(file));
  std::vector<std::string> dirs = {filepath::Join(customHooks, Sprintf("%s.d", hookName))};
  if (!cfg.hooks.custom_hooks_dir.empty()) {
    dirs.push_back(filepath::Join(cfg.hooks.custom_hooks_dir, Sprintf("%s.d", hookName)));
  }
  for (const std::string& dir : dirs) {
    Result<std::vector<std::string>> found = findHooks(dir);
    if (!found) return std::unexpected(found.error());
    hooks.insert(hooks.end(), found->begin(), found->end());
  }

  // Captured by value, hookName as a string of its own, because the closure may outlive this
  // call's arguments.
  return [hooks = std::move(hooks), repoPath = *repoPath, hookName = std::string(hookName), repo, logger = logger,
          cgroupsManager = cgroupsManager](const Context& ctx, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, Reader* stdinReader,
                                           Writer& stdoutWriter, Writer& stderrWriter) -> Error {
    // Read up front even when there are no hooks, so the caller's reader is drained either way; a
    // null reader gives the hooks empty input.
    std::string input;
    if (stdinReader != nullptr) {
      StringWriter all;
      if (Result<int64_t> n = Copy(all, *stdinReader); !n) return n.error();
      input = all.str();
    }
    const std::string cgroupKey = cgroups::RepositoryKey(storages::RepositoryMessage(repo));
    for (const std::string& hook : hooks) {
      std::vector<std::string> argv = {hook};
      argv.insert(argv.end(), args.begin(), args.end());
      // Every hook reads the whole input, whatever the ones before it read.
      StringReader hookInput(input);
      Result<std::shared_ptr<command::Command>> cmd =
          command::New(ctx, logger, std::move(argv),
                       {command::WithDir(repoPath), command::WithStdin(hookInput), command::WithStdout(stdoutWriter),
                        command::WithStderr(stderrWriter), command::WithEnvironment(env),
                        command::WithCommandName("ostrel-hooks", hookName),
                        command::WithCgroup(cgroupsManager, {cgroups::WithCgroupKey(cgroupKey)})});
      // A hook that cannot be started returns the plain error; only one that started and failed is
      // marked as CustomHookError. Either way the remaining hooks do not run.
      if (!cmd) return cmd.error();
      if (Error err = (*cmd)->Wait()) return CustomHookError(Errorf("error executing %q: %w", hook, err));
    }
    return Error();
  };
}

Result<std::vector<std::string>> WendexHookManager::customHooksEnv(const Context& ctx,
                                                                   const std::vector<std::string>& pushOptions,
                                                                   const std::vector<std::string>& env,
                                                                   const gitcmd::HooksPayload& payload) const {
  const storages::RepositoryMessage view(payload.Repo);
  Result<std::string> repoPath = locator->GetRepoPath(ctx, &view, {storages::WithRepositoryVerificationSkipped()});
  if (!repoPath) return std::unexpected(repoPath.error());

  // Only the allowed variables of the caller are copied; the lookups below read the full env, so
  // they do not depend on what is allowed.
  std::vector<std::string> out = command::AllowedEnvironment(env);
  for (std::string& entry : pushOptionsEnv(pushOptions)) out.push_back(std::move(entry));

  // The object directories the caller's environment names (Git's own
  // quarantine during a push), else those of the payload's repository.
  std::string objectDir = lastEnvValue(env, "GIT_OBJECT_DIRECTORY");
  // The payload's directories are joined to the repository path, and each variable falls back on
  // its own, only when the caller left it unset or empty.
  if (objectDir.empty() && !payload.Repo.git_object_directory().empty()) {
    objectDir = filepath::Join(*repoPath, payload.Repo.git_object_directory());
  }
  std::string alternateDirs = lastEnvValue(env, "GIT_ALTERNATE_OBJECT_DIRECTORIES");
  if (alternateDirs.empty() && !payload.Repo.git_alternate_object_directories().empty()) {
    for (const std::string& dir : payload.Repo.git_alternate_object_directories()) {
      if (!alternateDirs.empty()) alternateDirs += ':';
      alternateDirs += filepath::Join(*repoPath, dir);
    }
  }
  std::vector<std::string> dirs = {objectDir};
  for (std::string& dir : splitDirectoryList(alternateDirs)) dirs.push_back(std::move(dir));
  // Checked before either variable is added, so no environment is returned with a directory that
  // was refused.
  if (Error err = checkObjectDirectories(payload.Repo, *repoPath, dirs)) return std::unexpected(err);
  if (!objectDir.empty()) out.push_back("GIT_OBJECT_DIRECTORY=" + objectDir);
  if (!alternateDirs.empty()) out.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + alternateDirs);

  const gitcmd::ExecutionEnvironment execEnv = gitCmdFactory->GetExecutionEnvironment(ctx);
  // Dir gives "." for a bare binary name, which leaves no directory to put first. Otherwise the
  // caller's PATH follows Git's directory, and the server's own PATH fills in when the caller has
  // none.
  if (const std::string gitDir = filepath::Dir(execEnv.BinaryPath); gitDir != ".") {
    std::string path = lastEnvValue(env, "PATH");
    if (path.empty()) {
      const char* own = std::getenv("PATH");
      path = own != nullptr ? own : "";
    }
    out.push_back(Sprintf("PATH=%s:%s", gitDir, path));
  }
  out.insert(out.end(), execEnv.EnvironmentVariables.begin(), execEnv.EnvironmentVariables.end());

  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx)) {
    if (Error err = cache->WaitUntilReady(ctx)) return std::unexpected(Errorf("wait for MVCC cache: %w", err));
    for (const mvcc::EnvVar& var : cache->Environment()) out.push_back(Sprintf("%s=%s", var.Name, var.Value));
  }

  // A payload without user details still yields the three user variables, with default values.
  const gitcmd::UserDetails user = payload.UserDetails.value_or(gitcmd::UserDetails{});
  out.push_back("GIT_DIR=" + *repoPath);
  out.push_back("WX_REPOSITORY=" + payload.Repo.wx_repository());
  out.push_back("WX_PROJECT_PATH=" + payload.Repo.wx_project_path());
  out.push_back("WX_ID=" + user.UserID);
  out.push_back("WX_USERNAME=" + user.Username);
  out.push_back("WX_PROTOCOL=" + user.Protocol);
  return out;
}

}  // namespace ostrel::hook
