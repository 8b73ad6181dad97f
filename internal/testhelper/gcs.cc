/*
 * Answers storage requests from an in-process HTTP server whose handlers share one Impl. A client
 * first trades a signed assertion for a bearer token, which authorised then looks up for the JSON
 * and upload routes. An upload session collects chunks in an unlinked file, and its completion
 * hands that file to the bucket, where listings and downloads find it. Signed downloads need no
 * token: their signature is checked with the same key as the assertions. Handlers run on server
 * threads, so the maps, counters and switches are used under mu. Startup binds the port before
 * writing the key files, since these contain it.
 */
#include "internal/testhelper/gcs.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/base64.h"
#include "internal/testhelper/fs.h"

namespace ostrel::testhelper {
namespace {

using nlohmann::json;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr char kEmail[] = "backups@ostrel-tests.iam.gserviceaccount.com";
constexpr size_t kChunkQuantum = 256 << 10;

// Bytes are taken as unsigned, since a negative char would index before the digits; byte 0xAF
// gives "af".
std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// "2f41" gives "/A". An odd number of digits gives an empty string, which no signature check
// accepts.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return text.size() % 2 == 0 ? out : "";
}

// The result has 2n digits: 16 bytes for a token give 32, 12 for an upload id give 24.
std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return hexOf(bytes);
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// Percent-encodes for the canonical query, with upper-case digits because the signature covers the
// exact text: "a/b" becomes "a%2Fb", or stays as it is with keepSlash. Bytes of a multi-byte
// character are encoded one by one.
std::string encode(std::string_view s, bool keepSlash) {
  std::string out;
  char hex[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Translates the URL alphabet to the plain one and restores the padding that JWTs drop: "-_8"
// becomes "+/8=", the bytes FB FF. Undecodable text gives an empty string, which the callers then
// refuse as bad JSON or a bad signature.
std::string fromBase64URL(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  Result<std::string> out = base64::Decode(text);
  return out ? *out : "";
}

// OpenSSL returns 0 or a negative number for a mismatch or an error, so only a result of exactly 1
// counts as valid.
bool verifyRS256(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Milliseconds are split off before the calendar conversion: 1500 ms is second 1 with the fraction
// .500. gmtime_r is used because handlers on several threads may format times at once.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// An open file, shared by a download that is still reading it.
struct File {
  explicit File(int fd) : fd(fd) {}
  // Runs when the last holder lets go; as the name is already unlinked, closing also gives the
  // disk space back.
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const int fd;
};

// Copies share the open file, so replacing an object in its bucket leaves a running download with
// the old content.
struct Object {
  std::shared_ptr<File> data;  // unlinked already: the open file is the object
  int64_t size = 0;
  std::chrono::system_clock::time_point updated;
  std::string contentType, cacheControl;
};

// A session between startUpload and the final chunk. size is the number of bytes kept so far, and
// so also the offset at which the next chunk must begin.
struct Upload {
  std::string bucket, name, contentType, cacheControl;
  std::shared_ptr<File> data;
  int64_t size = 0;
};

void answerError(httplib::Response& resp, int code, const std::string& message) {
  resp.status = code;
  resp.set_content(json{{"error", {{"code", code}, {"message", message}}}}.dump(), "application/json");
}

}  // namespace

struct GCSFake::Impl {
  TempDir dir;
  PKey key{nullptr, EVP_PKEY_free};
  std::string credentials, foreignCredentials;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  // Guards the members declared below it. Those above are set up by StartGCSFake, and the handlers
  // read the key and port without locking.
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, Object>> buckets;
  std::map<std::string, Upload> uploads;
  std::set<std::string> tokens;
  int files = 0;
  int signedDownloads = 0;
  bool keepShort = false;
  std::string uploadOrigin;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A new file of the temporary directory, already unlinked.
  std::shared_ptr<File> newFile() {
    // The caller holds mu, which protects the counter that keeps these names distinct.
    const std::string path = dir.Join("f" + std::to_string(files++));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::unlink(path.c_str());
    return fd < 0 ? nullptr : std::make_shared<File>(fd);
  }

  // The endpoint goes into token_uri, so the port must be bound before this is called. The two key
  // files differ only in their private key, so the foreign one gets as far as the signature check
  // before it is refused.
  std::string keyFile(const std::string& name, EVP_PKEY* k) const {
    const json creds{{"type", "service_account"},     {"project_id", "ostrel-tests"},
                     {"private_key_id", "key-1"},     {"private_key", pemOf(k)},
                     {"client_email", kEmail},        {"client_id", "1"},
                     {"token_uri", endpoint() + "/token"}};
    return dir.Write(name, creds.dump(), 0600);
  }

  void token(const httplib::Request& req, httplib::Response& resp) {
    auto refuse = [&resp](const std::string& why) {
      resp.status = 400;
      resp.set_content(json{{"error", "invalid_grant"}, {"error_description", why}}.dump(), "application/json");
    };
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return refuse("unsupported grant type");
    }
    const std::string jwt = req.get_param_value("assertion");
    // In "h.p.s" the dots are at 1 and 3. A text with a single dot makes both searches meet at the
    // same place and is refused.
    const size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    if (dot1 == std::string::npos || dot1 == dot2) return refuse("not a JWT");
    // With exceptions turned off, malformed JSON yields a discarded value, which the is_object
    // checks below reject.
    const json header = json::parse(fromBase64URL(jwt.substr(0, dot1)), nullptr, false);
    const json claims = json::parse(fromBase64URL(jwt.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
    if (!header.is_object() || header.value("alg", "") != "RS256") return refuse("not RS256");
    // The signature covers the encoded text up to the last dot, not the decoded JSON.
    if (!verifyRS256(key.get(), jwt.substr(0, dot2), fromBase64URL(jwt.substr(dot2 + 1)))) {
      return refuse("Invalid JWT Signature.");
    }
    const int64_t now = unixNow();
    // Clocks may differ by a minute and an assertion may live for an hour. With now at 1000, an
    // iat of 1060 passes and 1061 does not; an exp of 1000 has expired; iat 1000 with exp 4600
    // passes, with 4601 not. A missing time counts as 0 and fails these tests.
    if (!claims.is_object() || claims.value("iss", "") != kEmail || claims.value("aud", "") != endpoint() + "/token" ||
        claims.value("scope", "").find("devstorage") == std::string::npos || claims.value("iat", int64_t{0}) > now + 60 ||
        claims.value("exp", int64_t{0}) <= now || claims.value("exp", int64_t{0}) - claims.value("iat", int64_t{0}) > 3600) {
      return refuse("invalid claims");
    }
    // The token is recorded before the answer is filled in, so a client can use it at once. It
    // stays in the set while the fake lives, whatever expires_in says.
    const std::string t = "ya29." + randomHex(16);
    {
      std::lock_guard lock(mu);
      tokens.insert(t);
    }
    resp.set_content(json{{"access_token", t}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(), "application/json");
  }

  // Locks mu itself, so handlers must call it before taking the lock, or they would deadlock on
  // the non-recursive mutex. On false the 401 is already written and the handler just returns.
  bool authorised(const httplib::Request& req, httplib::Response& resp) {
    const std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(mu);
    if (auth.starts_with("Bearer ") && tokens.contains(auth.substr(7))) return true;
    answerError(resp, 401, "Anonymous caller does not have storage.objects.get access.");
    return false;
  }

  // The bucket's objects, or nullptr after answering that it is missing.
  std::map<std::string, Object>* bucketOr404(const std::string& name, httplib::Response& resp) {
    // The caller holds mu and keeps holding it while it uses the pointer. find is used because
    // operator[] would create the missing bucket.
    auto it = buckets.find(name);
    if (it != buckets.end()) return &it->second;
    answerError(resp, 404, "The specified bucket does not exist.");
    return nullptr;
  }

  // Only sets up the transfer: the provider runs after the handler has returned and released mu.
  // It therefore captures its own reference to the file instead of obj, which an upload may
  // replace meanwhile.
  void serve(const Object& obj, httplib::Response& resp) {
    resp.set_header("Cache-Control", obj.cacheControl);
    resp.set_content_provider(static_cast<size_t>(obj.size), obj.contentType,
                              [data = obj.data](size_t offset, size_t length, httplib::DataSink& sink) {
                                // Sends at most 256 KiB a call, and is called again with the new
                                // offset: with full reads, 600 KiB go out as 256, 256 and 88.
                                // pread leaves the file position alone, so parallel downloads of
                                // one object do not disturb each other.
                                std::string buf(std::min<size_t>(length, 256 << 10), '\0');
                                const ssize_t n = ::pread(data->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                                // Returning false breaks the download off when the file cannot
                                // supply the promised bytes.
                                if (n <= 0) return false;
                                return sink.write(buf.data(), static_cast<size_t>(n));
                              });
  }

  void getObject(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    std::lock_guard lock(mu);
    auto* objects = bucketOr404(req.matches[1], resp);
    if (objects == nullptr) return;
    auto it = objects->find(req.matches[2]);
    if (it == objects->end()) {
      return answerError(resp, 404, "No such object: " + std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
    }
    // alt=media asks for the content, anything else for the metadata, whose size is a string as
    // the JSON API writes 64-bit integers.
    if (req.get_param_value("alt") == "media") return serve(it->second, resp);
    resp.set_content(json{{"name", it->first}, {"size", std::to_string(it->second.size)}}.dump(), "application/json");
  }

  void getBucket(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    std::lock_guard lock(mu);
    if (bucketOr404(req.matches[1], resp) != nullptr) resp.set_content(json{{"name", req.matches[1].str()}}.dump(), "application/json");
  }

  // Pages of maxResults names in order; a page's token is the last name on it.
  void list(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    std::lock_guard lock(mu);
    auto* objects = bucketOr404(req.matches[1], resp);
    if (objects == nullptr) return;
    const std::string prefix = req.get_param_value("prefix"), pageToken = req.get_param_value("pageToken");
    const size_t max = req.has_param("maxResults") ? std::stoul(req.get_param_value("maxResults")) : 1000;
    json items = json::array();
    std::string next;
    // upper_bound starts strictly after the token, so the last name of the previous page is not
    // repeated and need not exist any more.
    for (auto it = pageToken.empty() ? objects->begin() : objects->upper_bound(pageToken); it != objects->end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // Tested before adding, so a token is given only when a further matching name exists. With
      // a, b, c and a limit of 2, the loop reaches c with a full page and returns the token "b";
      // the next page holds c and has no token.
      if (items.size() == max) {
        next = items.back()["name"];
        break;
      }
      items.push_back({{"name", it->first}, {"updated", rfc3339(it->second.updated)}});
    }
    json page{{"kind", "storage#objects"}};
    if (!items.empty()) page["items"] = items;
    if (!next.empty()) page["nextPageToken"] = next;
    resp.set_content(page.dump(), "application/json");
  }

  void startUpload(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    if (req.get_param_value("uploadType") != "resumable") return answerError(resp, 400, "only resumable uploads");
    const json meta = json::parse(req.body, nullptr, false);
    if (!meta.is_object() || !meta.contains("name")) return answerError(resp, 400, "no object name");
    std::lock_guard lock(mu);
    // Checking the bucket here lets putChunk use it later without another check, since buckets are
    // not removed.
    if (bucketOr404(req.matches[1], resp) == nullptr) return;
    Upload up{req.matches[1], meta.value("name", ""), meta.value("contentType", ""), meta.value("cacheControl", ""),
              newFile(), 0};
    const std::string id = randomHex(12);
    uploads[id] = std::move(up);
    // The id in this address is what putChunk and cancelUpload look the session up by; the origin
    // may be the one set by PlaceUploadsOn.
    resp.set_header("Location", (uploadOrigin.empty() ? endpoint() : uploadOrigin) + "/upload/storage/v1/b/" + std::string(req.matches[1]) +
                                    "/o?uploadType=resumable&upload_id=" + id);
  }

  // "Content-Range: bytes a-b/total", "bytes a-b/*" or "bytes */total".
  void putChunk(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    std::lock_guard lock(mu);
    auto up = uploads.find(req.get_param_value("upload_id"));
    if (up == uploads.end()) return answerError(resp, 404, "No such upload");
    Upload& u = up->second;
    const std::string range = req.get_header_value("Content-Range");
    // -1 marks a part the header did not give: first stays -1 for a status query, total for a
    // chunk that is not the last.
    long long first = -1, last = -1, total = -1;
    char star = 0;
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3 ||
        std::sscanf(range.c_str(), "bytes */%lld", &total) == 1) {
    } else if (std::sscanf(range.c_str(), "bytes %lld-%lld/%c", &first, &last, &star) != 3 || star != '*') {
      return answerError(resp, 400, "invalid Content-Range " + range);
    }
    if (first >= 0) {
      // Chunks must follow each other without gap or overlap, and the range must be as long as the
      // body: after 262144 bytes the next chunk has to start at 262144.
      if (first != u.size || last - first + 1 != static_cast<long long>(req.body.size())) {
        return answerError(resp, 400, "chunk out of place: " + range);
      }
      // Only a chunk that names the total may have an odd length, as it is the last.
      if (total < 0 && req.body.size() % kChunkQuantum != 0) return answerError(resp, 400, "chunk not a multiple of 256 KiB");
      size_t keep = req.body.size();
      // A 512 KiB chunk is cut to 256 KiB, but one of just 256 KiB is kept whole, so an upload
      // still moves forward.
      if (keepShort && total < 0 && keep > kChunkQuantum) keep -= kChunkQuantum;
      // size grows only after a full write, so a chunk that failed can be sent again at the same
      // offset.
      if (::pwrite(u.data->fd, req.body.data(), keep, static_cast<off_t>(u.size)) != static_cast<ssize_t>(keep)) {
        return answerError(resp, 500, "write failed");
      }
      u.size += static_cast<int64_t>(keep);
    }
    if (total >= 0 && total == u.size) {
      auto& objects = buckets[u.bucket];
      objects[u.name] = Object{u.data, u.size, std::chrono::system_clock::now(), u.contentType, u.cacheControl};
      resp.set_content(json{{"name", u.name}, {"size", std::to_string(u.size)}}.dump(), "application/json");
      // Erased last, because u refers into this entry.
      uploads.erase(up);
      return;
    }
    if (total >= 0 && total < u.size) return answerError(resp, 400, "more bytes than the total");
    // 308 asks the client to go on. The range is inclusive, so 262144 kept bytes are reported as
    // 0-262143, and a missing Range header means that none were kept. After a shortened chunk this
    // is how the client learns where to resume.
    resp.status = 308;
    if (u.size > 0) resp.set_header("Range", "bytes=0-" + std::to_string(u.size - 1));
  }

  void cancelUpload(const httplib::Request& req, httplib::Response& resp) {
    if (!authorised(req, resp)) return;
    std::lock_guard lock(mu);
    // Dropping the session also drops its reference to the file, which frees the partial data.
    if (uploads.erase(req.get_param_value("upload_id")) == 0) return answerError(resp, 404, "No such upload");
    resp.status = 499;
  }

  // A download through a V4 signed URL: the canonical request rebuilt from
  // what arrived must carry the service account's signature.
  void signedGet(const httplib::Request& req, httplib::Response& resp) {
    auto refuse = [&resp](const std::string& why) {
      resp.status = 403;
      resp.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>" + why + "</Message></Error>",
                       "application/xml");
    };
    // The raw target is used because the signature covers the path as it was sent, before
    // decoding.
    const size_t mark = req.target.find('?');
    if (mark == std::string::npos) return refuse("not signed");
    // A sorted map, because the canonical query lists its parameters in order whatever order they
    // arrived in.
    std::map<std::string, std::string> query;
    for (size_t at = mark + 1; at <= req.target.size();) {
      size_t end = req.target.find('&', at);
      if (end == std::string::npos) end = req.target.size();
      const std::string pair = req.target.substr(at, end - at);
      const size_t eq = pair.find('=');
      // The false argument keeps a plus sign as it is instead of turning it into a space. A
      // parameter without "=" gets an empty value.
      query[httplib::detail::decode_url(pair.substr(0, eq), false)] =
          eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), false);
      at = end + 1;
    }
    const std::string signature = query["X-Goog-Signature"];
    // The signature cannot cover itself, so it leaves the map before the canonical query is built.
    query.erase("X-Goog-Signature");
    std::string canonicalQuery;
    // Decoding and encoding again gives one spelling for equal values: "b=2&a=x%2fy" becomes
    // "a=x%2Fy&b=2".
    for (const auto& [k, v] : query) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + encode(k, false) + "=" + encode(v, false);
    const std::string canonical = "GET\n" + req.target.substr(0, mark) + "\n" + canonicalQuery +
                                  "\nhost:" + req.get_header_value("Host") + "\n\nhost\nUNSIGNED-PAYLOAD";
    // Looked up only after the canonical query is complete, since operator[] adds an empty entry
    // for a missing name.
    const std::string date = query["X-Goog-Date"];
    // The first eight characters of the timestamp are its day, which the credential must repeat.
    const std::string scope = date.substr(0, 8) + "/auto/storage/goog4_request";
    if (query["X-Goog-Algorithm"] != "GOOG4-RSA-SHA256" || query["X-Goog-Credential"] != std::string(kEmail) + "/" + scope ||
        query["X-Goog-SignedHeaders"] != "host") {
      return refuse("unexpected parameters");
    }
    const std::string toSign = "GOOG4-RSA-SHA256\n" + date + "\n" + scope + "\n" + sha256Hex(canonical);
    if (!verifyRS256(key.get(), toSign, unhex(signature))) return refuse("The request signature does not match.");
    std::tm tm{};
    // timegm reads the time as UTC. A URL signed at second 1000 for 900 seconds still works at
    // 1900 and is refused at 1901.
    if (strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr ||
        timegm(&tm) + std::atoll(query["X-Goog-Expires"].c_str()) < unixNow()) {
      return refuse("Request has expired");
    }
    std::lock_guard lock(mu);
    auto* objects = bucketOr404(req.matches[1], resp);
    if (objects == nullptr) return;
    auto it = objects->find(req.matches[2]);
    if (it == objects->end()) return answerError(resp, 404, "No such object");
    // Counted when the object is found and the transfer set up, not when its last byte has gone
    // out.
    ++signedDownloads;
    serve(it->second, resp);
  }
};

// Stopping makes the listening call return so that the join can finish. Both come before impl_ is
// destroyed, because the handlers refer to it.
GCSFake::~GCSFake() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string GCSFake::Endpoint() const { return impl_->endpoint(); }
std::string GCSFake::URL(const std::string& bucket) const { return "gs://" + bucket + "?endpoint=" + Endpoint(); }
std::string GCSFake::CredentialsFile() const { return impl_->credentials; }
std::string GCSFake::ForeignCredentialsFile() const { return impl_->foreignCredentials; }

void GCSFake::CreateBucket(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  // Creates an empty bucket, or leaves an existing one with its objects untouched.
  impl_->buckets[name];
}

int GCSFake::TokensIssued() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->tokens.size());
}

int GCSFake::OpenUploads() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->uploads.size());
}

