#include "internal/git/gitcmd/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "corvik/url/url.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/git/reference.h"
#include "internal/log/hooks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {

namespace {

// The address as it stands for a host in a URL or an scp-like location.
std::string HostForm(const std::string& address) { return net::IsIPv6(address) ? "[" + address + "]" : address; }

// Writes a new file at path, readable by its owner alone, with content.
Error WriteSecretFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return SyscallError("open " + path, errno);
  Error err = FdWriter(fd).Write(content);
  if (::close(fd) != 0 && !err && errno != EINTR) err = SyscallError("close " + path, errno);
  return err;
}

// s as one word for the shell.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme or transport name that url begins with, as Git
// reads one (a letter, then letters, digits, "+", "-" and "."); 0 for none.
size_t SchemeLength(std::string_view url) {
  if (url.empty() || !IsAlpha(url[0])) return 0;
  size_t n = 1;
  while (n < url.size() && (IsAlpha(url[n]) || IsDigit(url[n]) || url[n] == '+' || url[n] == '-' || url[n] == '.')) {
    ++n;
  }
  return n;
}

Error InvalidRemoteURL(std::string_view reason) {
  return structerr::NewInvalidArgument("invalid remote URL: %s", std::string(reason));
}

// The checks of the host Git hands the transport: host is what precedes
// the path, with any "user@" in front.
Error CheckHost(std::string_view host) {
  const size_t at = host.rfind('@');
  if (host.empty() || (at != std::string_view::npos && at + 1 == host.size())) return InvalidRemoteURL("missing host");
  if (host.front() == '-' || (at != std::string_view::npos && host[at + 1] == '-')) {
    return InvalidRemoteURL("host must not start with \"-\"");
  }
  return nullptr;
}

}  // namespace

Error ValidateRemoteURL(std::string_view url) {
  if (url.empty()) return InvalidRemoteURL("empty");
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return InvalidRemoteURL("control characters are not allowed");
  }

  // "<transport>::<address>" makes Git run the remote helper of that name,
  // whatever follows; Git looks for it before anything else.
  const size_t scheme = SchemeLength(url);
  if (scheme > 0 && url.substr(scheme).starts_with("::")) {
    return structerr::NewInvalidArgument("invalid remote URL: transport %q is not allowed",
                                         std::string(url.substr(0, scheme)));
  }
  if (scheme > 0 && url.substr(scheme).starts_with("://")) {
    const std::string_view name = url.substr(0, scheme);
    if (name != "http" && name != "https" && name != "ssh" && name != "git") {
      return structerr::NewInvalidArgument("invalid remote URL: transport %q is not allowed", std::string(name));
    }
    const std::string_view rest = url.substr(scheme + 3);
    return CheckHost(rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size())));
  }

  // Anything else is a path on this machine unless Git reads it as an
  // scp-like location: a ":" with no "/" before it. A bracketed host
  // ("[host:port]:path", "user@[::1]:path") ends at its "]".
  size_t host_end = 0;
  const size_t bracket = url.starts_with('[') ? 0 : url.find("@[");
  if (bracket != std::string_view::npos) {
    const size_t close = url.find(']', bracket);
    if (close == std::string_view::npos) return InvalidRemoteURL("malformed host");
    host_end = close;
  }
  const size_t colon = url.find(':', host_end);
  const size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    return InvalidRemoteURL("local paths are not allowed");
  }
  return CheckHost(url.substr(0, colon));
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool RewritesRemoteURLs(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == last || Lower(key.substr(0, first)) != "url") return false;
  const std::string variable = Lower(key.substr(last + 1));
  return variable == "insteadof" || variable == "pushinsteadof";
}

std::vector<config::GitConfig> RemoteProtocolConfig() {
  return {
      {"protocol.allow", "never"},       {"protocol.file.allow", "never"}, {"protocol.ext.allow", "never"},
      {"protocol.http.allow", "always"}, {"protocol.https.allow", "always"},
      {"protocol.ssh.allow", "always"},  {"protocol.git.allow", "always"},
  };
}

Error ValidateRemoteURLConfig(const std::vector<config::GitConfig>& pairs) {
  for (const config::GitConfig& pair : pairs) {
    if (RewritesRemoteURLs(pair.key)) {
      return structerr::NewInvalidArgument("config key %q is not allowed: it rewrites remote URLs", pair.key);
    }
    const std::string_view key = pair.key;
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos || first == last || Lower(key.substr(0, first)) != "remote") continue;
    const std::string variable = Lower(key.substr(last + 1));
    if (variable != "url" && variable != "pushurl") continue;
    if (Error err = ValidateRemoteURL(pair.value)) return err;
  }
  return nullptr;
}

Error ValidateRemoteName(std::string_view name) {
  if (name.empty() || git::ValidateReference("refs/remotes/" + std::string(name) + "/x")) {
    return structerr::NewInvalidArgument("invalid remote name %q", log::SanitizeURLs(name));
  }
  return nullptr;
}

