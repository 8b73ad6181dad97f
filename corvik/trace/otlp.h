// The OTLP exporter over HTTP, as a stand-in: no OTLP client library is
// available here, so the exporter works out where it would send spans (the
// collector's address, the export path, TLS or not, the extra headers) and
// discards what it is given, saying so once in the log.
//
// Thread safety: Export and Shutdown may be called from any thread.
#ifndef OSTREL_CORVIK_TRACE_OTLP_H_
#define OSTREL_CORVIK_TRACE_OTLP_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvik/trace/sdk.h"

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
};

class OTLPExporter final : public SpanExporter {
 public:
  explicit OTLPExporter(OTLPTarget target) : target_(std::move(target)) {}
  Error Export(const std::vector<SpanData>& spans) override;
  Error Shutdown() override { return Error(); }
  const OTLPTarget& target() const { return target_; }

 private:
  const OTLPTarget target_;
  std::once_flag warned_;
};

// An endpoint URL that does not parse is reported in the log and the
// default address is kept.
std::shared_ptr<OTLPExporter> NewOTLPExporter(const OTLPOptions& options);

}  // namespace ostrel::trace

#endif  // OSTREL_CORVIK_TRACE_OTLP_H_
