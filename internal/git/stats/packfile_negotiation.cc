/*
 * Reads a client's negotiation request packet by packet and turns it into counts, short samples
 * and the last values seen, then reports them as metrics, log fields, a protobuf message and a
 * clone type. Parse fills the record and must run first; the reporting methods are const and read
 * what it left, even after an error. Parse splits a packet into words and picks a branch by the
 * first one; keywords it does not know just raise the packet count.
 */
#include "internal/git/stats/packfile_negotiation.h"

#include <re2/re2.h>

#include <array>
#include <charconv>

#include "internal/base/defer.h"
#include "internal/base/utf8.h"
#include "internal/git/pktline/pktline.h"
#include "internal/log/custom_fields.h"
#include "internal/log/logger.h"

namespace ostrel::stats {
namespace {

constexpr size_t kSampleSize = 10;
// A want longer than this is counted but left out of the sample, while a longer want-ref name is
// cut and kept.
constexpr size_t kMaxSampledWant = 64;
constexpr size_t kMaxSampledWantRef = 40;

const RE2& pipelineRefPrefixRegex() {
  static const RE2 re("^refs/pipelines/[0-9]{1,19}$");
  return re;
}

// Every word between single blanks; empty words count.
std::vector<std::string_view> SplitWords(std::string_view s) {
  // Never returned empty: "" gives one empty word, so callers may read words[0]. The words are
  // views into s and must not outlive it.
  std::vector<std::string_view> words;
  for (;;) {
    const size_t i = s.find(' ');
    words.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return words;
    s.remove_prefix(i + 1);
  }
}

void appendWantRef(std::vector<std::string>& sample, std::string_view name) {
  if (sample.size() >= kSampleSize) return;
  if (name.size() <= kMaxSampledWantRef) {
    sample.emplace_back(name);
    return;
  }
  // The cut can split a multi-byte character, so bytes are dropped from the end until the rest is
  // valid UTF-8. A name with a bad byte further forward shrinks to what precedes that byte. With
  // the dots an entry has at most 43 bytes.
  std::string_view prefix = name.substr(0, kMaxSampledWantRef);
  while (!prefix.empty() && !utf8::Valid(prefix)) prefix.remove_suffix(1);
  sample.push_back(std::string(prefix) + "...");
}

void DrainReader(Reader& r) {
  std::array<char, 32 * 1024> buf;
  while (r.Read(buf).has_value()) {
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void WithLsRefsPipelineRefPrefixes(parsePackfileNegotiationConfig& cfg) { cfg.parseLsRefsPipelineRefPrefixes = true; }

std::string_view NegotiationCommandLabel(std::string_view command) {
  // The commands Git's protocol v2 defines.
  for (std::string_view known : {"ls-refs", "fetch", "object-info", "bundle-uri"}) {
    // Returns the literal, not the argument, so the label stays valid after command is gone. The
    // comparison is exact: "Fetch" becomes "other".
    if (command == known) return known;
  }
  return "other";
}

Error PackfileNegotiation::Parse(Reader& r, const std::vector<PackfileNegotiationOption>& opts) {
  // The copy feeding this parser is synchronous: whatever ends parsing,
  // the rest is read so that the writer never blocks on it.
  DeferStack drain;
  drain.Push([&] { DrainReader(r); });

  parsePackfileNegotiationConfig cfg;
  for (const auto& opt : opts) opt(cfg);

  Scanner scanner = pktline::NewScanner(r);
  while (scanner.Scan()) {
    std::string_view payload = pktline::Data(scanner.Bytes());
    // A flush has no payload, and back() on an empty view is undefined. One newline at most is
    // removed.
    if (scanner.Bytes().size() > 4 && payload.back() == '\n') payload.remove_suffix(1);
    const std::vector<std::string_view> words = SplitWords(payload);
    // Added before the keyword is looked at, so "done" and a malformed packet count their bytes
    // here although they never reach ++Packets.
    PayloadSize += static_cast<int64_t>(payload.size());

    // A flush yields a single empty word, matches no keyword and ends up at ++Packets.
    const std::string_view first = words[0];
    if (StartsWith(first, "command=")) {
      Command = first.substr(8);
      ++Packets;
      continue;
    }
    if (StartsWith(first, "agent=")) {
      UserAgent = first.substr(6);
      ++Packets;
      continue;
    }

    if (first == "done") break;
    if (first == "have") {
      // Packets is raised after a packet is accepted, so the numbers in these messages start at 0.
      if (words.size() != 2) return Errorf("invalid 'have' for packet %d: %v", Packets, payload);
      ++Haves;
    } else if (first == "want") {
      if (words.size() < 2) return Errorf("invalid 'want' for packet %d: %v", Packets, payload);
      // Words after the ID are capabilities. A trailing blank is enough to make a third, empty
      // word, and then Caps holds one empty string and a later list is refused.
      if (words.size() > 2 && !Caps.empty()) {
        return Errorf("capabilities announced multiple times in packet %d: %v", Packets, payload);
      }
      ++Wants;
      if (WantsSample.size() < kSampleSize && words[1].size() <= kMaxSampledWant) WantsSample.emplace_back(words[1]);
      if (words.size() > 2) {
        // Caps owns copies, since the words are views into the scanner's bytes.
        Caps.assign(words.begin() + 2, words.end());
        for (const std::string& cap : Caps) {
          if (StartsWith(cap, "agent=")) {
            UserAgent = cap.substr(6);
            break;
          }
        }
      }
    } else if (first == "deepen" || first == "deepen-not" || first == "deepen-since") {
      if (words.size() != 2) return Errorf("invalid 'deepen' for packet %d: %v", Packets, payload);
      // The keyword is kept so that UpdateMetrics can tell "deepen 3" from "deepen-since 1234".
      Deepen = payload;
    } else if (first == "filter") {
      if (words.size() != 2) return Errorf("invalid 'filter' for packet %d: %v", Packets, payload);
      Filter = words[1];
    } else if (first == "shallow") {
      if (words.size() != 2) return Errorf("invalid 'shallow' for packet %d: %v", Packets, payload);
      ++Shallows;
    } else if (first == "want-ref") {
      // Unlike the keywords above, a wrong number of words is no error here; the packet is still
      // counted.
      if (words.size() == 2) {
        ++WantRefs;
        appendWantRef(WantRefsSample, words[1]);
      }
    } else if (first == "ref-prefix") {
      // Command has to be known by now, so prefixes sent ahead of the command are not counted.
      if (cfg.parseLsRefsPipelineRefPrefixes && words.size() == 2 && Command == "ls-refs" &&
          RE2::FullMatch(words[1], pipelineRefPrefixRegex())) {
        ++PipelineRefPrefixes;
      }
    }
    ++Packets;
  }
  return scanner.Err();
}

void PackfileNegotiation::UpdateMetrics(::prometheus::Family<::prometheus::Counter>& features,
                                        ::prometheus::Histogram& deepen) const {
  auto count = [&](std::string_view feature) {
    // Add returns the existing counter for labels the family already has, so repeated requests
    // raise the same series.
    features.Add({{"git_negotiation_feature", std::string(feature)}}).Increment();
  };
  if (!Command.empty()) count(NegotiationCommandLabel(Command));
  if (!Deepen.empty()) count("deepen");
  if (!Filter.empty()) count("filter");
  if (Haves > 0) count("have");
  count("total");

  // The blank at the end keeps "deepen-since" and "deepen-not" out of the histogram, since their
  // arguments are not depths.
  constexpr std::string_view kDeepenPrefix = "deepen ";
  if (StartsWith(Deepen, kDeepenPrefix)) {
    const std::string_view digits = std::string_view(Deepen).substr(kDeepenPrefix.size());
    int64_t depth = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
    // The whole argument must be a number that fits int64_t: "many" does not parse and "3x" stops
    // before the end, so neither is observed.
    if (ec == std::errc() && end == digits.data() + digits.size()) deepen.Observe(static_cast<double>(depth));
  }
}

void PackfileNegotiation::UpdateLogFields(const Context& ctx) const {
  log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
  if (fields == nullptr) return;
  auto list = [](const std::vector<std::string>& v) {
    Value::List out;
    for (const auto& s : v) out.emplace_back(s);
    return Value(std::move(out));
  };
  if (!Command.empty()) fields->RecordMetadata("negotiation.command", Command);
  if (!UserAgent.empty()) fields->RecordMetadata("negotiation.user_agent", UserAgent);
  if (!Deepen.empty()) fields->RecordMetadata("negotiation.deepen", Deepen);
  if (!Filter.empty()) fields->RecordMetadata("negotiation.filter", Filter);
  // Haves and wants are recorded even at zero; the other fields appear when they hold something.
  fields->RecordMetadata("negotiation.haves", Haves);
  fields->RecordMetadata("negotiation.wants", Wants);
  if (!WantsSample.empty()) fields->RecordMetadata("negotiation.wants_sample", list(WantsSample));
  if (WantRefs > 0) fields->RecordMetadata("negotiation.want_refs", WantRefs);
  if (!WantRefsSample.empty()) fields->RecordMetadata("negotiation.want_refs_sample", list(WantRefsSample));
  if (Shallows > 0) fields->RecordMetadata("negotiation.shallows", Shallows);
  // Fields() also brings along what was recorded in the context earlier in the request.
  log::FromContext(ctx).WithFields(fields->Fields()).Info("packfile negotiation complete");
}

void PackfileNegotiation::UpdateLsRefsPipelineRefLogFields(const Context& ctx) const {
  log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
  if (fields == nullptr || PipelineRefPrefixes <= 0) return;
  fields->RecordMetadata("negotiation.pipeline_ref_prefixes", PipelineRefPrefixes);
}

::ostrel::PackfileNegotiationStatistics PackfileNegotiation::ToProto() const {
  ::ostrel::PackfileNegotiationStatistics out;
  // The message leaves out Command, UserAgent, both samples, WantRefs and PipelineRefPrefixes.
  out.set_payload_size(PayloadSize);
  out.set_packets(Packets);
  for (const auto& cap : Caps) out.add_caps(cap);
  out.set_wants(Wants);
  out.set_haves(Haves);
  out.set_shallows(Shallows);
  out.set_deepen(Deepen);
  out.set_filter(Filter);
  return out;
}

std::string_view PackfileNegotiation::CloneType() const {
  // The order decides: a filter with "deepen 1" is "partial", and a shallow line with a have is
  // "shallow", not "fetch".
  if (!Filter.empty()) return "partial";
  if (!Deepen.empty() || Shallows > 0) return "shallow";
  if (Haves > 0) return "fetch";
  return "full";
}

}  // namespace ostrel::stats
