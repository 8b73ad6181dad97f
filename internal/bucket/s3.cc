// S3 over HTTP(S) with version-4 signatures: objects are written with one
// PUT, or as a multipart upload once they outgrow one part (so a writer
// holds at most one part in memory and Abort can drop an upload under
// way); downloads are handed out as presigned GET URLs.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {
namespace {

// 8 MiB, used when the writer's options give no positive BufferSize.
constexpr size_t kPartSize = 8 << 20;
// The least part S3 takes (but for the last one).
constexpr size_t kMinPartSize = 5 << 20;

// Signature Version 4: the key is a chain of HMACs over day, region, service and a fixed ending,
// the same values that make up the scope. amzDate must have the form amzNow gives, whose first
// eight characters are the day.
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

// host excludes the bucket name, which hostFor adds unless pathStyle is set. An empty sessionToken
// is left out of requests and presigned URLs.
struct s3Config {
  std::string bucket, region, scheme, host;
  bool pathStyle = false;
  std::string accessKey, secretKey, sessionToken;
};

// Must be owned by a shared_ptr: writers, readers and list iterators take shared_from_this, so
// that the configuration and transport outlive their requests.
class s3Bucket final : public Bucket, public std::enable_shared_from_this<s3Bucket> {
 public:
  explicit s3Bucket(s3Config cfg)
      : cfg_(std::move(cfg)), transport_(NewStoreTransport()) {}

  // One signed exchange about key.
  // With stream, a body comes to it instead of into the response.
  Result<httpclient::Response> send(const Context& ctx, const std::string& method, const std::string& key,
                                    const Query& query, std::map<std::string, std::string> headers, std::string body,
                                    httpclient::BodyFunc stream = nullptr) const {
    // An empty key addresses the bucket itself, as List and missing need. Exists, NewReader and
    // NewWriter refuse one, since their request would otherwise act on the bucket.
    const std::string path = key.empty() ? bucketPath() : objectPath(key);
    // Header names are lower case, as the signature requires, and the map supplies the sorted
    // order. Callers' own headers get signed too, so they must follow the same rule.
    headers["host"] = hostFor();
    headers["x-amz-date"] = amzNow();
    headers["x-amz-content-sha256"] = sha256Hex(body);
    if (!cfg_.sessionToken.empty()) headers["x-amz-security-token"] = cfg_.sessionToken;
    // The same encoded text goes into the signature and the URL; any difference between the two
    // would make S3 reject the request.
    const std::string query_text = canonicalQuery(query);

    httpclient::Request req;
    req.ctx = ctx;
    req.method = method;
    req.url = cfg_.scheme + "://" + hostFor() + path + (query_text.empty() ? "" : "?" + query_text);
    req.header.Set("Authorization", V4Authorization(credentials(), method, path, query_text, headers,
                                                    headers["x-amz-content-sha256"], headers["x-amz-date"]));
    for (const auto& [name, value] : headers) {
      // Host is signed but not set here, as the URL already carries the same hostFor() value.
      if (name != "host") req.header.Set(name, value);
    }
    req.body = std::move(body);
    req.stream_body = std::move(stream);
    Result<httpclient::Response> resp = transport_->RoundTrip(req);
    // Only a failed exchange becomes an error; the status of an answer is left for the caller to
    // check.
    if (!resp) return std::unexpected(Errorf("s3: %s %q: %w", method, key, resp.error()));
    return resp;
  }

  // A key's absence as ErrNotFound, or a missing bucket as an error of its
  // own: S3 answers 404 to both.
  Error missing(const Context& ctx, const std::string& method, const std::string& key,
                const httpclient::Response& resp) const {
    std::string code = XMLValue(resp.body, "Code");
    if (code.empty()) {
      // A HEAD answer has no body: ask about the bucket.
      Result<httpclient::Response> bucket = send(ctx, "HEAD", "", {}, {}, "");
      if (!bucket) return bucket.error();
      // Any other status, 403 included, leaves the code empty, so the key is reported as absent.
      if (bucket->status_code == 404) code = "NoSuchBucket";
    }
    if (code == "NoSuchBucket") return Errorf("s3: %s %q: bucket %q does not exist", method, key, cfg_.bucket);
    return ErrNotFound;
  }

