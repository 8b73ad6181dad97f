// A DNS server for tests: answers A and AAAA questions from a table that
// the test may change at any time, over UDP and TCP on one ephemeral port
// of 127.0.0.1. Names not in the table get NXDOMAIN. Each TCP connection
// is served on a thread of its own, so that one that never sends its
// query delays no other answer.
#ifndef OSTREL_INTERNAL_TESTHELPER_DNS_H_
#define OSTREL_INTERNAL_TESTHELPER_DNS_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testhelper {

class DNSServer {
 public:
  DNSServer();
  ~DNSServer();
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  // "127.0.0.1:port"
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The addresses of name (lower case, no final dot): IPv4 ones answer A
  // questions, IPv6 ones AAAA questions.
  void Set(const std::string& name, std::vector<std::string> addresses);
  // Answers over UDP carry only the truncation flag, so clients must ask
  // again over TCP.
  void TruncateUDP(bool on) { truncate_udp_ = on; }

  int udp_queries() const { return udp_queries_; }
  int tcp_queries() const { return tcp_queries_; }

 private:
  void Serve();
  // Answers the one query of a TCP connection, then closes it.
  void ServeTCP(int conn);
  // The answer to query, or "" to send nothing.
  std::string Answer(const std::string& query, bool truncate);

  int udp_ = -1;
  int tcp_ = -1;
  int stop_ = -1;  // an eventfd
  int port_ = 0;
  std::atomic<bool> truncate_udp_ = false;
  std::atomic<int> udp_queries_ = 0;
  std::atomic<int> tcp_queries_ = 0;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::thread thread_;
  std::vector<std::thread> tcp_threads_;  // of Serve's thread until it ends
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_DNS_H_
