/*
 * Carries a byte stream next to an RPC, from the caller's registration to the handler's end and
 * through a router between them. RegisterSidechannel stores a Waiter and puts its ID in the
 * metadata; OpenSidechannel reads that ID on the other side, opens a stream and announces the ID.
 * NewServerHandshaker passes the stream to the Registry, which delivers it to the Waiter, whose
 * thread confirms with "ok" and runs the callback. Proxy is such a callback: it opens a second
 * sidechannel to the router's own caller and copies both ways. Locks are taken in the order
 * registry, then waiter.
 */
#include "internal/grpc/sidechannel/sidechannel.h"

#include <array>
#include <charconv>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/tracing/tracing.h"

namespace ostrel::sidechannel {

namespace {

constexpr Duration kHandshakeTimeout = 5 * kSecond;

// Reads exactly n bytes of the stream into buf.
Error ReadFull(yamux::Stream& stream, char* buf, size_t n) {
  streamReader r(stream);
  return ::ostrel::ReadFull(r, std::span<char>(buf, n));
}

}  // namespace

Result<size_t> ClientConn::Read(std::span<char> buf) { return stream_.Read(buf); }

// Cuts data into packets of at most kMaxPayload bytes: 100000 bytes go out as payloads of 65516
// and 34484. The count leaves out the length prefixes, and empty data writes no packet at all.
std::pair<size_t, Error> ClientConn::Write(std::string_view data) {
  if (write_closed_) return {0, NewError("sidechannel: write into a half-closed connection")};
  size_t written = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxPayload);
    if (Error err = pktline::WriteString(stream_, data.substr(0, n)).second) return {written, err};
    written += n;
    data.remove_prefix(n);
  }
  return {written, Error()};
}

// The flag is set before the flush packet is written, so a failed flush is not tried again: a
// second call returns success without touching the stream.
Error ClientConn::CloseWrite() {
  if (write_closed_) return Error();
  write_closed_ = true;
  return pktline::WriteFlush(stream_);
}

// The registry is kept as a weak pointer because its map owns the waiter; a shared one would form
// a cycle that keeps both alive.
Waiter::Waiter(int64_t id, std::shared_ptr<Registry> registry, Callback callback)
    : id_(id), registry_(registry), callback_(std::move(callback)) {}

// The thread uses this object through a plain pointer, so it has to end before the members go.
// Cancelling first wakes a thread that still waits; if a stream was delivered already, the join
// lasts until the callback returns.
Waiter::~Waiter() {
  if (thread_.joinable()) {
    Deliver(std::nullopt);
    thread_.join();
  }
}

// The first delivery wins, be it a stream or a cancellation; a later one changes nothing. This
// settles the race between an arriving stream and Close.
void Waiter::Deliver(std::optional<yamux::Stream> stream) {
  std::lock_guard lock(mu_);
  if (delivered_) return;
  delivered_ = true;
  stream_ = std::move(stream);
  cv_.notify_all();
}

// Body of the waiter's thread. It sleeps until Deliver, moves the stream out under the lock and
// runs the callback without it, so that a long transfer does not block Deliver or Close on the
// mutex.
void Waiter::Run() {
  std::optional<yamux::Stream> stream;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return delivered_; });
    stream = std::move(stream_);
  }
  Error err;
  if (!stream) {
    err = ErrCallbackDidNotRun;
  } else {
    // The deadline covers only the confirmation and is cleared right after, since the callback may
    // transfer data for much longer than five seconds.
    stream->SetWriteDeadline(Clock::now() + kHandshakeTimeout.ToChrono());
    err = stream->Write("ok");
    stream->SetWriteDeadline(TimePoint());
    if (!err) {
      ClientConn conn(*stream);
      err = callback_(conn);
    }
    // A failed callback stops the handler, which may still be writing.
    (void)(err ? stream->Reset() : stream->Close());
  }
  // The result is stored together with done_ only after the stream was closed or reset, so whoever
  // returns from Close finds the stream already ended.
  std::lock_guard lock(mu_);
  err_ = err;
  done_ = true;
  cv_.notify_all();
}

