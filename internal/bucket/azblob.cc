// Azure Blob Storage over HTTP(S) with Shared Key signatures: objects are
// written with one Put Blob, or as blocks committed by a Put Block List at
// Close once they outgrow one block (blocks never committed are dropped by
// the service, so Abort has nothing to undo); downloads are handed out as
// service SAS URLs.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <map>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {
namespace {

// 8 MiB, the block size of a writer whose BufferSize is zero or negative.
constexpr size_t kBlockSize = 8 << 20;
constexpr char kVersion[] = "2021-08-06";
constexpr char kSASVersion[] = "2018-11-09";

// Filled by OpenAzureBucket and const once inside the bucket. basePath has no slash at its end,
// because path() puts one in front of the container.
struct azConfig {
  std::string container, account;
  std::string key;  // decoded
  // Where the account is served: "https://<account>.blob.core.windows.net",
  // or the endpoint of the URL ("http://127.0.0.1:10000/devstoreaccount1").
  std::string scheme, host, basePath;
};

// Must be owned by a shared_ptr, as OpenAzureBucket makes it: readers, list iterators and writers
// call shared_from_this() to keep the bucket alive beyond the call that made them.
class azBucket final : public Bucket, public std::enable_shared_from_this<azBucket> {
 public:
  explicit azBucket(azConfig cfg) : cfg_(std::move(cfg)), transport_(NewStoreTransport()) {}

  // The path of key ("" for the container).
  std::string path(const std::string& key) const {
    // With basePath "/devstoreaccount1", container "c" and key "a.txt" this is
    // "/devstoreaccount1/c/a.txt". send puts the same text into the URL and the signature, so the
    // two cannot drift apart.
    return cfg_.basePath + "/" + percentEncode(cfg_.container, false) + (key.empty() ? "" : "/" + percentEncode(key, true));
  }

  // One exchange signed with the account key.
  Result<httpclient::Response> send(const Context& ctx, const std::string& method, const std::string& key,
                                    const Query& query, std::map<std::string, std::string> headers, std::string body,
                                    httpclient::BodyFunc stream = nullptr) const {
    // Both headers have to be in the map before the canonical list is built below, since the
    // service checks the signature over every x-ms- header it receives.
    headers["x-ms-date"] = utcText(std::chrono::system_clock::now(), "%a, %d %b %Y %H:%M:%S GMT");
    headers["x-ms-version"] = kVersion;
    // Always named, lest the transport add one of its own to a body.
    std::string contentType;
    // The type is signed and sent from this one variable, then taken out of the map so that the
    // header loop further down does not set it again. For GET and HEAD it stays empty.
    if (method == "PUT") contentType = headers.contains("content-type") ? headers["content-type"] : "application/octet-stream";
    headers.erase("content-type");
    const std::string p = path(key);
    std::string canonicalHeaders;
    // Shared Key wants these lines sorted by name, which the map's order provides. Names are not
    // lowercased here, so callers must pass them in lower case or they go unsigned.
    for (const auto& [name, value] : headers) {
      if (name.starts_with("x-ms-")) canonicalHeaders += name + ":" + value + "\n";
    }
    // The account stands before the whole path, so with a basePath of "/devstoreaccount1" the name
    // appears twice, as the service expects. Query values are signed as they are, while the URL
    // carries them encoded.
    std::string resource = "/" + cfg_.account + p;
    for (const auto& [name, value] : query) resource += "\n" + name + ":" + value;
    // The layout is fixed by position: each standard header that is not sent (encoding, language,
    // MD5, date, conditions, range) still leaves its empty line, so the number of newlines must
    // not change. An empty body signs an empty length, not "0".
    const std::string toSign = method + "\n\n\n" + (body.empty() ? "" : std::to_string(body.size())) + "\n\n" +
                               contentType + "\n\n\n\n\n\n\n" + canonicalHeaders + resource;

    httpclient::Request req;
    req.ctx = ctx;
    req.method = method;
    req.url = cfg_.scheme + "://" + cfg_.host + p + (query.empty() ? "" : "?" + canonicalQuery(query));
    req.header.Set("Authorization",
                   "SharedKey " + cfg_.account + ":" + base64::Encode(hmacSHA256(cfg_.key, toSign)));
    if (!contentType.empty()) req.header.Set("Content-Type", contentType);
    for (const auto& [name, value] : headers) req.header.Set(name, value);
    req.body = std::move(body);
    req.stream_body = std::move(stream);
    Result<httpclient::Response> resp = transport_->RoundTrip(req);
    // Only a failed exchange becomes an error here; a 404 or 500 is returned as a response, and
    // the callers judge its status.
    if (!resp) return std::unexpected(Errorf("azblob: %s %q: %w", method, key, resp.error()));
    return resp;
  }

