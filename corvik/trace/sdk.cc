/*
 * Records sampled spans and hands each one, once ended, to the provider's processors. A tracer
 * decides at Start whether a span records; a recording span gathers its data under its own lock
 * and passes a copy to every processor when it ends. The batch processor queues these copies, and
 * one worker thread moves them to the exporter. Spans and tracers share ownership of the provider,
 * so its settings stay alive while they exist.
 */
#include "corvik/trace/sdk.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/log/logger.h"

namespace ostrel::trace {

namespace {

// data_.span_context is not written after construction, so span_context() reads it without the
// lock; the state that changes is guarded by mu_.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<SDKTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}

  SpanContext span_context() const override { return data_.span_context; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void SetAttributes(const std::vector<Attribute>& attributes) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (const Attribute& a : attributes) {
      auto it = std::find_if(data_.attributes.begin(), data_.attributes.end(),
                             [&](const Attribute& b) { return b.first == a.first; });
      if (it == data_.attributes.end()) {
        data_.attributes.push_back(a);
      } else {
        it->second = a.second;
      }
    }
  }

  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard lock(mu_);
    // Ok is final; an unset status never replaces a set one.
    if (ended_ || data_.status == StatusCode::kOk || code == StatusCode::kUnset) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::move(description) : "";
  }

  void RecordError(const Error& err) override {
    std::lock_guard lock(mu_);
    if (!ended_ && err) data_.errors.push_back(err.Message());
  }

  void End() override { EndAt(std::chrono::system_clock::now()); }

  void EndAt(std::chrono::system_clock::time_point end_time) override {
    SpanData done;
    {
      // Setting ended_ under the lock lets just one of several concurrent End calls through. The
      // data is copied, not moved, because span_context() must still work afterwards. The
      // processors run outside the lock, so a slow one does not block other calls on the span.
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = end_time;
      done = data_;
    }
    for (const auto& p : provider_->settings().processors) p->OnEnd(done);
  }

 private:
  const std::shared_ptr<SDKTracerProvider> provider_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class SDKTracer final : public Tracer {
 public:
  SDKTracer(std::shared_ptr<SDKTracerProvider> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}

  std::pair<std::shared_ptr<Span>, Context> Start(const Context& ctx, std::string_view name,
                                                  const SpanStartOptions& options) override {
    const SpanContext parent = SpanContextFromContext(ctx);
    // The flag is read on each Start, so tracers obtained before Shutdown stop recording too. The
    // returned span repeats the parent's context, which is invalid when there is no parent.
    if (provider_->shut_down()) {
      auto span = NewNonRecordingSpan(parent);
      return {span, ContextWithSpan(ctx, span)};
    }
    SpanContext sc;
    sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    sc.trace_state = parent.trace_state;
    std::shared_ptr<Span> span;
    // An unsampled span still gets fresh IDs, but its flags stay 0, which tells a parent-based
    // sampler to leave its children out as well.
    if (provider_->settings().sampler.ShouldSample(parent, sc.trace_id)) {
      sc.trace_flags = kFlagsSampled;
      SpanData data;
      data.name = std::string(name);
      data.kind = options.kind;
      data.span_context = sc;
      data.parent_span_id = parent.IsValid() ? parent.span_id : SpanID{};
      data.start = options.start_time.value_or(std::chrono::system_clock::now());
      data.attributes = options.attributes;
      data.tracer_name = name_;
      data.resource = provider_->settings().resource;
      span = std::make_shared<RecordingSpan>(provider_, std::move(data));
    } else {
      span = NewNonRecordingSpan(std::move(sc));
    }
    return {span, ContextWithSpan(ctx, span)};
  }

 private:
  const std::shared_ptr<SDKTracerProvider> provider_;
  const std::string name_;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter)
      : exporter_(std::move(exporter)), worker_([this] { Run(); }) {}

  ~BatchSpanProcessor() override { (void)Shutdown(Context()); }

