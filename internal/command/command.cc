/*
 * Starts child processes for the server and reports on them once they end. New() applies the
 * options to a config, builds the child's environment, log pipe, streams and cgroup, starts the
 * process and ties its life to the caller's context. Wait() closes the piped streams, reaps the
 * child once, and then publishes its exit state as logs, metrics and span attributes before the
 * finalizers run. If the context ends while nobody is waiting, a watcher tears the command down on
 * a separate thread. Once-flags guard the stream closing, the wait and the end of log draining,
 * because several of these paths can reach the same step.
 */
#include "internal/command/command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/burdenmonitor/burdenmonitor.h"
#include "internal/command/metrics.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/log/custom_fields.h"
#include "internal/log/hooks.h"
#include "internal/tracing/tracing.h"

extern char** environ;

namespace ostrel::command {

namespace {

// Both limits are handed to stderrBuffer::New, and apply only when the caller supplies no stderr
// writer.
constexpr int kStderrBufferLimit = 10000;
constexpr int kStderrLineLimit = 4096;
constexpr size_t kMaxArgsLogged = 100;
// The child finds a JSON record under this name, holding the number of its log descriptor and the
// log format and level.
constexpr char kLogConfigurationEnvVar[] = "OSTREL_LOG_CONFIGURATION";

// The server's environment variables that reach every child.
constexpr std::array<std::string_view, 19> exportedEnvVars = {
    "HOME",
    "PATH",
    "LD_LIBRARY_PATH",
    "TZ",
    "GIT_TRACE",
    "GIT_TRACE_PACK_ACCESS",
    "GIT_TRACE_PACKET",
    "GIT_TRACE_PERFORMANCE",
    "GIT_TRACE_SETUP",
    "GIT_EXEC_PATH",
    "GIT_DEFAULT_REF_FORMAT",
    "all_proxy",
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "no_proxy",
    "NO_PROXY",
    featureflag::kEnableAllFeatureFlagsEnvVar,
};

// The character after the name must be '=', so a longer name with the same start does not match:
// "PATH=/bin" passes, "PATHEXT=x" fails because entry[4] is 'E'. A bare "PATH" without '=' fails
// too, while "PATH=" with an empty value passes.
bool Exported(std::string_view entry) {
  for (std::string_view name : exportedEnvVars) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

// Order and duplicates in `env` are kept. New() applies the same test directly to `environ`.
std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> allowed;
  for (const std::string& entry : env) {
    if (Exported(entry)) allowed.push_back(entry);
  }
  return allowed;
}

namespace {

Value StringList(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  Value::List list;
  list.reserve(static_cast<size_t>(end - begin));
  for (auto it = begin; it != end; ++it) list.emplace_back(*it);
  return Value(std::move(list));
}

// Yields an empty string when `from` is at or past the end, as for a command without arguments
// joined from 1.
std::string JoinArgs(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += args[i];
  }
  return out;
}

// Recognises configuration keys of the form section.name whose last part suggests a credential.
// For "http.extraHeader" the last dot is at 4 and the lowered name is "extraheader", so it
// matches. Keys with no dot, with a dot at either end, with a space or tab, or starting with '-'
// are rejected before the name is looked at.
bool IsCredentialKey(std::string_view key) {
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size() || key.front() == '-') return false;
  if (key.find_first_of(" \t") != std::string_view::npos) return false;
  std::string name(key.substr(dot + 1));
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "extraheader" || name.find("token") != std::string::npos ||
         name.find("password") != std::string::npos || name.find("secret") != std::string::npos;
}

int64_t Millis(Duration d) { return d.Milliseconds(); }

// The teardowns running on threads of their own after a context ended.
// When the process exits it waits for them, a few seconds at most, so that
// none still runs while the process's static objects are destroyed. (Made
// on first use, it is destroyed before the objects made earlier.)
class Teardowns {
 public:
  static Teardowns& Get() {
    static Teardowns teardowns;
    return teardowns;
  }
  // Has to be called before the thread is launched, so that a process exit in between still waits
  // for it.
  void Started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Finished() {
    std::lock_guard lock(mu_);
    --running_;
    // Notifying with the mutex held matters at exit: the destructor needs that mutex to see the
    // count reach zero, so it cannot destroy cv_ while this call is still using it.
    cv_.notify_all();
  }
  ~Teardowns() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

// Hides credentials in arguments bound for logs, spans and error texts. "http.extraHeader=abc"
// becomes "http.extraHeader=[FILTERED]"; the key stays readable. The result has as many elements
// as the input, which callers rely on when they take element 0 as the path.
std::vector<std::string> sanitizeArgs(const std::vector<std::string>& args) {
  auto filterValue = [](std::string& arg) {
    if (const size_t eq = arg.find('='); eq != std::string::npos && IsCredentialKey(std::string_view(arg).substr(0, eq))) {
      arg = arg.substr(0, eq + 1) + "[FILTERED]";
    }
  };
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    std::string clean = arg;
    filterValue(clean);
    // URL filtering is tried only on arguments with an '@', the character that sets user
    // information apart from the host in a URL.
    if (clean.find('@') != std::string::npos) {
      clean = log::SanitizeURLs(clean);
      // The URL filter may have changed where the key ends.
      filterValue(clean);
    }
    out.push_back(std::move(clean));
  }
  return out;
}

// The marker is added beyond the limit: 103 arguments with a limit of 100 give the first 100 plus
// "[3 more args truncated]", 101 elements in all. A list of exactly `limit` elements is returned
// unchanged.
std::vector<std::string> truncateArgsForLogging(std::vector<std::string> args, size_t limit) {
  if (args.size() <= limit) return args;
  const size_t left_out = args.size() - limit;
  args.resize(limit);
  args.push_back(Sprintf("[%d more args truncated]", left_out));
  return args;
}

// Only a pointer to the reader is kept, so the reader must outlive the command's use of it. This
// option and WithSetupStdin() each reset the other's field, so the one applied last wins.
Option WithStdin(Reader& r) {
  return [r = &r](config& cfg) {
    cfg.stdinReader = r;
    cfg.stdinPipe = false;
  };
}
Option WithSetupStdin() {
  return [](config& cfg) {
    cfg.stdinReader = nullptr;
    cfg.stdinPipe = true;
  };
}
// As with stdin, the writer is borrowed, and the later of this option and WithSetupStdout() takes
// effect.
Option WithStdout(Writer& w) {
  return [w = &w](config& cfg) {
    cfg.stdoutWriter = w;
    cfg.stdoutPipe = false;
  };
}
Option WithSetupStdout() {
  return [](config& cfg) {
    cfg.stdoutWriter = nullptr;
    cfg.stdoutPipe = true;
  };
}
// With a writer set, New() creates no stderr buffer, so Stderr() returns an empty string and
// nothing from stderr is logged on completion.
Option WithStderr(Writer& w) {
  return [w = &w](config& cfg) { cfg.stderrWriter = w; };
}
Option WithDir(std::string dir) {
  return [dir = std::move(dir)](config& cfg) { cfg.dir = dir; };
}
// A second use replaces the first list rather than adding to it. These entries are not held to the
// exported-variable list.
Option WithEnvironment(std::vector<std::string> env) {
  return [env = std::move(env)](config& cfg) { cfg.environment = env; };
}
Option WithCommandName(std::string command, std::string subcommand) {
  return [command = std::move(command), subcommand = std::move(subcommand)](config& cfg) {
    cfg.commandName = command;
    cfg.subcommandName = subcommand;
  };
}
Option WithCommandGitVersion(std::string version) {
  return [version = std::move(version)](config& cfg) { cfg.gitVersion = version; };
}
Option WithReferenceBackend(std::string backend) {
  return [backend = std::move(backend)](config& cfg) { cfg.refBackend = backend; };
}
Option WithCgroup(std::shared_ptr<cgroups::Manager> manager, std::vector<cgroups::AddCommandOption> opts) {
  return [manager = std::move(manager), opts = std::move(opts)](config& cfg) {
    cfg.cgroupsManager = manager;
    cfg.cgroupsAddCommandOpts = opts;
  };
}
// Finalizers accumulate, unlike the other options, and wait() calls them in the order they were
// given.
Option WithFinalizer(Finalizer f) {
  return [f = std::move(f)](config& cfg) { cfg.finalizers.push_back(f); };
}
// A configuration equal to a default log::Config counts as none, and New() then sets up no log
// pipe.
Option WithSubprocessLogger(log::Config logConfig) {
  return [logConfig = std::move(logConfig)](config& cfg) { cfg.logConfiguration = logConfig; };
}
Option WithCompletionErrorLogFilter(CompletionErrorLogFilter filter) {
  return [filter = std::move(filter)](config& cfg) { cfg.completionErrorLogFilter = filter; };
}

// Misuse by the caller, meaning a context that can never end or an empty argv, throws; failures
// that can occur at run time come back as errors. Once the process has started, a later failure
// here still tears it down and reaps it before returning, which also runs the finalizers.
Result<std::shared_ptr<Command>> New(const Context& callerCtx, const log::Logger& logger,
                                     std::vector<std::string> argv, std::vector<Option> opts) {
  if (!callerCtx.CanBeCanceled()) throw std::logic_error("command spawned with context without Done() channel");
  if (Error err = callerCtx.Err()) return std::unexpected(err);
  if (argv.empty()) throw std::logic_error("command spawned without name");
  // Arguments reach the child as C strings, so an embedded null byte would silently cut one short.
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(Errorf("detected null byte in command argument %q", utf8::Abbreviate(arg)));
    }
  }

  config cfg;
  for (const Option& opt : opts) opt(cfg);
  const std::string spanName = !cfg.commandName.empty() && !cfg.subcommandName.empty()
                                   ? Sprintf("%s-%s", cfg.commandName, cfg.subcommandName)
                                   : filepath::Base(argv[0]);

  // What the steps arranged below read and change; they run when `defers`
  // goes, after the body has set `err`.
  Error err;
  // Replaced by the span's context in the body. The deferred steps capture it by reference and so
  // log under the span.
  Context ctx = callerCtx;
  std::shared_ptr<Command> command;
  std::shared_ptr<PipeWriter> logWriter;  // the server's copy of the log pipe's write end
  // Stays -1 in the debug entry if the spawn fails before the process ID is recorded.
  int loggedPid = -1;
  const TimePoint spawnStart = Clock::now();
  {
    DeferStack defers;
    // Failed spawns are measured as well, since this step is arranged before anything can fail.
    defers.Push([&] {
      const Duration took = Clock::now() - spawnStart;
      GetMetrics().spawnForkingTime->Observe(took.Seconds());
      if (auto* fields = log::CustomFieldsFromContext(ctx)) fields->RecordSum("command.spawn_token_fork_ms", Millis(took));
    });
    defers.Push([&] {
      if (!logger.Enabled(log::Level::kDebug)) return;
      const std::vector<std::string> logged = sanitizeArgs(argv);
      logger
          .WithFields({{"pid", loggedPid},
                       {"path", logged[0]},
                       {"args", StringList(logged.begin() + 1, logged.end())}})
          .DebugContext(ctx, "spawn");
    });

    // The body is a lambda so that each early return lands in `err` while `defers` is still alive.
    // Returning from New() directly would run the deferred steps with `err` unset, and they would
    // treat the failure as a success.
    err = [&]() -> Error {
      std::vector<trace::Attribute> attributes;
      // Sanitizing and joining the arguments is skipped when there is no valid parent span to
      // attach them to.
      if (trace::SpanContextFromContext(ctx).IsValid()) {
        const std::vector<std::string> logged = sanitizeArgs(argv);
        attributes = {{"path", logged[0]}, {"args", JoinArgs(logged, 1)}};
      }
      auto [span, spanCtx] = tracing::StartSpanIfHasParent(ctx, spanName, std::move(attributes));
      ctx = spanCtx;

      auto cmd = std::make_unique<exec::Cmd>(ctx, argv);
      exec::Cmd& proc = *cmd;
      // Held by a shared_ptr from the start, because startWatcher() calls shared_from_this(). The
      // constructor moves the finalizers out of `cfg`; the fields read below are left intact.
      command = std::shared_ptr<Command>(new Command(logger, std::move(cmd), ctx, span, cfg));
      if (const auto* info = requestinfohandler::Extract(ctx)) {
        std::tie(command->metricsService_, command->metricsMethod_) = info->ExtractServiceAndMethodName();
      }
      proc.Dir = cfg.dir;

      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (Exported(*e)) proc.Env.emplace_back(*e);
      }
      // The caller's entries follow the inherited ones, and duplicates are not removed here.
      proc.Env.insert(proc.Env.end(), cfg.environment.begin(), cfg.environment.end());
      proc.Env = tracing::InjectIntoEnv(ctx, std::move(proc.Env));

      if (cfg.logConfiguration != log::Config{}) {
        int fds[2];
        // O_CLOEXEC keeps other children spawned at the same time from inheriting the pipe. A
        // stray copy of the write end would hold back end of file for the drain.
        if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("create log pipe: %w", SyscallError("pipe2", errno));
        io_internal::IgnoreSIGPIPE();
        logWriter = std::make_shared<PipeWriter>(fds[1]);
        command->logLines_ = std::make_unique<Command::logLines>(*logger.Output());
        auto drain = PipeDrain::Start(fds[0], *command->logLines_);
        // The deferred step that closes the write end is not arranged yet, so both ends are closed
        // by hand.
        if (!drain) {
          ::close(fds[0]);
          (void)logWriter->Close();
          return Errorf("create log pipe: %w", drain.error());
        }
        command->subprocessLogs_ = std::move(*drain);
        proc.ExtraFiles.push_back(logWriter->fd());
        // The child's descriptors 0 to 2 are the standard streams and extra files follow from 3.
        // With this pipe as the first extra file the size is now 1, and 1 + 2 gives descriptor 3.
        // The number must be computed after the push above.
        const Value logConfig(Value::Record{
            {"FileDescriptor", static_cast<uint64_t>(proc.ExtraFiles.size() + 2)},
            {"Config", Value::Record{{"format", cfg.logConfiguration.Format}, {"level", cfg.logConfiguration.Level}}},
        });
        proc.Env.push_back(std::string(kLogConfigurationEnvVar) + "=" + json::Marshal(logConfig));
        // Covers failures between here and a successful start, when no child will ever close the
        // pipe. Closing the write end lets the drain reach end of file before it is finished.
        // ErrClosed is tolerated because the step arranged after the start may have closed the
        // writer already.
        defers.Push([&] {
          if (!err) return;
          if (Error cerr = logWriter->Close(); cerr && !Is(cerr, ErrClosed)) {
            err = Join(err, Errorf("close log writer: %w", cerr));
          }
          command->finishSubprocessLogs();
        });
      }

      // Puts the child in a process group of its own, so that signalling the negative process ID
      // reaches its descendants and not the server.
      proc.Setpgid = true;
      // When the context ends, the direct child is killed and its group
      // (its descendants) gets SIGTERM. Both are sent before the child can
      // be reaped, so that a caller already waiting cannot reap it first and
      // leave the group unsignalled; once reaped, its ID may belong to
      // another process and nothing is sent. The watcher below then closes
      // the streams and reaps.
      proc.Cancel = [](int pid) {
        ::kill(pid, SIGKILL);
        ::kill(-pid, SIGTERM);
      };

      bool cloned = false;
      // Cloning places the child in its cgroup from birth and has to be prepared before Start().
      // Managers that can't do this get AddCommand() after the start, once there is a process to
      // add.
      if (cfg.cgroupsManager && cfg.cgroupsManager->SupportsCloneIntoCgroup()) {
        auto clone = cfg.cgroupsManager->CloneIntoCgroup(proc, cfg.cgroupsAddCommandOpts);
        if (!clone) return Errorf("clone into cgroup: %w", clone.error());
        cloned = true;
        command->cgroupPath_ = clone->path;
        // Runs whether or not the spawn succeeds. `close` is copied into the step because `clone`
        // goes out of scope first, and a failure to close is logged without failing the command.
        defers.Push([&logger, close = clone->close] {
          if (!close) return;
          if (Error cerr = close()) logger.WithError(cerr).Error("failed to close cgroup file descriptor");
        });
      }

      if (cfg.stdinPipe) {
        auto pipe = proc.StdinPipe();
        if (!pipe) return Errorf("creating stdin pipe: %w", pipe.error());
        command->writer_ = *pipe;
      } else {
        proc.Stdin = cfg.stdinReader;
      }
      if (cfg.stdoutPipe) {
        auto pipe = proc.StdoutPipe();
        if (!pipe) return Errorf("creating stdout pipe: %w", pipe.error());
        command->reader_ = *pipe;
      } else {
        proc.Stdout = cfg.stdoutWriter;
      }
      if (cfg.stderrWriter != nullptr) {
        proc.Stderr = cfg.stderrWriter;
      } else {
        // `proc` gets a bare pointer to this buffer; the command owns it and keeps it for Stderr()
        // and the completion log.
        auto buffer = stderrBuffer::New(kStderrBufferLimit, kStderrLineLimit, "\n");
        if (!buffer) return Errorf("creating stderr buffer: %w", buffer.error());
        command->stderrBuffer_ = std::move(*buffer);
        proc.Stderr = command->stderrBuffer_.get();
      }

      // The arguments are sanitized because they become part of the error text. On failure
      // process_ stays empty and the running gauge is untouched, so there is nothing to undo for
      // either.
      if (Error serr = proc.Start()) return Errorf("starting process %v: %w", sanitizeArgs(argv), serr);

      command->process_.emplace(proc);
      // wait() decrements this gauge with the same four labels. The two sets must stay identical,
      // or the count of running commands would drift.
      GetMetrics()
          .commandsRunning
          ->Add({{"grpc_service", command->metricsService_},
                 {"grpc_method", command->metricsMethod_},
                 {"cmd", command->metricsCmd_},
                 {"subcmd", command->metricsSubCmd_}})
          .Increment();

      // Arranged only after process_ is set, which tearDown() needs. The server's copy of the
      // write end is closed on success too, since otherwise the drain would see no end of file
      // when the child exits. A failed close turns a started command into a failed one, which is
      // why `err` is tested after it.
      defers.Push([&] {
        if (logWriter) {
          if (Error cerr = logWriter->Close(); cerr && !Is(cerr, ErrClosed)) {
            err = Join(err, Errorf("close log writer: %w", cerr));
          }
        }
        if (err) {
          command->tearDown();
        } else {
          command->startWatcher();
        }
      });

      if (cfg.cgroupsManager && !cloned) {
        auto path = cfg.cgroupsManager->AddCommand(proc, cfg.cgroupsAddCommandOpts);
        // The child is already running here; the step above tears it down once this error is set.
        if (!path) return path.error();
        command->cgroupPath_ = *path;
      }

      loggedPid = proc.Pid();
      std::string name = command->metricsCmd_.empty() ? filepath::Base(proc.Path) : command->metricsCmd_;
      if (!command->metricsSubCmd_.empty()) name += " " + command->metricsSubCmd_;
      burdenmonitor::NotifyCommandStarted(ctx, loggedPid, std::move(name), command->startTime_);
      return Error();
    }();
  }
  if (err) return std::unexpected(err);
  return command;
}

