/*
 * Hands the repositories of the enabled storages to an optimiser once a day, in random order and
 * at a limited rate. DailyOptimizationWorker joins the parts: StartDaily waits for the next start
 * time and runs the job under a context that ends with the window; the job walks the storages with
 * a randomWalker, and walkReposShuffled picks out repositories and waits for a tick before each
 * one. One ticker and one random generator serve all storages of a job. StartWorkers supplies the
 * threads, and its shutdown function collects one result from each.
 */
#include "internal/ostrel/maintenance/maintenance.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/dontpanic/dontpanic.h"
#include "shared.pb.h"

namespace ostrel::maintenance {
namespace {

constexpr Duration kShutdownWait = 5 * kSecond;

// t as RFC 3339 in the zone asked for.
std::string formatTime(SystemTime t, bool utc) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S%z", &tm);
  return buf;
}

// Waits for a value on ch or the end of ctx; the value, or nothing once
// ctx has ended.
template <typename T>
std::optional<T> recvOrDone(const Context& ctx, Chan<T>& ch) {
  // cb is declared after done and so destroyed first, while the channel its callback writes to
  // still exists. The cases are numbered in order: 0 is the end of ctx.
  Chan<bool> done(1);
  ContextCallback cb = ctx.OnDone([&done] { done.TrySend(true); });
  std::optional<T> got;
  const size_t i = Select({RecvCase(done, [](bool) {}), RecvCase(ch, [&got](T v) { got = std::move(v); })});
  if (i == 0) return std::nullopt;
  return got;
}

// One random depth-first walk of a storage. Entries come one per call; a
// directory returned is entered at the next call unless skip() is called.
class randomWalker {
 public:
  // root_ is declared before pending_, so it is set when pending_ copies it. The first call of
  // next() therefore reads the root, which is not itself returned. rand must outlive the walker.
  randomWalker(std::string root, std::mt19937_64& rand) : root_(std::move(root)), pending_(root_), rand_(rand) {}

  struct entry {
    std::string path;
    bool isDir = false;
  };
  // The next entry; nothing at the end; a failure to read a directory.
  Result<std::optional<entry>> next() {
    if (pending_) {
      // Taken out before the read, so after a failure the next call goes on with the remaining
      // siblings instead of trying the same directory again; walkReposShuffled relies on this when
      // a directory has vanished.
      const std::string dir = *std::exchange(pending_, std::nullopt);
      Result<std::vector<std::string>> names = os::ReadDirNames(dir);
      if (!names) return std::unexpected(names.error());
      std::vector<std::pair<std::string, bool>> entries;
      for (std::string& name : *names) {
        struct stat st {};
        // A symbolic link is not a directory to walk into.
        const bool isDir = ::lstat(filepath::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(std::move(name), isDir);
      }
      std::shuffle(entries.begin(), entries.end(), rand_);
      stack_.push_back({dir, std::move(entries)});
    }
    while (!stack_.empty()) {
      frame& top = stack_.back();
      if (!top.entries.empty()) {
        auto [name, isDir] = std::move(top.entries.back());
        top.entries.pop_back();
        std::string path = filepath::Join(top.name, name);
        if (isDir) pending_ = path;
        return entry{std::move(path), isDir};
      }
      stack_.pop_back();
    }
    return std::nullopt;
  }
  // Has effect only between the next() that returned a directory and the following one, which
  // would enter it.
  void skip() { pending_.reset(); }

 private:
  struct frame {
    std::string name;
    std::vector<std::pair<std::string, bool>> entries;
  };
  const std::string root_;
  std::optional<std::string> pending_;
  std::vector<frame> stack_;
  std::mt19937_64& rand_;
};

Error optimizeRepo(const Context& ctx, const log::Logger& logger, Optimizer& optimizer,
                   const storages::Repository& repo) {
  const auto start = std::chrono::system_clock::now();
  // The system clock gives the time shown; the steady clock measures the duration, which a change
  // of the system time would falsify.
  const auto steady_start = std::chrono::steady_clock::now();
  log::Logger fields = logger.WithFields({{"relative_path", Value(repo.GetRelativePath())},
                                          {"storage", Value(repo.GetStorageName())},
                                          {"source", Value("maintenance.daily")},
                                          {"start_time", Value(formatTime(start, true))}});
  Error err = optimizer.OptimizeRepository(ctx, logger, repo);
  fields = fields.WithField(
      "time_ms", Value(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             steady_start)
                           .count()));
  if (err) {
    fields.WithError(err).Error("maintenance: repo optimization failure");
    return err;
  }
  fields.Info("maintenance: repo optimization succeeded");
  return nullptr;
}

// Walks one storage; only the end of ctx or an unreadable directory ends
// the walk early.
Error walkReposShuffled(const Context& ctx, const log::Logger& logger, randomWalker& walker,
                        const storages::Locator& locator, const config::Storage& storage, Optimizer& optimizer,
                        helper::Ticker& ticker) {
  for (;;) {
    Result<std::optional<randomWalker::entry>> next = walker.next();
    if (!next) {
      // A directory removed since it was listed is no failure. A missing storage root also comes
      // here and ends the walk as complete.
      if (os::IsNotExist(next.error())) continue;
      return next.error();
    }
    if (!*next) return nullptr;
    const randomWalker::entry& e = **next;
    if (!e.isDir) continue;
    std::string rel = std::filesystem::path(e.path).lexically_relative(storage.path).string();
    if (rel.empty() || rel.starts_with("..")) return Errorf("relative path of %s: outside the storage", e.path);
    // Repositories still being built, under their own name.
    if (rel == "+ostrel") {
      walker.skip();
      continue;
    }
    ::ostrel::Repository message;
    message.set_storage_name(storage.name);
    message.set_relative_path(rel);
    const storages::RepositoryMessage repo(message);
    // An error means this is no repository: without skip() the next call enters it, so
    // repositories nested in plain directories are found. One that passes is skipped, and its
    // inner directories are not walked.
    if (locator.ValidateRepository(ctx, &repo)) continue;
    walker.skip();

    if (!recvOrDone(ctx, ticker.C())) return ctx.Err();
    // Set again before the work starts, so the interval runs from the start of one repository, not
    // from its end.
    ticker.Reset();
    // A failure was logged; the other repositories still get their turn.
    if (optimizeRepo(ctx, logger, optimizer, repo) && ctx.Done()) return ctx.Err();
  }
}

}  // namespace

