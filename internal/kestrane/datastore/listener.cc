/*
 * Waits for database notifications on a connection, reports its life to a handler, and wraps that
 * in a loop that tries again after a failure. Each pass of the outer loop builds a fresh Listener
 * from the stored config and stays inside its Listen until an error comes back; that error decides
 * between returning and waiting for the next tick. One counting wrapper around the caller's
 * handler serves the whole loop.
 */
#include "internal/kestrane/datastore/listener.h"

#include <libpq-fe.h>


namespace ostrel::kestrane::datastore {
namespace {

// Counts connections and disconnections before the wrapped handler sees
// them; notifications pass through.
class metricsHandlerMiddleware final : public wxsql::ListenHandler {
 public:
  // Both references are borrowed, so the handler and the counter family must outlive this object.
  metricsHandlerMiddleware(wxsql::ListenHandler& handler, ::prometheus::Family<::prometheus::Counter>& counter)
      : handler_(handler), counter_(counter) {}
  void Connected() override {
    counter_.Add({{"state", "connected"}}).Increment();
    handler_.Connected();
  }
  void Disconnected(Error err) override {
    counter_.Add({{"state", "disconnected"}}).Increment();
    handler_.Disconnected(std::move(err));
  }
  void Notified(wxsql::Notification n) override { handler_.Notified(std::move(n)); }

 private:
  wxsql::ListenHandler& handler_;
  ::prometheus::Family<::prometheus::Counter>& counter_;
};

bool IsContextEnd(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

}  // namespace

Result<Listener> Listener::New(const config::DB& conf) {
  std::string conninfo = wxsql::LibpqConnString(wxsql::DSN(conf, true));
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (parsed == nullptr) {
    // libpq can fail without a message when memory runs out, so a null errmsg gets a fixed text.
    // Otherwise the text is copied before PQfreemem releases it.
    Error cause = NewError(errmsg != nullptr ? std::string(errmsg) : std::string("out of memory"));
    if (errmsg != nullptr) PQfreemem(errmsg);
    return std::unexpected(Errorf("connection config preparation: %w", cause));
  }
  // The parse is only a check: the options are dropped and the string itself is kept for
  // connecting later.
  PQconninfoFree(parsed);
  return Listener(std::move(conninfo));
}

Error Listener::Listen(const Context& ctx, wxsql::ListenHandler& handler,
                       const std::vector<std::string>& channels) const {
  auto listener = wxsql::Listener::Listen(ctx, conninfo_, channels);
  if (!listener) return listener.error();
  // A failed connect or listen has returned above, so the handler hears nothing of it.
  handler.Connected();
  for (;;) {
    auto n = (*listener)->Receive(ctx);
    if (!n) {
      handler.Disconnected(n.error());
      return Errorf("wait for notification: %w", n.error());
    }
    handler.Notified(std::move(*n));
  }
}

std::shared_ptr<::prometheus::Family<::prometheus::Counter>> NewReconnectCounter(const std::string& name,
                                                                                 const std::string& help) {
  return std::make_shared<::prometheus::Family<::prometheus::Counter>>(name, help, ::prometheus::Labels{});
}

ResilientListener::ResilientListener(config::DB conf, std::unique_ptr<helper::Ticker> ticker, log::Logger logger,
                                     std::shared_ptr<::prometheus::Family<::prometheus::Counter>> reconnectTotal)
    : conf_(std::move(conf)),
      ticker_(std::move(ticker)),
      logger_(std::move(logger)),
      reconnectTotal_(std::move(reconnectTotal)) {}

Error ResilientListener::Listen(const Context& ctx, wxsql::ListenHandler& handler,
                                const std::vector<std::string>& channels) {
  struct StopTicker {
    helper::Ticker& ticker;
    ~StopTicker() { ticker.Stop(); }
  } stop{*ticker_};
  metricsHandlerMiddleware wrapped(handler, *reconnectTotal_);
  for (;;) {
    auto listener = Listener::New(conf_);
    if (!listener) return listener.error();
    Error err = listener->Listen(ctx, wrapped, channels);
    // The context's own error goes back without the wrapping text, with err as the fallback when
    // ctx reports none. Returning here also keeps a cancellation out of the error log.
    if (IsContextEnd(err)) return ctx.Err() ? ctx.Err() : err;
    Value::List names(channels.begin(), channels.end());
    logger_.WithError(err).WithField("channels", Value(names)).Error("listening was interrupted");
    // Resetting after the failure starts the interval now, so time spent connected does not
    // shorten the wait.
    ticker_->Reset();
    auto tick = ticker_->C().Recv(ctx);
    if (!tick) return tick.error();
  }
}

}  // namespace ostrel::kestrane::datastore