  // A failed answer as an error naming the operation and S3's code.
  static Error failure(const std::string& method, const std::string& key, const httpclient::Response& resp) {
    std::string code = XMLValue(resp.body, "Code");
    return Errorf("s3: %s %q: %s%s", method, key, resp.status, code.empty() ? "" : ": " + code);
  }

  // The first handler reports absence, the second other failures. The first holds a plain this, so
  // the bucket must outlive it.
  ObjectAnswers answers(const Context& ctx, const std::string& method, const std::string& key) const {
    return {[this, ctx, method, key](const httpclient::Response& resp) { return missing(ctx, method, key, resp); },
            [method, key](const httpclient::Response& resp) { return failure(method, key, resp); }};
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions& opts) override;

  Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) override;

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    if (key.empty()) return std::unexpected(NewError("s3: empty object key"));
    return ObjectExists(send(ctx, "HEAD", key, {}, {}, ""), answers(ctx, "HEAD", key));
  }

  // ListObjectsV2, a page of up to ListPageSize keys per request.
  std::unique_ptr<ListIterator> List(const std::string& prefix) override {
    // The token is S3's own continuation token, not the last key as in the memory bucket.
    return NewPagedIterator([self = shared_from_this(), prefix](const Context& ctx,
                                                                const std::string& token) -> Result<ListPage> {
      Query query{{"list-type", "2"}, {"max-keys", std::to_string(ListPageSize)}, {"prefix", prefix}};
      if (!token.empty()) query["continuation-token"] = token;
      Result<httpclient::Response> resp = self->send(ctx, "GET", "", query, {}, "");
      if (!resp) return std::unexpected(resp.error());
      // Only the bucket can be missing.
      if (resp->status_code == 404) {
        return std::unexpected(Errorf("s3: list %q: bucket %q does not exist", prefix, self->cfg_.bucket));
      }
      if (resp->status_code != 200) return std::unexpected(failure("GET", prefix, *resp));
      ListPage page;
      const std::string& body = resp->body;
      for (size_t at = body.find("<Contents>"); at != std::string::npos; at = body.find("<Contents>", at + 1)) {
        const size_t end = body.find("</Contents>", at);
        if (end == std::string::npos) break;
        // Fields are looked up within one entry's text, so a field missing there is not taken from
        // the next entry.
        const std::string entry = body.substr(at, end - at);
        Result<std::chrono::system_clock::time_point> modTime = ParseRFC3339(XMLValue(entry, "LastModified"));
        if (!modTime) return std::unexpected(Errorf("s3: list %q: %w", prefix, modTime.error()));
        // Keys arrive XML-escaped: "a&amp;b" is listed as "a&b".
        page.objects.push_back({XMLText(XMLValue(entry, "Key")), *modTime, false});
      }
      if (XMLValue(body, "IsTruncated") == "true") {
        page.next = XMLText(XMLValue(body, "NextContinuationToken"));
        // An empty next would look like the end of the listing and hide the remaining keys, so
        // this is an error.
        if (page.next.empty()) return std::unexpected(Errorf("s3: list %q: truncated without a continuation", prefix));
      }
      return page;
    });
  }

  Error Close() override { return Error(); }

  // Computed locally without a request, so it does not tell whether the object exists. The expiry
  // is cut to whole seconds: 90.5 seconds become 90, and less than one second becomes 0.
  Result<std::string> SignedURL(const Context&, const std::string& key, Duration expiry) override {
    if (cfg_.accessKey.empty() || cfg_.secretKey.empty()) {
      return std::unexpected(NewError("no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
    }
    return V4PresignedURL(credentials(), cfg_.scheme, hostFor(), objectPath(key), amzNow(),
                          expiry.Nanoseconds() / kSecond.Nanoseconds());
  }

 private:
  // Bucket "b" and key "k" give path "/b/k" on the configured host in path style, else path "/k"
  // on that host prefixed with "b.".
  std::string hostFor() const { return cfg_.pathStyle ? cfg_.host : cfg_.bucket + "." + cfg_.host; }
  std::string bucketPath() const { return cfg_.pathStyle ? "/" + percentEncode(cfg_.bucket, false) : "/"; }
  std::string objectPath(const std::string& key) const {
    return (cfg_.pathStyle ? "/" + percentEncode(cfg_.bucket, false) : std::string()) + "/" + percentEncode(key, true);
  }
  V4Credentials credentials() const { return {cfg_.accessKey, cfg_.secretKey, cfg_.region, cfg_.sessionToken}; }
  static std::string amzNow() { return utcText(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ"); }

  const s3Config cfg_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
};

// uploadID_ tells two modes apart: while it is empty no multipart upload is open and Close sends
// one PUT; once set, S3 keeps the parts until the upload is completed or dropped. done_ makes
// Close and Abort final.
class s3Writer final : public ObjectWriter {
 public:
  // A BufferSize of 1 MiB is raised to 5 MiB, 16 MiB is kept, and 0 selects 8 MiB.
  s3Writer(std::shared_ptr<const s3Bucket> bucket, Context ctx, std::string key, WriterOptions opts)
      : bucket_(std::move(bucket)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        opts_(std::move(opts)),
        partSize_(opts_.BufferSize > 0 ? std::max(kMinPartSize, static_cast<size_t>(opts_.BufferSize)) : kPartSize) {}
  // Dropping an unfinished writer discards its data, which may cost a DELETE request. After Close
  // or Abort this does nothing.
  ~s3Writer() override { (void)Abort(); }

  Error Write(std::string_view data) override {
    if (done_) return NewError("write on a finished object writer");
    if (Error err = ctx_.Err()) return err;
    return SendWholeParts(buf_, data, partSize_, [this](std::string part) { return uploadPart(std::move(part)); });
  }

  Error Close() override {
    if (done_) return NewError("object writer already finished");
    // An ended context must not publish the object. This comes before done_ is set, because Abort
    // does nothing afterwards.
    if (Error err = ctx_.Err()) {
      (void)Abort();
      return err;
    }
    // Set before any request, so a failed Close cannot be repeated. From here on failures must
    // call abortUpload, as Abort would return at once.
    done_ = true;
    // No upload was started, so the whole object is in buf_; an empty object is written this way
    // too.
    if (uploadID_.empty()) {
      Result<httpclient::Response> resp = bucket_->send(ctx_, "PUT", key_, {}, headers(), std::move(buf_));
      if (!resp) return resp.error();
      if (resp->status_code != 200) return s3Bucket::failure("PUT", key_, *resp);
      return Error();
    }
    // The last part may be smaller than S3's minimum, so whatever remains can go out as it is.
    if (!buf_.empty()) {
      if (Error err = uploadPart(std::exchange(buf_, std::string()))) {
        (void)abortUpload();
        return err;
      }
    }
    std::string body = "<CompleteMultipartUpload>";
    // Part numbers start at 1 and match those uploadPart used: etags_[0] belongs to part 1.
    for (size_t i = 0; i < etags_.size(); ++i) {
      body += Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1, etags_[i]);
    }
    body += "</CompleteMultipartUpload>";
    Result<httpclient::Response> resp =
        bucket_->send(ctx_, "POST", key_, {{"uploadId", uploadID_}}, {{"content-type", "application/xml"}}, body);
    // S3 can answer a completion with 200 and still report an error in the body, so the status
    // alone does not prove success.
    if (!resp || resp->status_code != 200 || resp->body.find("<Error>") != std::string::npos) {
      Error err = resp ? s3Bucket::failure("POST", key_, *resp) : resp.error();
      (void)abortUpload();
      return err;
    }
    return Error();
  }

  // Repeating it, or calling it after Close, succeeds without a request. Otherwise the result is
  // that of dropping the upload.
  Error Abort() override {
    if (done_) return Error();
    done_ = true;
    buf_.clear();
    return abortUpload();
  }

 private:
  // Goes with the single PUT or with the request that starts a multipart upload; S3 takes these
  // object properties there, not with the parts.
  std::map<std::string, std::string> headers() const {
    std::map<std::string, std::string> h;
    if (!opts_.CacheControl.empty()) h["cache-control"] = opts_.CacheControl;
    if (!opts_.ContentType.empty()) h["content-type"] = opts_.ContentType;
    return h;
  }

  // The first part opens the upload, so small objects never need one. If opening fails, uploadID_
  // stays empty and abortUpload has nothing to drop.
  Error uploadPart(std::string part) {
    if (uploadID_.empty()) {
      Result<httpclient::Response> resp = bucket_->send(ctx_, "POST", key_, {{"uploads", ""}}, headers(), "");
      if (!resp) return resp.error();
      if (resp->status_code != 200) return s3Bucket::failure("POST", key_, *resp);
      uploadID_ = XMLValue(resp->body, "UploadId");
      if (uploadID_.empty()) return Errorf("s3: POST %q: no upload ID in the answer", key_);
    }
    // With two tags stored, the next part is number 3. A failed part stores no tag, so numbering
    // has no gaps.
    Result<httpclient::Response> resp =
        bucket_->send(ctx_, "PUT", key_, {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", uploadID_}},
                      {}, std::move(part));
    if (!resp) return resp.error();
    if (resp->status_code != 200) return s3Bucket::failure("PUT", key_, *resp);
    // The completion request must return each part's ETag as S3 gave it.
    etags_.push_back(resp->header.Get("ETag"));
    return Error();
  }

  // Ignores done_, so Close can use it after setting that flag. The ID is cleared as the request
  // is built, so a second call does nothing even if the DELETE failed.
  Error abortUpload() {
    if (uploadID_.empty()) return Error();
    // Also once the writer's context has ended: that is when uploads are
    // dropped most.
    Result<httpclient::Response> resp =
        bucket_->send(WithoutCancel(ctx_), "DELETE", key_, {{"uploadId", std::exchange(uploadID_, "")}}, {}, "");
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
  // One tag per uploaded part, in part order; its size also yields the next part number.
  std::vector<std::string> etags_;
  bool done_ = false;
  // Computed from opts_, since the constructor's parameter has been moved from by then, so it must
  // stay declared after opts_.
  const size_t partSize_;
};

// ReadObject gets a function that issues the GET with the context and body receiver it passes in.
// The function owns a reference to the bucket, so it can run after the caller has let go of it.
Result<std::unique_ptr<ReadCloser>> s3Bucket::NewReader(const Context& ctx, const std::string& key) {
  if (key.empty()) return std::unexpected(NewError("s3: empty object key"));
  return ReadObject(
      ctx,
      [self = shared_from_this(), key](const Context& c, httpclient::BodyFunc body) {
        return self->send(c, "GET", key, {}, {}, "", std::move(body));
      },
      answers(ctx, "GET", key));
}

// Sends nothing itself, so a missing bucket or refused credentials show up only in Write or Close.
Result<std::unique_ptr<ObjectWriter>> s3Bucket::NewWriter(const Context& ctx, const std::string& key,
                                                          const WriterOptions& opts) {
  if (key.empty()) return std::unexpected(NewError("s3: empty object key"));
  return std::make_unique<s3Writer>(shared_from_this(), ctx, key, opts);
}

}  // namespace

// Undoes XML escaping in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". Numeric
// references become UTF-8, and references it does not know are kept as written.
std::string XMLText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    // Without a semicolon ahead no further reference can be complete, so the rest is copied as it
    // is.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    static const std::map<std::string_view, char> named{
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    if (auto it = named.find(name); it != named.end()) {
      out += it->second;
    } else if (name.size() > 1 && name[0] == '#') {
      // "&#x41;" and "&#65;" both give "A": the digits start after "#x" in hex and after "#" in
      // decimal.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // strtoul stops at the first character it cannot use, so "12z" fails the end test. An
      // overflowing number comes back as ULONG_MAX and fails the range test.
      if (digits.empty() || *end != '\0' || cp > 0x10FFFF) {
        out += text.substr(i, semi - i + 1);
      } else if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Two bytes: 0xE9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        // Three bytes: 0x20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        // Four bytes: 0x1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += text.substr(i, semi - i + 1);
    }
    // The loop's increment then steps past the semicolon.
    i = semi;
  }
  return out;
}

// Returns the text between the first exact "<tag>" and the next "</tag>", still escaped; an
// opening tag with attributes does not match. An absent, unclosed or empty element gives "", so
// callers cannot tell these apart.
std::string XMLValue(const std::string& body, const std::string& tag) {
  const size_t start = body.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  // The 2 counts the angle brackets: "<Code>" is six characters long.
  const size_t from = start + tag.size() + 2;
  const size_t end = body.find("</" + tag + ">", from);
  return end == std::string::npos ? "" : body.substr(from, end - from);
}

// path and canonicalQuery must already be encoded as they are sent, and header names must be lower
// case. All given headers are signed, in map order, for example "host;x-amz-date".
std::string V4Authorization(const V4Credentials& creds, const std::string& method, const std::string& path,
                            const std::string& canonicalQuery, const std::map<std::string, std::string>& headers,
                            const std::string& payloadHash, const std::string& amzDate) {
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  // canonicalHeaders ends with a newline of its own, so the next one makes the blank line the
  // format requires.
  const std::string canonical =
      method + "\n" + path + "\n" + canonicalQuery + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + payloadHash;
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKey + "/" + amzDate.substr(0, 8) + "/" + creds.region +
         "/s3/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + signature(creds, amzDate, canonical);
}

// The credentials travel in the query instead of a header. Only host is signed and the payload is
// declared unsigned, so a plain GET without extra headers can use the URL.
std::string V4PresignedURL(const V4Credentials& creds, const std::string& scheme, const std::string& host,
                           const std::string& path, const std::string& amzDate, int64_t expirySeconds) {
  Query query{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", creds.accessKey + "/" + amzDate.substr(0, 8) + "/" + creds.region + "/s3/aws4_request"},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Expires", std::to_string(expirySeconds)},
      {"X-Amz-SignedHeaders", "host"},
  };
  // Added before the query is encoded, so the signature covers the token.
  if (!creds.sessionToken.empty()) query["X-Amz-Security-Token"] = creds.sessionToken;
  const std::string query_text = canonicalQuery(query);
  const std::string canonical = "GET\n" + path + "\n" + query_text + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  // The signature comes last because it is computed over the rest of the query and cannot cover
  // itself.
  return scheme + "://" + host + path + "?" + query_text + "&X-Amz-Signature=" + signature(creds, amzDate, canonical);
}

// Reads only the URL and the environment and sends no request, so a bucket that does not exist is
// noticed on first use.
Result<std::shared_ptr<Bucket>> OpenS3Bucket(const url::URL& u) {
  const url::Values q = url::ParseQuery(u.raw_query);
  s3Config cfg;
  cfg.bucket = u.host;
  if (cfg.bucket.empty()) return std::unexpected(NewError("s3 bucket: no bucket name"));
  // The URL's region wins over AWS_REGION, and us-east-1 is the last resort. The value enters both
  // the signature scope and the default host.
  cfg.region = firstValue(q, "region");
  if (cfg.region.empty()) cfg.region = envValue("AWS_REGION");
  if (cfg.region.empty()) cfg.region = "us-east-1";
  cfg.pathStyle = firstValue(q, "use_path_style") == "true" || firstValue(q, "s3ForcePathStyle") == "true";
  // An endpoint without a scheme gets https. Only its scheme and host are kept, and disableSSL has
  // no effect beside it.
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
  // Missing credentials are not an error here; SignedURL checks for them when called.
  cfg.accessKey = envValue("AWS_ACCESS_KEY_ID");
  cfg.secretKey = envValue("AWS_SECRET_ACCESS_KEY");
  cfg.sessionToken = envValue("AWS_SESSION_TOKEN");
  return std::make_shared<s3Bucket>(std::move(cfg));
}

}  // namespace ostrel::bucket
