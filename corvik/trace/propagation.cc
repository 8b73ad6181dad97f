/*
 * Moves trace context and baggage between a Context and text headers in four formats. Inject reads
 * the span context or baggage from the Context and writes headers to a carrier; Extract parses
 * headers and returns a new Context, or the one it was given when they are missing or malformed.
 * The composite chains propagators, feeding the result of one Extract into the next, so their
 * order decides which format wins. The propagators hold no changing state; the process-wide
 * pointer at the end is guarded by a mutex.
 */
#include "corvik/trace/propagation.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

namespace ostrel::trace {

namespace {

const ContextKey<Baggage> kBaggageKey{"trace.baggage"};

// Inject and Extract share these names. MapCarrier matches them exactly, so a header stored as
// "Traceparent" is not found there.
constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggage = "baggage";
constexpr std::string_view kOTTraceID = "ot-tracer-traceid";
constexpr std::string_view kOTSpanID = "ot-tracer-spanid";
constexpr std::string_view kOTSampled = "ot-tracer-sampled";
constexpr std::string_view kOTBaggagePrefix = "ot-baggage-";
constexpr std::string_view kJaeger = "uber-trace-id";

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  // Blank input must leave here, because substr throws when it is given npos as its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Empty parts are kept, so "a,,b" gives three parts and "" gives one empty part; the result is
// never empty. The parts are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    // For the last part end is npos, and the oversized count is cut to what remains of s.
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An empty string passes, so callers need their own check for a missing ID.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// tchar of RFC 7230: what a baggage key may consist of.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // The cast matters: isalnum is undefined for the negative values a plain char can have.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A "tracestate" list: up to 32 "key=value" members; anything else makes
// the whole list invalid (an empty state).
std::string ValidTraceState(std::string_view header) {
  std::string out;
  int members = 0;
  for (std::string_view member : Split(header, ',')) {
    member = Trim(member);
    // Empty members are dropped without counting towards the limit: "a=1,,b=2" becomes "a=1,b=2".
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    // Rejecting an empty value here is also what allows value.back() below. The counter moves only
    // for members that pass the earlier tests, and the 33rd one voids the list.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == member.size() || ++members > 32) return "";
    const std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
    const bool key_ok = std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("_-*/@").find(c) != std::string_view::npos;
    });
    // The split was at the first "=", so a second one ends up in the value and fails: "a=b=c" is
    // invalid.
    const bool value_ok = value.size() <= 256 && value.back() != ' ' && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c <= 0x7e && c != ',' && c != '=';
    });
    if (!key_ok || key.size() > 256 || !value_ok) return "";
    // Members are joined again without the spaces around them: "a=1, b@v=2" becomes "a=1,b@v=2".
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

// Percent-encodes what would break the header's syntax, including "%" itself so that decoding
// gives back the same bytes: "a b,c" becomes "a%20b%2Cc".
std::string EscapeBaggageValue(std::string_view v) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kDigits[c >> 4], kDigits[c & 0xf]};
    }
  }
  return out;
}

// On false, out may hold the part decoded so far, so callers must discard it. A "+" stays a plus
// sign.
bool UnescapeBaggageValue(std::string_view v, std::string& out) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must lie within v. In "%2C" they give 2 << 4 | 12, which is 44, a comma; "%2" is
    // refused.
    if (i + 2 >= v.size() || hex(v[i + 1]) < 0 || hex(v[i + 2]) < 0) return false;
    out.push_back(static_cast<char>(hex(v[i + 1]) << 4 | hex(v[i + 2])));
    i += 2;
  }
  return true;
}

// The W3C "baggage" header; nothing when any member is malformed.
std::optional<Baggage> ParseBaggage(std::string_view header) {
  Baggage baggage;
  // Unlike in a tracestate, an empty member is an error here, so a trailing comma voids the whole
  // header.
  for (std::string_view member : Split(header, ',')) {
    const size_t semi = member.find(';');
    // Properties are cut off before the search for "=", so that one inside them is not taken for
    // the pair's own.
    const std::string_view pair = member.substr(0, semi);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    BaggageMember m;
    m.key = std::string(Trim(pair.substr(0, eq)));
    // Trimming precedes decoding, so a space written as %20 at either end of the value is kept.
    if (!IsToken(m.key) || !UnescapeBaggageValue(Trim(pair.substr(eq + 1)), m.value)) return std::nullopt;
    if (semi != std::string_view::npos) m.properties = std::string(Trim(member.substr(semi + 1)));
    baggage.push_back(std::move(m));
  }
  return baggage;
}

