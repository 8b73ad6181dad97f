/*
 * Counts and times RPCs by wrapping them in interceptors that write to Prometheus series. Each
 * interceptor finds the Method record of the call through MethodOf, counts the start, runs the
 * call, and reports the outcome through Handled. Streams are wrapped so that their messages are
 * counted as they pass; a client stream also reports its own end, because the interceptor returns
 * long before that. Records are made once and kept as long as the metrics object, so a call uses
 * its record without holding the map's lock. Series per status code and the histogram are made
 * lazily under the record's own mutex.
 */
#include "internal/grpc/grpcmetrics/grpcmetrics.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "corvik/monitoring/registry.h"
#include "internal/grpc/status/status.h"

namespace ostrel::grpcmetrics {

namespace {

// Size of the per-code array, which is indexed by the code's number: 0 to 16 are valid, and
// Handled moves anything from 17 up to Unknown.
constexpr size_t kCodes = 17;

// The order must match the index that TypeOf computes.
constexpr std::array<std::string_view, 4> kTypes = {"unary", "client_stream", "server_stream", "bidi_stream"};

// One bit per streaming side: a call that streams both ways gives 1 + 2 = 3, which is
// "bidi_stream" in kTypes.
size_t TypeOf(bool client_stream, bool server_stream) {
  return (client_stream ? 1 : 0) + (server_stream ? 2 : 0);
}

size_t TypeOf(const rpc::MethodInfo& info) { return TypeOf(info.client_stream, info.server_stream); }

// Splits at the first slash after the leading one, so "/pkg.Service/Get" gives "pkg.Service" and
// "Get". A name with no such slash keeps "unknown" for both labels.
std::map<std::string, std::string> LabelsOf(std::string_view full_method, std::string_view type) {
  std::string_view name = full_method;
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string service = "unknown", method = "unknown";
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    service = name.substr(0, slash);
    method = name.substr(slash + 1);
  }
  return {{"grpc_type", std::string(type)}, {"grpc_service", service}, {"grpc_method", method}};
}

}  // namespace

// The map holds this by unique_ptr, so its address stays the same when the map grows, and
// interceptors and streams can keep references to it. The counters and the histogram belong to
// their families in the registry and are not freed here.
struct RPCMetrics::Method {
  std::map<std::string, std::string> labels;
  ::prometheus::Counter* started;
  ::prometheus::Counter* received;
  ::prometheus::Counter* sent;
  // Null until the code is first seen. The pointers are atomic so that the usual path reads them
  // without taking mu.
  std::array<std::atomic<::prometheus::Counter*>, kCodes> handled{};
  std::atomic<::prometheus::Histogram*> handling{nullptr};
  std::mutex mu;  // serialises the creation of the lazy series

  // The handled series of code i, made on first use.
  ::prometheus::Counter& HandledOf(RPCMetrics& m, size_t i) {
    ::prometheus::Counter* counter = handled[i].load(std::memory_order_acquire);
    if (counter == nullptr) {
      std::lock_guard lock(mu);
      // Looks again under the lock, since another thread may have made the series between the
      // first load and here.
      counter = handled[i].load();
      if (counter == nullptr) {
        auto with_code = labels;
        with_code["grpc_code"] = codes::Name(static_cast<codes::Code>(i));
        counter = &m.handled_.Add(with_code);
        handled[i].store(counter, std::memory_order_release);
      }
    }
    return *counter;
  }

  // The handling-time series, made on first use; null while the histogram
  // is off.
  ::prometheus::Histogram* HandlingOf(RPCMetrics& m) {
    ::prometheus::Family<::prometheus::Histogram>* family = m.handling_.load(std::memory_order_acquire);
    // The acquire load above pairs with the release store in EnableHandlingTimeHistogram: once the
    // family is seen, buckets_ is complete and no longer changes, so it is read below without mu_.
    if (family == nullptr) return nullptr;
    ::prometheus::Histogram* histogram = handling.load(std::memory_order_acquire);
    if (histogram == nullptr) {
      std::lock_guard lock(mu);
      histogram = handling.load();
      if (histogram == nullptr) {
        histogram = &family->Add(labels, m.buckets_);
        handling.store(histogram, std::memory_order_release);
      }
    }
    return histogram;
  }