// The start time is taken before the process starts, so the reported real time includes the spawn
// itself.
Command::Command(log::Logger logger, std::unique_ptr<exec::Cmd> cmd, Context ctx, std::shared_ptr<trace::Span> span,
                 config& cfg)
    : logger_(std::move(logger)),
      cmd_(std::move(cmd)),
      context_(std::move(ctx)),
      startTime_(Clock::now()),
      finalizers_(std::move(cfg.finalizers)),
      span_(std::move(span)),
      metricsCmd_(cfg.commandName),
      metricsSubCmd_(cfg.subcommandName),
      cmdGitVersion_(cfg.gitVersion),
      refBackend_(cfg.refBackend),
      completionErrorLogFilter_(cfg.completionErrorLogFilter) {}

Command::~Command() = default;

// Usable only with WithSetupStdout(); otherwise there is no pipe, and the call throws instead of
// returning an error.
Result<size_t> Command::Read(std::span<char> buf) {
  if (!reader_) throw std::logic_error("command has no reader");
  return reader_->Read(buf);
}

Error Command::Write(std::string_view data) {
  if (!writer_) throw std::logic_error("command has no writer");
  return writer_->Write(data);
}

WriteCloser& Command::Stdin() {
  if (!writer_) throw std::logic_error("command has no writer");
  return *writer_;
}

