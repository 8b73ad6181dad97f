#include "internal/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "corvik/correlation/correlation.h"
#include "internal/burdenmonitor/burdenmonitor.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/log/custom_fields.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

extern char** environ;

namespace ostrel::command {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
using testhelper::LogCapture;
using testhelper::MetricValue;

const std::string kChild = COMMAND_TEST_CHILD;

std::vector<std::string> Child(std::initializer_list<std::string> actions) {
  std::vector<std::string> argv = {kChild};
  argv.insert(argv.end(), actions);
  return argv;
}

// A context that the test ends when it wants to.
struct Cancellable {
  Cancellable() { std::tie(ctx, cancel) = WithCancel(Context()); }
  ~Cancellable() { cancel(); }
  Context ctx;
  CancelFunc cancel;
};

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

// Runs argv to its end and returns its standard output and Wait's error.
std::pair<std::string, Error> RunChild(const Context& ctx, const log::Logger& logger, std::vector<std::string> argv,
                                  std::vector<Option> opts = {}) {
  opts.push_back(WithSetupStdout());
  auto cmd = New(ctx, logger, std::move(argv), std::move(opts));
  if (!cmd) return {"", cmd.error()};
  std::string out = ReadAll(**cmd);
  return {out, (*cmd)->Wait()};
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the process environment for one test and restores it afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& entries) {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
    ::clearenv();
    for (const std::string& e : entries) Set(e);
  }
  ~ScopedEnvironment() {
    ::clearenv();
    for (const std::string& e : saved_) Set(e);
  }

 private:
  // setenv, unlike putenv of a copy, keeps the strings where the C library
  // still owns them after the next clearenv.
  static void Set(const std::string& entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }

  std::vector<std::string> saved_;
};

TEST(NewTest, EnvironmentIsFilteredAndOrdered) {
  ScopedEnvironment env({"PATH=/usr/bin:/bin", "OUTSIDE=1", "PATHX=2", "http_proxy=http://proxy:3128",
                         "OSTREL_TESTING_ENABLE_ALL_FEATURE_FLAGS=true"});
  Cancellable c;
  const Context ctx = correlation::ContextWithCorrelation(c.ctx, "corr-1");
  auto log = LogCapture::New();

  auto [out, err] = RunChild(ctx, log->Logger(), Child({"env"}),
                        {WithEnvironment({"DISCARDED=1"}), WithEnvironment({"PATH=/x", "EXTRA=1"}),
                         WithSubprocessLogger({.Format = "json", .Level = "info"})});
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("http_proxy=http://proxy:3128",
                                 "OSTREL_TESTING_ENABLE_ALL_FEATURE_FLAGS=true", "PATH=/x", "EXTRA=1",
                                 "CORRELATION_ID=corr-1",
                                 R"(OSTREL_LOG_CONFIGURATION={"FileDescriptor":3,"Config":{"format":"json","level":"info"}})"));

  // Without anything to pass on, the child's environment is empty.
  ScopedEnvironment empty({});
  auto [none, err2] = RunChild(c.ctx, log->Logger(), Child({"env"}));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(none, "");
}

TEST(NewTest, LogPipeCopiesCompleteLinesIntoTheServerLog) {
  Cancellable c;
  auto log = LogCapture::New();
  const log::Config logConfig{.Format = "json", .Level = "info"};

  auto [fds, err] = RunChild(c.ctx, log->Logger(),
                        Child({"log", R"({"msg":"from the child"})", "log", "second line", "fds", "log-partial",
                               "no newline"}),
                        {WithSubprocessLogger(logConfig)});
  ASSERT_FALSE(err) << err.Message();
  // Descriptor 3 is the log pipe and nothing else leaked into the child.
  EXPECT_EQ(fds, "0 1 2 3");
  // The child's lines arrive verbatim, each a line of its own, among the server's.
  std::vector<std::string> lines;
  std::istringstream text(log->Text());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_THAT(lines, ::testing::Contains(R"({"msg":"from the child"})"));
  EXPECT_THAT(lines, ::testing::Contains("second line"));
  EXPECT_THAT(log->Text(), ::testing::Not(HasSubstr("no newline\n")));
  auto failures = log->WithMessage("failed handling subprocess logs");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["error"], "incomplete log line: \"no newline\"");

  auto [plain, err2] = RunChild(c.ctx, log->Logger(), Child({"fds"}));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(plain, "0 1 2");
}

