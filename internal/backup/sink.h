// Sink: where backups are written and read, a local directory or a bucket
// of an object store, addressed by keys relative to its root with "/" as
// separator.
//
//   Result<std::shared_ptr<Sink>> sink = ResolveSink(ctx, "s3://backups?region=eu-west-1",
//                                                    {WithBufferSize(16 << 20)});
//
// Thread safety: a Sink is safe for concurrent use; each writer, reader and
// ListIterator belongs to one thread.
#ifndef OSTREL_INTERNAL_BACKUP_SINK_H_
#define OSTREL_INTERNAL_BACKUP_SINK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/bucket/bucket.h"

namespace ostrel::backup {

// No object under the key, whatever the store.
inline const Error ErrDoesntExist = NewError("doesn't exist");

// Walks the objects of a listing, directories left out:
//
//   ListIterator it = sink.List("manifests/");
//   while (it.Next(ctx)) use(it.Path(), it.ModTime());
//   if (Error err = it.Err()) ...
class ListIterator {
 public:
  explicit ListIterator(std::unique_ptr<bucket::ListIterator> it) : it_(std::move(it)) {}
  // Advances; false at the end or on an error, and always after one.
  bool Next(const Context& ctx);
  // What ended the walk; none at its regular end.
  Error Err() const;
  // The current object's key and modification time; empty and zero without
  // a current object.
  std::string Path() const { return obj_ ? obj_->Key : std::string(); }
  std::chrono::system_clock::time_point ModTime() const {
    return obj_ ? obj_->ModTime : std::chrono::system_clock::time_point();
  }

 private:
  std::unique_ptr<bucket::ListIterator> it_;
  std::optional<bucket::ListObject> obj_;
  Error err_;
};

class Sink {
 public:
  explicit Sink(std::shared_ptr<bucket::Bucket> bucket) : bucket_(std::move(bucket)) {}

  // A writer of a new object under key, visible once the writer is closed;
  // a writer whose context ends first stores nothing.
  Result<std::unique_ptr<bucket::ObjectWriter>> GetWriter(const Context& ctx, const std::string& key);
  // The whole object, streamed; a missing one matches ErrDoesntExist.
  Result<std::unique_ptr<ReadCloser>> GetReader(const Context& ctx, const std::string& key);
  Result<bool> Exists(const Context& ctx, const std::string& key);
  // Every object whose key begins with prefix, at any depth; nothing is
  // fetched before the first Next.
  ListIterator List(const std::string& prefix);
  // A URL that lets anybody read the object for validity; a local directory
  // has none.
  Result<std::string> SignedURL(const Context& ctx, const std::string& key, Duration validity);
  Error Close();

 private:
  friend std::function<void(Sink&)> WithBufferSize(int64_t size);
  std::shared_ptr<bucket::Bucket> bucket_;
  // What a writer collects before it sends a part; 0: the store's default.
  int64_t bufferSize_ = 0;
};

using SinkOption = std::function<void(Sink&)>;
SinkOption WithBufferSize(int64_t size);

// Opens the sink location names: a plain path or a file:// URL (a local
// directory, created 0700 when missing), or a URL of an object store
// (s3://, gs://, azblob://, mem://, also with a prefix such as "blob+s3").
// Errors: "failed to create object storage sink: %w", "unsupported sink URI
// scheme: %q".
Result<std::shared_ptr<Sink>> ResolveSink(const Context& ctx, const std::string& location,
                                          const std::vector<SinkOption>& opts = {});

// The URL an s3 location is opened with: a store reached through an
// "endpoint" (one that speaks S3 but is not S3) gets
// "request_checksum_calculation=when_required" unless the location sets it.
std::string withS3DefaultChecksumCalculation(const std::string& location);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_SINK_H_
