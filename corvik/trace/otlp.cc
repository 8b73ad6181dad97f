#include "corvik/trace/otlp.h"

#include "corvik/url/url.h"
#include "internal/log/logger.h"

namespace ostrel::trace {

Error OTLPExporter::Export(const std::vector<SpanData>& spans) {
  std::call_once(warned_, [&] {
    log::Global()
        .WithFields({{"address", target_.address}, {"path", target_.path}, {"spans", spans.size()}})
        .Warn("trace: this build has no OTLP client; recorded spans are discarded");
  });
  return Error();
}

std::shared_ptr<OTLPExporter> NewOTLPExporter(const OTLPOptions& options) {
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
  return std::make_shared<OTLPExporter>(std::move(target));
}

}  // namespace ostrel::trace
