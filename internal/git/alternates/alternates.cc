/*
 * Turns the object directories named by a request into Git environment variables, and checks that
 * they stay within the repository or its quarantines. Both functions join a directory to the
 * repository path in the same way, so the path that is checked is the path Git is given. Env
 * itself refuses nothing, so the check has to come first.
 */
#include "internal/git/alternates/alternates.h"

#include "internal/base/filepath.h"
#include "internal/structerr/structerr.h"

namespace ostrel::alternates {

std::vector<std::string> Env(std::string_view repo_path, std::string_view object_dir,
                             const std::vector<std::string>& alternate_dirs) {
  std::vector<std::string> env;
  if (!object_dir.empty()) env.push_back("GIT_OBJECT_DIRECTORY=" + filepath::Join(repo_path, object_dir));
  if (!alternate_dirs.empty()) {
    std::string joined;
    for (const std::string& dir : alternate_dirs) {
      if (!joined.empty()) joined += ':';
      joined += filepath::Join(repo_path, dir);
    }
    env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + joined);
  }
  return env;
}

namespace {

// Whether path is dir or lies below it; both clean.
bool within(std::string_view path, std::string_view dir) {
  // The general test below fails for the root: with path "/r" and dir "/", path[1] is "r" and not
  // "/".
  if (dir == "/") return path.starts_with("/");
  // Equality is tested first, so a path that then starts with dir is longer than dir and the index
  // is in range. The "/" test keeps out siblings such as "/s/cd.git.evil" for "/s/cd.git".
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

Error ValidateObjectDirectories(std::string_view repo_path, std::string_view quarantine_root,
                                std::string_view quarantine_prefix, std::string_view object_dir,
                                const std::vector<std::string>& alternate_dirs) {
  const std::string repo = filepath::Clean(repo_path);
  const std::string root = filepath::Clean(quarantine_root);
  auto check = [&](std::string_view dir) -> Error {
    // Git splits GIT_ALTERNATE_OBJECT_DIRECTORIES at ":", so one directory
    // holding it would name several; NUL and line feed end the text early
    // wherever it is handed on.
    for (const auto& [c, name] : {std::pair{':', "\":\""}, std::pair{'\0', "NUL"}, std::pair{'\n', "line feed"}}) {
      if (dir.find(c) != std::string_view::npos) {
        return structerr::NewInvalidArgument("object directory %q must not contain %s", std::string(dir), name);
      }
    }
    // Joining also resolves "..", so the comparisons below see where the path ends up and not how
    // it was written.
    const std::string path = filepath::Join(repo, dir);
    if (within(path, repo)) return Error();
    // An empty prefix would match every name below the root, so it turns this exception off. The
    // root itself is excluded, which also keeps the substr offset below within the path.
    if (!quarantine_root.empty() && !quarantine_prefix.empty() && within(path, root) && path != root) {
      // Leaves the part after the root and its slash: "/s/tmp/quarantine-1/pack" with root
      // "/s/tmp" gives "quarantine-1/pack". The root "/" is its own slash, so only one character
      // is dropped.
      const std::string_view below = std::string_view(path).substr(root == "/" ? 1 : root.size() + 1);
      if (below.starts_with(quarantine_prefix)) return Error();
    }
    return structerr::NewInvalidArgument("object directory %q lies outside the repository", std::string(dir));
  };
  if (!object_dir.empty()) {
    if (Error err = check(object_dir)) return err;
  }
  for (const std::string& dir : alternate_dirs) {
    if (Error err = check(dir)) return err;
  }
  return Error();
}

}  // namespace ostrel::alternates
