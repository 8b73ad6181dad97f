// Per-method RPC metrics of a server: how many calls of each method started
// and ended (by status code), how many messages they received and sent and,
// once switched on, how long they took.
//
//   grpc_server_started_total        {grpc_type, grpc_service, grpc_method}
//   grpc_server_handled_total        {grpc_type, grpc_service, grpc_method, grpc_code}
//   grpc_server_msg_received_total   {grpc_type, grpc_service, grpc_method}
//   grpc_server_msg_sent_total       {grpc_type, grpc_service, grpc_method}
//   grpc_server_handling_seconds     {grpc_type, grpc_service, grpc_method}
//
// grpc_type is "unary", "client_stream", "server_stream" or "bidi_stream";
// grpc_code the name of the code the call ended with ("OK", "NotFound").
// A unary call counts its request as received and, when it succeeds, its
// response as sent; a stream counts each message it receives or sends
// successfully. The histogram exists only once EnableHandlingTimeHistogram
// has been called.
//
// Thread safety: the interceptors may serve any number of calls at once;
// EnableHandlingTimeHistogram is meant for start-up but is safe at any time.
#ifndef OSTREL_INTERNAL_GRPC_GRPCMETRICS_GRPCMETRICS_H_
#define OSTREL_INTERNAL_GRPC_GRPCMETRICS_GRPCMETRICS_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::grpcmetrics {

class ServerMetrics final : public prometheus::HandlingTimeHistograms {
 public:
  // Registers the counters with registry, which must outlive the metrics.
  explicit ServerMetrics(::prometheus::Registry& registry);
  ~ServerMetrics() override;

  void EnableHandlingTimeHistogram(const std::vector<double>& buckets) override;

  rpc::UnaryServerInterceptor UnaryServerInterceptor();
  rpc::StreamServerInterceptor StreamServerInterceptor();

  // The series of one method, made on its first call.
  struct Method;

 private:
  Method& MethodOf(const rpc::MethodInfo& info);

  ::prometheus::Registry& registry_;
  ::prometheus::Family<::prometheus::Counter>& started_;
  ::prometheus::Family<::prometheus::Counter>& handled_;
  ::prometheus::Family<::prometheus::Counter>& received_;
  ::prometheus::Family<::prometheus::Counter>& sent_;
  std::atomic<::prometheus::Family<::prometheus::Histogram>*> handling_{nullptr};
  std::vector<double> buckets_;

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Method>> methods_;
};

// The metrics of the process's servers, registered with the process-wide
// registry on first use.
ServerMetrics& DefaultServerMetrics();

}  // namespace ostrel::grpcmetrics

#endif  // OSTREL_INTERNAL_GRPC_GRPCMETRICS_GRPCMETRICS_H_
