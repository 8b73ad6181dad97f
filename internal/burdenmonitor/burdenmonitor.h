// The burden monitor: a registry of in-flight RPCs and, for each, of the
// child processes it has spawned, with the CPU time, memory and wall time
// they use. It answers one question for the rest of the server: which
// running RPCs weigh most on the machine (the load shedder cancels those).
//
//   - The burden-monitor interceptors register an RPC (RegisterRPC) before
//     its handler runs, hand the handler the returned context, and
//     deregister it (DeregisterRPC) when the handler returns. They do so
//     only for accessor RPCs with the feature flag
//     burdenmonitor_track_commands on.
//   - The process spawner calls NotifyCommandStarted after every start and
//     NotifyCommandCompleted after every reap. For a context that carries
//     no entry both do nothing but one context lookup.
//   - A poller refreshes the figures of the running processes and logs the
//     top consumers ("burden monitor stats") every five minutes.
//
// At most 20 processes are tracked per RPC; the 21st evicts the least busy
// one, counted in ostrel_burdenmonitor_commands_evicted_total.
//
// This platform offers no sampling of a running process's CPU time and
// memory: the CPU burden of an RPC is the CPU time of its completed
// children, its memory burden is zero.
//
// Thread safety: every operation may be called from any thread. The
// registry lock guards only the map; readers copy the list of entries and
// release it before touching an entry, so the registry lock is never held
// while an entry's lock is taken. Entries are shared (std::shared_ptr): the
// registry, the RPC's context and every list handed out refer to the same
// entry, which stays usable after DeregisterRPC.
#ifndef OSTREL_INTERNAL_BURDENMONITOR_BURDENMONITOR_H_
#define OSTREL_INTERNAL_BURDENMONITOR_BURDENMONITOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/log/logger.h"

namespace ostrel::burdenmonitor {

// The most child processes tracked per RPC.
inline constexpr size_t kMaxTrackedCommands = 20;

// One tracked child process.
struct CommandStats {
  std::string Name;
  int Pid = 0;
  TimePoint StartTime;
  Duration UserTime;
  Duration SystemTime;
  Duration WallTime;  // refreshed by the poller
  int64_t AnonRSS = 0;
};

// One registered RPC.
class RPCEntry {
 public:
  RPCEntry(std::string id, std::string service, std::string method, TimePoint start, ostrel::Context ctx,
           CancelCauseFunc cancel, std::string correlation_id, std::string repository);

  const std::string ID;           // a random UUID
  const std::string ServiceName;  // of the full method name
  const std::string MethodName;
  const TimePoint StartTime;      // when the RPC was registered
  // The RPC's context with a cancel-with-cause capability (without the
  // entry), and that capability: cancelling it cancels the handler's context.
  const ostrel::Context Context;
  const CancelCauseFunc Cancel;
  const std::string CorrelationID;  // empty when the call has none
  const std::string Repository;     // relative path, empty without one

  // Starts tracking a process; a process ID already tracked is replaced.
  // With 20 tracked, a new one evicts the one with the least CPU time.
  void RegisterCommand(int pid, std::string name, TimePoint start);
  // Stops tracking a process (if tracked) and adds its CPU time to the
  // completed figures, tracked or not.
  void MarkCommandCompleted(int pid, Duration user_time, Duration system_time);

  // CPU time of the completed processes plus that of the tracked ones.
  Duration TotalCPUTime() const;
  // Anonymous resident memory of the tracked processes.
  int64_t TotalMemory() const;
  int ActiveCommandCount() const;
  int CompletedCount() const;
  // Copies of the tracked processes' records, in no defined order.
  std::vector<CommandStats> commandsSnapshot() const;

  // Sets every tracked process's wall time to the time since its start and
  // (for want of sampling here) its CPU times and memory to zero.
  void Poll(TimePoint now);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int, CommandStats> commands_;
  Duration completed_cpu_time_;
  int completed_count_ = 0;
};

// The sort keys of entriesSortedBy.
enum SortKey : int {
  SortByCPU = 0,        // CPU burden, highest first
  SortByMemory = 1,     // memory burden, highest first
  SortByStartTime = 2,  // oldest first
};

class BurdenMonitor {
 public:
  explicit BurdenMonitor(log::Logger logger);
  // Stops the pollers and waits for them.
  ~BurdenMonitor();
  BurdenMonitor(const BurdenMonitor&) = delete;
  BurdenMonitor& operator=(const BurdenMonitor&) = delete;

  // Registers the RPC with this full method name; returns a context derived
  // from ctx that carries the entry and is cancelled by its Cancel.
  std::pair<ostrel::Context, std::shared_ptr<RPCEntry>> RegisterRPC(const ostrel::Context& ctx,
                                                                     std::string_view full_method);
  // Removes the entry with this ID, if registered.
  void DeregisterRPC(const std::string& id);

  // The registered entries, in no defined order.
  std::vector<std::shared_ptr<RPCEntry>> Entries() const;
  // Entries sorted by a SortKey; any other key leaves them unsorted. Equal
  // figures come in any order.
  std::vector<std::shared_ptr<RPCEntry>> entriesSortedBy(int key) const;

  // Starts a task that polls the entries every interval and logs the
  // statistics every five minutes, until ctx ends; returns at once.
  void StartPollerWithInterval(const ostrel::Context& ctx, Duration interval);

  // One poll of every entry (what the poller does each interval).
  void PollAll() const;
  // The statistics log line (what the poller writes every five minutes).
  void LogStats() const;

 private:
  void RunPoller(const ostrel::Context& ctx, Duration interval) const;

  log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<RPCEntry>> entries_;

  std::mutex pollers_mu_;
  std::vector<std::pair<CancelFunc, std::thread>> pollers_;
};

// Tracks a started child process in the RPC entry ctx carries, if any.
void NotifyCommandStarted(const ostrel::Context& ctx, int pid, std::string name, TimePoint start);
// Marks a reaped child process completed in the RPC entry ctx carries, if any.
void NotifyCommandCompleted(const ostrel::Context& ctx, int pid, Duration user_time, Duration system_time);

}  // namespace ostrel::burdenmonitor

#endif  // OSTREL_INTERNAL_BURDENMONITOR_BURDENMONITOR_H_
