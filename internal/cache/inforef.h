// The disk cache in front of the reference advertisement of smart-HTTP
// fetches: a protocol-v0 advertisement depends only on the repository's
// state, so InfoRefsUploadPack serves it from the cache when it can and
// stores it while generating it when it cannot.
//
// Thread safety: tryCache may run for any number of calls at once.
#ifndef OSTREL_INTERNAL_CACHE_INFOREF_H_
#define OSTREL_INTERNAL_CACHE_INFOREF_H_

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cache/cache.h"
#include "internal/log/logger.h"
#include "smarthttp.pb.h"

namespace ostrel::cache {

class infoRefCache {  // NOLINT: the name its users know.
 public:
  // logger is the service's; it gains the field "service" = "upload-pack".
  infoRefCache(const log::Logger& logger, std::shared_ptr<Streamer> streamer);

  // Writes the advertisement for req into w: the stored one on a hit;
  // otherwise what generator writes into the writer it is given, stored on
  // the way when the cache takes it. Requests with Git configuration or a
  // protocol version go straight to generator, as does every request the
  // cache cannot serve (a lease open, a broken cache). The bytes reaching w
  // are always generator's (or, on a hit, those it wrote earlier for the
  // same key); w is not used after the return. Errors: generator's, or
  // Internal "cache copy: %w" when a hit cannot be copied into w.
  Error tryCache(const Context& ctx, const InfoRefsRequest& req, Writer& w,
                 const std::function<Error(Writer&)>& generator) const;

 private:
  log::Logger logger_;
  std::shared_ptr<Streamer> streamer_;
};

}  // namespace ostrel::cache

#endif  // OSTREL_INTERNAL_CACHE_INFOREF_H_
