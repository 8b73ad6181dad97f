/*
 * Tests the making, splitting and checking of tokens, mostly against a fixed clock. Token signs
 * any message under any version with direct OpenSSL calls, and WithHeader and WithToken turn a
 * value into the context of an incoming call. The table in CheckToken runs such contexts through
 * the check and compares code, message and, where a reason is named, the growth of the error
 * counter. The last test uses the real clock, since the credentials read it themselves.
 */
#include "auth/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed time makes the edges of the validity window exact, whatever the machine's clock says.
constexpr int64_t kNow = 1'700'000'000;
const system_clock::time_point kClock{seconds(kNow)};
const std::string kSecret = "s3cr3t";

// "v2.<hex HMAC of message>.<message>", for any message.
std::string Token(const std::string& secret, const std::string& message, const std::string& version = "v2") {
  // Signed here without V2Token, so that a mistake in the digest or its encoding shows up as a
  // difference and not as the same mistake on both sides.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  std::string hex;
  // Two digits per byte, with the leading zero kept: 0x0a must become "0a", or the digest would
  // come out too short.
  for (unsigned i = 0; i < len; ++i) hex += Sprintf("%02x", digest[i]);
  return version + "." + hex + "." + message;
}

// Takes the whole header value, so that cases can leave out the scheme or change it.
Context WithHeader(const std::string& value) {
  return metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"authorization", value}));
}
Context WithToken(const std::string& token) { return WithHeader("Bearer " + token); }

// The counter is shared by the whole process and keeps its value between cases, so callers compare
// readings before and after a call. The labels must match those CheckV2 sets.
double Errors(const std::string& reason) {
  return testhelper::MetricValue("ostrel_authentication_errors_total", {{"version", "v2"}, {"error", reason}});
}

TEST(AuthTest, V2TokenForm) {
  EXPECT_EQ(V2Token(kSecret, kNow), Token(kSecret, "1700000000"));
  // Pins what the comparison above leaves implicit: 64 lower-case digits, two for each of the
  // digest's 32 bytes.
  EXPECT_THAT(V2Token(kSecret, kNow), ::testing::MatchesRegex("v2\\.[0-9a-f]{64}\\.1700000000"));
}

