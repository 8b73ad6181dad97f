/*
 * Reads the start of a receive-pack request in two steps: pkt-line packets up to a flush, then a
 * 12-byte pack header. PrefixCapture keeps the bounded prefix, RecordReceivePack runs Parse over
 * such bytes, and the counters it fills reach the log through UpdateLogFields and the histogram
 * through Observe. Parse counts as it goes, so after an error the counters hold what was read up
 * to that point.
 */
#include "internal/git/stats/receive_pack.h"

#include <algorithm>
#include <array>

#include "internal/git/pktline/pktline.h"
#include "internal/log/custom_fields.h"

namespace ostrel::stats {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool AllZeros(std::string_view id) {
  // std::all_of is true for an empty range, so without the first test an empty ID, as in a line
  // that starts with a blank, would pass for zeros.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of s between runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Error PrefixCapture::Write(std::string_view data) {
  // After 60,000 bytes the room is 5,536, so a write of 10,000 keeps its first 5,536; once full,
  // the room is 0 and nothing is appended.
  const size_t room = kLimit - std::min(kLimit, buf_.size());
  buf_.append(data.substr(0, std::min(room, data.size())));
  return Error();
}

Error ReceivePack::Parse(Reader& r) {
  bool in_certificate = false;
  bool caps_seen = false;
  for (;;) {
    auto pkt = pktline::Read(r);
    if (!pkt) {
      if (Is(pkt.error(), ErrEOF)) {
        if (Packets == 0) return Error();
        return Errorf("incomplete command list: no flush after %d packets", Packets);
      }
      return Errorf("reading command list: %w", pkt.error());
    }
    if (pktline::IsFlush(*pkt)) break;
    ++Packets;

    std::string_view line = pktline::Data(*pkt);
    // A packet of nothing but its four length digits leaves an empty line, on which back() would
    // be undefined.
    if (pkt->size() > 4 && line.back() == '\n') line.remove_suffix(1);
    // The end marker must be looked for first, as it also starts with "push-cert"; commands inside
    // the certificate are not counted.
    if (in_certificate) {
      if (StartsWith(line, "push-cert-end")) in_certificate = false;
      continue;
    }
    if (StartsWith(line, "push-cert")) {
      in_certificate = true;
      continue;
    }
    if (StartsWith(line, "shallow ")) continue;

    if (!caps_seen) {
      if (const size_t nul = line.find('\0'); nul != std::string_view::npos) {
        Caps = Fields(line.substr(nul + 1));
        for (const std::string& cap : Caps) {
          if (StartsWith(cap, "agent=")) {
            UserAgent = cap.substr(6);
            break;
          }
        }
        line = line.substr(0, nul);
      }
    }
    // At most three parts: the reference name keeps any further blanks.
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      ++Commands;
      const std::string_view old_id = line.substr(0, first);
      const std::string_view new_id = line.substr(first + 1, second - first - 1);
      // Zeros on both sides count as a creation, since the old ID is tested first.
      if (AllZeros(old_id)) {
        ++Creates;
      } else if (AllZeros(new_id)) {
        ++Deletes;
      } else {
        ++Updates;
      }
    }
    caps_seen = true;
  }

  std::array<char, 12> header;
  if (Error err = ReadFull(r, header)) {
    // A request that only deletes carries no pack, so an end here is a success with Objects left
    // at 0.
    if (Is(err, ErrEOF) || Is(err, ErrUnexpectedEOF)) return Error();
    return Errorf("reading packfile header: %w", err);
  }
  if (std::string_view(header.data(), 4) != "PACK") {
    return Errorf("unexpected packfile signature: %q", std::string_view(header.data(), 4));
  }
  // Unsigned bytes keep values from 0x80 up from being sign-extended; 00 00 01 02 gives 258.
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  Objects = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | uint32_t{b[11]};
  return Error();
}

void ReceivePack::UpdateLogFields(const Context& ctx) const {
  log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
  if (fields == nullptr) return;
  if (!UserAgent.empty()) fields->RecordMetadata("receive_pack.user_agent", UserAgent);
  fields->RecordMetadata("receive_pack.commands", Commands);
  fields->RecordMetadata("receive_pack.creates", Creates);
  fields->RecordMetadata("receive_pack.deletes", Deletes);
  fields->RecordMetadata("receive_pack.updates", Updates);
  fields->RecordMetadata("receive_pack.objects", Objects);
  log::FromContext(ctx).WithFields(fields->Fields()).Info("receive-pack request parsed");
}

void RecordReceivePack(const Context& ctx, const log::Logger& logger, std::string_view captured,
                       ::prometheus::Histogram& objects) {
  ReceivePack stats;
  StringReader r{std::string(captured)};
  if (Error err = stats.Parse(r)) {
    logger.WithError(err).DebugContext(ctx, "failed parsing receive-pack request");
    return;
  }
  // A lone flush also parses without error and stops here.
  if (stats.Packets == 0) return;
  stats.UpdateLogFields(ctx);
  objects.Observe(static_cast<double>(stats.Objects));
}

}  // namespace ostrel::stats