std::string Command::Stderr() const { return stderrBuffer_ ? stderrBuffer_->String() : std::string(); }

// Concurrent callers block until the first has finished, and later ones get the stored error. The
// finalizers and the completion log filter run inside this once-call, so they must not call Wait()
// on the same command: it would deadlock.
Error Command::Wait() {
  std::call_once(waitOnce_, [this] { wait(); });
  return waitError_;
}

// Closing the writer gives the child end of file on stdin. Closing the reader drops unread output,
// so callers have to finish reading before they call Wait().
void Command::teardownStandardStreams() {
  std::call_once(teardownOnce_, [this] {
    if (writer_) (void)writer_->Close();
    if (reader_) (void)reader_->Close();
  });
}

// Needs a started process. Streams are closed first so that a child blocked on a pipe gets moving,
// then its group gets SIGTERM, then it is reaped. The error of the wait is kept in waitError_ for
// later callers of Wait().
void Command::tearDown() {
  teardownStandardStreams();
  (void)process_->Terminate();
  (void)Wait();
}

void Command::startWatcher() {
  // On the end of the context, the teardown runs on a thread of its own:
  // context callbacks must not block. A caller already waiting needs none:
  // the context's end has killed the child, which its wait step reaps.
  std::lock_guard lock(watcherMu_);
  // The lock covers this assignment because the callback may fire at once, and the teardown thread
  // could then reach wait() and take watcher_ while it is being written. `self` keeps the command
  // alive for as long as the callback does.
  watcher_ = context_.OnDone([self = shared_from_this()] {
    if (self->waitStarted_.load()) return;
    Teardowns::Get().Started();
    dontpanic::Go(self->logger_, [self]() mutable {
      // Locals are destroyed in reverse order, so this one, declared first, reports last, even if
      // tearDown() throws.
      struct Finished {
        ~Finished() { Teardowns::Get().Finished(); }
      } finished;
      auto command = std::move(self);  // released before `finished` reports
      command->tearDown();
    });
  });
}

