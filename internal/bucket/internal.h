// The providers behind OpenBucket. Private to the component.
#ifndef OSTREL_INTERNAL_BUCKET_INTERNAL_H_
#define OSTREL_INTERNAL_BUCKET_INTERNAL_H_

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvik/url/url.h"
#include "internal/bucket/bucket.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {

// Lower-case hexadecimal of bytes.
std::string hexOf(std::string_view bytes);
// The SHA-256 of data in lower-case hexadecimal.
std::string sha256Hex(std::string_view data);
// The raw HMAC-SHA256 of data under key.
std::string hmacSHA256(std::string_view key, std::string_view data);
// Percent-encoding of every byte but the unreserved ones (and "/" when
// keepSlash), as the services' canonical forms and paths want it.
std::string percentEncode(std::string_view s, bool keepSlash);

// A request's query parameters, in the sorted order signatures want.
using Query = std::map<std::string, std::string>;
// "k=v&k2=v2" with names and values percent-encoded ("" for no parameters).
std::string canonicalQuery(const Query& query);
// The first value of key in values, or "".
std::string firstValue(const url::Values& values, const std::string& key);
// The environment variable name, or "" when it is not set.
std::string envValue(const char* name);
// The time at in UTC, formatted by strftime's format.
std::string utcText(std::chrono::system_clock::time_point at, const char* format);

// The HTTP transport of an object store's requests (HTTP/1.1, which every
// store and emulator speaks).
std::shared_ptr<httpclient::RoundTripper> NewStoreTransport();

// Appends data to buf and hands each whole part of partSize bytes from its
// front to send (and drops it), so that a writer keeps less than one part.
Error SendWholeParts(std::string& buf, std::string_view data, size_t partSize,
                     const std::function<Error(std::string part)>& send);

std::shared_ptr<Bucket> NewMemBucket();
Result<std::shared_ptr<Bucket>> OpenFileBucket(const url::URL& u);
Result<std::shared_ptr<Bucket>> OpenS3Bucket(const url::URL& u);
Result<std::shared_ptr<Bucket>> OpenAzureBucket(const url::URL& u);
Result<std::shared_ptr<Bucket>> OpenGCSBucket(const url::URL& u);
// Creates the container of an azblob URL (for tests against an emulator).
Error CreateAzureContainer(const Context& ctx, const std::string& url);

// An object written into a temporary file first (created 0600 in dir), for
// writers that complete the object only at Close. commit gets the file's
// path and its size; the file is removed afterwards either way. Once ctx
// has ended, writes fail and Close drops the object.
std::unique_ptr<ObjectWriter> NewSpoolWriter(const Context& ctx, int fd, std::string path,
                                             std::function<Error(const std::string& path, int64_t size)> commit);

// Temporary files of the file kind begin with this; listings leave them out.
inline constexpr std::string_view kSpoolFilePrefix = ".ostrel-spool-";

// Runs one GET whose body goes to the given function as it arrives.
using DownloadFunc =
    std::function<Result<httpclient::Response>(const Context& ctx, httpclient::BodyFunc body)>;
// Starts get on a thread of its own and returns once the answer's status is
// known. With 200, reader streams the body through a bounded buffer (its
// Close ends the download) and the response holds the head only; with any
// other status, the response holds the whole (error) answer.
Result<httpclient::Response> Download(const Context& ctx, const DownloadFunc& get, std::unique_ptr<ReadCloser>& reader);

// What a store's answer about one object means when it is not 200: each
// kind maps a 404 (ErrNotFound for a missing object, an error of its own
// for a missing bucket) and any other status to its errors.
struct ObjectAnswers {
  std::function<Error(const httpclient::Response& resp)> missing;
  std::function<Error(const httpclient::Response& resp)> failure;
};
// A reader of the object that get downloads, or the error of its answer.
Result<std::unique_ptr<ReadCloser>> ReadObject(const Context& ctx, const DownloadFunc& get,
                                               const ObjectAnswers& answers);
// Whether the object exists, by the answer resp to a request about it
// (HEAD, or a metadata GET).
Result<bool> ObjectExists(const Result<httpclient::Response>& resp, const ObjectAnswers& answers);

// Entries per page of a listing (tests make it small).
inline size_t ListPageSize = 1000;

// A listing over entries a kind fetches page by page: fetch gets the token
// of the page to fetch ("" for the first) and returns its entries and the
// token of the next page ("" after the last).
struct ListPage {
  std::vector<ListObject> objects;
  std::string next;
};
std::unique_ptr<ListIterator> NewPagedIterator(
    std::function<Result<ListPage>(const Context& ctx, const std::string& token)> fetch);

// "2026-01-02T03:04:05.678Z" (RFC 3339 in UTC, as object stores give it).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);
// "Tue, 02 Jan 2026 03:04:05 GMT" (an HTTP date, as Azure lists times).
Result<std::chrono::system_clock::time_point> ParseHTTPDate(const std::string& text);

// The text between the first <tag> of an S3 answer and the </tag> after
// it, or "" when either is missing.
std::string XMLValue(const std::string& body, const std::string& tag);
// XML character data with its entity and character references decoded.
std::string XMLText(std::string_view text);

// Version-4 signatures of S3 requests.
struct V4Credentials {
  std::string accessKey, secretKey, region, sessionToken;
};
// The Authorization header of a request whose headers (lower-case names,
// host included) are all signed; amzDate is "YYYYMMDDTHHMMSSZ".
std::string V4Authorization(const V4Credentials& creds, const std::string& method, const std::string& path,
                            const std::string& canonicalQuery, const std::map<std::string, std::string>& headers,
                            const std::string& payloadHash, const std::string& amzDate);
// A URL that lets anybody GET path on host for expirySeconds from amzDate.
std::string V4PresignedURL(const V4Credentials& creds, const std::string& scheme, const std::string& host,
                           const std::string& path, const std::string& amzDate, int64_t expirySeconds);

// What Google Cloud Storage needs of a service account's key file.
struct GCSCredentials {
  std::string clientEmail, privateKeyID;
  std::string privateKey;  // PEM
  std::string tokenURI;    // the OAuth2 token endpoint
};
// A key file of type "service_account"; a missing token_uri is Google's.
Result<GCSCredentials> ParseGCSCredentials(std::string_view text);
// The answer of a token endpoint.
struct GCSToken {
  std::string accessToken;
  int64_t expiresIn = 0;  // seconds
};
Result<GCSToken> ParseGCSToken(std::string_view text);
// A page of an object listing: names, update times, the next page's token.
Result<ListPage> ParseGCSListPage(std::string_view text);
// The message of an error answer (JSON, or one line of text), abbreviated;
// "" when there is none.
std::string GCSErrorMessage(std::string_view body);
// A V4 signed URL (GOOG4-RSA-SHA256) for a GET of path (escaped, bucket
// included) on host, by signer with key, from timestamp
// ("YYYYMMDDTHHMMSSZ") for expirySeconds.
Result<std::string> GCSSignedURL(EVP_PKEY* key, const std::string& signer, const std::string& scheme,
                                 const std::string& host, const std::string& path, const std::string& timestamp,
                                 int64_t expirySeconds);

}  // namespace ostrel::bucket

#endif  // OSTREL_INTERNAL_BUCKET_INTERNAL_H_
