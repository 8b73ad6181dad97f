#include "internal/ostrel/config/sentry/sentry.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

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

void AbandonBoundClient();

void BindClient(std::shared_ptr<Client> client) {
  Hub& hub = GlobalHub();
  std::lock_guard lock(hub.mu);
  // The sender must not run on while the process's static objects are torn
  // down at exit (it uses some of them); the objects made before this
  // point outlive the handler.
  static const bool stop_at_exit = std::atexit(AbandonBoundClient) == 0;
  (void)stop_at_exit;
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

// Where events go, from the DSN (checked).
struct Endpoint {
  std::string store_url;
  std::string key;
  std::string secret;
};

Endpoint EndpointOf(std::string_view dsn) {
  const url::URL u = *url::Parse(dsn);
  const size_t slash = u.path.rfind('/');
  const std::string prefix = u.path.substr(0, slash);
  const std::string project = u.path.substr(slash + 1);
  return Endpoint{u.scheme + "://" + u.host + prefix + "/api/" + project + "/store/", u.user, u.password};
}

// "2006-01-02T15:04:05.000000Z"
std::string Timestamp(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
  return buf;
}

std::string HostName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

class httpClient final : public Client {
 public:
  httpClient(log::Logger logger, ClientOptions options, std::shared_ptr<httpclient::RoundTripper> transport)
      : logger_(std::move(logger)),
        options_(std::move(options)),
        endpoint_(EndpointOf(options_.dsn)),
        transport_(std::move(transport)),
        server_name_(HostName()),
        sender_([this] { Send(); }) {}

  ~httpClient() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (sender_.joinable()) sender_.join();
  }

  // Stops the sender at once: the event being sent is cancelled and those
  // waiting are dropped. For the process's exit, when nothing may run on
  // beside the teardown of its static objects.
  void Abandon() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      abandoned_ = true;
      queue_.clear();
    }
    sending_.second();
    cv_.notify_all();
    if (sender_.joinable()) sender_.join();
  }

  std::optional<std::string> CaptureEvent(Event event) override {
    auto id = text::RandomHex(16);
    if (!id) return std::nullopt;
    std::string body = Encode(*id, event);
    {
      std::lock_guard lock(mu_);
      if (abandoned_) return std::nullopt;  // the process is exiting
      if (stopping_ || queue_.size() >= kMaxQueue) {
        logger_.WithField("sentry_id", *id).Warn("sentry event dropped: too many events waiting");
        return std::nullopt;
      }
      queue_.push_back(std::move(body));
    }
    cv_.notify_all();
    return *id;
  }

 private:
  static constexpr size_t kMaxQueue = 30;
  static constexpr Duration kSendTimeout = 30 * kSecond;

  std::string Encode(const std::string& id, const Event& event) const {
    nlohmann::json values = nlohmann::json::array();
    for (const Exception& e : event.exception) {
      nlohmann::json v = {{"type", e.type}, {"value", e.value}};
      if (!e.module.empty()) v["module"] = e.module;
      values.push_back(v);
    }
    nlohmann::json j = {
        {"event_id", id},
        {"timestamp", Timestamp(std::chrono::system_clock::now())},
        {"platform", "other"},
        {"level", "error"},
        {"message", {{"formatted", event.message}}},
        {"tags", event.tags},
        {"sdk", {{"name", "ostrel"}, {"version", options_.release}}},
    };
    if (!values.empty()) j["exception"] = {{"values", values}};
    if (!options_.environment.empty()) j["environment"] = options_.environment;
    if (!options_.release.empty()) j["release"] = options_.release;
    if (!server_name_.empty()) j["server_name"] = server_name_;
    if (!event.culprit.empty()) j["culprit"] = event.culprit;
    if (!event.fingerprint.empty()) j["fingerprint"] = event.fingerprint;
    if (!event.transaction.empty()) j["transaction"] = event.transaction;
    // Event text (errors, tags) may hold bytes that are not UTF-8; they
    // leave as U+FFFD instead of failing the capture.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void Send() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string body = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Error err;
      // Nothing thrown on the sending thread may end the process.
      try {
        err = Post(std::move(body));
      } catch (const std::exception& e) {
        err = Errorf("sending sentry event: %s", e.what());
      } catch (...) {
        err = NewError("sending sentry event: unknown exception");
      }
      lock.lock();
      if (err && !abandoned_) {
        lock.unlock();
        logger_.WithError(err).Warn("sending sentry event failed");
        lock.lock();
      }
    }
  }

  Error Post(std::string body) const {
    auto [ctx, cancel] = WithTimeout(sending_.first, kSendTimeout);
    httpclient::Request req;
    req.ctx = ctx;
    req.method = "POST";
    req.url = endpoint_.store_url;
    std::string auth = "Sentry sentry_version=7, sentry_client=ostrel/" + options_.release +
                       ", sentry_timestamp=" + std::to_string(std::time(nullptr)) + ", sentry_key=" + endpoint_.key;
    if (!endpoint_.secret.empty()) auth += ", sentry_secret=" + endpoint_.secret;
    req.header.Set("X-Sentry-Auth", auth);
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto resp = transport_->RoundTrip(req);
    cancel();
    if (!resp) return resp.error();
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Errorf("%s: HTTP status %d", endpoint_.store_url, resp->status_code);
    }
    return Error();
  }

  const log::Logger logger_;
  const ClientOptions options_;
  const Endpoint endpoint_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
  const std::string server_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool abandoned_ = false;
  const std::pair<Context, CancelFunc> sending_ = WithCancel(Context());  // ends when abandoned
  std::thread sender_;  // last: starts after the rest
};

void AbandonBoundClient() {
  std::shared_ptr<Client> client;
  {
    Hub& hub = GlobalHub();
    std::lock_guard lock(hub.mu);
    client = std::move(hub.client);
  }
  if (auto* http = dynamic_cast<httpClient*>(client.get())) http->Abandon();
}

}  // namespace

Result<std::shared_ptr<Client>> NewHTTPClient(const log::Logger& logger, const ClientOptions& options,
                                              std::shared_ptr<httpclient::RoundTripper> transport) {
  if (Error err = CheckDSN(options.dsn)) return std::unexpected(err);
  if (!transport) transport = httpclient::NewTransport();
  return std::make_shared<httpClient>(logger, options, std::move(transport));
}

void ConfigureSentry(const log::Logger& logger, std::string_view version, std::string_view dsn,
                     std::string_view environment) {
  if (dsn.empty()) return;
  auto client = NewHTTPClient(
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
