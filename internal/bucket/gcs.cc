// Google Cloud Storage over its JSON API, with OAuth2 access tokens of a
// service account: objects are written as resumable uploads whose last
// chunk, sent at Close, completes the object (so Abort, or a context that
// ended, only has to drop the upload session), read as media downloads and
// handed out as V4 signed URLs (RSA-SHA256 with the account's key).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/utf8.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {
namespace {

// Chunks of a resumable upload must be multiples of this (but for the last).
constexpr size_t kChunkQuantum = 256 << 10;
// This is 64 quanta of 256 KiB, so it meets the multiple rule by itself. gcsWriter uses it when
// the options give no positive BufferSize, and rounds any other size up to a quantum.
constexpr size_t kChunkSize = 16 << 20;
constexpr char kDefaultEndpoint[] = "https://storage.googleapis.com";
constexpr char kScope[] = "https://www.googleapis.com/auth/devstorage.read_write";
// The longest validity of a V4 signed URL.
constexpr int64_t kMaxSignedSeconds = 7 * 24 * 3600;
// A token is renewed this long before the token endpoint says it expires.
constexpr auto kTokenMargin = std::chrono::minutes(5);

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The URL alphabet without padding, as the parts of a JWT want it. For example, the bytes fb ff
// encode to "+/8=", lose the "=" and come out as "-_8".
std::string base64URL(std::string_view data) {
  std::string out = base64::Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The BIO reads pem in place without copying it, so pem must stay alive for the call; the key
// returned does not depend on it. Both key sources of OpenGCSBucket, the credentials file and
// private_key_path, come through here.
Result<PKey> parsePrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(NewError("out of memory"));
  // A key with a passphrase is refused rather than prompted for.
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
           EVP_PKEY_free);
  if (!key) return std::unexpected(NewError("the private key is not an unencrypted PEM key"));
  // Both uses of the key announce an RSA algorithm: RS256 in the JWT header and GOOG4-RSA-SHA256
  // in signed URLs. Another kind of key could still produce a signature, but not one that matches
  // the announced algorithm.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(NewError("the private key is not an RSA key"));
  return key;
}

// Signs in two calls: the first, without an output buffer, only asks for the greatest signature
// length, the second writes the signature. The result is raw bytes, which Token encodes as
// base64url and GCSSignedURL as hexadecimal.
Result<std::string> signRS256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(NewError("RSA signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(NewError("RSA signing failed"));
  }
  // The second call sets len to the bytes really written, which may be fewer than the first call
  // announced.
  sig.resize(len);
  return sig;
}

