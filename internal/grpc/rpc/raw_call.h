// The raw side of one server call, below ServerStream: reads, writes and
// the status, on the library's synchronous call (registered methods) or on
// its callback API (the generic service that takes every other method),
// with one thing the library's own stream handler cannot do: a receive that
// its caller gave up on stays in flight while the handler returns, and the
// call sends its status without waiting for the client to close its side
// first.
//
// Internal to the RPC runtime.
//
// Thread safety: one reader and one writer may use a call at once.
#ifndef OSTREL_INTERNAL_GRPC_RPC_RAW_CALL_H_
#define OSTREL_INTERNAL_GRPC_RPC_RAW_CALL_H_

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"

namespace ostrel::rpc::internal {

// One server call as the raw handler sees it: reads, writes, header,
// trailer and status of undecoded messages.
class ServerCall {
 public:
  virtual ~ServerCall() = default;

  virtual grpc::ServerContextBase* server_context() const = 0;

  // The next message; false once the client closed its side or the call
  // ended.
  virtual bool Read(grpc::ByteBuffer* frame) = 0;
  // As Read, but gives up when abort is done (nullopt). The receive stays in
  // flight; the next Read or ReadUntil gets what it brings.
  virtual std::optional<bool> ReadUntil(grpc::ByteBuffer* frame, const Context& abort) = 0;

  // Sends a message, the header first when it has not gone out yet.
  virtual bool Write(const grpc::ByteBuffer& frame) = 0;
  // Keeps the call's last message to send with the status in Finish: the
  // client then reads the whole answer at once, and a connection that closes
  // right after the call (a server draining its last call) cannot cut the
  // status off from a message the client already has.
  virtual void WriteLast(grpc::ByteBuffer frame) = 0;
  virtual void AddHeader(const std::string& key, const std::string& value) = 0;
  virtual void SendHeader() = 0;
  virtual bool header_sent() const = 0;
  virtual void AddTrailer(const std::string& key, const std::string& value) = 0;

  // Sends the header (when still due), the last message (when kept and the
  // status is OK), the trailer and status, and then waits for a receive
  // still in flight, which ends with the call.
  virtual void Finish(const grpc::Status& status) = 0;
};

// A call of a registered method, on the library's synchronous API.
class RawCall final : public ServerCall {
 public:
  RawCall(grpc::internal::Call* call, grpc::ServerContext* sctx);
  ~RawCall() override;
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  grpc::ServerContextBase* server_context() const override { return sctx_; }
  bool Read(grpc::ByteBuffer* frame) override;
  std::optional<bool> ReadUntil(grpc::ByteBuffer* frame, const Context& abort) override;
  bool Write(const grpc::ByteBuffer& frame) override;
  void WriteLast(grpc::ByteBuffer frame) override;
  void AddHeader(const std::string& key, const std::string& value) override;
  void SendHeader() override;
  bool header_sent() const override { return header_sent_; }
  void AddTrailer(const std::string& key, const std::string& value) override;
  void Finish(const grpc::Status& status) override;

 private:
  // The receive in flight, run by a thread of its own so that its caller
  // can stop waiting for it.
  void Pump();

  grpc::internal::Call* call_;
  grpc::ServerContext* sctx_;
  grpc::internal::ServerReaderWriterBody<grpc::ByteBuffer, grpc::ByteBuffer> body_;
  std::multimap<std::string, std::string> header_;
  std::multimap<std::string, std::string> trailer_;
  bool header_sent_ = false;  // no more header metadata is taken
  bool header_out_ = false;   // the header was handed to the library
  std::optional<grpc::ByteBuffer> last_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread pump_;
  bool wanted_ = false;   // a receive was asked for and has not arrived
  bool arrived_ = false;  // its result waits to be taken
  bool stopping_ = false;
  bool arrived_ok_ = false;
  grpc::ByteBuffer arrived_frame_;
};

// The library's handler of a method whose calls run `handler` on a RawCall
// and end with the status it returns.
class RawMethodHandler final : public grpc::internal::MethodHandler {
 public:
  using Handler = std::function<grpc::Status(RawCall&)>;
  explicit RawMethodHandler(Handler handler) : handler_(std::move(handler)) {}

  void RunHandler(const HandlerParameter& param) override;
  void* Deserialize(grpc_call* call, grpc_byte_buffer* req, grpc::Status* status, void** handler_data) override;

 private:
  Handler handler_;
};

}  // namespace ostrel::rpc::internal

#endif  // OSTREL_INTERNAL_GRPC_RPC_RAW_CALL_H_
