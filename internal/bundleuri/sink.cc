/*
 * Maps repositories to object keys and wraps the bucket that holds their bundles. Writing and
 * signing take the same kind of key, so a bundle is found again only if the key is built from the
 * same storage name, path and bundle name.
 */
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/structerr/structerr.h"

namespace ostrel::bundleuri {

// The first "virtual_storage" value in the incoming metadata replaces the storage name:
// "default/repo.git/uri/default.bundle" becomes "virtual/repo.git/uri/default.bundle". The
// strategy also tracks repositories by this key.
std::string bundleRelativePath(const Context& ctx, const std::string& storage, const std::string& relativePath,
                               const std::string& name) {
  std::string storageName = storage;
  if (const metadata::MD* md = metadata::FromIncomingContext(ctx)) {
    if (const auto& values = md->Get("virtual_storage"); !values.empty()) storageName = values.front();
  }
  return storageName + "/" + relativePath + "/uri/" + name + ".bundle";
}

Result<std::shared_ptr<Sink>> NewSink(const Context& ctx, const std::string& url) {
  Result<std::shared_ptr<bucket::Bucket>> b = bucket::OpenBucket(ctx, url);
  if (!b) return std::unexpected(Errorf("open bucket: %w", b.error()));
  return std::make_shared<Sink>(std::move(*b));
}

// Later generations reuse the key, so HTTP caches are told not to store the object, nor may
// intermediaries alter its bytes.
Result<std::unique_ptr<bucket::ObjectWriter>> Sink::getWriter(const Context& ctx, const std::string& key) const {
  Result<std::unique_ptr<bucket::ObjectWriter>> w = bucket_->NewWriter(
      ctx, key, {.CacheControl = "no-store, no-transform", .ContentType = "application/octet-stream"});
  if (!w) return std::unexpected(Errorf("new writer for %q: %w", key, w.error()));
  return w;
}

// Existence is checked before signing, so that no URL is issued for an absent object. A failed
// check also gives NotFound, with its cause wrapped.
Result<std::string> Sink::signedURL(const Context& ctx, const std::string& key) const {
  Result<bool> exists = bucket_->Exists(ctx, key);
  if (exists && *exists) {
    Result<std::string> url = bucket_->SignedURL(ctx, key, 10 * kMinute);
    if (!url) return std::unexpected(Errorf("signed URL: %s", url.error().Message()));
    return url;
  }
  if (!exists) return std::unexpected(structerr::NewNotFound("no bundle available: %w", exists.error()));
  return std::unexpected(structerr::NewNotFound("no bundle available"));
}

}  // namespace ostrel::bundleuri
