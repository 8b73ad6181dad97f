// The OTLP exporter over HTTP: each batch of spans goes to the collector as
// one request, the protocol's JSON encoding of a trace export request
// (POST, "Content-Type: application/json"), with the configured headers.
//
// Thread safety: Export and Shutdown may be called from any thread.
#ifndef OSTREL_CORVIK_TRACE_OTLP_H_
#define OSTREL_CORVIK_TRACE_OTLP_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvik/trace/sdk.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::trace {

struct OTLPOptions {
  std::string endpoint_url;  // scheme, host, port and path; empty: the default address
  bool insecure = false;     // plain HTTP whatever the scheme
  std::map<std::string, std::string> headers;
};

// Where the exporter sends spans.
struct OTLPTarget {
  std::string address = "localhost:4318";  // host:port of the collector
  std::string path = "/v1/traces";
  bool tls = true;
  std::map<std::string, std::string> headers;

  std::string URL() const { return (tls ? "https://" : "http://") + address + path; }
};

// The JSON body of an export request for spans: grouped by resource, then
// by tracer.
std::string EncodeOTLPJSON(const std::vector<SpanData>& spans);

class OTLPExporter final : public SpanExporter {
 public:
  OTLPExporter(OTLPTarget target, std::shared_ptr<httpclient::RoundTripper> transport)
      : target_(std::move(target)), transport_(std::move(transport)) {}
  // Sends spans, waiting at most 10 seconds; a failure, or an answer other
  // than a success, is the error "trace: export: %w".
  Error Export(const std::vector<SpanData>& spans) override;
  Error Shutdown() override { return Error(); }
  const OTLPTarget& target() const { return target_; }

 private:
  const OTLPTarget target_;
  const std::shared_ptr<httpclient::RoundTripper> transport_;
};

// An endpoint URL that does not parse is reported in the log and the
// default address is kept. The transport defaults to the network's.
std::shared_ptr<OTLPExporter> NewOTLPExporter(const OTLPOptions& options,
                                              std::shared_ptr<httpclient::RoundTripper> transport = nullptr);

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_OTLP_H_
