// Trace2 collection for one Git command.
//
// The command factory makes a Manager for a command whose trace2 hooks are
// not empty; Inject adds to the command's environment the variables that
// make Git write its events into a private temporary file; once the command
// has exited, Finish reads the file back into a trace tree, hands the tree to
// each hook in turn and removes the file.
//
// Nothing here fails the command: the first error is kept and read with
// Error(), and the factory writes it into the request's log fields.
//
// Thread safety: a manager is used by one thread at a time (Inject before
// the command starts, Finish once after it has been waited for).
#ifndef OSTREL_INTERNAL_GIT_TRACE2_MANAGER_H_
#define OSTREL_INTERNAL_GIT_TRACE2_MANAGER_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/trace2/trace.h"

namespace ostrel::trace2 {

// Turns a command's trace tree into something outside the command. Hooks
// run one after the other and see the same tree, including what earlier
// hooks added to it.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual Error Handle(const Context& ctx, Trace& root) = 0;
  virtual std::string Name() const = 0;
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // env with "GIT_TRACE2_EVENT=<file>", "GIT_TRACE2_PARENT_SID=<sid>" and
  // "GIT_TRACE2_BRIEF=true" appended. When the file cannot be created, env
  // unchanged and the error kept ("trace2 create tempfile: %w").
  std::vector<std::string> Inject(std::vector<std::string> env);

  // Parses the file, runs the hooks in order until one fails, and closes and
  // removes the file. Does nothing when Inject failed.
  void Finish(const Context& ctx);

  // The first error of this manager; none while all went well.
  ostrel::Error Error() const { return err_; }

  // The hooks' names, in order.
  std::vector<std::string> HookNames() const;

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::string sid, std::vector<std::shared_ptr<Hook>> hooks);
  Manager(std::string sid, std::vector<std::shared_ptr<Hook>> hooks) : sid_(std::move(sid)), hooks_(std::move(hooks)) {}

  std::string sid_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  int fd_ = -1;      // the event file, open from Inject to Finish
  std::string path_;
  ostrel::Error err_;
};

// A manager whose Git gets sid as its parent SID (the request's correlation
// ID); "input hooks are empty" without hooks.
Result<std::unique_ptr<Manager>> NewManager(std::string sid, std::vector<std::shared_ptr<Hook>> hooks);

}  // namespace ostrel::trace2

#endif  // OSTREL_INTERNAL_GIT_TRACE2_MANAGER_H_
