// The spawner: every child process of the server starts through New.
//
// New starts the program and returns a Command, through which the caller
// feeds standard input, reads standard output, collects the captured
// standard error and finally waits for the process. For every child the
// spawner decides:
//   - its environment: the server's own entries of a short allow-list
//     (HOME, PATH, proxies, Git tracing, ...), then the caller's entries,
//     then trace propagation and CORRELATION_ID, and last, with a log pipe,
//     OSTREL_LOG_CONFIGURATION; nothing else of the server's environment;
//   - its process group: one of its own, so that the whole group can be
//     signalled;
//   - its end: when the caller's context ends, the child is killed with
//     SIGKILL and its group gets SIGTERM, then it is reaped;
//   - its standard error: unless the caller takes it (WithStderr), at most
//     10000 bytes are kept, 4096 of each line, and logged at completion;
//   - its log pipe (WithSubprocessLogger): descriptor 3 of the child, whose
//     lines the system's own executables running below it write in the
//     server's log format, copied verbatim into the server's log.
//
// Wait reaps the child once and accounts for it: the "spawn complete" log
// line (with credentials in the arguments filtered), metrics, the request's
// custom log fields, the tracing span, the burden monitor, the finalizers.
//
// Calling order: New; any number of Write/Stdin and Read calls from any
// threads; read standard output to its end; then Wait, which closes both
// pipes first. A caller that does not call Wait must end the context; the
// child is then reaped in the background.
//
// Thread safety: Read, Write and Stdin may be used from different threads;
// Wait may be called from any number of threads at once, the first runs
// the wait step and the others wait for it and get the same result. Streams
// the caller hands in must stay valid until Wait has returned.
#ifndef OSTREL_INTERNAL_COMMAND_COMMAND_H_
#define OSTREL_INTERNAL_COMMAND_COMMAND_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvik/trace/span.h"
#include "internal/base/context.h"
#include "internal/base/drain.h"
#include "internal/base/error.h"
#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/cgroups/cgroups.h"
#include "internal/command/exit_error.h"
#include "internal/command/stderr_buffer.h"
#include "internal/log/config.h"
#include "internal/log/logger.h"

namespace ostrel::command {

class Command;

// Runs in the wait step, after the completion record, in the order added.
using Finalizer = std::function<void(const Context&, Command&)>;
// Whether to keep a failed child's standard error out of the log.
using CompletionErrorLogFilter = std::function<bool(const Command&, std::string_view stderr_text)>;

// The options of New, applied in order to a zero record: for single-valued
// fields the last one wins.
struct config {
  Reader* stdinReader = nullptr;   // or the stdin pipe when stdinPipe
  bool stdinPipe = false;
  Writer* stdoutWriter = nullptr;  // or the stdout pipe when stdoutPipe
  bool stdoutPipe = false;
  Writer* stderrWriter = nullptr;  // nullptr: the bounded stderr buffer
  std::string dir;
  std::vector<std::string> environment;
  std::vector<Finalizer> finalizers;
  std::string commandName;
  std::string subcommandName;
  std::string gitVersion;
  std::string refBackend;
  std::shared_ptr<cgroups::Manager> cgroupsManager;
  std::vector<cgroups::AddCommandOption> cgroupsAddCommandOpts;
  log::Config logConfiguration;  // the zero value: no log pipe
  CompletionErrorLogFilter completionErrorLogFilter;
};
using Option = std::function<void(config&)>;

// Standard input from r (not owned), instead of the null device.
Option WithStdin(Reader& r);
// A pipe into standard input, written through Write and Stdin.
Option WithSetupStdin();
// Standard output into w (not owned), instead of the null device.
Option WithStdout(Writer& w);
// A pipe out of standard output, read through Read.
Option WithSetupStdout();
// Standard error into w (not owned); no stderr buffer is kept.
Option WithStderr(Writer& w);
Option WithDir(std::string dir);
// The caller's environment entries ("NAME=value"); a later call replaces them.
Option WithEnvironment(std::vector<std::string> env);
// The names used for metric labels, the span and the burden monitor.
Option WithCommandName(std::string command, std::string subcommand);
Option WithCommandGitVersion(std::string version);
Option WithReferenceBackend(std::string backend);
Option WithCgroup(std::shared_ptr<cgroups::Manager> manager, std::vector<cgroups::AddCommandOption> opts = {});
Option WithFinalizer(Finalizer f);
// A log pipe for the child, configured with the server's log format and level.
Option WithSubprocessLogger(log::Config cfg);
Option WithCompletionErrorLogFilter(CompletionErrorLogFilter filter);

// The entries of env ("NAME=value") whose names are among the server's
// variables that reach every child (see the opening comment), in their
// order.
std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env);

