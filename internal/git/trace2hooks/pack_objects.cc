/*
 * Picks the pack-objects nodes out of a trace tree by name and records them twice: as request log
 * fields and as histogram observations. Two fixed tables map a node name to its histogram label
 * and its log field; one covers timed stages, the other counts carried in the node's metadata. The
 * histogram families belong to the metrics object itself, which hands them out through Collect.
 */
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include "internal/git/trace2hooks/trace2hooks.h"
#include "internal/log/custom_fields.h"

namespace ostrel::trace2hooks {

namespace {

// Both views point at string literals, which live as long as the program, so rows can be copied
// freely.
struct row {
  std::string_view label;  // of the histogram
  std::string_view field;  // of the request log
};

// The table is allocated once and not freed, so it stays usable while other static objects are
// destroyed at exit. The keys must equal the node names exactly.
const std::map<std::string, row, std::less<>>& stages() {
  static const auto* table = new std::map<std::string, row, std::less<>>{
      {"pack-objects:enumerate-objects", {"enumerate-objects", "pack_objects.enumerate_objects_ms"}},
      {"pack-objects:prepare-pack", {"prepare-pack", "pack_objects.prepare_pack_ms"}},
      {"pack-objects:write-pack-file", {"write-pack-file", "pack_objects.write_pack_file_ms"}},
  };
  return *table;
}

const std::map<std::string, row, std::less<>>& statistics() {
  static const auto* table = new std::map<std::string, row, std::less<>>{
      {"data:pack-objects:written", {"written-objects-total", "pack_objects.written_object_count"}},
      {"data:pack-objects:written/delta", {"written-objects-delta", "pack_objects.written_object_delta_count"}},
      {"data:pack-objects:reused", {"reused-objects-total", "pack_objects.reused_objects_count"}},
      {"data:pack-objects:reused/delta", {"reused-objects-delta", "pack_objects.reused_objects_delta_count"}},
      {"data:pack-objects:pack-reused", {"pack-reused-objects", "pack_objects.pack_reused_objects_count"}},
      {"data:pack-objects:packs-reused", {"pack-reused-packfiles", "pack_objects.pack_reused_packfiles_count"}},
      {"data:pack-objects:loosen_unused_packed_objects/loosened",
       {"loosened-unused-pack-objects-total", "pack_objects.loosened_unused_packed_objects"}},
      {"data:pack-objects:stdin_packs_found", {"stdin-packs-found", "pack_objects.stdin_packs_found"}},
      {"data:pack-objects:stdin_packs_hints", {"stdin-packs-hints", "pack_objects.stdin_packs_hints"}},
  };
  return *table;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

PackObjectsMetrics::PackObjectsMetrics()
    : stagesHistogram(std::make_unique<::prometheus::Family<::prometheus::Histogram>>(
          "ostrel_pack_objects_stages_seconds", "Time of pack-objects command on different stage",
          ::prometheus::Labels{})),
      statsHistogram(std::make_unique<::prometheus::Family<::prometheus::Histogram>>(
          "ostrel_pack_objects_stats", "Various statistics about pack-objects", ::prometheus::Labels{})) {}

std::shared_ptr<PackObjectsMetrics> NewPackObjectsMetrics() { return std::make_shared<PackObjectsMetrics>(); }

Error PackObjectsMetrics::Handle(const Context& ctx, trace2::Trace& root) {
  // Upper bounds in seconds, which is why the stage histogram observes Seconds() while the log
  // field gets milliseconds.
  static const ::prometheus::Histogram::BucketBoundaries kStageBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                     0.5,   1,    2.5,   5,    10};
  static const ::prometheus::Histogram::BucketBoundaries kStatBuckets{1,      10,      100,      1000,      10000,
                                                                    100000, 1000000, 10000000, 100000000, 1000000000};
  root.Walk(ctx, [&](const Context& ctx, trace2::Trace& node) {
    log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
    // Returning early skips the histograms as well as the log fields for this node.
    if (fields == nullptr) return ctx;
    if (auto it = statistics().find(node.Name); it != statistics().end()) {
      // Stays empty when the node has no metadata, no "data" entry or no integer in it; the node
      // then adds nothing to either output.
      std::optional<int64_t> value;
      if (node.Metadata) {
        if (auto data = node.Metadata->find("data"); data != node.Metadata->end()) value = parseInt(data->second);
      }
      if (value) {
        fields->RecordSum(std::string(it->second.field), *value);
        // Family::Add returns the histogram already made for the same labels, so repeated nodes
        // observe into one series.
        statsHistogram->Add({{"type", std::string(it->second.label)}}, kStatBuckets).Observe(static_cast<double>(*value));
      }
    }
    if (auto it = stages().find(node.Name); it != stages().end()) {
      const Duration elapsed = trace2::Elapsed(node.StartTime, node.FinishTime);
      fields->RecordSum(std::string(it->second.field), elapsed.Milliseconds());
      stagesHistogram->Add({{"stage", std::string(it->second.label)}}, kStageBuckets).Observe(elapsed.Seconds());
    }
    return ctx;
  });
  return Error();
}

std::vector<::prometheus::MetricFamily> PackObjectsMetrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out = stagesHistogram->Collect();
  // The loop keeps the vector returned by Collect alive until it ends, so moving families out of
  // it is valid.
  for (::prometheus::MetricFamily& f : statsHistogram->Collect()) out.push_back(std::move(f));
  return out;
}

}  // namespace ostrel::trace2hooks
