// Hook options: how a command states which of Git's hooks it runs.
//
// A subcommand that may update references runs only with a hook option
// (the factory refuses it otherwise), so that no reference changes without
// the server's hooks seeing it, or without the caller saying that none
// should.
//
// Thread safety: options are values and may be shared.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_
#define OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_

#include "internal/git/gitcmd/factory.h"

namespace ostrel::gitcmd {

// The command runs no hooks: it gets neither a hooks payload nor the hooks
// directory, and only counts as having its hooks configured.
CmdOpt WithDisabledHooks();

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_
