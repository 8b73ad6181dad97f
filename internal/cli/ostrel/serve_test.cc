// The real `ostrel` executable, started on generated configurations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "grpc/health/v1/health.ostrel.h"
#include "grpc/reflection/v1alpha/reflection.ostrel.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/server_config.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/net.h"
#include "internal/testhelper/s3rver.h"
#include "internal/version/version.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

// POSIX leaves the declaration of environ to the program. The Ostrel constructor copies the test's
// own environment from it.
extern char** environ;

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A port nobody listens on right now.
int FreePort() {
  Result<std::string> address = testhelper::FreeLoopbackAddress();
  EXPECT_TRUE(address.has_value()) << address.error().Message();
  const std::string addr = address.value_or(":0");
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// What is left of a run after its end. The status stays -1 when there is no process state to take
// an exit code from.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// One run of the executable.
class Ostrel {
 public:
  // Starts the process at once: when the constructor returns, the child is running or a test
  // failure is recorded. The binary goes in front of the arguments as the program name, and the
  // child gets the whole environment of the test followed by extra_env.
  explicit Ostrel(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), OSTREL_BINARY);
    cmd_ = std::make_unique<exec::Cmd>(Context::Background(), std::move(args));
    for (char** e = environ; *e != nullptr; ++e) cmd_->Env.emplace_back(*e);
    for (std::string& e : extra_env) cmd_->Env.push_back(std::move(e));
    cmd_->Stdout = out_.get();
    cmd_->Stderr = &err_;
    Error err = cmd_->Start();
    EXPECT_FALSE(err) << err.Message();
  }

  // The JSON log records written to standard output.
  testhelper::LogCapture& logs() { return *out_; }
  int pid() const { return cmd_->Pid(); }
  void Signal(int sig) { EXPECT_FALSE(cmd_->Signal(sig)); }
  // Whether the process has exited within timeout (it is not reaped: Wait
  // also waits for a successor that holds its output).
  bool WaitForExit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      siginfo_t info{};
      // WNOHANG makes waitid return at once, and it returns 0 even when there is no exit to
      // report. The zeroed info tells the two cases apart, because si_pid is filled in only for a
      // child that has exited. WNOWAIT leaves that child unreaped, so Wait can still collect its
      // status.
      if (::waitid(P_PID, pid(), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits first and reads the two outputs afterwards, so that they hold what was written up to the
  // end. The error of the wait is dropped because callers judge the run by its exit code.
  Finished Wait() {
    (void)cmd_->Wait();
    Finished f;
    f.status = cmd_->State() ? cmd_->State()->ExitCode() : -1;
    f.out = out_->Text();
    f.err = err_.str();
    return f;
  }

 private:
  // cmd_ writes to out_ and err_ through plain pointers. Members are destroyed in reverse order,
  // so both must stay declared before it.
  std::shared_ptr<testhelper::LogCapture> out_ = testhelper::LogCapture::New();
  StringWriter err_;
  std::unique_ptr<exec::Cmd> cmd_;
};

Finished RunToEnd(std::vector<std::string> args) { return Ostrel(std::move(args)).Wait(); }

class ServeTest : public ::testing::Test {
 protected:
  // Gives each test its own directories, socket path and ports. Nothing is written to the
  // configuration yet, so a test can still replace a member before it calls WriteConfig, as
  // AListenerThatCannotOpenEndsTheRun does with tcp_.
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    runtime_ = dir_.Mkdir("run");
    socket_ = dir_.Join("ostrel.socket");
    tcp_ = "127.0.0.1:" + std::to_string(FreePort());
    metrics_ = "127.0.0.1:" + std::to_string(FreePort());
  }

  // In TOML a key belongs to the last table header above it. The listener settings belong to no
  // table and so go through topLevel, while extra lands at the tail and has to open with a table
  // header of its own.
  std::string WriteConfig(std::string_view extra = "") {
    return testhelper::WriteServerConfig(
        dir_, socket_, OSTREL_BIN_DIR, storage_,
        {.topLevel = Sprintf("listen_addr = \"%s\"\nprometheus_listen_addr = \"%s\"\ngraceful_restart_timeout = \"10s\"\n",
                             tcp_, metrics_),
         .runtimeDir = runtime_,
         .tail = std::string(extra)});
  }

  testhelper::TempDir dir_;
  std::string storage_, runtime_, socket_, tcp_, metrics_;
};

