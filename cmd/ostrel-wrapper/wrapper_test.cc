// The wrapper as a supervisor runs it: the real program over `ostrel serve`
// (through an upgrade and an adoption), and over a plain program where only
// the choice between adopting and spawning is at stake.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/program.h"
#include "internal/testhelper/server_config.h"

extern char** environ;

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The wrapper running in the background, its standard output (and its
// children's) going to a file.
class Wrapper {
 public:
  Wrapper(const testhelper::TempDir& dir, const std::string& pidFile, std::vector<std::string> args,
          std::vector<std::string> env = {}) {
    static int n = 0;
    outPath_ = dir.Join(Sprintf("wrapper-%d.log", n++));
    out_ = net::Fd(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    args.insert(args.begin(), OSTREL_WRAPPER_BIN);
    cmd_ = std::make_unique<exec::Cmd>(Context(), args);
    for (char** e = environ; *e != nullptr; ++e) cmd_->Env.emplace_back(*e);
    cmd_->Env.push_back("OSTREL_PID_FILE=" + pidFile);
    cmd_->Env.push_back("WRAPPER_JSON_LOGGING=true");
    for (std::string& e : env) cmd_->Env.push_back(std::move(e));
    writer_ = std::make_unique<FdWriter>(out_.get());
    cmd_->Stdout = writer_.get();
    cmd_->Stderr = writer_.get();
    EXPECT_FALSE(cmd_->Start());
    exited_ = std::async(std::launch::async, [this] { return cmd_->Wait(); });
  }
  ~Wrapper() {
    if (exited_.valid() && exited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)cmd_->Signal(SIGKILL);
    }
  }

  void Signal(int sig) { EXPECT_FALSE(cmd_->Signal(sig)); }
  // Signals the wrapper unless it has exited.
  void TrySignal(int sig) { (void)cmd_->Signal(sig); }
  int Pid() const { return cmd_->Pid(); }

  // The exit status once the wrapper has exited within timeout; -2 when it
  // has not.
  int ExitStatus(std::chrono::seconds timeout) {
    if (exited_.wait_for(timeout) != std::future_status::ready) return -2;
    const Error err = exited_.get();
    if (!err) return 0;
    const auto* exit = As<exec::ExitError>(err);
    return exit != nullptr ? exit->ExitCode() : -1;
  }

  // The JSON records written so far.
  std::vector<Json> Records() const {
    auto log = testhelper::LogCapture::New();
    (void)log->Write(testhelper::ReadFile(outPath_));
    std::vector<Json> records;
    for (Json& record : log->Records()) {
      if (record.is_object()) records.push_back(std::move(record));
    }
    return records;
  }
  // The first record with this message, waiting up to a minute for it.
  Json WaitFor(const std::string& msg) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      for (const Json& r : Records()) {
        if (r.value("msg", "") == msg) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no record " << msg << " in " << testhelper::ReadFile(outPath_);
    return Json::object();
  }
  bool Logged(const std::string& msg) const {
    for (const Json& r : Records()) {
      if (r.value("msg", "") == msg) return true;
    }
    return false;
  }
  // The monitored process.
  int Process() const { return WaitFor("monitoring process").value("process", -1); }

 private:
  std::string outPath_;
  net::Fd out_;
  std::unique_ptr<FdWriter> writer_;
  std::unique_ptr<exec::Cmd> cmd_;
  std::future<Error> exited_;
};

// Whether the process runs: it exists and is no zombie (a process whose
// parent has gone may wait a while for its reaping).
bool Alive(int pid) {
  auto stat = os::ReadFile(Sprintf("/proc/%d/stat", pid));
  if (!stat) return false;
  // "pid (comm) state ...": the state follows the last ')'.
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// The values of name in the process's environment, in order.
std::vector<std::string> EnvValues(int pid, const std::string& name) {
  std::vector<std::string> values;
  auto env = os::ReadFile(Sprintf("/proc/%d/environ", pid));
  if (!env) return values;
  for (size_t start = 0, end; start < env->size(); start = end + 1) {
    end = env->find('\0', start);
    if (end == std::string::npos) end = env->size();
    const std::string entry = env->substr(start, end - start);
    if (entry.starts_with(name + "=")) values.push_back(entry.substr(name.size() + 1));
  }
  return values;
}

TEST(WrapperTest, RefusesToStartWithoutWhatItNeeds) {
  testhelper::TempDir dir;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  testhelper::ProgramRun run = testhelper::RunProgram(OSTREL_WRAPPER_BIN, {.env = env});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr(Sprintf("usage: %s forking_binary [args]", OSTREL_WRAPPER_BIN)));

  run = testhelper::RunProgram(OSTREL_WRAPPER_BIN, {.args = {"/bin/sleep", "1"}, .env = env});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr(R"(missing pid file ENV variable \"OSTREL_PID_FILE\")"));
  EXPECT_THAT(run.out, HasSubstr("Wrapper started"));

  // A pid file that cannot be read is no stale file: the wrapper gives up.
  env.push_back("OSTREL_PID_FILE=" + dir.Mkdir("a-directory"));
  run = testhelper::RunProgram(OSTREL_WRAPPER_BIN, {.args = {"/bin/sleep", "1"}, .env = env});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("find process"));
  EXPECT_THAT(run.out, Not(HasSubstr("spawning a process")));
}

