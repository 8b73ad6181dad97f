// The SSH service: Git's fetch, push and archive conversations that the
// platform's SSH front end relays to the server after it has terminated
// SSH. Each RPC runs one Git process in its ordinary, stateful mode for the
// whole conversation:
//
//   - SSHUploadPackWithSidechannel: upload-pack, its input and output on a
//     sidechannel the server opens back to the caller, its output (band 1)
//     and standard error (band 2) multiplexed as side-band packets; the
//     unary answer carries the negotiation statistics;
//   - SSHUploadArchive: upload-archive, standard input, output, error and
//     the exit status carried in the messages of a bidirectional stream;
//   - SSHReceivePack: receive-pack with the push's hooks, likewise over a
//     bidirectional stream.
//
// A fetch or archive client must finish negotiating within the time-out of
// the configuration's [timeout] section (read at each call): when it has
// not sent the packet that ends the negotiation by then, and Git has not
// begun to send a fetch's pack, Git is stopped and the call fails with
// DeadlineExceeded. The transfer that follows negotiation has no limit.
//
// One record is built for every RPC server of the process; the metrics it
// updates are shared by all of them (the set-up registers them once). Every
// task a call starts has ended when the call returns.
//
// Thread safety: the record is immutable after NewServer; any number of
// calls may run at once, and the metrics are safe for concurrent use.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SSH_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SSH_SERVER_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/packfile_negotiation.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "ssh.ostrel.h"

namespace ostrel::ssh {

// The metrics a server updates. NewServer fills every field with a metric
// of its own that no registry exposes; the options put the registered ones
// of the set-up in their place.
struct Metrics {
  // Requests by negotiation feature, label "git_negotiation_feature".
  ::prometheus::Family<::prometheus::Counter>* packfileNegotiation = nullptr;
  // Depths of "deepen" requests.
  ::prometheus::Histogram* packfileNegotiationDeepen = nullptr;
  // Bytes served by upload-pack, label "clone_type".
  ::prometheus::Family<::prometheus::Counter>* uploadPackServedBytes = nullptr;
  // Objects in the packs that receive-pack took.
  ::prometheus::Histogram* receivePackObjects = nullptr;
};

using ServerOption = std::function<void(Metrics&)>;

// Each replaces one metric; the metric must outlive the server.
ServerOption WithPackfileNegotiationMetrics(::prometheus::Family<::prometheus::Counter>& metric);
ServerOption WithPackfileNegotiationDeepenMetrics(::prometheus::Histogram& metric);
ServerOption WithUploadPackServedBytesMetrics(::prometheus::Family<::prometheus::Counter>& metric);
ServerOption WithReceivePackObjectsMetrics(::prometheus::Histogram& metric);

// Gives a new, unarmed one-shot ticker of the current time-out.
using TickerFactory = std::function<std::unique_ptr<helper::Ticker>()>;

class server final : public SSHServiceServer {
 public:
  server(const service::Dependencies& deps, const std::vector<ServerOption>& opts);

  Result<SSHUploadPackWithSidechannelResponse> SSHUploadPackWithSidechannel(
      const Context& ctx, const SSHUploadPackWithSidechannelRequest& request) override;
  Error SSHReceivePack(rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>& stream) override;
  Error SSHUploadArchive(rpc::ServerReaderWriter<SSHUploadArchiveRequest, SSHUploadArchiveResponse>& stream) override;

 private:
  Error sshUploadArchive(rpc::ServerReaderWriter<SSHUploadArchiveRequest, SSHUploadArchiveResponse>& stream,
                         const SSHUploadArchiveRequest& first);
  // Runs upload-pack for request on the client's input; Git's output goes
  // to output, its standard error to errors. The statistics of the request
  // when Git succeeded.
  Result<stats::PackfileNegotiation> sshUploadPack(const Context& ctx,
                                                   const SSHUploadPackWithSidechannelRequest& request, Reader& input,
                                                   Writer& output, Writer& errors,
                                                   const std::function<void()>& stopInput);
  Error sshReceivePack(rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>& stream,
                       const SSHReceivePackRequest& first);

  log::Logger logger_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<hook::WendexHookManager> hookManager_;
  std::shared_ptr<hook::updateref::UpdaterWithHooks> updater_;
  localrepo::Factory localRepoFactory_;
  // Bundle generation and the bundle-URI advertisement of fetches; none
  // when no bucket is configured.
  std::shared_ptr<bundleuri::GenerationManager> bundleURIManager_;
  TickerFactory uploadPackRequestTimeoutTickerFactory_;
  TickerFactory uploadArchiveRequestTimeoutTickerFactory_;
  Metrics metrics_;
};

// The SSH service over the server's shared components, with the metrics of
// the options.
std::shared_ptr<server> NewServer(const service::Dependencies& deps, const std::vector<ServerOption>& opts = {});

// Runs Git's upload command c in repo with its standard input read from
// input (the client's side of the conversation), its output into output
// and its standard error into errors, until Git has ended. Negotiation must end
// with the packet endOfNegotiation before ticker (armed here) fires; then
// Git is stopped and the result is DeadlineExceeded "waiting for
// negotiation: %w". With endsAtPack, the start of Git's pack output ends
// the negotiation too (see pktline::PackStartWatcher). A Git whose whole standard error is the hang-up line
// gives Canceled "user canceled the request"; any other failure "cmd wait:
// %w, stderr: %q". stopInput is called once Git has ended, to make a read
// of input that waits for the client return, so that the copy of the
// client's input ends before this function returns.
Error runUploadCommand(const Context& ctx, localrepo::Repo& repo, Reader& input, Writer& output, Writer& errors,
                       std::unique_ptr<helper::Ticker> ticker, std::string_view endOfNegotiation, bool endsAtPack,
                       gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts, const std::function<void()>& stopInput);

// Git's standard error as it ends when the client hung up in the middle.
inline constexpr std::string_view kHangUpLine = "fatal: the remote end hung up unexpectedly\n";
// The most bytes of Git's standard error a call keeps in memory.
inline constexpr size_t kMaxStderrBytes = 10000;

// Keeps the first kMaxStderrBytes bytes written to it, and whether more came.
class stderrCapture final : public MemoryWriter {
 public:
  Error Write(std::string_view data) override;
  // Everything written, unless it was more than the bound.
  const std::string& text() const { return text_; }
  // Whether what was written is exactly the hang-up line.
  bool IsHangUp() const { return !overflow_ && text_ == kHangUpLine; }

 private:
  std::string text_;
  bool overflow_ = false;
};

// Keeps each write in capture, then passes it on to w (Git's standard
// error on its way to the client).
class capturingWriter final : public Writer {
 public:
  capturingWriter(Writer& w, stderrCapture& capture) : w_(w), capture_(capture) {}
  Error Write(std::string_view data) override {
    (void)capture_.Write(data);
    return w_.Write(data);
  }

 private:
  Writer& w_;
  stderrCapture& capture_;
};

}  // namespace ostrel::ssh

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SSH_SERVER_H_
