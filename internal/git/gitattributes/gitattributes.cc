/*
 * CheckAttr starts one Git process and returns a handle with a finish function; Check then sends a
 * path and reads back one answer per name. The number of names is stored at the start, because the
 * output has no mark for the end of an answer set.
 */
#include "internal/git/gitattributes/gitattributes.h"

#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitattributes {

std::optional<std::string> Attributes::StateFor(std::string_view name) const {
  for (const Attribute& a : *this) {
    if (a.Name == name) return a.State;
  }
  return std::nullopt;
}

// A missing attribute gives an empty optional, which never equals "set".
bool Attributes::IsSet(std::string_view name) const { return StateFor(name) == "set"; }

bool Attributes::IsUnset(std::string_view name) const { return StateFor(name) == "unset"; }

Result<std::pair<CheckAttrCmd, std::function<void()>>> CheckAttr(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                                 const git::Revision& revision,
                                                                 const std::vector<std::string>& names) {
  if (names.empty()) return std::unexpected(structerr::NewInvalidArgument("empty list of attribute names"));

  gitcmd::Command c{
      .Name = "check-attr",
      .Flags = {gitcmd::Flag{"--stdin"}, gitcmd::Flag{"-z"}, gitcmd::RevisionFlag{"--source", revision.String()}},
      .Args = names,
  };
  auto cmd = repo.Exec(ctx, std::move(c), {gitcmd::WithSetupStdin(), gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(Errorf("start check-attr command: %w", cmd.error()));

  auto s = std::make_shared<CheckAttrCmd::state>(*cmd, names.size());
  // The closure holds its own share of the command, so finishing works even after every
  // CheckAttrCmd copy is gone.
  std::function<void()> finish = [cmd = *cmd] { (void)cmd->Wait(); };
  return std::make_pair(CheckAttrCmd(std::move(s)), std::move(finish));
}

Result<Attributes> CheckAttrCmd::Check(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(NewError("path with NUL byte not allowed"));

  // Held from the request to the last answer; otherwise two threads could read each other's
  // answers.
  std::lock_guard lock(s_->m);
  std::string request(path);
  request.push_back('\0');
  if (Error err = s_->in.Write(request)) return std::unexpected(Errorf("write path: %w", err));
  // Without the flush the path could stay in the buffer while both sides wait.
  if (Error err = s_->in.Flush()) return std::unexpected(Errorf("flush: %w", err));

  return readAnswers(s_->out, path, s_->count);
}

Result<Attributes> readAnswers(BufferedReader& out, std::string_view path, size_t count) {
  Attributes attrs;
  std::string fields[3];
  for (size_t i = 0; i < count; ++i) {
    // Each answer is path, name and state, so two names mean six fields. The pop_back removes the
    // NUL.
    for (std::string& field : fields) {
      field.clear();
      if (Error err = out.ReadUntil('\0', field)) return std::unexpected(Errorf("read line: %w", err));
      field.pop_back();
    }
    // A different path means that requests and answers are out of step.
    if (fields[0] != path) {
      return std::unexpected(Errorf("wrong path name detected, expected %q, got %q", path, fields[0]));
    }
    // Skipped answers still count towards count, which keeps the stream aligned for the next path.
    if (fields[2] == "unspecified") continue;
    attrs.push_back({.Name = fields[1], .State = fields[2]});
  }
  return attrs;
}

}  // namespace ostrel::gitattributes
