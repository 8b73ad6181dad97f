// The connectivity check of the router's nodes: whether every configured
// node address can be dialled, answers its health check with SERVING and
// serves, readable and writable, every storage the configuration expects
// at that address. The report goes, line by line, to a Printer.
//
//   TextPrinter out(stdout_writer);
//   if (Error err = PingAll(ctx, conf, out, false)) ...  // a PingError
//
// Thread safety: PingAll checks the addresses in parallel; the printer is
// shared by those checks (TextPrinter writes each line whole under a lock).
// A Ping belongs to one task.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_PING_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_PING_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/grpc/rpc/client.h"
#include "internal/kestrane/config/config.h"

namespace ostrel::kestrane::nodes {

using ostrelStorage = std::string;
using virtualStorage = std::string;

// Where the report lines go.
class Printer {
 public:
  virtual ~Printer() = default;
  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }
  // One formatted line, without its line feed.
  virtual void Print(const std::string& line) = 0;
};

// Writes each line and a line feed to w in one write, under a lock, so
// that lines of concurrent checks never mix. Write errors are dropped:
// the report is best effort, the check's outcome is the returned error.
class TextPrinter final : public Printer {
 public:
  explicit TextPrinter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Print(const std::string& line) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> w_;
};

// The addresses that failed, in no particular order.
class PingError final : public ErrorNode {
 public:
  explicit PingError(std::vector<std::string> unhealthy) : UnhealthyAddresses(std::move(unhealthy)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "nodes.PingError"; }

  std::vector<std::string> UnhealthyAddresses;
};

// The check of one node address and the storages configured there.
class Ping {
 public:
  Ping(std::string address, Printer* printer, bool quiet)
      : address_(std::move(address)), printer_(printer), quiet_(quiet) {}

  const std::string& Address() const { return address_; }
  // The check's failure; none when the node passed.
  const ostrel::Error& Error() const { return err_; }

  // Dials, checks health and consistency, and records the failure, if any.
  void CheckNode(const Context& ctx);

 private:
  friend std::vector<std::unique_ptr<Ping>> newPingSet(const config::Config& conf, Printer* printer, bool quiet);

  template <typename... Args>
  void log(std::string_view format, const Args&... args) {
    if (!quiet_) printer_->Printf("[%s]: %s", address_, Sprintf(format, args...));
  }
  bool isConsistent(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn);

  std::string address_;
  std::map<ostrelStorage, std::vector<virtualStorage>> storages_;
  std::set<virtualStorage> vStorages_;
  std::string token_;
  ostrel::Error err_;
  Printer* printer_;
  bool quiet_;
};

// One Ping per distinct address, in configuration order; the last node
// listed with an address gives its token.
std::vector<std::unique_ptr<Ping>> newPingSet(const config::Config& conf, Printer* printer, bool quiet);

// Checks every distinct node address of conf in parallel under ctx; a
// PingError of the addresses that failed, or no error.
Error PingAll(const Context& ctx, const config::Config& conf, Printer& printer, bool quiet);

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_PING_H_
