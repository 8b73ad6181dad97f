// The table of Git subcommands the server runs.
//
// Each row says whether the subcommand may update references (the command
// factory then insists on a hooks payload), whether it understands
// "--end-of-options", which configuration every invocation of it receives,
// and, for subcommands that take option-like positional arguments, how those
// are checked instead of the default check. A name that is not in the table
// is not a subcommand the server runs.
//
// Thread safety: the table is built once, on first use, and never changes;
// the configuration sets are new lists on every call.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_COMMAND_DESCRIPTION_H_
#define OSTREL_INTERNAL_GIT_GITCMD_COMMAND_DESCRIPTION_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/command.h"

namespace ostrel::gitcmd {

// Bits of commandDescription::flags.
inline constexpr unsigned noRefUpdates = 1;    // never updates references
inline constexpr unsigned noEndOfOptions = 2;  // takes no "--end-of-options"

// One row of the subcommand table.
struct commandDescription {
  unsigned flags = 0;
  // The configuration every invocation receives; none when null.
  std::vector<GlobalOption> (*opts)(const Context& ctx) = nullptr;
  // Replaces the default check of positional arguments when not null.
  Error (*validatePositionalArgs)(const std::vector<std::string>& args) = nullptr;

  bool mayUpdateRef() const { return (flags & noRefUpdates) == 0; }
  bool supportsEndOfOptions() const { return (flags & noEndOfOptions) == 0; }
};

// The table, by subcommand name.
const std::map<std::string, commandDescription, std::less<>>& commandDescriptions();

// The row of a subcommand, or nullptr when the server does not run it.
const commandDescription* LookupCommandDescription(std::string_view name);

// Injected configuration sets. The context is accepted and not consulted.
//
// Pack settings: window memory, reverse indexes, threads.
std::vector<GlobalOption> packConfiguration(const Context& ctx);
// templateFsckConfiguration with the prefix "fsck".
std::vector<GlobalOption> fsckConfiguration(const Context& ctx);
// "transfer.fsckObjects" and three checks, under <prefix>.<check>, that
// Git's object checks would otherwise fail on old repositories.
std::vector<GlobalOption> templateFsckConfiguration(const Context& ctx, std::string_view prefix);
// The same three checks as the option value of Git's object checks
// ("--fsck-objects=" of index-pack): "<check>=ignore,...".
std::string IgnoredFsckChecks();
// "receive.hideRefs" for every internal reference prefix.
std::vector<GlobalOption> hiddenReceivePackRefPrefixes(const Context& ctx);
// "uploadpack.hideRefs" for the hidden internal reference prefixes.
std::vector<GlobalOption> hiddenUploadPackRefPrefixes(const Context& ctx);

// The thread count Git's packing and grep use on a host with cpus CPUs:
// max(1, floor(log2(cpus))) in decimal.
std::string threadsConfigValue(unsigned cpus);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_COMMAND_DESCRIPTION_H_
