#include "internal/helper/text/text.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "internal/base/io.h"

namespace ostrel::text {

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyscallError("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<std::string> RandomUUID() {
  auto hex = RandomHex(16);
  if (!hex) return hex;
  std::string& h = *hex;
  h[12] = '4';                                                              // version 4
  h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace ostrel::text
