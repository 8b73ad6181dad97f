// Running programs as child processes: starting one with its arguments,
// environment, working directory, standard streams and extra descriptors,
// and reaping it with its exit status and resource usage.
//
// A Cmd is bound to a context: when the context ends after the start and
// before the child has been reaped, the child is killed with SIGKILL (or
// whatever Cancel does). No signal is sent once the child has been reaped,
// so none can reach another process that reuses its ID (or, for
// SignalGroup, its group's ID).
//
// Standard streams are, each: none (the null device); an open descriptor
// (an FdReader/FdWriter or a pipe end, handed to the child as it is); or any
// other Reader or Writer, which a thread of the Cmd copies into or out of a
// pipe. Wait returns after the child has exited and those copies have
// ended, that is after every process holding the pipes has closed them.
//
// Thread safety: configure, Start and Wait from one thread. Once started,
// Pid, Signal and SignalGroup may be called from any thread.
#ifndef OSTREL_INTERNAL_BASE_EXEC_H_
#define OSTREL_INTERNAL_BASE_EXEC_H_

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/net.h"

namespace ostrel::exec {

// How a signal is described in exit texts: "killed" for SIGKILL,
// "terminated" for SIGTERM, "signal N" for numbers without a name.
std::string SignalDescription(int sig);

// A reaped child: how it ended and what it used.
class ProcessState {
 public:
  ProcessState() = default;
  // `status` as wait(2) reports it.
  ProcessState(int pid, int status, std::optional<struct rusage> usage)
      : pid_(pid), status_(status), usage_(usage) {}

  int Pid() const { return pid_; }
  bool Exited() const;
  // The exit status, or -1 when the child did not exit normally.
  int ExitCode() const;
  bool Signaled() const;
  // The terminating signal, or 0.
  int Signal() const;
  bool Success() const { return Exited() && ExitCode() == 0; }
  Duration UserTime() const;
  Duration SystemTime() const;
  const std::optional<struct rusage>& SysUsage() const { return usage_; }
  // "exit status 3", "signal: killed", with " (core dumped)" when it did.
  std::string String() const;

 private:
  int pid_ = -1;
  int status_ = 0;
  std::optional<struct rusage> usage_;
};

// The error of a child that exited with a status other than 0 or was ended
// by a signal; its text is the state's.
class ExitError final : public ErrorNode {
 public:
  explicit ExitError(ProcessState state) : state_(std::move(state)) {}
  std::string Message() const override { return state_.String(); }
  std::string TypeName() const override { return "*exec.ExitError"; }
  const ProcessState& State() const { return state_; }
  int ExitCode() const { return state_.ExitCode(); }

 private:
  ProcessState state_;
};

inline const Error ErrNotFound = NewError("executable file not found in $PATH");
inline const Error ErrDot = NewError("cannot run executable found relative to current directory");
// A signal for a child that has been reaped already.
inline const Error ErrProcessDone = NewError("os: process already finished");

// The path of the executable `file` names: itself when it contains a slash,
// otherwise the first executable regular file of that name in the
// directories of $PATH. Failures read `exec: "<file>": <reason>`.
Result<std::string> LookPath(std::string_view file);

class Cmd {
 public:
  // argv[0] is looked up as LookPath says; a failure is reported by Start.
  Cmd(Context ctx, std::vector<std::string> argv);
  // A started command that was not waited for is killed and reaped.
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  std::string Path;                   // the program as resolved
  std::vector<std::string> Args;      // argv, Args[0] included
  // The child's environment; of a variable set twice the last value wins.
  std::vector<std::string> Env;
  std::string Dir;                    // empty: the server's working directory
  Reader* Stdin = nullptr;            // not owned; valid until Wait returns
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  std::vector<int> ExtraFiles;        // the child's descriptors 3, 4, ...
  bool Setpgid = false;               // a process group of its own
  // What happens when the context ends before the child has been reaped;
  // by default ::kill(pid, SIGKILL). It runs once, on the thread that ends
  // the context (so it must not block), while the child cannot be reaped:
  // signals it sends to pid, or to the group -pid, reach the child and its
  // group and no other process.
  std::function<void(int pid)> Cancel;

  // A pipe into the child's standard input (replacing Stdin), and one out
  // of its standard output (replacing Stdout). Wait closes the server's end.
  Result<std::shared_ptr<PipeWriter>> StdinPipe();
  Result<std::shared_ptr<PipeReader>> StdoutPipe();

  // Starts the child. On failure every descriptor the Cmd made is closed.
  Error Start();

  // Reaps the child, waits for the stream copies and closes the server's
  // pipe ends. Returns an ExitError for a child that did not exit 0; for one
  // that did, the first copy error, or the context's error when the context
  // ended (and the kill was sent) before the child was reaped.
  Error Wait();

  // The child's process ID; -1 before a successful start.
  int Pid() const { return pid_; }
  // The state after Wait has reaped the child.
  const std::optional<ProcessState>& State() const { return state_; }

  // Sends sig to the child, or to its process group; ErrProcessDone once
  // the child has been reaped.
  Error Signal(int sig);
  Error SignalGroup(int sig);

 private:
  Error StartLocked();
  void CloseStartDescriptors();

  Context ctx_;
  Error lookup_err_;
  int pid_ = -1;
  bool started_ = false;
  bool waited_ = false;
  std::optional<ProcessState> state_;

  // Descriptors for the child's side, closed once it has started.
  std::vector<net::Fd> close_after_start_;
  // The server's ends of StdinPipe and StdoutPipe.
  std::shared_ptr<PipeWriter> stdin_pipe_;
  std::shared_ptr<PipeReader> stdout_pipe_;
  std::optional<FdReader> stdin_fd_reader_;  // the child's ends of those pipes
  std::optional<FdWriter> stdout_fd_writer_;
  // The copies between caller streams and pipes, started with the child.
  struct Copy;
  std::vector<std::unique_ptr<Copy>> copies_;

  std::mutex mu_;          // guards reaped_ and killed_by_context_
  bool reaped_ = false;
  bool killed_by_context_ = false;
  ContextCallback kill_on_done_;
};

// s as one word of a POSIX shell command line: unchanged when it holds
// only characters the shell takes literally (letters, digits and
// "%+,-./:=@_"), else in single quotes, each quote inside written as '\''.
// For commands that Git runs through the shell (GIT_SSH_COMMAND, filter
// drivers, uploadpack.packObjectsHook), where a blank in a path would
// split it.
std::string QuoteShellWord(std::string_view s);

}  // namespace ostrel::exec

#endif  // OSTREL_INTERNAL_BASE_EXEC_H_
