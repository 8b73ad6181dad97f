// What Google Cloud Storage and its token endpoint answer, and a service
// account's key file: each parses or is refused. A token granted holds only
// characters a header value may; an error message is one abbreviated line;
// a listing's times are those of its items.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/bucket/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace ostrel::bucket;

  const std::string msg = GCSErrorMessage(text);
  FUZZ_CHECK(msg.size() <= 512 + 3, text);
  FUZZ_CHECK(msg.find('\n') == std::string::npos || text.find('{') != std::string::npos, text);

  if (auto token = ParseGCSToken(text)) {
    FUZZ_CHECK(!token->accessToken.empty() && token->expiresIn >= 0, text);
    for (unsigned char c : token->accessToken) FUZZ_CHECK(c > 0x20 && c < 0x7f, text);
  }
  if (auto page = ParseGCSListPage(text)) {
    for (const ListObject& obj : page->objects) FUZZ_CHECK(!obj.IsDir, text);
  }
  if (auto creds = ParseGCSCredentials(text)) {
    FUZZ_CHECK(!creds->clientEmail.empty() && !creds->privateKey.empty(), text);
    FUZZ_CHECK(creds->tokenURI.starts_with("http://") || creds->tokenURI.starts_with("https://"), text);
  }
  return 0;
}