// Follows one process from start to exit: its log lines, then each listener by RPC, then the
// metrics page, then the shutdown. The blocks build on each other, since the metrics checked later
// count the connections and calls made earlier.
TEST_F(ServeTest, ServesUntilTerminated) {
  const std::string config =
      WriteConfig("\n[auth]\ntoken = \"secret\"\ntransitioning = true\n\n[wendex.http-settings]\nuser = \"u\"\n"
                  "\n[[concurrency]]\nrpc = \"/ostrel.RepositoryService/RepositoryInfo\"\nadaptive = true\n"
                  "initial_limit = 2\nmax_limit = 4\nmin_limit = 1\n"
                  "[concurrency.global]\nmax_concurrency = 8\n"
                  "[concurrency.unauthenticated]\nmax_concurrency = 2\n"
                  "[concurrency.unauthenticated.global]\nmax_concurrency = 4\n"
                  "\n[pack_objects_limiting]\nmax_concurrency = 3\nmax_queue_length = 10\nmax_queue_wait = \"10s\"\n"
                  "[pack_objects_limiting.unauthenticated]\nmax_concurrency = 1\nmax_queue_size = 5\n"
                  "max_queue_wait = \"10s\"\n"
                  "[pack_objects_limiting.unauthenticated.global]\nmax_concurrency = 2\nmax_queue_size = 5\n"
                  "max_queue_wait = \"10s\"\n"
                  "\n[pack_objects_cache]\nenabled = true\n[archive_cache]\nenabled = true\nmax_age = \"30s\"\n");
  Ostrel server({"serve", config});
  // The listeners are dialled only after this message. An empty result means that it did not come
  // within the 60 seconds, and the log so far is then printed.
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();

  EXPECT_EQ(server.logs()
                .WithMessage("Authentication is enabled but not enforced because transitioning=true. Ostrel will "
                             "accept unauthenticated requests.")
                .size(),
            1u);
  // The configuration passes the start-up check but not the stricter one
  // (the internal API's user has no password): a warning names the file.
  EXPECT_EQ(server.logs()
                .WithMessage(Sprintf("The current configurations will cause Ostrel to fail to start up in future "
                                     "versions. Please run 'ostrel configuration validate < %s' and fix the errors "
                                     "that are printed.",
                                     config))
                .size(),
            1u);
  ASSERT_EQ(server.logs().WithMessage("Starting Ostrel").size(), 1u);
  EXPECT_EQ(server.logs().WithMessage("Starting Ostrel")[0]["version"], version::GetVersionString());
  std::vector<std::pair<std::string, std::string>> listening;
  for (const auto& r : server.logs().WithMessage("listening at address")) listening.emplace_back(r["schema"], r["address"]);
  const std::string internal_socket =
      runtime_ + "/ostrel-" + std::to_string(server.pid()) + "/sock.d/intern";
  // Order counts in this comparison: the configured socket has to be logged first, the internal
  // one second and TCP last. The internal path contains the process ID, so it differs for each
  // run.
  EXPECT_EQ(listening, (std::vector<std::pair<std::string, std::string>>{
                           {"unix", socket_}, {"unix", internal_socket}, {"tcp", tcp_}}));

  for (const std::string& target : {"unix:" + socket_, "unix:" + internal_socket, tcp_}) {
    SCOPED_TRACE(target);
    // Each pass dials once and uses that connection for its three calls. Two unix targets and one
    // TCP target are what make the connection counters on the metrics page read 2 and 1, so
    // another dial in this test would change them.
    auto conn = rpc::ClientConn::Dial(target);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();

    auto health = grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {});
    ASSERT_TRUE(health.has_value()) << health.error().Message();
    EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);

    // The ref service is served: a request without a repository is refused.
    auto exists = RefServiceClient(*conn).RefExists(Context::Background(), RefExistsRequest());
    ASSERT_FALSE(exists.has_value());
    const status::Status st = status::Convert(exists.error());
    EXPECT_EQ(st.code(), codes::InvalidArgument) << st.message();

    // Every server carries the eighteen services, health and reflection.
    auto reflection = grpc::reflection::v1alpha::ServerReflectionClient(*conn).ServerReflectionInfo(Context::Background());
    ASSERT_TRUE(reflection.has_value());
    grpc::reflection::v1alpha::ServerReflectionRequest list;
    list.set_list_services("");
    ASSERT_FALSE(reflection->Send(list));
    auto services = reflection->Recv();
    ASSERT_TRUE(services.has_value()) << services.error().Message();
    EXPECT_EQ(services->list_services_response().service_size(), 20);
    EXPECT_FALSE(reflection->CloseSend());
  }

  // The storage has its metadata file; the metrics count the connections.
  EXPECT_TRUE(std::filesystem::exists(storage_ + "/.ostrel-metadata"));
  httplib::Client metrics("http://" + metrics_);
  auto scrape = metrics.Get("/metrics");
  ASSERT_TRUE(scrape) << httplib::to_string(scrape.error());
  EXPECT_THAT(scrape->body, HasSubstr("ostrel_connections_total{type=\"unix\"} 2"));
  EXPECT_THAT(scrape->body, HasSubstr("ostrel_connections_total{type=\"tcp\"} 1"));
  EXPECT_THAT(scrape->body, HasSubstr("git_version=\""));
  // Components that gather their own metrics are on the endpoint too: the
  // transaction manager, the cat-file cache, the limit handler, the adaptive
  // calculator, the pack-objects limiter's monitor, the migration metrics
  // and the hook manager.
  for (const char* sample : {
           "ostrel_hook_transaction_voting_delay_seconds_count 0",
           "ostrel_catfile_cache_members{type=\"object_reader\"} 0",
           "ostrel_concurrency_limiting_in_progress{authenticated=\"true\",grpc_method=\"RepositoryInfo\"",
           "ostrel_concurrency_limiting_current_limit{limit=\"perRPC/ostrel.RepositoryService/RepositoryInfo\"} 2",
           "ostrel_pack_objects_in_progress{auth=\"authenticated\"} 0",
           "ostrel_mvcc_migration_latency_seconds_count 0",
           "ostrel_hook_post_receive_pack_ref_updates_total{update_type=\"created\"} 0",
       }) {
    EXPECT_NE(scrape->body.find(sample), std::string::npos) << sample;
  }
  // Both stream caches are enabled, in their default directories.
  for (const std::string& sample : {
           // The configuration sets no max_age for the pack-objects cache, so its label shows the
           // default, 300. The archive cache is given "30s" and shows 30.
           Sprintf("ostrel_pack_objects_cache_enabled{dir=\"%s/+ostrel/PackObjectsCache\",max_age=\"300\"} 1",
                   storage_),
           Sprintf("ostrel_archive_cache_enabled{dir=\"%s/+ostrel/ArchiveCache\",max_age=\"30\"} 1", storage_),
       }) {
    EXPECT_NE(scrape->body.find(sample), std::string::npos) << sample;
  }
  // Every limiter is configured, and every metric is one family under one
  // name, as strict scrapers require.
  for (const char* sample : {
           "ostrel_pack_objects_queued{auth=\"authenticated\"} 0",
           "ostrel_pack_objects_queued{auth=\"unauthenticated\"} 0",
           "ostrel_pack_objects_queued{auth=\"unauthenticated-global\"} 0",
       }) {
    EXPECT_NE(scrape->body.find(sample), std::string::npos) << sample;
  }
  std::map<std::string, int> types;
  std::istringstream page(scrape->body);
  for (std::string line; std::getline(page, line);) {
    // Cuts the metric name out of the line. "# TYPE " takes indices 0 to 6, so the name starts at
    // 7 and runs to the next space: in "# TYPE go_threads gauge" that space is at 17, and 17 - 7 =
    // 10 characters give "go_threads". A family that appears twice ends with a count of 2 and
    // fails below.
    if (line.starts_with("# TYPE ")) ++types[line.substr(7, line.find(' ', 7) - 7)];
  }
  EXPECT_GT(types.size(), 10u);
  for (const auto& [name, count] : types) EXPECT_EQ(count, 1) << name;
  // The RPC metrics, with the handling-time histogram the default buckets switch on.
  EXPECT_THAT(scrape->body, HasSubstr("grpc_code=\"InvalidArgument\""));
  EXPECT_THAT(scrape->body, HasSubstr("grpc_server_handling_seconds_bucket{"));

  server.Signal(SIGTERM);
  Finished f = server.Wait();
  EXPECT_EQ(f.status, 0) << f.err;
  // Read after Wait, when the process can add nothing more, so the last record really is the last
  // line of its life.
  auto end = server.logs().Records();
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back()["msg"], "Ostrel shutdown");
  // at(0) throws when the message is missing, which the test framework reports as a failure of
  // this test; [0] on an empty vector would be undefined behaviour.
  EXPECT_EQ(server.logs().WithMessage("Wait has returned with error").at(0)["error_message"], "");
  // What the process set up is gone with it.
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/ostrel-" + std::to_string(server.pid())));
}

