// Gzip of a whole buffer in memory, for tests and benchmarks that send what
// a client compresses (a smart-HTTP request body, say). Header-only: its
// users link zlib themselves. Thread-compatible: no state is shared.
#ifndef OSTREL_INTERNAL_TESTHELPER_GZIP_H_
#define OSTREL_INTERNAL_TESTHELPER_GZIP_H_

#include <zlib.h>

#include <string>
#include <string_view>

namespace ostrel::testhelper {

// A single gzip member of data (the default level, no file name or time).
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the deflate stream; the gzip header and trailer
  // take less than the 32 bytes more.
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

#endif  // OSTREL_INTERNAL_TESTHELPER_GZIP_H_