std::pair<std::function<void()>, Error> StartWorkers(const Context& ctx, const log::Logger& logger,
                                                     std::vector<WorkerFunc> workers) {
  auto [worker_ctx, cancel] = WithCancel(ctx);
  // Room for one result per worker, so a worker that ends before shutdown can leave its result and
  // finish.
  auto results = std::make_shared<Chan<Error>>(workers.size());
  auto threads = std::make_shared<std::vector<std::thread>>();
  for (WorkerFunc& worker : workers) {
    threads->emplace_back([worker = std::move(worker), worker_ctx = worker_ctx, logger, results] {
      Error err;
      dontpanic::Try(logger, [&] { err = worker(worker_ctx, logger); });
      results->Send(err);
    });
  }
  // Calling it is required: destroying a std::thread that was not joined ends the process. A
  // second call would wait for results that were already taken.
  auto shutdown = [cancel = cancel, results, threads, logger] {
    cancel();
    // i only counts; results arrive in the order the workers end. The 5 seconds start afresh for
    // each result, so they are no limit on the whole shutdown.
    for (size_t i = 0; i < threads->size(); i++) {
      auto [timer_ctx, stop_timer] = WithTimeout(Context(), kShutdownWait);
      std::optional<Error> got = recvOrDone(timer_ctx, *results);
      stop_timer();
      if (!got) {
        logger.WithError(Errorf("timed out after %s", kShutdownWait.String()))
            .Error("maintenance worker shutdown");
        got = results->Recv();
      }
      if (got && *got && !Is(*got, ErrCanceled)) logger.WithError(*got).Error("maintenance worker shutdown");
    }
    for (std::thread& t : *threads) t.join();
  };
  return {shutdown, nullptr};
}

SystemTime NextRunTime(SystemTime now, int hour, int minute) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  // -1 lets mktime find out whether summer time applies at the start time, which may differ from
  // now.
  local.tm_isdst = -1;
  // mktime normalises what it is given, so it works on a copy and local stays as the base for
  // tomorrow.
  std::tm day = local;
  SystemTime next = std::chrono::system_clock::from_time_t(std::mktime(&day));
  // Equal counts as past: with a start at 03:30, both 03:30:00 and 04:10 lead to tomorrow.
  if (next <= now) {
    day = local;
    // A calendar day, not 24 hours, keeps the wall-clock time when summer time starts or ends;
    // mktime turns 32 January into 1 February.
    day.tm_mday += 1;
    day.tm_isdst = -1;
    next = std::chrono::system_clock::from_time_t(std::mktime(&day));
  }
  return next;
}

