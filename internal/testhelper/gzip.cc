/*
 * Compresses a whole buffer in one call into a single gzip member held in a string.
 */
#include "internal/testhelper/gzip.h"

#include <zlib.h>

namespace ostrel::testhelper {

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits, plus 16 for a gzip header and trailer.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete; the string
  // is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace ostrel::testhelper
