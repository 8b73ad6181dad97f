#include "internal/ostrel/service/smarthttp/server.h"

#include <cmath>
#include <utility>

namespace ostrel::smarthttp {
namespace {

// count bounds from start to end, each the same factor above the last.
std::vector<double> ExponentialRange(double start, double end, int count) {
  const double factor = std::pow(end / start, 1.0 / (count - 1));
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(start * std::pow(factor, i));
  out.back() = end;
  return out;
}

}  // namespace

Metrics::Metrics(const std::string& prefix)
    : PackfileNegotiation(std::make_shared<CounterFamily>(prefix + "_packfile_negotiation_requests_total",
                                                          "Total number of features used for packfile negotiations",
                                                          ::prometheus::Labels{})),
      UploadPackServedBytes(std::make_shared<CounterFamily>(
          prefix + "_upload_pack_served_bytes_total",
          "Total number of bytes served to clients during upload-pack, by clone type", ::prometheus::Labels{})),
      deepenFamily_(std::make_shared<::prometheus::Family<::prometheus::Histogram>>(
          prefix + "_packfile_negotiation_deepen",
          "Distribution of deepen values requested during packfile negotiation", ::prometheus::Labels{})),
      objectsFamily_(std::make_shared<::prometheus::Family<::prometheus::Histogram>>(
          prefix + "_receive_pack_objects",
          "Distribution of the number of objects in a packfile received during receive-pack",
          ::prometheus::Labels{})) {
  std::vector<double> deepen = {1, 2, 5, 10};
  for (double b : ExponentialRange(20, 2147483646, 4)) deepen.push_back(b);
  deepen.push_back(2147483647);
  // The families own the histograms; the pointers share that ownership.
  PackfileNegotiationDeepen =
      std::shared_ptr<::prometheus::Histogram>(deepenFamily_, &deepenFamily_->Add({}, std::move(deepen)));
  ReceivePackObjects = std::shared_ptr<::prometheus::Histogram>(
      objectsFamily_, &objectsFamily_->Add({}, ExponentialRange(1, 10000000, 10)));
}

std::vector<::prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  for (const ::prometheus::Collectable* c : std::initializer_list<const ::prometheus::Collectable*>{
           PackfileNegotiation.get(), deepenFamily_.get(), UploadPackServedBytes.get(), objectsFamily_.get()}) {
    for (auto& f : c->Collect()) out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>("ostrel_smarthttp"); }

ServerOpt WithPackfileNegotiationMetrics(std::shared_ptr<CounterFamily> c) {
  return [c = std::move(c)](server& s) { s.packfileNegotiationMetrics_ = c; };
}
ServerOpt WithPackfileNegotiationDeepenMetrics(std::shared_ptr<::prometheus::Histogram> h) {
  return [h = std::move(h)](server& s) { s.packfileNegotiationDeepenMetrics_ = h; };
}
ServerOpt WithUploadPackServedBytesMetrics(std::shared_ptr<CounterFamily> c) {
  return [c = std::move(c)](server& s) { s.uploadPackServedBytesMetrics_ = c; };
}
ServerOpt WithReceivePackObjectsMetrics(std::shared_ptr<::prometheus::Histogram> h) {
  return [h = std::move(h)](server& s) { s.receivePackObjectsMetrics_ = h; };
}

std::shared_ptr<server> NewServer(const service::Dependencies& deps, std::vector<ServerOpt> opts) {
  auto s = std::shared_ptr<server>(new server());
  s->logger_ = deps.Logger;
  s->cfg_ = deps.Cfg;
  s->locator_ = deps.StorageLocator;
  s->txManager_ = deps.TransactionManager;
  s->localRepoFactory_ = deps.LocalRepositoryFactory;
  s->bundleURIManager_ = deps.BundleURIManager;
  if (deps.DiskCache != nullptr) s->infoRefCache_ = std::make_shared<cache::infoRefCache>(deps.Logger, deps.DiskCache);
  s->defaultMetrics_ = std::make_shared<Metrics>("ostrel_smarthttp");
  s->packfileNegotiationMetrics_ = s->defaultMetrics_->PackfileNegotiation;
  s->packfileNegotiationDeepenMetrics_ = s->defaultMetrics_->PackfileNegotiationDeepen;
  s->uploadPackServedBytesMetrics_ = s->defaultMetrics_->UploadPackServedBytes;
  s->receivePackObjectsMetrics_ = s->defaultMetrics_->ReceivePackObjects;
  for (const ServerOpt& opt : opts) opt(*s);
  return s;
}

std::vector<config::GitConfig> server::bundleURIConfig(const Context& ctx, const ::ostrel::Repository& repo) {
  if (bundleURIManager_ == nullptr) return bundleuri::CapabilitiesGitConfig(ctx, false);
  return bundleURIManager_->UploadPackGitConfig(ctx, repo);
}

}  // namespace ostrel::smarthttp
