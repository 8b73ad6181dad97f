// Remote URLs and names from requests: whatever ValidateRemoteURL accepts,
// Git reads as an http, https, ssh or git URL or as an scp-like SSH
// location whose host cannot pass for an option, never as a path, a file
// URL or a remote helper; every refusal is InvalidArgument. The reading
// below follows Git's own: the "<transport>::" helper form first, then
// "<scheme>://", then a local path unless the first ":" comes before any
// "/". A name ValidateRemoteName accepts holds none of the characters a
// reference name may not hold (control characters, blanks, ":" and the
// like), so it cannot end a configuration key's line or reach Git as a URL.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/structerr/structerr.h"

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

enum class Reading { kHelper, kURL, kLocal, kSCP };

Reading gitReads(std::string_view url, std::string& scheme) {
  size_t n = 0;
  while (n < url.size() && isSchemeChar(url[n], n == 0)) ++n;
  if (n > 0 && url.substr(n).starts_with("::")) return Reading::kHelper;
  if (n > 0 && url.substr(n).starts_with("://")) {
    scheme = std::string(url.substr(0, n));
    return Reading::kURL;
  }
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return Reading::kLocal;
  return Reading::kSCP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);

  if (ostrel::Error err = ostrel::gitcmd::ValidateRemoteURL(url)) {
    FUZZ_CHECK(ostrel::structerr::GRPCCode(err) == ostrel::codes::InvalidArgument, url);
  } else {
    std::string scheme;
    const Reading reading = gitReads(url, scheme);
    FUZZ_CHECK(reading == Reading::kURL || reading == Reading::kSCP, url);
    if (reading == Reading::kURL) {
      FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "ssh" || scheme == "git", url);
      FUZZ_CHECK(url.size() > scheme.size() + 3 && url[scheme.size() + 3] != '-', url);
    } else {
      FUZZ_CHECK(url.front() != '-', url);
    }
    for (unsigned char c : url) FUZZ_CHECK(c >= 0x20 && c != 0x7f, url);
  }

  if (!ostrel::gitcmd::ValidateRemoteName(url)) {
    FUZZ_CHECK(!url.empty() && !url.starts_with('/') && !url.ends_with('/'), url);
    for (unsigned char c : url) {
      FUZZ_CHECK(c >= 0x20 && c != 0x7f && std::string_view(" :\\*?[~^").find(static_cast<char>(c)) ==
                                               std::string_view::npos,
                 url);
    }
  }
  return 0;
}