// The signals the wrapper logged as forwarded, in order; each record is a
// warning.
std::vector<std::string> Forwarded(const Wrapper& w) {
  std::vector<std::string> sigs;
  for (const Json& r : w.Records()) {
    if (r.value("msg", "") != "forwarding signal") continue;
    EXPECT_EQ(r.value("level", ""), "warning");
    sigs.push_back(r.value("signal", ""));
  }
  return sigs;
}

// Each stale pid file makes the wrapper start its program, which it then
// watches until a forwarded TERM ends it.
TEST(WrapperTest, StalePidFilesSpawn) {
  testhelper::TempDir dir;
  // The wrapped program, under a name of its own.
  const std::string napper = dir.Join("napper");
  std::filesystem::create_symlink("/bin/sleep", napper);

  exec::Cmd dead(Context(), {"/bin/true"});
  ASSERT_FALSE(dead.Start());
  const int deadPid = dead.Pid();
  ASSERT_FALSE(dead.Wait());
  exec::Cmd other(Context(), {"/bin/sleep", "60"});
  ASSERT_FALSE(other.Start());

  struct Case {
    std::string name;
    std::optional<std::string> content;  // no file when unset
    bool logsFindProcess;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"number and newline", "123\n", true},
      {"dead process", std::to_string(deadPid), false},
      {"another command", std::to_string(other.Pid()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir.Join("pid-" + std::to_string(&c - cases.data()));
    if (c.content) dir.Write(std::filesystem::path(pidFile).filename().string(), *c.content);

    Wrapper w(dir, pidFile, {napper, "30"}, {"OSTREL_UPGRADES_ENABLED=false"});
    const int child = w.Process();
    EXPECT_TRUE(w.Logged("spawning a process"));
    EXPECT_EQ(w.Logged("find process"), c.logsFindProcess);
    EXPECT_NE(child, other.Pid());
    // The setting the wrapper adds wins over the inherited one.
    EXPECT_EQ(EnvValues(child, "OSTREL_UPGRADES_ENABLED"), std::vector<std::string>{"true"});

    // URG is never forwarded; WINCH, which the program ignores, is. One
    // signal waits for the forwarder at a time and a later one is missed
    // meanwhile, so WINCH is sent until it has come through: URG, sent
    // before, has been taken by then.
    w.Signal(SIGURG);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Forwarded(w).empty() && std::chrono::steady_clock::now() < deadline) {
      w.Signal(SIGWINCH);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const std::string& sig : Forwarded(w)) EXPECT_EQ(sig, "window changed");

    // TERM, sent again should it have met a late WINCH still waiting.
    int status = -2;
    for (int i = 0; i < 12 && status == -2; ++i) {
      w.TrySignal(SIGTERM);
      status = w.ExitStatus(std::chrono::seconds(5));
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Alive(child));
    // Every signal goes through, CHLD of the program's end too.
    const std::vector<std::string> forwarded = Forwarded(w);
    EXPECT_THAT(forwarded, ::testing::Contains("terminated"));
    EXPECT_THAT(forwarded, Not(::testing::Contains(HasSubstr("urgent"))));
    EXPECT_TRUE(w.Logged("wrapper for process shutting down"));
  }
  EXPECT_TRUE(Alive(other.Pid()));
  (void)other.Signal(SIGKILL);
  (void)other.Wait();
}

