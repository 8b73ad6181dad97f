#include "internal/grpc/rpc/generic_call.h"

#include <map>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::rpc::internal {

namespace {

// What the library's callbacks tell the call's thread.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool read_pending = false;  // a receive was started and has not completed
  bool read_arrived = false;  // its result waits to be taken
  bool read_ok = false;
  bool read_closed = false;  // a receive failed: the client's side is done
  grpc::ByteBuffer read_buf;
  bool write_pending = false;
  bool write_ok = false;
  bool header_pending = false;
  bool done = false;  // the library is done with the call
};

// The library's side of one call. It deletes itself when the library is
// done with it (the callback API's way of ownership), keeping the state,
// which the call's thread shares.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(s_->mu);
      s_->read_pending = false;
      s_->read_arrived = true;
      s_->read_ok = ok;
    }
    s_->cv.notify_all();
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(s_->mu);
      s_->write_pending = false;
      s_->write_ok = ok;
    }
    s_->cv.notify_all();
  }
  void OnSendInitialMetadataDone(bool) override {
    {
      std::lock_guard lock(s_->mu);
      s_->header_pending = false;
    }
    s_->cv.notify_all();
  }
  void OnDone() override {
    std::shared_ptr<State> s = std::move(s_);
    delete this;
    std::lock_guard lock(s->mu);
    s->done = true;
    s->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

class GenericCall final : public ServerCall {
 public:
  GenericCall(grpc::GenericCallbackServerContext* ctx, Reactor* reactor, std::shared_ptr<State> s)
      : ctx_(ctx), reactor_(reactor), s_(std::move(s)) {}

  grpc::ServerContextBase* server_context() const override { return ctx_; }

  bool Read(grpc::ByteBuffer* frame) override { return *ReadUntil(frame, Context()); }

  std::optional<bool> ReadUntil(grpc::ByteBuffer* frame, const Context& abort) override {
    bool aborted = false;
    const ContextCallback on_abort = abort.OnDone([&] {
      {
        std::lock_guard lock(s_->mu);
        aborted = true;
      }
      s_->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    if (!s_->read_arrived && !s_->read_pending) {
      if (s_->read_closed) return false;
      s_->read_pending = true;
      lock.unlock();
      reactor_->StartRead(&s_->read_buf);
      lock.lock();
    }
    s_->cv.wait(lock, [&] { return s_->read_arrived || aborted; });
    if (!s_->read_arrived) return std::nullopt;
    s_->read_arrived = false;
    if (!s_->read_ok) {
      s_->read_closed = true;
      return false;
    }
    *frame = std::move(s_->read_buf);
    return true;
  }

  bool Write(const grpc::ByteBuffer& frame) override {
    if (!header_sent_) {
      for (const auto& [k, v] : header_) ctx_->AddInitialMetadata(k, v);
      header_sent_ = true;
    }
    header_out_ = true;
    write_buf_ = frame;
    {
      std::lock_guard lock(s_->mu);
      s_->write_pending = true;
    }
    reactor_->StartWrite(&write_buf_);
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->write_pending; });
    return s_->write_ok;
  }

  void WriteLast(grpc::ByteBuffer frame) override {
    header_sent_ = true;
    last_ = std::move(frame);
  }

  void AddHeader(const std::string& key, const std::string& value) override { header_.emplace(key, value); }

  void SendHeader() override {
    for (const auto& [k, v] : header_) ctx_->AddInitialMetadata(k, v);
    header_sent_ = header_out_ = true;
    {
      std::lock_guard lock(s_->mu);
      s_->header_pending = true;
    }
    reactor_->StartSendInitialMetadata();
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->header_pending; });
  }

  bool header_sent() const override { return header_sent_; }

  void AddTrailer(const std::string& key, const std::string& value) override { trailer_.emplace(key, value); }

  void Finish(const grpc::Status& status) override {
    if (!header_out_) {
      for (const auto& [k, v] : header_) ctx_->AddInitialMetadata(k, v);
      header_sent_ = header_out_ = true;
    }
    for (const auto& [k, v] : trailer_) ctx_->AddTrailingMetadata(k, v);
    if (last_ && status.ok()) {
      reactor_->StartWriteAndFinish(&*last_, grpc::WriteOptions(), status);
    } else {
      reactor_->Finish(status);
    }
    // The reactor goes away once the library is done with the call (a
    // receive still in flight ends with it); the kept message lives until
    // then.
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->done; });
  }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  Reactor* reactor_;
  std::shared_ptr<State> s_;
  std::multimap<std::string, std::string> header_;
  std::multimap<std::string, std::string> trailer_;
  bool header_sent_ = false;
  bool header_out_ = false;
  grpc::ByteBuffer write_buf_;
  std::optional<grpc::ByteBuffer> last_;
};

}  // namespace

grpc::ServerGenericBidiReactor* FallbackService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  auto state = std::make_shared<State>();
  // Owned by the library until its OnDone, which deletes it.
  auto* reactor = new Reactor(state);
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Operations started before the library has bound the reactor wait in its
  // backlog, so the handler may start at once.
  std::thread([this, ctx, reactor, state] {
    {
      GenericCall call(ctx, reactor, state);
      grpc::Status status;
      try {
        status = handler_(ctx->method(), call);
      } catch (...) {
        status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
      }
      call.Finish(status);
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
  return reactor;
}

void FallbackService::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace ostrel::rpc::internal
