// The "authorization" header of a call: parsing and checking never crash,
// every refusal has one of the fixed codes and texts, and a call is
// accepted only with a digest over exactly the time it carries, within 30
// seconds of the server's clock.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "auth/auth.h"
#include "fuzz/fuzz.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"

namespace {

using ostrel::Context;
using ostrel::fuzz::Input;
namespace auth = ostrel::auth;
namespace codes = ostrel::codes;
namespace metadata = ostrel::metadata;
namespace status = ostrel::status;

constexpr char kSecret[] = "fuzz-secret";
constexpr int64_t kNow = 1'700'000'000;
const std::chrono::system_clock::time_point kClock{std::chrono::seconds(kNow)};

std::string Hmac(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret, sizeof(kSecret) - 1, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void Check(const std::string& header) {
  const Context ctx = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"authorization", header}));
  auto info = auth::ExtractAuthInfo(ctx);
  const status::Status st = status::Convert(auth::CheckToken(ctx, kSecret, kClock));
  switch (st.code()) {
    case codes::OK:
      FUZZ_CHECK(info && info->Version == "v2" && info->SignedMessage == Hmac(info->Message), header);
      break;
    case codes::Unauthenticated:
      FUZZ_CHECK(!info && st.message() == "authentication required", header);
      break;
    case codes::PermissionDenied:
      FUZZ_CHECK(info && st.message().starts_with("permission denied: "), header);
      break;
    default:
      FUZZ_CHECK(false, header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:  // the header as a caller sends it
      Check(std::string(in.Rest()));
      break;
    case 1: {  // a token signed right over any time text
      const std::string message(in.Rest());
      Check("Bearer v2." + [&] {
        std::string hex;
        for (unsigned char c : Hmac(message)) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return hex;
      }() + "." + message);
      break;
    }
    case 2: {  // a good token of any time: accepted exactly within the window
      const auto ts = static_cast<int64_t>(in.Integer(8));
      const std::string header = "Bearer " + auth::V2Token(kSecret, ts);
      const Context ctx = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"authorization", header}));
      const bool inside = ts >= kNow - 30 && ts <= kNow + 30;
      FUZZ_CHECK(!auth::CheckToken(ctx, kSecret, kClock) == inside, header);
      break;
    }
  }
  return 0;
}