  static Error failure(const std::string& method, const std::string& key, const httpclient::Response& resp) {
    // The header comes first because an answer to HEAD has no body in which to look for the XML
    // code.
    std::string code = resp.header.Get("x-ms-error-code");
    if (code.empty()) code = XMLValue(resp.body, "Code");
    return Errorf("azblob: %s %q: %s%s", method, key, resp.status, code.empty() ? "" : ": " + code);
  }

  // A 404: the blob missing (ErrNotFound) or the container (an error).
  Error missing(const std::string& method, const std::string& key, const httpclient::Response& resp) const {
    std::string code = resp.header.Get("x-ms-error-code");
    if (code.empty()) code = XMLValue(resp.body, "Code");
    // Without this distinction a misspelt container would look like an ordinary missing object,
    // and Exists would answer false instead of failing.
    if (code == "ContainerNotFound") {
      return Errorf("azblob: %s %q: container %q does not exist", method, key, cfg_.container);
    }
    return ErrNotFound;
  }

  // The first function holds a plain pointer to the bucket, so the pair must not outlive it.
  // ReadObject and ObjectExists use it only before they return.
  ObjectAnswers answers(const std::string& method, const std::string& key) const {
    return {[this, method, key](const httpclient::Response& resp) { return missing(method, key, resp); },
            [method, key](const httpclient::Response& resp) { return failure(method, key, resp); }};
  }

  Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                  const WriterOptions& opts) override;

  Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) override {
    if (key.empty()) return std::unexpected(NewError("azblob: empty object key"));
    // The request function holds a shared pointer, since the download goes on in its own thread
    // after this method has returned and the caller may have let go of the bucket by then.
    return ReadObject(
        ctx,
        [self = shared_from_this(), key](const Context& c, httpclient::BodyFunc body) {
          return self->send(c, "GET", key, {}, {}, "", std::move(body));
        },
        answers("GET", key));
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    if (key.empty()) return std::unexpected(NewError("azblob: empty object key"));
    return ObjectExists(send(ctx, "HEAD", key, {}, {}, ""), answers("HEAD", key));
  }

  // A service SAS that lets anybody read the blob until it expires.
  Result<std::string> SignedURL(const Context&, const std::string& key, Duration expiry) override {
    const std::string expires =
        utcText(std::chrono::system_clock::now() + std::chrono::nanoseconds(expiry.Nanoseconds()), "%Y-%m-%dT%H:%M:%SZ");
    // Signed with the plain key and without basePath, unlike the URL below, which uses the encoded
    // path().
    const std::string resource = "/blob/" + cfg_.account + "/" + cfg_.container + "/" + key;
    // Also fixed by position: permission "r", an empty start time, the expiry, the resource, three
    // empty fields (identifier, IP, protocol), the version, "b" for a blob, then empty snapshot
    // and response-header fields. The expiry, the version and the two letters must match the query
    // of the URL, or the signature fails.
    const std::string toSign = std::string("r\n\n") + expires + "\n" + resource + "\n\n\n\n" + kSASVersion + "\nb\n\n\n\n\n\n";
    const std::string sig = base64::Encode(hmacSHA256(cfg_.key, toSign));
    // Base64 can contain "+", "/" and "=", hence the encoding of the signature.
    return cfg_.scheme + "://" + cfg_.host + path(key) + "?sv=" + kSASVersion + "&se=" + percentEncode(expires, false) +
           "&sr=b&sp=r&sig=" + percentEncode(sig, false);
  }

  std::unique_ptr<ListIterator> List(const std::string& prefix) override {
    return NewPagedIterator([self = shared_from_this(), prefix](const Context& ctx,
                                                                const std::string& marker) -> Result<ListPage> {
      Query query{{"comp", "list"},
                  {"maxresults", std::to_string(ListPageSize)},
                  {"prefix", prefix},
                  {"restype", "container"}};
      // The first page is asked for with an empty marker, which is left out of the query and
      // thereby out of the signature as well.
      if (!marker.empty()) query["marker"] = marker;
      Result<httpclient::Response> resp = self->send(ctx, "GET", "", query, {}, "");
      if (!resp) return std::unexpected(resp.error());
      if (resp->status_code == 404) return std::unexpected(self->missing("GET", prefix, *resp));
      if (resp->status_code != 200) return std::unexpected(failure("GET", prefix, *resp));
      ListPage page;
      const std::string& body = resp->body;
      // The search does not stop at the enclosing "<Blobs>" tag, as the ">" has to follow
      // directly. An entry without its closing tag ends the loop, and one unreadable date fails
      // the whole page.
      for (size_t at = body.find("<Blob>"); at != std::string::npos; at = body.find("<Blob>", at + 1)) {
        const size_t end = body.find("</Blob>", at);
        if (end == std::string::npos) break;
        const std::string entry = body.substr(at, end - at);
        Result<std::chrono::system_clock::time_point> modTime = ParseHTTPDate(XMLValue(entry, "Last-Modified"));
        if (!modTime) return std::unexpected(Errorf("azblob: list %q: %w", prefix, modTime.error()));
        page.objects.push_back({XMLText(XMLValue(entry, "Name")), *modTime, false});
      }
      // Empty on the last page, which is how the paged iterator learns that it should stop.
      page.next = XMLText(XMLValue(body, "NextMarker"));
      return page;
    });
  }

  Error Close() override { return Error(); }

  Error CreateContainer(const Context& ctx) const {
    // Any status other than 201 is an error, so creating a container that already exists fails
    // too.
    Result<httpclient::Response> resp = send(ctx, "PUT", "", {{"restype", "container"}}, {}, "");
    if (!resp) return resp.error();
    if (resp->status_code != 201) return failure("PUT", "", *resp);
    return Error();
  }

 private:
  const azConfig cfg_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
};