// Runs cmd to its end; its failure.
Error RunCmd(exec::Cmd& cmd) {
  // A command that did not start has nothing to wait for, so its error is returned right away.
  if (Error err = cmd.Start()) return err;
  return cmd.Wait();
}

// `hooks set` installs the archive it reads in a repository of a running
// server, through the configured socket and token.
TEST_F(ServeTest, HooksSetInstallsHooksThroughARunningServer) {
  const std::string config = WriteConfig("\n[auth]\ntoken = \"secret\"\n");
  // The repository is created directly in the storage directory, which is why the command further
  // down can name it by its relative path, "r.git".
  exec::Cmd init(Context::Background(), {testhelper::GitPath(), "init", "-q", "--bare", storage_ + "/r.git"});
  ASSERT_FALSE(RunCmd(init));
  dir_.Write("src/custom_hooks/pre-receive", "#!/bin/sh\nexit 0\n", 0755);
  // With -C the names in the archive are relative to src, so the hook is stored as
  // custom_hooks/pre-receive. That is also where it is looked for inside the repository
  // afterwards.
  exec::Cmd tar(Context::Background(), {"tar", "-C", dir_.Join("src"), "-cf", dir_.Join("hooks.tar"), "custom_hooks"});
  ASSERT_FALSE(RunCmd(tar));

  Ostrel server({"serve", config});
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();
  auto archive = os::Open(dir_.Join("hooks.tar"));
  ASSERT_TRUE(archive.has_value());
  StringWriter out, err;
  exec::Cmd set(Context::Background(), {OSTREL_BINARY, "hooks", "set", "--repository", "r.git", "-c", config});
  // The command reads the archive through a plain pointer, so archive must stay open until RunCmd
  // has returned.
  set.Stdin = archive->get();
  set.Stdout = &out;
  set.Stderr = &err;
  EXPECT_FALSE(RunCmd(set)) << err.str();
  EXPECT_EQ(testhelper::ReadFile(storage_ + "/r.git/custom_hooks/pre-receive"), "#!/bin/sh\nexit 0\n");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
}