TEST(WaitTest, ExitTextsAndStandardErrorLevels) {
  const struct {
    const char* name;
    std::vector<std::string> actions;
    bool filtered;
    const char* error;  // nullptr: no error
    std::pair<int, bool> status;
    std::pair<int, bool> signal;
    const char* level;  // of the logged standard error; nullptr: not logged
  } cases[] = {
      {"success", {"stderr", "note"}, false, nullptr, {0, false}, {0, false}, "warning"},
      {"exit status", {"stderr", "broken", "exit", "3"}, false, "exit status 3", {3, true}, {0, false}, "error"},
      {"filtered", {"stderr", "broken", "exit", "3"}, true, "exit status 3", {3, true}, {0, false}, nullptr},
      {"terminated", {"stderr", "bye", "raise", "15"}, false, "signal: terminated", {-1, true}, {15, true}, "error"},
      {"quiet failure", {"exit", "1"}, false, "exit status 1", {1, true}, {0, false}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancellable ctx;
    auto log = LogCapture::New();
    std::vector<Option> opts;
    if (c.filtered) {
      opts.push_back(WithCompletionErrorLogFilter(
          [](const Command&, std::string_view text) { return text == "broken"; }));
    }
    std::vector<std::string> argv = {kChild};
    argv.insert(argv.end(), c.actions.begin(), c.actions.end());
    auto cmd = New(ctx.ctx, log->Logger(), argv, opts);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
    const Error err = (*cmd)->Wait();
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_NE(As<ExitError>(err), nullptr);
    }
    EXPECT_EQ(ExitStatus(err), c.status);
    EXPECT_EQ(ExitSignal(err), c.signal);

    auto done = log->WithMessage("spawn complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["level"], "debug");
    EXPECT_EQ(done[0]["path"], kChild);
    EXPECT_EQ(done[0]["command.exitCode"], c.status.second ? c.status.first : 0);
    EXPECT_EQ(done[0]["pid"], (*cmd)->Pid());
    if (c.signal.second) {
      EXPECT_EQ(done[0]["command.signal"], "terminated");
    } else {
      EXPECT_FALSE(done[0].contains("command.signal"));
    }
    EXPECT_TRUE(done[0].contains("command.inblock"));

    const std::string text = (*cmd)->Stderr();
    auto logged = log->WithMessage(text);
    if (c.level == nullptr) {
      EXPECT_TRUE(text.empty() || logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0]["level"], c.level);
      EXPECT_EQ(logged[0]["command.exitCode"], done[0]["command.exitCode"]);
    }
  }
}

TEST(WaitTest, CancellationKillsTheChildAndTerminatesItsGroup) {
  testhelper::TempDir dir;
  const std::string marker = dir.Join("grandchild");
  Cancellable c;
  auto log = LogCapture::New();
  // The child ignores SIGTERM; its grandchild keeps every descriptor, the
  // log pipe and standard error included, so Wait returns only once the
  // group's SIGTERM has ended it too.
  auto cmd = New(c.ctx, log->Logger(),
                 Child({"ignore-term", "stderr", "going down", "grandchild", marker, "pidfile", dir.Join("child"),
                        "sleep", "60000"}),
                 {WithSubprocessLogger({.Format = "json", .Level = "info"})});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  for (int i = 0; i < 10000 && FileContent(dir.Join("child")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.cancel();
  });
  const Error err = (*cmd)->Wait();
  canceller.join();

  EXPECT_EQ(err.Message(), "signal: killed: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(ExitStatus(err), std::make_pair(0, false));
  EXPECT_EQ(ExitSignal(err), std::make_pair(0, false));
  EXPECT_THAT(FileContent(marker), HasSubstr("terminated"));
  auto logged = log->WithMessage("going down");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "warning");
  EXPECT_EQ(logged[0]["command.signal"], "killed");
}

TEST(WaitTest, TheWatcherReapsAChildNobodyWaitsFor) {
  auto log = LogCapture::New();
  int pid;
  {
    Cancellable c;
    auto cmd = New(c.ctx, log->Logger(), Child({"sleep", "60000"}));
    ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
    pid = (*cmd)->Pid();
  }  // drops the command and ends the context
  auto records = log->WaitFor("spawn complete");
  auto done = log->WithMessage("spawn complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["pid"], pid);
  EXPECT_EQ(done[0]["command.signal"], "killed");
}

TEST(WaitTest, ConcurrentWaitsShareOneRun) {
  Cancellable c;
  auto log = LogCapture::New();
  std::atomic<int> finalized{0};
  std::atomic<int> finalized_pid{0};
  auto cmd = New(c.ctx, log->Logger(), Child({"sleep", "50", "exit", "7"}),
                 {WithFinalizer([&](const Context&, Command&) { ++finalized; }),
                  WithFinalizer([&](const Context&, Command& done) { finalized_pid = done.Pid(); })});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().Message();
  std::vector<Error> errs(4);
  std::latch start(4);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < errs.size(); ++i) {
    waiters.emplace_back([&, i] {
      start.arrive_and_wait();
      errs[i] = (*cmd)->Wait();
    });
  }
  for (auto& t : waiters) t.join();
  for (const Error& err : errs) EXPECT_EQ(err, errs[0]);
  EXPECT_EQ(errs[0].Message(), "exit status 7");
  EXPECT_EQ(finalized.load(), 1);
  EXPECT_EQ(finalized_pid.load(), (*cmd)->Pid());
  EXPECT_EQ(log->WithMessage("spawn complete").size(), 1u);
  EXPECT_EQ((*cmd)->Wait(), errs[0]);
}