// Gathers data in buf_ and uploads it block by block; blocks_ holds the IDs accepted so far, in
// the order of the object's bytes. Nothing is visible under the key until Close succeeds.
class azWriter final : public ObjectWriter {
 public:
  azWriter(std::shared_ptr<const azBucket> bucket, Context ctx, std::string key, WriterOptions opts)
      : bucket_(std::move(bucket)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        opts_(std::move(opts)),
        blockSize_(opts_.BufferSize > 0 ? static_cast<size_t>(opts_.BufferSize) : kBlockSize) {}

  Error Write(std::string_view data) override {
    if (done_) return NewError("write on a finished object writer");
    if (Error err = ctx_.Err()) return err;
    return SendWholeParts(buf_, data, blockSize_, [this](std::string block) { return putBlock(std::move(block)); });
  }

  Error Close() override {
    if (done_) return NewError("object writer already finished");
    // Set before anything is sent, so a Close that fails cannot be repeated and a later Write is
    // refused.
    done_ = true;
    // Nothing is committed once the context has ended.
    if (Error err = ctx_.Err()) return err;
    std::map<std::string, std::string> headers = blobHeaders();
    // No block was sent, so buf_ holds the whole object, possibly empty, and a single request
    // stores it.
    if (blocks_.empty()) {
      headers["x-ms-blob-type"] = "BlockBlob";
      headers["content-type"] = opts_.ContentType.empty() ? "application/octet-stream" : opts_.ContentType;
      return expect201("PUT", bucket_->send(ctx_, "PUT", key_, {}, headers, std::move(buf_)));
    }
    // What is left becomes the last block, which may be shorter than blockSize_.
    if (!buf_.empty()) {
      if (Error err = putBlock(std::exchange(buf_, std::string()))) return err;
    }
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The order of this list decides the order of the content, so it has to follow blocks_
    // exactly.
    for (const std::string& id : blocks_) list += "<Latest>" + id + "</Latest>";
    list += "</BlockList>";
    // This type describes the XML list. The object's own type travels in x-ms-blob-content-type,
    // set by blobHeaders.
    headers["content-type"] = "application/xml";
    return expect201("PUT", bucket_->send(ctx_, "PUT", key_, {{"comp", "blocklist"}}, headers, list));
  }

  // Blocks not committed are dropped by the service.
  Error Abort() override {
    done_ = true;
    buf_.clear();
    return Error();
  }

 private:
  std::map<std::string, std::string> blobHeaders() const {
    std::map<std::string, std::string> h;
    if (!opts_.CacheControl.empty()) h["x-ms-blob-cache-control"] = opts_.CacheControl;
    if (!opts_.ContentType.empty()) h["x-ms-blob-content-type"] = opts_.ContentType;
    return h;
  }

  Error expect201(const std::string& method, const Result<httpclient::Response>& resp) const {
    if (!resp) return resp.error();
    if (resp->status_code != 201) {
      if (resp->status_code == 404) return bucket_->missing(method, key_, *resp);
      return azBucket::failure(method, key_, *resp);
    }
    return Error();
  }

  Error putBlock(std::string block) {
    // IDs of one length, as the service wants them.
    const std::string id = base64::Encode(Sprintf("block-%08d", blocks_.size()));
    if (Error err = expect201("PUT", bucket_->send(ctx_, "PUT", key_, {{"blockid", id}, {"comp", "block"}}, {},
                                                   std::move(block)))) {
      return err;
    }
    // Recorded only after the 201, so a block that failed is not named in the list and its number
    // is used again by the next one.
    blocks_.push_back(id);
    return Error();
  }

  std::shared_ptr<const azBucket> bucket_;
  Context ctx_;
  std::string key_;
  WriterOptions opts_;
  const size_t blockSize_;
  std::string buf_;
  std::vector<std::string> blocks_;
  bool done_ = false;
};

Result<std::unique_ptr<ObjectWriter>> azBucket::NewWriter(const Context& ctx, const std::string& key,
                                                          const WriterOptions& opts) {
  if (key.empty()) return std::unexpected(NewError("azblob: empty object key"));
  return std::make_unique<azWriter>(shared_from_this(), ctx, key, opts);
}

}  // namespace

