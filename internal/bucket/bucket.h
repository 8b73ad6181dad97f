// Object-storage buckets opened by URL: where bundles (and backups) are
// kept, and from where clients download them through signed URLs.
//
// Schemes:
//   mem://             a bucket in this process's memory, empty when opened
//   file:///dir        objects as files below an existing directory
//   s3://name?...      an S3 bucket over HTTP(S) with version-4 signatures;
//                      query: region (else $AWS_REGION, else us-east-1),
//                      endpoint (a base URL, for emulators and other
//                      providers), use_path_style or s3ForcePathStyle
//                      ("true": path-style addressing), disableSSL ("true":
//                      http for the default endpoint). Credentials come from
//                      $AWS_ACCESS_KEY_ID, $AWS_SECRET_ACCESS_KEY and
//                      $AWS_SESSION_TOKEN, never from the URL.
//   azblob://container?...  an Azure Blob Storage container with Shared
//                      Key requests; query: endpoint (the service URL, else
//                      https://<account>.blob.core.windows.net). The account
//                      and its key come from $AZURE_STORAGE_ACCOUNT and
//                      $AZURE_STORAGE_KEY.
//   gs://name?...      a Google Cloud Storage bucket over the JSON API with
//                      the OAuth2 tokens of the service account whose key
//                      file $GOOGLE_APPLICATION_CREDENTIALS names (its
//                      token_uri is where tokens come from); query:
//                      endpoint (a base URL instead of
//                      https://storage.googleapis.com), anonymous ("true":
//                      no credentials, no signed URLs), access_id and
//                      private_key_path (who signs URLs instead of the
//                      account, and the file of its PEM key).
// A scheme may carry a prefix ending in "+" ("blob+s3"): the part after
// the last "+" chooses the kind. Any other scheme fails at opening, naming
// it.
//
// Objects appear whole or not at all: a writer's Close completes the object
// (replacing an earlier one of the key), its Abort leaves the key as it was,
// and so does a writer whose context ended before its Close. A missing
// bucket is an error of its own, never ErrNotFound.
//
// Thread safety: a Bucket may be used by any number of threads at once; an
// ObjectWriter belongs to one thread.
#ifndef OSTREL_INTERNAL_BUCKET_BUCKET_H_
#define OSTREL_INTERNAL_BUCKET_BUCKET_H_

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::bucket {

// No object under the key.
inline const Error ErrNotFound = NewError("object not found");

struct WriterOptions {
  std::string CacheControl;
  std::string ContentType;
  // How much a writer collects before it sends a part of an upload; 0: the
  // kind's default.
  int64_t BufferSize = 0;
};

// One entry of a listing.
struct ListObject {
  std::string Key;
  std::chrono::system_clock::time_point ModTime;
  // A directory rather than an object (a kind may list both).
  bool IsDir = false;
};

// Walks the objects whose keys begin with a prefix, at every depth, fetching
// one page of the store at a time. Belongs to one thread.
class ListIterator {
 public:
  virtual ~ListIterator() = default;
  // The next entry; ErrEOF after the last one.
  virtual Result<ListObject> Next(const Context& ctx) = 0;
};

class ObjectWriter : public WriteCloser {
 public:
  // Completes the object from what was written.
  Error Close() override = 0;
  // Drops what was written; an object already under the key stays.
  virtual Error Abort() = 0;
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  // A writer of a new object under key; nothing changes before its Close.
  virtual Result<std::unique_ptr<ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                          const WriterOptions& opts) = 0;
  // The object under key; ErrNotFound when there is none.
  virtual Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) = 0;
  virtual Result<bool> Exists(const Context& ctx, const std::string& key) = 0;
  // A URL from which anybody can GET the object for expiry.
  virtual Result<std::string> SignedURL(const Context& ctx, const std::string& key, Duration expiry) = 0;
  // The objects whose keys begin with prefix; nothing is fetched before the
  // iterator's first Next.
  virtual std::unique_ptr<ListIterator> List(const std::string& prefix) = 0;
  // Releases what the bucket holds; nothing may be called afterwards.
  virtual Error Close() = 0;
};

// Opens the bucket url names. Errors name the scheme of an unknown one.
Result<std::shared_ptr<Bucket>> OpenBucket(const Context& ctx, const std::string& url);

// The existing directory dir as a bucket, as "file://" opens it (any path,
// also a relative one or one with characters a URL would escape).
Result<std::shared_ptr<Bucket>> OpenDirectoryBucket(const std::string& dir);

// url with any user information replaced by "[FILTERED]", for logs.
std::string Redacted(const std::string& url);

}  // namespace ostrel::bucket

#endif  // OSTREL_INTERNAL_BUCKET_BUCKET_H_