// Runs once, through Wait(). state_ and waitError_ must be set before the completion log and the
// finalizers, which may read them.
void Command::wait() {
  // A destructor, so the log drain is finished and the watcher stopped even if a finalizer throws.
  struct Finally {
    Command* c;
    ~Finally() {
      c->finishSubprocessLogs();
      ContextCallback watcher;
      {
        // Guards against startWatcher() still assigning the watcher on another thread. Stop() is
        // called after the lock is released.
        std::lock_guard lock(c->watcherMu_);
        watcher = std::move(c->watcher_);
      }
      watcher.Stop();
    }
  } finally{this};

  // Set before the blocking wait, so that a context ending from now on starts no needless teardown
  // thread.
  waitStarted_ = true;
  teardownStandardStreams();
  auto [state, err] = process_->Wait();
  state_ = state;
  waitError_ = err;
  if (context_.Done()) {
    // Exit code -1 after the context has ended is put down to the context: the new error wraps the
    // context's, so callers can match on cancellation. A child that exited with a status of its
    // own, such as 1, keeps its original error.
    if (auto [code, found] = ExitStatus(waitError_); found && code == -1) {
      const Error ctxErr = context_.Err();
      waitError_ = Error(WrapError(waitError_.Message() + ": " + ctxErr.Message(), ctxErr));
    }
  }
  GetMetrics()
      .commandsRunning
      ->Add({{"grpc_service", metricsService_},
             {"grpc_method", metricsMethod_},
             {"cmd", metricsCmd_},
             {"subcmd", metricsSubCmd_}})
      .Decrement();
  burdenmonitor::NotifyCommandCompleted(context_, state_.pid, state_.userTime, state_.systemTime);
  logProcessComplete();
  for (const Finalizer& finalizer : finalizers_) finalizer(context_, *this);
}

