// Notification listeners: a connection of its own that LISTENs on channels
// and hands every notification to a handler.
//
// Listener serves one connection until it fails; ResilientListener keeps
// listening across failures, reconnecting one ticker interval after each
// interruption, and counts connections and disconnections by "state".
//
//   auto counter = NewReconnectCounter(name, help);
//   ResilientListener l(conf, helper::NewTimerTicker(5 * kSecond), logger, counter);
//   Error err = l.Listen(ctx, handler, {"repositories_updates"});   // until ctx ends
//
// The handler's operations run on the thread that called Listen, never
// concurrently with each other; each Connected is followed by exactly one
// Disconnected.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_LISTENER_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_LISTENER_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::datastore {

class Listener {
 public:
  // Takes the direct connection settings of conf; "connection config
  // preparation: %w" when they do not parse.
  static Result<Listener> New(const config::DB& conf);

  // Connects ("connect: %w"), listens on channels ("listen on channel(s):
  // %w"), calls Connected, then Notified per notification until waiting
  // fails; then Disconnected and "wait for notification: %w". Always an
  // error.
  Error Listen(const Context& ctx, wxsql::ListenHandler& handler, const std::vector<std::string>& channels) const;

 private:
  explicit Listener(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  std::string conninfo_;
};

// A counter vector with the label "state" ("connected", "disconnected").
std::shared_ptr<::prometheus::Family<::prometheus::Counter>> NewReconnectCounter(const std::string& name,
                                                                                 const std::string& help);

class ResilientListener final : public ::prometheus::Collectable {
 public:
  ResilientListener(config::DB conf, std::unique_ptr<helper::Ticker> ticker, log::Logger logger,
                    std::shared_ptr<::prometheus::Family<::prometheus::Counter>> reconnectTotal);

  // Listens, reconnecting after every interruption ("listening was
  // interrupted" is logged), until ctx ends: then the context's error. The
  // error of Listener::New at once when the settings do not parse.
  Error Listen(const Context& ctx, wxsql::ListenHandler& handler, const std::vector<std::string>& channels);

  std::vector<::prometheus::MetricFamily> Collect() const override { return reconnectTotal_->Collect(); }

 private:
  config::DB conf_;
  std::unique_ptr<helper::Ticker> ticker_;
  log::Logger logger_;
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> reconnectTotal_;
};

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_LISTENER_H_
