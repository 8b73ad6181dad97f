// Interceptors of the router's calls.
//
// The method-type interceptors run on the router's server and count every
// incoming call by its operation type in ostrel_kestrane_method_types
// ("accessor", "mutator", "maintenance"); calls of intercepted services,
// which the router answers itself, and methods the registry does not know
// are not counted.
//
// The stream error handler runs on the router's connection to one node: a
// failed send or receive of a stream to that node counts as a read error
// (accessor) or a write error (mutator) of the node in the error tracker,
// whose thresholds make the legacy electors treat a node that keeps failing
// as unhealthy. Only failures of the node count: the normal end of a
// stream, and every failure once the stream's own context has ended (the
// caller went away, or the router cut the stream), count nothing.
//
// Thread safety: the interceptors serve any number of calls at once; a
// wrapped stream has one sender and one receiver, as any client stream.
#ifndef OSTREL_INTERNAL_KESTRANE_MIDDLEWARE_MIDDLEWARE_H_
#define OSTREL_INTERNAL_KESTRANE_MIDDLEWARE_MIDDLEWARE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/service.h"
#include "internal/kestrane/nodes/tracker/tracker.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::middleware {

// Server interceptors that count the call and run the handler; the
// handler's result is returned unchanged. The registry must outlive them.
rpc::UnaryServerInterceptor
MethodTypeUnaryInterceptor(const protoregistry::Registry &registry,
                           log::Logger logger);
rpc::StreamServerInterceptor
MethodTypeStreamInterceptor(const protoregistry::Registry &registry,
                            log::Logger logger);

// A stream client interceptor for the connection to the node of storage
// nodeStorage. A method the registry does not know opens no stream: "error
// when looking up method: %w". Opening errors reach the caller unchanged
// and count nothing. The registry must outlive the interceptor.
rpc::StreamClientInterceptor
StreamErrorHandler(const protoregistry::Registry &registry,
                   std::shared_ptr<tracker::ErrorTracker> errors,
                   std::string nodeStorage);

// A stream to a node whose failed sends and receives count against it.
class catchErrorStreamer final : public rpc::ClientStream {
public:
  catchErrorStreamer(std::unique_ptr<rpc::ClientStream> stream,
                     std::shared_ptr<tracker::ErrorTracker> errors,
                     protoregistry::OpType operation, std::string nodeStorage)
      : stream_(std::move(stream)), errors_(std::move(errors)),
        operation_(operation), nodeStorage_(std::move(nodeStorage)) {}

  const Context &context() const override { return stream_->context(); }
  Error SendMsg(const google::protobuf::Message &msg) override {
    return record(stream_->SendMsg(msg), false);
  }
  Error CloseSend() override { return stream_->CloseSend(); }
  Error RecvMsg(google::protobuf::Message &msg) override {
    return record(stream_->RecvMsg(msg), true);
  }
  Error SendFrame(const grpc::ByteBuffer &frame) override {
    return record(stream_->SendFrame(frame), false);
  }
  Error RecvFrame(grpc::ByteBuffer &frame) override {
    return record(stream_->RecvFrame(frame), true);
  }
  metadata::MD Header() override { return stream_->Header(); }
  metadata::MD Trailer() override { return stream_->Trailer(); }

private:
  // Counts err against the node unless it is none, the end of the stream
  // (on receiving), or the stream's context has ended; returns it.
  Error record(Error err, bool receiving);

  std::unique_ptr<rpc::ClientStream> stream_;
  std::shared_ptr<tracker::ErrorTracker> errors_;
  protoregistry::OpType operation_;
  std::string nodeStorage_;
};

} // namespace ostrel::kestrane::middleware

#endif // OSTREL_INTERNAL_KESTRANE_MIDDLEWARE_MIDDLEWARE_H_
