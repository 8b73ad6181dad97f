// Size histograms of the reads from and writes to a session's connection.
//
// One Metrics is registered per registry and shared by every session that
// reports into it. Only I/O that moved at least one byte is observed.
//
// Thread safety: Observe* may be called from any thread. The registry must
// outlive the Metrics.
#ifndef OSTREL_INTERNAL_YAMUX_METRICS_H_
#define OSTREL_INTERNAL_YAMUX_METRICS_H_

#include <cstddef>

namespace prometheus {
class Histogram;
class Registry;
}  // namespace prometheus

namespace ostrel::yamux {

class Metrics {
 public:
  // Registers "ostrel_backchannel_yamux_read_size_bytes" and
  // "ostrel_backchannel_yamux_write_size_bytes" in registry (or finds them
  // when an earlier Metrics registered them there).
  explicit Metrics(::prometheus::Registry& registry);

  void ObserveRead(size_t n) const;
  void ObserveWrite(size_t n) const;

 private:
  ::prometheus::Histogram* read_;
  ::prometheus::Histogram* write_;
};

}  // namespace ostrel::yamux

#endif  // OSTREL_INTERNAL_YAMUX_METRICS_H_
