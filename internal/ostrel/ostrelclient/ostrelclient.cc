/*
 * Relays one Git transfer between a program's standard streams and an SSH service call.
 * ReceivePack and UploadArchive open a two-way stream and hand it to relay, which sends the
 * request and then lets stream::Handler run a receiver beside the stdin sender.
 * UploadPackWithSidechannel makes a call with a single response instead; its data travels over a
 * sidechannel, whose callback works through a borrowedConn. Each of the three derives a
 * cancellable context and cancels it before returning, on failure as on success.
 */
#include "internal/ostrel/ostrelclient/ostrelclient.h"

#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/stream/stream.h"
#include "ssh.ostrel.h"

namespace ostrel::ostrelclient {

namespace {

// Copies in into the call as stdin-only messages, then ends the sending
// side: the copy's error, else the closing's (through closeErr).
template <typename Req, typename Call>
stream::Sender stdinSender(std::shared_ptr<Call> call, std::shared_ptr<Reader> in, const char* closeErr) {
  // The closure shares ownership of call and in, so both live as long as it does. Each path
  // reports once through result. A read yields at most 128 KiB, so 300 KiB of input takes at least
  // three messages.
  return [call = std::move(call), in = std::move(in), closeErr](stream::SendResult result) {
    auto buf = std::make_unique<char[]>(kMaxStdinMessage);
    for (;;) {
      auto n = in->Read(std::span<char>(buf.get(), kMaxStdinMessage));
      if (!n) {
        // Only the end of input leads on to CloseSend; after another read error the sending side
        // is left open.
        if (!Is(n.error(), ErrEOF)) {
          result->TrySend(n.error());
          return;
        }
        break;
      }
      Req req;
      req.set_stdin(std::string(buf.get(), *n));
      if (Error err = call->Send(req)) {
        result->TrySend(err);
        return;
      }
    }
    Error err = call->CloseSend();
    // A successful close must stay a null error, so the wrapping applies only to a real one, and
    // only when the caller gave a format.
    if (err && closeErr != nullptr) err = Errorf(closeErr, err);
    result->TrySend(err);
  };
}

// Sends first before the stdin sender exists, so the request precedes all input on the stream. If
// that send fails, in is never read.
template <typename Req, typename Call>
std::pair<int32_t, Error> relay(std::shared_ptr<Call> call, std::shared_ptr<Reader> in, Writer& out, Writer& err,
                                const Req& first, const char* closeErr) {
  if (Error e = call->Send(first)) return {0, e};
  // ResponseOf turns the response type of either call into the one type Handler reads.
  stream::Receiver recv = [call]() -> Result<stream::StdoutStderrResponse> {
    auto resp = call->Recv();
    if (!resp) return std::unexpected(resp.error());
    return stream::ResponseOf(*resp);
  };
  return stream::Handler(recv, stdinSender<Req>(call, std::move(in), closeErr), out, err);
}

// The caller's end of a sidechannel as the connection ProxyPktLine works
// on. The end is borrowed for the callback's run: Detach closes it, waits
// for the operations under way, and later ones fail, so that a copy task
// that outlives the callback never touches the end afterwards.
class borrowedConn final : public stream::Conn {
 public:
  explicit borrowedConn(sidechannel::ClientConn& conn) : conn_(&conn) {}

  Result<size_t> Read(std::span<char> buf) override {
    return use<Result<size_t>>([&](sidechannel::ClientConn& c) { return c.Read(buf); });
  }
  Error Write(std::string_view data) override {
    return use<Error>([&](sidechannel::ClientConn& c) { return c.Write(data).second; });
  }
  Error CloseWrite() override {
    return use<Error>([](sidechannel::ClientConn& c) { return c.CloseWrite(); });
  }

  // Taking conn_ out under the lock stops new operations. Close runs with the lock released,
  // because operations under way need mu_ to count themselves out. A second Detach finds null,
  // skips Close and only waits.
  void Detach() {
    sidechannel::ClientConn* conn = nullptr;
    {
      std::lock_guard lock(mu_);
      conn = std::exchange(conn_, nullptr);
    }
    if (conn != nullptr) (void)conn->Close();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inUse_ == 0; });
  }

