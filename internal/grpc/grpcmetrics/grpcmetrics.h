// Per-method RPC metrics of the calls a server serves and of the calls a
// client makes: how many calls of each method started and ended (by status
// code), how many messages they received and sent and, once switched on,
// how long they took.
//
//   grpc_server_started_total        {grpc_type, grpc_service, grpc_method}
//   grpc_server_handled_total        {grpc_type, grpc_service, grpc_method, grpc_code}
//   grpc_server_msg_received_total   {grpc_type, grpc_service, grpc_method}
//   grpc_server_msg_sent_total       {grpc_type, grpc_service, grpc_method}
//   grpc_server_handling_seconds     {grpc_type, grpc_service, grpc_method}
//
// and the same series named grpc_client_... for the calls a client makes.
//
// grpc_type is "unary", "client_stream", "server_stream" or "bidi_stream";
// grpc_code the name of the code the call ended with ("OK", "NotFound").
// A unary call counts its request and, when it succeeds, its response; a
// stream counts each message it receives or sends successfully. A client
// stream has ended, and is counted as handled, once a receive reports the
// end of the call (OK) or its failure, or when it could not be opened; a
// stream its caller drops before that is not counted as handled. The
// histogram exists only once EnableHandlingTimeHistogram has been called.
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
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/service.h"
#include "internal/ostrel/config/prometheus/prometheus.h"

namespace ostrel::grpcmetrics {

// The series of one side (served or made calls); ServerMetrics and
// ClientMetrics are its two faces.
class RPCMetrics : public prometheus::HandlingTimeHistograms {
 public:
  ~RPCMetrics() override;

  void EnableHandlingTimeHistogram(const std::vector<double>& buckets) override;

  // Makes the series of every method of desc before its first call, all at
  // zero: started, received, sent, handled with each status code and, while
  // it is on, the handling-time histogram.
  void InitializeMetrics(const rpc::ServiceDesc& desc);

  // The series of one method, made on its first call (or by
  // InitializeMetrics).
  struct Method;

 protected:
  // The series of side ("server" or "client"): "grpc_server_started_total"
  // and so on.
  RPCMetrics(::prometheus::Registry& registry, const std::string& side);

  // type: 0 unary, 1 client stream, 2 server stream, 3 both.
  Method& MethodOf(std::string_view full_method, size_t type);

 private:
  ::prometheus::Registry& registry_;
  const std::string side_;
  ::prometheus::Family<::prometheus::Counter>& started_;
  ::prometheus::Family<::prometheus::Counter>& handled_;
  ::prometheus::Family<::prometheus::Counter>& received_;
  ::prometheus::Family<::prometheus::Counter>& sent_;
  std::atomic<::prometheus::Family<::prometheus::Histogram>*> handling_{nullptr};
  std::vector<double> buckets_;

  // Looks names up without copying them.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  using Methods = std::unordered_map<std::string, std::unique_ptr<Method>, NameHash, std::equal_to<>>;

  std::shared_mutex mu_;
  // By type, then full method name: a client may open a unary method as a
  // stream (the router's proxy does), which is a series of its own.
  std::array<Methods, 4> methods_;
};

// The metrics of served calls, through server interceptors.
class ServerMetrics final : public RPCMetrics {
 public:
  // Registers the counters with registry, which must outlive the metrics.
  explicit ServerMetrics(::prometheus::Registry& registry);

  rpc::UnaryServerInterceptor UnaryServerInterceptor();
  rpc::StreamServerInterceptor StreamServerInterceptor();
};

// The metrics of calls made, through client interceptors, which go first in
// a connection's chains so that they see what the caller sees.
class ClientMetrics final : public RPCMetrics {
 public:
  // Registers the counters with registry, which must outlive the metrics.
  explicit ClientMetrics(::prometheus::Registry& registry);

  rpc::UnaryClientInterceptor UnaryClientInterceptor();
  rpc::StreamClientInterceptor StreamClientInterceptor();
};

// The metrics of the process's servers, registered with the process-wide
// registry on first use.
ServerMetrics& DefaultServerMetrics();
// The metrics of the process's client connections, likewise.
ClientMetrics& DefaultClientMetrics();

}  // namespace ostrel::grpcmetrics

#endif  // OSTREL_INTERNAL_GRPC_GRPCMETRICS_GRPCMETRICS_H_
