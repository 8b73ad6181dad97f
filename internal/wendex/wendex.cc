/*
 * Asks the platform's internal API whether a push may go ahead, reports its start and end, and
 * fetches pool members and version details. A call typically builds its body or query with a pure
 * function, passes the caller's remote IP on through the context, sends the request through the
 * transport and checks the status before decoding the JSON. The decoders share DecodeField,
 * WantObject and ParseValue and so treat null and absent fields alike. NewHTTPClient assembles the
 * real client from the configuration, while stubClient gives fixed answers without a network.
 * Calls on one client share its latency family, which observation feeds and Collect reads out.
 */
#include "internal/wendex/wendex.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "corvik/url/url.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/version/version.h"
#include "internal/wendex/mediatype.h"

namespace ostrel::wendex {
namespace {

// The metrics library's default buckets, for a configuration without any.
const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The remote IP of the incoming call, handed to the transport.
Context WithRemoteIP(const Context& ctx) {
  // Without an address the context is returned as it came, so the transport sends no
  // X-Forwarded-For header instead of an empty one.
  std::string ip = metadata::GetValue(ctx, "remote_ip");
  if (ip.empty()) return ctx;
  return WithValue(ctx, client::OriginalRemoteIPContextKey, std::move(ip));
}

// One field of a JSON answer, as a JSON decoder fills a record: absent or
// null leaves the value, another type fails.
template <typename T>
Error DecodeField(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  // out keeps whatever the caller put there, so the defaults of the record's members are the
  // values of missing fields.
  if (it == doc.end() || it->is_null()) return Error();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    // The offending value is quoted in the error, for example a number 5 under "message" gives
    // "cannot decode number 5 into field" and the key.
    return Errorf("cannot decode %s %s into field %q", it->type_name(), it->dump(), key);
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Errorf("cannot decode %s into field %q", it->type_name(), key);
  }
  return Error();
}

// The first JSON value of body; what follows it is not read.
Result<nlohmann::json> ParseValue(std::string_view body) {
  // The stream operator is used because it stops after the first value, whereas nlohmann's parse
  // function would reject trailing text. An empty body still fails.
  std::istringstream in{std::string(body)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    // The library's exception ends here as an Error, so callers of the decoders only have to
    // handle Results.
    return std::unexpected(NewError(e.what()));
  }
  return doc;
}

// Fails unless doc is an object or null (which decodes to nothing).
Error WantObject(const nlohmann::json& doc, const char* what) {
  // null is let through, so callers must test for it before they look up fields.
  if (doc.is_object() || doc.is_null()) return Error();
  return Errorf("cannot decode %s into %s", doc.type_name(), what);
}

Result<PostReceiveMessage> DecodeMessage(const nlohmann::json& doc) {
  PostReceiveMessage m;
  if (Error err = WantObject(doc, "a message")) return std::unexpected(err);
  if (doc.is_null()) return m;
  // The list decodes both fields before the loop looks at the first error. That is harmless, as a
  // failure discards m, and with several bad fields the one listed first is reported.
  for (Error err : {DecodeField(doc, "message", m.Message), DecodeField(doc, "type", m.Type)}) {
    if (err) return std::unexpected(err);
  }
  return m;
}

Result<ObjectPoolMember> DecodeMember(const nlohmann::json& doc) {
  ObjectPoolMember m;
  if (Error err = WantObject(doc, "a pool member")) return std::unexpected(err);
  if (doc.is_null()) return m;
  // Missing flags keep the defaults of ObjectPoolMember, so a member with only a path is valid.
  for (Error err : {DecodeField(doc, "relative_path", m.RelativePath), DecodeField(doc, "public", m.Public),
                    DecodeField(doc, "is_upstream", m.IsUpstream)}) {
    if (err) return std::unexpected(err);
  }
  return m;
}

// An array (or null) of records.
template <typename T>
Result<std::vector<T>> DecodeList(const nlohmann::json& doc, Result<T> (*decode)(const nlohmann::json&)) {
  std::vector<T> out;
  // null and [] both give an empty list; callers cannot tell them apart.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::unexpected(Errorf("cannot decode %s into a list", doc.type_name()));
  for (const auto& item : doc) {
    auto decoded = decode(item);
    // One bad item fails the whole list, so a caller never gets a shortened one.
    if (!decoded) return std::unexpected(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // An empty string is refused explicitly, since all_of is true for an empty range and "key-"
  // would otherwise pass as a key with no number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the Content-Type of resp names JSON: the parser's error when it
// cannot be parsed, else the parsed type when it is not JSON.
struct ContentTypeCheck {
  Error unparsable;
  std::string other_type;  // empty when the type is JSON
};
// Parameters do not matter: "application/json; charset=utf-8" passes. An empty header value lands
// in unparsable, not in other_type, because the parser refuses it.
ContentTypeCheck CheckJSONContentType(const httpclient::Response& resp) {
  auto parsed = ParseMediaType(resp.header.Get("Content-Type"));
  if (!parsed) return {parsed.error(), ""};
  if (parsed->type != "application/json") return {Error(), parsed->type};
  return {};
}

}  // namespace

// A JSON null body gives a CheckInfo with its defaults, not an error; the other decoders below
// handle null in a similar way.
Result<CheckInfo> DecodeCheckInfo(std::string_view body) {
  auto doc = ParseValue(body);
  if (!doc) return std::unexpected(doc.error());
  CheckInfo info;
  if (Error err = WantObject(*doc, "the check result")) return std::unexpected(err);
  if (doc->is_null()) return info;
  for (Error err : {DecodeField(*doc, "wendex_version", info.Version), DecodeField(*doc, "wendex_revision", info.Revision),
                    DecodeField(*doc, "api_version", info.APIVersion), DecodeField(*doc, "redis", info.RedisReachable)}) {
    if (err) return std::unexpected(err);
  }
  return info;
}

Result<AllowedResponse> DecodeAllowedResponse(std::string_view body) {
  auto doc = ParseValue(body);
  if (!doc) return std::unexpected(doc.error());
  AllowedResponse out;
  if (Error err = WantObject(*doc, "the allowed answer")) return std::unexpected(err);
  if (doc->is_null()) return out;
  // A body without "status" leaves the default of AllowedResponse in place, so that default
  // decides what such an answer means.
  for (Error err : {DecodeField(*doc, "status", out.Status), DecodeField(*doc, "message", out.Message)}) {
    if (err) return std::unexpected(err);
  }
  return out;
}

// Missing field, null field and null body all read as false: the counter counts as increased only
// when the platform says so.
Result<bool> DecodePreReceiveResponse(std::string_view body) {
  auto doc = ParseValue(body);
  if (!doc) return std::unexpected(doc.error());
  bool increased = false;
  if (Error err = WantObject(*doc, "the pre-receive answer")) return std::unexpected(err);
  if (doc->is_null()) return increased;
  if (Error err = DecodeField(*doc, "reference_counter_increased", increased)) return std::unexpected(err);
  return increased;
}

Result<PostReceiveResponse> DecodePostReceiveResponse(std::string_view body) {
  auto doc = ParseValue(body);
  if (!doc) return std::unexpected(doc.error());
  PostReceiveResponse out;
  if (Error err = WantObject(*doc, "the post-receive answer")) return std::unexpected(err);
  if (doc->is_null()) return out;
  if (Error err = DecodeField(*doc, "reference_counter_decreased", out.ReferenceCounterDecreased)) {
    return std::unexpected(err);
  }
  // Unlike the plain fields, the list is looked up here; an absent key leaves Messages empty, and
  // DecodeList covers null.
  if (auto it = doc->find("messages"); it != doc->end()) {
    auto messages = DecodeList(*it, DecodeMessage);
    if (!messages) return std::unexpected(Errorf("messages: %w", messages.error()));
    out.Messages = std::move(*messages);
  }
  return out;
}

// Keeps two cases apart: a null body gives no map at all, while {} gives an empty map. A null list
// under a path still yields an entry, with no members.
Result<std::optional<ObjectPoolMembersMap>> DecodeObjectPoolMembers(std::string_view body) {
  auto doc = ParseValue(body);
  if (!doc) return std::unexpected(doc.error());
  if (Error err = WantObject(*doc, "the pool members")) return std::unexpected(err);
  if (doc->is_null()) return std::optional<ObjectPoolMembersMap>();
  ObjectPoolMembersMap out;
  for (const auto& [path, members] : doc->items()) {
    auto decoded = DecodeList(members, DecodeMember);
    // The path is put in front of the error, so a bad member can be traced to its pool in a long
    // answer.
    if (!decoded) return std::unexpected(Errorf("%q: %w", path, decoded.error()));
    out[path] = std::move(*decoded);
  }
  return out;
}

// Fills exactly one of the three keys: "username-bob" gives username "bob", "key-12" gives key_id
// "12", "user-7" gives user_id "7". Numbers stay text, so their size has no limit here. "key-1a"
// or an unknown prefix is an error.
Result<UserKeys> ParseWXID(std::string_view wx_id) {
  UserKeys keys;
  if (wx_id.starts_with("username-")) {
    keys.username = std::string(wx_id.substr(9));
    return keys;
  }
  if (wx_id.starts_with("key-") && AllDigits(wx_id.substr(4))) {
    keys.key_id = std::string(wx_id.substr(4));
    return keys;
  }
  // "user-" cannot catch a "username-" identifier, since the fifth character differs, so the order
  // of these tests does not matter.
  if (wx_id.starts_with("user-") && AllDigits(wx_id.substr(5))) {
    keys.user_id = std::string(wx_id.substr(5));
    return keys;
  }
  return std::unexpected(Errorf("wx_id=%q is invalid", wx_id));
}

// Builds the body of /allowed. The identifier is parsed first, so an invalid one fails before
// anything is sent.
Result<Value> AllowedRequestBody(const AllowedParams& params) {
  auto keys = ParseWXID(params.WXID);
  if (!keys) return std::unexpected(keys.error());

  Value::List alternates;
  for (const std::string& dir : params.GitAlternateObjectDirectories) alternates.emplace_back(dir);
  // The two object directories travel as a JSON document inside a string field, so they are
  // encoded twice: once here and once with the body. No alternates are written as null, not as an
  // empty list.
  const std::string env = json::Marshal(Value::Record{
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE", alternates.empty() ? Value() : Value(std::move(alternates))},
      {"GIT_OBJECT_DIRECTORY_RELATIVE", params.GitObjectDirectory},
  });
  std::string project = params.RepoPath;
  // Removes each single quote, wherever it stands: "'/group/a.git'" becomes "/group/a.git".
  std::erase(project, '\'');

  Value::Record body;
  const auto text = [&](const char* key, const std::string& value) {
    // Empty values are left out altogether, which is also how the two unused keys from ParseWXID
    // disappear from the body.
    if (!value.empty()) body.emplace_back(key, value);
  };
  text("action", "git-receive-pack");
  text("wx_repository", params.WXRepository);
  text("project", project);
  text("changes", params.Changes);
  text("protocol", params.WXProtocol);
  text("relative_path", params.RelativePath);
  text("env", env);
  text("username", keys->username);
  text("key_id", keys->key_id);
  text("user_id", keys->user_id);
  if (!params.PushOptions.empty()) {
    body.emplace_back("push_options", Value::List(params.PushOptions.begin(), params.PushOptions.end()));
  }
  // Base64 lets arbitrary bytes pass through a JSON string, which can hold only Unicode text.
  if (!params.ClientContext.empty()) text("ostrel_client_context_bin", base64::Encode(params.ClientContext));
  return Value(std::move(body));
}

// In contrast to the /allowed body, the keys are always present, and an empty client context or
// option list is sent as null. The identifier goes out as given, without passing through
// ParseWXID.
Value PostReceiveRequestBody(std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
                             std::string_view client_context, const std::vector<std::string>& push_options) {
  return Value::Record{
      {"changes", changes},
      {"ostrel_client_context_bin", client_context.empty() ? Value() : Value(base64::Encode(client_context))},
      {"wx_repository", wx_repository},
      {"identifier", wx_id},
      {"push_options", push_options.empty() ? Value() : Value(Value::List(push_options.begin(), push_options.end()))},
  };
}

std::string ObjectPoolMembersQuery(const std::vector<std::string>& disk_paths, std::string_view storage,
                                   bool upstream_only) {
  url::Values values;
  // The "[]" key holds the whole list of paths. With no paths the key is left out, while storage
  // is sent even when empty.
  if (!disk_paths.empty()) values["disk_paths[]"] = disk_paths;
  values["storage"] = {std::string(storage)};
  if (upstream_only) values["upstream_only"] = {"true"};
  return url::Encode(values);
}

// Measures one call: made as the first local of a method, it records the elapsed time when the
// method returns, by whatever path. Failed calls are therefore counted too, including those that
// end before a request is sent.
class HTTPClient::observation {
 public:
  observation(const HTTPClient& client, const char* endpoint)
      : client_(client), endpoint_(endpoint), start_(std::chrono::steady_clock::now()) {}
  ~observation() {
    // Add returns the histogram that already exists for the same label, so the endpoints each keep
    // one series and the buckets take effect only when it is first created.
    client_.latencyMetric_->Add({{"endpoint", endpoint_}}, client_.latencyBuckets_)
        .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  const HTTPClient& client_;
  const char* endpoint_;
  // The steady clock is used so that a change of the system time cannot distort the latency or
  // make it negative.
  std::chrono::steady_clock::time_point start_;
};

// Takes over the transport. The metric family is created directly, without a registry, so its
// samples are reachable through Collect.
HTTPClient::HTTPClient(std::unique_ptr<client::WendexNetClient> net, const std::vector<double>& latencyBuckets,
                       log::Logger logger)
    : net_(std::move(net)),
      latencyBuckets_(latencyBuckets.empty() ? kDefaultBuckets : latencyBuckets),
      latencyMetric_(std::make_unique<::prometheus::Family<::prometheus::Histogram>>(
          "ostrel_wendex_api_latency_seconds",
          "Latency between posting to Wendex's `/internal/` APIs and receiving a response", ::prometheus::Labels{})),
      logger_(logger.WithField("component", "wendex_http_client")) {}

// Returns the platform's verdict and its message. A refusal delivered with status 200 or 300 is a
// successful Result with false; an error means that no verdict was obtained, and callers must not
// confuse the two.
Result<std::pair<bool, std::string>> HTTPClient::Allowed(const Context& ctx, const AllowedParams& params) const {
  observation observe(*this, "allowed");
  auto body = AllowedRequestBody(params);
  if (!body) return std::unexpected(Errorf("setting wx_id: %w", body.error()));
  auto resp = net_->Post(WithRemoteIP(ctx), "/allowed", *body);
  // Passed on without a prefix, unlike in the other calls, so the text of an APIError reaches the
  // caller exactly as the platform wrote it.
  if (!resp) return std::unexpected(resp.error());
  // The transport lets 200 to 399 through, so this check still has work to do: a 302 to another
  // origin, for example, arrives here as an answer and is refused.
  if (resp->status_code != 200 && resp->status_code != 300) {
    return std::unexpected(Errorf("wendex api is not accessible: %d", resp->status_code));
  }
  const ContentTypeCheck type = CheckJSONContentType(*resp);
  if (type.unparsable) {
    return std::unexpected(Errorf("/allowed endpoint respond with unsupported content type: %w", type.unparsable));
  }
  if (!type.other_type.empty()) {
    // Reached with a type that parsed but is not JSON, such as "text/html", which is then named in
    // the error.
    return std::unexpected(Errorf("/allowed endpoint respond with unsupported content type: %s", type.other_type));
  }
  auto decoded = DecodeAllowedResponse(resp->body);
  if (!decoded) return std::unexpected(Errorf("decoding response from /allowed endpoint: %w", decoded.error()));
  return std::make_pair(decoded->Status, std::move(decoded->Message));
}

// Returns whether the platform increased the repository's reference counter. Only 200 is accepted
// here, so the 300 that Allowed takes is an error.
Result<bool> HTTPClient::PreReceive(const Context& ctx, std::string_view wx_repository) const {
  observation observe(*this, "pre-receive");
  auto resp = net_->Post(WithRemoteIP(ctx), "/pre_receive", Value::Record{{"wx_repository", wx_repository}});
  if (!resp) return std::unexpected(Errorf("http post to wendex api /pre_receive endpoint: %w", resp.error()));
  if (resp->status_code != 200) {
    return std::unexpected(Errorf("pre-receive call failed with status: %d", resp->status_code));
  }
  const ContentTypeCheck type = CheckJSONContentType(*resp);
  if (type.unparsable) {
    return std::unexpected(
        Errorf("/pre_receive endpoint respond with unsupported content type: %w", type.unparsable));
  }
  if (!type.other_type.empty()) {
    return std::unexpected(Errorf("/pre_receive endpoint respond with unsupported content type: %s", type.other_type));
  }
  auto decoded = DecodePreReceiveResponse(resp->body);
  if (!decoded) return std::unexpected(Errorf("decoding response from /pre_receive endpoint: %w", decoded.error()));
  return *decoded;
}

// Returns whether the reference counter was decreased, along with the messages from the platform.
// The checks follow the same order as in PreReceive: transport, status, content type, body.
Result<std::pair<bool, std::vector<PostReceiveMessage>>> HTTPClient::PostReceive(
    const Context& ctx, std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
    std::string_view client_context, const std::vector<std::string>& push_options) const {
  observation observe(*this, "post-receive");
  auto resp = net_->Post(WithRemoteIP(ctx), "/post_receive",
                         PostReceiveRequestBody(wx_repository, wx_id, changes, client_context, push_options));
  if (!resp) return std::unexpected(Errorf("http post to wendex api /post_receive endpoint: %w", resp.error()));
  if (resp->status_code != 200) {
    return std::unexpected(Errorf("post-receive call failed with status: %d", resp->status_code));
  }
  const ContentTypeCheck type = CheckJSONContentType(*resp);
  if (type.unparsable) {
    return std::unexpected(Errorf("/post_receive endpoint respond with invalid content type: %w", type.unparsable));
  }
  if (!type.other_type.empty()) {
    return std::unexpected(
        Errorf("/post_receive endpoint respond with unsupported content type: %s", type.other_type));
  }
  auto decoded = DecodePostReceiveResponse(resp->body);
  if (!decoded) return std::unexpected(Errorf("decoding response from /post_receive endpoint: %w", decoded.error()));
  return std::make_pair(decoded->ReferenceCounterDecreased, std::move(decoded->Messages));
}

// Checks the status but not the content type, so a JSON body is accepted under any type.
Result<CheckInfo> HTTPClient::Check(const Context& ctx) const {
  observation observe(*this, "check");
  auto resp = net_->Get(WithRemoteIP(ctx), "/check");
  if (!resp) return std::unexpected(Errorf("HTTP GET to Wendex endpoint /check failed: %w", resp.error()));
  if (resp->status_code != 200) {
    return std::unexpected(Errorf("Check HTTP request failed with status: %d", resp->status_code));
  }
  auto info = DecodeCheckInfo(resp->body);
  if (!info) return std::unexpected(Errorf("failed to decode response from /check endpoint: %w", info.error()));
  return info;
}

Result<std::optional<ObjectPoolMembersMap>> HTTPClient::ObjectPoolMembers(const Context& ctx,
                                                                          const std::vector<std::string>& disk_paths,
                                                                          std::string_view storage,
                                                                          bool upstream_only) const {
  // This call creates no observation, so it does not show up in the latency metric. The query is
  // already encoded and is appended to the path as it is.
  auto resp = net_->Get(WithRemoteIP(ctx), Sprintf("/ostrel/object_pool_members?%s",
                                                   ObjectPoolMembersQuery(disk_paths, storage, upstream_only)));
  if (!resp) return std::unexpected(Errorf("get: %w", resp.error()));
  if (resp->status_code != 200) return std::unexpected(Errorf("get: %d", resp->status_code));
  auto members = DecodeObjectPoolMembers(resp->body);
  if (!members) return std::unexpected(Errorf("decode response body: %w", members.error()));
  // The optional is handed on unchanged, so the caller can still tell a null answer from an empty
  // map.
  return members;
}

std::vector<::prometheus::MetricFamily> HTTPClient::Collect() const { return latencyMetric_->Collect(); }

// The stub allows each push without looking at its parameters, and with an empty message.
Result<std::pair<bool, std::string>> stubClient::Allowed(const Context&, const AllowedParams&) const {
  return std::make_pair(true, std::string());
}

// The one stub call that fails: it has no platform whose version it could report.
Result<CheckInfo> stubClient::Check(const Context&) const {
  return std::unexpected(NewError("stub client does not connect to internal API"));
}

Result<std::optional<ObjectPoolMembersMap>> stubClient::ObjectPoolMembers(const Context&,
                                                                          const std::vector<std::string>&,
                                                                          std::string_view, bool) const {
  // Answers as a null body from the platform would: no map, rather than an empty one.
  return std::optional<ObjectPoolMembersMap>();
}

Result<std::pair<bool, std::vector<PostReceiveMessage>>> stubClient::PostReceive(
    const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
    const std::vector<std::string>&) const {
  return std::make_pair(true, std::vector<PostReceiveMessage>());
}

Result<bool> stubClient::PreReceive(const Context&, std::string_view) const { return true; }

// Assembles the client from the configuration in dependent steps: address, certificate, HTTP
// client, secret, then the signing client. The first failure ends it and no partly built client
// gets out.
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(const log::Logger& logger, const config::Wendex& wendexCfg,
                                                  const config::TLS& tlsCfg,
                                                  const ::ostrel::prometheus::Config& promCfg) {
  auto address = url::PathUnescape(wendexCfg.url);
  if (!address) return std::unexpected(address.error());

  std::vector<client::HTTPClientOption> opts;
  // A client certificate is loaded when both paths are set or when the key is given inline;
  // otherwise the connection is made without one.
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
  // A secret in the configuration wins, and the file is then not even opened, so a missing file
  // matters only without an inline secret.
  if (secret.empty()) {
    auto read = os::ReadFile(wendexCfg.secret_file);
    if (!read) return std::unexpected(Errorf("reading secret file: %w", read.error()));
    // The content is passed on as read; the transport drops a line feed at its end before signing.
    secret = std::move(*read);
  }

  // The user agent is set right after this, before the client is shared, because the transport
  // allows concurrent use only once SetUserAgent has returned.
  auto net = client::NewWendexNetClient(logger, http.user, http.password, std::move(secret), std::move(*httpClient));
  if (!net) return std::unexpected(net.error());
  (*net)->SetUserAgent("ostrel/" + version::GetVersionString());

  return std::make_shared<HTTPClient>(std::move(*net), promCfg.grpc_latency_buckets, logger);
}

}  // namespace ostrel::wendex
