// What the smart-HTTP and SSH services share in serving a fetch: the
// client's request read from the sidechannel, a parse of a copy of that
// request for the negotiation statistics while Git reads it, the options
// of Git's upload-pack (the request's protocol and configuration, bundle
// URIs, the pack-objects hook and its processor cap) and the served-bytes
// counter. Each transport keeps what it does differently: how it frames
// Git's output, how long negotiation may take, how the call ends.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_UPLOADPACK_UPLOADPACK_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_UPLOADPACK_UPLOADPACK_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/syncpipe.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/packfile_negotiation.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "shared.pb.h"

namespace ostrel::uploadpack {

using CounterFamily = ::prometheus::Family<::prometheus::Counter>;

// The client's side of the conversation as the sidechannel delivers it.
// Not owning; as thread-safe as the connection's reads.
class SidechannelReader final : public Reader {
 public:
  explicit SidechannelReader(sidechannel::ServerConn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_.Read(buf); }

 private:
  sidechannel::ServerConn& conn_;
};

// Parses a copy of what Git reads, on a thread of its own, behind a
// synchronous pipe that holds no more than the write under way: Git's
// input copy hands each chunk to the parser before Git gets it. A parse
// that succeeds updates the feature and deepen metrics and the call's log
// fields. Take ends the parse and the thread; the destructor does when
// nobody did, so the thread never outlives the collector.
//
// Thread safety: one owner thread; reader() is read by Git's input copy.
class NegotiationCollector {
 public:
  NegotiationCollector(const Context& ctx, Reader& input, const log::Logger& logger, CounterFamily& features,
                       ::prometheus::Histogram& deepen);
  ~NegotiationCollector() { (void)Take(); }
  NegotiationCollector(const NegotiationCollector&) = delete;
  NegotiationCollector& operator=(const NegotiationCollector&) = delete;

  // What Git reads: the input, copied into the parser.
  Reader& reader() { return tee_; }

  // Ends the parse (Git has read all it will) and returns the request as
  // far as it was parsed.
  const stats::PackfileNegotiation& Take();
  // After Take: whether the request parsed whole.
  bool Parsed() const { return parsed_; }

 private:
  NegotiationCollector(std::pair<std::shared_ptr<SyncPipeReader>, std::shared_ptr<SyncPipeWriter>> ends,
                       const Context& ctx, Reader& input, const log::Logger& logger, CounterFamily& features,
                       ::prometheus::Histogram& deepen);

  std::shared_ptr<SyncPipeWriter> writer_;
  TeeReader tee_;
  std::thread task_;
  stats::PackfileNegotiation negotiation_;
  bool parsed_ = false;
};

// One fetch as Git's upload-pack is to serve it.
struct Fetch {
  const ::ostrel::Repository& repository;
  // The request's Git protocol text ("version=2", ...).
  std::string gitProtocol;
  // The configuration entries the request carries.
  std::vector<config::GitConfig> config;
  // The transport's name for the pack-objects hook: "http" or "ssh".
  std::string_view transport;
  // Whether Git is to advertise bundle URIs whatever its configuration.
  bool advertiseBundleURIs = false;
};

// Counts the fetch towards generating the repository's bundle (when
// bundles is set; a failure is logged, not returned) and returns the
// options of upload-pack, in this order: the request's protocol; the
// request's configuration, then the bundle-URI entries (the signed URL of
// the repository's bundle, or the capability turned off without bundles),
// then the advertisement when asked for; the pack-objects hook's
// environment; and, when packObjectsHookMaxProc is above 0, the hook's
// processor cap. Fails with "detecting object hash: %w".
Result<std::vector<gitcmd::CmdOpt>> GitOptions(const Context& ctx, const log::Logger& logger,
                                               const std::shared_ptr<localrepo::Repo>& repo,
                                               bundleuri::GenerationManager* bundles, uint64_t packObjectsHookMaxProc,
                                               Fetch fetch);

// Adds bytes to the served-bytes counter under the fetch's clone type, for
// a request that wanted something.
void RecordServedBytes(CounterFamily& served, const stats::PackfileNegotiation& negotiation, int64_t bytes);

}  // namespace ostrel::uploadpack

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_UPLOADPACK_UPLOADPACK_H_
