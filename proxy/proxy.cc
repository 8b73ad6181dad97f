#include "proxy/proxy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/grpc/middleware/sentryskip/sentryskip.h"
#include "internal/grpc/status/status.h"

namespace ostrel::proxy {

namespace {

// How far the fastest backend may run ahead of the slowest, in messages.
constexpr size_t kQueueFrames = 16;

grpc::ByteBuffer ToFrame(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string ToBytes(const grpc::ByteBuffer& frame) {
  std::vector<grpc::Slice> slices;
  (void)frame.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class Peeker final : public StreamPeeker {
 public:
  explicit Peeker(rpc::ServerStream& src) : src_(src) {}
  Result<std::string> Peek() override {
    grpc::ByteBuffer frame;
    if (Error err = src_.RecvFrame(frame)) return std::unexpected(err);
    // The consumed message is never forwarded: each backend gets its Msg.
    return ToBytes(frame);
  }

 private:
  rpc::ServerStream& src_;
};

struct Backend {
  const Destination* dest;
  std::unique_ptr<rpc::ClientStream> stream;
  CancelFunc cancel;
};

// Sends the client's messages to one backend as they come. Once the
// backend has finished the call from its side, what the client still sends
// is dropped.
class Forwarder {
 public:
  explicit Forwarder(rpc::ClientStream& stream) : stream_(stream) {}

  void Send(const grpc::ByteBuffer& frame) {
    if (!sending_) return;
    if (Error err = stream_.SendFrame(frame)) {
      sending_ = false;
      if (!Is(err, ErrEOF)) err_ = err;
    }
  }
  // Half-closes the backend's side, unless sending failed; the first
  // failure.
  Error Close() {
    if (err_) return err_;
    return stream_.CloseSend();
  }

 private:
  rpc::ClientStream& stream_;
  bool sending_ = true;
  Error err_;
};

// The client's messages, after the first one, to one backend.
// A failed receive from the client is reported through report_failure at
// once, before the backend is told the client's stream has ended: the
// backend's report then never overtakes it.
Error ClientToServer(rpc::ServerStream& src, Forwarder& forwarder, const std::function<void(Error)>& report_failure) {
  Error recv_err;
  for (;;) {
    grpc::ByteBuffer frame;
    if ((recv_err = src.RecvFrame(frame))) break;
    forwarder.Send(frame);
  }
  if (!Is(recv_err, ErrEOF)) {
    report_failure(recv_err);
    (void)forwarder.Close();
    return recv_err;
  }
  return forwarder.Close();
}

// The client's messages to every backend. Each backend has a queue and a
// forwarder; a forwarder that stops closes its queue, so the reader never
// waits on a backend that no longer takes messages.
// A failed receive from the client is reported through report_failure at
// once, before the backends are told the client's stream has ended: the
// backends' reports then never overtake it.
Error ClientToServers(rpc::ServerStream& src, const std::vector<Backend*>& backends,
                      const std::function<void(Error)>& report_failure) {
  std::vector<std::unique_ptr<Chan<grpc::ByteBuffer>>> queues;
  std::vector<Error> results(backends.size());
  std::vector<std::jthread> forwarders;
  for (size_t i = 0; i < backends.size(); ++i) {
    queues.push_back(std::make_unique<Chan<grpc::ByteBuffer>>(kQueueFrames));
    if (const auto& msg = backends[i]->dest->Msg) (void)queues[i]->TrySend(ToFrame(*msg));
  }
  for (size_t i = 0; i < backends.size(); ++i) {
    forwarders.emplace_back([&, i] {
      Chan<grpc::ByteBuffer>& queue = *queues[i];
      rpc::ClientStream& stream = *backends[i]->stream;
      for (;;) {
        std::optional<grpc::ByteBuffer> frame = queue.Recv();
        if (!frame) break;
        if (Error err = stream.SendFrame(*frame)) {
          queue.Close();
          if (!Is(err, ErrEOF)) {
            results[i] = err;
            return;
          }
          break;  // the backend finished the call from its side
        }
      }
      queue.Close();
      results[i] = stream.CloseSend();
    });
  }
  Error recv_err;
  for (;;) {
    grpc::ByteBuffer frame;
    if ((recv_err = src.RecvFrame(frame))) break;
    for (auto& queue : queues) (void)queue->Send(frame);  // a closed queue takes nothing
  }
  if (!Is(recv_err, ErrEOF)) report_failure(recv_err);
  for (auto& queue : queues) queue->Close();
  forwarders.clear();
  if (!Is(recv_err, ErrEOF)) return recv_err;
  for (const Error& err : results) {
    if (err) return err;
  }
  return Error();
}

Error PrimaryToClient(rpc::ServerStream& src, Backend& primary) {
  Error err;
  for (bool first = true;; first = false) {
    grpc::ByteBuffer frame;
    if ((err = primary.stream->RecvFrame(frame))) break;
    // The header goes out with the first message, in one write.
    if (first && (err = src.SetHeader(primary.stream->Header()))) break;
    if ((err = src.SendFrame(frame))) break;
  }
  if (!Is(err, ErrEOF) && primary.dest->ErrHandler) err = primary.dest->ErrHandler(err);
  return err;
}

// Reads and drops every secondary's responses; the first failure of any.
Error DrainSecondaries(const std::vector<Backend*>& secondaries) {
  std::vector<Error> results(secondaries.size());
  {
    std::vector<std::jthread> drains;
    for (size_t i = 0; i < secondaries.size(); ++i) {
      drains.emplace_back([&, i] {
        Backend& b = *secondaries[i];
        Error err;
        for (grpc::ByteBuffer frame; !(err = b.stream->RecvFrame(frame));) {
        }
        if (Is(err, ErrEOF)) return;
        if (b.dest->ErrHandler) err = b.dest->ErrHandler(err);
        b.cancel();
        results[i] = err;
      });
    }
  }
  for (const Error& err : results) {
    if (err) return err;
  }
  return Error();
}

// Opens the backend stream of one destination.
Result<Backend> Open(const Destination& dest, std::string_view method, const std::vector<CallOption>& options) {
  auto [ctx, cancel] = WithCancel(dest.Ctx);
  for (const CallOption& option : options) ctx = option(ctx);
  // A backend with a first message of its own gets it at once: the call's
  // header can go out with it.
  auto stream = dest.Conn->NewStream(ctx, rpc::StreamDesc{true, true, dest.Msg.has_value()}, method);
  if (!stream) {
    cancel();
    return std::unexpected(stream.error());
  }
  return Backend{&dest, std::move(*stream), cancel};
}

void CallErrorHandlers(const StreamParameters& params, const Error& err) {
  if (params.Primary().ErrHandler) (void)params.Primary().ErrHandler(err);
  for (const Destination& d : params.Secondaries()) {
    if (d.ErrHandler) (void)d.ErrHandler(err);
  }
}

Error Proxy(rpc::ServerStream& src, std::string_view method, const StreamParameters& params) {
  auto primary = Open(params.Primary(), method, params.CallOptions());
  if (!primary) {
    CallErrorHandlers(params, Errorf("initiate primary stream: %w", primary.error()));
    return primary.error();
  }
  std::vector<Backend> secondaries;
  secondaries.reserve(params.Secondaries().size());
  auto cancel_all = [&] {
    primary->cancel();
    for (Backend& b : secondaries) b.cancel();
  };
  for (const Destination& d : params.Secondaries()) {
    auto b = Open(d, method, params.CallOptions());
    if (!b) {
      CallErrorHandlers(params, Errorf("initiate secondary stream: %w", b.error()));
      cancel_all();
      return b.error();
    }
    secondaries.push_back(std::move(*b));
  }

  // Secondaries first, the primary last.
  std::vector<Backend*> all, secondary_ptrs;
  for (Backend& b : secondaries) {
    all.push_back(&b);
    secondary_ptrs.push_back(&b);
  }
  all.push_back(&*primary);

  // Once the backends are done, the client's side may still be open: the
  // receive waiting for it then gives up, so that the call can end.
  auto [stop_receiving, stop] = WithCancel(Context());
  src.AbortReceivesWith(stop_receiving);

  // The client's side runs on a thread of its own; the primary's answer
  // is relayed on this one, and the secondaries, when there are any, are
  // drained on another.
  std::mutex mu;
  std::condition_variable c2s_reported;
  bool c2s_done = false;
  Error c2s_err;
  auto report_c2s = [&](Error err) {
    {
      std::lock_guard lock(mu);
      if (c2s_done) return;
      c2s_done = true;
      c2s_err = err;
    }
    c2s_reported.notify_all();
    // The backends are of no use once the client's side has failed.
    if (err) cancel_all();
  };
  // A single backend needs no queue: its first message goes out at once,
  // from here, and the client's thread sends the others itself.
  std::optional<Forwarder> single;
  if (secondaries.empty()) {
    single.emplace(*primary->stream);
    if (const auto& msg = params.Primary().Msg) single->Send(ToFrame(*msg));
  }
  std::jthread c2s([&] {
    Error err = single ? ClientToServer(src, *single, report_c2s) : ClientToServers(src, all, report_c2s);
    report_c2s(err);  // no effect after a reported failure
  });
  Error secondaries_err;
  std::jthread sec;
  if (!secondary_ptrs.empty()) sec = std::jthread([&] { secondaries_err = DrainSecondaries(secondary_ptrs); });

  const Error primary_err = PrimaryToClient(src, *primary);
  src.SetTrailer(primary->stream->Trailer());
  if (!Is(primary_err, ErrEOF)) cancel_all();
  if (sec.joinable()) sec.join();

  std::unique_lock lock(mu);
  if (!c2s_done && src.context().Done()) {
    // The client's call ended: the backends may have noticed first, but the
    // client's side is the cause, and its report is due at once.
    c2s_reported.wait(lock, [&] { return c2s_done; });
  }
  const bool c2s_reported_in_time = c2s_done;
  // Once the backends are done, a later report of the client's side does
  // not change the call's result.
  c2s_done = true;
  lock.unlock();

  Error result;
  if (c2s_err) {
    auto [st, has_status] = status::FromError(c2s_err);
    result = status::Errorf(has_status ? st.code() : codes::Internal, "failed proxying c2s: %s",
                            has_status ? st.message() : c2s_err.Message());
  } else if (primary_err && !Is(primary_err, ErrEOF)) {
    sentryskip::MarkToSkip(src.context());
    result = primary_err;
  } else if (secondaries_err) {
    result = status::Errorf(codes::Internal, "failed proxying to secondary: %v", secondaries_err);
  }

  cancel_all();
  // The client has not closed its side: stop waiting for it. What it still
  // sends goes nowhere, and the call ends with the result.
  if (!c2s_reported_in_time) stop();
  c2s.join();
  return result;
}

}  // namespace

Error HandleStream(rpc::ServerStream& src, std::string_view full_method, const StreamParameters& params) {
  Error result = Proxy(src, full_method, params);
  if (Error err = params.RequestFinalizer(); err && !result) result = err;
  return result;
}

rpc::StreamHandler TransparentHandler(StreamDirector director) {
  return [director = std::move(director)](rpc::ServerStream& src) -> Error {
    const std::string method = rpc::MethodFromContext(src.context());
    if (method.empty()) return status::Errorf(codes::Internal, "lowLevelServerStream not exists in context");
    Peeker peeker(src);
    auto params = director(src.context(), method, peeker);
    if (!params) return params.error();
    return HandleStream(src, method, *params);
  };
}

void RegisterStreamHandlers(rpc::ServiceRegistrar& server, std::string service_name,
                            const std::map<std::string, rpc::StreamHandler>& handlers) {
  rpc::ServiceDesc desc{std::move(service_name), "", {}};
  for (const auto& [name, handler] : handlers) {
    rpc::MethodDesc m;
    m.name = name;
    m.client_stream = true;
    m.server_stream = true;
    m.stream = [handler](void*, rpc::ServerStream& stream) { return handler(stream); };
    desc.methods.push_back(std::move(m));
  }
  server.RegisterService(desc, nullptr);
}

}  // namespace ostrel::proxy
