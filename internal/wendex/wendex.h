// The client of the platform's internal API ("/api/v1/internal/..."), over
// the transport of `client` (client/transport.h): whether a push is
// allowed (`Allowed`), the reference counter of a pushed repository
// (`PreReceive` raises it, `PostReceive` lowers it and reports the push),
// the connectivity check (`Check`) and the members of object pools
// (`ObjectPoolMembers`). Requests carry the remote IP of the incoming RPC
// ("remote_ip" in its metadata) as X-Forwarded-For.
//
// Thread safety: an HTTPClient is shared by every caller; it keeps no state
// between calls but its latency histogram.
#ifndef OSTREL_INTERNAL_WENDEX_WENDEX_H_
#define OSTREL_INTERNAL_WENDEX_WENDEX_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/wendex/client/transport.h"

namespace ostrel::wendex {

// What "/check" answers: the platform's version, revision and API version,
// and whether its Redis is reachable.
struct CheckInfo {
  std::string Version;     // "wendex_version"
  std::string Revision;    // "wendex_revision"
  std::string APIVersion;  // "api_version"
  bool RedisReachable = false;  // "redis"
};

// The CheckInfo in the JSON of a "/check" answer: an object (or null) whose
// other keys are ignored.
Result<CheckInfo> DecodeCheckInfo(std::string_view body);

// What the pre-receive hook knows of a push, for "/allowed".
struct AllowedParams {
  std::string RepoPath;      // the repository's directory
  std::string RelativePath;  // its path relative to the storage
  std::string GitObjectDirectory;  // the quarantine, relative to the repository
  std::vector<std::string> GitAlternateObjectDirectories;  // relative to the repository
  std::string WXRepository;  // the platform's identifier of the repository
  std::string WXID;          // the pushing user: "key-<n>", "user-<n>" or "username-<name>"
  std::string WXProtocol;    // the protocol of the push
  std::string Changes;       // "<old> <new> <ref>" lines
  std::vector<std::string> PushOptions;
  std::string ClientContext;  // bytes handed through from the pushing client
};

// One message of "/post_receive" for the pushing user.
struct PostReceiveMessage {
  std::string Message;  // "message"
  std::string Type;     // "type": "basic" or "alert"
};

// A repository that uses an object pool.
struct ObjectPoolMember {
  std::string RelativePath;  // "relative_path"
  bool Public = false;       // "public"
  bool IsUpstream = false;   // "is_upstream"
};

// Pool disk path -> its members.
using ObjectPoolMembersMap = std::map<std::string, std::vector<ObjectPoolMember>>;

// The decoders of the answers, each reading one JSON value (what follows it
// is ignored) into its record: keys not listed are ignored, absent or null
// keys leave their default, a value of another type fails.
struct AllowedResponse {
  bool Status = false;  // "status"
  std::string Message;  // "message"
};
Result<AllowedResponse> DecodeAllowedResponse(std::string_view body);
// "reference_counter_increased".
Result<bool> DecodePreReceiveResponse(std::string_view body);
struct PostReceiveResponse {
  bool ReferenceCounterDecreased = false;  // "reference_counter_decreased"
  std::vector<PostReceiveMessage> Messages;  // "messages"
};
Result<PostReceiveResponse> DecodePostReceiveResponse(std::string_view body);
// An object of pool disk paths to arrays of members; null is no map.
Result<std::optional<ObjectPoolMembersMap>> DecodeObjectPoolMembers(std::string_view body);

// The keys "username", "key_id" and "user_id" of an "/allowed" request for
// a wx_id: "username-<anything>", "key-<digits>" or "user-<digits>"; fails
// with "wx_id=%q is invalid".
struct UserKeys {
  std::string username;
  std::string key_id;
  std::string user_id;
};
Result<UserKeys> ParseWXID(std::string_view wx_id);

// The JSON bodies of "/allowed" (keys with empty values left out; fails
// like ParseWXID) and "/post_receive".
Result<Value> AllowedRequestBody(const AllowedParams& params);
Value PostReceiveRequestBody(std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
                             std::string_view client_context, const std::vector<std::string>& push_options);

// The query of "/ostrel/object_pool_members" in form encoding.
std::string ObjectPoolMembersQuery(const std::vector<std::string>& disk_paths, std::string_view storage,
                                   bool upstream_only);

// The internal API.
class Client {
 public:
  virtual ~Client() = default;
  // POST "/allowed": whether the push may go ahead, and the platform's
  // message. A refusal is no error.
  virtual Result<std::pair<bool, std::string>> Allowed(const Context& ctx, const AllowedParams& params) const = 0;
  // GET "/check": the platform's CheckInfo on status 200.
  virtual Result<CheckInfo> Check(const Context& ctx) const = 0;
  // GET "/ostrel/object_pool_members": the members of the pools at the disk
  // paths of the storage; no map when the platform answers null.
  virtual Result<std::optional<ObjectPoolMembersMap>> ObjectPoolMembers(const Context& ctx,
                                                                        const std::vector<std::string>& disk_paths,
                                                                        std::string_view storage,
                                                                        bool upstream_only) const = 0;
  // POST "/post_receive": reports the push; whether the reference counter
  // was lowered, and the messages for the pushing user.
  virtual Result<std::pair<bool, std::vector<PostReceiveMessage>>> PostReceive(
      const Context& ctx, std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
      std::string_view client_context, const std::vector<std::string>& push_options) const = 0;
  // POST "/pre_receive": whether the reference counter was raised.
  virtual Result<bool> PreReceive(const Context& ctx, std::string_view wx_repository) const = 0;
};

// The client over HTTP; a metrics collector of
// "ostrel_wendex_api_latency_seconds" by endpoint.
class HTTPClient final : public Client, public ::prometheus::Collectable {
 public:
  HTTPClient(std::unique_ptr<client::WendexNetClient> net, const std::vector<double>& latencyBuckets,
             log::Logger logger);

