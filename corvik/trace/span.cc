/*
 * Creates span identities, carries the current span in a Context, and holds the process-wide
 * tracer provider. The default provider's tracers start spans that keep nothing but repeat the
 * span context found in the given Context, so a trace passes through unrecorded. A remote parent
 * travels the same way, wrapped in such a span, so local and remote parents are looked up alike.
 */
#include "corvik/trace/span.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <random>

namespace ostrel::trace {

namespace {

const ContextKey<std::shared_ptr<Span>> kSpanKey{"trace.span"};

class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  SpanContext span_context() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttributes(const std::vector<Attribute>&) override {}
  void SetStatus(StatusCode, std::string) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  void EndAt(std::chrono::system_clock::time_point) override {}

 private:
  const SpanContext sc_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<std::shared_ptr<Span>, Context> Start(const Context& ctx, std::string_view,
                                                  const SpanStartOptions&) override {
    auto span = NewNonRecordingSpan(SpanContextFromContext(ctx));
    return {span, ContextWithSpan(ctx, span)};
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override { return tracer_; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

// Each thread has its own generator, so no lock is needed. One draw fills up to 8 bytes: a trace
// ID takes two draws, a span ID one. The outer loop is entered because id starts all zero, and
// repeats if the result is all zero, which would count as invalid.
template <size_t N>
std::array<uint8_t, N> RandomID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<uint8_t, N> id{};
  while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t r = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  }
  return id;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool SpanContext::IsValid() const {
  auto nonzero = [](uint8_t b) { return b != 0; };
  return std::any_of(trace_id.begin(), trace_id.end(), nonzero) &&
         std::any_of(span_id.begin(), span_id.end(), nonzero);
}

std::string Hex(std::span<const uint8_t> id) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Accepts lower-case digits only. A bad digit leaves the bytes before it already written, so id
// must not be used after false. For example, "4f" gives 4 << 4 | 15, which is 0x4f.
bool ParseHex(std::string_view hex, std::span<uint8_t> id) {
  if (hex.size() != 2 * id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

TraceID NewTraceID() { return RandomID<16>(); }
SpanID NewSpanID() { return RandomID<8>(); }

std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc) { return std::make_shared<NonRecordingSpan>(std::move(sc)); }

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  // Null both when no span was stored and when a null one was, so ContextWithSpan with nullptr
  // hides an outer span.
  return span ? *span : nullptr;
}

SpanContext SpanContextFromContext(const Context& ctx) {
  auto span = SpanFromContext(ctx);
  return span ? span->span_context() : SpanContext();
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, NewNonRecordingSpan(std::move(sc)));
}

namespace {

// noop is kept beside current so that a reset brings back the provider used at the start. It must
// be declared first, since current is initialised from it.
struct globalProvider {
  std::mutex mu;
  std::shared_ptr<TracerProvider> noop = std::make_shared<NoopTracerProvider>();
  std::shared_ptr<TracerProvider> current = noop;
};

globalProvider& global() {
  // Never deleted, so the provider can still be reached while static objects are destroyed at
  // exit.
  static auto* g = new globalProvider();
  return *g;
}

}  // namespace

std::shared_ptr<TracerProvider> GetTracerProvider() {
  globalProvider& g = global();
  std::lock_guard lock(g.mu);
  return g.current;
}

std::shared_ptr<TracerProvider> SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  globalProvider& g = global();
  std::lock_guard lock(g.mu);
  return std::exchange(g.current, provider ? std::move(provider) : g.noop);
}

}  // namespace ostrel::trace