TEST(AuthTest, CheckToken) {
  const std::string now = std::to_string(kNow);
  const std::string valid = V2Token(kSecret, kNow);
  // Skips the three characters of "v2." and takes the 64 digits of the digest.
  const std::string digest = valid.substr(3, 64);
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The rows below fill these fields by position, so their order matters; a row that stops early
  // gets OK, no message, the fixed clock and the usual secret.
  struct Case {
    std::string name;
    Context ctx;
    codes::Code code = codes::OK;
    std::string message;
    // When empty, the counter is not looked at.
    std::string counted;  // the reason counted as an error, if any
    system_clock::time_point clock = kClock;
    std::string secret = kSecret;
  };
  const std::string expired = "permission denied: token has expired";
  const std::string future = "permission denied: token's validity window is in future";
  const std::string wrong_hmac = "permission denied: wrong hmac signature";
  const std::string required = "authentication required";
  // The rows pin the edges of the window: kNow - 30 equals the lower limit and passes, and a clock
  // half a second later moves that limit to kNow - 29.5 and refuses it. The far future and far
  // past rows use the limits of int64_t, whose nanoseconds would not fit in 64 bits. Dropping two
  // digits leaves 31 bytes, which tests the size comparison.
  const Case cases[] = {
      {"valid", WithToken(valid)},
      {"30 s old", WithToken(V2Token(kSecret, kNow - 30))},
      {"30 s ahead", WithToken(V2Token(kSecret, kNow + 30))},
      {"31 s old", WithToken(V2Token(kSecret, kNow - 31)), codes::PermissionDenied, expired, "token has expired"},
      {"31 s ahead", WithToken(V2Token(kSecret, kNow + 31)), codes::PermissionDenied, future,
       "token's validity window is in future"},
      {"30 s old, clock half a second on", WithToken(V2Token(kSecret, kNow - 30)), codes::PermissionDenied, expired,
       "token has expired", kClock + milliseconds(500)},
      {"far future", WithToken(Token(kSecret, "9223372036854775807")), codes::PermissionDenied, future,
       "token's validity window is in future"},
      {"far past", WithToken(Token(kSecret, "-9223372036854775808")), codes::PermissionDenied, expired,
       "token has expired"},
      {"scheme in any case", WithHeader("bEaReR " + valid)},
      {"upper-case digest", WithToken("v2." + upper_digest + "." + now)},
      // The digest is checked before the time.
      {"wrong hmac", WithToken(V2Token("other", kNow)), codes::PermissionDenied, wrong_hmac, "wrong hmac signature"},
      {"wrong hmac, expired", WithToken(V2Token("other", kNow - 3600)), codes::PermissionDenied, wrong_hmac,
       "wrong hmac signature"},
      {"digest one byte short", WithToken("v2." + digest.substr(2) + "." + now), codes::PermissionDenied,
       wrong_hmac, "wrong hmac signature"},
      {"digest over another time", WithToken("v2." + digest + "." + std::to_string(kNow + 1)),
       codes::PermissionDenied, wrong_hmac, "wrong hmac signature"},
      // The split stops after the second dot: a fractional time stays whole.
      {"fractional timestamp", WithToken(Token(kSecret, now + ".5")), codes::PermissionDenied,
       "permission denied: cannot parse timestamp: parsing \"1700000000.5\": invalid syntax",
       "cannot parse timestamp"},
      {"timestamp out of range", WithToken(Token(kSecret, "9223372036854775808")), codes::PermissionDenied,
       "permission denied: cannot parse timestamp: parsing \"9223372036854775808\": value out of range",
       "cannot parse timestamp"},
      {"empty timestamp", WithToken(Token(kSecret, "")), codes::PermissionDenied,
       "permission denied: cannot parse timestamp: parsing \"\": invalid syntax", "cannot parse timestamp"},
      {"other version", WithToken(Token(kSecret, now, "v1")), codes::PermissionDenied,
       "permission denied: invalid token version"},
      {"missing header", Context(), codes::Unauthenticated, required},
      {"empty header", WithHeader(""), codes::Unauthenticated, required},
      {"other scheme", WithHeader("Basic " + valid), codes::Unauthenticated, required},
      {"scheme alone", WithHeader("Bearer"), codes::Unauthenticated, required},
      {"two parts", WithToken("v2." + digest), codes::Unauthenticated, required},
      {"middle part not hexadecimal", WithToken("v2.xyz." + now), codes::Unauthenticated, required},
      {"odd number of digits", WithToken("v2.abc." + now), codes::Unauthenticated, required},
      {"empty secret", WithToken(valid), codes::Unauthenticated, "secret must not be empty", "", kClock, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be read before the check runs, or the increase would be missed.
    const double before = c.counted.empty() ? 0 : Errors(c.counted);
    // An accepted token gives an empty Error, which the table expects to convert to OK with no
    // message.
    const status::Status st = status::Convert(CheckToken(c.ctx, c.secret, c.clock));
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
    if (!c.counted.empty()) {
      EXPECT_EQ(Errors(c.counted), before + 1);
    }
  }
}

TEST(AuthTest, ExtractAuthInfo) {
  // The version is only split off here, not judged, so "v9" goes through.
  auto info = ExtractAuthInfo(WithToken("v9.00ff.a.b"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "v9");
  // The length is given because the bytes begin with a zero, at which a plain literal would end.
  EXPECT_EQ(info->SignedMessage, std::string("\x00\xff", 2));
  EXPECT_EQ(info->Message, "a.b");

  // Only the first value counts.
  metadata::MD md;
  // The middle part is empty, which still counts as hexadecimal and decodes to no bytes.
  md.Append("authorization", "Bearer v1..1");
  md.Append("authorization", "Bearer " + V2Token(kSecret, kNow));
  info = ExtractAuthInfo(metadata::NewIncomingContext(Context(), md));
  ASSERT_TRUE(info);
  // The second value would have given "v2".
  EXPECT_EQ(info->Version, "v1");
}

TEST(AuthTest, CredentialsCarryAFreshToken) {
  auto creds = RPCCredentialsV2(kSecret);
  EXPECT_FALSE(creds->RequireTransportSecurity());
  auto md = creds->GetRequestMetadata(Context());
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 1u);
  const std::string header = md->GetFirst("authorization");
  ASSERT_TRUE(header.starts_with("Bearer v2."));
  // An Error is true when it holds a failure, so false means the token was accepted. It was made a
  // moment ago by the same clock, well inside the 30 seconds.
  EXPECT_FALSE(CheckToken(WithHeader(header), kSecret, system_clock::now()));
}

}  // namespace
}  // namespace ostrel::auth