// The licence database loads beside start-up and says so; FindLicense then
// answers from it through the server's socket, for both object formats.
TEST_F(ServeTest, FindLicenseWithThePreloadedDatabase) {
  const std::string config = WriteConfig();
  const std::string mit =
      "MIT License\n\nCopyright (c) 2026 Someone\n\nPermission is hereby granted, free of charge, to any person "
      "obtaining a copy\nof this software and associated documentation files (the \"Software\"), to deal\nin the "
      "Software without restriction, including without limitation the rights\nto use, copy, modify, merge, publish, "
      "distribute, sublicense, and/or sell\ncopies of the Software, and to permit persons to whom the Software is\n"
      "furnished to do so, subject to the following conditions:\n\nThe above copyright notice and this permission "
      "notice shall be included in all\ncopies or substantial portions of the Software.\n\nTHE SOFTWARE IS PROVIDED "
      "\"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\nIMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF "
      "MERCHANTABILITY,\nFITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\nAUTHORS OR "
      "COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\nLIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT "
      "OR OTHERWISE, ARISING FROM,\nOUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
      "SOFTWARE.\n";
  for (const std::string format : {"sha1", "sha256"}) {
    const std::string repo = storage_ + "/" + format + ".git";
    exec::Cmd init(Context::Background(), {testhelper::GitPath(), "init", "-q", "--bare", "--initial-branch=main",
                                           "--object-format=" + format, repo});
    ASSERT_FALSE(RunCmd(init));
    // fast-import reads exactly as many bytes as each data line announces, so the blob's count
    // must be mit.size(). The commit message works the same way: "data 4" covers "one" and its
    // newline. The M line then puts the blob marked :1 at the root of the tree as LICENSE.
    ASSERT_FALSE(testhelper::FastImport(repo, Sprintf("blob\nmark :1\ndata %d\n%s\ncommit refs/heads/main\n"
                                                      "committer A <a@example.com> 0 +0000\ndata 4\none\n"
                                                      "M 100644 :1 LICENSE\n\n",
                                                      mit.size(), mit)));
  }

  Ostrel server({"serve", config});
  // The preload runs on a thread of its own, so its record may come before or after "Started
  // Ostrel". The test waits for both and asserts no order between them.
  ASSERT_FALSE(server.logs().WaitFor("License database preloaded", std::chrono::seconds(120)).empty())
      << server.logs().Text();
  const auto preloaded = server.logs().WithMessage("License database preloaded");
  ASSERT_EQ(preloaded.size(), 1u);
  // The duration must reach the log as a JSON number and not as a string. Its value depends on the
  // machine and is left unchecked.
  EXPECT_TRUE(preloaded[0]["duration_ms"].is_number_integer()) << preloaded[0].dump();
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();

  auto conn = rpc::ClientConn::Dial("unix:" + socket_);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  for (const std::string format : {"sha1", "sha256"}) {
    FindLicenseRequest request;
    // The storage is addressed by its configured name and the repository by its path below that
    // storage; the client never sends a file system path.
    request.mutable_repository()->set_storage_name("default");
    request.mutable_repository()->set_relative_path(format + ".git");
    auto got = RepositoryServiceClient(*conn).FindLicense(Context::Background(), request);
    ASSERT_TRUE(got.has_value()) << format << ": " << got.error().Message();
    EXPECT_EQ(got->license_short_name(), "mit") << format;
    EXPECT_EQ(got->license_name(), "MIT License") << format;
    EXPECT_EQ(got->license_url(), "https://opensource.org/licenses/MIT") << format;
    EXPECT_EQ(got->license_path(), "LICENSE") << format;
  }

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
}

// The process ID in the pid file, or 0.
int PidInFile(const std::string& path) {
  // A missing or empty file gives 0, which is no server's process ID, so a test can start waiting
  // for a known ID before the file exists. std::stoi stops at the first character that is not a
  // digit, so a trailing newline does no harm, but content without a leading number makes it
  // throw.
  auto content = os::ReadFile(path);
  return content && !content->empty() ? std::stoi(*content) : 0;
}

// Polls every 10 ms for up to 60 seconds, on the caller's thread. The condition is tested before
// the clock, so one that already holds returns true without a sleep.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Keeps the records of one process. A server and its successors write to the same captured output,
// so a message can be credited to one of them only by its pid field. A record without that field
// counts as pid 0 and is left out; each record must be a JSON object, or value throws.
std::vector<nlohmann::json> Of(const std::vector<nlohmann::json>& records, int pid) {
  std::vector<nlohmann::json> mine;
  for (const auto& r : records) {
    if (r.value("pid", 0) == pid) mine.push_back(r);
  }
  return mine;
}

