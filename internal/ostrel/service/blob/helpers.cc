/*
 * Moves blob content between readers and writers in bounded chunks, drains readers to their end,
 * and puts a request's optional repository before the locator.
 */
#include "internal/ostrel/service/blob/helpers.h"

#include <algorithm>
#include <span>

namespace ostrel::blob {

copyResult copyLimited(Writer& dst, Reader& src, int64_t limit, std::string& buf) {
  copyResult res;
  while (limit < 0 || res.copied < limit) {
    size_t want = buf.size();
    // With limit 10 and a 4-byte buffer, full reads ask for 4, 4 and 2 bytes, so nothing past the
    // limit is taken from src.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit - res.copied));
    Result<size_t> n = src.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (Is(n.error(), ErrEOF)) {
        res.ended = true;
      } else {
        res.err = n.error();
      }
      return res;
    }
    // An empty read is not the end of the source; only ErrEOF is.
    if (*n == 0) continue;
    if (Error err = dst.Write(std::string_view(buf.data(), *n))) {
      res.err = err;
      return res;
    }
    res.copied += static_cast<int64_t>(*n);
  }
  // Reaching the limit leaves ended false, even when src has no bytes left.
  return res;
}

Error discard(Reader& src) {
  char buf[8192];
  for (;;) {
    Result<size_t> n = src.Read(std::span<char>(buf, sizeof(buf)));
    if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
  }
}

Error validateRepository(const Context& ctx, const storages::Locator& locator, bool has,
                         const ::ostrel::Repository& repo) {
  if (!has) return locator.ValidateRepository(ctx, nullptr);
  const storages::RepositoryMessage message(repo);
  return locator.ValidateRepository(ctx, &message);
}

}  // namespace ostrel::blob
