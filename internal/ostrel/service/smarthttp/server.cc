/*
 * Builds the service record and the options that adjust it. NewServer copies the shared
 * components, fills every metric with a default and applies the options last, so that an option's
 * metric replaces the default. bundleURIConfig gives the advertisement code its bundle-URI
 * settings, with or without a manager.
 */
#include "internal/ostrel/service/smarthttp/server.h"

#include <prometheus/registry.h>

#include <utility>

namespace ostrel::smarthttp {

stats::TransferMetrics NewMetrics(const std::shared_ptr<::prometheus::Registry>& registry) {
  return stats::NewTransferMetrics(registry, "smarthttp", stats::RangeEnd::exact);
}

ServerOpt WithPackfileNegotiationMetrics(std::shared_ptr<CounterFamily> c) {
  // The closure owns a reference and copies it on each use, so one option can be applied to
  // several servers, which then share the metric.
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
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  auto s = std::shared_ptr<server>(new server());
  s->logger_ = deps.Logger;
  s->cfg_ = deps.Cfg;
  s->locator_ = deps.StorageLocator;
  s->txManager_ = deps.TransactionManager;
  s->localRepoFactory_ = deps.LocalRepositoryFactory;
  s->bundleURIManager_ = deps.BundleURIManager;
  // Without a disk cache the pointer stays null, and infoRefs computes each advertisement.
  if (deps.DiskCache != nullptr) s->infoRefCache_ = std::make_shared<cache::infoRefCache>(deps.Logger, deps.DiskCache);
  // The defaults keep the metric pointers set when no option is given; postReceivePack
  // dereferences receivePackObjectsMetrics_ without a check.
  const stats::TransferMetrics defaults = NewMetrics(std::make_shared<::prometheus::Registry>());
  s->packfileNegotiationMetrics_ = defaults.PackfileNegotiation;
  s->packfileNegotiationDeepenMetrics_ = defaults.PackfileNegotiationDeepen;
  s->uploadPackServedBytesMetrics_ = defaults.UploadPackServedBytes;
  s->receivePackObjectsMetrics_ = defaults.ReceivePackObjects;
  // If two options set the same field, the later one wins.
  for (const ServerOpt& opt : opts) opt(*s);
  return s;
}

std::vector<config::GitConfig> server::bundleURIConfig(const Context& ctx, const ::ostrel::Repository& repo) {
  if (bundleURIManager_ == nullptr) return bundleuri::CapabilitiesGitConfig(ctx, false);
  return bundleURIManager_->UploadPackGitConfig(ctx, repo);
}

}  // namespace ostrel::smarthttp