// Keeps clients calling through two upgrades, the first made to fail by a broken configuration and
// the second meant to work. The pid file tells which process is in charge, the log tells what each
// one did, and a single failed call fails the test.
TEST_F(ServeTest, HUPHandsTheListenersToASuccessorWhileClientsCall) {
  const std::string config = WriteConfig();
  const std::string pid_file = dir_.Join("ostrel.pid");
  Ostrel server({"serve", config}, {"OSTREL_UPGRADES_ENABLED=true", "OSTREL_PID_FILE=" + pid_file});
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) == server.pid(); })) << server.logs().Text();
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty());

  // Callers on the socket and on TCP, a new connection for each call.
  std::atomic<bool> stop{false};
  // Only successful calls are counted, so a growing number means that clients are being served and
  // not merely that they are trying.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (const std::string& target : {"unix:" + socket_, tcp_}) {
    // The target is captured by value because the loop variable is gone before the thread ends.
    // The rest is shared by reference and has to outlive the threads, which the Join guard below
    // takes care of.
    callers.emplace_back([&, target] {
      while (!stop) {
        auto conn = rpc::ClientConn::Dial(target);
        Error err = conn ? Error() : conn.error();
        if (conn) {
          auto health = grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {});
          if (!health) err = health.error();
        }
        // Taken only after the network work, so a slow call on one target does not hold up the
        // other thread.
        std::lock_guard lock(mu);
        if (err) {
          failures.push_back(target + ": " + err.Message());
        } else {
          ++calls;
        }
      }
    });
  }
  // A failed ASSERT returns from the middle of the test, and destroying a std::thread that is
  // still joinable ends the whole program. This guard is declared after the threads and the state
  // they use, so it stops and joins them before those are destroyed.
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, callers};
  // Needs more than 10 further successes, counted from the moment it is called: with 200 calls at
  // entry it returns true at 211. Both targets add to the same count.
  auto calls_go_on = [&] {
    const int before = calls;
    return WaitUntil([&] { return calls > before + 10; });
  };
  ASSERT_TRUE(calls_go_on());

  // A successor that cannot start (its configuration is broken meanwhile)
  // leaves this process serving.
  const std::string good = *os::ReadFile(config);
  // Overwrites the file the server was started with. The running process has already read it; the
  // successor reads it afresh and fails.
  dir_.Write("config.toml", "socket_path = \n");
  server.Signal(SIGHUP);
  ASSERT_FALSE(server.logs().WaitFor("Upgrade failed", std::chrono::seconds(60)).empty());
  // Status 1 is also what a run started by hand on a broken configuration ends with, as
  // ConfigurationFailuresComeBeforeAnyLogLine checks.
  EXPECT_THAT(server.logs().WithMessage("Upgrade failed")[0]["error"].get<std::string>(),
              ::testing::MatchesRegex("child pid=[0-9]+ exited: exit status 1"));
  EXPECT_EQ(PidInFile(pid_file), server.pid());
  ASSERT_TRUE(calls_go_on());

  // A later HUP tries again.
  dir_.Write("config.toml", good);
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) != server.pid(); })) << server.logs().Text();
  const int successor = PidInFile(pid_file);
  // The successor is no child of this test, so no Ostrel object looks after it when an assertion
  // ends the test early. Signal 0 sends nothing and only asks whether the process exists, so after
  // a normal end there is nothing to kill.
  struct Kill {
    int pid;
    ~Kill() {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } kill_left_over{successor};
  // Wait would block at this point, because the successor still holds the output. It can be called
  // only after the successor has been told to stop, further down.
  ASSERT_TRUE(server.WaitForExit(std::chrono::seconds(60))) << server.logs().Text();
  ASSERT_TRUE(calls_go_on());
  stop = true;
  {
    // The callers have been told to stop but are joined only at the end of the test, so one may
    // still be finishing a call and adding to failures.
    std::lock_guard lock(mu);
    EXPECT_THAT(failures, ::testing::IsEmpty());
  }

  const auto records = server.logs().Records();
  // Two HUPs were sent, but the first successor could not start, so exactly one success is logged.
  EXPECT_EQ(Of(server.logs().WithMessage("Upgrade succeeded"), server.pid()).size(), 1u);
  EXPECT_EQ(Of(server.logs().WithMessage("[graceful upgrade] stopped old Ostrel"), server.pid()).size(), 1u);
  EXPECT_EQ(Of(server.logs().WithMessage("Ostrel shutdown"), server.pid()).size(), 1u);
  EXPECT_EQ(Of(server.logs().WithMessage("Started Ostrel"), successor).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/ostrel-" + std::to_string(server.pid())));
  // The successor serves the same addresses, metrics included, and has an
  // internal socket of its own.
  for (const std::string& target : {"unix:" + socket_, "unix:" + runtime_ + "/ostrel-" + std::to_string(successor) +
                                                           "/sock.d/intern"}) {
    auto conn = rpc::ClientConn::Dial(target);
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {}).has_value()) << target;
  }
  httplib::Client metrics("http://" + metrics_);
  auto scrape = metrics.Get("/metrics");
  ASSERT_TRUE(scrape) << httplib::to_string(scrape.error());
  EXPECT_THAT(scrape->body, HasSubstr("ostrel_connections_total{type=\"tcp\"}"));

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  // The output closes only when the successor has ended too, so after this the successor's last
  // lines are in the log and its files can be checked.
  server.Wait();
  EXPECT_EQ(Of(server.logs().WithMessage("Ostrel shutdown"), successor).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/ostrel-" + std::to_string(successor)));
  // The first process had to leave the shared socket path in place when it exited, since clients
  // went on dialling it. It goes with the successor, the last process to serve on it.
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A standard gRPC client in a process of its own (Python's grpcio, see
// testdata/health_caller.py): one channel, unary health calls 5 ms apart.
class HealthCaller {
 public:
  explicit HealthCaller(const std::string& target)
      : cmd_(Context::Background(), {"/usr/bin/python3", HEALTH_CALLER, target}) {
    // The pipe has to be made before Start, so that the child is born with its end of it as
    // standard input.
    auto in = cmd_.StdinPipe();
    EXPECT_TRUE(in.has_value());
    if (in) stdin_ = *in;
    cmd_.Stdout = out_.get();
    cmd_.Stderr = &err_;
    Error err = cmd_.Start();
    EXPECT_FALSE(err) << err.Message();
  }
  // Stop waits for the child before the members are destroyed. That matters because the child's
  // output is written to out_ and err_ through plain pointers.
  ~HealthCaller() { Stop(); }

  // The calls answered OK so far.
  int Succeeded() const { return static_cast<int>(Lines("OK").size()); }
  // The calls that failed, with their codes.
  std::vector<std::string> Failures() const { return Lines("FAIL"); }
  // Ends the calls and the client.
  void Stop() {
    // The test calls Stop itself to settle the results, and the destructor calls it again; the
    // second call must neither close the pipe nor wait once more.
    if (stopped_) return;
    stopped_ = true;
    if (stdin_) {
      // End of input is the only sign the client gets that it should finish. One DONE line and a
      // clean exit then show that it ended by itself and did not break off midway.
      EXPECT_FALSE(stdin_->Close());
    }
    Error err = cmd_.Wait();
    EXPECT_FALSE(err) << err.Message() << "\n" << err_.str();
    EXPECT_EQ(Lines("DONE").size(), 1u) << out_->Text() << err_.str();
  }

 private:
  // Reads the whole captured output again on each call, so the result is a snapshot that can only
  // grow while the client runs.
  std::vector<std::string> Lines(std::string_view prefix) const {
    std::vector<std::string> lines;
    std::istringstream text(out_->Text());
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }

  exec::Cmd cmd_;
  std::shared_ptr<PipeWriter> stdin_;
  std::shared_ptr<testhelper::LogCapture> out_ = testhelper::LogCapture::New();
  StringWriter err_;
  bool stopped_ = false;
};

// Runs twenty upgrades in a row under two clients that each hold on to one channel. The callers in
// the test above dial anew for each call and mostly meet the listeners; here the connection itself
// has to move from one process to the next without a lost call.
TEST_F(ServeTest, UpgradesLoseNoCallOfAClientThatKeepsItsConnection) {
  const std::string config = WriteConfig();
  const std::string pid_file = dir_.Join("ostrel.pid");
  Ostrel server({"serve", config}, {"OSTREL_UPGRADES_ENABLED=true", "OSTREL_PID_FILE=" + pid_file});
  ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) == server.pid(); })) << server.logs().Text();
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty());
  int serving = server.pid();
  struct Kill {
    // A reference, not a copy: serving changes with each upgrade, and the guard has to reach the
    // process that is serving when the test ends.
    int& pid;
    ~Kill() {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  } kill_left_over{serving};

  // Each client keeps one connection to the process serving it until that
  // process tells it to go.
  HealthCaller on_socket("unix:" + socket_), on_tcp(tcp_);
  auto calls_go_on = [&] {
    const int socket_before = on_socket.Succeeded(), tcp_before = on_tcp.Succeeded();
    // Both clients must move on, each by more than 5 calls from its own starting point: one that
    // stood at 40 has to reach 46. Progress on the socket cannot hide a stall on TCP.
    return WaitUntil([&] { return on_socket.Succeeded() > socket_before + 5 && on_tcp.Succeeded() > tcp_before + 5; });
  };
  ASSERT_TRUE(calls_go_on());
  for (int upgrade = 0; upgrade < 20; ++upgrade) {
    SCOPED_TRACE(upgrade);
    const int old = serving;
    ASSERT_EQ(::kill(old, SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return PidInFile(pid_file) != old; })) << server.logs().Text();
    serving = PidInFile(pid_file);
    // The first process is this test's child; its successors are not.
    if (old == server.pid()) {
      ASSERT_TRUE(server.WaitForExit(std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return ::kill(old, 0) != 0; }));
    }
    // The next HUP is sent only after both clients have been answered again, so each pass tests an
    // upgrade under working traffic.
    ASSERT_TRUE(calls_go_on());
  }
  // The clients stop before the last server gets its SIGTERM, since calls made during that
  // shutdown could fail for a good reason. Their failures are read only once no more can be added.
  on_socket.Stop();
  on_tcp.Stop();
  EXPECT_THAT(on_socket.Failures(), ::testing::IsEmpty());
  EXPECT_THAT(on_tcp.Failures(), ::testing::IsEmpty());
  // Not filtered by process: each of the 20 upgrades retires a different process, and all of them
  // write to this one output.
  EXPECT_EQ(server.logs().WithMessage("[graceful upgrade] stopped old Ostrel").size(), 20u);

  ASSERT_EQ(::kill(serving, SIGTERM), 0);
  server.Wait();
  EXPECT_EQ(Of(server.logs().WithMessage("Ostrel shutdown"), serving).size(), 1u);
}

