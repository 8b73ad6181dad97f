// Command options: what callers add to a Git invocation beyond its
// `Command` record. Each is a small constructor that captures its arguments
// and returns a `CmdOpt`; nothing happens until the factory applies it.
// Environment entries and global options accumulate in the order options
// are applied; the spawner's own settings (environment, names, control
// group, version, log pipe) are always the factory's, which appends them
// after the options' process options.
//
// Configuration that a client sends with a request (the `git_config_options`
// of the transport RPCs) is turned into pairs by ConvertConfigOptions, which
// lets through only keys of an allow-list: nothing a client names may make
// Git run a program, read another file or change hooks.
//
// Thread safety: options are values; one may serve several commands on
// several threads. Streams given to the stream options belong to the caller
// and must outlive the command's Wait.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_OPTIONS_H_
#define OSTREL_INTERNAL_GIT_GITCMD_OPTIONS_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/reference_backend.h"
#include "internal/ostrel/config/config.h"
#include "shared.pb.h"
#include "ssh.pb.h"

namespace ostrel::gitcmd {

// Process options of the spawner, passed on.
CmdOpt WithStdin(Reader& r);
CmdOpt WithSetupStdin();
CmdOpt WithStdout(Writer& w);
CmdOpt WithSetupStdout();
CmdOpt WithStderr(Writer& w);
CmdOpt WithDir(std::string dir);
CmdOpt WithFinalizer(command::Finalizer finalizer);
CmdOpt WithCompletionErrorLogFilter(command::CompletionErrorLogFilter filter);
// Records the backend's name on the process for its metrics.
CmdOpt WithReferenceBackend(git::ReferenceBackend backend);

// Appends "NAME=value" entries to the environment, unchanged.
CmdOpt WithEnv(std::vector<std::string> entries);
// Appends the pairs as "-c" options; their keys are checked when rendered.
CmdOpt WithConfig(std::vector<config::GitConfig> pairs);
// Appends the pairs as GIT_CONFIG_* environment entries, unchecked.
CmdOpt WithConfigEnv(std::vector<config::GitConfig> pairs);
// Appends global options, rendered before the subcommand.
CmdOpt WithGlobalOption(std::vector<GlobalOption> options);
// The request's global options as command options: WithGlobalOption of
// "--literal-pathspecs" when options is present and asks for literal
// pathspecs, nothing otherwise.
std::vector<CmdOpt> ConvertGlobalOptions(const ::ostrel::GlobalOptions* options);
// "gpg.program" = the signing program ostrel-gpg.
CmdOpt WithOstrelGPG();
// Lets Git fetch from the repository of another server through the SSH
// transport program ostrel-ssh: the request as protocol-buffer JSON, the
// program as GIT_SSH_COMMAND, and the address and token of the server that
// holds the request's storage (from the call's "ostrel-servers" metadata).
// Fails with Internal when the request or the metadata cannot be read, and
// with InvalidArgument when the storage has no server or an empty address.
CmdOpt WithInternalFetchWithSidechannel(const ::ostrel::SSHUploadPackWithSidechannelRequest& request);

// For every Git run whose remote comes from a request. Refuses the
// command, with the error of ValidateRemoteURLConfig, when the
// configuration that earlier options gave it ("-c" pairs and GIT_CONFIG_*
// environment entries) sets a remote's URL that a request may not hand Git
// or rewrites URLs. Then adds RemoteProtocolConfig as "-c" pairs, so that
// a remote name Git would open as a local path fails ("transport 'file'
// not allowed"). Given after the options that carry a request's remote, it
// checks them all.
CmdOpt WithRemoteURLCheck();

// "GIT_CONFIG_KEY_<i>=<key>" and "GIT_CONFIG_VALUE_<i>=<value>" for each pair,
// then "GIT_CONFIG_COUNT=<n>".
std::vector<std::string> ConfigPairsToGitEnvironment(const std::vector<config::GitConfig>& pairs);

// Client-given "key=value" texts as pairs, split at the first "=": "cannot
// convert invalid config key: %q" for a text without one, and an
// InvalidArgument error for a key outside the allow-list (see
// AllowedClientConfigKey). Any failure returns no pairs. The pairs come
// after the server's own hiding patterns, so that a caller's "!" pattern
// ("transfer.hideRefs=!refs") reveals what the server hides: only
// authenticated callers (the platform, peer servers) reach the RPCs that
// take them, and replicas must carry every reference.
Result<std::vector<config::GitConfig>> ConvertConfigOptions(const std::vector<std::string>& texts);

// Whether a client may set key: transfer settings of upload-pack,
// receive-pack and transfer (hidden references, object checks, filters,
// wants, limits), and fsck message severities. Section and variable names
// are compared without regard to case, as Git does.
bool AllowedClientConfigKey(std::string_view key);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_OPTIONS_H_
