/*
 * Runs TLS handshakes with OpenSSL for both the server and the client end, and hands back one end
 * of a Unix socket pair that carries the plaintext. Once the handshake is done, a Pump on a
 * detached thread owns the TLS state, the network descriptor and the other end of the pair, and
 * copies bytes both ways. NewTLSCredentials builds the context that its server handshakes share.
 * Server pumps register in a shared Pumps record, through which destroying the credentials cuts
 * them and waits; client pumps have no such record and run until their connection ends.
 */
#include "internal/grpc/listenmux/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace ostrel::listenmux {

namespace {

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not explained by a leftover of this one.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// Reads the current flags first so that the other ones stay set.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The poll events a non-blocking TLS call that returned rc must wait for
// before it is tried again, or 0 when the call failed for good (including a
// connection the peer closed).
short WantedEvents(SSL* ssl, int rc) {
  // SSL_get_error looks at this thread's error queue as well as at rc, so it must directly follow
  // the TLS call, on the same thread.
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

// Walks the client's offer, a run of names each preceded by a length byte. For "http/1.1" followed
// by "h2", i starts at 0 with len 8, moves to 9, finds len 2 there and selects the two bytes at
// 10. The result points into the client's list and is not copied here.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // A length that runs past the end of the list stops the scan before memcmp could read beyond
    // it.
    if (i + 1 + len > inlen) break;
    if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // The handshake goes on without an agreed protocol, and ServerHandshake then reports an empty
  // alpn.
  return SSL_TLSEXT_ERR_NOACK;
}

// Moves bytes between the TLS connection and the plaintext end of a socket
// pair until both directions have ended, on a thread of its own. Owns both
// descriptors and the TLS state.
class Pump {
 public:
  Pump(SSLPtr ssl, net::Fd tcp, net::Fd plain) : ssl_(std::move(ssl)), tcp_(std::move(tcp)), plain_(std::move(plain)) {}

  // Each pass tries both directions once, and the thread sleeps in poll only after a pass that
  // moved nothing. A buffer is refilled only when it is empty, so a slow receiver on one side
  // holds back reading from the other and memory stays at two buffers of 16384 bytes.
  void Run() {
    std::vector<char> down(16384);  // TLS to plaintext
    std::vector<char> up(16384);    // plaintext to TLS
    size_t down_len = 0, down_off = 0, up_len = 0, up_off = 0;
    bool tls_eof = false, plain_eof = false, failed = false;
    for (;;) {
      bool progress = false;
      short tcp_events = 0, plain_events = 0;

      if (!tls_eof && down_len == 0) {
        const int n = SSL_read(ssl_.get(), down.data(), static_cast<int>(down.size()));
        if (n > 0) {
          down_len = static_cast<size_t>(n);
          down_off = 0;
          progress = true;
        } else if (const short want = WantedEvents(ssl_.get(), n)) {
          // A TLS read may need to write first, and a TLS write to read, so the event comes from
          // OpenSSL and not from the direction of the copy.
          tcp_events |= want;
        } else {
          // This is reached only with down_len at 0, so all decrypted bytes were passed on before
          // the plaintext reader sees the end. The other direction stays open.
          tls_eof = true;  // closed by the peer, or broken
          ::shutdown(plain_.get(), SHUT_WR);
          progress = true;
        }
      }
      if (down_len > 0) {
        // MSG_NOSIGNAL turns a write to a closed reader into an EPIPE error, which ends the pump
        // below.
        const ssize_t n = ::send(plain_.get(), down.data() + down_off, down_len, MSG_NOSIGNAL);
        if (n > 0) {
          // A short send keeps the rest for a later pass: if 10000 of 16384 bytes go out, down_off
          // is 10000 and down_len 6384.
          down_off += static_cast<size_t>(n);
          down_len -= static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          plain_events |= POLLOUT;
        } else if (n < 0 && errno != EINTR) {
          failed = true;
        }
      }
      if (!plain_eof && up_len == 0) {
        const ssize_t n = ::recv(plain_.get(), up.data(), up.size(), 0);
        if (n > 0) {
          up_len = static_cast<size_t>(n);
          up_off = 0;
          progress = true;
        } else if (n == 0) {
          plain_eof = true;
          // The up buffer is empty at this point, so the last plaintext was accepted by SSL_write
          // before the closing alert and the shutdown of the sending side follow it.
          SSL_shutdown(ssl_.get());
          ::shutdown(tcp_.get(), SHUT_WR);
          progress = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          plain_events |= POLLIN;
        } else if (errno != EINTR) {
          failed = true;
        }
      }
      if (up_len > 0) {
        // A write that has to wait must be repeated with the same data and length. That holds
        // because up_off and up_len change only on success and the buffer is not refilled until
        // up_len is 0.
        const int n = SSL_write(ssl_.get(), up.data() + up_off, static_cast<int>(up_len));
        if (n > 0) {
          up_off += static_cast<size_t>(n);
          up_len -= static_cast<size_t>(n);
          progress = true;
        } else if (const short want = WantedEvents(ssl_.get(), n)) {
          tcp_events |= want;
        } else {
          failed = true;
        }
      }
      if (failed || (tls_eof && plain_eof && down_len == 0 && up_len == 0)) return;
      // OpenSSL may already hold decrypted bytes that poll cannot see on the socket, so it is not
      // right to wait while a pass still moves data.
      if (progress) continue;
      pollfd fds[2] = {{tcp_.get(), tcp_events, 0}, {plain_.get(), plain_events, 0}};
      // Once the server's side is closed, the peer gets a while to close its
      // side too.
      const int rc = ::poll(fds, 2, plain_eof ? 30000 : -1);
      // A result of 0 can only come from the 30-second limit, since a timeout of -1 never expires.
      if ((rc < 0 && errno != EINTR) || rc == 0) return;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) || (fds[1].revents & (POLLERR | POLLNVAL))) return;
    }
  }

 private:
  // SSL_set_fd does not give the descriptor away: freeing the TLS state leaves the socket open,
  // and tcp_ remains its owner.
  SSLPtr ssl_;
  net::Fd tcp_;
  net::Fd plain_;
};