void GCSFake::KeepChunksShort(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->keepShort = on;
}

// Affects sessions started afterwards; addresses already handed out stay as they were.
void GCSFake::PlaceUploadsOn(const std::string& origin) {
  std::lock_guard lock(impl_->mu);
  impl_->uploadOrigin = origin;
}

int GCSFake::SignedDownloads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signedDownloads;
}

// Generates the keys, registers the routes, binds, starts listening and then writes the key files.
// The handlers hold references into the heap-allocated Impl, whose address stays the same when the
// fake is returned.
Result<std::unique_ptr<GCSFake>> StartGCSFake() {
  auto fake = std::make_unique<GCSFake>();
  fake->impl_ = std::make_unique<GCSFake::Impl>();
  GCSFake::Impl& impl = *fake->impl_;
  impl.key.reset(EVP_RSA_gen(2048));
  // This key is only written to its file and freed on return, so the fake can never accept its
  // signatures.
  PKey foreign(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!impl.key || !foreign) return std::unexpected(NewError("gcs fake: cannot generate RSA keys"));

  httplib::Server& s = impl.server;
  s.Post("/token", [&impl](const httplib::Request& req, httplib::Response& resp) { impl.token(req, resp); });
  s.Get(R"(/storage/v1/b/([^/]+))", [&impl](const auto& req, auto& resp) { impl.getBucket(req, resp); });
  s.Get(R"(/storage/v1/b/([^/]+)/o)", [&impl](const auto& req, auto& resp) { impl.list(req, resp); });
  s.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [&impl](const auto& req, auto& resp) { impl.getObject(req, resp); });
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [&impl](const auto& req, auto& resp) { impl.startUpload(req, resp); });
  s.Put(R"(/upload/storage/v1/b/([^/]+)/o)", [&impl](const auto& req, auto& resp) { impl.putChunk(req, resp); });
  s.Delete(R"(/upload/storage/v1/b/([^/]+)/o)", [&impl](const auto& req, auto& resp) { impl.cancelUpload(req, resp); });
  // Must remain the last GET route: routes are tried in order of registration, and this pattern
  // also matches the /storage/v1/b paths above.
  s.Get(R"(/([^/]+)/(.+))", [&impl](const auto& req, auto& resp) { impl.signedGet(req, resp); });

  // The system picks a free port here, before the thread starts, so endpoint() is settled by the
  // time a request arrives.
  impl.port = s.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) return std::unexpected(NewError("gcs fake: cannot listen"));
  impl.thread = std::thread([&s] { s.listen_after_bind(); });
  // Stopping a server that has not started listening yet would not stop it.
  while (!s.is_running()) std::this_thread::yield();
  impl.credentials = impl.keyFile("credentials.json", impl.key.get());
  impl.foreignCredentials = impl.keyFile("foreign.json", foreign.get());
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", impl.credentials.c_str(), 1);
  return fake;
}

}  // namespace ostrel::testhelper
