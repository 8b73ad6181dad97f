// The client of the platform's internal API ("/api/v1/internal/..."), over
// the transport of `client` (client/transport.h).
//
// Of the API's calls only the connectivity check is here so far: the push
// hooks' calls (`Allowed`, `PreReceive`, `PostReceive`) and
// `ObjectPoolMembers` join `Client` with the hook manager that makes them.
//
// Thread safety: an HTTPClient is shared by every caller; it keeps no state
// between calls but its latency histogram.
#ifndef OSTREL_INTERNAL_WENDEX_WENDEX_H_
#define OSTREL_INTERNAL_WENDEX_WENDEX_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/wendex/client/transport.h"

namespace ostrel::wendex {

// What "/check" answers: the platform's version, revision and API version,
// and whether its Redis is reachable.
struct CheckInfo {
  std::string Version;     // "wendex_version"
  std::string Revision;    // "wendex_revision"
  std::string APIVersion;  // "api_version"
  bool RedisReachable = false;  // "redis"
};

// The CheckInfo in the JSON of a "/check" answer: an object (or null) whose
// other keys are ignored.
Result<CheckInfo> DecodeCheckInfo(std::string_view body);

// The internal API.
class Client {
 public:
  virtual ~Client() = default;
  // GET "/check": the platform's CheckInfo on status 200.
  virtual Result<CheckInfo> Check(const Context& ctx) const = 0;
};

// The client over HTTP; a metrics collector of
// "ostrel_wendex_api_latency_seconds" by endpoint.
class HTTPClient final : public Client, public ::prometheus::Collectable {
 public:
  HTTPClient(std::unique_ptr<client::WendexNetClient> net, const std::vector<double>& latencyBuckets,
             log::Logger logger);

  // Fails with "HTTP GET to Wendex endpoint /check failed: %w", "Check HTTP
  // request failed with status: %d" or "failed to decode response from
  // /check endpoint: %w".
  Result<CheckInfo> Check(const Context& ctx) const override;

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  std::unique_ptr<client::WendexNetClient> net_;
  std::vector<double> latencyBuckets_;
  std::unique_ptr<::prometheus::Family<::prometheus::Histogram>> latencyMetric_;
  log::Logger logger_;
};

// The client for servers whose Git hooks are bypassed (tests): it makes no
// call; Check fails with "stub client does not connect to internal API".
class stubClient final : public Client {
 public:
  Result<CheckInfo> Check(const Context& ctx) const override;
};

// The client for the platform section of the configuration (address,
// secret or secret file, HTTP settings), presenting the server's TLS
// certificate when one is configured, with latency buckets from the
// prometheus section. Fails with the percent decoder's error, "getting
// certificate: %w", "building new HTTP client for Wendex API: %w" or
// "reading secret file: %w".
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const log::Logger& logger, const config::Wendex& wendexCfg,
                                                  const config::TLS& tlsCfg,
                                                  const ::ostrel::prometheus::Config& promCfg);

}  // namespace ostrel::wendex

#endif  // OSTREL_INTERNAL_WENDEX_WENDEX_H_