Error DailyWorker::StartDaily(const Context& ctx, const log::Logger& logger, const config::DailyJob& schedule,
                              const DailyJobFunc& job) {
  for (;;) {
    // Worked out afresh each round from the current time, so a start that passed while the job ran
    // is left out, not made up for.
    const SystemTime next =
        NextRunTime(clock(), static_cast<int>(schedule.start_hour), static_cast<int>(schedule.start_minute));
    logger.WithField("scheduled", Value(formatTime(next, false))).Info("maintenance: daily scheduled");
    std::unique_ptr<helper::Ticker> t = timer(Duration(next - clock()));
    if (!recvOrDone(ctx, t->C())) return ctx.Err();
    const auto fired = std::chrono::steady_clock::now();
    logger.WithField("max_duration", Value(schedule.duration.String())).Info("maintenance: daily starting");
    Error err;
    {
      auto [job_ctx, cancel] = WithTimeout(ctx, schedule.duration);
      // No configured list becomes an empty one, with which OptimizeReposRandomly walks nothing.
      // err is only logged below; the loop ends with ctx alone.
      dontpanic::Try(logger, [&] { err = job(job_ctx, logger, schedule.storages.value_or(std::vector<std::string>{})); });
      cancel();
    }
    log::Logger done = logger.WithFields(
        {{"max_duration", Value(schedule.duration.String())},
         {"actual_duration", Value(Duration(std::chrono::steady_clock::now() - fired).String())}});
    if (err) done = done.WithError(err);
    done.Info("maintenance: daily completed");
  }
}

DailyWorker NewDailyWorker() {
  return DailyWorker{[] { return std::chrono::system_clock::now(); },
                     [](Duration d) {
                       std::unique_ptr<helper::Ticker> t = helper::NewTimerTicker(d);
                       // StartDaily only waits on the channel, so the ticker has to be started
                       // here.
                       t->Reset();
                       return t;
                     }};
}

DailyJobFunc OptimizeReposRandomly(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                                   std::shared_ptr<Optimizer> optimizer, std::shared_ptr<helper::Ticker> ticker,
                                   std::shared_ptr<std::mt19937_64> rand) {
  return [storages = cfg.storage, locator, optimizer, ticker, rand](
             const Context& ctx, const log::Logger& logger, const std::vector<std::string>& enabled_names) -> Error {
    const std::set<std::string> enabled(enabled_names.begin(), enabled_names.end());
    ticker->Reset();
    struct stop {
      helper::Ticker& t;
      ~stop() { t.Stop(); }
    } guard{*ticker};

    std::vector<config::Storage> shuffled = storages;
    std::shuffle(shuffled.begin(), shuffled.end(), *rand);
    std::set<std::string> walked;
    for (const config::Storage& storage : shuffled) {
      // Two names for one path are walked once, under the enabled name that comes first in the
      // shuffle. The enabled test stands first, so a disabled storage does not claim a path that
      // an enabled one shares.
      if (!enabled.contains(storage.name) || !walked.insert(storage.path).second) continue;
      logger.WithField("storage_path", Value(storage.path)).Info("maintenance: optimizing repos in storage");
      randomWalker walker(storage.path, *rand);
      if (Error err = walkReposShuffled(ctx, logger, walker, *locator, storage, *optimizer, *ticker)) {
        logger.WithError(err)
            .WithField("storage_path", Value(storage.path))
            .Error("maintenance: unable to completely walk storage");
      }
    }
    // Failed walks were logged storage by storage and do not make the job fail.
    return nullptr;
  };
}

WorkerFunc DailyOptimizationWorker(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                                   std::shared_ptr<Optimizer> optimizer) {
  return [cfg, locator, optimizer](const Context& ctx, const log::Logger& logger) {
    std::shared_ptr<helper::Ticker> ticker = helper::NewTimerTicker(kSecond);
    // Seeded once from the clock and kept for the worker's life, so each day's order follows on
    // from the generator's last state.
    auto rand = std::make_shared<std::mt19937_64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    DailyJobFunc job = OptimizeReposRandomly(cfg, locator, optimizer, ticker, rand);
    return NewDailyWorker().StartDaily(ctx, logger, cfg.daily_maintenance, job);
  };
}

}  // namespace ostrel::maintenance
