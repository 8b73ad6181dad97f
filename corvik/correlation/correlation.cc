/*
 * Makes request IDs and carries them, together with a client name, in a context and in outgoing
 * HTTP headers. A new ID takes the clock in milliseconds, asks the shared MonotonicEntropy for 80
 * bits and has EncodeULID turn both into text; if the entropy fails, SafeRandomID switches to a
 * form made from the clock alone. The context functions store and look up values under two private
 * keys. The round tripper takes the ID from the request's context but the client name from its own
 * construction.
 */
#include "corvik/correlation/correlation.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/io.h"

namespace ostrel::correlation {

namespace {

const ContextKey<std::string> kCorrelationIDKey{"correlation.id"};
const ContextKey<std::string> kClientNameKey{"correlation.client_name"};

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The process-wide entropy of new IDs: operating-system randomness read
// through a buffer, and the last ULID's random part, so that IDs made within
// one millisecond keep increasing.
class MonotonicEntropy {
 public:
  // The 80 random bits for a ULID of millisecond ms.
  Result<std::pair<uint16_t, uint64_t>> Next(uint64_t ms) {
    std::lock_guard lock(mu_);
    // Within one millisecond the previous 80-bit value is raised by a random 32-bit step instead
    // of being drawn anew, so a later ID sorts after an earlier one.
    if (have_last_ && ms == last_ms_) {
      uint32_t inc = 0;
      // A step of zero would repeat the last ID, so it is drawn again.
      while (inc == 0) {
        if (Error err = Read(&inc, sizeof inc)) return std::unexpected(err);
      }
      const uint64_t lo = last_lo_ + inc;
      uint16_t hi = last_hi_;
      // Unsigned addition wraps, so a sum below the old value means a carry: with last_lo_ at 2^64
      // - 1 and inc at 2, lo is 1 and hi goes up by one.
      if (lo < last_lo_) {
        if (hi == UINT16_MAX) return std::unexpected(NewError("ulid: monotonic entropy overflow"));
        ++hi;
      }
      last_lo_ = lo;
      last_hi_ = hi;
      return std::make_pair(hi, lo);
    }
    uint16_t hi;
    uint64_t lo;
    if (Error err = Read(&hi, sizeof hi)) return std::unexpected(err);
    if (Error err = Read(&lo, sizeof lo)) return std::unexpected(err);
    // The state changes only after both reads succeed; a failed read leaves the previous value as
    // it was for the next call.
    have_last_ = true;
    last_ms_ = ms;
    last_hi_ = hi;
    last_lo_ = lo;
    return std::make_pair(hi, lo);
  }

 private:
  // Copies n bytes out of the buffer and refills it when used up; the caller must hold mu_. Bytes
  // are handed out once, since pos_ only moves forward until a refill.
  Error Read(void* dst, size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    while (n > 0) {
      if (pos_ == len_) {
        const ssize_t got = getrandom(buf_.data(), buf_.size(), 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          return SyscallError("getrandom", errno);
        }
        pos_ = 0;
        // getrandom may return fewer bytes than asked for, so len_ records how many are valid.
        len_ = static_cast<size_t>(got);
      }
      const size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return Error();
  }

  // Guards the fields below; the buffer position and the last value must change together.
  std::mutex mu_;
  std::array<unsigned char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool have_last_ = false;
  uint64_t last_ms_ = 0;
  uint16_t last_hi_ = 0;
  uint64_t last_lo_ = 0;
};

MonotonicEntropy& Entropy() {
  // Initialised once even when threads race, and never deleted, so IDs can still be made while
  // other static objects are being destroyed.
  static auto* entropy = new MonotonicEntropy;
  return *entropy;
}

// The 26-character text of a ULID: 48 bits of time, 80 random bits.
std::string EncodeULID(uint64_t ms, uint16_t hi, uint64_t lo) {
  // 128 bits as (top 64, bottom 64).
  const uint64_t top = (ms << 16) | hi;
  const uint64_t bottom = lo;
  std::string out(26, '0');
  // Character i covers bits [125 - 5i, 130 - 5i) of a 130-bit number whose
  // top two bits are zero.
  for (int i = 0; i < 26; ++i) {
    const int shift = 125 - 5 * i;  // bit position of the character's lowest bit
    uint64_t v;
    if (shift >= 64) {
      v = top >> (shift - 64);
    } else if (shift + 5 <= 64) {
      v = bottom >> shift;
    } else {
      // Only i = 13 gets here: shift is 60, so four bits come from the top of bottom and the fifth
      // is the lowest bit of top, moved up by 64 - 60 = 4.
      v = (bottom >> shift) | (top << (64 - shift));
    }
    out[i] = kCrockford[v & 0x1F];
  }
  return out;
}

uint64_t NowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Context ContextWithCorrelation(const Context& ctx, std::string id) {
  return WithValue(ctx, kCorrelationIDKey, std::move(id));
}

std::string ExtractFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kCorrelationIDKey);
  return id ? *id : std::string();
}

std::string ExtractFromContextOrGenerate(const Context& ctx) {
  std::string id = ExtractFromContext(ctx);
  return id.empty() ? SafeRandomID() : id;
}

Context ContextWithClientName(const Context& ctx, std::string name) {
  return WithValue(ctx, kClientNameKey, std::move(name));
}

std::string ExtractClientNameFromContext(const Context& ctx) {
  const std::string* name = ctx.Value(kClientNameKey);
  return name ? *name : std::string();
}

Result<std::string> RandomID() {
  const uint64_t ms = NowMillis();
  auto random = Entropy().Next(ms);
  if (!random) return std::unexpected(random.error());
  return EncodeULID(ms, random->first, random->second);
}

std::string SafeRandomID() {
  if (auto id = RandomID()) return *id;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "E:" + EncodeReverseBase62(static_cast<uint64_t>(ns));
}

std::string EncodeReverseBase62(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    // Remainders come out lowest digit first and are not reversed: 125 gives 1, then 2, so "12".
    out.push_back(kDigits[n % 62]);
    n /= 62;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> OutgoingHTTPHeaders(const Context& ctx,
                                                                     const std::string& client_name) {
  std::vector<std::pair<std::string, std::string>> headers;
  // A context without an ID adds no header, so a value the request already has under that name
  // stays.
  if (std::string id = ExtractFromContext(ctx); !id.empty()) headers.emplace_back(kHTTPCorrelationHeader, id);
  if (!client_name.empty()) headers.emplace_back(kHTTPClientNameHeader, client_name);
  return headers;
}

namespace {

class instrumentedRoundTripper final : public httpclient::RoundTripper {
 public:
  instrumentedRoundTripper(std::shared_ptr<httpclient::RoundTripper> delegate, std::string client_name)
      : delegate_(std::move(delegate)), client_name_(std::move(client_name)) {}

  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) const override {
    httpclient::Request copy = req;
    for (auto& [name, value] : OutgoingHTTPHeaders(req.ctx, client_name_)) copy.header.Set(name, std::move(value));
    return delegate_->RoundTrip(copy);
  }

 private:
  const std::shared_ptr<httpclient::RoundTripper> delegate_;
  const std::string client_name_;
};

}  // namespace

std::shared_ptr<httpclient::RoundTripper> NewInstrumentedRoundTripper(std::shared_ptr<httpclient::RoundTripper> delegate,
                                                                      std::string client_name) {
  return std::make_shared<instrumentedRoundTripper>(std::move(delegate), std::move(client_name));
}

}  // namespace ostrel::correlation