// The pumps of one credentials' connections. The credentials' destruction
// cuts them (shuts their sockets down, which ends them at once) and waits
// until they have ended and released their TLS state: none runs on while
// the process exits, when the TLS library cleans up.
struct Pumps {
  std::mutex mu;
  std::condition_variable ended;
  // Once set, no further pump may register; one that did so after the loop in Cut would never be
  // shut down.
  bool cut = false;
  // Counts pumps until their TLS state is freed, so it can still be above zero when sockets is
  // already empty.
  int running = 0;
  std::set<std::pair<int, int>> sockets;  // of the pumps not yet ending: network, plaintext

  void Cut() {
    std::unique_lock lock(mu);
    cut = true;
    for (const auto& [tcp, plain] : sockets) {
      ::shutdown(tcp, SHUT_RDWR);
      ::shutdown(plain, SHUT_RDWR);
    }
    // Waiting releases mu, which the ending pumps need to remove their sockets and lower the
    // count.
    ended.wait(lock, [&] { return running == 0; });
  }
};

class TLSCredentials final : public TransportCredentials {
 public:
  // Takes ownership of ctx.
  explicit TLSCredentials(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TLSCredentials() override { pumps_->Cut(); }

  Result<ServerConn> ServerHandshake(net::Fd fd, TimePoint deadline) override {
    // SSL_accept must return instead of blocking, or the deadline below could not be enforced.
    SetNonBlocking(fd.get());
    SSLPtr ssl(SSL_new(ctx_.get()));
    if (!ssl) return std::unexpected(Errorf("tls: %s", OpenSSLError()));
    SSL_set_fd(ssl.get(), fd.get());
    for (;;) {
      const int rc = SSL_accept(ssl.get());
      if (rc == 1) break;
      const short events = WantedEvents(ssl.get(), rc);
      if (events == 0) return std::unexpected(Errorf("tls: handshake failed: %s", OpenSSLError()));
      // Rounds down to whole milliseconds, so less than one millisecond left already counts as
      // timed out. If poll runs out of time, the loop tries SSL_accept once more before this check
      // gives up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(NewError("tls: handshake timed out"));
      pollfd p{fd.get(), events, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        return std::unexpected(SyscallError("poll", errno));
      }
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(SyscallError("socketpair", errno));
    }
    net::Fd plain_for_server(pair[0]);
    net::Fd plain_for_pump(pair[1]);
    // Only the pump's end is made non-blocking; the server's end is handed over in blocking mode.
    SetNonBlocking(plain_for_pump.get());

    ServerConn conn;
    conn.auth.auth_type = "tls";
    conn.auth.tls_version = SSL_get_version(ssl.get());
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
    conn.auth.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    conn.fd = std::move(plain_for_server);

    // The numbers are taken here because the next line moves both descriptors into the pump.
    const std::pair<int, int> sockets(fd.get(), plain_for_pump.get());
    auto pump = std::make_unique<Pump>(std::move(ssl), std::move(fd), std::move(plain_for_pump));
    {
      std::lock_guard lock(pumps_->mu);
      // Checked under the same lock that registers the pump: either Cut finds its sockets in the
      // set, or the connection is refused here.
      if (pumps_->cut) return std::unexpected(NewError("tls: the credentials are being destroyed"));
      pumps_->sockets.insert(sockets);
      // Counted before the thread starts, so Cut cannot miss a pump that has not begun to run.
      ++pumps_->running;
    }
    // The thread holds its own reference to the Pumps record, since it still unlocks mu after Cut
    // may have returned and the credentials are gone.
    std::thread([pumps = pumps_, pump = std::move(pump), sockets]() mutable {
      pump->Run();
      {
        // Out of the cut's reach before its descriptors close (and their
        // numbers can be taken again).
        std::lock_guard lock(pumps->mu);
        pumps->sockets.erase(sockets);
      }
      // Frees the TLS state before the count drops, because Cut takes a count of 0 to mean that
      // all of it is released.
      pump.reset();
      std::lock_guard lock(pumps->mu);
      if (--pumps->running == 0) pumps->ended.notify_all();
    }).detach();
    return conn;
  }

 private:
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx_;
  const std::shared_ptr<Pumps> pumps_ = std::make_shared<Pumps>();
};

}  // namespace

