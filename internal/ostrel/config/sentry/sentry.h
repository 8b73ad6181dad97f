// Error tracking: where crashes and failed calls are reported.
//
// The client posts each event to the error-tracking service named by the
// DSN ("scheme://key@host[/prefix]/project"), as JSON to the project's store
// endpoint, from a thread of its own. `ConfigureSentry` makes such a client
// for the configured DSN, installs it as the process-wide one, and adds the
// panic handler that reports every crash of an RPC handler.
//
// Thread safety: ConfigureSentry runs once at start-up; CaptureException and
// the clients may be used from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_SENTRY_SENTRY_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_SENTRY_SENTRY_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/log/logger.h"

namespace ostrel::sentry {

struct Exception {
  std::string type;  // the error's type name
  std::string value;
  std::string module;  // empty when unknown
};

struct Event {
  std::string message;
  std::map<std::string, std::string> tags;
  std::vector<Exception> exception;
  // Where the event arose, how events are grouped, and the transaction it
  // belongs to; empty when not set.
  std::string culprit;
  std::vector<std::string> fingerprint;
  std::string transaction;
};

// An error-tracking client.
class Client {
 public:
  virtual ~Client() = default;
  // Sends event; its identifier, or nothing when the event was not accepted.
  virtual std::optional<std::string> CaptureEvent(Event event) = 0;
};

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
};

// The client that posts events to "<scheme>://<host>[/<prefix>]/api/<project>/store/"
// with the header "X-Sentry-Auth" (the DSN's key, and its secret when it
// has one). Capturing gives the event an identifier and queues it; a thread
// of the client sends the queue in order, at most 30 events waiting (more
// are dropped), and logs a warning "sending sentry event failed" for an
// event that could not be delivered. Fails when the DSN is no valid
// "scheme://key@host/project" address with scheme http or https; no error
// repeats the DSN, which holds the key. The transport defaults to the
// network's.
Result<std::shared_ptr<Client>> NewHTTPClient(const log::Logger& logger, const ClientOptions& options,
                                              std::shared_ptr<httpclient::RoundTripper> transport = nullptr);

// Sets up error tracking: nothing for an empty dsn; otherwise makes a client
// with release "v" + version. On failure logs the warning "unable to
// initialize sentry client"; on success logs "Using sentry logging" at debug,
// makes the client the process-wide one and installs a panic handler that
// reports each crash with the tags "grpcMethod" and "panic" = "1". When the
// process exits, the process-wide client stops: the event being sent is
// cancelled and those still waiting are dropped.
void ConfigureSentry(const log::Logger& logger, std::string_view version, std::string_view dsn,
                     std::string_view environment);

// Sends event through the process-wide client: its identifier, or nothing
// when error tracking is not set up or the event was not accepted. Here and
// in the crash reports, credentials in URLs of the event's texts become
// "[FILTERED]" first.
std::optional<std::string> CaptureEvent(Event event);

// Reports err as an exception event through the process-wide client: the
// event's identifier, or nothing when error tracking is not set up or the
// event was not accepted.
std::optional<std::string> CaptureException(const Error& err, std::map<std::string, std::string> tags = {});

}  // namespace ostrel::sentry

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_SENTRY_SENTRY_H_
