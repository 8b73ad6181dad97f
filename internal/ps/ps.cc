/*
 * Runs ps as a child process, collects its standard output in memory and returns it trimmed.
 */
#include "internal/ps/ps.h"

#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/io.h"

namespace ostrel::ps {

Result<std::string> Exec(int pid, std::string_view keywords) {
  exec::Cmd cmd(Context::Background(), {"ps", "-o", std::string(keywords), "-p", std::to_string(pid)});
  StringWriter out;
  cmd.Stdout = &out;
  if (Error err = cmd.Start()) return std::unexpected(err);
  if (Error err = cmd.Wait()) return std::unexpected(err);
  const std::string& text = out.str();
  const size_t begin = text.find_first_not_of(" \t\n\r\v\f");
  // Blank output is an empty success; without this check substr would throw on npos.
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\n\r\v\f");
  return text.substr(begin, end - begin + 1);
}

}  // namespace ostrel::ps
