#include "internal/streamcache/streamcache.h"

#include "internal/helper/counting_writer.h"

namespace ostrel::streamcache {

std::pair<FetchResult, Error> NullCache::Fetch(const Context&, const std::string&, Writer& dst,
                                               const Generator& generate) {
  helper::CountingWriter counter(dst);
  Error err = generate(counter);
  return {FetchResult{.written = counter.N, .created = true}, err};
}

std::shared_ptr<Cache> NewNullCache() { return std::make_shared<NullCache>(); }

}  // namespace ostrel::streamcache
