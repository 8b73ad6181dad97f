/*
 * Makes and checks bearer tokens that carry an HMAC over the time they were made. On the client
 * side, the credentials call V2Token with the current second and put the result in the call's
 * metadata. On the server side, CheckToken splits the header with ExtractAuthInfo, tests the
 * version and hands the parts to CheckV2, which compares the digest before it reads the time. Both
 * sides sign through HmacSHA256, over the timestamp exactly as the token spells it. Header faults
 * come back as Unauthenticated, token faults as PermissionDenied.
 */
#include "auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"

namespace ostrel::auth {

namespace {

constexpr std::string_view kTokenVersion = "v2";

::prometheus::Family<::prometheus::Counter>& ErrorCounter() {
  // Registered on the first call and kept for the life of the process; a function-local static is
  // initialised once even when several threads fail at the same moment.
  static auto* family = &::prometheus::BuildCounter()
                             .Name("ostrel_authentication_errors_total")
                             .Help("Counts of Ostrel request authentication errors")
                             .Register(*monitoring::DefaultRegistry());
  return *family;
}

std::string HmacSHA256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  // The raw digest, 32 bytes for SHA-256, which may contain zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a signed byte from 0x80 up would shift to a negative
  // index. 0xaf gives 'a' (10), then 'f' (15).
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Whole pairs come first, so a bad byte is reported before an odd length: "xyz" fails on "xy",
  // while "abc" passes "ab" and then fails for its length. Empty text decodes to an empty string.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Errorf("invalid byte in hexadecimal text: %q", text.substr(i, 2)));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) return std::unexpected(Errorf("invalid byte in hexadecimal text: %q", text.substr(text.size() - 1)));
    return std::unexpected(NewError("odd length hexadecimal text"));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A signed 64-bit decimal integer with an optional sign, nothing else.
Result<int64_t> ParseInt64(std::string_view text) {
  const auto syntax = [&] { return std::unexpected(Errorf("parsing %q: invalid syntax", text)); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  // Wide enough to hold 2^63, the magnitude of INT64_MIN, which an int64_t cannot.
  unsigned __int128 value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    // After an overflow the sum stops growing but the scan goes on, so that a stray character
    // further along still yields "invalid syntax" and not "value out of range".
    if (!overflow) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      overflow = value > static_cast<unsigned __int128>(INT64_MAX) + 1;
    }
  }
  // The limit differs by sign: "-9223372036854775808" passes, "9223372036854775808" does not.
  if (overflow || (!negative && value > static_cast<unsigned __int128>(INT64_MAX))) {
    return std::unexpected(Errorf("parsing %q: value out of range", text));
  }
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
}

Error PermissionDenied(std::string_view reason) {
  return status::Errorf(codes::PermissionDenied, "permission denied: %s", reason);
}

// The version 2 check; a failure is counted by its reason.
Error CheckV2(const AuthInfo& info, std::string_view secret, std::chrono::system_clock::time_point target_time) {
  // The reason becomes a metric label and is one of a few fixed strings; the message may quote the
  // token's text, which as a label would open a new time series for each value.
  auto fail = [](std::string_view reason, std::string_view message) {
    ErrorCounter().Add({{"version", std::string(kTokenVersion)}, {"error", std::string(reason)}}).Increment();
    return PermissionDenied(message);
  };

  const std::string expected = HmacSHA256(secret, info.Message);
  // The sizes must match first, since CRYPTO_memcmp reads expected.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, which a plain comparison would
  // reveal.
  if (expected.size() != info.SignedMessage.size() ||
      CRYPTO_memcmp(expected.data(), info.SignedMessage.data(), expected.size()) != 0) {
    return fail("wrong hmac signature", "wrong hmac signature");
  }

  // Reached only when the digest matches, so a parse failure means that a holder of the secret
  // signed something other than an integer, such as "1700000000.5".
  auto seconds = ParseInt64(info.Message);
  if (!seconds) {
    return fail("cannot parse timestamp", Sprintf("%s: %s", "cannot parse timestamp", seconds.error().Message()));
  }

  // In nanoseconds, wide enough that no timestamp overflows.
  constexpr __int128 kNanos = 1'000'000'000;
  const __int128 issued = static_cast<__int128>(*seconds) * kNanos;
  const __int128 target = std::chrono::duration_cast<std::chrono::nanoseconds>(target_time.time_since_epoch()).count();
  const __int128 window = static_cast<__int128>(kTokenValidityDuration.count()) * kNanos;
  // Both ends are inclusive. A token for second 100 is accepted at exactly 130 s and refused at
  // 130.5 s, because target_time keeps its fraction.
  if (issued < target - window) return fail("token has expired", "token has expired");
  if (issued > target + window) return fail("token's validity window is in future", "token's validity window is in future");
  return Error();
}

class CredentialsV2 final : public rpc::PerRPCCredentials {
 public:
  explicit CredentialsV2(std::string secret) : shared_secret_(std::move(secret)) {}

