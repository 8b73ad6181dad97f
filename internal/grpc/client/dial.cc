/*
 * Turns an address into a connection in two passes: its scheme first decides the target string,
 * the use of TLS and the authority, then credentials and options are put together from those
 * decisions and handed to the RPC runtime. The caller's options are gathered in a dialConfig
 * before either pass, so that a handshaker can wrap the chosen credentials and extra RPC options
 * follow the built-in ones. TLS connections share one PEM pool of system roots, loaded at the
 * first TLS dial and kept from then on, even if loading failed.
 */
#include "internal/grpc/client/dial.h"

#include <dirent.h>
#include <errno.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <set>

#include "corvik/correlation/grpc/grpc.h"
#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/grpc/client/connstr/connstr.h"
#include "internal/grpc/client/service_config.h"
#include "internal/grpc/dnsresolver/target.h"

namespace ostrel::client {

namespace {

using connstr::connectionType;
using connstr::getConnectionType;

constexpr Duration kKeepaliveTime = 20 * kSecond;

Result<std::string> extractHostFromRemoteURL(std::string_view raw_address) {
  auto u = url::Parse(raw_address);
  if (!u) return std::unexpected(Errorf("failed to parse remote addresses: %w", u.error()));
  if (!u->path.empty()) return std::unexpected(Errorf("remote addresses should not have a path: %q", u->path));
  if (u->host.empty()) return std::unexpected(NewError("remote addresses should have a host"));
  return u->host;
}

Result<std::string> extractHostFromDNSURL(std::string_view raw_address) {
  auto u = url::Parse(raw_address);
  if (!u) return std::unexpected(Errorf("failed to parse DNS URL: %w", u.error()));
  // "50051" is the port filled in when the address names none. It has no effect on the result,
  // since only the host half of the pair is returned.
  auto target = dnsresolver::ParseTarget(dnsresolver::Endpoint(*u), "50051");
  if (!target) return std::unexpected(Errorf("failed to parse DNS target: %w", target.error()));
  return target->first;
}

// Appends the valid certificates among the PEM blocks of data, each once.
void AppendCertsFromPEM(std::string_view data, std::set<std::string>& seen, std::string& pool) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // data shrinks past each block found, so every search starts after the previous block. A BEGIN
  // line with no END line after it ends the scan, and the blocks before it are kept.
  for (size_t begin; (begin = data.find("-----BEGIN CERTIFICATE-----")) != std::string_view::npos;) {
    const size_t end = data.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    const std::string block(data.substr(begin, end + kEnd.size() - begin));
    data.remove_prefix(end + kEnd.size());
    // The BIO reads block's memory in place, so block must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    // The parse check comes first, so a block that is no certificate never enters seen, and the
    // blocks after it are still read. Certificate directories often hold one certificate under
    // several names, which is why repeated text is dropped.
    if (cert == nullptr || !seen.insert(block).second) continue;
    pool += block;
    pool += '\n';
  }
}

// The system's trusted roots as PEM text: the first readable bundle file,
// then every file of the certificate directories. A failure only when
// nothing was found and a location could not be read for a reason other
// than its absence.
Result<std::string> LoadSystemRoots() {
  std::string pool;
  std::set<std::string> seen;
  Error first_err;
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset, here and for the directories below.
  const std::string file = file_env != nullptr && *file_env != '\0' ? file_env : X509_get_default_cert_file();
  if (auto data = os::ReadFile(file)) {
    AppendCertsFromPEM(*data, seen, pool);
  } else if (!os::IsNotExist(data.error())) {
    first_err = data.error();
  }
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  std::string_view dirs = dir_env != nullptr && *dir_env != '\0' ? dir_env : X509_get_default_cert_dir();
  // The directories are separated by colons. With "/a:/b" the first round takes "/a" and removes 3
  // characters, leaving "/b"; the second would remove 3 of the 2 left, which the min prevents.
  while (!dirs.empty()) {
    const std::string dir(dirs.substr(0, dirs.find(':')));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    auto names = os::ReadDirNames(dir);
    if (!names) {
      if (!first_err && !os::IsNotExist(names.error())) first_err = names.error();
      continue;
    }
    for (const auto& name : *names) {
      // A name that cannot be read as a file, such as a subdirectory, is passed over without being
      // recorded in first_err.
      if (auto data = os::ReadFile(dir + "/" + name)) AppendCertsFromPEM(*data, seen, pool);
    }
  }
  // Any certificate found outweighs an earlier read error. If every location is merely absent, the
  // empty pool is returned as a success.
  if (pool.empty() && first_err) return std::unexpected(first_err);
  return pool;
}

Result<std::string> SystemCertPool() {
  // Initialised once even when several threads dial at the same moment; the others wait for it.
  // The result is kept whichever way it went, so a change to the system's certificates is seen
  // only by a new process.
  static const Result<std::string> pool = LoadSystemRoots();
  return pool;
}

}  // namespace

