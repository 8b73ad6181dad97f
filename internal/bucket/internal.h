// The providers behind OpenBucket. Private to the component.
#ifndef OSTREL_INTERNAL_BUCKET_INTERNAL_H_
#define OSTREL_INTERNAL_BUCKET_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corvik/url/url.h"
#include "internal/bucket/bucket.h"

namespace ostrel::bucket {

std::shared_ptr<Bucket> NewMemBucket();
Result<std::shared_ptr<Bucket>> OpenFileBucket(const url::URL& u);
Result<std::shared_ptr<Bucket>> OpenS3Bucket(const url::URL& u);

// An object written into a temporary file first (created 0600 in dir), for
// writers that complete the object only at Close. commit gets the file's
// path and its size; the file is removed afterwards either way.
std::unique_ptr<ObjectWriter> NewSpoolWriter(int fd, std::string path,
                                             std::function<Error(const std::string& path, int64_t size)> commit);

// The text between the first <tag> of an S3 answer and the </tag> after
// it, or "" when either is missing.
std::string XMLValue(const std::string& body, const std::string& tag);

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

}  // namespace ostrel::bucket

#endif  // OSTREL_INTERNAL_BUCKET_INTERNAL_H_