Result<std::tuple<std::string, std::vector<config::GitConfig>>> GetURLAndResolveConfig(std::string_view remote_url,
                                                                                       std::string_view resolved) {
  if (remote_url.empty()) return std::unexpected(NewError("URL is empty"));
  if (resolved.empty()) return std::unexpected(NewError("resolved address is empty"));
  const std::string address(resolved);
  if (!net::IsIPv4(address) && !net::IsIPv6(address)) {
    return std::unexpected(NewError("resolved address has invalid IPv4/IPv6 address"));
  }

  if (remote_url.starts_with("http://") || remote_url.starts_with("https://")) {
    auto u = url::Parse(remote_url);
    if (!u) return std::unexpected(Errorf("couldn't parse remoteURL: %w", u.error()));
    std::string port = u->Port();
    if (port.empty()) port = u->scheme == "http" ? "80" : "443";
    std::vector<config::GitConfig> entries{
        {.key = "http.curloptResolve", .value = u->Hostname() + ":" + port + ":" + address}};
    return std::make_tuple(std::string(remote_url), std::move(entries));
  }

  // Git's own transports resolve the host themselves and read no curl
  // option: the address takes the host's place in the URL.
  if (remote_url.starts_with("ssh://") || remote_url.starts_with("git://")) {
    auto u = url::Parse(remote_url);
    if (!u) return std::unexpected(Errorf("couldn't parse remoteURL: %w", u.error()));
    // The host is rewritten in the text itself, so that everything around
    // it reaches Git as the client wrote it. The authority ends where the
    // path, query or fragment begins; the host follows its last "@".
    const size_t authority_start = std::string_view("ssh://").size();
    const size_t authority_end = std::min(remote_url.find_first_of("/?#", authority_start), remote_url.size());
    const std::string_view authority = remote_url.substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    const size_t host_start = authority_start + (at == std::string_view::npos ? 0 : at + 1);
    const std::string port = u->Port();
    std::string rewritten(remote_url.substr(0, host_start));
    rewritten += HostForm(address);
    if (!port.empty()) rewritten += ":" + port;
    rewritten += remote_url.substr(authority_end);
    return std::make_tuple(std::move(rewritten), std::vector<config::GitConfig>{});
  }

  // A bracketed host ("[host]:path", "user@[::1]:path", "[host:port]:path")
  // ends at its "]", as Git reads it: the colons inside are no separator.
  const size_t bracket = remote_url.starts_with('[') ? 0 : remote_url.find("@[");
  const size_t open = bracket == std::string_view::npos || remote_url[bracket] == '[' ? bracket : bracket + 1;
  const size_t close = open == std::string_view::npos ? open : remote_url.find(']', open);
  const bool bracketed = close != std::string_view::npos;
  const size_t colon = remote_url.find(':', bracketed ? close : 0);
  if (colon == std::string_view::npos) {
    return std::unexpected(Errorf("invalid protocol/URL encountered: %s", remote_url));
  }
  const std::string_view host = remote_url.substr(0, colon);
  if (host.find('/') != std::string_view::npos) {
    return std::unexpected(NewError("SSH URLs with '/' before colon are unsupported"));
  }
  std::string rewritten;
  if (bracketed) {
    // Inside the brackets a name may carry a port ("host:22"); an address
    // with colons (IPv6) carries none.
    const std::string_view inside = remote_url.substr(open + 1, close - open - 1);
    const size_t port_colon = inside.find(':');
    std::string_view port;
    if (port_colon != std::string_view::npos && port_colon + 1 < inside.size() &&
        inside.find_first_not_of("0123456789", port_colon + 1) == std::string_view::npos) {
      port = inside.substr(port_colon + 1);
    }
    // The address stays in brackets, so that Git finds the host where it
    // found the old one.
    if (!port.empty() && net::IsIPv6(address)) {
      return std::unexpected(NewError("SSH URLs with a port cannot be rewritten to an IPv6 address"));
    }
    rewritten = remote_url.substr(0, open);
    rewritten += "[" + address + (port.empty() ? "" : ":" + std::string(port)) + "]";
  } else {
    // The user is what precedes the host's "@": one in the path is no user.
    const size_t at = host.rfind('@');
    rewritten = at == std::string_view::npos ? std::string_view() : host.substr(0, at + 1);
    rewritten += HostForm(address);
  }
  rewritten += ":";
  rewritten += remote_url.substr(colon + 1);
  return std::make_tuple(std::move(rewritten), std::vector<config::GitConfig>{});
}

Result<std::pair<std::string, std::function<void()>>> BuildSSHInvocation(const Context& ctx,
                                                                         const log::Logger& logger,
                                                                         std::string_view ssh_key,
                                                                         std::string_view known_hosts) {
  if (ssh_key.empty() && known_hosts.empty()) return std::make_pair(std::string("ssh"), std::function<void()>([] {}));

  auto dir = os::MkdirTemp("", "ostrel-ssh-invocation");
  if (!dir) return std::unexpected(Errorf("create temporary directory: %w", dir.error()));
  std::function<void()> cleanup = [ctx, logger, path = *dir] {
    if (Error err = os::RemoveAll(path)) {
      logger.WithError(err).ErrorContext(ctx, "failed to remove tmp directory with ssh key/config");
    }
  };

  std::string command = "ssh";
  if (!ssh_key.empty()) {
    const std::string key_file = filepath::Join(*dir, "ssh-key");
    if (Error err = WriteSecretFile(key_file, ssh_key)) {
      cleanup();
      return std::unexpected(Errorf("create ssh key file: %w", err));
    }
    command += " -oIdentitiesOnly=yes -oIdentityFile=" + ShellQuote(key_file);
  }
  if (!known_hosts.empty()) {
    const std::string hosts_file = filepath::Join(*dir, "known-hosts");
    if (Error err = WriteSecretFile(hosts_file, known_hosts)) {
      cleanup();
      return std::unexpected(Errorf("create known hosts file: %w", err));
    }
    command += " -oStrictHostKeyChecking=yes -oCheckHostIP=no -oUserKnownHostsFile=" + ShellQuote(hosts_file);
  }
  return std::make_pair(std::move(command), std::move(cleanup));
}

}  // namespace ostrel::gitcmd
