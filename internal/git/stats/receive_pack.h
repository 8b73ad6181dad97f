// What a client pushed: the counts of a receive-pack request's command
// list (creations, deletions, updates) and the object count of its pack
// header, taken from a bounded copy of the start of the request.
//
// Thread safety: a PrefixCapture is written by one task and read after it
// ends; a ReceivePack belongs to one task; RecordReceivePack may run on any
// number of tasks with a shared histogram.
#ifndef OSTREL_INTERNAL_GIT_STATS_RECEIVE_PACK_H_
#define OSTREL_INTERNAL_GIT_STATS_RECEIVE_PACK_H_

#include <prometheus/histogram.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::stats {

// Keeps the first 65,536 bytes written to it and drops the rest. Writes
// never fail, so a tee in front of Git's input never fails or slows a push.
class PrefixCapture final : public Writer {
 public:
  static constexpr size_t kLimit = 64 * 1024;
  Error Write(std::string_view data) override;
  std::string_view Bytes() const { return buf_; }

 private:
  std::string buf_;
};

struct ReceivePack {
  std::string UserAgent;          // the agent= capability's value
  std::vector<std::string> Caps;  // the capabilities of the first command line
  int64_t Commands = 0;           // well-formed "<old> <new> <name>" lines
  int64_t Creates = 0;            // old ID all zeros
  int64_t Deletes = 0;            // new ID all zeros, old not
  int64_t Updates = 0;
  uint32_t Objects = 0;  // from the pack header; 0 without a whole header
  int64_t Packets = 0;   // packets before the flush ending the command list

  // Parses a receive-pack request body from its start: the command list
  // (push certificates and "shallow " lines skipped) up to its flush, then
  // the 12-byte pack header if it is there. Plain errors: "incomplete
  // command list: no flush after %d packets", "reading command list: %w",
  // "reading packfile header: %w", "unexpected packfile signature: %q".
  Error Parse(Reader& r);

  // Records the "receive_pack.*" fields in the request's custom fields and
  // logs "receive-pack request parsed" with all of them; nothing when ctx
  // carries no custom fields.
  void UpdateLogFields(const Context& ctx) const;
};

// Parses a captured request start and publishes it: log fields and one
// observation of the object count. A parse error is only logged at Debug
// ("failed parsing receive-pack request"); an empty body publishes nothing.
void RecordReceivePack(const Context& ctx, const log::Logger& logger, std::string_view captured,
                       ::prometheus::Histogram& objects);

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_RECEIVE_PACK_H_
