/*
 * Serves DNS from one polling thread, which answers UDP queries itself and gives each accepted TCP
 * connection a thread of its own. Both paths build their reply in Answer, which looks names up in
 * the table under mu_, so Set may be called while the server runs. An eventfd is part of each
 * poll, and the destructor writes to it to end the threads before it closes the sockets.
 */
#include "internal/testhelper/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace ostrel::testhelper {

namespace {

// Appends v in network byte order: 0x8180 becomes the bytes 0x81, 0x80.
void Put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The casts keep bytes above 0x7f from being sign-extended. The caller must make sure that off + 1
// is inside s.
unsigned Get16(const std::string& s, size_t off) {
  return static_cast<unsigned char>(s[off]) << 8 | static_cast<unsigned char>(s[off + 1]);
}

// Reads n bytes from fd unless the peer ends first or stop becomes
// readable.
bool ReadFull(int fd, int stop, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the data, so that shutdown wins even over a peer that keeps sending.
    if (fds[1].revents != 0) return false;
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

DNSServer::DNSServer() {
  // UDP picks the port; TCP must get the same one, which some other socket
  // may hold already: then try another.
  for (int attempt = 0;; ++attempt) {
    // The zeroed address asks for port 0, so the system picks one. getsockname then writes the
    // chosen port into addr, and the TCP bind reuses it.
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind udp");
    socklen_t len = sizeof addr;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(tcp_, 16) == 0) break;
    ::close(udp_);
    ::close(tcp_);
    if (attempt == 50) throw std::runtime_error("no port free for both UDP and TCP");
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve uses the sockets and the eventfd at once.
  thread_ = std::thread([this] { Serve(); });
}

DNSServer::~DNSServer() {
  // Nobody reads the eventfd, so after this one write it stays readable and wakes Serve as well as
  // the connection threads.
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  // Serve appends to tcp_threads_, so it must have ended before the loop walks that vector.
  thread_.join();
  for (auto& t : tcp_threads_) t.join();
  ::close(udp_);
  ::close(tcp_);
  ::close(stop_);
}

void DNSServer::Set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  table_[name] = std::move(addresses);
}

void DNSServer::Serve() {
  for (;;) {
    pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      std::string buf(512, '\0');
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        ++udp_queries_;
        buf.resize(static_cast<size_t>(n));
        const std::string answer = Answer(buf, truncate_udp_);
        if (!answer.empty()) {
          ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
    if (fds[1].revents != 0) {
      const int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      // Each connection on a thread of its own: a client that sends nothing
      // or no DNS (any process of the machine may connect to the port) must
      // not hold up the answers to everyone else.
      if (conn >= 0) tcp_threads_.emplace_back([this, conn] { ServeTCP(conn); });
    }
  }
}

void DNSServer::ServeTCP(int conn) {
  char len_buf[2];
  if (ReadFull(conn, stop_, len_buf, 2)) {
    // Over TCP a two-byte length precedes the message: 0x01, 0x02 announce 258 bytes.
    std::string query(static_cast<unsigned char>(len_buf[0]) << 8 | static_cast<unsigned char>(len_buf[1]), '\0');
    if (ReadFull(conn, stop_, query.data(), query.size())) {
      ++tcp_queries_;
      const std::string answer = Answer(query, false);
      std::string out;
      Put16(out, static_cast<unsigned>(answer.size()));
      out += answer;
      ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  ::close(conn);
}

std::string DNSServer::Answer(const std::string& query, bool truncate) {
  // A DNS header is 12 bytes long; anything shorter gets no answer.
  if (query.size() < 12) return "";
  // The question: labels from offset 12, then type and class.
  std::string name;
  size_t off = 12;
  // Joins the labels with dots in lower case, to match the table's keys. For "\3foo\4test\0", off
  // goes from 12 to 16 to 21, where the zero byte ends the name "foo.test".
  while (off < query.size() && query[off] != 0) {
    const size_t len = static_cast<unsigned char>(query[off]);
    if (off + 1 + len > query.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[off + 1 + i])));
    off += 1 + len;
  }
  // The zero byte, the type and the class take 1 + 2 + 2 bytes, so a question whose name ends at
  // 21 ends before 26.
  if (off + 5 > query.size()) return "";
  const size_t question_end = off + 5;
  const unsigned qtype = Get16(query, off + 1);

  std::vector<std::string> records;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = table_.find(name); it != table_.end()) {
      known = true;
      for (const auto& a : it->second) {
        unsigned char raw[16];
        // inet_pton rejects addresses of the other family, so a mixed list yields just those that
        // fit the question.
        if (qtype == 1 && ::inet_pton(AF_INET, a.c_str(), raw) == 1) records.emplace_back(reinterpret_cast<char*>(raw), 4);
        if (qtype == 28 && ::inet_pton(AF_INET6, a.c_str(), raw) == 1) records.emplace_back(reinterpret_cast<char*>(raw), 16);
      }
    }
  }
  std::string out = query.substr(0, 2);
  unsigned flags = 0x8180;  // response, recursion desired and available
  // A known name without an address of the asked type keeps code 0 and gets an empty answer
  // instead.
  if (!known) flags |= 3;  // NXDOMAIN
  if (truncate) flags |= 0x0200;
  Put16(out, flags);
  Put16(out, 1);
  Put16(out, truncate ? 0 : static_cast<unsigned>(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  out += query.substr(12, question_end - 12);
  if (truncate) return out;
  for (const auto& raw : records) {
    // A compression pointer: the top two bits mark it, and the rest is offset 12, where the
    // question starts.
    Put16(out, 0xc00c);  // the question's name
    Put16(out, qtype);
    Put16(out, 1);
    out += std::string("\0\0\0\x3c", 4);  // TTL 60
    Put16(out, static_cast<unsigned>(raw.size()));
    out += raw;
  }
  return out;
}

}  // namespace ostrel::testhelper