Error CreateAzureContainer(const Context& ctx, const std::string& raw) {
  Result<url::URL> u = url::Parse(raw);
  if (!u) return u.error();
  Result<std::shared_ptr<Bucket>> b = OpenAzureBucket(*u);
  if (!b) return b.error();
  // The cast needs no check, because OpenAzureBucket makes nothing but an azBucket.
  return std::static_pointer_cast<azBucket>(*b)->CreateContainer(ctx);
}

Result<std::shared_ptr<Bucket>> OpenAzureBucket(const url::URL& u) {
  azConfig cfg;
  cfg.container = u.host;
  if (cfg.container.empty()) return std::unexpected(NewError("azblob bucket: no container name"));
  cfg.account = envValue("AZURE_STORAGE_ACCOUNT");
  if (cfg.account.empty()) return std::unexpected(NewError("azblob bucket: AZURE_STORAGE_ACCOUNT is not set"));
  Result<std::string> key = base64::Decode(envValue("AZURE_STORAGE_KEY"));
  // A key that is not set, not base64 or decodes to nothing is refused here, before any request
  // would be signed with it.
  if (!key || key->empty()) {
    return std::unexpected(NewError("azblob bucket: AZURE_STORAGE_KEY is not set to a base64 account key"));
  }
  cfg.key = *key;
  const url::Values q = url::ParseQuery(u.raw_query);
  auto endpoint = q.find("endpoint");
  // An endpoint parameter that is present but empty counts as absent, and the account's public
  // host is used.
  if (endpoint != q.end() && !endpoint->second.empty() && !endpoint->second.front().empty()) {
    Result<url::URL> e = url::Parse(endpoint->second.front());
    if (!e || e->host.empty() || (e->scheme != "http" && e->scheme != "https")) {
      return std::unexpected(Errorf("azblob bucket: invalid endpoint %q", endpoint->second.front()));
    }
    cfg.scheme = e->scheme;
    cfg.host = e->host;
    cfg.basePath = e->path;
    while (!cfg.basePath.empty() && cfg.basePath.back() == '/') cfg.basePath.pop_back();
  } else {
    cfg.scheme = "https";
    cfg.host = cfg.account + ".blob.core.windows.net";
  }
  return std::make_shared<azBucket>(std::move(cfg));
}

}  // namespace ostrel::bucket
