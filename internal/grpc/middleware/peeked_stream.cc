/*
 * Replays a receive that has already happened, then steps out of the way. RecvMsg and RecvFrame
 * follow one order: the pending error, then the pending message, then the wrapped stream. They
 * share the pending state, so a message replayed by one is not replayed by the other.
 */
#include "internal/grpc/middleware/peeked_stream.h"

#include "internal/grpc/rpc/codec.h"

namespace ostrel::middleware {

namespace {

class PeekedStream final : public rpc::WrappedServerStream {
 public:
  PeekedStream(Context ctx, rpc::MessagePtr first_msg, Error first_err, rpc::ServerStream& stream)
      : WrappedServerStream(stream, std::move(ctx)), first_msg_(std::move(first_msg)), first_err_(first_err) {}

  Error RecvMsg(google::protobuf::Message& msg) override {
    if (Error err = TakeError()) return err;
    if (!first_msg_) return WrappedServerStream::RecvMsg(msg);
    // Moved out before the conversion, so a message that fails to marshal or parse is used up too
    // and the next receive reads the wrapped stream.
    const rpc::MessagePtr first = std::move(first_msg_);
    std::string wire;
    if (!first->SerializeToString(&wire)) return Errorf("marshal: %w", NewError("cannot serialize message"));
    if (!msg.ParseFromString(wire)) return Errorf("unmarshal: %w", NewError("cannot parse message"));
    return Error();
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
    if (Error err = TakeError()) return err;
    if (!first_msg_) return WrappedServerStream::RecvFrame(frame);
    const rpc::MessagePtr first = std::move(first_msg_);
    auto buf = rpc::Encode(*first);
    if (!buf) return Errorf("marshal: %w", buf.error());
    frame = std::move(*buf);
    return Error();
  }

 private:
  // Leaves an empty error behind, which is what makes the stored one come once.
  Error TakeError() { return std::exchange(first_err_, Error()); }

  rpc::MessagePtr first_msg_;
  Error first_err_;
};

}  // namespace

std::unique_ptr<rpc::ServerStream> NewPeekedStream(Context ctx, rpc::MessagePtr first_msg, Error first_err,
                                                   rpc::ServerStream& stream) {
  return std::make_unique<PeekedStream>(std::move(ctx), std::move(first_msg), first_err, stream);
}

}  // namespace ostrel::middleware