// Starts argv[0] with the arguments. A program without a slash is looked up
// on the server's own PATH. Aborts (std::logic_error) for a context that
// can never end and for an empty argv; returns the context's error when it
// has ended already (nothing is started or logged).
Result<std::shared_ptr<Command>> New(const Context& ctx, const log::Logger& logger, std::vector<std::string> argv,
                                     std::vector<Option> opts = {});

// A started child process.
class Command final : public Reader, public Writer, public std::enable_shared_from_this<Command> {
 public:
  ~Command() override;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Reads the standard-output pipe; aborts without WithSetupStdout.
  Result<size_t> Read(std::span<char> buf) override;
  // Writes into the standard-input pipe; aborts without WithSetupStdin.
  Error Write(std::string_view data) override;
  // The standard-input pipe, to close it; aborts without WithSetupStdin.
  WriteCloser& Stdin();
  // What the stderr buffer kept (after Wait); empty with WithStderr.
  std::string Stderr() const;

  // Runs the wait step once and returns its result; concurrent and later
  // calls wait for that run and return the same error.
  Error Wait();

  const std::vector<std::string>& Args() const { return cmd_->Args; }
  const std::vector<std::string>& Env() const { return cmd_->Env; }
  int Pid() const { return cmd_->Pid(); }

 private:
  struct processState {
    int pid = -1;
    int exitCode = -1;
    int signal = 0;
    Duration userTime;
    Duration systemTime;
    std::optional<struct rusage> rusage;
  };

  // The started process: its ID, a SIGTERM to its group, and reaping.
  class execProcess {
   public:
    explicit execProcess(exec::Cmd& cmd) : cmd_(cmd) {}
    int Pid() const { return cmd_.Pid(); }
    Error Terminate();
    std::pair<processState, Error> Wait();

   private:
    exec::Cmd& cmd_;
  };

  // What the log pipe carries: complete lines go to the server's log
  // output as they are; an unterminated rest stays pending.
  class logLines final : public Writer {
   public:
    explicit logLines(Writer& out) : out_(out) {}
    Error Write(std::string_view data) override;
    const std::string& pending() const { return pending_; }
    const Error& writeError() const { return writeError_; }

   private:
    Writer& out_;
    std::string pending_;
    Error writeError_;
  };

  friend Result<std::shared_ptr<Command>> New(const Context&, const log::Logger&, std::vector<std::string>,
                                              std::vector<Option>);
  Command(log::Logger logger, std::unique_ptr<exec::Cmd> cmd, Context ctx, std::shared_ptr<trace::Span> span,
          config& cfg);

  void wait();
  void teardownStandardStreams();
  // Closes the streams, sends SIGTERM to the group and reaps, once.
  void tearDown();
  void startWatcher();
  void logProcessComplete();
  // The end of the log copy: reads the log pipe to its end (every process
  // holding it has closed it) and logs what went wrong. Once; at once
  // without a log pipe.
  void finishSubprocessLogs();

  log::Logger logger_;
  std::shared_ptr<PipeReader> reader_;
  std::shared_ptr<PipeWriter> writer_;
  std::unique_ptr<stderrBuffer> stderrBuffer_;
  std::unique_ptr<exec::Cmd> cmd_;
  std::optional<execProcess> process_;
  processState state_;
  Context context_;
  TimePoint startTime_;
  Error waitError_;
  std::once_flag waitOnce_;
  std::atomic<bool> waitStarted_{false};
  std::once_flag teardownOnce_;
  std::unique_ptr<logLines> logLines_;
  std::shared_ptr<PipeDrain> subprocessLogs_;
  std::once_flag subprocessLoggerDone_;
  std::mutex watcherMu_;
  ContextCallback watcher_;  // ends when the wait step has finished
  std::vector<Finalizer> finalizers_;
  std::shared_ptr<trace::Span> span_;
  std::string metricsCmd_;
  std::string metricsSubCmd_;
  std::string metricsService_;
  std::string metricsMethod_;
  std::string cgroupPath_;
  std::string cmdGitVersion_;
  std::string refBackend_;
  std::atomic<int64_t> maxRssAnon_{0};
  CompletionErrorLogFilter completionErrorLogFilter_;
};

// The argv as logged: the first `limit` elements and then one element
// "[N more args truncated]".
std::vector<std::string> truncateArgsForLogging(std::vector<std::string> args, size_t limit);

// The argv with credentials replaced by "[FILTERED]": the user information
// of URLs and the values of credential-bearing configuration pairs
// (http.extraHeader and keys naming a token, password or secret).
std::vector<std::string> sanitizeArgs(const std::vector<std::string>& args);

}  // namespace ostrel::command

#endif  // OSTREL_INTERNAL_COMMAND_COMMAND_H_
