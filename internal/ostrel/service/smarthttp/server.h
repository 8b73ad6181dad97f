// The smart-HTTP service: the server side of Git's smart HTTP protocol for
// the platform's HTTP front end, which forwards each of Git's requests as
// one RPC: the reference advertisements (InfoRefsUploadPack,
// InfoRefsReceivePack), a fetch's POST (PostUploadPackWithSidechannel,
// AdvertiseBundleURI: request and pack travel over a sidechannel opened back
// to the caller) and a push's POST (PostReceivePack, streamed both ways).
//
// Each RPC runs one Git child in the repository, with the request's
// protocol and the client's configuration options that the allow-list lets
// through. While upload-pack reads a fetch request, a copy goes to a parser
// (stats::PackfileNegotiation) whose results feed the metrics and the
// response; a push's first 64 KiB may be parsed the same way
// (stats::RecordReceivePack).
//
// The metrics (stats::TransferMetrics, "ostrel_smarthttp_*") are made once
// per process and handed to the record of every RPC server through the
// options; without them the record counts into metrics of its own that
// nobody collects.
//
// Thread safety: the record is immutable after NewServer; any number of
// calls may run at once. The metrics are safe for concurrent use.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SMARTHTTP_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SMARTHTTP_SERVER_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/bundleuri/bundleuri.h"
#include "internal/cache/inforef.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/metrics.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "smarthttp.ostrel.h"

namespace ostrel::smarthttp {

using CounterFamily = ::prometheus::Family<::prometheus::Counter>;

// The smart-HTTP metrics, "ostrel_smarthttp_*", registered in registry.
stats::TransferMetrics NewMetrics(const std::shared_ptr<::prometheus::Registry>& registry);

class server;
using ServerOpt = std::function<void(server&)>;

ServerOpt WithPackfileNegotiationMetrics(std::shared_ptr<CounterFamily> c);
ServerOpt WithPackfileNegotiationDeepenMetrics(std::shared_ptr<::prometheus::Histogram> h);
ServerOpt WithUploadPackServedBytesMetrics(std::shared_ptr<CounterFamily> c);
ServerOpt WithReceivePackObjectsMetrics(std::shared_ptr<::prometheus::Histogram> h);

class server final : public SmartHTTPServiceServer {
 public:
  Error InfoRefsUploadPack(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream) override;
  Error InfoRefsReceivePack(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream) override;
  Result<PostUploadPackWithSidechannelResponse> PostUploadPackWithSidechannel(
      const Context& ctx, const PostUploadPackWithSidechannelRequest& request) override;
  Result<AdvertiseBundleURIResponse> AdvertiseBundleURI(const Context& ctx,
                                                        const AdvertiseBundleURIRequest& request) override;
  Error PostReceivePack(rpc::ServerReaderWriter<PostReceivePackRequest, PostReceivePackResponse>& stream) override;

 private:
  friend std::shared_ptr<server> NewServer(const service::Dependencies& deps, std::vector<ServerOpt> opts);
  friend ServerOpt WithPackfileNegotiationMetrics(std::shared_ptr<CounterFamily>);
  friend ServerOpt WithPackfileNegotiationDeepenMetrics(std::shared_ptr<::prometheus::Histogram>);
  friend ServerOpt WithUploadPackServedBytesMetrics(std::shared_ptr<CounterFamily>);
  friend ServerOpt WithReceivePackObjectsMetrics(std::shared_ptr<::prometheus::Histogram>);
  server() = default;

  Error infoRefs(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream,
                 const std::string& service);
  Error handleInfoRefs(const Context& ctx, const std::string& service, const std::string& repoPath,
                       localrepo::Repo& repo, const InfoRefsRequest& req, Writer& w);
  Result<PackfileNegotiationStatistics> postUploadPack(const Context& ctx,
                                                       const PostUploadPackWithSidechannelRequest& request,
                                                       bool advertiseBundleURIs);
  Error postReceivePack(rpc::ServerReaderWriter<PostReceivePackRequest, PostReceivePackResponse>& stream,
                        const PostReceivePackRequest& first);
  // The bundle-URI configuration for a fetch of repo.
  std::vector<config::GitConfig> bundleURIConfig(const Context& ctx, const ::ostrel::Repository& repo);

  log::Logger logger_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<transaction::Manager> txManager_;
  localrepo::Factory localRepoFactory_;
  std::shared_ptr<bundleuri::GenerationManager> bundleURIManager_;
  // The upload-pack advertisements kept in the disk cache; none (every
  // advertisement computed) when the dependencies have no disk cache.
  std::shared_ptr<const cache::infoRefCache> infoRefCache_;
  // The defaults nobody collects are replaced by the options.
  std::shared_ptr<CounterFamily> packfileNegotiationMetrics_;
  std::shared_ptr<::prometheus::Histogram> packfileNegotiationDeepenMetrics_;
  std::shared_ptr<CounterFamily> uploadPackServedBytesMetrics_;
  std::shared_ptr<::prometheus::Histogram> receivePackObjectsMetrics_;
};

// The service of the server's shared components, with the options applied
// in order.
std::shared_ptr<server> NewServer(const service::Dependencies& deps, std::vector<ServerOpt> opts = {});

}  // namespace ostrel::smarthttp

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SMARTHTTP_SERVER_H_