// Remove runs before mu_ is taken, which keeps the lock order registry, then waiter. The Deliver
// after it matters when the registry is gone and nobody else would wake the thread. Must not be
// called from the callback itself, as it waits for done_, which is set after the callback returns.
// Repeated calls return the same result.
Error Waiter::Close() {
  if (auto registry = registry_.lock()) registry->Remove(id_);
  Deliver(std::nullopt);  // nothing, when a stream arrived already
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return err_;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Waiter> Registry::Register(Callback callback) {
  std::lock_guard lock(mu_);
  // The constructor is private, so make_shared cannot reach it. shared_from_this requires the
  // registry itself to be owned by a shared_ptr, as NewRegistry arranges.
  std::shared_ptr<Waiter> waiter(new Waiter(next_id_++, shared_from_this(), std::move(callback)));
  waiter->thread_ = std::thread([w = waiter.get()] { w->Run(); });
  waiters_[waiter->id()] = waiter;
  return waiter;
}

// The entry is erased before delivery, so an ID works once: a second stream with the same ID is
// refused as not registered.
Error Registry::Receive(int64_t id, yamux::Stream stream) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) {
    (void)stream.Close();
    return NewError("sidechannel registry: ID not registered");
  }
  std::shared_ptr<Waiter> waiter = std::move(it->second);
  waiters_.erase(it);
  waiter->Deliver(std::move(stream));
  return Error();
}

// The entry is moved out under the lock, but delivery and the release of the pointer come after
// it. This may be the last reference, and the destructor then joins the callback's thread, which
// must not happen with the registry locked.
void Registry::Remove(int64_t id) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  waiter->Deliver(std::nullopt);
}

std::pair<Context, std::shared_ptr<Waiter>> RegisterSidechannel(const Context& ctx, Registry& registry,
                                                                Callback callback) {
  auto waiter = registry.Register(std::move(callback));
  const std::string id = std::to_string(waiter->id());
  return {metadata::AppendToOutgoingContext(ctx, {kMetadataKey, id}), waiter};
}

// Expects the stream just after the magic bytes. The ID is put together from the highest byte
// down: the final bytes 01 02 after six zeros give 1 * 256 + 2 = 258. The cast to unsigned char
// stops a byte of 0x80 or more from being sign-extended over the bytes before it.
backchannel::StreamHandshaker NewServerHandshaker(std::shared_ptr<Registry> registry) {
  return [registry](yamux::Stream stream) -> Error {
    char buf[8];
    if (Error err = ReadFull(stream, buf, sizeof buf)) {
      (void)stream.Close();
      return Errorf("sidechannel: fail to extract sidechannel ID: %w", err);
    }
    uint64_t id = 0;
    for (char c : buf) id = (id << 8) | static_cast<unsigned char>(c);
    return registry->Receive(static_cast<int64_t>(id), std::move(stream));
  };
}

// Serves bytes from the current packet and scans for the next one only when pending_ is used up,
// as pending_ is a view of what the scanner returned. With the payload "abcd" and a buffer of
// three, one call gives "abc" and the next "d". The loop passes over empty packets ("0004")
// instead of returning zero bytes for them.
Result<size_t> ServerConn::Read(std::span<char> buf) {
  if (eof_) return std::unexpected(ErrEOF);
  while (pending_.empty()) {
    if (!scanner_.Scan()) {
      // An end of the stream without a flush packet is an error even when the scanner reports
      // none, so cut data is not taken for complete data.
      Error err = scanner_.Err();
      return std::unexpected(err ? err : ErrUnexpectedEOF);
    }
    const std::string_view pkt = scanner_.Bytes();
    if (pkt.size() < 4) return std::unexpected(Errorf("sidechannel: invalid packet %q", pkt));
    if (pktline::IsFlush(pkt)) {
      eof_ = true;
      return std::unexpected(ErrEOF);
    }
    if (pkt == "0001" || pkt == "0002" || pkt == "0003") {
      return std::unexpected(Errorf("sidechannel: invalid header %s", pkt.substr(3, 1)));
    }
    pending_ = pktline::Data(pkt);
  }
  const size_t n = std::min(buf.size(), pending_.size());
  std::copy_n(pending_.data(), n, buf.data());
  pending_.remove_prefix(n);
  return n;
}

