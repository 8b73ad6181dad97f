#include "internal/grpc/grpcmetrics/grpcmetrics.h"

#include <chrono>
#include <mutex>

#include "corvik/monitoring/registry.h"
#include "internal/grpc/status/status.h"

namespace ostrel::grpcmetrics {

namespace {

constexpr size_t kCodes = 17;

std::string TypeOf(const rpc::MethodInfo& info) {
  if (info.client_stream && info.server_stream) return "bidi_stream";
  if (info.client_stream) return "client_stream";
  if (info.server_stream) return "server_stream";
  return "unary";
}

std::map<std::string, std::string> LabelsOf(const rpc::MethodInfo& info) {
  std::string_view name = info.full_method;
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string service = "unknown", method = "unknown";
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    service = name.substr(0, slash);
    method = name.substr(slash + 1);
  }
  return {{"grpc_type", TypeOf(info)}, {"grpc_service", service}, {"grpc_method", method}};
}

}  // namespace

struct ServerMetrics::Method {
  std::map<std::string, std::string> labels;
  ::prometheus::Counter* started;
  ::prometheus::Counter* received;
  ::prometheus::Counter* sent;
  std::array<std::atomic<::prometheus::Counter*>, kCodes> handled{};
  std::atomic<::prometheus::Histogram*> handling{nullptr};
  std::mutex mu;  // serialises the creation of the lazy series

  void Handled(ServerMetrics& m, codes::Code code, std::chrono::steady_clock::time_point start) {
    const size_t i = code < kCodes ? code : codes::Unknown;
    ::prometheus::Counter* counter = handled[i].load(std::memory_order_acquire);
    if (counter == nullptr) {
      std::lock_guard lock(mu);
      counter = handled[i].load();
      if (counter == nullptr) {
        auto with_code = labels;
        with_code["grpc_code"] = codes::Name(static_cast<codes::Code>(i));
        counter = &m.handled_.Add(with_code);
        handled[i].store(counter, std::memory_order_release);
      }
    }
    counter->Increment();

    ::prometheus::Family<::prometheus::Histogram>* family = m.handling_.load(std::memory_order_acquire);
    if (family == nullptr) return;
    ::prometheus::Histogram* histogram = handling.load(std::memory_order_acquire);
    if (histogram == nullptr) {
      std::lock_guard lock(mu);
      histogram = handling.load();
      if (histogram == nullptr) {
        histogram = &family->Add(labels, m.buckets_);
        handling.store(histogram, std::memory_order_release);
      }
    }
    histogram->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

namespace {

// Counts the messages a stream receives and sends.
class CountingStream final : public rpc::WrappedServerStream {
 public:
  CountingStream(rpc::ServerStream& inner, ServerMetrics::Method& method)
      : WrappedServerStream(inner), method_(method) {}

  Error RecvMsg(google::protobuf::Message& msg) override { return Received(WrappedServerStream::RecvMsg(msg)); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return Received(WrappedServerStream::RecvFrame(frame)); }
  Error SendMsg(const google::protobuf::Message& msg) override { return Sent(WrappedServerStream::SendMsg(msg)); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return Sent(WrappedServerStream::SendFrame(frame)); }

 private:
  Error Received(Error err) {
    if (!err) method_.received->Increment();
    return err;
  }
  Error Sent(Error err) {
    if (!err) method_.sent->Increment();
    return err;
  }

  ServerMetrics::Method& method_;
};

}  // namespace

ServerMetrics::ServerMetrics(::prometheus::Registry& registry)
    : registry_(registry),
      started_(::prometheus::BuildCounter()
                   .Name("grpc_server_started_total")
                   .Help("Number of RPCs started on the server.")
                   .Register(registry)),
      handled_(::prometheus::BuildCounter()
                   .Name("grpc_server_handled_total")
                   .Help("Number of RPCs the server completed, whatever their outcome.")
                   .Register(registry)),
      received_(::prometheus::BuildCounter()
                    .Name("grpc_server_msg_received_total")
                    .Help("Number of RPC messages the server received.")
                    .Register(registry)),
      sent_(::prometheus::BuildCounter()
                .Name("grpc_server_msg_sent_total")
                .Help("Number of RPC messages the server sent.")
                .Register(registry)) {}

ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::EnableHandlingTimeHistogram(const std::vector<double>& buckets) {
  std::unique_lock lock(mu_);
  if (handling_.load() != nullptr) return;
  buckets_ = buckets;
  handling_.store(&::prometheus::BuildHistogram()
                       .Name("grpc_server_handling_seconds")
                       .Help("Time the server took to handle RPCs, in seconds.")
                       .Register(registry_),
                  std::memory_order_release);
}

ServerMetrics::Method& ServerMetrics::MethodOf(const rpc::MethodInfo& info) {
  {
    std::shared_lock lock(mu_);
    if (auto it = methods_.find(info.full_method); it != methods_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& slot = methods_[info.full_method];
  if (!slot) {
    slot = std::make_unique<Method>();
    slot->labels = LabelsOf(info);
    slot->started = &started_.Add(slot->labels);
    slot->received = &received_.Add(slot->labels);
    slot->sent = &sent_.Add(slot->labels);
  }
  return *slot;
}

rpc::UnaryServerInterceptor ServerMetrics::UnaryServerInterceptor() {
  return [this](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Method& method = MethodOf(info);
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    method.received->Increment();
    Result<rpc::MessagePtr> resp = next(ctx, req);
    if (resp) method.sent->Increment();
    method.Handled(*this, resp ? codes::OK : status::Code(resp.error()), start);
    return resp;
  };
}

rpc::StreamServerInterceptor ServerMetrics::StreamServerInterceptor() {
  return [this](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) -> Error {
    Method& method = MethodOf(info);
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    CountingStream counting(stream, method);
    Error err = next(counting);
    method.Handled(*this, status::Code(err), start);
    return err;
  };
}

ServerMetrics& DefaultServerMetrics() {
  static auto* metrics = new ServerMetrics(*monitoring::DefaultRegistry());
  return *metrics;
}

}  // namespace ostrel::grpcmetrics