Result<std::shared_ptr<TransportCredentials>> NewTLSCredentials(const TLSOptions& opts) {
  // Peers that vanish must not kill the process while TLS writes to them.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(Errorf("tls: %s", OpenSSLError()));
  if (opts.min_version != 0) SSL_CTX_set_min_proto_version(ctx.get(), opts.min_version);
  if (!opts.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx.get(), opts.cipher_list.c_str()) != 1) {
    return std::unexpected(Errorf("tls: setting the cipher list: %s", OpenSSLError()));
  }

  // The BIO reads straight from the string in opts without copying it. It also keeps its position,
  // so the loop below continues after the first certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(opts.cert_chain_pem.data(), static_cast<int>(opts.cert_chain_pem.size())), BIO_free);
  ::X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  // The context takes its own reference to the certificate, so leaf is freed on success as well as
  // on failure; the same goes for the key below.
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) {
    if (leaf != nullptr) X509_free(leaf);
    return std::unexpected(Errorf("tls: loading the certificate: %s", OpenSSLError()));
  }
  X509_free(leaf);
  while (::X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);  // takes ownership
  }
  ERR_clear_error();  // the end of the chain reads as an error

  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(opts.private_key_pem.data(), static_cast<int>(opts.private_key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
    if (key != nullptr) EVP_PKEY_free(key);
    return std::unexpected(NewError("tls: loading the private key failed"));
  }
  EVP_PKEY_free(key);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(NewError("tls: private key does not match the certificate"));
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  return std::make_shared<TLSCredentials>(ctx.release());
}

// The handshake runs before tcp is made non-blocking, so on a blocking socket SSL_connect returns
// only when it has finished or failed.
Result<net::Fd> ClientTLS(net::Fd tcp, const std::string& server_name) {
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(Errorf("tls: %s", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return std::unexpected(Errorf("tls: loading the trusted authorities: %s", OpenSSLError()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The SSL object keeps its own reference to the context, so the local ctx may be released when
  // this function returns while the pump runs on.
  SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return std::unexpected(Errorf("tls: %s", OpenSSLError()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Success means server_name is an IP address, and the certificate is then checked against that
  // address.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    // Not an IP address: a host name, which also names the server.
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
    if (SSL_set1_host(ssl.get(), server_name.c_str()) != 1) {
      return std::unexpected(Errorf("tls: %s", OpenSSLError()));
    }
  }
  SSL_set_fd(ssl.get(), tcp.get());
  if (SSL_connect(ssl.get()) != 1) {
    // A rejected certificate has a reason of its own, such as an expired date, that says more than
    // the general handshake error.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return std::unexpected(Errorf("tls: handshake failed: %s", X509_verify_cert_error_string(verify)));
    }
    return std::unexpected(Errorf("tls: handshake failed: %s", OpenSSLError()));
  }
  SetNonBlocking(tcp.get());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SyscallError("socketpair", errno));
  }
  net::Fd plain(pair[0]);
  net::Fd plain_for_pump(pair[1]);
  SetNonBlocking(plain_for_pump.get());
  auto pump = std::make_unique<Pump>(std::move(ssl), std::move(tcp), std::move(plain_for_pump));
  std::thread([pump = std::move(pump)] { pump->Run(); }).detach();
  return plain;
}

}  // namespace ostrel::listenmux
