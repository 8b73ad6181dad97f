/*
 * Runs one server call of a registered method on the library's synchronous API, passing messages
 * as undecoded bytes. RunHandler builds a RawCall, runs the handler on it and ends the call with
 * Finish. Reads go straight to the library until ReadUntil is first used; from then on a pump
 * thread makes them, and mu_ guards the flags and the frame the two threads exchange. Header,
 * trailer and last message are gathered in members that mu_ does not guard, and Finish sends what
 * is still due in one batch.
 */
#include "internal/grpc/rpc/raw_call.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/call_op_set.h>

namespace ostrel::rpc::internal {

namespace {

// Waits for the operations of ops, as the library's own handlers do.
template <typename Ops>
bool Pluck(grpc::internal::Call* call, Ops* ops) {
  // The batch's own address is its tag, so this takes no completion of a read or write under way
  // on the same queue. FinalizeResult may report that an event was internal to the library, and
  // then the wait goes on.
  for (;;) {
    const grpc_event ev =
        grpc_completion_queue_pluck(call->cq()->cq(), ops, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    bool ok = ev.success != 0;
    void* tag = ops;
    if (ops->FinalizeResult(&tag, &ok)) return ok;
  }
}

}  // namespace

RawCall::RawCall(grpc::internal::Call* call, grpc::ServerContext* sctx) : call_(call), sctx_(sctx), body_(call, sctx) {}

// After Finish the pump is already joined and this does nothing more; otherwise it must end here,
// since destroying a joinable std::thread terminates the process.
RawCall::~RawCall() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

bool RawCall::Read(grpc::ByteBuffer* frame) {
  // With a pump running, a direct read could overtake a receive that an earlier ReadUntil left
  // behind. An empty Context is not cancelled, so the result of ReadUntil holds a value.
  if (!pump_.joinable()) return body_.Read(frame);
  return *ReadUntil(frame, Context());
}

std::optional<bool> RawCall::ReadUntil(grpc::ByteBuffer* frame, const Context& abort) {
  // Registered before taking the lock: the callback runs at once, on this
  // thread, when abort is already done.
  bool aborted = false;
  const ContextCallback on_abort = abort.OnDone([&] {
    {
      std::lock_guard lock(mu_);
      aborted = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!pump_.joinable()) pump_ = std::thread([this] { Pump(); });
  // A receive left by a caller that gave up is still wanted or has arrived, and is used instead of
  // asking for a second one.
  if (!arrived_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return arrived_ || aborted; });
  // A message that arrived wins over an abort that came at the same time, so it is not held back.
  if (!arrived_) return std::nullopt;
  arrived_ = false;
  *frame = std::move(arrived_frame_);
  return arrived_ok_;
}

void RawCall::Pump() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return wanted_ || stopping_; });
    // A wanted receive is carried out even when stopping; the thread ends on the next round, when
    // nothing is wanted.
    if (!wanted_) return;
    // Read can block for long, and both the abort callback and Finish need mu_ meanwhile.
    lock.unlock();
    grpc::ByteBuffer frame;
    const bool ok = body_.Read(&frame);
    lock.lock();
    wanted_ = false;
    arrived_ = true;
    arrived_ok_ = ok;
    arrived_frame_ = std::move(frame);
    cv_.notify_all();
  }
}

bool RawCall::Write(const grpc::ByteBuffer& frame) {
  if (!header_sent_) {
    for (const auto& [k, v] : header_) sctx_->AddInitialMetadata(k, v);
    header_sent_ = true;
  }
  header_out_ = true;
  return body_.Write(frame, grpc::WriteOptions());
}

void RawCall::WriteLast(grpc::ByteBuffer frame) {
  header_sent_ = true;
  last_ = std::move(frame);
}

void RawCall::AddHeader(const std::string& key, const std::string& value) { header_.emplace(key, value); }

void RawCall::SendHeader() {
  for (const auto& [k, v] : header_) sctx_->AddInitialMetadata(k, v);
  header_sent_ = true;
  header_out_ = true;
  body_.SendInitialMetadata();
}

void RawCall::AddTrailer(const std::string& key, const std::string& value) { trailer_.emplace(key, value); }

void RawCall::Finish(const grpc::Status& status) {
  grpc::internal::CallOpSet<grpc::internal::CallOpSendInitialMetadata, grpc::internal::CallOpSendMessage,
                            grpc::internal::CallOpServerSendStatus>
      ops;
  if (!header_out_) {
    header_sent_ = header_out_ = true;
    ops.SendInitialMetadata(&header_, 0);
  }
  if (last_ && status.ok()) {
    // A byte buffer goes out as it is: nothing to fail in serializing it.
    GPR_ASSERT(ops.SendMessagePtr(&*last_).ok());
  }
  ops.ServerSendStatus(&trailer_, status);
  call_->PerformOps(&ops);
  // Must come before the join below: the pump may sit in a receive that ends with the call, and
  // joining first would wait for the client.
  Pluck(call_, &ops);
  // A receive in flight ends now that the call is over.
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

// Finish runs after a normal return and after an exception alike, so the client gets a status
// either way.
void RawMethodHandler::RunHandler(const HandlerParameter& param) {
  RawCall call(param.call, static_cast<grpc::ServerContext*>(param.server_context));
  grpc::Status status;
  try {
    status = handler_(call);
  } catch (...) {
    status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
  call.Finish(status);
}

void* RawMethodHandler::Deserialize(grpc_call*, grpc_byte_buffer* req, grpc::Status*, void**) {
  // Streams carry no request of their own: every message is read.
  GPR_ASSERT(req == nullptr);
  return nullptr;
}

}  // namespace ostrel::rpc::internal
