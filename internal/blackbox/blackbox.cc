/*
 * Probes each configured repository round after round and turns the results into gauge values. Run
 * opens the listener, starts runProbes on a detached thread and then serves; runProbes gives each
 * probe a fresh timeout and hands it to fetch or push. Both threads work on the same object: one
 * writes the gauges while Collect may read them through the registry. fetch and push set gauges
 * only after their last error return, so a failed run changes none.
 */
#include "internal/blackbox/blackbox.h"

#include <prometheus/metric_family.h>

#include <thread>
#include <utility>

#include "corvik/monitoring/monitoring.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/git/object_id.h"
#include "internal/git/stats/http_clone.h"
#include "internal/version/version.h"

namespace ostrel::blackbox {
namespace {

::prometheus::Family<::prometheus::Gauge>& Gauge(::prometheus::Registry& registry, const std::string& name,
                                                const std::string& help) {
  // The registry owns the family, so the returned reference is good for as long as the registry
  // lives. "wanted_refs" becomes "ostrel_blackbox_git_http_wanted_refs".
  return ::prometheus::BuildGauge()
      .Name("ostrel_blackbox_git_http_" + name)
      .Help(help)
      .Register(registry);
}

void Set(::prometheus::Family<::prometheus::Gauge>& family, const std::string& probe, double value) {
  // Add returns the existing gauge when the label is already known, so a later round overwrites
  // the value. Two probes with the same name share their gauges, and the later one's values stay.
  family.Add({{"probe", probe}}).Set(value);
}

}  // namespace

// The gauge references are bound from *registry_, so registry_ must stay declared before them in
// the class: members are initialised in declaration order.
Blackbox::Blackbox(log::Logger logger, Config cfg)
    : logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      registry_(std::make_shared<::prometheus::Registry>()),
      getFirstPacketSeconds_(
          Gauge(*registry_, "get_first_packet_seconds", "Time to first Git packet in GET /info/refs response")),
      getTotalTimeSeconds_(
          Gauge(*registry_, "get_total_time_seconds", "Time to receive entire GET /info/refs response")),
      getAdvertisedRefs_(Gauge(*registry_, "get_advertised_refs", "Number of Git refs advertised in GET /info/refs")),
      postTotalTimeSeconds_(
          Gauge(*registry_, "post_total_time_seconds", "Time to receive entire POST /upload-pack response")),
      postFirstProgressPacketSeconds_(
          Gauge(*registry_, "post_first_progress_packet_seconds",
                "Time to first progress band Git packet in POST /upload-pack response")),
      postFirstPackPacketSeconds_(Gauge(*registry_, "post_first_pack_packet_seconds",
                                        "Time to first pack band Git packet in POST /upload-pack response")),
      postPackBytes_(
          Gauge(*registry_, "post_pack_bytes", "Number of pack band bytes in POST /upload-pack response")),
      wantedRefs_(Gauge(*registry_, "wanted_refs",
                        "Number of Git refs selected for (fake) Git clone (branches + tags)")) {}

std::shared_ptr<Blackbox> New(log::Logger logger, Config cfg) {
  return std::make_shared<Blackbox>(std::move(logger), std::move(cfg));
}

std::vector<::prometheus::MetricFamily> Blackbox::Collect() const { return registry_->Collect(); }

Error Blackbox::Run() {
  // Listening comes first, so that an unusable address is returned to the caller before any probe
  // has started.
  auto listener = net::Listen("tcp", cfg_.PrometheusListenAddr);
  if (!listener) return listener.error();
  // The thread holds a plain this and its loop has no exit, so the object must stay alive while
  // the process probes.
  std::thread([this] { runProbes(); }).detach();
  const monitoring::BuildInfo build{
      .toolchain_version = version::CompilerVersion(),
      .module_path = "ostrel",
      .module_version = version::GetVersionString(),
  };
  return monitoring::Start({monitoring::WithListener(std::shared_ptr<net::Listener>(std::move(*listener))),
                            monitoring::WithBuildInformation(build)});
}

void Blackbox::runProbes() {
  for (;;) {
    for (const Probe& probe : cfg_.Probes) {
      const log::Logger logger = logger_.WithFields({{"probe", Value(probe.Name)}, {"type", Value(probe.Type)}});
      logger.Info("starting probe");
      // Every probe ends by its time limit, so that a server that stops
      // answering cannot hold up the rounds.
      auto [ctx, cancel] = WithTimeout(Context::Background(), probe.Timeout);
      // ParseConfig has already turned an empty type into kFetch; in a Config filled in by other
      // means, an empty type ends in the last branch.
      Error err = probe.Type == kFetch  ? fetch(ctx, probe)
                  : probe.Type == kPush ? push(ctx, probe)
                                        : Errorf("unsupported probe type: %q", probe.Type);
      cancel();
      if (err) logger.WithError(err).Error("probe failed");
      logger.Info("finished probe");
    }
    // The pause starts when the round ends, so probe time adds to the period: 40 s of probes and a
    // pause of 900 s make rounds start about 940 s apart.
    std::this_thread::sleep_for(cfg_.Sleep.ToChrono());
  }
}

Error Blackbox::fetch(const Context& ctx, const Probe& probe) {
  auto clone = stats::PerformHTTPClone(ctx, probe.URL, probe.User, probe.Password, nullptr);
  if (!clone) return clone.error();
  const stats::HTTPReferenceDiscovery& get = clone->ReferenceDiscovery;
  const stats::HTTPFetchPack& post = clone->FetchPack;
  Set(getFirstPacketSeconds_, probe.Name, get.FirstGitPacket().Seconds());
  Set(getTotalTimeSeconds_, probe.Name, get.ResponseBody().Seconds());
  Set(getAdvertisedRefs_, probe.Name, static_cast<double>(get.Refs().size()));
  Set(postTotalTimeSeconds_, probe.Name, post.ResponseBody().Seconds());
  Set(postFirstProgressPacketSeconds_, probe.Name, post.BandFirstPacket("progress").Seconds());
  Set(postFirstPackPacketSeconds_, probe.Name, post.BandFirstPacket("pack").Seconds());
  Set(postPackBytes_, probe.Name, static_cast<double>(post.BandPayloadSize("pack")));
  Set(wantedRefs_, probe.Name, post.RefsWanted());
  return Error();
}

Error Blackbox::push(const Context& ctx, const Probe& probe) {
  // Push must be set here; ParseConfig refuses a push probe without it.
  const PushConfig& cfg = *probe.Push;
  auto objectHash = git::ObjectHashByFormat(cfg.ObjectFormat.empty() ? "sha1" : cfg.ObjectFormat);
  if (!objectHash) return Errorf("looking up object format: %w", objectHash.error());
  std::vector<stats::PushCommand> commands;
  // The IDs of all commands are checked before the packfile is opened or the server contacted, so
  // one malformed ID fails the probe with nothing sent.
  for (const PushCommand& c : cfg.Commands) {
    if (Error err = objectHash->ValidateHex(c.OldOID)) {
      return Errorf("invalid old object ID for probe %q: %w", probe.Name, err);
    }
    if (Error err = objectHash->ValidateHex(c.NewOID)) {
      return Errorf("invalid new object ID for probe %q: %w", probe.Name, err);
    }
    commands.push_back({git::ReferenceName(c.Reference), git::ObjectID(c.OldOID), git::ObjectID(c.NewOID)});
  }
  // Opened anew on each run, so a file replaced between rounds is picked up by the next one.
  auto packfile = os::Open(cfg.Packfile);
  if (!packfile) return Errorf("opening packfile for probe %q: %w", probe.Name, packfile.error());
  // The push borrows the open packfile, which is closed before the result is examined, so that the
  // error path closes it too.
  auto pushed = stats::PerformHTTPPush(ctx, probe.URL, probe.User, probe.Password, *objectHash, commands,
                                       packfile->get(), nullptr);
  (void)(*packfile)->Close();
  if (!pushed) return pushed.error();
  const stats::HTTPSendPack& post = pushed->SendPack;
  // A push sets these four gauges and leaves the reference discovery ones and wantedRefs_ alone.
  Set(postTotalTimeSeconds_, probe.Name, post.ResponseBody().Seconds());
  Set(postFirstProgressPacketSeconds_, probe.Name, post.BandFirstPacket("progress").Seconds());
  Set(postFirstPackPacketSeconds_, probe.Name, post.BandFirstPacket("pack").Seconds());
  Set(postPackBytes_, probe.Name, static_cast<double>(post.BandPayloadSize("pack")));
  return Error();
}

}  // namespace ostrel::blackbox
