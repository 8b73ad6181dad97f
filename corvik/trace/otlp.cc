/*
 * Encodes a batch of spans as one JSON document and posts it to a collector over HTTP.
 * NewOTLPExporter settles the target once from the options. Export then builds a request from that
 * target, takes the body from EncodeOTLPJSON, and turns a transport failure or a status outside
 * 2xx into an error. The encoder groups spans by resource and then by tracer name, while the
 * helpers above it give a single value, time, kind or status its wire form.
 */
#include "corvik/trace/otlp.h"

#include <nlohmann/json.hpp>

#include "corvik/url/url.h"
#include "internal/log/logger.h"

namespace ostrel::trace {

namespace {

using nlohmann::json;

constexpr Duration kExportTimeout = 10 * kSecond;

// The protocol's AnyValue; 64-bit integers travel as decimal text.
json AnyValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return {{"boolValue", v.as_bool()}};
    case Value::Kind::kInt: return {{"intValue", std::to_string(v.as_int())}};
    case Value::Kind::kUint: return {{"intValue", std::to_string(v.as_uint())}};
    case Value::Kind::kFloat: return {{"doubleValue", v.as_float()}};
    case Value::Kind::kString: return {{"stringValue", v.as_string()}};
    case Value::Kind::kList: {
      // Starting from an array rather than a default json value makes an empty list encode as []
      // and not as null.
      json values = json::array();
      for (const Value& e : v.as_list()) values.push_back(AnyValue(e));
      return {{"arrayValue", {{"values", values}}}};
    }
    // Kinds without a case of their own are sent as their printed text, so the attribute is kept
    // but loses its type.
    default: return {{"stringValue", Sprintf("%v", v)}};
  }
}

json Attributes(const std::vector<Attribute>& attributes) {
  json out = json::array();
  for (const auto& [key, value] : attributes) out.push_back({{"key", key}, {"value", AnyValue(value)}});
  return out;
}

std::string UnixNanos(std::chrono::system_clock::time_point t) {
  // Sent as text because a current time in nanoseconds is above 2^53, where a JSON reader that
  // uses doubles would round it.
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The protocol's numbers: kinds internal 1, server 2, client 3; status
// unset 0, ok 1, error 2.
int KindNumber(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer: return 2;
    case SpanKind::kClient: return 3;
    default: return 1;
  }
}

int StatusNumber(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return 1;
    case StatusCode::kError: return 2;
    default: return 0;
  }
}

json SpanJSON(const SpanData& s) {
  json span = {
      {"traceId", Hex(s.span_context.trace_id)},
      {"spanId", Hex(s.span_context.span_id)},
      {"name", s.name},
      {"kind", KindNumber(s.kind)},
      {"startTimeUnixNano", UnixNanos(s.start)},
      {"endTimeUnixNano", UnixNanos(s.end)},
      {"attributes", Attributes(s.attributes)},
      {"status", {{"code", StatusNumber(s.status)}}},
  };
  // A root span omits the key altogether instead of sending an ID of zeros.
  if (s.parent_span_id != SpanID{}) span["parentSpanId"] = Hex(s.parent_span_id);
  if (!s.span_context.trace_state.empty()) span["traceState"] = s.span_context.trace_state;
  // This adds to the status object built above, so the code stays beside the message.
  if (!s.status_description.empty()) span["status"]["message"] = s.status_description;
  if (!s.errors.empty()) {
    json events = json::array();
    for (const std::string& message : s.errors) {
      // Recorded errors are exception events; the span keeps no time of
      // its own for them, so they carry the span's end.
      events.push_back({{"timeUnixNano", UnixNanos(s.end)},
                        {"name", "exception"},
                        {"attributes", Attributes({{"exception.message", message}})}});
    }
    span["events"] = events;
  }
  return span;
}

}  // namespace

std::string EncodeOTLPJSON(const std::vector<SpanData>& spans) {
  json resource_spans = json::array();
  // Three spans of one resource from tracers x, y and x give one resource group with two scopes,
  // the first holding two spans. Input order is kept within a scope.
  for (const SpanData& s : spans) {
    // Spans of one provider share a resource; a new one opens a group.
    json* group = nullptr;
    for (json& rs : resource_spans) {
      // The encoded arrays are compared, so the same attributes in another order count as a
      // different resource.
      if (rs["resource"]["attributes"] == Attributes(s.resource)) group = &rs;
    }
    if (group == nullptr) {
      resource_spans.push_back({{"resource", {{"attributes", Attributes(s.resource)}}}, {"scopeSpans", json::array()}});
      // The pointer is taken after push_back, which may move the elements. It is used only within
      // this pass of the loop, so later growth cannot leave it dangling.
      group = &resource_spans.back();
    }
    json* scope = nullptr;
    for (json& ss : (*group)["scopeSpans"]) {
      if (ss["scope"]["name"] == s.tracer_name) scope = &ss;
    }
    if (scope == nullptr) {
      (*group)["scopeSpans"].push_back({{"scope", {{"name", s.tracer_name}}}, {"spans", json::array()}});
      scope = &(*group)["scopeSpans"].back();
    }
    (*scope)["spans"].push_back(SpanJSON(s));
  }
  // Span text (errors, Git arguments) may hold bytes that are not UTF-8;
  // they leave as U+FFFD instead of failing the whole batch.
  return json{{"resourceSpans", resource_spans}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error OTLPExporter::Export(const std::vector<SpanData>& spans) {
  // An empty batch is a success and sends no request.
  if (spans.empty()) return Error();
  auto [ctx, cancel] = WithTimeout(Context(), kExportTimeout);
  httpclient::Request req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = target_.URL();
  for (const auto& [name, value] : target_.headers) req.header.Set(name, value);
  req.header.Set("Content-Type", "application/json");
  req.body = EncodeOTLPJSON(spans);
  auto resp = transport_->RoundTrip(req);
  // Only the status code is read from here on, so the deadline has served its purpose.
  cancel();
  Error err;
  if (!resp) {
    err = Errorf("trace: export: %w", resp.error());
  } else if (resp->status_code < 200 || resp->status_code > 299) {
    err = Errorf("trace: export: %w", Errorf("%s: HTTP status %d", target_.URL(), resp->status_code));
  }
  // The failure is both logged and returned; the batch is not sent again here.
  if (err) log::Global().WithError(err).WithField("spans", spans.size()).Warn("trace: exporting spans failed");
  return err;
}

std::shared_ptr<OTLPExporter> NewOTLPExporter(const OTLPOptions& options,
                                              std::shared_ptr<httpclient::RoundTripper> transport) {
  OTLPTarget target;
  if (!options.endpoint_url.empty()) {
    if (auto u = url::Parse(options.endpoint_url)) {
      target.address = u->host;
      target.path = u->path.empty() ? "/" : u->path;
      target.tls = u->scheme == "https";
    } else {
      // The error names the reason only: the URL may carry credentials.
      log::Global()
          .WithError(Unwrap(u.error()))
          .Warn("trace: the OTLP endpoint URL does not parse; keeping the default address");
    }
  }
  if (options.insecure) target.tls = false;
  target.headers = options.headers;
  if (!transport) transport = httpclient::NewTransport();
  return std::make_shared<OTLPExporter>(std::move(target), std::move(transport));
}

}  // namespace ostrel::trace