// The handler's half of the handshake: magic, ID, then the wait for "ok". Failures to open, write
// or read the stream are wrapped as RetryableError; bad metadata, a missing session and a wrong
// answer are not.
Result<std::unique_ptr<ServerConn>> OpenSidechannel(const Context& parent) {
  auto [span, ctx] = tracing::StartSpanIfHasParent(parent, "sidechannel.OpenSidechannel", {});
  struct EndSpan {
    std::shared_ptr<trace::Span>& s;
    ~EndSpan() {
      if (s) s->End();
    }
  } end_span{span};

  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return std::unexpected(NewError("sidechannel: failed to extract incoming metadata"));
  const auto& values = md->Get(kMetadataKey);
  if (values.empty()) return std::unexpected(NewError("sidechannel: sidechannel-id not found in incoming metadata"));
  // A call through the router carries its caller's ID first and the
  // router's last: the router is the one to talk to.
  const std::string& text = values.back();
  int64_t id = 0;
  // A value that is no whole decimal number names no waiter: it is never
  // read as waiter 0 or as the number it begins with.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character it cannot use, so "0abc" yields 0 without an error and
  // only the end check refuses it. A number too large for int64_t is caught by ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Errorf("sidechannel: invalid sidechannel-id %q", text));
  }

  auto session = backchannel::GetMuxSession(ctx);
  if (!session) return std::unexpected(Errorf("sidechannel: fail to extract mux session: %w", session.error()));
  auto stream = (*session)->Open(ctx);
  if (!stream) return std::unexpected(RetryableError(Errorf("sidechannel: open stream: %w", stream.error())));
  // One deadline spans all three steps, so together they get five seconds; it is lifted once the
  // confirmation is in.
  stream->SetDeadline(Clock::now() + kHandshakeTimeout.ToChrono());
  auto fail = [&](Error err) {
    (void)stream->Close();
    return std::unexpected(err);
  };
  if (Error err = stream->Write(kMagic)) return fail(RetryableError(Errorf("sidechannel: write magic bytes: %w", err)));
  char id_bytes[8];
  // Highest byte first: i = 0 shifts by 56 and i = 7 by 0, the order in which NewServerHandshaker
  // puts the ID together.
  for (int i = 0; i < 8; ++i) id_bytes[i] = static_cast<char>((static_cast<uint64_t>(id) >> (56 - 8 * i)) & 0xFF);
  if (Error err = stream->Write(std::string_view(id_bytes, 8))) {
    return fail(RetryableError(Errorf("sidechannel: write stream id: %w", err)));
  }
  char ok[2];
  if (Error err = ReadFull(*stream, ok, 2)) {
    return fail(RetryableError(Errorf("sidechannel: receive confirmation: %w", err)));
  }
  if (std::string_view(ok, 2) != "ok") {
    return fail(Errorf("sidechannel: expected ok, got %q", std::string_view(ok, 2)));
  }
  stream->SetDeadline(TimePoint());
  // Built in place on the heap because the reader inside refers to the stream member of the same
  // object, which therefore must not move.
  return std::make_unique<ServerConn>(std::move(*stream));
}

// The context is copied into the callback, which runs later on the waiter's thread. Turning its
// outgoing metadata into incoming lets OpenSidechannel find the ID of the router's caller there.
Callback Proxy(const Context& ctx) {
  return [ctx](ClientConn& upstream) -> Error {
    auto downstream = OpenSidechannel(metadata::OutgoingToIncoming(ctx));
    if (!downstream) return downstream.error();
    enum Direction { kToUpstream, kToDownstream };
    // Each copying thread sends exactly one report, so two slots are enough for both to finish
    // sending after the loop below has stopped receiving.
    auto reports = std::make_shared<Chan<std::pair<Direction, Error>>>(2);
    std::jthread to_upstream([&, reports] {
      std::array<char, kMaxPayload> buf;
      for (;;) {
        auto n = (*downstream)->Read(buf);
        if (!n) {
          if (!Is(n.error(), ErrEOF)) {
            (void)reports->Send({kToUpstream, Errorf("copy to upstream: %w", n.error())});
            return;
          }
          break;
        }
        if (Error err = upstream.Write(std::string_view(buf.data(), *n)).second) {
          (void)reports->Send({kToUpstream, Errorf("copy to upstream: %w", err)});
          return;
        }
      }
      // The caller's flush packet ended the read with ErrEOF; it is passed on as a flush packet of
      // the router's own, while the answer may still be flowing the other way.
      Error err = upstream.CloseWrite();
      (void)reports->Send({kToUpstream, err ? Errorf("closewrite upstream: %w", err) : Error()});
    });
    std::jthread to_downstream([&, reports] {
      std::array<char, 65536> buf;
      for (;;) {
        auto n = upstream.Read(buf);
        if (!n) {
          (void)reports->Send(
              {kToDownstream, Is(n.error(), ErrEOF) ? Error() : Errorf("copy to downstream: %w", n.error())});
          return;
        }
        if (Error err = (*downstream)->Write(std::string_view(buf.data(), *n))) {
          (void)reports->Send({kToDownstream, Errorf("copy to downstream: %w", err)});
          return;
        }
      }
    });
    Error result;
    // A clean end towards upstream only means the caller has finished sending, so the loop goes
    // on. It stops at the end of the answer, at the first error, or when the context ends.
    for (;;) {
      auto report = reports->Recv(ctx);
      if (!report) {
        result = report.error();
        break;
      }
      auto [direction, err] = **report;
      if (err) {
        result = err;
        break;
      }
      if (direction == kToDownstream) {
        if (Error close_err = (*downstream)->Close()) result = Errorf("close downstream: %w", close_err);
        break;
      }
    }
    // Closing both ends ends the other copy; after a failure, the ends are
    // reset so that neither peer takes a cut stream for a whole one.
    if (result) {
      (void)(*downstream)->Reset();
      (void)upstream.Reset();
    } else {
      (void)(*downstream)->Close();
      (void)upstream.Close();
    }
    return result;
  };
}

