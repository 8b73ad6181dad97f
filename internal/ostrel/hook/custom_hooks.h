// Finding custom hooks (which files of a directory run as hooks), the
// variables that hand push options to them, and reading a hook's
// environment list.
//
// A runnable hook is a file (symbolic links followed) that the server's
// user may execute and whose name does not end in "~" (an editor's backup);
// anything else is skipped silently. A directory's hooks run in the byte
// order of their names.
//
// Thread safety: stateless functions.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_CUSTOM_HOOKS_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_CUSTOM_HOOKS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::hook {

// Whether path is a runnable hook.
bool isValidHook(const std::string& path);

// The runnable hooks of dir, as paths, sorted by name. A missing dir has
// none; any other failure to list it (dir being a file, for one) is
// returned.
Result<std::vector<std::string>> findHooks(const std::string& dir);

// "GIT_PUSH_OPTION_COUNT=<n>" and "GIT_PUSH_OPTION_<i>=<option>" for each
// option from 0; nothing without options.
std::vector<std::string> pushOptionsEnv(const std::vector<std::string>& options);

// The value of the last entry of env ("NAME=value") named name; empty when
// there is none.
std::string lastEnvValue(const std::vector<std::string>& env, std::string_view name);

// The directories of a ":"-separated list, as Git splits
// GIT_ALTERNATE_OBJECT_DIRECTORIES; none for an empty list.
std::vector<std::string> splitDirectoryList(std::string_view list);

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_CUSTOM_HOOKS_H_