 private:
  // Runs f on the connection and counts it in inUse_, which Detach waits on. The null check and
  // the increment share one lock hold; otherwise Detach could see zero between them and return
  // while f was about to start.
  template <typename R, typename F>
  R use(const F& f) {
    sidechannel::ClientConn* conn = nullptr;
    {
      std::lock_guard lock(mu_);
      if (conn_ == nullptr) {
        if constexpr (std::is_same_v<R, Error>) {
          return ErrClosed;
        } else {
          return std::unexpected(ErrClosed);
        }
      }
      conn = conn_;
      ++inUse_;
    }
    // The lock is not held here, so a blocked Read holds up neither a Write nor Detach.
    R r = f(*conn);
    std::lock_guard lock(mu_);
    if (--inUse_ == 0) idle_.notify_all();
    return r;
  }

  std::mutex mu_;
  std::condition_variable idle_;
  sidechannel::ClientConn* conn_;  // guarded by mu_; null once detached
  int inUse_ = 0;                  // guarded by mu_
};

}  // namespace

std::pair<int32_t, Error> ReceivePack(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                      std::shared_ptr<Reader> in, Writer& out, Writer& err,
                                      const ::ostrel::SSHReceivePackRequest& req) {
  auto [callCtx, cancel] = WithCancel(ctx);
  auto opened = ::ostrel::SSHServiceClient(std::move(conn)).SSHReceivePack(callCtx);
  if (!opened) {
    cancel();
    return {0, opened.error()};
  }
  // Dereferencing opened gives an lvalue reference; stripping it yields the call's own type, which
  // make_shared needs.
  auto call = std::make_shared<std::remove_reference_t<decltype(*opened)>>(std::move(*opened));
  auto result = relay(call, std::move(in), out, err, req, nullptr);
  cancel();
  return result;
}

std::pair<int32_t, Error> UploadArchive(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                        std::shared_ptr<Reader> in, Writer& out, Writer& err,
                                        const ::ostrel::SSHUploadArchiveRequest& req) {
  auto [callCtx, cancel] = WithCancel(ctx);
  auto opened = ::ostrel::SSHServiceClient(std::move(conn)).SSHUploadArchive(callCtx);
  if (!opened) {
    cancel();
    return {0, opened.error()};
  }
  auto call = std::make_shared<std::remove_reference_t<decltype(*opened)>>(std::move(*opened));
  auto result = relay(call, std::move(in), out, err, req, "close stream: %w");
  cancel();
  return result;
}

std::pair<UploadPackResult, Error> UploadPackWithSidechannel(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                                             sidechannel::Registry& registry,
                                                             std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                                             std::shared_ptr<Writer> err,
                                                             const ::ostrel::SSHUploadPackWithSidechannelRequest& req) {
  auto [callCtx, cancel] = WithCancel(ctx);
  // Registration comes before the call because the call must be made with sideCtx. The callback
  // holds its own shares of in, out and err, and detaches before returning, whether or not the
  // proxying failed.
  auto [sideCtx, waiter] = sidechannel::RegisterSidechannel(callCtx, registry, [in, out, err](sidechannel::ClientConn& c) {
    auto borrowed = std::make_shared<borrowedConn>(c);
    Error e = stream::ProxyPktLine(borrowed, in, out, err, false);
    borrowed->Detach();
    return e;
  });
  auto resp = ::ostrel::SSHServiceClient(std::move(conn)).SSHUploadPackWithSidechannel(sideCtx, req);
  if (!resp) {
    (void)waiter->Close();
    cancel();
    return {UploadPackResult{}, resp.error()};
  }
  UploadPackResult result;
  // Filled in before the sidechannel's outcome is known, so the statistics are returned even
  // alongside an error from it.
  if (resp->has_packfile_negotiation_statistics()) {
    result.PackfileNegotiationStatistics = resp->packfile_negotiation_statistics();
  }
  // The callback's error surfaces here. The context is cancelled only afterwards, since sideCtx
  // was made from callCtx.
  Error e = waiter->Close();
  cancel();
  return {result, e};
}

}  // namespace ostrel::ostrelclient
