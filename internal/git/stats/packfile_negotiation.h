// What a Git client asked of upload-pack: the request's pkt-lines (wants,
// haves, shallows, deepen, filter, capabilities, the protocol-v2 command),
// counted and sampled by a parser that reads a copy of the request while
// Git reads the original.
//
// The parser only counts: it never changes the stream, keeps two samples of
// at most ten entries, and reads its input to the end whatever happens, so
// that a synchronous copy feeding it never blocks the writer.
//
// Thread safety: a record belongs to the task that parses it until that task
// hands it over; the metrics it updates may be shared by any number of
// tasks.
#ifndef OSTREL_INTERNAL_GIT_STATS_PACKFILE_NEGOTIATION_H_
#define OSTREL_INTERNAL_GIT_STATS_PACKFILE_NEGOTIATION_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "packfile.pb.h"

namespace ostrel::stats {

struct parsePackfileNegotiationConfig {
  bool parseLsRefsPipelineRefPrefixes = false;
};
using PackfileNegotiationOption = void (*)(parsePackfileNegotiationConfig&);

// Counts the `ref-prefix` arguments of an `ls-refs` command that name one
// pipeline reference ("refs/pipelines/<1 to 19 digits>").
void WithLsRefsPipelineRefPrefixes(parsePackfileNegotiationConfig& cfg);

// The label under which the negotiation counter counts a protocol-v2
// command: Git's own command names keep theirs, any other is "other", so
// that no client can make the counter grow without bound.
std::string_view NegotiationCommandLabel(std::string_view command);

struct PackfileNegotiation {
  std::string UserAgent;      // the agent= value, without "agent="
  int64_t PayloadSize = 0;    // payload bytes of all packets read
  int64_t Packets = 0;        // packets read, "done" not counted
  std::vector<std::string> Caps;  // capabilities of the first want line with any
  int64_t Wants = 0;
  int64_t Haves = 0;
  int64_t Shallows = 0;
  std::string Deepen;         // the last deepen line, keyword and argument
  std::string Filter;         // the last filter's argument
  std::string Command;        // the protocol-v2 command= value
  int64_t PipelineRefPrefixes = 0;
  std::vector<std::string> WantsSample;     // the first 10 want IDs of at most 64 bytes
  int64_t WantRefs = 0;
  std::vector<std::string> WantRefsSample;  // the first 10 want-ref names, cut at 40 bytes

  // Parses the request stream r into this record (which starts zero-valued)
  // until "done" or the end of r, then reads r to its end. Errors, plain:
  // "invalid '<keyword>' for packet %d: %v", "capabilities announced
  // multiple times in packet %d: %v", or the pkt-line splitter's; what was
  // gathered before stays.
  Error Parse(Reader& r, const std::vector<PackfileNegotiationOption>& opts = {});

  // Counts the features used under the family's one label (see
  // NegotiationCommandLabel; "deepen", "filter", "have", "total") and
  // observes a numeric "deepen N" depth.
  void UpdateMetrics(::prometheus::Family<::prometheus::Counter>& features,
                     ::prometheus::Histogram& deepen) const;
  // Records the "negotiation.*" fields in the request's custom fields and
  // logs "packfile negotiation complete" with all of them; nothing when ctx
  // carries no custom fields.
  void UpdateLogFields(const Context& ctx) const;
  // Records "negotiation.pipeline_ref_prefixes" when it is above 0.
  void UpdateLsRefsPipelineRefLogFields(const Context& ctx) const;

  ::ostrel::PackfileNegotiationStatistics ToProto() const;
  // "partial", "shallow", "fetch" or "full", first match wins.
  std::string_view CloneType() const;
};

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_PACKFILE_NEGOTIATION_H_
