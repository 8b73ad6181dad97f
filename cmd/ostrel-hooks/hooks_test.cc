// Runs the built ostrel-hooks as Git would: under a hook's name or in its
// subcommand form, with a hooks payload, a log descriptor and standard
// streams of its own.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/ostrel-hooks/hooks.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/testhelper/fs.h"

namespace ostrel::hooks {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err, log;
};

std::string ReadFd(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

// Runs program as argv0 with args and env; its log goes to descriptor 3.
Outcome RunHooks(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
            std::vector<std::string> env, const std::string& in = "") {
  int inPipe[2], outPipe[2], errPipe[2], logPipe[2];
  EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  env.push_back(R"(OSTREL_LOG_CONFIGURATION={"FileDescriptor":3,"Config":{"format":"json","level":"info"}})");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&fa, logPipe[1], 3);
  std::vector<std::string> argvS{argv0};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : {inPipe[0], outPipe[1], errPipe[1], logPipe[1]}) ::close(fd);
  std::thread feed([fd = inPipe[1], in] {
    (void)FdWriter(fd).Write(in);
    ::close(fd);
  });
  auto out = std::async(std::launch::async, ReadFd, outPipe[0]);
  auto err = std::async(std::launch::async, ReadFd, errPipe[0]);
  auto log = std::async(std::launch::async, ReadFd, logPipe[0]);
  Outcome o;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = out.get();
  o.err = err.get();
  o.log = log.get();
  feed.join();
  for (int fd : {outPipe[0], errPipe[0], logPipe[0]}) ::close(fd);
  return o;
}

class HooksExecutableTest : public ::testing::Test {
 protected:
  std::string Payload(gitcmd::Hook requested, const std::string& socket) {
    gitcmd::HooksPayload p;
    p.RequestedHooks = requested;
    p.Repo.set_storage_name("default");
    p.Repo.set_relative_path("repo.git");
    p.InternalSocket = socket;
    p.RuntimeDir = dir_.Mkdir("runtime");
    auto env = p.Env();
    EXPECT_TRUE(env) << env.error().Message();
    return *env;
  }
  // The program reached through a link named name.
  std::string Link(const std::string& name) {
    const std::string dir = dir_.Mkdir("hooks");
    const std::string link = filepath::Join(dir, name);
    (void)::symlink(OSTREL_HOOKS_BIN, link.c_str());
    return link;
  }

  testhelper::TempDir dir_;
};

TEST_F(HooksExecutableTest, Dispatch) {
  const std::string missingSocket = dir_.Join("no-such-socket");
  struct Case {
    const char* name;
    std::string argv0;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int wantStatus;
    std::string wantStderr;
    std::string wantLogged;  // a part of the logged cause; empty: nothing logged
  };
  const Case cases[] = {
      {"unrequested hook, no socket", "pre-receive", {}, {Payload(gitcmd::UpdateHook, missingSocket)}, 0, "", ""},
      {"unrequested pack-objects", "ostrel-hooks", {"git", "pack-objects", "--stdout"},
       {Payload(gitcmd::ReceivePackHooks, missingSocket)}, 0, "", ""},
      {"preparing needs no call", "reference-transaction", {"preparing"},
       {Payload(gitcmd::ReferenceTransactionHook, missingSocket)}, 0, "", ""},
      {"unknown hook name", "pre-commit", {}, {Payload(gitcmd::AllHooks, missingSocket)}, 1,
       "error executing git hook\n", R"(subcommand name invalid: \"pre-commit\")"},
      {"subcommand form without name", "ostrel-hooks", {}, {}, 1, "error executing git hook\n",
       "requires hook name. args: ["},
      {"subcommand form with a hook name", "ostrel-hooks", {"update"}, {}, 1, "error executing git hook\n",
       R"(subcommand name invalid: \"update\")"},
      {"no payload", "update", {"refs/heads/main", "a", "b"}, {}, 1, "error executing git hook\n",
       "error when getting hooks payload: no hooks payload found in environment"},
      {"update with two arguments", "update", {"refs/heads/main", "a"}, {Payload(gitcmd::AllHooks, missingSocket)}, 1,
       "error executing git hook\n", R"(update hook expects exactly three arguments, got [\"refs/heads/main\" \"a\"])"},
      {"invalid transaction state", "reference-transaction", {"done"}, {Payload(gitcmd::AllHooks, missingSocket)}, 1,
       "error executing git hook\n", R"(reference-transaction hook has invalid state: \"done\")"},
      {"server unreachable", "pre-receive", {}, {Payload(gitcmd::AllHooks, missingSocket)}, 1,
       "error executing git hook\n", "error when sending request for pre-receive hook: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.argv0 == "ostrel-hooks" ? std::string(OSTREL_HOOKS_BIN) : Link(c.argv0);
    const Outcome o = RunHooks(path, path, c.args, c.env, "old new ref\n");
    EXPECT_EQ(o.status, c.wantStatus);
    EXPECT_EQ(o.out, "");
    if (c.name == std::string("server unreachable")) {
      EXPECT_THAT(o.err, HasSubstr("error executing git hook\n"));
    } else {
      EXPECT_EQ(o.err, c.wantStderr);
    }
    if (c.wantLogged.empty()) {
      EXPECT_EQ(o.log, "");
    } else {
      EXPECT_THAT(o.log, HasSubstr(c.wantLogged));
      EXPECT_THAT(o.log, HasSubstr(R"("component":"ostrel-hooks")"));
      EXPECT_THAT(o.log, HasSubstr(R"("msg":"error executing git hook")"));
    }
  }
}

TEST_F(HooksExecutableTest, LoggerFailureGoesToStandardError) {
  // A log configuration the program cannot use: its complaint must not
  // reach standard output, which Git reads as pack data.
  const std::string link = OSTREL_HOOKS_BIN;
  std::vector<std::string> env = {"OSTREL_LOG_CONFIGURATION=not json"};
  int outPipe[2], errPipe[2];
  ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::string a0 = link, a1 = "git", a2 = "pack-objects";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  char* envp[] = {env[0].data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, link.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  auto out = std::async(std::launch::async, ReadFd, outPipe[0]);
  const std::string err = ReadFd(errPipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(out.get(), "");
  EXPECT_THAT(err, ::testing::StartsWith("new subprocess logger: \"unmarshal: "));
  ::close(outPipe[0]);
  ::close(errPipe[0]);
}

// The pack-objects hook keeps to the processor cap its caller sets. Each
// case runs on a thread of its own, whose processors the cap changes.
TEST(CapProcessorsTest, KeepsToTheFirstCPUsAllowed) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  struct Case {
    std::string limit;
    int want;
  };
  const Case cases[] = {{"1", 1}, {std::to_string(cpus), cpus}, {"100000", cpus}, {"0", cpus},
                        {"-2", cpus}, {"2x", cpus}, {"", cpus}};
  for (const Case& c : cases) {
    int returned = 0, after = 0, first = -1;
    std::thread([&] {
      returned = capProcessors(c.limit);
      cpu_set_t now;
      ::sched_getaffinity(0, sizeof now, &now);
      after = CPU_COUNT(&now);
      for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &now)) first = cpu;
      }
    }).join();
    EXPECT_EQ(returned, c.want) << c.limit;
    EXPECT_EQ(after, c.want) << c.limit;
    int lowest = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && lowest < 0; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) lowest = cpu;
    }
    EXPECT_EQ(first, lowest) << c.limit;
  }
}

}  // namespace
}  // namespace ostrel::hooks