// Every setting is acted on: none is named in a warning at start-up, and
// the bundle-URI bucket's URL is logged without its credentials.
TEST_F(ServeTest, StartUpWarnsOfNoSettingAndHidesBucketCredentials) {
  struct Case {
    std::string name;
    std::string config;
    bool bundleURI;
  };
  for (const Case& c : std::vector<Case>{
           {"set",
            "\n[backup]\nbucket_url = \"s3://backups/ostrel\"\n\n[bundle_uri]\nbucket_url = \"s3://key:secret@bundles?region=eu-west-1\"\n"
            "\n[daily_maintenance]\nstart_hour = 3\nduration = \"30m\"\nstorages = [\"default\"]\n",
            true},
           {"unset", "\n[daily_maintenance]\ndisabled = true\n", false},
       }) {
    SCOPED_TRACE(c.name);
    // Both cases use the same socket, ports and configuration file, so the first server has to be
    // gone before the second starts; the Wait below sees to that.
    Ostrel server({"serve", WriteConfig(c.config)});
    ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait().status, 0);
    for (const auto& r : server.logs().Records()) {
      // value throws on JSON that is not an object, so the type is checked first.
      if (r.is_object() && r.value("level", "") == "warning") {
        EXPECT_FALSE(r.contains("setting")) << r.dump();
        EXPECT_THAT(r.value("msg", ""), Not(HasSubstr("not acted on"))) << r.dump();
      }
    }
    // The part before the @, "key:secret", must come out as [FILTERED] with the rest of the URL
    // unchanged. The second case configures no bucket and must not log the line at all.
    EXPECT_EQ(server.logs().WithMessage("bundle-uri bucket configured: s3://[FILTERED]@bundles?region=eu-west-1").size(),
              c.bundleURI ? 1u : 0u);
    // Searches the raw output, so it covers the fields of each record as well as the messages.
    EXPECT_EQ(server.logs().Text().find("secret"), std::string::npos);
  }
}

