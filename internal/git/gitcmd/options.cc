/*
 * Turns settings for a Git run into closures that, when applied, append to one shared cmdCfg:
 * process options to commandOpts, environment entries to env, global options to globals. The order
 * of application is therefore the order of the result. WithRemoteURLCheck also reads what globals
 * and env already hold, so it covers options applied before it and none applied later. Client
 * configuration takes its own path: ConvertConfigOptions splits the texts and passes each key
 * through AllowedClientConfigKey, and the pairs can then go to WithConfig or WithConfigEnv.
 */
#include "internal/git/gitcmd/options.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "corvik/correlation/correlation.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/protoutil/protoutil.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {

namespace {

// An option that appends one process option.
CmdOpt processOption(command::Option opt) {
  return [opt = std::move(opt)](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    c.commandOpts.push_back(opt);
    return Error();
  };
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The character is taken as unsigned because std::tolower is undefined for the negative values
  // that a signed char gives for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace

CmdOpt WithStdin(Reader& r) { return processOption(command::WithStdin(r)); }
CmdOpt WithSetupStdin() { return processOption(command::WithSetupStdin()); }
CmdOpt WithStdout(Writer& w) { return processOption(command::WithStdout(w)); }
CmdOpt WithSetupStdout() { return processOption(command::WithSetupStdout()); }
CmdOpt WithStderr(Writer& w) { return processOption(command::WithStderr(w)); }
CmdOpt WithDir(std::string dir) { return processOption(command::WithDir(std::move(dir))); }
CmdOpt WithFinalizer(command::Finalizer finalizer) { return processOption(command::WithFinalizer(std::move(finalizer))); }
CmdOpt WithCompletionErrorLogFilter(command::CompletionErrorLogFilter filter) {
  return processOption(command::WithCompletionErrorLogFilter(std::move(filter)));
}
CmdOpt WithReferenceBackend(git::ReferenceBackend backend) {
  return processOption(command::WithReferenceBackend(backend.Name));
}

CmdOpt WithEnv(std::vector<std::string> entries) {
  return [entries = std::move(entries)](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    c.env.insert(c.env.end(), entries.begin(), entries.end());
    return Error();
  };
}

CmdOpt WithConfig(std::vector<config::GitConfig> pairs) {
  return [pairs = std::move(pairs)](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    for (const config::GitConfig& pair : pairs) c.globals.emplace_back(pair);
    return Error();
  };
}

CmdOpt WithConfigEnv(std::vector<config::GitConfig> pairs) {
  return [pairs = std::move(pairs)](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    for (std::string& entry : ConfigPairsToGitEnvironment(pairs)) c.env.push_back(std::move(entry));
    return Error();
  };
}

CmdOpt WithGlobalOption(std::vector<GlobalOption> options) {
  return [options = std::move(options)](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    c.globals.insert(c.globals.end(), options.begin(), options.end());
    return Error();
  };
}

std::vector<CmdOpt> ConvertGlobalOptions(const ::ostrel::GlobalOptions* options) {
  // A null pointer gives the same empty list as a request that leaves literal pathspecs off, so
  // callers need no check of their own.
  if (options == nullptr || !options->literal_pathspecs()) return {};
  return {WithGlobalOption({Flag{"--literal-pathspecs"}})};
}

CmdOpt WithOstrelGPG() {
  return [](const Context&, const config::Cfg& cfg, const CommandFactory&, cmdCfg& c) {
    c.globals.emplace_back(config::GitConfig{"gpg.program", cfg.BinaryPath("ostrel-gpg")});
    return Error();
  };
}

CmdOpt WithInternalFetchWithSidechannel(const ::ostrel::SSHUploadPackWithSidechannelRequest& request) {
  // The request is captured by value, so the option does not depend on the caller's message
  // staying alive. The steps that return an error come before the first push to env, so a failed
  // application leaves the command's environment as it was.
  return [request](const Context& ctx, const config::Cfg& cfg, const CommandFactory&, cmdCfg& c) -> Error {
    Result<std::string> payload = protoutil::MarshalJSON(request);
    if (!payload) return structerr::NewInternal("marshalling payload failed: %w", payload.error());
    auto servers = storages::ExtractOstrelServers(ctx);
    if (!servers) return structerr::NewInternal("extracting Ostrel servers: %w", servers.error());
    const std::string& storage = request.repository().storage_name();
    auto server = servers->find(storage);
    if (server == servers->end()) return structerr::NewInvalidArgument("no storage info for %q", storage);
    if (server->second.Address.empty()) return structerr::NewInvalidArgument("empty Ostrel address");

    std::string flags;
    for (const auto& [flag, enabled] : featureflag::FromContext(ctx)) {
      if (!flags.empty()) flags += ',';
      flags += flag.FormatWithValue(enabled);
    }
    const char* cert_dir = std::getenv("SSL_CERT_DIR");
    const char* cert_file = std::getenv("SSL_CERT_FILE");
    c.env.push_back(Sprintf("OSTREL_PAYLOAD=%s", *payload));
    // Git runs the command through the shell.
    c.env.push_back(Sprintf("GIT_SSH_COMMAND=%s %s", exec::QuoteShellWord(cfg.BinaryPath("ostrel-ssh")), "upload-pack"));
    c.env.push_back(Sprintf("OSTREL_ADDRESS=%s", server->second.Address));
    c.env.push_back(Sprintf("OSTREL_TOKEN=%s", server->second.Token));
    c.env.push_back(Sprintf("OSTREL_FEATUREFLAGS=%s", flags));
    c.env.push_back(Sprintf("CORRELATION_ID=%s", correlation::ExtractFromContextOrGenerate(ctx)));
    // With the simple variant Git gives the program just the host and the remote command, without
    // OpenSSH options such as -p.
    c.env.push_back("GIT_SSH_VARIANT=simple");
    // getenv returns a null pointer for an unset variable, which must not be formatted as text, so
    // it is passed on as an empty value.
    c.env.push_back(Sprintf("%s=%s", "SSL_CERT_DIR", cert_dir != nullptr ? cert_dir : ""));
    c.env.push_back(Sprintf("%s=%s", "SSL_CERT_FILE", cert_file != nullptr ? cert_file : ""));
    return Error();
  };
}

CmdOpt WithRemoteURLCheck() {
  return [](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) -> Error {
    std::vector<config::GitConfig> pairs;
    for (const GlobalOption& option : c.globals) {
      Result<std::vector<std::string>> words = option.GlobalArgs();
      if (!words) continue;  // refused when the command is rendered
      // Testing i + 1 instead of size() - 1 keeps an empty word list from wrapping around and
      // guarantees a word after each "-c" that is read.
      for (size_t i = 0; i + 1 < words->size(); ++i) {
        if ((*words)[i] != "-c") continue;
        const std::string& pair = (*words)[i + 1];
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) pairs.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
      }
    }
    // GIT_CONFIG_KEY_<i> and GIT_CONFIG_VALUE_<i> pair up by index; an
    // index repeats when several options gave pairs, so every key of an
    // index meets every value of it.
    std::map<std::string, std::vector<std::string>, std::less<>> keys, values;
    for (const std::string& entry : c.env) {
      for (auto [prefix, into] : {std::pair{std::string_view("GIT_CONFIG_KEY_"), &keys},
                                  std::pair{std::string_view("GIT_CONFIG_VALUE_"), &values}}) {
        if (!entry.starts_with(prefix)) continue;
        // The prefix has no equals sign, so the first one cannot lie inside it. In
        // GIT_CONFIG_KEY_0=a.b the prefix is 15 characters long and the sign is at 16, which gives
        // index "0" and text "a.b".
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        (*into)[entry.substr(prefix.size(), eq - prefix.size())].push_back(entry.substr(eq + 1));
      }
    }
    for (const auto& [index, indexKeys] : keys) {
      auto indexValues = values.find(index);
      // A key without a value at its index forms no pair, and a value without a key is not looked
      // up at all.
      if (indexValues == values.end()) continue;
      for (const std::string& key : indexKeys) {
        // Two keys and two values under index 0 give four pairs to check.
        for (const std::string& value : indexValues->second) pairs.push_back({key, value});
      }
    }
    // Validation comes before the overrides are added, so a refusal leaves globals as they were.
    if (Error err = ValidateRemoteURLConfig(pairs)) return err;
    // Git opens a remote name it does not know as a path on this machine,
    // and a configured remote may name another transport: only the network
    // transports may run, whatever the repository's configuration says
    // (these overrides are read after it).
    for (const config::GitConfig& pair : RemoteProtocolConfig()) c.globals.emplace_back(pair);
    return Error();
  };
}

std::vector<std::string> ConfigPairsToGitEnvironment(const std::vector<config::GitConfig>& pairs) {
  std::vector<std::string> env;
  // Two entries per pair and one for the count: two pairs make five entries, and no pairs still
  // give GIT_CONFIG_COUNT=0.
  env.reserve(2 * pairs.size() + 1);
  for (size_t i = 0; i < pairs.size(); ++i) {
    env.push_back(Sprintf("GIT_CONFIG_KEY_%d=%s", i, pairs[i].key));
    env.push_back(Sprintf("GIT_CONFIG_VALUE_%d=%s", i, pairs[i].value));
  }
  env.push_back(Sprintf("GIT_CONFIG_COUNT=%d", pairs.size()));
  return env;
}

// Splits the key at its first and last dot. With a single dot the lowered key must be in the list
// or be an fsck severity; with more dots only the receive.fsck form passes.
bool AllowedClientConfigKey(std::string_view key) {
  // Entries must be lower case, since the key is lowered before the lookup and an entry with a
  // capital would never match. The vector is built once and never freed, so it stays usable while
  // the program exits.
  static const auto* plain = new std::vector<std::string_view>{
      "uploadpack.allowfilter",
      "uploadpack.allowanysha1inwant",
      "uploadpack.allowtipsha1inwant",
      "uploadpack.allowreachablesha1inwant",
      "uploadpack.allowrefinwant",
      "uploadpack.allowsidebandall",
      "uploadpack.advertisebundleuris",
      "uploadpack.hiderefs",
      "uploadpack.keepalive",
      "transfer.hiderefs",
      "transfer.fsckobjects",
      "transfer.unpacklimit",
      "transfer.advertisesid",
      "transfer.advertiseobjectinfo",
      "receive.hiderefs",
      "receive.fsckobjects",
      "receive.unpacklimit",
      "receive.maxinputsize",
      "receive.advertiseatomic",
      "receive.advertisepushoptions",
      "receive.denydeletes",
      "receive.denynonfastforwards",
      "receive.shallowupdate",
      "receive.keepalive",
  };
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  // Rules out a key without a dot, an empty section and an empty name. The last matters to the
  // severity test below, because all_of accepts an empty range.
  if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return false;
  const std::string section = lower(key.substr(0, first));
  const std::string name = lower(key.substr(last + 1));
  // Severities of fsck messages, "fsck.<msg-id>" and "receive.fsck.<msg-id>",
  // but not the skip list, which names a file.
  auto severity = [&] {
    // Works on the lowered name, so badTimezone passes as badtimezone, while a digit or hyphen is
    // refused.
    return name != "skiplist" && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
  };
  if (first == last) {
    if (section == "fsck") return severity();
    return std::find(plain->begin(), plain->end(), section + "." + name) != plain->end();
  }
  // The middle part is compared with its case kept, as Git's subsections are case-sensitive. In
  // receive.fsck.missingEmail the dots are at 7 and 12, so the four characters from position 8
  // give "fsck".
  return section == "receive" && key.substr(first + 1, last - first - 1) == "fsck" && severity();
}

Result<std::vector<config::GitConfig>> ConvertConfigOptions(const std::vector<std::string>& texts) {
  std::vector<config::GitConfig> pairs;
  pairs.reserve(texts.size());
  for (const std::string& text : texts) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return std::unexpected(NewError(Sprintf("cannot convert invalid config key: %q", text)));
    // The pair keeps the client's spelling, as only the check lowers the key. An empty value is
    // accepted; an empty key, as in "=x", is refused because it has no dot.
    config::GitConfig pair{text.substr(0, eq), text.substr(eq + 1)};
    if (!AllowedClientConfigKey(pair.key)) {
      return std::unexpected(structerr::NewInvalidArgument("config key %q is not allowed", pair.key));
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace ostrel::gitcmd