  void OnEnd(const SpanData& span) override {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= kMaxQueue) return;
    queue_.push_back(span);
    if (queue_.size() >= kBatch) cv_.notify_all();
  }

  // The worker is joined before the exporter is shut down, so no Export is running by then and
  // export_error_ can be read without the lock. A second call, such as the destructor's after an
  // explicit Shutdown, returns at once with no error.
  Error Shutdown(const Context&) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Error();
      stopping_ = true;
      cv_.notify_all();
    }
    worker_.join();
    return Join(export_error_, exporter_->Shutdown());
  }

 private:
  static constexpr size_t kMaxQueue = 2048;
  static constexpr size_t kBatch = 512;
  static constexpr auto kInterval = std::chrono::seconds(5);

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, kInterval, [&] { return stopping_ || queue_.size() >= kBatch; });
      while (!queue_.empty()) {
        const size_t n = std::min(queue_.size(), kBatch);
        std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
        // The lock is released while exporting, so OnEnd can go on queueing; the batch has already
        // left the queue.
        lock.unlock();
        const Error err = Export(batch);
        lock.lock();
        // A later failure replaces an earlier one, and a success does not clear it; Shutdown
        // reports what is left here.
        if (err) export_error_ = err;
        // Outside shutdown one wake-up exports one batch. With 1100 spans queued, 512 go out and
        // 588 remain, so the wait returns at once for another 512; the last 76 wait for more spans
        // or the interval. During shutdown the loop runs on until the queue is empty.
        if (!stopping_) break;
      }
      if (stopping_ && queue_.empty()) return;
    }
  }

  // The exporter's answer; an exception (which would end the process on
  // this thread) is logged and becomes the batch's error.
  Error Export(const std::vector<SpanData>& batch) {
    Error err;
    try {
      return exporter_->Export(batch);
    } catch (const std::exception& e) {
      err = Errorf("trace: export: %s", e.what());
    } catch (...) {
      err = NewError("trace: export: unknown exception");
    }
    log::Global().WithError(err).WithField("spans", batch.size()).Warn("trace: exporting spans failed");
    return err;
  }

  const std::shared_ptr<SpanExporter> exporter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  Error export_error_;
  std::thread worker_;  // last: starts after the rest
};

}  // namespace

Sampler::Sampler(double rate) : rate_(rate) {
  // The bound is the rate on a 63-bit scale: 0.5 gives 2^62. Other rates leave it 0, and
  // ShouldSample answers those before using it.
  if (rate > 0 && rate < 1) bound_ = static_cast<uint64_t>(rate * 0x1.0p63);
}

Sampler Sampler::ParentBased(double root_rate) {
  Sampler sampler(root_rate);
  sampler.parent_based_ = true;
  return sampler;
}

bool Sampler::ShouldSample(const SpanContext& parent, const TraceID& trace_id) const {
  if (parent_based_ && parent.IsValid()) return parent.IsSampled();
  return ShouldSample(trace_id);
}

bool Sampler::ShouldSample(const TraceID& trace_id) const {
  if (rate_ <= 0) return false;
  if (rate_ >= 1) return true;
  uint64_t x = 0;
  // Reads bytes 8 to 15 as a big-endian number, whose lowest bit is then dropped to match the
  // 63-bit bound. At rate 0.5, 0x7f00... becomes 0x3f80..., which is below 0x4000..., so the trace
  // is sampled.
  for (size_t i = 8; i < 16; ++i) x = x << 8 | trace_id[i];
  return (x >> 1) < bound_;
}

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter) {
  return std::make_shared<BatchSpanProcessor>(std::move(exporter));
}

ProviderOption WithSampler(Sampler sampler) {
  return [sampler](ProviderSettings& s) { s.sampler = sampler; };
}

ProviderOption WithResource(std::vector<Attribute> resource) {
  return [resource = std::move(resource)](ProviderSettings& s) { s.resource = resource; };
}

ProviderOption WithSpanProcessor(std::shared_ptr<SpanProcessor> processor) {
  return [processor = std::move(processor)](ProviderSettings& s) { s.processors.push_back(processor); };
}

std::shared_ptr<Tracer> SDKTracerProvider::GetTracer(std::string_view name) {
  // Needs a provider owned by a shared_ptr, as NewTracerProvider makes it; otherwise
  // shared_from_this throws.
  return std::make_shared<SDKTracer>(shared_from_this(), std::string(name));
}

Error SDKTracerProvider::Shutdown(const Context& ctx) {
  // Setting the flag first keeps spans started from now on from recording while the processors
  // stop; later calls return without touching the processors again.
  if (shut_down_.exchange(true)) return Error();
  std::vector<Error> errs;
  for (const auto& p : settings_.processors) errs.push_back(p->Shutdown(ctx));
  return Join(errs);
}

std::shared_ptr<SDKTracerProvider> NewTracerProvider(const std::vector<ProviderOption>& options) {
  ProviderSettings settings;
  // Options apply in order: a later sampler or resource replaces the earlier one, while processors
  // add up.
  for (const ProviderOption& option : options) option(settings);
  return std::make_shared<SDKTracerProvider>(std::move(settings));
}

}  // namespace ostrel::trace
