#include "internal/git/gitcmd/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "corvik/url/url.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::gitcmd {

namespace {

bool IsIPv4(const std::string& s) {
  in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a;
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The address as it stands for a host in a URL or an scp-like location.
std::string HostForm(const std::string& address) { return IsIPv6(address) ? "[" + address + "]" : address; }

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

}  // namespace

Result<std::tuple<std::string, std::vector<config::GitConfig>>> GetURLAndResolveConfig(std::string_view remote_url,
                                                                                       std::string_view resolved) {
  if (remote_url.empty()) return std::unexpected(NewError("URL is empty"));
  if (resolved.empty()) return std::unexpected(NewError("resolved address is empty"));
  const std::string address(resolved);
  if (!IsIPv4(address) && !IsIPv6(address)) {
    return std::unexpected(NewError("resolved address has invalid IPv4/IPv6 address"));
  }

  if (remote_url.starts_with("http://") || remote_url.starts_with("https://") || remote_url.starts_with("git://")) {
    auto u = url::Parse(remote_url);
    if (!u) return std::unexpected(Errorf("couldn't parse remoteURL: %w", u.error()));
    std::string port = u->Port();
    if (port.empty()) {
      if (u->scheme == "git") {
        port = "9418";
      } else if (u->scheme == "http") {
        port = "80";
      } else {
        port = "443";
      }
    }
    std::vector<config::GitConfig> entries{
        {.key = "http.curloptResolve", .value = u->Hostname() + ":" + port + ":" + address}};
    return std::make_tuple(std::string(remote_url), std::move(entries));
  }

  if (remote_url.starts_with("ssh://")) {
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

  const size_t colon = remote_url.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Errorf("invalid protocol/URL encountered: %s", remote_url));
  }
  const std::string_view host = remote_url.substr(0, colon);
  if (host.find('/') != std::string_view::npos) {
    return std::unexpected(NewError("SSH URLs with '/' before colon are unsupported"));
  }
  // The user is what precedes the host's "@": one in the path is no user.
  const size_t at = host.rfind('@');
  const std::string_view user_prefix = at == std::string_view::npos ? std::string_view() : host.substr(0, at + 1);
  std::string rewritten(user_prefix);
  rewritten += HostForm(address);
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
