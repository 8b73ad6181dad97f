#include "internal/ostrel/config/sentry/sentry.h"

#include <mutex>

#include "corvik/url/url.h"
#include "internal/base/value.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/helper/text/text.h"
#include "internal/log/hooks.h"

namespace ostrel::sentry {

namespace {

// The process-wide client: none until error tracking is set up.
struct Hub {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

Hub& GlobalHub() {
  static auto* hub = new Hub;
  return *hub;
}

void BindClient(std::shared_ptr<Client> client) {
  Hub& hub = GlobalHub();
  std::lock_guard lock(hub.mu);
  hub.client = std::move(client);
}

std::shared_ptr<Client> CurrentClient() {
  Hub& hub = GlobalHub();
  std::lock_guard lock(hub.mu);
  return hub.client;
}

// The errors name what is wrong and never repeat the DSN: it holds the key.
Error CheckDSN(std::string_view dsn) {
  auto u = url::Parse(dsn);
  if (!u) return NewError("invalid DSN: invalid url");
  if (u->scheme != "http" && u->scheme != "https") return NewError("invalid DSN: invalid scheme");
  if (u->user.empty()) return NewError("invalid DSN: empty username");
  if (u->Hostname().empty()) return NewError("invalid DSN: empty host");
  const std::string_view path = u->path;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return NewError("invalid DSN: empty project id");
  return Error();
}

// The event without credentials in the URLs of its texts: they never leave
// the process.
Event Sanitized(Event event) {
  event.message = log::SanitizeURLs(event.message);
  for (Exception& e : event.exception) e.value = log::SanitizeURLs(e.value);
  return event;
}

Exception ExceptionOf(const Error& err) { return Exception{err.node()->TypeName(), err.Message(), ""}; }

class LogClient final : public Client {
 public:
  LogClient(log::Logger logger, ClientOptions options) : logger_(std::move(logger)), options_(std::move(options)) {}

  std::optional<std::string> CaptureEvent(Event event) override {
    auto id = text::RandomHex(16);
    if (!id) return std::nullopt;
    Value::Record tags;
    for (const auto& [k, v] : event.tags) tags.emplace_back(k, v);
    log::Fields fields{{"sentry_id", *id},
                       {"environment", options_.environment},
                       {"release", options_.release},
                       {"error", event.message},
                       {"tags", Value(std::move(tags))}};
    if (!event.exception.empty()) fields["exception_type"] = event.exception.front().type;
    logger_.WithFields(fields).Error("sentry event");
    return *id;
  }

 private:
  log::Logger logger_;
  ClientOptions options_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewLogClient(const log::Logger& logger, const ClientOptions& options) {
  if (Error err = CheckDSN(options.dsn)) return std::unexpected(err);
  return std::make_shared<LogClient>(logger, options);
}

void ConfigureSentry(const log::Logger& logger, std::string_view version, std::string_view dsn,
                     std::string_view environment) {
  if (dsn.empty()) return;
  auto client = NewLogClient(
      logger, ClientOptions{std::string(dsn), std::string(environment), "v" + std::string(version)});
  if (!client) {
    logger.WithError(client.error()).Warn("unable to initialize sentry client");
    return;
  }
  logger.Debug("Using sentry logging");
  BindClient(*client);
  panichandler::InstallPanicHandler(
      [client = *client](std::string_view method, std::exception_ptr value) {
        Error err = panichandler::PanicError(value);
        if (!err) err = NewError(panichandler::PanicText(value));
        Event event;
        event.message = err.Message();
        event.tags = {{"grpcMethod", std::string(method)}, {"panic", "1"}};
        event.exception = {ExceptionOf(err)};
        client->CaptureEvent(Sanitized(std::move(event)));
      });
}

std::optional<std::string> CaptureEvent(Event event) {
  std::shared_ptr<Client> client = CurrentClient();
  if (!client) return std::nullopt;
  return client->CaptureEvent(Sanitized(std::move(event)));
}

std::optional<std::string> CaptureException(const Error& err, std::map<std::string, std::string> tags) {
  if (!err) return std::nullopt;
  Event event;
  event.message = err.Message();
  event.tags = std::move(tags);
  event.exception = {ExceptionOf(err)};
  return CaptureEvent(std::move(event));
}

}  // namespace ostrel::sentry
