// S3 over HTTP(S) with version-4 signatures: objects are written with one
// PUT, or as a multipart upload once they outgrow one part (so a writer
// holds at most one part in memory and Abort can drop an upload under
// way); downloads are handed out as presigned GET URLs.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "internal/base/format.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {
namespace {

constexpr size_t kPartSize = 8 << 20;

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// Percent-encoding of every byte but the unreserved ones (and "/" when
// keepSlash), as the signature's canonical forms want it.
std::string uriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

using Query = std::map<std::string, std::string>;

std::string canonicalQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) out += (out.empty() ? "" : "&") + uriEncode(k, false) + "=" + uriEncode(v, false);
  return out;
}

std::string firstValue(const url::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

std::string signature(const V4Credentials& creds, const std::string& amzDate, const std::string& canonical) {
  const std::string day = amzDate.substr(0, 8);
  const std::string scope = day + "/" + creds.region + "/s3/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);
  std::string key = hmacSHA256("AWS4" + creds.secretKey, day);
  key = hmacSHA256(key, creds.region);
  key = hmacSHA256(key, "s3");
  key = hmacSHA256(key, "aws4_request");
  return hexOf(hmacSHA256(key, toSign));
}

struct s3Config {
  std::string bucket, region, scheme, host;
  bool pathStyle = false;
  std::string accessKey, secretKey, sessionToken;
};

httpclient::TransportOptions transportOptions() {
  httpclient::TransportOptions opts;
  opts.http1_only = true;
  return opts;
}

class s3Bucket final : public Bucket, public std::enable_shared_from_this<s3Bucket> {
 public:
  explicit s3Bucket(s3Config cfg)
      : cfg_(std::move(cfg)), transport_(httpclient::NewTransport(transportOptions())) {}

  // One signed exchange about key.
  Result<httpclient::Response> send(const Context& ctx, const std::string& method, const std::string& key,
                                    const Query& query, std::map<std::string, std::string> headers,
                                    std::string body) const {
    const std::string path = objectPath(key);
    headers["host"] = hostFor();
    headers["x-amz-date"] = amzNow();
    headers["x-amz-content-sha256"] = sha256Hex(body);
    if (!cfg_.sessionToken.empty()) headers["x-amz-security-token"] = cfg_.sessionToken;
    const std::string query_text = canonicalQuery(query);

    httpclient::Request req;
    req.ctx = ctx;
    req.method = method;
    req.url = cfg_.scheme + "://" + hostFor() + path + (query_text.empty() ? "" : "?" + query_text);
    req.header.Set("Authorization", V4Authorization(credentials(), method, path, query_text, headers,
                                                    headers["x-amz-content-sha256"], headers["x-amz-date"]));
    for (const auto& [name, value] : headers) {
      if (name != "host") req.header.Set(name, value);
    }
    req.body = std::move(body);
    Result<httpclient::Response> resp = transport_->RoundTrip(req);
    if (!resp) return std::unexpected(Errorf("s3: %s %q: %w", method, key, resp.error()));
    return resp;
  }

  // A failed answer as an error naming the operation and S3's code.
  static Error failure(const std::string& method, const std::string& key, const httpclient::Response& resp) {
    std::string code = XMLValue(resp.body, "Code");
    return Errorf("s3: %s %q: %s%s", method, key, resp.status, code.empty() ? "" : ": " + code);
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions& opts) override;

  Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) override {
    Result<httpclient::Response> resp = send(ctx, "GET", key, {}, {}, "");
    if (!resp) return std::unexpected(resp.error());
    if (resp->status_code == 404) return std::unexpected(ErrNotFound);
    if (resp->status_code != 200) return std::unexpected(failure("GET", key, *resp));
    class reader final : public ReadCloser {
     public:
      explicit reader(std::string data) : r_(std::move(data)) {}
      Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
      Error Close() override { return Error(); }

     private:
      StringReader r_;
    };
    return std::make_unique<reader>(std::move(resp->body));
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    Result<httpclient::Response> resp = send(ctx, "HEAD", key, {}, {}, "");
    if (!resp) return std::unexpected(resp.error());
    if (resp->status_code == 200) return true;
    if (resp->status_code == 404) return false;
    return std::unexpected(failure("HEAD", key, *resp));
  }

  Result<std::string> SignedURL(const Context&, const std::string& key, Duration expiry) override {
    if (cfg_.accessKey.empty() || cfg_.secretKey.empty()) {
      return std::unexpected(NewError("no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
    }
    return V4PresignedURL(credentials(), cfg_.scheme, hostFor(), objectPath(key), amzNow(),
                          expiry.Nanoseconds() / kSecond.Nanoseconds());
  }

 private:
  std::string hostFor() const { return cfg_.pathStyle ? cfg_.host : cfg_.bucket + "." + cfg_.host; }
  std::string objectPath(const std::string& key) const {
    return (cfg_.pathStyle ? "/" + uriEncode(cfg_.bucket, false) : std::string()) + "/" + uriEncode(key, true);
  }
  V4Credentials credentials() const { return {cfg_.accessKey, cfg_.secretKey, cfg_.region, cfg_.sessionToken}; }
  static std::string amzNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
    return date;
  }

  const s3Config cfg_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
};

class s3Writer final : public ObjectWriter {
 public:
  s3Writer(std::shared_ptr<const s3Bucket> bucket, Context ctx, std::string key, WriterOptions opts)
      : bucket_(std::move(bucket)), ctx_(std::move(ctx)), key_(std::move(key)), opts_(std::move(opts)) {}
  ~s3Writer() override { (void)Abort(); }

  Error Write(std::string_view data) override {
    if (done_) return NewError("write on a finished object writer");
    buf_.append(data);
    while (buf_.size() >= kPartSize) {
      if (Error err = uploadPart(buf_.substr(0, kPartSize))) return err;
      buf_.erase(0, kPartSize);
    }
    return Error();
  }

  Error Close() override {
    if (done_) return NewError("object writer already finished");
    done_ = true;
    if (uploadID_.empty()) {
      Result<httpclient::Response> resp = bucket_->send(ctx_, "PUT", key_, {}, headers(), std::move(buf_));
      if (!resp) return resp.error();
      if (resp->status_code != 200) return s3Bucket::failure("PUT", key_, *resp);
      return Error();
    }
    if (!buf_.empty()) {
      if (Error err = uploadPart(std::exchange(buf_, std::string()))) {
        (void)abortUpload();
        return err;
      }
    }
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags_.size(); ++i) {
      body += Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1, etags_[i]);
    }
    body += "</CompleteMultipartUpload>";
    Result<httpclient::Response> resp =
        bucket_->send(ctx_, "POST", key_, {{"uploadId", uploadID_}}, {{"content-type", "application/xml"}}, body);
    if (!resp || resp->status_code != 200 || resp->body.find("<Error>") != std::string::npos) {
      Error err = resp ? s3Bucket::failure("POST", key_, *resp) : resp.error();
      (void)abortUpload();
      return err;
    }
    return Error();
  }

  Error Abort() override {
    if (done_) return Error();
    done_ = true;
    buf_.clear();
    return abortUpload();
  }

 private:
  std::map<std::string, std::string> headers() const {
    std::map<std::string, std::string> h;
    if (!opts_.CacheControl.empty()) h["cache-control"] = opts_.CacheControl;
    if (!opts_.ContentType.empty()) h["content-type"] = opts_.ContentType;
    return h;
  }

  Error uploadPart(std::string part) {
    if (uploadID_.empty()) {
      Result<httpclient::Response> resp = bucket_->send(ctx_, "POST", key_, {{"uploads", ""}}, headers(), "");
      if (!resp) return resp.error();
      if (resp->status_code != 200) return s3Bucket::failure("POST", key_, *resp);
      uploadID_ = XMLValue(resp->body, "UploadId");
      if (uploadID_.empty()) return Errorf("s3: POST %q: no upload ID in the answer", key_);
    }
    Result<httpclient::Response> resp =
        bucket_->send(ctx_, "PUT", key_, {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", uploadID_}},
                      {}, std::move(part));
    if (!resp) return resp.error();
    if (resp->status_code != 200) return s3Bucket::failure("PUT", key_, *resp);
    etags_.push_back(resp->header.Get("ETag"));
    return Error();
  }

  Error abortUpload() {
    if (uploadID_.empty()) return Error();
    Result<httpclient::Response> resp =
        bucket_->send(ctx_, "DELETE", key_, {{"uploadId", std::exchange(uploadID_, "")}}, {}, "");
    if (!resp) return resp.error();
    if (resp->status_code != 204 && resp->status_code != 200) return s3Bucket::failure("DELETE", key_, *resp);
    return Error();
  }

  std::shared_ptr<const s3Bucket> bucket_;
  Context ctx_;
  std::string key_;
  WriterOptions opts_;
  std::string buf_;
  std::string uploadID_;
  std::vector<std::string> etags_;
  bool done_ = false;
};

