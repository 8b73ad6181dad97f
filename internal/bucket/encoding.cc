// What the requests of several object stores share: encodings, digests,
// query texts, times, settings and the HTTP transport.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/bucket/internal.h"

namespace ostrel::bucket {

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string percentEncode(std::string_view s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string canonicalQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    out += (out.empty() ? "" : "&") + percentEncode(k, false) + "=" + percentEncode(v, false);
  }
  return out;
}

std::string firstValue(const url::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string utcText(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::shared_ptr<httpclient::RoundTripper> NewStoreTransport() {
  httpclient::TransportOptions opts;
  opts.http1_only = true;
  return httpclient::NewTransport(opts);
}

Error SendWholeParts(std::string& buf, std::string_view data, size_t partSize,
                     const std::function<Error(std::string part)>& send) {
  buf.append(data);
  while (buf.size() >= partSize) {
    if (Error err = send(buf.substr(0, partSize))) return err;
    buf.erase(0, partSize);
  }
  return Error();
}

}  // namespace ostrel::bucket