// The W3C trace headers. The traceparent alone decides whether anything is extracted; the
// tracestate only adds to it.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    if (!sc.trace_state.empty()) carrier.Set(kTracestate, sc.trace_state);
    carrier.Set(kTraceparent, "00-" + Hex(sc.trace_id) + "-" + Hex(sc.span_id) +
                                  (sc.IsSampled() ? "-01" : "-00"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    // Kept in a local variable because parts holds views into it.
    const std::string header = carrier.Get(kTraceparent);
    const std::vector<std::string_view> parts = Split(header, '-');
    // A missing header reads as "", which splits into one part, and leaves here too.
    if (parts.size() < 4) return ctx;
    uint8_t version = 0, flags = 0;
    SpanContext sc;
    if (!ParseHex(parts[0], {&version, 1}) || version == 0xff || !ParseHex(parts[1], sc.trace_id) ||
        !ParseHex(parts[2], sc.span_id) || !ParseHex(parts[3], {&flags, 1})) {
      return ctx;
    }
    // Version 00 has exactly four fields; later versions may add more.
    if (version == 0 && (parts.size() != 4 || flags > 2)) return ctx;
    // Other flag bits are dropped and so are not passed on by a later Inject.
    sc.trace_flags = flags & kFlagsSampled;
    // A bad tracestate never spoils the traceparent.
    sc.trace_state = ValidTraceState(carrier.Get(kTracestate));
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {std::string(kTraceparent), std::string(kTracestate)}; }
};

// Baggage by itself: it works without a valid span context in either direction.
class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    std::string header;
    for (const BaggageMember& m : BaggageFromContext(ctx)) {
      if (!header.empty()) header.push_back(',');
      // Only the value is escaped. Keys and properties go out as they are, so they must already
      // fit the header's syntax.
      header += m.key + "=" + EscapeBaggageValue(m.value);
      if (!m.properties.empty()) header += ";" + m.properties;
    }
    if (!header.empty()) carrier.Set(kBaggage, std::move(header));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    const std::string header = carrier.Get(kBaggage);
    if (header.empty()) return ctx;
    auto baggage = ParseBaggage(header);
    // Extracted baggage replaces what ctx held and is not merged with it; a malformed header
    // leaves the old baggage in place.
    return baggage ? ContextWithBaggage(ctx, std::move(*baggage)) : ctx;
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

// The one format here that carries span context and baggage together. Baggage depends on the span
// context: without a valid one, none is written or read.
class OTPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    // The format carries the lower 64 bits of the trace ID.
    carrier.Set(kOTTraceID, Hex(sc.trace_id).substr(16));
    carrier.Set(kOTSpanID, Hex(sc.span_id));
    carrier.Set(kOTSampled, sc.IsSampled() ? "true" : "false");
    // Values are written without escaping, and properties have no place in this format and are
    // lost.
    for (const BaggageMember& m : BaggageFromContext(ctx)) carrier.Set(std::string(kOTBaggagePrefix) + m.key, m.value);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string trace_id = carrier.Get(kOTTraceID);
    // A 64-bit ID fills the lower half, with 16 zeros in front. A 128-bit trace that passed
    // through Inject therefore comes back under a different ID.
    if (trace_id.size() == 16) trace_id = std::string(16, '0') + trace_id;
    SpanContext sc;
    if (!ParseHex(trace_id, sc.trace_id) || !ParseHex(carrier.Get(kOTSpanID), sc.span_id)) return ctx;
    const std::string sampled = carrier.Get(kOTSampled);
    // An absent header means not sampled, but an unknown value such as "yes" discards the whole
    // context.
    if (sampled == "true") {
      sc.trace_flags = kFlagsSampled;
    } else if (!sampled.empty() && sampled != "false") {
      return ctx;
    }
    if (!sc.IsValid()) return ctx;
    Baggage baggage;
    for (const std::string& key : carrier.Keys()) {
      // The size test skips a header that is the bare prefix, which would give an empty key.
      if (key.starts_with(kOTBaggagePrefix) && key.size() > kOTBaggagePrefix.size()) {
        baggage.push_back({key.substr(kOTBaggagePrefix.size()), carrier.Get(key), ""});
      }
    }
    // After the W3C propagator in a composite, this replaces its baggage, and properties such as
    // "ttl=60" go with it.
    Context out = baggage.empty() ? ctx : ContextWithBaggage(ctx, std::move(baggage));
    return ContextWithRemoteSpanContext(out, std::move(sc));
  }

  // The baggage headers are not listed, since their names depend on the keys in use.
  std::vector<std::string> Fields() const override {
    return {std::string(kOTTraceID), std::string(kOTSpanID), std::string(kOTSampled)};
  }
};

