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
#include "internal/testhelper/program.h"

namespace ostrel::hooks {
namespace {

using ::testing::HasSubstr;

using Outcome = testhelper::ProgramRun;

// Runs program as argv0 with args and env; its log goes to descriptor 3.
Outcome RunHooks(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                 std::vector<std::string> env, const std::string& in = "") {
  return testhelper::RunProgram(
      program, {.argv0 = argv0, .args = args, .env = std::move(env), .in = in, .logLevel = "info"});
}

class HooksExecutableTest : public ::testing::Test {
 protected:
  // Makes the one environment entry the program decodes its payload from. requested decides
  // whether executeHook goes on or returns success at once.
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
    // A name used by several cases may already have its link. symlink then fails, which is ignored
    // because the old link has the same target.
    const std::string link = filepath::Join(dir, name);
    (void)::symlink(OSTREL_HOOKS_BIN, link.c_str());
    return link;
  }

  testhelper::TempDir dir_;
};

TEST_F(HooksExecutableTest, Dispatch) {
  // Nothing listens here, so status 0 proves that the hook ended without needing the server.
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
  // The first two payloads leave out the hook being run, so executeHook returns before dialing.
  // The cases with a bad subcommand form need no environment, because run fails before the payload
  // is read. Dialing a missing socket does not fail by itself: wrong arguments are still reported
  // as such, and an otherwise valid pre-receive fails only when it sends its request.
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
    // The path also serves as argv[0], whose last element run looks at: the link makes one binary
    // appear as pre-receive or update.
    const std::string path = c.argv0 == "ostrel-hooks" ? std::string(OSTREL_HOOKS_BIN) : Link(c.argv0);
    const Outcome o = RunHooks(path, path, c.args, c.env, "old new ref\n");
    EXPECT_EQ(o.status, c.wantStatus);
    EXPECT_EQ(o.out, "");
    // The comparison needs a std::string, or it would compare two pointers. Here other text may
    // stand around the general line, so only its presence is checked.
    if (c.name == std::string("server unreachable")) {
      EXPECT_THAT(o.err, HasSubstr("error executing git hook\n"));
    } else {
      EXPECT_EQ(o.err, c.wantStderr);
    }
    // A success must leave the log empty, even at level info; a failure must log its cause, which
    // the general line on standard error leaves out.
    if (c.wantLogged.empty()) {
      EXPECT_EQ(o.log, "");
    } else {
      EXPECT_THAT(o.log, HasSubstr(c.wantLogged));
      EXPECT_THAT(o.log, HasSubstr(R"("component":"ostrel-hooks")"));
      EXPECT_THAT(o.log, HasSubstr(R"("msg":"error executing git hook")"));
    }
  }
}

// Main returns 1 before it calls run, so neither a payload nor a hook's program name is needed.
TEST_F(HooksExecutableTest, LoggerFailureGoesToStandardError) {
  // A log configuration the program cannot use: its complaint must not
  // reach standard output, which Git reads as pack data.
  const Outcome o = testhelper::RunProgram(
      OSTREL_HOOKS_BIN, {.args = {"git", "pack-objects"}, .env = {"OSTREL_LOG_CONFIGURATION=not json"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::StartsWith("new subprocess logger: \"unmarshal: "));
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
  // On a machine with 4 CPUs, "1" gives 1, "4" and "100000" reach the count and change nothing,
  // and the last four are not whole numbers above 0, so they give 4 as well.
  const Case cases[] = {{"1", 1}, {std::to_string(cpus), cpus}, {"100000", cpus}, {"0", cpus},
                        {"-2", cpus}, {"2x", cpus}, {"", cpus}};
  for (const Case& c : cases) {
    int returned = 0, after = 0, first = -1;
    // The cap acts on the calling thread alone. The test's own thread keeps its full set, which
    // the next case's thread inherits, and join() makes the three results ready to read.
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
    // The lowest allowed CPU need not be 0. With 2 and 3 allowed, the limit 1 must leave 2, which
    // a cap counting from CPU 0 would miss.
    int lowest = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && lowest < 0; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) lowest = cpu;
    }
    EXPECT_EQ(first, lowest) << c.limit;
  }
}

}  // namespace
}  // namespace ostrel::hooks
