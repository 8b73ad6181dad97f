/*
 * Opens the place where backups are stored and gives access to its objects. ResolveSink picks a
 * store by the scheme of the location, opens it as a bucket and applies the options to a new Sink.
 * The Sink methods then forward to that bucket, adding the key to most errors and turning a
 * missing object into ErrDoesntExist. Listing goes through ListIterator, which filters out
 * directories and remembers why the walk ended.
 */
#include "internal/backup/sink.h"

#include <sys/stat.h>

#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace ostrel::backup {
namespace {

Result<std::shared_ptr<bucket::Bucket>> newFileblobSink(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path leads to a new directory. Other failures, such as a parent that may not
    // be searched, are reported, since creating something would not cure them.
    if (errno != ENOENT) return std::unexpected(Errorf("stat sink path: %w", SyscallError("stat " + path, errno)));
    if (Error err = os::MkdirAll(path, 0700)) return std::unexpected(Errorf("creating sink directory: %w", err));
  }
  Result<std::shared_ptr<bucket::Bucket>> b = bucket::OpenDirectoryBucket(path);
  if (!b) return std::unexpected(Errorf("sink: open bucket: %w", b.error()));
  return b;
}

// Gives callers one error for a missing object whatever the store; the store's own text is
// dropped. Other errors pass through unchanged.
Error missingAs(const Error& err) { return Is(err, bucket::ErrNotFound) ? ErrDoesntExist : err; }

}  // namespace

std::string withS3DefaultChecksumCalculation(const std::string& location) {
  Result<url::URL> u = url::Parse(location);
  if (!u) return location;
  url::Values query = url::ParseQuery(u->raw_query);
  // Looks at the first value only, and an empty value counts as unset:
  // "request_checksum_calculation=" is replaced, while a value that is set is kept.
  auto nonEmpty = [&query](const std::string& key) {
    auto it = query.find(key);
    return it != query.end() && !it->second.empty() && !it->second.front().empty();
  };
  if (!nonEmpty("endpoint") || nonEmpty("request_checksum_calculation")) return location;
  query["request_checksum_calculation"] = {"when_required"};
  const size_t mark = std::min(location.find('?'), location.find('#'));
  const size_t hash = location.find('#');
  return location.substr(0, mark) + "?" + url::Encode(query) +
         (hash == std::string::npos ? std::string() : location.substr(hash));
}

bool ListIterator::Next(const Context& ctx) {
  // Once ended, the walk stays ended and the bucket's iterator is not asked again.
  if (err_) return false;
  for (;;) {
    Result<bucket::ListObject> obj = it_->Next(ctx);
    if (!obj) {
      // The regular end is stored too, as ErrEOF; Err() later reports that as no error. Clearing
      // obj_ makes Path() and ModTime() empty from here on.
      err_ = obj.error();
      obj_.reset();
      return false;
    }
    if (obj->IsDir) continue;
    obj_ = std::move(*obj);
    return true;
  }
}

Error ListIterator::Err() const { return err_ == ErrEOF ? Error() : err_; }

Result<std::unique_ptr<bucket::ObjectWriter>> Sink::GetWriter(const Context& ctx, const std::string& key) {
  // The cache header tells HTTP caches not to keep the object and intermediaries not to alter its
  // bytes.
  Result<std::unique_ptr<bucket::ObjectWriter>> w = bucket_->NewWriter(
      ctx, key,
      {.CacheControl = "no-store, no-transform", .ContentType = "application/octet-stream", .BufferSize = bufferSize_});
  if (!w) return std::unexpected(Errorf("sink: new writer for %q: %w", key, w.error()));
  return w;
}

Result<std::unique_ptr<ReadCloser>> Sink::GetReader(const Context& ctx, const std::string& key) {
  Result<std::unique_ptr<ReadCloser>> r = bucket_->NewReader(ctx, key);
  if (!r) return std::unexpected(Errorf("sink: new reader for %q: %w", key, missingAs(r.error())));
  return r;
}

Result<bool> Sink::Exists(const Context& ctx, const std::string& key) { return bucket_->Exists(ctx, key); }

ListIterator Sink::List(const std::string& prefix) { return ListIterator(bucket_->List(prefix)); }

Result<std::string> Sink::SignedURL(const Context& ctx, const std::string& key, Duration validity) {
  Result<std::string> u = bucket_->SignedURL(ctx, key, validity);
  if (!u) return std::unexpected(Errorf("sink: signed URL for %q: %w", key, missingAs(u.error())));
  return u;
}

Error Sink::Close() {
  if (Error err = bucket_->Close()) return Errorf("sink: close bucket: %w", err);
  return Error();
}

SinkOption WithBufferSize(int64_t size) {
  return [size](Sink& s) { s.bufferSize_ = size; };
}

Result<std::shared_ptr<Sink>> ResolveSink(const Context& ctx, const std::string& location,
                                          const std::vector<SinkOption>& opts) {
  Result<url::URL> u = url::Parse(location);
  if (!u) return std::unexpected(u.error());
  std::string scheme = u->scheme;
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Keeps what follows the last plus: in "blob+s3" it is at index 4, five characters are erased
  // and "s3" remains. Only this copy is shortened; OpenBucket still gets the scheme as written.
  if (const size_t plus = scheme.rfind('+'); plus != std::string::npos && plus != 0) scheme.erase(0, plus + 1);

  Result<std::shared_ptr<bucket::Bucket>> b;
  if (scheme.empty() || scheme == "file") {
    b = newFileblobSink(u->path);
  } else if (scheme == "s3" || scheme == "gs" || scheme == "azblob" || scheme == "mem") {
    b = bucket::OpenBucket(ctx, scheme == "s3" ? withS3DefaultChecksumCalculation(location) : location);
    if (!b) b = std::unexpected(Errorf("sink: open bucket: %w", b.error()));
  } else {
    // Returned directly, so this error lacks the "failed to create object storage sink" prefix
    // that failures to open get below.
    return std::unexpected(Errorf("unsupported sink URI scheme: %q", scheme));
  }
  if (!b) return std::unexpected(Errorf("failed to create object storage sink: %w", b.error()));
  auto sink = std::make_shared<Sink>(std::move(*b));
  // Applied in order, so a later option overrides an earlier one, and before the sink is handed
  // out, because bufferSize_ is read without a lock.
  for (const SinkOption& opt : opts) opt(*sink);
  return sink;
}

}  // namespace ostrel::backup
