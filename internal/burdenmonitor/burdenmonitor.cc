/*
 * Tracks in-flight RPCs and charges each with the CPU time of the child processes it ran.
 * RegisterRPC puts an entry both into the map and into the returned context; the two Notify
 * functions find it again through that context, so the process spawner needs no handle on the
 * monitor. Poller threads refresh the entries and log the heaviest, and entriesSortedBy ranks them
 * for callers. The map and each entry have their own lock.
 */
#include "internal/burdenmonitor/burdenmonitor.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <random>

#include "corvik/correlation/correlation.h"
#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/helper/text/text.h"

namespace ostrel::burdenmonitor {

namespace {

constexpr Duration kStatsInterval = 5 * kMinute;
constexpr size_t kTopEntries = 10;
constexpr size_t kTopCommands = 5;

// The registry owns both objects, so these are plain pointers. The gauge has no labels and is
// resolved once; the counter stays a family because its labels depend on the evicting RPC.
struct Metrics {
  prometheus::Gauge* active_rpcs;
  prometheus::Family<prometheus::Counter>* commands_evicted;
};

const Metrics& GetMetrics() {
  static const Metrics metrics = [] {
    auto& registry = *monitoring::DefaultRegistry();
    return Metrics{
        &prometheus::BuildGauge()
             .Name("ostrel_burdenmonitor_active_rpcs")
             .Help("Number of RPCs currently tracked by the burden monitor")
             .Register(registry)
             .Add({}),
        &prometheus::BuildCounter()
             .Name("ostrel_burdenmonitor_commands_evicted_total")
             .Help("Total number of commands evicted from BurdenMonitor tracking")
             .Register(registry),
    };
  }();
  return metrics;
}

// Every program with this component exports its metrics from the start,
// whether or not it ever tracks an RPC.
[[maybe_unused]] const bool kMetricsRegistered = (GetMetrics(), true);

const ContextKey<std::shared_ptr<RPCEntry>> kEntryKey{"burdenmonitor.entry"};

// The fallback has the shape of a version 4 UUID: the literal 4 is the version digit, and 0x8000 |
// (gen() & 0x3fff) gives 0x8000 to 0xbfff, so the fourth group starts with 8, 9, a or b.
std::string NewID() {
  if (auto id = text::RandomUUID()) return *id;
  // The system's random source failed: an ID from a seeded generator is
  // still unique enough to key the registry.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return Sprintf("%08x-%04x-4%03x-%04x-%012x", gen() & 0xffffffff, gen() & 0xffff, gen() & 0xfff,
                 0x8000 | (gen() & 0x3fff), gen() & 0xffffffffffff);
}

// Fractions of a millisecond are dropped: 2.5 ms is logged as 2.
int64_t Millis(Duration d) { return d.Milliseconds(); }

}  // namespace

RPCEntry::RPCEntry(std::string id, std::string service, std::string method, TimePoint start, ostrel::Context ctx,
                   CancelCauseFunc cancel, std::string correlation_id, std::string repository)
    : ID(std::move(id)),
      ServiceName(std::move(service)),
      MethodName(std::move(method)),
      StartTime(start),
      Context(std::move(ctx)),
      Cancel(std::move(cancel)),
      CorrelationID(std::move(correlation_id)),
      Repository(std::move(repository)) {}

// A process ID already in the map skips the eviction, since replacing its record does not grow the
// map. A new one evicts before it is inserted, so the limit holds and the newcomer cannot be its
// own victim.
void RPCEntry::RegisterCommand(int pid, std::string name, TimePoint start) {
  std::unique_lock lock(mu_);
  if (!commands_.contains(pid) && commands_.size() >= kMaxTrackedCommands) {
    // Linear search for the smallest CPU sum. The strict comparison keeps the earlier of two
    // equals; records have zero CPU time after registration and after Poll, so among those the
    // map's iteration order decides.
    auto victim = commands_.begin();
    for (auto it = commands_.begin(); it != commands_.end(); ++it) {
      if (it->second.UserTime + it->second.SystemTime < victim->second.UserTime + victim->second.SystemTime) {
        victim = it;
      }
    }
    commands_.erase(victim);
    GetMetrics().commands_evicted->Add({{"grpc_service", ServiceName}, {"grpc_method", MethodName}}).Increment();
  }
  CommandStats stats;
  stats.Name = std::move(name);
  stats.Pid = pid;
  stats.StartTime = start;
  commands_[pid] = std::move(stats);
}