// The daily window opens within a minute of the start: the repositories of
// the storage, grown into several packs and left with stale files, are
// optimised and the metrics say so.
TEST_F(ServeTest, DailyMaintenanceOptimisesTheStoragesRepositories) {
  const std::string git = testhelper::GitBuildDir("prev") + "/bin/git";
  auto run = [&](std::vector<std::string> args) {
    // Automatic gc and maintenance are switched off for these commands, or git itself might tidy
    // up the packs that the server is meant to find. A command that fails is recorded as a test
    // failure, so callers need no check of their own.
    args.insert(args.begin(), {git, "-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com", "-c",
                               "init.defaultBranch=main", "-c", "gc.auto=0", "-c", "maintenance.auto=false"});
    Result<std::string> out = testhelper::Run(args);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : std::string();
  };
  const auto aged = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  const std::vector<std::pair<std::string, std::vector<std::string>>> repos = {
      {"sha1-files.git", {"--object-format=sha1", "--ref-format=files"}},
      {"sha256-reftable.git", {"--object-format=sha256", "--ref-format=reftable"}},
  };
  for (const auto& [name, format] : repos) {
    const std::string path = storage_ + "/" + name;
    std::vector<std::string> init = {"init", "--bare", "-q"};
    init.insert(init.end(), format.begin(), format.end());
    init.push_back(path);
    run(init);
    const std::string work = dir_.Mkdir("work-" + name);
    init = {"init", "-q"};
    init.insert(init.end(), format.begin(), format.end());
    init.push_back(work);
    run(init);
    for (int i = 0; i < 4; i++) {
      dir_.Write("work-" + name + "/file", "content " + std::to_string(i) + "\n");
      run({"-C", work, "add", "file"});
      run({"-C", work, "commit", "-q", "-m", "commit " + std::to_string(i)});
      run({"-C", work, "push", "-q", "--no-verify", path, "HEAD:refs/heads/main"});
      // Packs the objects that are not in a pack yet, so four passes leave four packs. Without -d
      // the loose copies stay as well; that gives the server two things to clean up, and both
      // "packs: 1" and "count: 0" below depend on it.
      run({"-C", path, "repack", "-q"});
    }
    dir_.Write("storage/" + name + "/objects/tmp_objdir_old", "x");
    std::filesystem::last_write_time(path + "/objects/tmp_objdir_old", aged);
    dir_.Write("storage/" + name + "/config.lock", "");
    std::filesystem::last_write_time(path + "/config.lock", aged);
    // A push that died long ago left its pack's lock.
    for (const auto& e : std::filesystem::directory_iterator(path + "/objects/pack")) {
      if (e.path().extension() != ".pack") continue;
      std::filesystem::path keep = e.path();
      keep.replace_extension(".keep");
      // Write takes a path relative to the test directory, while the iterator yields paths under
      // storage_, hence the conversion. A pack named pack-1.pack gets pack-1.keep beside it.
      dir_.Write(std::filesystem::relative(keep, dir_.path()).string(), "receive-pack 4242 on host\n");
      std::filesystem::last_write_time(keep, aged);
      // One lock per repository is enough, and the expected count of 2 relies on it. Leaving here
      // also ends the walk over a directory that has just gained a file.
      break;
    }
  }
  // An empty loose reference, long abandoned.
  dir_.Write("storage/sha1-files.git/refs/heads/empty", "");
  std::filesystem::last_write_time(storage_ + "/sha1-files.git/refs/heads/empty", aged);

  // The next whole minute of local time, far enough ahead to come after
  // the start.
  std::time_t start = std::time(nullptr) + 60;
  std::tm when{};
  localtime_r(&start, &when);
  // Only the hour and minute reach the configuration, so the seconds of start are lost. At
  // 10:00:30, start is 10:01:30 and the window opens at 10:01, 30 seconds ahead. At 10:00:50 it
  // would open after only 10 seconds; 50 is above 45, so a minute is added and it opens at 10:02.
  // The server thus has at least 15 seconds to start.
  if (when.tm_sec > 45) {
    start += 60;
    localtime_r(&start, &when);
  }
  Ostrel server({"serve", WriteConfig(Sprintf("\n[daily_maintenance]\nstart_hour = %d\nstart_minute = %d\n"
                                              "duration = \"10m\"\nstorages = [\"default\"]\n",
                                              when.tm_hour, when.tm_min))});
  ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();
  // The limit has to cover the wait for the window, which can be over a minute, as well as the
  // work on both repositories.
  ASSERT_FALSE(server.logs().WaitFor("maintenance: daily completed", std::chrono::seconds(240)).empty())
      << server.logs().Text();
  EXPECT_EQ(server.logs().WithMessage("maintenance: repo optimization succeeded").size(), 2u) << server.logs().Text();

  for (const auto& [name, format] : repos) {
    SCOPED_TRACE(name);
    const std::string path = storage_ + "/" + name;
    const std::string counts = run({"-C", path, "count-objects", "-v"});
    EXPECT_THAT(counts, HasSubstr("packs: 1\n"));
    EXPECT_THAT(counts, HasSubstr("count: 0\n"));
    // The output is not needed: run records a failure when the command exits with an error, and
    // that is the whole check.
    run({"-C", path, "fsck", "--strict"});
    run({"-C", path, "commit-graph", "verify"});
    for (const auto& e : std::filesystem::directory_iterator(path + "/objects/pack")) {
      if (e.path().extension() == ".idx") run({"-C", path, "verify-pack", e.path().string()});
    }
    EXPECT_FALSE(std::filesystem::exists(path + "/objects/tmp_objdir_old"));
    EXPECT_FALSE(std::filesystem::exists(path + "/config.lock"));
    for (const auto& e : std::filesystem::directory_iterator(path + "/objects/pack")) {
      EXPECT_NE(e.path().extension(), ".keep") << e.path();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(storage_ + "/sha1-files.git/refs/heads/empty"));

  httplib::Client metrics(metrics_);
  auto res = metrics.Get("/metrics");
  ASSERT_TRUE(res);
  // The counts follow from the files planted above. Each of the two repositories got one stale
  // temporary object entry, one config.lock and one .keep file, which gives 2 for each kind; the
  // empty reference went into the files repository only, which gives 1.
  for (const std::string want : {
           R"(ostrel_housekeeping_tasks_total{housekeeping_task="total",status="success"} 2)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="objects"} 2)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="locks"} 2)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="packfilelocks"} 2)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="refs"} 1)",
           R"(ostrel_housekeeping_data_structure_count_count{data_structure="packfiles"} 2)",
       }) {
    EXPECT_THAT(res->body, HasSubstr(want));
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
}

// The backup sink is opened at start-up and the backup RPCs are served
// (a request without a backup ID reaches their checks). A location no sink
// can open ends the run.
TEST_F(ServeTest, BackupSinkAtStartUp) {
  if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("backups");
  ASSERT_TRUE(emulator) << emulator.error().Message();
  {
    // The inner scope ends this server before the next one starts on the same socket and ports.
    Ostrel server({"serve", WriteConfig(Sprintf("\n[backup]\nbucket_url = \"%s\"\nbuffer_size = 5242880\n",
                                                (*emulator)->URL()))});
    ASSERT_FALSE(server.logs().WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << server.logs().Text();
    auto conn = rpc::ClientConn::Dial("unix:" + socket_);
    ASSERT_TRUE(conn) << conn.error().Message();
    RepositoryServiceClient client(*conn);
    auto backup = client.BackupRepository(Context::Background(), BackupRepositoryRequest());
    ASSERT_FALSE(backup);
    EXPECT_EQ(status::Convert(backup.error()).code(), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(backup.error()).message(), "empty BackupId");
    auto restore = client.RestoreRepository(Context::Background(), RestoreRepositoryRequest());
    ASSERT_FALSE(restore);
    EXPECT_EQ(status::Convert(restore.error()).code(), codes::InvalidArgument);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait().status, 0);
  }
  Ostrel server({"serve", WriteConfig("\n[backup]\nbucket_url = \"ftp://x\"\n")});
  // No signal is sent: the process has to give up by itself, or this would not return.
  Finished f = server.Wait();
  EXPECT_EQ(f.status, 1);
  // Unlike a file that cannot be loaded, this failure comes from run, after the logger was set up,
  // so it is found in the log.
  auto unclean = server.logs().WithMessage("unclean Ostrel shutdown");
  ASSERT_EQ(unclean.size(), 1u) << f.out;
  EXPECT_EQ(unclean[0]["error"].get<std::string>(), "resolve backup sink: unsupported sink URI scheme: \"ftp\"");
}

TEST_F(ServeTest, AListenerThatCannotOpenEndsTheRun) {
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  // taken keeps this port bound until the end of the test. The address has to be replaced before
  // WriteConfig copies it into the file.
  tcp_ = (*taken)->Addr();
  Ostrel server({"serve", WriteConfig()});
  Finished f = server.Wait();
  EXPECT_EQ(f.status, 1);
  // With a logger at hand the error goes to the log, and standard error stays empty.
  EXPECT_EQ(f.err, "");
  auto unclean = server.logs().WithMessage("unclean Ostrel shutdown");
  ASSERT_EQ(unclean.size(), 1u) << f.out;
  EXPECT_THAT(unclean[0]["error"].get<std::string>(), StartsWith("unable to start the bootstrap: "));
  // serveAction writes this line only after run has returned without an error.
  EXPECT_TRUE(server.logs().WithMessage("Ostrel shutdown").empty());
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/ostrel-" + std::to_string(server.pid())));
}

TEST_F(ServeTest, ConfigurationFailuresComeBeforeAnyLogLine) {
  const std::string missing = dir_.Join("missing.toml");
  const std::string invalid = dir_.Write("invalid.toml", "socket_path = \"/x\"\n");
  const std::string broken = dir_.Write("broken.toml", "socket_path = \n");
  struct Case {
    std::string path;
    std::string err_prefix;
  };
  // Each file fails at a different step of loadConfig: the missing one when it is opened, the
  // invalid one in Validate and the broken one in the parser. Only the second therefore carries
  // "invalid config: ". The prefixes stop where the text of the system or the parser begins.
  for (const Case& c : std::vector<Case>{
           {missing, Sprintf("failed to configure Ostrel: load config: config_path %q: open %s: ", missing, missing)},
           {invalid, Sprintf("failed to configure Ostrel: load config: config_path %q: invalid config: ", invalid)},
           {broken, Sprintf("failed to configure Ostrel: load config: config_path %q: ", broken)},
       }) {
    SCOPED_TRACE(c.path);
    // The root command takes the path just as serve does.
    for (std::vector<std::string> args : {std::vector<std::string>{"serve", c.path}, std::vector<std::string>{c.path}}) {
      Finished f = RunToEnd(args);
      EXPECT_EQ(f.status, 1);
      // The logger is built only after the configuration has loaded, so nothing can have reached
      // standard output.
      EXPECT_EQ(f.out, "");
      EXPECT_THAT(f.err, StartsWith(c.err_prefix));
    }
  }
}

TEST_F(ServeTest, ArgumentsAndVersion) {
  // No argument, a missing path, two paths and an empty path all end in the help text with status
  // 2, on standard output and with nothing on standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"serve"},
                                        std::vector<std::string>{"serve", "a", "b"},
                                        std::vector<std::string>{"serve", ""}}) {
    Finished f = RunToEnd(args);
    EXPECT_EQ(f.status, 2);
    EXPECT_THAT(f.out, StartsWith("NAME:\n   ostrel"));
    EXPECT_EQ(f.err, "");
  }
  Finished version = RunToEnd({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version::GetVersionDetails("Ostrel") + "\n");
}

}  // namespace
}  // namespace ostrel::cli