// A process ID of 0 must not get through, since to kill(2) group 0 means the caller's own group,
// here the server's.
Error Command::execProcess::Terminate() {
  if (cmd_.Pid() <= 0) return Error();
  return cmd_.SignalGroup(SIGTERM);
}

// Turns the platform's result into a processState. Without one, the exit code is -1 and resource
// usage stays empty, which logProcessComplete() checks for.
std::pair<Command::processState, Error> Command::execProcess::Wait() {
  Error err = cmd_.Wait();
  const auto& platform = cmd_.State();
  if (!platform) return {processState{.pid = cmd_.Pid(), .exitCode = -1}, err};
  processState state{
      .pid = platform->Pid(),
      .exitCode = platform->ExitCode(),
      .signal = platform->Signal(),
      .userTime = platform->UserTime(),
      .systemTime = platform->SystemTime(),
      .rusage = platform->SysUsage(),
  };
  // Only exit errors are converted to carry the code and signal; other failures of the wait pass
  // through unchanged.
  if (dynamic_cast<const exec::ExitError*>(err.node()) != nullptr) {
    err = ExitError(state.exitCode, state.signal, err);
  }
  return {state, err};
}

// Logging depends on the level and on stderr output, but the context's custom fields, the metrics
// and the span are handled either way.
void Command::logProcessComplete() {
  const int exitCode = state_.exitCode;
  const int signal = state_.signal;
  const Duration realTime = Clock::now() - startTime_;
  const Duration systemTime = state_.systemTime;
  const Duration userTime = state_.userTime;
  const auto& usage = state_.rusage;
  const int64_t maxRssAnon = maxRssAnon_.load();

  const bool hasStderr = stderrBuffer_ && stderrBuffer_->Len() > 0;
  // The fields are costly to build, so this is skipped when neither the debug entry nor stderr
  // text would be written.
  if (hasStderr || logger_.Enabled(log::Level::kDebug)) {
    log::Fields fields = {
        {"pid", state_.pid},
        {"path", cmd_->Path},
        {"args", Value(Value::List())},
        {"command.exitCode", exitCode},
        {"command.system_time_ms", Millis(systemTime)},
        {"command.user_time_ms", Millis(userTime)},
        {"command.cpu_time_ms", Millis(systemTime + userTime)},
        {"command.real_time_ms", Millis(realTime)},
    };
    const auto args = truncateArgsForLogging(sanitizeArgs(cmd_->Args), kMaxArgsLogged);
    fields["args"] = StringList(args.begin(), args.end());
    if (!cgroupPath_.empty()) fields["command.cgroup_path"] = cgroupPath_;
    if (signal != 0) fields["command.signal"] = exec::SignalDescription(signal);
    if (usage) {
      fields["command.inblock"] = static_cast<int64_t>(usage->ru_inblock);
      fields["command.oublock"] = static_cast<int64_t>(usage->ru_oublock);
    }
    if (maxRssAnon > 0) fields["command.maxrssanon_bytes"] = maxRssAnon;
    const log::Logger logger = logger_.WithFields(fields);
    logger.DebugContext(context_, "spawn complete");

    if (hasStderr) {
      const bool killedByContext = signal != 0 && context_.Done();
      // Exit code 1 with stderr output logs an error, and exit code 0 with output a warning. A
      // child killed by a signal after its context ended is also only a warning, as that end was
      // asked for.
      const log::Level level = exitCode != 0 && !killedByContext ? log::Level::kError : log::Level::kWarning;
      const std::string& text = stderrBuffer_->String();
      // A filter returning true suppresses the stderr text only; the debug entry above has been
      // written by then.
      if (!completionErrorLogFilter_ || !completionErrorLogFilter_(*this, text)) logger.LogContext(context_, level, text);
    }
  }

  if (auto* custom = log::CustomFieldsFromContext(context_)) {
    // Sums add up over the commands sharing this context: two that took 30 ms and 50 ms record 80
    // ms. Peak memory is recorded as a maximum instead.
    custom->RecordSum("command.count", 1);
    custom->RecordSum("command.system_time_ms", Millis(systemTime));
    custom->RecordSum("command.user_time_ms", Millis(userTime));
    custom->RecordSum("command.cpu_time_ms", Millis(systemTime + userTime));
    custom->RecordSum("command.real_time_ms", Millis(realTime));
    if (usage) {
      custom->RecordSum("command.inblock", usage->ru_inblock);
      custom->RecordSum("command.oublock", usage->ru_oublock);
      custom->RecordSum("command.minflt", usage->ru_minflt);
      custom->RecordSum("command.majflt", usage->ru_majflt);
    }
    custom->RecordMax("command.maxrssanon_bytes", maxRssAnon);
    if (!cgroupPath_.empty()) custom->RecordMetadata("command.cgroup_path", cgroupPath_);
  }

  const Metrics& metrics = GetMetrics();
  const std::string cmdLabel = metricsCmd_.empty() ? filepath::Base(cmd_->Path) : metricsCmd_;
  std::map<std::string, std::string> labels = {
      {"grpc_service", metricsService_}, {"grpc_method", metricsMethod_}, {"cmd", cmdLabel},
      {"subcmd", metricsSubCmd_},        {"git_version", cmdGitVersion_}, {"reference_backend", refBackend_},
  };
  // Works on a copy, so the extra label of one series does not leak into `labels` or the other
  // series.
  auto with = [&labels](const char* key, const char* value) {
    auto out = labels;
    out[key] = value;
    return out;
  };
  metrics.cpuSeconds->Add(with("mode", "system")).Increment(systemTime.Seconds());
  metrics.cpuSeconds->Add(with("mode", "user")).Increment(userTime.Seconds());
  metrics.realSeconds->Add(labels).Increment(realTime.Seconds());
  if (usage) {
    metrics.minorPageFaults->Add(labels).Increment(static_cast<double>(usage->ru_minflt));
    metrics.majorPageFaults->Add(labels).Increment(static_cast<double>(usage->ru_majflt));
    metrics.signalsReceived->Add(labels).Increment(static_cast<double>(usage->ru_nsignals));
    metrics.contextSwitches->Add(with("ctxswitchtype", "voluntary")).Increment(static_cast<double>(usage->ru_nvcsw));
    metrics.contextSwitches->Add(with("ctxswitchtype", "nonvoluntary"))
        .Increment(static_cast<double>(usage->ru_nivcsw));
  }

  if (span_->IsRecording()) {
    std::vector<trace::Attribute> attributes = {
        {"pid", state_.pid},
        {"exit_code", exitCode},
        {"system_time_ms", Millis(systemTime)},
        {"user_time_ms", Millis(userTime)},
        {"real_time_ms", Millis(realTime)},
    };
    if (usage) {
      attributes.emplace_back("inblock", static_cast<int64_t>(usage->ru_inblock));
      attributes.emplace_back("oublock", static_cast<int64_t>(usage->ru_oublock));
      attributes.emplace_back("minflt", static_cast<int64_t>(usage->ru_minflt));
      attributes.emplace_back("majflt", static_cast<int64_t>(usage->ru_majflt));
    }
    if (signal != 0) attributes.emplace_back("signal", exec::SignalDescription(signal));
    attributes.emplace_back("maxrssanon_bytes", maxRssAnon);
    if (!cgroupPath_.empty()) attributes.emplace_back("cgroup_path", cgroupPath_);
    span_->SetAttributes(attributes);
  }
  // Ends the span begun in New(), recording or not.
  span_->End();
}

