// Helpers shared by the blob service's handlers: content copying and the
// repository check every request starts with.
//
// Thread safety: functions only; each call uses what it is given.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_HELPERS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_HELPERS_H_

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::blob {

struct copyResult {
  int64_t copied = 0;
  // Whether the source ended (ErrEOF) before the limit was reached.
  bool ended = false;
  // A failure of either side; the end of the source is none.
  Error err;
};

// Copies from src to dst until src ends or, when limit is not negative,
// limit bytes went through. Every read asks for at most buf.size() bytes,
// and each chunk read becomes one write.
copyResult copyLimited(Writer& dst, Reader& src, int64_t limit, std::string& buf);

// Reads src to its end and drops what it reads.
Error discard(Reader& src);

// The locator's verdict on the request's repository (absent: not set).
Error validateRepository(const Context& ctx, const storages::Locator& locator, bool has,
                         const ::ostrel::Repository& repo);

}  // namespace ostrel::blob

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_HELPERS_H_
