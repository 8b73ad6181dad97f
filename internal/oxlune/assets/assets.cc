/*
 * Looks up a compressed asset by name and returns it unpacked. Asset turns backslashes into
 * slashes, finds the bytes through embedded and passes them to gunzip; nothing is cached, so each
 * call decompresses again.
 */
#include "internal/oxlune/assets/assets.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "internal/base/format.h"

namespace ostrel::assets {

// Generated (generate.py).
std::optional<std::string_view> embedded(std::string_view name);

Result<std::string> gunzip(std::string_view name, std::string_view compressed) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header and trailer, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(Errorf("Read %q: %v", name, std::string("gzip: cannot initialise the decompressor")));
  }
  std::string out;
  // zlib declares next_in without const here, but inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  // Only Z_STREAM_END means that the stream was read through its trailer. Z_BUF_ERROR means that
  // inflate could make no progress, which with an emptied output buffer on each pass means that
  // the input ran out.
  if (rc != Z_STREAM_END) {
    return std::unexpected(
        Errorf("Read %q: %v", name, std::string(rc == Z_BUF_ERROR || rc == Z_OK ? "unexpected EOF" : "gzip: " + msg)));
  }
  return out;
}

Result<std::string> Asset(std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  std::optional<std::string_view> data = embedded(canonical);
  if (!data) return std::unexpected(Errorf("Asset %s not found", canonical));
  return gunzip(canonical, *data);
}

}  // namespace ostrel::assets