  // Fails with "setting wx_id: %w" before any request, with the transport's
  // error unchanged, "wendex api is not accessible: %d" for a status other
  // than 200 or 300, "/allowed endpoint respond with unsupported content
  // type: %w" (unparsable) or "...: %s" (not JSON), or "decoding response
  // from /allowed endpoint: %w".
  Result<std::pair<bool, std::string>> Allowed(const Context& ctx, const AllowedParams& params) const override;
  // Fails with "HTTP GET to Wendex endpoint /check failed: %w", "Check HTTP
  // request failed with status: %d" or "failed to decode response from
  // /check endpoint: %w".
  Result<CheckInfo> Check(const Context& ctx) const override;
  // Fails with "get: %w", "get: %d" or "decode response body: %w"; records
  // no latency.
  Result<std::optional<ObjectPoolMembersMap>> ObjectPoolMembers(const Context& ctx,
                                                                const std::vector<std::string>& disk_paths,
                                                                std::string_view storage,
                                                                bool upstream_only) const override;
  // Fails with "http post to wendex api /post_receive endpoint: %w",
  // "post-receive call failed with status: %d", "/post_receive endpoint
  // respond with invalid content type: %w" or "... unsupported content
  // type: %s", or "decoding response from /post_receive endpoint: %w".
  Result<std::pair<bool, std::vector<PostReceiveMessage>>> PostReceive(
      const Context& ctx, std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
      std::string_view client_context, const std::vector<std::string>& push_options) const override;
  // Fails with "http post to wendex api /pre_receive endpoint: %w",
  // "pre-receive call failed with status: %d", "/pre_receive endpoint
  // respond with unsupported content type: %w" or "...: %s", or "decoding
  // response from /pre_receive endpoint: %w".
  Result<bool> PreReceive(const Context& ctx, std::string_view wx_repository) const override;

  // A GET of path with the body of a 200 answer streamed to body (see
  // WendexNetClient::GetStream); records no latency.
  Result<httpclient::Response> GetStream(const Context& ctx, std::string_view path,
                                         const httpclient::BodyFunc& body) const {
    return net_->GetStream(ctx, path, body);
  }

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  std::unique_ptr<client::WendexNetClient> net_;
  std::vector<double> latencyBuckets_;
  // Observes the time from its construction to its end under the endpoint.
  class observation;

  std::unique_ptr<::prometheus::Family<::prometheus::Histogram>> latencyMetric_;
  log::Logger logger_;
};

// The client for servers whose Git hooks are bypassed (tests): it makes no
// call and allows everything: Allowed answers allowed with no message,
// PreReceive and PostReceive true (with no messages), ObjectPoolMembers no
// map; Check fails with "stub client does not connect to internal API".
class stubClient final : public Client {
 public:
  Result<std::pair<bool, std::string>> Allowed(const Context& ctx, const AllowedParams& params) const override;
  Result<CheckInfo> Check(const Context& ctx) const override;
  Result<std::optional<ObjectPoolMembersMap>> ObjectPoolMembers(const Context& ctx,
                                                                const std::vector<std::string>& disk_paths,
                                                                std::string_view storage,
                                                                bool upstream_only) const override;
  Result<std::pair<bool, std::vector<PostReceiveMessage>>> PostReceive(
      const Context& ctx, std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
      std::string_view client_context, const std::vector<std::string>& push_options) const override;
  Result<bool> PreReceive(const Context& ctx, std::string_view wx_repository) const override;
};

// The client for the platform section of the configuration (address,
// secret or secret file, HTTP settings), presenting the server's TLS
// certificate when one is configured, with latency buckets from the
// prometheus section. Fails with the percent decoder's error, "getting
// certificate: %w", "building new HTTP client for Wendex API: %w" or
// "reading secret file: %w".
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const log::Logger& logger, const config::Wendex& wendexCfg,
                                                  const config::TLS& tlsCfg,
                                                  const ::ostrel::prometheus::Config& promCfg);

}  // namespace ostrel::wendex

#endif  // OSTREL_INTERNAL_WENDEX_WENDEX_H_