  // Ends the account of one call. The histogram is looked up only now, so a call already running
  // when it is switched on is still observed, with its full time since start.
  void Handled(RPCMetrics& m, codes::Code code, std::chrono::steady_clock::time_point start) {
    HandledOf(m, code < kCodes ? code : codes::Unknown).Increment();
    if (::prometheus::Histogram* histogram = HandlingOf(m)) {
      histogram->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
};

namespace {

// Counts the messages a stream receives and sends.
class CountingStream final : public rpc::WrappedServerStream {
 public:
  // Keeps references only: the stream and the record must outlive this wrapper.
  CountingStream(rpc::ServerStream& inner, RPCMetrics::Method& method)
      : WrappedServerStream(inner), method_(method) {}

  // The wrapped call runs first and its result passes through Received or Sent, which return it
  // unchanged.
  Error RecvMsg(google::protobuf::Message& msg) override { return Received(WrappedServerStream::RecvMsg(msg)); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return Received(WrappedServerStream::RecvFrame(frame)); }
  Error SendMsg(const google::protobuf::Message& msg) override { return Sent(WrappedServerStream::SendMsg(msg)); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return Sent(WrappedServerStream::SendFrame(frame)); }

 private:
  // The end of input also arrives as an error, so it is not counted as a message.
  Error Received(Error err) {
    if (!err) method_.received->Increment();
    return err;
  }
  Error Sent(Error err) {
    if (!err) method_.sent->Increment();
    return err;
  }

  RPCMetrics::Method& method_;
};

}  // namespace

// Registers the four counter families at once. The registry and the side are kept because the
// histogram family, if wanted, is registered later under the same naming scheme.
RPCMetrics::RPCMetrics(::prometheus::Registry& registry, const std::string& side)
    : registry_(registry),
      side_(side),
      started_(::prometheus::BuildCounter()
                   .Name("grpc_" + side + "_started_total")
                   .Help("Number of RPCs started on the " + side + ".")
                   .Register(registry)),
      handled_(::prometheus::BuildCounter()
                   .Name("grpc_" + side + "_handled_total")
                   .Help("Number of RPCs the " + side + " completed, whatever their outcome.")
                   .Register(registry)),
      received_(::prometheus::BuildCounter()
                    .Name("grpc_" + side + "_msg_received_total")
                    .Help("Number of RPC messages the " + side + " received.")
                    .Register(registry)),
      sent_(::prometheus::BuildCounter()
                .Name("grpc_" + side + "_msg_sent_total")
                .Help("Number of RPC messages the " + side + " sent.")
                .Register(registry)) {}

// Defined here because destroying the map's unique_ptrs needs the full definition of Method, which
// the header only declares.
RPCMetrics::~RPCMetrics() = default;

void RPCMetrics::EnableHandlingTimeHistogram(const std::vector<double>& buckets) {
  std::unique_lock lock(mu_);
  // A second call changes nothing: the first buckets stay, and the family is registered once. The
  // exclusive lock makes this hold for concurrent callers too.
  if (handling_.load() != nullptr) return;
  // Must be set before handling_ is published, as HandlingOf reads it as soon as it sees the
  // family.
  buckets_ = buckets;
  handling_.store(&::prometheus::BuildHistogram()
                       .Name("grpc_" + side_ + "_handling_seconds")
                       .Help("Time the " + side_ + " took to handle RPCs, in seconds.")
                       .Register(registry_),
                  std::memory_order_release);
}

RPCMetrics::Method& RPCMetrics::MethodOf(std::string_view full_method, size_t type) {
  auto& methods = methods_[type];
  {
    // The usual path: known methods are found under the shared lock, so calls do not hold each
    // other up.
    std::shared_lock lock(mu_);
    if (auto it = methods.find(full_method); it != methods.end()) return *it->second;
  }
  // A shared lock can't be upgraded, so it is released first. Another thread may add the method in
  // between; try_emplace then returns that entry and its filled slot is used as it is.
  std::unique_lock lock(mu_);
  auto [it, _] = methods.try_emplace(std::string(full_method));
  auto& slot = it->second;
  if (!slot) {
    slot = std::make_unique<Method>();
    slot->labels = LabelsOf(full_method, kTypes[type]);
    slot->started = &started_.Add(slot->labels);
    slot->received = &received_.Add(slot->labels);
    slot->sent = &sent_.Add(slot->labels);
  }
  return *slot;
}

ServerMetrics::ServerMetrics(::prometheus::Registry& registry) : RPCMetrics(registry, "server") {}

// Goes through the same lookups as real calls, so later calls find these series instead of making
// new ones. To have the histogram at zero too, switch it on before calling this.
void RPCMetrics::InitializeMetrics(const rpc::ServiceDesc& desc) {
  for (const rpc::MethodDesc& m : desc.methods) {
    // The name must have the form the interceptors receive, or calls would get a separate record.
    Method& method = MethodOf("/" + desc.service_name + "/" + m.name, TypeOf(m.client_stream, m.server_stream));
    for (size_t code = 0; code < kCodes; ++code) method.HandledOf(*this, code);
    method.HandlingOf(*this);
  }
}

// The returned function captures this, so the metrics must outlive every server that uses it.
rpc::UnaryServerInterceptor ServerMetrics::UnaryServerInterceptor() {
  return [this](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    Method& method = MethodOf(info.full_method, TypeOf(info));
    // Taken after the lookup, so the time spent making a new record is not measured.
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    // The request is already at hand when a unary interceptor runs, so it counts even if the call
    // then fails.
    method.received->Increment();
    Result<rpc::MessagePtr> resp = next(ctx, req);
    if (resp) method.sent->Increment();
    method.Handled(*this, resp ? codes::OK : status::Code(resp.error()), start);
    return resp;
  };
}

rpc::StreamServerInterceptor ServerMetrics::StreamServerInterceptor() {
  return [this](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) -> Error {
    Method& method = MethodOf(info.full_method, TypeOf(info));
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    // Lives on this stack frame, so the handler must not keep the stream after it returns.
    CountingStream counting(stream, method);
    Error err = next(counting);
    method.Handled(*this, status::Code(err), start);
    return err;
  };
}

namespace {

// Counts the messages of a client stream and, once a receive reports the
// call's end, the call as handled.
class CountingClientStream final : public rpc::ClientStream {
 public:
  // Takes over the stream, but only refers to the metrics and the record, so the metrics must
  // outlive every open stream.
  CountingClientStream(std::unique_ptr<rpc::ClientStream> inner, RPCMetrics& metrics, RPCMetrics::Method& method,
                       std::chrono::steady_clock::time_point start)
      : inner_(std::move(inner)), metrics_(metrics), method_(method), start_(start) {}

  const Context& context() const override { return inner_->context(); }
  Error SendMsg(const google::protobuf::Message& msg) override { return Sent(inner_->SendMsg(msg)); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return Sent(inner_->SendFrame(frame)); }
  Error CloseSend() override { return inner_->CloseSend(); }
  Error RecvMsg(google::protobuf::Message& msg) override { return Received(inner_->RecvMsg(msg)); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return Received(inner_->RecvFrame(frame)); }
  metadata::MD Header() override { return inner_->Header(); }
  metadata::MD Trailer() override { return inner_->Trailer(); }

 private:
  Error Sent(Error err) {
    if (!err) method_.sent->Increment();
    return err;
  }
  // For an answer stream of three messages, received goes up three times, then ErrEOF marks the
  // call as handled with OK. Any other error ends it with that error's code.
  Error Received(Error err) {
    if (!err) {
      method_.received->Increment();
    } else if (!std::exchange(handled_, true)) {
      // Receives after the end repeat it; the call ended once.
      method_.Handled(metrics_, Is(err, ErrEOF) ? codes::OK : status::Code(err), start_);
    }
    return err;
  }

  std::unique_ptr<rpc::ClientStream> inner_;
  RPCMetrics& metrics_;
  RPCMetrics::Method& method_;
  // Taken before the stream was opened, so the handling time includes the opening.
  const std::chrono::steady_clock::time_point start_;
  bool handled_ = false;  // receives run on one thread at a time
};

}  // namespace

ClientMetrics::ClientMetrics(::prometheus::Registry& registry) : RPCMetrics(registry, "client") {}

rpc::UnaryClientInterceptor ClientMetrics::UnaryClientInterceptor() {
  return [this](const Context& ctx, std::string_view full_method, const google::protobuf::Message& req,
                google::protobuf::Message& reply, const rpc::UnaryInvoker& invoker) -> Error {
    Method& method = MethodOf(full_method, TypeOf(false, false));
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    // Counted before the call is made, so a failed call still shows its request as sent.
    method.sent->Increment();
    Error err = invoker(ctx, full_method, req, reply);
    if (!err) method.received->Increment();
    method.Handled(*this, status::Code(err), start);
    return err;
  };
}

rpc::StreamClientInterceptor ClientMetrics::StreamClientInterceptor() {
  return [this](const Context& ctx, const rpc::StreamDesc& desc, std::string_view full_method,
                const rpc::Streamer& streamer) -> Result<std::unique_ptr<rpc::ClientStream>> {
    Method& method = MethodOf(full_method, TypeOf(desc.client_stream, desc.server_stream));
    const auto start = std::chrono::steady_clock::now();
    method.started->Increment();
    auto stream = streamer(ctx, desc, full_method);
    // No stream means no later receive to report the end, so the failed call is counted as handled
    // here.
    if (!stream) {
      method.Handled(*this, status::Code(stream.error()), start);
      return stream;
    }
    // From here on the wrapper reports the end of the call.
    return std::make_unique<CountingClientStream>(std::move(*stream), *this, method, start);
  };
}

ServerMetrics& DefaultServerMetrics() {
  // Made once, even with concurrent first callers, and not deleted, so the reference stays valid
  // while the process shuts down.
  static auto* metrics = new ServerMetrics(*monitoring::DefaultRegistry());
  return *metrics;
}

ClientMetrics& DefaultClientMetrics() {
  static auto* metrics = new ClientMetrics(*monitoring::DefaultRegistry());
  return *metrics;
}

}  // namespace ostrel::grpcmetrics
