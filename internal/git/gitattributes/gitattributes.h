// Git attributes of paths, as the attribute files of one revision set them,
// asked of one long-lived `git check-attr --stdin -z --source <revision>`
// process per caller.
//
// A caller starts the process with the attribute names it cares about,
// asks for any number of paths, and ends it with the finish function on
// every way out. On the process's streams NUL is the only separator: a
// request is a path and a NUL; the answer is, for each name in the order
// given, the path, the name and the state ("set", "unset", "unspecified"
// or the value), each followed by a NUL. A path is refused when it holds a
// NUL, the one byte that could split the protocol.
//
// Thread safety: Check may be called from any number of threads on one
// CheckAttrCmd or its copies; each query is one exclusive exchange. The
// finish function must not run while a Check is in progress.
#ifndef OSTREL_INTERNAL_GIT_GITATTRIBUTES_GITATTRIBUTES_H_
#define OSTREL_INTERNAL_GIT_GITATTRIBUTES_GITATTRIBUTES_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/reference.h"

namespace ostrel::gitattributes {

// One attribute of a path: its name, and Git's answer for it: "set",
// "unset" or the attribute's value.
struct Attribute {
  std::string Name;
  std::string State;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// The attributes of one path, in the order of the names asked for, without
// those Git reports as unspecified.
class Attributes : public std::vector<Attribute> {
 public:
  using std::vector<Attribute>::vector;

  // The state of the first attribute named name, if there is one.
  std::optional<std::string> StateFor(std::string_view name) const;
  // Whether that attribute is there and "set" (or "unset"); a value such
  // as "true" is neither.
  bool IsSet(std::string_view name) const;
  bool IsUnset(std::string_view name) const;
};

// A running check-attr process; copies share it.
class CheckAttrCmd {
 public:
  // The attributes of path: "path with NUL byte not allowed" (nothing is
  // sent), "write path: %w", "flush: %w", "read line: %w", "wrong path name
  // detected, expected %q, got %q". After a failure the process must not be
  // asked again; end it.
  Result<Attributes> Check(std::string_view path) const;

 private:
  friend Result<std::pair<CheckAttrCmd, std::function<void()>>> CheckAttr(const Context& ctx,
                                                                          gitcmd::RepositoryExecutor& repo,
                                                                          const git::Revision& revision,
                                                                          const std::vector<std::string>& names);
  struct state {
    explicit state(std::shared_ptr<command::Command> c, size_t n) : cmd(std::move(c)), out(*cmd), in(*cmd), count(n) {}
    std::shared_ptr<command::Command> cmd;
    BufferedReader out;
    BufferedWriter in;
    const size_t count;  // answers per path: one per name
    std::mutex m;
  };
  explicit CheckAttrCmd(std::shared_ptr<state> s) : s_(std::move(s)) {}

  std::shared_ptr<state> s_;
};

// Reads the answers for path, count of them, from check-attr's output;
// the errors of Check from "read line: %w" on.
Result<Attributes> readAnswers(BufferedReader& out, std::string_view path, size_t count);

// Starts check-attr in repo, reading the attribute files of revision, for
// the given names: the command and its finish function, which waits for
// the process (closing its input first) and drops its error. An empty list
// of names is an InvalidArgument error, "empty list of attribute names",
// and starts nothing; a start that fails is "start check-attr command: %w".
Result<std::pair<CheckAttrCmd, std::function<void()>>> CheckAttr(const Context& ctx,
                                                                 gitcmd::RepositoryExecutor& repo,
                                                                 const git::Revision& revision,
                                                                 const std::vector<std::string>& names);

}  // namespace ostrel::gitattributes

#endif  // OSTREL_INTERNAL_GIT_GITATTRIBUTES_GITATTRIBUTES_H_