// One header with four fields separated by colons: trace ID, span ID, parent and flags.
class JaegerPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    // The third field, the parent span ID, is deprecated and always 0.
    carrier.Set(kJaeger, Hex(sc.trace_id) + ":" + Hex(sc.span_id) + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string header;
    // Some senders escape the colons as %3A, so the header is decoded before it is split.
    if (!UnescapeBaggageValue(carrier.Get(kJaeger), header)) return ctx;
    const std::vector<std::string_view> parts = Split(header, ':');
    if (parts.size() != 4) return ctx;
    auto padded = [](std::string_view id, size_t width, std::span<uint8_t> out) {
      // The length is tested first because the subtraction would wrap for a longer ID. "abc" with
      // width 32 gets 29 zeros in front.
      return id.size() <= width && IsLowerHex(id) && ParseHex(std::string(width - id.size(), '0') + std::string(id), out);
    };
    SpanContext sc;
    if (!padded(parts[0], 32, sc.trace_id) || !padded(parts[1], 16, sc.span_id)) return ctx;
    uint64_t flags = 0;
    if (!parts[3].empty()) {
      // At most 16 hex digits fit 64 bits, so stoull below cannot overflow, and the digit test
      // keeps out signs and prefixes it would accept.
      if (parts[3].size() > 16 || !std::all_of(parts[3].begin(), parts[3].end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
          })) {
        return ctx;
      }
      flags = std::stoull(std::string(parts[3]), nullptr, 16);
    }
    // Only the lowest bit counts: flags 3 mean sampled, flags 2 do not.
    if (flags & 0x1) sc.trace_flags = kFlagsSampled;
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {std::string(kJaeger)}; }
};

// Runs its members in the order given. They are called without a null check, so none may be null.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members)
      : members_(std::move(members)) {}

  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& m : members_) m->Inject(ctx, carrier);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // A member that finds nothing returns its input, which keeps the result of those before it.
    // With no members, ctx comes back unchanged.
    for (const auto& m : members_) out = m->Extract(out, carrier);
    return out;
  }

  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    std::set<std::string> seen;
    for (const auto& m : members_) {
      for (std::string& f : m->Fields()) {
        // The name is copied into the set before it is moved into the list; the reverse order
        // would record an emptied string.
        if (seen.insert(f).second) fields.push_back(std::move(f));
      }
    }
    return fields;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

struct GlobalPropagator {
  std::mutex mu;
  // The empty composite lets callers use the propagator before one is set, without a null check.
  std::shared_ptr<const TextMapPropagator> propagator = NewCompositeTextMapPropagator({});
};

GlobalPropagator& Global() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* global = new GlobalPropagator;
  return *global;
}

}  // namespace

std::string MapCarrier::Get(std::string_view key) const {
  auto it = map.find(std::string(key));
  // A missing key and an empty value look the same to the caller.
  return it == map.end() ? "" : it->second;
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

Baggage BaggageFromContext(const Context& ctx) {
  const Baggage* baggage = ctx.Value(kBaggageKey);
  return baggage ? *baggage : Baggage();
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) { return WithValue(ctx, kBaggageKey, std::move(baggage)); }

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator() {
  return std::make_shared<TraceContextPropagator>();
}
std::shared_ptr<const TextMapPropagator> NewBaggagePropagator() { return std::make_shared<BaggagePropagator>(); }
std::shared_ptr<const TextMapPropagator> NewOTPropagator() { return std::make_shared<OTPropagator>(); }
std::shared_ptr<const TextMapPropagator> NewJaegerPropagator() { return std::make_shared<JaegerPropagator>(); }

std::shared_ptr<const TextMapPropagator> NewCompositeTextMapPropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> members) {
  return std::make_shared<CompositePropagator>(std::move(members));
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  GlobalPropagator& g = Global();
  std::lock_guard lock(g.mu);
  // The caller gets its own reference, so the propagator stays alive even if another is set
  // meanwhile.
  return g.propagator;
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  GlobalPropagator& g = Global();
  std::lock_guard lock(g.mu);
  // The pointer is stored unchecked, so a null would reach callers of GetTextMapPropagator. An
  // empty composite is the way to turn propagation off.
  g.propagator = std::move(propagator);
}

}  // namespace ostrel::trace