// Forwards whole lines only and keeps the rest for the next call. After "ab\ncd" it writes "ab\n"
// and holds "cd"; a following "e\n" then writes "cde\n". On a failed write it returns before the
// erase below, so pending_ keeps its contents.
Error Command::logLines::Write(std::string_view data) {
  pending_.append(data);
  size_t start = 0;
  for (size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1) {
    if (Error err = out_.Write(std::string_view(pending_).substr(start, newline + 1 - start))) {
      writeError_ = err;
      return err;
    }
  }
  pending_.erase(0, start);
  return Error();
}

// Both the failure step in New() and wait() get here, hence the once-flag. The write end should be
// closed by then, so the drain can end. Problems are logged and don't change the command's own
// result.
void Command::finishSubprocessLogs() {
  std::call_once(subprocessLoggerDone_, [this] {
    if (!subprocessLogs_) return;
    Error err = subprocessLogs_->Finish();
    // A write error comes first because it can itself be what made the drain fail. Leftover text
    // without a newline is reported only if nothing else went wrong.
    if (logLines_->writeError()) {
      err = Errorf("write: %w", logLines_->writeError());
    } else if (err) {
      err = Errorf("read line: %w", err);
    } else if (!logLines_->pending().empty()) {
      err = Errorf("incomplete log line: %q", logLines_->pending());
    }
    if (err) logger_.WithError(err).Error("failed handling subprocess logs");
  });
}

}  // namespace ostrel::command
