#include "internal/ostrel/service/ssh/server.h"

#include <prometheus/registry.h>

#include <thread>
#include <vector>
#include <utility>

#include "internal/base/defer.h"
#include "internal/git/pktline/pktline.h"
#include "internal/git/stats/metrics.h"
#include "internal/helper/counting_writer.h"
#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ssh {

namespace {

// The metrics of a server that was given none: kept in a registry of their
// own that nothing exposes.
Metrics unregisteredMetrics() {
  static const stats::TransferMetrics metrics = stats::NewTransferMetrics(
      std::make_shared<::prometheus::Registry>(), "ssh", stats::RangeEnd::computed);
  Metrics m;
  m.packfileNegotiation = metrics.PackfileNegotiation.get();
  m.packfileNegotiationDeepen = metrics.PackfileNegotiationDeepen.get();
  m.uploadPackServedBytes = metrics.UploadPackServedBytes.get();
  m.receivePackObjects = metrics.ReceivePackObjects.get();
  return m;
}

// Passes writes on to w; handed a reader (by the spawner's copy of Git's
// output), it copies 64 KiB at a time, twice the spawner's own buffer, so
// that a pack goes out in fewer, larger side-band packets.
class largeBufferReaderFrom final : public Writer, public ReaderFrom {
 public:
  explicit largeBufferReaderFrom(Writer& w) : w_(w) {}
  Error Write(std::string_view data) override { return w_.Write(data); }
  Result<int64_t> ReadFrom(Reader& r) override {
    std::vector<char> buf(64 * 1024);
    int64_t total = 0;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF)) return total;
        return std::unexpected(n.error());
      }
      if (Error err = w_.Write(std::string_view(buf.data(), *n))) return std::unexpected(err);
      total += static_cast<int64_t>(*n);
    }
  }

 private:
  Writer& w_;
};

}  // namespace

ServerOption WithPackfileNegotiationMetrics(::prometheus::Family<::prometheus::Counter>& metric) {
  return [&metric](Metrics& m) { m.packfileNegotiation = &metric; };
}
ServerOption WithPackfileNegotiationDeepenMetrics(::prometheus::Histogram& metric) {
  return [&metric](Metrics& m) { m.packfileNegotiationDeepen = &metric; };
}
ServerOption WithUploadPackServedBytesMetrics(::prometheus::Family<::prometheus::Counter>& metric) {
  return [&metric](Metrics& m) { m.uploadPackServedBytes = &metric; };
}
ServerOption WithReceivePackObjectsMetrics(::prometheus::Histogram& metric) {
  return [&metric](Metrics& m) { m.receivePackObjects = &metric; };
}

Error stderrCapture::Write(std::string_view data) {
  const size_t room = kMaxStderrBytes - text_.size();
  if (data.size() > room) overflow_ = true;
  text_.append(data.substr(0, std::min(room, data.size())));
  return Error();
}

server::server(const service::Dependencies& deps, const std::vector<ServerOption>& opts)
    : logger_(deps.Logger),
      cfg_(deps.Cfg),
      locator_(deps.StorageLocator),
      txManager_(deps.TransactionManager),
      hookManager_(deps.OstrelHookManager),
      updater_(deps.UpdaterWithHooks),
      localRepoFactory_(deps.LocalRepositoryFactory),
      bundleURIManager_(deps.BundleURIManager),
      metrics_(unregisteredMetrics()) {
  // A configuration that was never given its defaults has zero time-outs,
  // which would end every negotiation at once.
  uploadPackRequestTimeoutTickerFactory_ = [this] {
    const Duration d = cfg_.timeout.upload_pack_negotiation;
    return helper::NewTimerTicker(d > Duration(0) ? d : 10 * kMinute);
  };
  uploadArchiveRequestTimeoutTickerFactory_ = [this] {
    const Duration d = cfg_.timeout.upload_archive_negotiation;
    return helper::NewTimerTicker(d > Duration(0) ? d : kMinute);
  };
  for (const ServerOption& opt : opts) opt(metrics_);
}

std::shared_ptr<server> NewServer(const service::Dependencies& deps, const std::vector<ServerOption>& opts) {
  return std::make_shared<server>(deps, opts);
}

Error runUploadCommand(const Context& ctx, localrepo::Repo& repo, Reader& input, Writer& output, Writer& errors,
                       std::unique_ptr<helper::Ticker> ticker, std::string_view endOfNegotiation, bool endsAtPack,
                       gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts, const std::function<void()>& stopInput) {
  auto [cmdCtx, cancel] = WithCancel(ctx);
  DeferStack atEnd;
  atEnd.Push(cancel);

  const log::Logger logger = log::FromContext(ctx);
  auto monitored = pktline::NewReadMonitor(cmdCtx, input, logger);
  if (!monitored) return Errorf("create monitor: %w", monitored.error());
  auto& [pipeReader, monitor, closePipe] = *monitored;

  stderrCapture captured;
  capturingWriter gitStderr(errors, captured);
  helper::CountingWriter counted(output);
  // Once the pack streams, however slowly the client takes it, the
  // negotiation is over.
  pktline::PackStartWatcher packStart(counted, [m = monitor.get()] { m->EndNegotiation(); });
  Writer& watched = endsAtPack ? static_cast<Writer&>(packStart) : counted;
  largeBufferReaderFrom gitStdout(watched);

  std::vector<gitcmd::CmdOpt> all = {
      gitcmd::WithStdin(*pipeReader), gitcmd::WithStdout(gitStdout), gitcmd::WithStderr(gitStderr),
      gitcmd::WithFinalizer([closePipe](const Context&, command::Command&) { closePipe(); })};
  for (gitcmd::CmdOpt& opt : opts) all.push_back(std::move(opt));
  auto cmd = repo.Exec(cmdCtx, std::move(c), std::move(all));
  // Git holds its own copy of the read end now; with ours open, Git would
  // never see the end of its input.
  (void)pipeReader->Close();
  if (!cmd) {
    closePipe();
    return Errorf("starting command: %w", cmd.error());
  }

  std::thread monitorTask([&, monitor = monitor.get(), ticker = std::shared_ptr<helper::Ticker>(std::move(ticker))] {
    monitor->Monitor(cmdCtx, endOfNegotiation, ticker, cancel);
  });
  Error err = (*cmd)->Wait();
  // The negotiation timer is the only thing besides the call that ends
  // the command's context.
  const bool timedOut = cmdCtx.Err() && !ctx.Err();
  cancel();
  stopInput();
  monitorTask.join();

  if (err) {
    if (timedOut) return structerr::NewDeadlineExceeded("waiting for negotiation: %w", cmdCtx.Err());
    if (captured.IsHangUp()) return structerr::NewCanceled("user canceled the request");
    return Errorf("cmd wait: %w, stderr: %q", err, captured.text());
  }
  logger.WithField("response_bytes", Value(counted.N)).Info("request details");
  return Error();
}

}  // namespace ostrel::ssh