  Result<metadata::MD> GetRequestMetadata(const Context&) const override {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The fraction is cut off: a token made at 100.9 s says 100, and so expires 29.1 s after it
    // was made.
    const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    metadata::MD md;
    md.Append("authorization", "Bearer " + V2Token(shared_secret_, ts));
    return md;
  }

  bool RequireTransportSecurity() const override { return false; }

 private:
  std::string shared_secret_;
};

}  // namespace

Result<AuthInfo> ExtractAuthInfo(const Context& ctx) {
  // A context without incoming metadata gives null, which is handled like an empty header.
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  const std::string value = md ? md->GetFirst("authorization") : std::string();
  if (value.empty()) return std::unexpected(NewError("request unauthenticated with bearer"));

  const size_t space = value.find(' ');
  if (space == std::string::npos) return std::unexpected(NewError("bad authorization string"));
  if (!EqualFold(std::string_view(value).substr(0, space), "bearer")) {
    return std::unexpected(NewError("request unauthenticated with bearer"));
  }
  const std::string_view token = std::string_view(value).substr(space + 1);

  // Only the first two dots split, so the last part may contain more: "v9.00ff.a.b" gives "v9",
  // the bytes of "00ff" and "a.b". With no first dot, second is npos as well, and one test covers
  // both cases.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(NewError("invalid token format"));

  auto signed_message = DecodeHex(token.substr(first + 1, second - first - 1));
  if (!signed_message) return std::unexpected(signed_message.error());
  return AuthInfo{std::string(token.substr(0, first)), std::move(*signed_message),
                  std::string(token.substr(second + 1))};
}

Error CheckToken(const Context& ctx, std::string_view secret, std::chrono::system_clock::time_point target_time) {
  if (secret.empty()) return status::Errorf(codes::Unauthenticated, "secret must not be empty");

  auto info = ExtractAuthInfo(ctx);
  // The particular error is dropped; the caller learns only that authentication is required.
  if (!info) return status::Errorf(codes::Unauthenticated, "authentication required");

  // Refused before CheckV2, so another version does not add to the error counter.
  if (info->Version != kTokenVersion) return PermissionDenied("invalid token version");
  return CheckV2(*info, secret, target_time);
}

std::string V2Token(std::string_view secret, int64_t unix_seconds) {
  // The same text is signed and appended, because the server computes its digest over the received
  // characters. For 1700000000 the token has 3 + 64 + 1 + 10 = 78 characters.
  const std::string ts = std::to_string(unix_seconds);
  return std::string(kTokenVersion) + "." + LowerHex(HmacSHA256(secret, ts)) + "." + ts;
}

std::shared_ptr<const rpc::PerRPCCredentials> RPCCredentialsV2(std::string shared_secret) {
  return std::make_shared<CredentialsV2>(std::move(shared_secret));
}

}  // namespace ostrel::auth
