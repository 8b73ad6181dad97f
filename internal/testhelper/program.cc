/*
 * Runs one child process with its standard streams on pipes and moves data through all of them at
 * once. The parent spawns the child, closes the child's pipe ends, then writes the input on one
 * thread while a separate reader drains each output. That concurrency matters because a pipe holds
 * little: a child blocked on a full output pipe would never exit, and waiting for it would hang.
 */
#include "internal/testhelper/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/io.h"

namespace ostrel::testhelper {
namespace {

// Takes ownership of fd and closes it at the end. A failed read ends the text just as end of file
// does.
std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  ::close(fd);
  return s;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, ProgramOptions opts) {
  const bool logged = !opts.logLevel.empty();
  // The -1 pair marks an unused log pipe, so the closing loop below skips it.
  int inPipe[2], outPipe[2], errPipe[2], logPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 0 to 3
  // do not inherit the flag.
  EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  if (logged) {
    EXPECT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
    opts.env.push_back(R"(OSTREL_LOG_CONFIGURATION={"FileDescriptor":3,"Config":{"format":"json","level":")" +
                       opts.logLevel + R"("}})");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinPath.empty()) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdinPath.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (logged) posix_spawn_file_actions_adddup2(&fa, logPipe[1], 3);
  std::vector<std::string> argvS{opts.argv0.empty() ? program : opts.argv0};
  argvS.insert(argvS.end(), opts.args.begin(), opts.args.end());
  // These arrays point into argvS and opts.env, so neither may change between here and the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : opts.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the write ends, or the readers would never see end of file.
  // This has to follow the spawn, which duplicates them.
  for (int fd : {inPipe[0], outPipe[1], errPipe[1], logPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Closing the pipe after the write is what gives the child end of file on its input.
  std::thread feed([fd = inPipe[1], in = std::move(opts.in)] {
    (void)FdWriter(fd).Write(in);
    ::close(fd);
  });
  auto out = std::async(std::launch::async, readAll, outPipe[0]);
  auto err = std::async(std::launch::async, readAll, errPipe[0]);
  std::future<std::string> log;
  if (logged) log = std::async(std::launch::async, readAll, logPipe[0]);
  ProgramRun run;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // An exit with 3 gives 3; death by SIGKILL gives -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = out.get();
  run.err = err.get();
  if (logged) run.log = log.get();
  feed.join();
  return run;
}

}  // namespace ostrel::testhelper