DialOption WithGrpcOptions(std::vector<rpc::DialOption> opts) {
  // The closure copies opts out rather than moving them, so the same option can be applied to more
  // than one dial. Repeated use adds up.
  return [opts = std::move(opts)](dialConfig& cfg) { cfg.grpcOpts.insert(cfg.grpcOpts.end(), opts.begin(), opts.end()); };
}

DialOption WithHandshaker(std::shared_ptr<Handshaker> handshaker) {
  // Only one handshaker is held: when the option is given twice, the last one replaces the first.
  return [handshaker = std::move(handshaker)](dialConfig& cfg) { cfg.handshaker = handshaker; };
}

Result<std::shared_ptr<rpc::ClientConn>> New(const Context&, std::string_view raw_address,
                                             std::vector<DialOption> connOpts) {
  dialConfig cfg;
  for (const auto& opt : connOpts) opt(cfg);
  std::vector<rpc::DialOption> grpc_opts = cfg.grpcOpts;

  std::string canonical_address;
  bool is_secure = false;
  std::string server_name;
  const connectionType type = getConnectionType(raw_address);
  switch (type) {
    case connectionType::invalid:
      return std::unexpected(Errorf("invalid connection string: %q", raw_address));
    case connectionType::tcp:
    case connectionType::tls: {
      auto host = extractHostFromRemoteURL(raw_address);
      if (!host) {
        return std::unexpected(Errorf("failed to extract host for '%s' connection: %w",
                                      type == connectionType::tls ? "tls" : "tcp", host.error()));
      }
      canonical_address = std::move(*host);
      is_secure = type == connectionType::tls;
      break;
    }
    case connectionType::unix:
      // The address is kept whole, scheme included, unlike tcp and tls, which pass on the bare
      // host and port.
      canonical_address = std::string(raw_address);
      break;
    case connectionType::dns:
      if (Error err = dnsresolver::ValidateURL(raw_address)) {
        return std::unexpected(Errorf("failed to parse target for 'dns' connection: %w", err));
      }
      canonical_address = std::string(raw_address);
      break;
    case connectionType::dnsTLS: {
      if (Error err = dnsresolver::ValidateURL(raw_address)) {
        return std::unexpected(Errorf("failed to parse target for 'dns+tls' connection: %w", err));
      }
      auto host = extractHostFromDNSURL(raw_address);
      if (!host) return std::unexpected(Errorf("failed to extract host for TLS ServerName: %w", host.error()));
      // The target stays a full DNS address for the resolver, so the name to expect from the
      // server has to be carried separately.
      server_name = std::move(*host);
      canonical_address = std::string(raw_address);
      is_secure = true;
      break;
    }
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (is_secure) {
    auto roots = SystemCertPool();
    if (!roots) {
      return std::unexpected(Errorf("failed to get system certificate pool for 'tls' connection: %w", roots.error()));
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *roots;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // This runs for plaintext connections too. What the handshaker returns is used in place of the
  // chosen credentials, so it may wrap them or drop them altogether.
  if (cfg.handshaker) creds = cfg.handshaker->ClientHandshake(std::move(creds));

  // The order counts: these defaults come first, then the caller's options, then the two that
  // depend on the address type. The true lets keepalive pings go on while no call is open.
  std::vector<rpc::DialOption> opts = {
      rpc::WithTransportCredentials(std::move(creds)),
      rpc::WithKeepalive(kKeepaliveTime, true),
      rpc::WithDisableServiceConfig(),
      rpc::WithDefaultServiceConfig(DefaultServiceConfigJSON()),
  };
  opts.insert(opts.end(), grpc_opts.begin(), grpc_opts.end());
  if (type == connectionType::unix) opts.push_back(rpc::WithNoProxy());
  if (type == connectionType::dnsTLS) opts.push_back(rpc::WithAuthority(server_name));

  auto conn = rpc::ClientConn::New(canonical_address, rpc::ApplyDialOptions(opts));
  if (!conn) return std::unexpected(Errorf("failed to dial %q connection: %w", canonical_address, conn.error()));
  return conn;
}

// New adds neither interceptor by itself. Each covers one kind of call, so a caller that wants
// both passes both through WithGrpcOptions.
rpc::DialOption UnaryInterceptor() {
  return rpc::WithChainUnaryInterceptor(grpccorrelation::UnaryClientCorrelationInterceptor());
}

rpc::DialOption StreamInterceptor() {
  return rpc::WithChainStreamInterceptor(grpccorrelation::StreamClientCorrelationInterceptor());
}

}  // namespace ostrel::client
