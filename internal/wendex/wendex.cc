#include "internal/wendex/wendex.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/version/version.h"

namespace ostrel::wendex {
namespace {

// The metrics library's default buckets, for a configuration without any.
const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The remote IP of the incoming call, handed to the transport.
Context WithRemoteIP(const Context& ctx) {
  std::string ip = metadata::GetValue(ctx, "remote_ip");
  if (ip.empty()) return ctx;
  return WithValue(ctx, client::OriginalRemoteIPContextKey, std::move(ip));
}

// One field of a JSON answer, as a JSON decoder fills a record: absent or
// null leaves the value, another type fails.
template <typename T>
Error DecodeField(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Errorf("cannot decode %s %s into field %q", it->type_name(), it->dump(), key);
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Errorf("cannot decode %s into field %q", it->type_name(), key);
  }
  return Error();
}

}  // namespace

Result<CheckInfo> DecodeCheckInfo(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(NewError(e.what()));
  }
  CheckInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return std::unexpected(Errorf("cannot decode %s into the check result", doc.type_name()));
  for (Error err : {DecodeField(doc, "wendex_version", info.Version), DecodeField(doc, "wendex_revision", info.Revision),
                    DecodeField(doc, "api_version", info.APIVersion), DecodeField(doc, "redis", info.RedisReachable)}) {
    if (err) return std::unexpected(err);
  }
  return info;
}

HTTPClient::HTTPClient(std::unique_ptr<client::WendexNetClient> net, const std::vector<double>& latencyBuckets,
                       log::Logger logger)
    : net_(std::move(net)),
      latencyBuckets_(latencyBuckets.empty() ? kDefaultBuckets : latencyBuckets),
      latencyMetric_(std::make_unique<::prometheus::Family<::prometheus::Histogram>>(
          "ostrel_wendex_api_latency_seconds",
          "Latency between posting to Wendex's `/internal/` APIs and receiving a response", ::prometheus::Labels{})),
      logger_(logger.WithField("component", "wendex_http_client")) {}

Result<CheckInfo> HTTPClient::Check(const Context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  struct Observe {
    const HTTPClient& client;
    std::chrono::steady_clock::time_point start;
    ~Observe() {
      client.latencyMetric_->Add({{"endpoint", "check"}}, client.latencyBuckets_)
          .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  } observe{*this, start};

  auto resp = net_->Get(WithRemoteIP(ctx), "/check");
  if (!resp) return std::unexpected(Errorf("HTTP GET to Wendex endpoint /check failed: %w", resp.error()));
  if (resp->status_code != 200) {
    return std::unexpected(Errorf("Check HTTP request failed with status: %d", resp->status_code));
  }
  auto info = DecodeCheckInfo(resp->body);
  if (!info) return std::unexpected(Errorf("failed to decode response from /check endpoint: %w", info.error()));
  return info;
}

std::vector<::prometheus::MetricFamily> HTTPClient::Collect() const { return latencyMetric_->Collect(); }

Result<CheckInfo> stubClient::Check(const Context&) const {
  return std::unexpected(NewError("stub client does not connect to internal API"));
}

Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const log::Logger& logger, const config::Wendex& wendexCfg,
                                                  const config::TLS& tlsCfg,
                                                  const ::ostrel::prometheus::Config& promCfg) {
  auto address = url::PathUnescape(wendexCfg.url);
  if (!address) return std::unexpected(address.error());

  std::vector<client::HTTPClientOption> opts;
  if ((!tlsCfg.certificate_path.empty() && !tlsCfg.key_path.empty()) || !tlsCfg.key.empty()) {
    auto cert = tlsCfg.Certificate();
    if (!cert) return std::unexpected(Errorf("getting certificate: %w", cert.error()));
    opts.push_back(client::WithClientCert(std::move(*cert)));
  }

  const config::HTTPSettings& http = wendexCfg.http_settings;
  auto httpClient = client::NewHTTPClientWithOpts(*address, wendexCfg.relative_url_root, http.ca_file, http.ca_path,
                                                  http.read_timeout, std::move(opts));
  if (!httpClient) return std::unexpected(Errorf("building new HTTP client for Wendex API: %w", httpClient.error()));

  std::string secret = wendexCfg.secret;
  if (secret.empty()) {
    auto read = os::ReadFile(wendexCfg.secret_file);
    if (!read) return std::unexpected(Errorf("reading secret file: %w", read.error()));
    secret = std::move(*read);
  }

  auto net = client::NewWendexNetClient(logger, http.user, http.password, std::move(secret), std::move(*httpClient));
  if (!net) return std::unexpected(net.error());
  (*net)->SetUserAgent("ostrel/" + version::GetVersionString());

  return std::make_shared<HTTPClient>(std::move(*net), promCfg.grpc_latency_buckets, logger);
}

}  // namespace ostrel::wendex