TEST(NewTest, StandardErrorLimitsThroughAChild) {
  Cancellable c;
  auto [out, err] = RunChild(c.ctx, log::Logger(), Child({"stderr-lines", "20", "1000"}));
  ASSERT_FALSE(err);

  auto cmd = New(c.ctx, log::Logger(), Child({"stderr-lines", "20", "1000", "stderr-flood", "1000000"}));
  ASSERT_TRUE(cmd.has_value());
  ASSERT_FALSE((*cmd)->Wait());
  EXPECT_EQ((*cmd)->Stderr().size(), 10000u);
  EXPECT_EQ((*cmd)->Stderr().substr(9008), "\n" + std::string(991, 'e'));

  // With a stream of the caller's, nothing is kept or logged.
  auto log = LogCapture::New();
  StringWriter taken;
  auto own = New(c.ctx, log->Logger(), Child({"stderr", "mine", "exit", "1"}), {WithStderr(taken)});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->Wait().Message(), "exit status 1");
  EXPECT_EQ(taken.str(), "mine");
  EXPECT_EQ((*own)->Stderr(), "");
  EXPECT_TRUE(log->WithMessage("mine").empty());
}

TEST(NewTest, PipesAndStreams) {
  Cancellable c;
  auto cmd = New(c.ctx, log::Logger(), Child({"cat"}), {WithSetupStdin(), WithSetupStdout()});
  ASSERT_TRUE(cmd.has_value());
  std::thread writer([&] {
    const std::string chunk(100000, 'z');
    EXPECT_FALSE((*cmd)->Write(chunk));
    EXPECT_FALSE((*cmd)->Stdin().Close());
  });
  EXPECT_EQ(ReadAll(**cmd), std::string(100000, 'z'));
  writer.join();
  EXPECT_FALSE((*cmd)->Wait());

  // Caller streams are pumped; a failing one fails Wait of a child that exited 0.
  struct Failing : Writer {
    Error Write(std::string_view) override { return NewError("sink broke"); }
  } failing;
  auto broken = New(c.ctx, log::Logger(), Child({"stdout", "x"}), {WithStdout(failing)});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)->Wait().Message(), "sink broke");

  auto plain = New(c.ctx, log::Logger(), Child({}));
  ASSERT_TRUE(plain.has_value());
  char buf[8];
  EXPECT_THROW((void)(*plain)->Read(buf), std::logic_error);
  EXPECT_THROW((void)(*plain)->Write("x"), std::logic_error);
  EXPECT_THROW((void)(*plain)->Stdin(), std::logic_error);
  EXPECT_FALSE((*plain)->Wait());
  EXPECT_EQ((*plain)->Args(), std::vector<std::string>{kChild});
}