Result<std::unique_ptr<ObjectWriter>> s3Bucket::NewWriter(const Context& ctx, const std::string& key,
                                                          const WriterOptions& opts) {
  if (key.empty()) return std::unexpected(NewError("s3: empty object key"));
  return std::make_unique<s3Writer>(shared_from_this(), ctx, key, opts);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string XMLValue(const std::string& body, const std::string& tag) {
  const size_t start = body.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  const size_t from = start + tag.size() + 2;
  const size_t end = body.find("</" + tag + ">", from);
  return end == std::string::npos ? "" : body.substr(from, end - from);
}

std::string V4Authorization(const V4Credentials& creds, const std::string& method, const std::string& path,
                            const std::string& canonicalQuery, const std::map<std::string, std::string>& headers,
                            const std::string& payloadHash, const std::string& amzDate) {
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  const std::string canonical =
      method + "\n" + path + "\n" + canonicalQuery + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + payloadHash;
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKey + "/" + amzDate.substr(0, 8) + "/" + creds.region +
         "/s3/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + signature(creds, amzDate, canonical);
}

std::string V4PresignedURL(const V4Credentials& creds, const std::string& scheme, const std::string& host,
                           const std::string& path, const std::string& amzDate, int64_t expirySeconds) {
  Query query{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", creds.accessKey + "/" + amzDate.substr(0, 8) + "/" + creds.region + "/s3/aws4_request"},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Expires", std::to_string(expirySeconds)},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (!creds.sessionToken.empty()) query["X-Amz-Security-Token"] = creds.sessionToken;
  const std::string query_text = canonicalQuery(query);
  const std::string canonical = "GET\n" + path + "\n" + query_text + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  return scheme + "://" + host + path + "?" + query_text + "&X-Amz-Signature=" + signature(creds, amzDate, canonical);
}

Result<std::shared_ptr<Bucket>> OpenS3Bucket(const url::URL& u) {
  const url::Values q = url::ParseQuery(u.raw_query);
  s3Config cfg;
  cfg.bucket = u.host;
  if (cfg.bucket.empty()) return std::unexpected(NewError("s3 bucket: no bucket name"));
  cfg.region = firstValue(q, "region");
  if (cfg.region.empty()) cfg.region = env("AWS_REGION");
  if (cfg.region.empty()) cfg.region = "us-east-1";
  cfg.pathStyle = firstValue(q, "use_path_style") == "true" || firstValue(q, "s3ForcePathStyle") == "true";
  if (const std::string endpoint = firstValue(q, "endpoint"); !endpoint.empty()) {
    Result<url::URL> e = url::Parse(endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint);
    if (!e || e->host.empty() || (e->scheme != "http" && e->scheme != "https")) {
      return std::unexpected(Errorf("s3 bucket: invalid endpoint %q", endpoint));
    }
    cfg.scheme = e->scheme;
    cfg.host = e->host;
  } else {
    cfg.scheme = firstValue(q, "disableSSL") == "true" ? "http" : "https";
    cfg.host = "s3." + cfg.region + ".amazonaws.com";
  }
  cfg.accessKey = env("AWS_ACCESS_KEY_ID");
  cfg.secretKey = env("AWS_SECRET_ACCESS_KEY");
  cfg.sessionToken = env("AWS_SESSION_TOKEN");
  return std::make_shared<s3Bucket>(std::move(cfg));
}

}  // namespace ostrel::bucket
