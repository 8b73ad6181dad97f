// Listener endpoints: the schema and address of each listening socket of the
// server and the router ("tcp://host:port", "tls://host:port",
// "unix:///path"), and the counting of the connections each accepts.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_STARTER_STARTER_H_
#define OSTREL_INTERNAL_BOOTSTRAP_STARTER_STARTER_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace ostrel::starter {

inline constexpr char kTCP[] = "tcp";
inline constexpr char kTLS[] = "tls";
inline constexpr char kUnix[] = "unix";

inline const Error ErrEmptySchema = NewError("empty schema can't be used");

// One listener.
struct Config {
  std::string Name;  // the schema
  std::string Addr;
  bool HandoverOnUpgrade = false;

  // The network family to listen on: "tcp" for TLS, else the schema.
  std::string family() const { return Name == kTLS ? kTCP : Name; }

  friend bool operator==(const Config&, const Config&) = default;
};

// Parses "<schema>://<address>".
Result<Config> ParseEndpoint(std::string_view endpoint);

// A listener that counts every accepted connection in
// counter{type=<schema>}. A failed accept is no connection and is not
// counted.
class CountingListener final : public net::Listener {
 public:
  CountingListener(std::string schema, std::unique_ptr<net::Listener> inner,
                   ::prometheus::Family<::prometheus::Counter>& counter)
      : inner_(std::move(inner)), counter_(counter.Add({{"type", schema}})) {}

  Result<net::Fd> Accept() override {
    auto fd = inner_->Accept();
    if (fd) counter_.Increment();
    return fd;
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  std::string Network() const override { return inner_->Network(); }
  int fd() const override { return inner_->fd(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  ::prometheus::Counter& counter_;
};

}  // namespace ostrel::starter

#endif  // OSTREL_INTERNAL_BOOTSTRAP_STARTER_STARTER_H_