// Erasing and adding happen under one lock, so no reader sees the process counted twice or not at
// all. An unknown process ID erases nothing but is still added, which keeps evicted processes in
// the total.
void RPCEntry::MarkCommandCompleted(int pid, Duration user_time, Duration system_time) {
  std::unique_lock lock(mu_);
  commands_.erase(pid);
  completed_cpu_time_ += user_time + system_time;
  ++completed_count_;
}

Duration RPCEntry::TotalCPUTime() const {
  std::shared_lock lock(mu_);
  Duration total = completed_cpu_time_;
  for (const auto& [pid, cmd] : commands_) total += cmd.UserTime + cmd.SystemTime;
  return total;
}

int64_t RPCEntry::TotalMemory() const {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& [pid, cmd] : commands_) total += cmd.AnonRSS;
  return total;
}

int RPCEntry::ActiveCommandCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(commands_.size());
}

int RPCEntry::CompletedCount() const {
  std::shared_lock lock(mu_);
  return completed_count_;
}

std::vector<CommandStats> RPCEntry::commandsSnapshot() const {
  std::shared_lock lock(mu_);
  std::vector<CommandStats> out;
  out.reserve(commands_.size());
  for (const auto& [pid, cmd] : commands_) out.push_back(cmd);
  return out;
}

// Clears only the figures of running processes; completed_cpu_time_ is untouched, so the RPC's
// total keeps what finished processes used.
void RPCEntry::Poll(TimePoint now) {
  std::unique_lock lock(mu_);
  for (auto& [pid, cmd] : commands_) {
    cmd.WallTime = now - cmd.StartTime;
    cmd.UserTime = Duration();
    cmd.SystemTime = Duration();
    cmd.AnonRSS = 0;
  }
}

BurdenMonitor::BurdenMonitor(log::Logger logger) : logger_(std::move(logger)) {}

// The threads run a method of this object, so they must end before its members are destroyed.
// Holding pollers_mu_ while joining cannot deadlock, because RunPoller does not take it.
BurdenMonitor::~BurdenMonitor() {
  std::lock_guard lock(pollers_mu_);
  for (auto& [cancel, thread] : pollers_) {
    cancel();
    thread.join();
  }
}

std::pair<Context, std::shared_ptr<RPCEntry>> BurdenMonitor::RegisterRPC(const Context& ctx,
                                                                          std::string_view full_method) {
  auto [cancellable, cancel] = WithCancelCause(ctx);
  auto [service, method] = protoregistry::SplitMethodName(full_method);
  std::string repository;
  // Both the request info and its repository are optional; without either the path stays empty.
  if (const auto* info = requestinfohandler::Extract(ctx); info != nullptr && info->Repository) {
    repository = info->Repository->relative_path();
  }
  // The entry receives the cancellable context, not with_entry: a context that held the entry
  // while the entry held it would form a reference cycle, and neither would be freed.
  auto entry = std::make_shared<RPCEntry>(NewID(), std::move(service), std::move(method), Clock::now(), cancellable,
                                          std::move(cancel), correlation::ExtractFromContext(ctx),
                                          std::move(repository));
  Context with_entry;
  {
    std::unique_lock lock(mu_);
    entries_[entry->ID] = entry;
    GetMetrics().active_rpcs->Increment();
    with_entry = WithValue(cancellable, kEntryKey, entry);
  }
  return {with_entry, entry};
}

void BurdenMonitor::DeregisterRPC(const std::string& id) {
  std::unique_lock lock(mu_);
  // The gauge follows the map, so an ID that is not there changes nothing.
  if (entries_.erase(id) > 0) GetMetrics().active_rpcs->Decrement();
}

std::vector<std::shared_ptr<RPCEntry>> BurdenMonitor::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<RPCEntry>> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<std::shared_ptr<RPCEntry>> BurdenMonitor::entriesSortedBy(int key) const {
  std::vector<std::shared_ptr<RPCEntry>> entries = Entries();
  if (key != SortByCPU && key != SortByMemory && key != SortByStartTime) return entries;
  // The figures change while we sort: take each once, so that the order is
  // consistent.
  std::vector<std::pair<int64_t, std::shared_ptr<RPCEntry>>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    int64_t k = 0;
    switch (key) {
      case SortByCPU:
        // Negated so that the ascending sort puts the largest first: 2 s, 50 ms and 1 ms become
        // -2000000000, -50000000 and -1000000.
        k = -entry->TotalCPUTime().Nanoseconds();
        break;
      case SortByMemory:
        k = -entry->TotalMemory();
        break;
      default:
        k = entry->StartTime.time_since_epoch().count();
        break;
    }
    keyed.emplace_back(k, std::move(entry));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [k, entry] : keyed) entries.push_back(std::move(entry));
  return entries;
}

