/*
 * Runs the packed Git and other programs for tests and turns their exit status and output into
 * values. Run spawns directly and keeps standard output apart from standard error, RunCommand
 * merges the two and goes through env, and FastImport feeds a child's input through popen. The Git
 * helpers build their program path from GitBuildDir, so they share one notion of where the builds
 * lie. Failures come back as errors or a status; only GitOutput reports them to the running test.
 */
#include "internal/testhelper/git.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"

// POSIX leaves the declaration of environ to the program; Run passes it on so that the child
// inherits the test's environment.
extern char** environ;

namespace ostrel::testhelper {
namespace {

// Reads both pipes to their ends, so that neither child stream can fill up
// and block the child.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents even though only POLLIN was asked for, so a closed pipe still
      // reaches the read that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop. Only
        // this copy changes; closing the descriptor stays with the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string GitBuildDir(const std::string& build) {
  const char* root = std::getenv("OSTREL_SOURCE_DIR");
  // A variable that is unset or empty falls back to the macro of the same name, fixed when the
  // tests are compiled.
  return std::string(root != nullptr && *root != '\0' ? root : OSTREL_SOURCE_DIR) + "/_build/git/" + build;
}

std::string GitPath() { return GitBuildDir("master") + "/bin/git"; }

Error UnpackGitBuilds(const std::string& runtime_dir) {
  for (const std::string build : {"master", "prev", "mvcc"}) {
    const std::string dir = GitBuildDir(build);
    const std::pair<std::string, std::string> programs[] = {
        {"ostrel-git", dir + "/bin/git"},
        {"ostrel-git-http-backend", dir + "/libexec/git-core/git-http-backend"},
        {"ostrel-git-remote-http", dir + "/libexec/git-core/git-remote-http"},
    };
    for (const auto& [name, target] : programs) {
      const std::string link = runtime_dir + "/" + name + "-" + build;
      // symlink refuses an existing name, so a second call on the same directory fails. The first
      // failure ends the work and leaves the links made before it.
      if (::symlink(target.c_str(), link.c_str()) != 0) return SyscallError("symlink " + target + " " + link, errno);
    }
  }
  return Error();
}

CommandRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // env takes leading NAME=value words as settings and the next word as the program: env {"A=1"}
  // and argv {"git", "status"} run as "/usr/bin/env A=1 git status".
  std::vector<std::string> full = {"/usr/bin/env"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  StringWriter out;
  exec::Cmd cmd(Context(), full);
  cmd.Stdout = &out;
  cmd.Stderr = &out;
  CommandRun ran;
  if (Error err = cmd.Start()) {
    ran.out = err.Message();
    return ran;
  }
  (void)cmd.Wait();
  ran.status = cmd.State() ? cmd.State()->ExitCode() : -1;
  ran.out = out.str();
  return ran;
}

std::string GitOutput(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {GitPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandRun ran = RunCommand(argv, env);
  // EXPECT_EQ does not end the test, so the caller still gets the output of a failed command.
  EXPECT_EQ(ran.status, 0) << Sprintf("git %v\n", args) << ran.out;
  std::string s = ran.out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Result<std::string> Run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray copy of
  // a write end would hold back the end of the stream. The copies dup2 makes as 1 and 2 lack the
  // flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(SyscallError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(SyscallError("pipe", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, and it returns the error number instead of setting errno,
  // hence rc in the error below.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string stdout_text, stderr_text;
  // The parent's write ends must be closed by now, or the pipes would never end and Drain would
  // block. Draining also precedes waitpid, since a child stuck on a full pipe would never exit.
  if (rc == 0) Drain(out[0], err[0], stdout_text, stderr_text);
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) return std::unexpected(SyscallError("spawn " + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SyscallError("wait", errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Errorf("%s exited with status %d: %s", argv[0], status, stderr_text));
  }
  return stdout_text;
}

Error InitBareRepo(const std::string& dir) {
  auto out = Run({GitPath(), "init", "--quiet", "--bare", dir});
  return out ? Error() : out.error();
}

Error FastImport(const std::string& dir, std::string_view script) {
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : dir) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command = "'" + GitPath() + "' -C " + quoted + " fast-import --quiet --done";
  FILE* importer = ::popen(command.c_str(), "w");
  if (importer == nullptr) return SyscallError("popen", errno);
  // With --done, fast-import treats a stream that lacks this command as cut short. The script has
  // to end with a newline for "done" to stand on its own line.
  const std::string all = std::string(script) + "done\n";
  const bool written = ::fwrite(all.data(), 1, all.size(), importer) == all.size();
  // pclose runs before the write is judged, so the child is reaped even after a short write.
  const int status = ::pclose(importer);
  if (!written || status != 0) return Errorf("fast-import in %s failed with status %d", dir, status);
  return Error();
}

}  // namespace ostrel::testhelper