// The server, started through a name longer than the kernel keeps: the
// wrapper spawns it, an upgrade replaces it, and the next wrapper adopts
// the successor from the pid file and stops it with a forwarded TERM.
TEST(WrapperTest, ServerAcrossAnUpgrade) {
  testhelper::TempDir dir;
  // A copy of the server (a second link to the file, where the file system
  // allows it) under a name of 20 bytes, of which the kernel keeps 15.
  const std::string binary = dir.Join("ostrel-server-copy-1");
  std::error_code ec;
  std::filesystem::create_hard_link(OSTREL_BINARY, binary, ec);
  if (ec) ASSERT_TRUE(std::filesystem::copy_file(OSTREL_BINARY, binary));
  const std::string storage = dir.Mkdir("storage");
  const std::string socket = dir.Join("ostrel.socket");
  const std::string config = testhelper::WriteServerConfig(dir, socket, OSTREL_BIN_DIR, storage);
  const std::string pidFile = dir.Join("ostrel.pid");
  auto pidInFile = [&](int notPid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (auto text = os::ReadFile(pidFile); text && !text->empty()) {
        const int pid = std::atoi(text->c_str());
        if (pid != notPid && pid > 0) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no new pid in " << pidFile;
    return -1;
  };

  // Servers of this test still running when it ends (it failed) are
  // stopped: they are known by their configuration file.
  struct Reaper {
    std::string config;
    std::vector<int> pids;
    ~Reaper() {
      for (int pid : pids) {
        auto cmdline = os::ReadFile(Sprintf("/proc/%d/cmdline", pid));
        if (Alive(pid) && cmdline && cmdline->find(config) != std::string::npos) ::kill(pid, SIGKILL);
      }
    }
  } reaper{config, {}};

  Wrapper first(dir, pidFile, {binary, "serve", config});
  const int server = first.Process();
  reaper.pids.push_back(server);
  EXPECT_TRUE(first.Logged("spawning a process"));
  EXPECT_EQ(first.WaitFor("finding process").value("pid_file", ""), pidFile);
  // The wrapper's records name it (the server's, in the same output, do not).
  for (const std::string msg : {"Wrapper started", "finding process", "spawning a process", "monitoring process"}) {
    EXPECT_EQ(first.WaitFor(msg).value("wrapper", 0), first.Pid()) << msg;
  }
  EXPECT_EQ(pidInFile(0), server);

  // HUP reaches the server, which hands over to a successor and exits; so
  // does the wrapper.
  first.Signal(SIGHUP);
  const int successor = pidInFile(server);
  reaper.pids.push_back(successor);
  EXPECT_EQ(first.ExitStatus(std::chrono::seconds(60)), 0);
  EXPECT_EQ(first.WaitFor("forwarding signal").value("signal", ""), "hangup");
  EXPECT_FALSE(Alive(server));
  ASSERT_TRUE(Alive(successor));

  Wrapper second(dir, pidFile, {binary, "serve", config});
  reaper.pids.push_back(second.Process());
  EXPECT_EQ(second.Process(), successor);
  EXPECT_TRUE(second.Logged("adopting a process"));
  EXPECT_FALSE(second.Logged("spawning a process"));

  second.Signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Alive(successor) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(Alive(successor));
  // Polling once a second, the wrapper follows within about a second (the
  // bound leaves room for a loaded machine).
  EXPECT_EQ(second.ExitStatus(std::chrono::seconds(5)), 0);
  EXPECT_EQ(second.WaitFor("forwarding signal").value("signal", ""), "terminated");
  // The successor's own log went to the first wrapper's output.
  bool shutdown = false;
  for (const Json& r : first.Records()) {
    shutdown = shutdown || (r.value("msg", "") == "Ostrel shutdown" && r.value("pid", 0) == successor);
  }
  EXPECT_TRUE(shutdown);
}

}  // namespace
}  // namespace ostrel