bool HasSidechannelMetadata(const Context& ctx) {
  const metadata::MD* md = metadata::FromOutgoingContext(ctx);
  return md != nullptr && !md->Get(kMetadataKey).empty();
}

// Gives the call a second ID, the router's, appended after the caller's. Proxy gets the context
// from before that step, in which the caller's ID is still the last one.
rpc::UnaryClientInterceptor NewUnaryProxy(std::shared_ptr<Registry> registry, log::Logger logger) {
  return [registry, logger](const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                            google::protobuf::Message& reply, const rpc::UnaryInvoker& invoker) -> Error {
    if (!HasSidechannelMetadata(ctx)) return invoker(ctx, method, req, reply);
    auto [call_ctx, waiter] = RegisterSidechannel(ctx, *registry, Proxy(ctx));
    Error call_err = invoker(call_ctx, method, req, reply);
    // Waits for the forwarding to finish before the reply is returned. A callback that never ran
    // is no failure, as the handler need not open the sidechannel; a failure of the call itself
    // takes precedence over one of the forwarding.
    Error waiter_err = waiter->Close();
    if (waiter_err && !Is(waiter_err, ErrCallbackDidNotRun)) {
      if (call_err) {
        logger.WithError(waiter_err).Warn("failed proxying callback on sidechannel");
        return call_err;
      }
      return Errorf("sidechannel: proxy callback: %w", waiter_err);
    }
    return call_err;
  };
}

namespace {

// A client stream whose receives also settle its call's sidechannel waiter.
class StreamWrapper final : public rpc::ClientStream {
 public:
  StreamWrapper(std::unique_ptr<rpc::ClientStream> inner, std::shared_ptr<Waiter> waiter, ContextCallback on_done,
                log::Logger logger)
      : inner_(std::move(inner)), waiter_(std::move(waiter)), on_done_(std::move(on_done)), logger_(std::move(logger)) {}

  const Context& context() const override { return inner_->context(); }
  Error SendMsg(const google::protobuf::Message& msg) override { return inner_->SendMsg(msg); }
  Error CloseSend() override { return inner_->CloseSend(); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return inner_->SendFrame(frame); }
  metadata::MD Header() override { return inner_->Header(); }
  metadata::MD Trailer() override { return inner_->Trailer(); }
  Error RecvMsg(google::protobuf::Message& msg) override { return Check(inner_->RecvMsg(msg)); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return Check(inner_->RecvFrame(frame)); }

 private:
  // The first receive blocks here until the forwarding has ended, or cancels it if no sidechannel
  // arrived. Later receives get the waiter's stored result at once, so a forwarding failure shows
  // up on each of them.
  Error Check(Error recv_err) {
    Error waiter_err = waiter_->Close();
    if (waiter_err && !Is(waiter_err, ErrCallbackDidNotRun)) {
      if (recv_err) {
        logger_.WithError(waiter_err).Error("sidechannel proxying failed");
        return recv_err;
      }
      return Errorf("sidechannel: proxy callback: %w", waiter_err);
    }
    return recv_err;
  }

  std::unique_ptr<rpc::ClientStream> inner_;
  std::shared_ptr<Waiter> waiter_;
  ContextCallback on_done_;
  log::Logger logger_;
};

}  // namespace

rpc::StreamClientInterceptor NewStreamProxy(std::shared_ptr<Registry> registry, log::Logger logger) {
  return [registry, logger](const Context& ctx, const rpc::StreamDesc& desc, std::string_view method,
                            const rpc::Streamer& streamer) -> Result<std::unique_ptr<rpc::ClientStream>> {
    if (!HasSidechannelMetadata(ctx)) return streamer(ctx, desc, method);
    auto [call_ctx, waiter] = RegisterSidechannel(ctx, *registry, Proxy(ctx));
    // The waiter goes when the call does.
    ContextCallback on_done = ctx.OnDone([registry, id = waiter->id()] { registry->Remove(id); });
    auto stream = streamer(call_ctx, desc, method);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<StreamWrapper>(std::move(*stream), waiter, std::move(on_done), logger);
  };
}

}  // namespace ostrel::sidechannel