// The origin ("scheme://host") of a URL, or "" when it has none.
std::string originOf(const std::string& raw) {
  Result<url::URL> u = url::Parse(raw);
  // The empty result never equals gcsBucket::origin(), which holds at least "://", so startSession
  // refuses a Location that does not parse or has no host.
  if (!u || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

// text with the ID of any upload session in it replaced: whoever has a
// session's URL may upload to it, so errors never show one.
std::string withoutUploadID(std::string text) {
  constexpr std::string_view kParam = "upload_id=";
  // Handles several IDs in one text. Searching on from at + 1 passes the parameter just handled,
  // and the replacement does not contain "upload_id=", so the loop ends.
  for (size_t at = text.find(kParam); at != std::string::npos; at = text.find(kParam, at + 1)) {
    const size_t from = at + kParam.size();
    // The ID ends at the next parameter, quote, space or fragment, or with the text:
    // "upload_id=abc&x=1" becomes "upload_id=[FILTERED]&x=1".
    const size_t end = text.find_first_of("&\"' #", from);
    text.replace(from, (end == std::string::npos ? text.size() : end) - from, "[FILTERED]");
  }
  return text;
}

// Plain HTTP carries tokens in the clear: only to this machine.
bool plainHTTPAllowed(const url::URL& u) {
  // Any scheme but "http" passes here, so callers check on their own that the scheme is one of the
  // two HTTP ones.
  if (u.scheme != "http") return true;
  const std::string host = u.Hostname();
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Access tokens of a service account, fetched from its token endpoint with
// a signed JWT assertion and kept until shortly before they expire.
// Thread-safe: callers wait while one of them fetches.
class tokenSource {
 public:
  tokenSource(GCSCredentials creds, std::shared_ptr<EVP_PKEY> key, std::shared_ptr<httpclient::RoundTripper> transport)
      : creds_(std::move(creds)), key_(std::move(key)), transport_(std::move(transport)) {}

  // Returns the kept token while it is fresh. Otherwise it builds and signs a JWT about the
  // account, posts it to the token endpoint and keeps the token of the answer. gcsBucket::send
  // calls this for each request of a bucket with credentials.
  Result<std::string> Token(const Context& ctx) {
    // Held over the whole exchange, so that callers arriving meanwhile find the new token below
    // instead of each fetching their own.
    std::lock_guard lock(mu_);
    // Taken before the exchange: the time the request takes then counts against the token's life,
    // not in addition to it.
    const auto now = std::chrono::system_clock::now();
    if (!token_.empty() && now < expires_) return token_;
    const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\"";
    // The key ID is optional in the credentials; without one the header simply has no "kid".
    if (!creds_.privateKeyID.empty()) {
      header += ",\"kid\":";
      json::AppendString(header, creds_.privateKeyID);
    }
    header += "}";
    std::string claims = "{\"iss\":";
    json::AppendString(claims, creds_.clientEmail);
    claims += ",\"scope\":";
    json::AppendString(claims, kScope);
    claims += ",\"aud\":";
    // The audience is the very URL the assertion is posted to, so the two must stay the same
    // string.
    json::AppendString(claims, creds_.tokenURI);
    claims += Sprintf(",\"iat\":%d,\"exp\":%d}", iat, iat + 3600);
    // The signature covers exactly these bytes, both encoded parts and the dot between them. The
    // request must send the same string, with the encoded signature as the third part.
    const std::string unsigned_jwt = base64URL(header) + "." + base64URL(claims);
    Result<std::string> sig = signRS256(key_.get(), unsigned_jwt);
    if (!sig) return std::unexpected(Errorf("gs: token: %w", sig.error()));

    httpclient::Request req;
    req.ctx = ctx;
    req.method = "POST";
    req.url = creds_.tokenURI;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The grant type is already percent-encoded. The assertion needs no escaping, as base64url
    // without padding and the dots use only characters that stand for themselves in a form.
    req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + unsigned_jwt + "." +
               base64URL(*sig);
    Result<httpclient::Response> resp = transport_->RoundTrip(req);
    if (!resp) return std::unexpected(Errorf("gs: token: %w", resp.error()));
    if (resp->status_code != 200) {
      const std::string msg = GCSErrorMessage(resp->body);
      return std::unexpected(Errorf("gs: token: %s%s", resp->status, msg.empty() ? "" : ": " + msg));
    }
    Result<GCSToken> token = ParseGCSToken(resp->body);
    if (!token) return std::unexpected(Errorf("gs: token: %w", token.error()));
    // Reached only after a valid answer. A failed fetch leaves token_ and expires_ as they were,
    // and the next call tries again.
    token_ = token->accessToken;
    // An answer of 3600 seconds keeps the token for 55 minutes. With 300 seconds or less the time
    // is already past, so the token serves this call and the next one fetches another.
    expires_ = now + std::chrono::seconds(token->expiresIn) - kTokenMargin;
    return token_;
  }

 private:
  const GCSCredentials creds_;
  const std::shared_ptr<EVP_PKEY> key_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point expires_;
};

// What OpenGCSBucket works out from the URL and the credentials. The bucket keeps it const, so it
// can be read from several threads without a lock.
struct gcsConfig {
  std::string bucket;
  // Where the API is served: "https://storage.googleapis.com", or the
  // endpoint of the URL; basePath without a trailing "/".
  std::string scheme, host, basePath;
  // No credentials: requests go unauthenticated, nothing can be signed.
  bool anonymous = false;
  // Who signs URLs, and with which key; empty when nobody can.
  std::string signer;
  // Shared with the token source when it is the account's own key. When the URL names another
  // signer, this points to that key and the token source keeps the account's.
  std::shared_ptr<EVP_PKEY> signingKey;
};

// Must be owned by a shared_ptr, as OpenGCSBucket makes it: writers, downloads and listings take
// shared_from_this(), and so keep the bucket alive after the caller has let go of it.
class gcsBucket final : public Bucket, public std::enable_shared_from_this<gcsBucket> {
 public:
  gcsBucket(gcsConfig cfg, std::shared_ptr<httpclient::RoundTripper> transport, std::unique_ptr<tokenSource> tokens)
      : cfg_(std::move(cfg)), transport_(std::move(transport)), tokens_(std::move(tokens)) {}

  // Used both to complete request paths in send and to check where an upload session lives, so
  // both compare against the configured endpoint.
  std::string origin() const { return cfg_.scheme + "://" + cfg_.host; }
  std::string bucketPath() const { return cfg_.basePath + "/storage/v1/b/" + percentEncode(cfg_.bucket, false); }
  // Slashes of the key are escaped as well, since the whole key is one path segment of the JSON
  // API: key "a/b" gives ".../o/a%2Fb".
  std::string objectPath(const std::string& key) const { return bucketPath() + "/o/" + percentEncode(key, false); }
  std::string uploadPath() const {
    return cfg_.basePath + "/upload/storage/v1/b/" + percentEncode(cfg_.bucket, false) + "/o";
  }

  // One exchange with the service, authorised by the account's token. url
  // is a path of the endpoint, or a whole URL of its origin.
  Result<httpclient::Response> send(const Context& ctx, const std::string& method, const std::string& what,
                                    const std::string& url, std::map<std::string, std::string> headers,
                                    std::string body, httpclient::BodyFunc stream = nullptr) const {
    httpclient::Request req;
    req.ctx = ctx;
    req.method = method;
    // Paths are completed with the endpoint's origin. The whole URLs passed in are upload
    // sessions, whose origin startSession has checked before the token is sent there.
    req.url = url.starts_with("/") ? origin() + url : url;
    // tokens_ is null for an anonymous bucket, whose requests then have no Authorization header.
    if (tokens_) {
      Result<std::string> token = tokens_->Token(ctx);
      if (!token) return std::unexpected(token.error());
      req.header.Set("Authorization", "Bearer " + *token);
    }
    // Set after Authorization, so a header of that name given by a caller would replace the
    // token's.
    for (auto& [name, value] : headers) req.header.Set(name, std::move(value));
    req.body = std::move(body);
    req.stream_body = std::move(stream);
    Result<httpclient::Response> resp = transport_->RoundTrip(req);
    if (!resp) {
      // A path holds no upload session, so the transport's error can be wrapped whole. For a
      // session's URL only the filtered message goes on, which loses the cause; that is why an
      // ended context is looked for first and wrapped itself.
      if (url.starts_with("/")) return std::unexpected(Errorf("gs: %s %q: %w", method, what, resp.error()));
      // The transport's error names the session's URL.
      if (Error err = ctx.Err()) return std::unexpected(Errorf("gs: %s %q: %w", method, what, err));
      return std::unexpected(Errorf("gs: %s %q: %s", method, what, withoutUploadID(resp.error().Message())));
    }
    return resp;
  }

  // Builds the error from the status and, when the body has one, the service's message. Static and
  // public because gcsWriter reports its failed requests through it too.
  static Error failure(const std::string& method, const std::string& key, const httpclient::Response& resp) {
    const std::string msg = GCSErrorMessage(resp.body);
    return Errorf("gs: %s %q: %s%s", method, key, resp.status, msg.empty() ? "" : ": " + msg);
  }

  // A 404 about an object: the object missing (ErrNotFound), or the bucket
  // (an error). The service says "No such object" for the former; for any
  // other answer, the bucket is asked after.
  Error missing(const Context& ctx, const std::string& method, const std::string& key,
                const httpclient::Response& resp) const {
    // Depends on GCSErrorMessage handing out the message from its start, both for JSON answers and
    // for the plain text of media downloads.
    if (GCSErrorMessage(resp.body).starts_with("No such object")) return ErrNotFound;
    Result<httpclient::Response> bucket = send(ctx, "GET", "", bucketPath() + "?fields=name", {}, "");
    if (!bucket) return bucket.error();
    // Only a 404 blames the bucket. With any other status, a refusal to show the bucket included,
    // the object is reported as missing.
    if (bucket->status_code == 404) return Errorf("gs: %s %q: bucket %q does not exist", method, key, cfg_.bucket);
    return ErrNotFound;
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions& opts) override;

  // Both functions copy ctx, method and key, but the first holds a plain this. They may be used
  // only while the bucket lives, as in the calls of NewReader and Exists.
  ObjectAnswers answers(const Context& ctx, const std::string& method, const std::string& key) const {
    return {[this, ctx, method, key](const httpclient::Response& resp) { return missing(ctx, method, key, resp); },
            [method, key](const httpclient::Response& resp) { return failure(method, key, resp); }};
  }

  Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) override {
    if (Error err = checkKey(key)) return std::unexpected(err);
    return ReadObject(
        ctx,
        [self = shared_from_this(), key](const Context& c, httpclient::BodyFunc body) {
          return self->send(c, "GET", key, self->objectPath(key) + "?alt=media", {}, "", std::move(body));
        },
        answers(ctx, "GET", key));
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    if (Error err = checkKey(key)) return std::unexpected(err);
    // Asks for the object's metadata, cut down to its name, so no content is transferred.
    // ObjectExists sorts the answer, and a 404 goes through missing(), which can cost a second
    // request.
    return ObjectExists(send(ctx, "GET", key, objectPath(key) + "?fields=name", {}, ""), answers(ctx, "GET", key));
  }

  // A V4 signed URL that lets anybody GET the object until it expires.
  Result<std::string> SignedURL(const Context&, const std::string& key, Duration expiry) override {
    if (Error err = checkKey(key)) return std::unexpected(err);
    // Looks at the key and not at anonymous: a bucket opened with access_id and private_key_path
    // can sign even without credentials of its own.
    if (!cfg_.signingKey) {
      return std::unexpected(NewError(
          "gs: no key to sign URLs with: use service account credentials or the access_id and private_key_path "
          "parameters"));
    }
    // Whole seconds, rounded toward zero: 90.7s is signed as 90, and 0.5s becomes 0 and is refused
    // below.
    const int64_t seconds = expiry.Nanoseconds() / kSecond.Nanoseconds();
    if (seconds < 1 || seconds > kMaxSignedSeconds) {
      return std::unexpected(Errorf("gs: signed URL for %q: expiry %v is not between 1s and 168h0m0s", key, expiry));
    }
    // Here slashes in the key stay as they are, unlike in objectPath: key "a/b" of bucket "b1" is
    // signed as "/b1/a/b". The signature covers this exact path. No request is made, so a missing
    // object shows only when the URL is used.
    return GCSSignedURL(cfg_.signingKey.get(), cfg_.signer, cfg_.scheme, cfg_.host,
                        cfg_.basePath + "/" + percentEncode(cfg_.bucket, false) + "/" + percentEncode(key, true),
                        utcText(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ"), seconds);
  }

  std::unique_ptr<ListIterator> List(const std::string& prefix) override {
    // Only builds the iterator; the requests are made as it fetches pages. The lambda holds the
    // bucket and a copy of the prefix, so the iterator can outlive both of the caller's.
    return NewPagedIterator([self = shared_from_this(), prefix](const Context& ctx,
                                                                const std::string& token) -> Result<ListPage> {
      // The fields match what ParseGCSListPage reads. Leaving out nextPageToken here would end
      // each listing after its first page.
      Query query{{"fields", "items(name,updated),nextPageToken"},
                  {"maxResults", std::to_string(ListPageSize)},
                  {"prefix", prefix}};
      if (!token.empty()) query["pageToken"] = token;
      Result<httpclient::Response> resp =
          self->send(ctx, "GET", prefix, self->bucketPath() + "/o?" + canonicalQuery(query), {}, "");
      if (!resp) return std::unexpected(resp.error());
      // A listing names no object, so a 404 can be put down to the bucket without asking again as
      // missing() does.
      if (resp->status_code == 404) {
        return std::unexpected(Errorf("gs: list %q: bucket %q does not exist", prefix, self->cfg_.bucket));
      }
      if (resp->status_code != 200) return std::unexpected(failure("GET", prefix, *resp));
      Result<ListPage> page = ParseGCSListPage(resp->body);
      if (!page) return std::unexpected(Errorf("gs: list %q: %w", prefix, page.error()));
      return page;
    });
  }

  // Holds nothing that needs an explicit end: the transport, key and token go with the last
  // shared_ptr to the bucket.
  Error Close() override { return Error(); }

 private:
  // The service takes only names of valid UTF-8.
  static Error checkKey(const std::string& key) {
    if (key.empty()) return NewError("gs: empty object key");
    if (!utf8::Valid(key)) return Errorf("gs: object key %q is not valid UTF-8", key);
    return Error();
  }

  const gcsConfig cfg_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
  // Null for an anonymous bucket. The token is the only state that changes after construction, and
  // tokenSource guards it with its own mutex.
  const std::unique_ptr<tokenSource> tokens_;
};

// Buffers what is written and sends it in chunks of chunkSize_. The session is opened by the first
// chunk, so a missing bucket or a refused request shows in Write or Close, not in NewWriter. Has
// no lock of its own: one writer is for one thread at a time.
class gcsWriter final : public ObjectWriter {
 public:
  gcsWriter(std::shared_ptr<const gcsBucket> bucket, Context ctx, std::string key, WriterOptions opts)
      : bucket_(std::move(bucket)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        opts_(std::move(opts)),
        chunkSize_(opts_.BufferSize > 0
                       ? (static_cast<size_t>(opts_.BufferSize) + kChunkQuantum - 1) / kChunkQuantum * kChunkQuantum
                       : kChunkSize) {}
  // A writer destroyed without Close drops its upload, so a half-written object does not appear.
  // After Close or Abort, done_ makes this do nothing.
  ~gcsWriter() override { (void)Abort(); }

  Error Write(std::string_view data) override {
    if (done_) return NewError("write on a finished object writer");
    if (Error err = ctx_.Err()) return err;
    // May hold much more than a chunk after a large write; the loop below brings it down to at
    // most chunkSize_. A write of exactly one chunk sends nothing yet.
    buf_.append(data);
    // Something always stays for the last chunk, which completes the object.
    while (buf_.size() > chunkSize_) {
      if (Error err = sendChunk(false)) return err;
    }
    return Error();
  }

  // Sends what is left as the last chunk and succeeds only once the service has confirmed the
  // object. On failure the upload is aborted, so the writer is finished either way and cannot be
  // closed again.
  Error Close() override {
    if (done_) return NewError("object writer already finished");
    if (Error err = ctx_.Err()) {
      (void)Abort();
      return err;
    }
    // The service may keep less than a chunk it was sent; what it has not
    // kept goes again.
    for (int round = 0; !committed_; ++round) {
      // sendChunk(true) accepts an answer that kept nothing, so this bound is what ends the loop
      // when the service goes on answering 308. Eight sends are made at most.
      if (round == 8) {
        (void)Abort();
        return Errorf("gs: PUT %q: the upload does not progress", key_);
      }
      if (Error err = sendChunk(true)) {
        (void)Abort();
        return err;
      }
    }
    // Also keeps the destructor's Abort from sending a DELETE for the completed upload, since
    // session_ is still set.
    done_ = true;
    return Error();
  }

  Error Abort() override {
    if (done_) return Error();
    // Set before the request, so a DELETE that fails is reported once and not tried again by the
    // destructor.
    done_ = true;
    buf_.clear();
    // No chunk was sent, so there is no session to drop: a small object given up before Close
    // costs no request.
    if (session_.empty()) return Error();
    // Also once the writer's context has ended: that is when uploads are
    // dropped most.
    Result<httpclient::Response> resp =
        bucket_->send(WithoutCancel(ctx_), "DELETE", key_, std::exchange(session_, ""), {}, "");
    if (!resp) return resp.error();
    // The service answers 499 to a cancelled upload.
    const int code = resp->status_code;
    // 404 and 410 mean that the session is already gone, which is what Abort wants, so they count
    // as success like 499 and the 2xx answers.
    if (code != 499 && code != 404 && code != 410 && (code < 200 || code > 299)) {
      return gcsBucket::failure("DELETE", key_, *resp);
    }
    return Error();
  }

 private:
  std::string contentType() const { return opts_.ContentType.empty() ? "application/octet-stream" : opts_.ContentType; }

  // Names the object and its properties, and gets back the session's URL in Location. The content
  // follows in sendChunk, which calls this only while session_ is empty.
  Error startSession() {
    std::string meta = "{\"name\":";
    json::AppendString(meta, key_);
    meta += ",\"contentType\":";
    json::AppendString(meta, contentType());
    if (!opts_.CacheControl.empty()) {
      meta += ",\"cacheControl\":";
      json::AppendString(meta, opts_.CacheControl);
    }
    meta += "}";
    Result<httpclient::Response> resp = bucket_->send(
        ctx_, "POST", key_, bucket_->uploadPath() + "?uploadType=resumable",
        {{"Content-Type", "application/json; charset=UTF-8"}, {"X-Upload-Content-Type", contentType()}}, meta);
    if (!resp) return resp.error();
    // Wraps the answer of missing(), so a bucket that does not exist is named as the cause.
    if (resp->status_code == 404) return Errorf("gs: POST %q: %w", key_, bucket_->missing(ctx_, "POST", key_, *resp));
    if (resp->status_code != 200) return gcsBucket::failure("POST", key_, *resp);
    const std::string location = resp->header.Get("Location");
    // The session carries the account's token: it goes nowhere but to the
    // service.
    if (location.empty() || originOf(location) != bucket_->origin()) {
      return Errorf("gs: POST %q: the upload session %q is not on %s", key_, withoutUploadID(location),
                    bucket_->origin());
    }
    // Stored only after the check above: from here on, send() puts the account's token on requests
    // to this URL.
    session_ = location;
    return Error();
  }

  // Sends the next chunk of buf_ (the rest of it as the last one) and drops
  // from buf_ what the service says it kept.
  Error sendChunk(bool last) {
    if (session_.empty()) {
      if (Error err = startSession()) return err;
    }
    // The last chunk takes all of buf_ and may have any size, even none. The others take exactly
    // chunkSize_, a multiple of the quantum, and rely on Write having more than that in buf_.
    const size_t n = last ? buf_.size() : chunkSize_;
    std::string range;
    if (last) {
      const int64_t total = offset_ + static_cast<int64_t>(n);
      range = n == 0 ? Sprintf("bytes */%d", total) : Sprintf("bytes %d-%d/%d", offset_, total - 1, total);
    } else {
      range = Sprintf("bytes %d-%d/*", offset_, offset_ + static_cast<int64_t>(n) - 1);
    }
    // Sends a copy, as buf_ must stay whole until the answer tells how much of it was kept.
    Result<httpclient::Response> resp = bucket_->send(
        ctx_, "PUT", key_, session_, {{"Content-Range", range}, {"Content-Type", contentType()}}, buf_.substr(0, n));
    if (!resp) return resp.error();
    if (resp->status_code == 200 || resp->status_code == 201) {
      // A chunk sent with an open total must not complete the object, as buf_ still holds more of
      // it. Going on would lose that rest.
      if (!last) return Errorf("gs: PUT %q: the upload completed before its end", key_);
      committed_ = true;
      buf_.clear();
      return Error();
    }
    if (resp->status_code == 404) return Errorf("gs: PUT %q: %w", key_, bucket_->missing(ctx_, "PUT", key_, *resp));
    // 308 is how the service says that the upload goes on; its Range header tells how far it has
    // come.
    if (resp->status_code != 308) return gcsBucket::failure("PUT", key_, *resp);
    // "Range: bytes=0-<last byte kept>", or no Range when nothing is kept.
    int64_t kept = 0;
    if (const std::string r = resp->header.Get("Range"); !r.empty()) {
      const size_t dash = r.find('-');
      char* end = nullptr;
      const std::string lastByte = dash == std::string::npos ? "" : r.substr(dash + 1);
      // The header names the last byte, counted from 0, so the number of bytes kept is one more:
      // "bytes=0-262143" means 262144.
      kept = std::strtoll(lastByte.c_str(), &end, 10) + 1;
      // Refuses a range that does not start at byte 0, has no end, or has anything after the
      // number.
      if (!r.starts_with("bytes=0-") || lastByte.empty() || *end != '\0') {
        return Errorf("gs: PUT %q: invalid Range %q in the answer", key_, r);
      }
    }
    // Below offset_ the service would miss bytes already dropped from buf_, and above the end it
    // would claim bytes it was never sent. A chunk that is not the last must also make progress,
    // or the loop in Write would send it forever; for the last one, Close limits the rounds.
    if (kept < offset_ || kept > offset_ + static_cast<int64_t>(n) || (!last && kept == offset_)) {
      return Errorf("gs: PUT %q: the service kept %d bytes of %d", key_, kept, offset_ + static_cast<int64_t>(n));
    }
    // Drops just what was kept and moves offset_ by the same amount, so buf_ still starts at byte
    // offset_ of the object. If 262144 of a first chunk of 524288 bytes were kept, the other half
    // is at the front of buf_ and goes with the next chunk.
    buf_.erase(0, static_cast<size_t>(kept - offset_));
    offset_ = kept;
    return Error();
  }

  std::shared_ptr<const gcsBucket> bucket_;
  Context ctx_;
  std::string key_;
  WriterOptions opts_;
  // Computed from opts_, which is declared above and so initialised first; keep that order. A
  // BufferSize of 300000 is rounded up to 2 quanta, 524288 bytes.
  const size_t chunkSize_;
  // What is not yet kept by the service, from offset_ of the object on.
  std::string buf_;
  int64_t offset_ = 0;
  // Empty until startSession succeeds, and emptied again by Abort. Whoever has it can upload, so
  // it goes into errors only through withoutUploadID.
  std::string session_;
  // committed_ means that the service confirmed the whole object, done_ that the writer takes no
  // more calls, be it after success or Abort.
  bool committed_ = false, done_ = false;
};

// Defined down here because it needs the complete gcsWriter. Makes no request; the writer keeps
// the bucket alive and has its own copies of ctx, key and options.
Result<std::unique_ptr<ObjectWriter>> gcsBucket::NewWriter(const Context& ctx, const std::string& key,
                                                           const WriterOptions& opts) {
  if (Error err = checkKey(key)) return std::unexpected(err);
  return std::make_unique<gcsWriter>(shared_from_this(), ctx, key, opts);
}

}  // namespace

// Checks the shape of the file and the token endpoint, but not the key itself: the PEM text is
// first parsed by parsePrivateKey in OpenGCSBucket.
Result<GCSCredentials> ParseGCSCredentials(std::string_view text) {
  // Without exceptions, bad JSON gives a discarded value, which is not an object and so fails the
  // next check.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(NewError("not a JSON object"));
  // A field that is missing and one that is not a string both read as "", so the checks below
  // treat them alike.
  auto field = [&doc](const char* name) -> std::string {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string type = field("type");
  if (type != "service_account") {
    return std::unexpected(Errorf("credentials of type %q: only \"service_account\" is supported", type));
  }
  GCSCredentials creds{field("client_email"), field("private_key_id"), field("private_key"), field("token_uri")};
  if (creds.clientEmail.empty()) return std::unexpected(NewError("no client_email"));
  if (creds.privateKey.empty()) return std::unexpected(NewError("no private_key"));
  if (creds.tokenURI.empty()) creds.tokenURI = "https://oauth2.googleapis.com/token";
  Result<url::URL> token = url::Parse(creds.tokenURI);
  if (!token || token->host.empty() || (token->scheme != "https" && token->scheme != "http")) {
    return std::unexpected(Errorf("token_uri %q is not an HTTP(S) URL", creds.tokenURI));
  }
  if (!plainHTTPAllowed(*token)) {
    return std::unexpected(Errorf("token_uri %q: plain HTTP only to a loopback address", creds.tokenURI));
  }
  // "HTTPS://..." as "https://...".
  creds.tokenURI.replace(0, token->scheme.size(), token->scheme);
  return creds;
}

Result<GCSToken> ParseGCSToken(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(NewError("the token answer is not a JSON object"));
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return std::unexpected(NewError("the token answer has no access_token"));
  }
  // 3600 seconds stands when the answer has no expires_in.
  GCSToken out{token->get<std::string>(), 3600};
  // An access token is a header value: nothing may end the header early.
  for (unsigned char c : out.accessToken) {
    // Allows printable ASCII without the space. This refuses line breaks, which would otherwise
    // get into the Authorization header that send() builds.
    if (c < 0x21 || c > 0x7e) return std::unexpected(NewError("the access token holds characters a header cannot"));
  }
  if (auto expires = doc.find("expires_in"); expires != doc.end()) {
    // The upper bound of a year keeps the time computed in Token far from overflow. An unsigned
    // number too large for int64_t turns negative in the conversion and is refused too. Fractions
    // and numbers in quotes are not accepted.
    if (!expires->is_number_integer() || expires->get<int64_t>() < 0 || expires->get<int64_t>() > 86400 * 365) {
      return std::unexpected(NewError("the token answer has an invalid expires_in"));
    }
    out.expiresIn = expires->get<int64_t>();
  }
  return out;
}

// One malformed item fails the whole page, so a listing never silently leaves out an object.
Result<ListPage> ParseGCSListPage(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(NewError("the listing is not a JSON object"));
  ListPage page;
  // A page without "items" is an empty one, not an error, and may still carry a token for the
  // next.
  if (auto items = doc.find("items"); items != doc.end()) {
    if (!items->is_array()) return std::unexpected(NewError("the listing's items are not a list"));
    for (const nlohmann::json& item : *items) {
      auto name = item.is_object() ? item.find("name") : item.end();
      auto updated = item.is_object() ? item.find("updated") : item.end();
      if (!item.is_object() || name == item.end() || !name->is_string() || updated == item.end() ||
          !updated->is_string()) {
        return std::unexpected(NewError("an item of the listing lacks its name or time"));
      }
      Result<std::chrono::system_clock::time_point> modTime = ParseRFC3339(updated->get<std::string>());
      if (!modTime) return std::unexpected(modTime.error());
      page.objects.push_back({name->get<std::string>(), *modTime, false});
    }
  }
  // Without the token page.next stays "", which tells the paged iterator that this was the last
  // page.
  if (auto next = doc.find("nextPageToken"); next != doc.end()) {
    if (!next->is_string()) return std::unexpected(NewError("the listing's nextPageToken is not a string"));
    page.next = next->get<std::string>();
  }
  return page;
}

// Reads three forms: the API's {"error": {"message": ...}}, a token endpoint's error string with
// an optional description, and one line of plain text. JSON that is not an object gives "", as do
// HTML and text of several lines.
std::string GCSErrorMessage(std::string_view body) {
  constexpr size_t kMax = 512;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string msg;
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) msg = m->get<std::string>();
    } else if (error != doc.end() && error->is_string()) {
      // A token endpoint's answer: {"error": "invalid_grant", ...}.
      msg = error->get<std::string>();
      // An answer with both fields gives, for example, "invalid_grant: Invalid JWT".
      auto d = doc.find("error_description");
      if (d != doc.end() && d->is_string()) msg += ": " + d->get<std::string>();
    }
  } else if (!doc.is_discarded()) {
    return "";
  } else {
    // Media downloads answer in plain text.
    msg = std::string(body.substr(0, kMax));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    if (msg.find('\n') != std::string::npos || msg.starts_with("<")) return "";
  }
  return utf8::Abbreviate(msg, kMax);
}

// Builds the text that the service will rebuild from the request, signs its hash and appends the
// signature to the URL. The path and query must appear in the URL exactly as they were signed, or
// the signature does not match.
Result<std::string> GCSSignedURL(EVP_PKEY* key, const std::string& signer, const std::string& scheme,
                                 const std::string& host, const std::string& path, const std::string& timestamp,
                                 int64_t expirySeconds) {
  // The date is the first eight characters of timestamp: "20260102T030405Z" gives
  // "20260102/auto/storage/goog4_request". The same scope goes into the credential and the text to
  // sign.
  const std::string scope = timestamp.substr(0, 8) + "/auto/storage/goog4_request";
  const Query query{
      {"X-Goog-Algorithm", "GOOG4-RSA-SHA256"},
      {"X-Goog-Credential", signer + "/" + scope},
      {"X-Goog-Date", timestamp},
      {"X-Goog-Expires", std::to_string(expirySeconds)},
      {"X-Goog-SignedHeaders", "host"},
  };
  const std::string q = canonicalQuery(query);
  // The order and line breaks are part of the format: method, path, query, headers, an empty line
  // that ends them, the names of the signed headers and the payload's place. The body is not
  // hashed, as the URL is made before any request.
  const std::string canonical = "GET\n" + path + "\n" + q + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string toSign = "GOOG4-RSA-SHA256\n" + timestamp + "\n" + scope + "\n" + sha256Hex(canonical);
  Result<std::string> sig = signRS256(key, toSign);
  if (!sig) return std::unexpected(Errorf("gs: sign URL: %w", sig.error()));
  // The signature comes last and outside q, since it cannot be part of what it signs.
  return scheme + "://" + host + path + "?" + q + "&X-Goog-Signature=" + hexOf(*sig);
}

// Reads the bucket's name from the URL's host and the rest from its parameters and the
// environment. It contacts no service: a bucket that does not exist or refused credentials show at
// the first operation.
Result<std::shared_ptr<Bucket>> OpenGCSBucket(const url::URL& u) {
  gcsConfig cfg;
  cfg.bucket = u.host;
  if (cfg.bucket.empty()) return std::unexpected(NewError("gs bucket: no bucket name"));
  const url::Values q = url::ParseQuery(u.raw_query);
  std::string endpoint = firstValue(q, "endpoint");
  // The default goes through the same parsing and checks as an endpoint from the URL.
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  Result<url::URL> e = url::Parse(endpoint);
  if (!e || e->host.empty() || (e->scheme != "http" && e->scheme != "https") || !e->user.empty()) {
    return std::unexpected(Errorf("gs bucket: invalid endpoint %q", endpoint));
  }
  cfg.scheme = e->scheme;
  cfg.host = e->host;
  cfg.basePath = e->path;
  while (!cfg.basePath.empty() && cfg.basePath.back() == '/') cfg.basePath.pop_back();
  // Only the exact text "true" counts; any other value leaves the bucket in need of credentials.
  cfg.anonymous = firstValue(q, "anonymous") == "true";
  if (!cfg.anonymous && !plainHTTPAllowed(*e)) {
    return std::unexpected(Errorf("gs bucket: endpoint %q: plain HTTP only to a loopback address or with anonymous=true",
                                  endpoint));
  }

  auto transport = NewStoreTransport();
  std::unique_ptr<tokenSource> tokens;
  // An anonymous bucket does not even look at the environment, and tokens stays null.
  if (!cfg.anonymous) {
    const std::string path = envValue("GOOGLE_APPLICATION_CREDENTIALS");
    if (path.empty()) {
      return std::unexpected(NewError(
          "gs bucket: no credentials: set GOOGLE_APPLICATION_CREDENTIALS to a service account key file, or "
          "anonymous=true"));
    }
    Result<std::string> text = os::ReadFile(path);
    if (!text) return std::unexpected(Errorf("gs bucket: read credentials: %w", text.error()));
    Result<GCSCredentials> creds = ParseGCSCredentials(*text);
    if (!creds) return std::unexpected(Errorf("gs bucket: credentials file %q: %w", path, creds.error()));
    Result<PKey> key = parsePrivateKey(creds->privateKey);
    if (!key) return std::unexpected(Errorf("gs bucket: credentials file %q: %w", path, key.error()));
    cfg.signer = creds->clientEmail;
    // The shared_ptr takes over the deleter of the unique_ptr, so EVP_PKEY_free runs once, when
    // the bucket and the token source have both let go.
    cfg.signingKey = std::shared_ptr<EVP_PKEY>(std::move(*key));
    // The credentials are moved away here, so the signer and the key had to be taken from them
    // before. The transport is copied, as the bucket needs it too.
    tokens = std::make_unique<tokenSource>(std::move(*creds), cfg.signingKey, transport);
  }
  // Another identity signs URLs when the URL names one and its key.
  const std::string accessID = firstValue(q, "access_id"), keyPath = firstValue(q, "private_key_path");
  // Runs after the credentials, so that this identity replaces the account for signing while
  // requests keep the account's token. It applies to anonymous buckets as well.
  if (!accessID.empty() || !keyPath.empty()) {
    if (accessID.empty() || keyPath.empty()) {
      return std::unexpected(NewError("gs bucket: access_id and private_key_path go together"));
    }
    Result<std::string> pem = os::ReadFile(keyPath);
    if (!pem) return std::unexpected(Errorf("gs bucket: read private key: %w", pem.error()));
    Result<PKey> key = parsePrivateKey(*pem);
    if (!key) return std::unexpected(Errorf("gs bucket: private key %q: %w", keyPath, key.error()));
    cfg.signer = accessID;
    cfg.signingKey = std::shared_ptr<EVP_PKEY>(std::move(*key));
  }
  return std::make_shared<gcsBucket>(std::move(cfg), std::move(transport), std::move(tokens));
}

}  // namespace ostrel::bucket