TEST(NewTest, Refusals) {
  auto log = LogCapture::New();
  EXPECT_THROW((void)New(Context(), log->Logger(), Child({})), std::logic_error);
  Cancellable c;
  EXPECT_THROW((void)New(c.ctx, log->Logger(), {}), std::logic_error);

  auto [ended, end] = WithCancel(Context());
  end();
  auto cancelled = New(ended, log->Logger(), Child({}));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), ErrCanceled);
  EXPECT_EQ(log->Text(), "");

  auto nul = New(c.ctx, log->Logger(), {kChild, std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "detected null byte in command argument \"a\\x00b\"");
  auto nul0 = New(c.ctx, log->Logger(), {std::string("git\0", 4)});
  ASSERT_FALSE(nul0.has_value());
  EXPECT_EQ(nul0.error().Message(), "detected null byte in command argument \"git\\x00\"");

  auto missing = New(c.ctx, log->Logger(), {"no-such-program-here", "arg"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "starting process [no-such-program-here arg]: exec: \"no-such-program-here\": executable file not found "
            "in $PATH");
  auto spawn = log->WithMessage("spawn");
  ASSERT_EQ(spawn.size(), 1u);
  EXPECT_EQ(spawn[0]["pid"], -1);
  EXPECT_EQ(spawn[0]["path"], "no-such-program-here");
  EXPECT_EQ(spawn[0]["args"], json::array({"arg"}));
}

TEST(NewTest, CredentialsNeverReachTheLog) {
  Cancellable c;
  auto log = LogCapture::New();
  auto [out, err] = RunChild(c.ctx, log->Logger(),
                        Child({"stdout", "https://user:secret@example.com/repo.git", "stdout",
                               "http.extraHeader=Authorization: Bearer secret", "stderr", "x", "exit", "2"}));
  EXPECT_EQ(err.Message(), "exit status 2");
  EXPECT_EQ(out, "https://user:secret@example.com/repo.githttp.extraHeader=Authorization: Bearer secret");
  EXPECT_THAT(log->Text(), ::testing::Not(HasSubstr("secret")));
  auto done = log->WithMessage("spawn complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["args"][2], "https://[FILTERED]@example.com/repo.git");
  EXPECT_EQ(done[0]["args"][4], "http.extraHeader=[FILTERED]");
}

TEST(LoggingTest, ArgsAreSanitizedAndTruncated) {
  EXPECT_THAT(sanitizeArgs({"git", "-c", "http.https://example.com/.extraheader=AUTHORIZATION: basic abc",
                            "-c", "remote.origin.url=https://oauth2:tok@host/x.git", "credential.password=p",
                            "--format=%(objectname)", "user.name=Jane", "fetch", "git@example.com:a/b.git"}),
              ElementsAre("git", "-c", "http.https://example.com/.extraheader=[FILTERED]", "-c",
                          "remote.origin.url=https://[FILTERED]@host/x.git", "credential.password=[FILTERED]",
                          "--format=%(objectname)", "user.name=Jane", "fetch", "[FILTERED]@example.com:a/b.git"));

  std::vector<std::string> args;
  for (int i = 0; i < 150; ++i) args.push_back(std::to_string(i));
  auto logged = truncateArgsForLogging(args, 100);
  ASSERT_EQ(logged.size(), 101u);
  EXPECT_EQ(logged[99], "99");
  EXPECT_EQ(logged[100], "[50 more args truncated]");
  EXPECT_EQ(truncateArgsForLogging({"a", "b"}, 2), (std::vector<std::string>{"a", "b"}));
}

TEST(AccountingTest, CustomFieldsMetricsAndTheBurdenMonitor) {
  Cancellable c;
  burdenmonitor::BurdenMonitor monitor{log::Logger()};
  auto [tracked, entry] = monitor.RegisterRPC(log::InitContextCustomFields(c.ctx), "/ostrel.RefService/FindTag");
  const std::map<std::string, std::string> unnamed = {{"grpc_service", ""}, {"grpc_method", ""},
                                                      {"cmd", ""},          {"subcmd", ""}};
  const double running = MetricValue("ostrel_commands_running", unnamed);
  const double spawns = MetricValue("ostrel_spawn_forking_time_seconds");
  const std::map<std::string, std::string> counted = {
      {"grpc_service", ""}, {"grpc_method", ""},      {"cmd", "command_test_child"}, {"subcmd", ""},
      {"mode", "user"},     {"git_version", "2.50"}, {"reference_backend", "files"}};
  const double user_seconds_before = MetricValue("ostrel_command_cpu_seconds_total", counted);

  auto cmd = New(tracked, log::Logger(), Child({"pidfile", "/dev/null", "sleep", "20"}),
                 {WithCommandGitVersion("2.50"), WithReferenceBackend("files")});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(MetricValue("ostrel_commands_running", unnamed), running + 1);
  ASSERT_EQ(entry->ActiveCommandCount(), 1);
  EXPECT_EQ(entry->commandsSnapshot()[0].Name, "command_test_child");
  EXPECT_EQ(entry->commandsSnapshot()[0].Pid, (*cmd)->Pid());
  ASSERT_FALSE((*cmd)->Wait());
  EXPECT_EQ(MetricValue("ostrel_commands_running", unnamed), running);
  EXPECT_EQ(entry->ActiveCommandCount(), 0);
  EXPECT_EQ(entry->CompletedCount(), 1);

  // Inside an RPC, the labels name its service and method.
  const Context rpc = requestinfohandler::ContextWithRequestInfo(
      tracked, std::make_shared<requestinfohandler::RequestInfo>("/ostrel.RefService/FindTag"));
  const std::map<std::string, std::string> in_rpc = {{"grpc_service", "ostrel.RefService"},
                                                     {"grpc_method", "FindTag"},
                                                     {"cmd", "git"},
                                                     {"subcmd", "rev-parse"}};
  const double running_in_rpc = MetricValue("ostrel_commands_running", in_rpc);
  auto named = New(rpc, log::Logger(), Child({"sleep", "10"}), {WithCommandName("git", "rev-parse")});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(MetricValue("ostrel_commands_running", in_rpc), running_in_rpc + 1);
  EXPECT_EQ(entry->commandsSnapshot()[0].Name, "git rev-parse");
  ASSERT_FALSE((*named)->Wait());
  EXPECT_EQ(MetricValue("ostrel_commands_running", in_rpc), running_in_rpc);
  EXPECT_EQ(entry->CompletedCount(), 2);

  auto fields = log::CustomFieldsFromContext(tracked)->Fields();
  EXPECT_EQ(fields["command.count"], Value(int64_t{2}));
  EXPECT_TRUE(fields.contains("command.real_time_ms"));
  EXPECT_TRUE(fields.contains("command.cpu_time_ms"));
  EXPECT_TRUE(fields.contains("command.minflt"));
  EXPECT_TRUE(fields.contains("command.spawn_token_fork_ms"));
  EXPECT_EQ(fields["command.maxrssanon_bytes"], Value(int64_t{0}));
  EXPECT_FALSE(fields.contains("command.cgroup_path"));
  EXPECT_EQ(MetricValue("ostrel_spawn_forking_time_seconds"), spawns + 2);
  EXPECT_GE(MetricValue("ostrel_command_cpu_seconds_total", counted), user_seconds_before);
  EXPECT_GT(MetricValue("ostrel_command_real_seconds_total",
                        {{"grpc_service", "ostrel.RefService"}, {"grpc_method", "FindTag"}, {"cmd", "git"},
                         {"subcmd", "rev-parse"}, {"git_version", ""}, {"reference_backend", ""}}),
            0);
  monitor.DeregisterRPC(entry->ID);
}

TEST(CgroupTest, AddCommandFailureTearsTheChildDown) {
  class Refusing final : public cgroups::Manager {
   public:
    Result<std::string> AddCommand(exec::Cmd& cmd, const std::vector<cgroups::AddCommandOption>& opts) override {
      cgroups::addCommandCfg cfg;
      for (const auto& o : opts) o(cfg);
      key = cfg.cgroupKey;
      pid = cmd.Pid();
      return std::unexpected(NewError("no room in the group"));
    }
    Result<cgroups::CloneInto> CloneIntoCgroup(exec::Cmd&, const std::vector<cgroups::AddCommandOption>&) override {
      return std::unexpected(NewError("unused"));
    }
    bool Ready() const override { return true; }
    Error Setup() override { return Error(); }
    Result<cgroups::Stats> Stats() const override { return cgroups::Stats(); }
    bool SupportsCloneIntoCgroup() const override { return false; }
    std::string key;
    int pid = 0;
  };
  Cancellable c;
  auto log = LogCapture::New();
  auto manager = std::make_shared<Refusing>();
  const std::map<std::string, std::string> labels = {{"grpc_service", ""}, {"grpc_method", ""},
                                                     {"cmd", ""},          {"subcmd", ""}};
  const double running = MetricValue("ostrel_commands_running", labels);
  auto cmd = New(c.ctx, log->Logger(), Child({"sleep", "60000"}),
                 {WithCgroup(manager, {cgroups::WithCgroupKey("default/a.git")})});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().Message(), "no room in the group");
  EXPECT_EQ(manager->key, "default/a.git");
  auto done = log->WithMessage("spawn complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["pid"], manager->pid);
  EXPECT_EQ(done[0]["command.signal"], "terminated");
  EXPECT_EQ(MetricValue("ostrel_commands_running", labels), running);
  EXPECT_EQ(log->WithMessage("spawn")[0]["pid"], -1);

  // The no-op manager adds nothing and records no path.
  auto noop = New(c.ctx, log->Logger(), Child({}), {WithCgroup(std::make_shared<cgroups::NoopManager>())});
  ASSERT_TRUE(noop.has_value());
  EXPECT_FALSE((*noop)->Wait());
  EXPECT_FALSE(log->WithMessage("spawn complete").back().contains("command.cgroup_path"));
}

}  // namespace
}  // namespace ostrel::command