// The cancel function is stored beside its thread so that the destructor can stop the poller even
// if ctx has not ended.
void BurdenMonitor::StartPollerWithInterval(const Context& ctx, Duration interval) {
  auto [poll_ctx, cancel] = WithCancel(ctx);
  std::lock_guard lock(pollers_mu_);
  pollers_.emplace_back(std::move(cancel), std::thread([this, poll_ctx, interval] { RunPoller(poll_ctx, interval); }));
}

void BurdenMonitor::RunPoller(const Context& ctx, Duration interval) const {
  TimePoint next_log = Clock::now() + kStatsInterval.ToChrono();
  for (;;) {
    // The poll follows one interval after the previous step ended.
    const TimePoint next_poll = Clock::now() + interval.ToChrono();
    if (ctx.WaitUntil(std::min(next_poll, next_log))) return;
    const TimePoint now = Clock::now();
    // One wake-up does one job. After a log the deadline moves past now in whole steps, so a late
    // thread logs once, not once per missed slot: with a deadline at 5 minutes and a wake-up at
    // 12, the next is at 15.
    if (now >= next_log) {
      LogStats();
      while (next_log <= now) next_log += kStatsInterval.ToChrono();
    } else {
      PollAll();
    }
  }
}

void BurdenMonitor::PollAll() const {
  const TimePoint now = Clock::now();
  for (const auto& entry : Entries()) entry->Poll(now);
}

// Builds one flat record with keys such as top_cpu_1.rpc and top_cpu_1.command_1.pid. Each figure
// takes the entry's lock separately, so a process that ends midway may show in one figure and not
// in the next.
void BurdenMonitor::LogStats() const {
  log::Fields fields;
  auto add = [&](const char* prefix, std::vector<std::shared_ptr<RPCEntry>> entries) {
    if (entries.size() > kTopEntries) entries.resize(kTopEntries);
    for (size_t n = 0; n < entries.size(); ++n) {
      const RPCEntry& entry = *entries[n];
      const std::string stem = Sprintf("%s_%d", prefix, n + 1);
      fields[stem + ".rpc"] = entry.ServiceName + "/" + entry.MethodName;
      fields[stem + ".repository"] = entry.Repository;
      fields[stem + ".total_cpu_ms"] = Millis(entry.TotalCPUTime());
      fields[stem + ".total_memory_bytes"] = entry.TotalMemory();
      fields[stem + ".active_commands"] = entry.ActiveCommandCount();

      std::vector<CommandStats> commands = entry.commandsSnapshot();
      // Sorting comes before the cut, so the processes left out are those with the least CPU time.
      std::sort(commands.begin(), commands.end(), [](const CommandStats& a, const CommandStats& b) {
        return a.UserTime + a.SystemTime > b.UserTime + b.SystemTime;
      });
      if (commands.size() > kTopCommands) commands.resize(kTopCommands);
      for (size_t m = 0; m < commands.size(); ++m) {
        const CommandStats& cmd = commands[m];
        const std::string cstem = Sprintf("%s.command_%d", stem, m + 1);
        fields[cstem + ".name"] = cmd.Name;
        fields[cstem + ".pid"] = cmd.Pid;
        fields[cstem + ".cpu_ms"] = Millis(cmd.UserTime + cmd.SystemTime);
        fields[cstem + ".memory_bytes"] = cmd.AnonRSS;
        fields[cstem + ".wall_time_ms"] = Millis(cmd.WallTime);
      }
    }
  };
  add("top_cpu", entriesSortedBy(SortByCPU));
  add("top_memory", entriesSortedBy(SortByMemory));
  logger_.WithFields(fields).Info("burden monitor stats");
}

// Value yields a pointer to the stored shared_ptr, or null when the context carries none, hence
// the double dereference.
void NotifyCommandStarted(const Context& ctx, int pid, std::string name, TimePoint start) {
  if (const auto* entry = ctx.Value(kEntryKey)) (*entry)->RegisterCommand(pid, std::move(name), start);
}

void NotifyCommandCompleted(const Context& ctx, int pid, Duration user_time, Duration system_time) {
  if (const auto* entry = ctx.Value(kEntryKey)) (*entry)->MarkCommandCompleted(pid, user_time, system_time);
}

}  // namespace ostrel::burdenmonitor
