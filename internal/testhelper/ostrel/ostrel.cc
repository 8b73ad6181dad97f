/*
 * Writes a configuration into a temporary directory, runs the server on it as a child process and
 * polls its health service until it answers. The constructor goes through Configure and Start, and
 * on a taken port through End and round again; Restart reuses the configuration already written.
 * cmd_ is non-null while there is a child to wait for, and stopped_ tells whether it is suspended.
 * The child's output gathers in two locked buffers, read by the log accessors and by the check for
 * a taken port.
 */
#include "internal/testhelper/ostrel/ostrel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "grpc/health/v1/health.ostrel.h"
#include "auth/auth.h"
#include "internal/base/format.h"
#include "internal/testhelper/net.h"
#include <httplib.h>

extern char** environ;

namespace ostrel::testhelper {

Error OstrelProcess::LockedWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return Error();
}

// Returns a copy made under the lock, so a caller can search it while the process writes on.
std::string OstrelProcess::LockedWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void OstrelProcess::LockedWriter::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}


OstrelProcess::OstrelProcess(OstrelOptions opts) : opts_(std::move(opts)) {
  storage_ = dir_.Mkdir("storage");
  runtime_ = dir_.Mkdir("run");
  socket_ = dir_.Join("ostrel.socket");
  // A port that was free when picked may be taken by the time the server
  // binds it (by a server of a test running beside this one): the server
  // then exits, and starts again on other ports.
  for (int attempt = 1;; ++attempt) {
    if (!Configure()) return;
    // A failed start ends the loop too: the test failure is recorded by then, and conn() stays
    // null.
    if (Start() != StartResult::kPortTaken) return;
    End(SIGKILL);
    if (attempt == 5) {
      ADD_FAILURE() << "ostrel found its ports taken five times: " << log();
      return;
    }
    // Start looks for the bind error in the whole log, so a message left from this attempt would
    // make the next one look like a taken port as well.
    out_.Clear();
    err_.Clear();
  }
}

bool OstrelProcess::Configure() {
  const std::string wendex =
      opts_.wendex_url.empty() ? "http+unix://" + dir_.Join("wendex.socket") : opts_.wendex_url;
  auto metrics = FreeLoopbackAddress();
  if (!metrics) {
    ADD_FAILURE() << metrics.error().Message();
    return false;
  }
  metrics_ = *metrics;
  std::string listeners;
  if (opts_.tcp) {
    auto tcp = FreeLoopbackAddress();
    if (!tcp) {
      ADD_FAILURE() << tcp.error().Message();
      return false;
    }
    tcp_ = *tcp;
    listeners = Sprintf("listen_addr = \"%s\"\n", tcp_);
  }
  std::string auth;
  if (!opts_.token.empty()) auth = Sprintf("\n[auth]\ntoken = \"%s\"\n", opts_.token);
  // In TOML a key belongs to the table above it. The listener line therefore comes before the
  // first table, and extra_config, which is last, has to open a table of its own unless its keys
  // are meant for [logging], or for [auth] when a token is set.
  config_ = dir_.Write("config.toml", Sprintf(R"(socket_path = "%s"
%sprometheus_listen_addr = "%s"
bin_dir = "%s"
runtime_dir = "%s"

[[storage]]
name = "%s"
path = "%s"

[wendex]
url = "%s"
secret = "test"

[logging]
format = "json"
level = "%s"
%s%s
)",
                                               socket_, listeners, metrics_, opts_.bin_dir, runtime_,
                                               opts_.storage_name, storage_, wendex, opts_.log_level, auth,
                                               opts_.extra_config));
  return true;
}

OstrelProcess::StartResult OstrelProcess::Start() {
  cmd_ = std::make_unique<exec::Cmd>(Context::Background(),
                                     std::vector<std::string>{opts_.binary, "serve", config_});
  // Compares names only: for "PATH=/bin" it looks for an entry named "PATH", so that an entry of
  // opts_.env replaces the inherited one instead of standing beside it.
  const auto given = [this](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : opts_.env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!given(*e)) cmd_->Env.emplace_back(*e);
  }
  // The licence database is built by the first FindLicense, not at every
  // start of the many servers tests start, unless a test asks otherwise.
  if (!given("OSTREL_TESTING_NO_LICENSE_PRELOAD=")) cmd_->Env.emplace_back("OSTREL_TESTING_NO_LICENSE_PRELOAD=true");
  cmd_->Env.insert(cmd_->Env.end(), opts_.env.begin(), opts_.env.end());
  cmd_->Stdout = &out_;
  cmd_->Stderr = &err_;
  stopped_ = false;
  if (Error err = cmd_->Start()) {
    ADD_FAILURE() << "starting ostrel: " << err.Message();
    // With cmd_ null, running() is false and a later End has nothing to wait for.
    cmd_.reset();
    return StartResult::kFailed;
  }
  rpc::DialOptions dial;
  if (!opts_.token.empty()) dial.per_rpc_credentials.push_back(auth::RPCCredentialsV2(opts_.token));
  // Serving once the health service answers on the socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round dials afresh, and only a connection whose health check passed is kept as conn_.
    if (auto conn = rpc::ClientConn::Dial(address(), dial)) {
      if (grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {}).has_value()) {
        conn_ = *conn;
        return StartResult::kServing;
      }
    }
    // The process stays in cmd_ here, so the caller still has to End it.
    if (log().find("bind: Address already in use") != std::string::npos) return StartResult::kPortTaken;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "ostrel did not serve: " << log();
  return StartResult::kFailed;
}

void OstrelProcess::End(int sig) {
  // Lets the destructor follow Kill, or a start that failed, without signalling anything.
  if (cmd_ == nullptr) return;
  conn_.reset();
  // A SIGTERM would stay pending in a stopped process, so it is raised to SIGKILL, which takes
  // effect at once; another signal is sent as given and SIGCONT lets it be delivered.
  if (stopped_) {
    (void)cmd_->Signal(sig == SIGTERM ? SIGKILL : sig);
    (void)cmd_->Signal(SIGCONT);
  } else {
    (void)cmd_->Signal(sig);
  }
  (void)cmd_->Wait();
  cmd_.reset();
  stopped_ = false;
}

OstrelProcess::~OstrelProcess() { End(SIGTERM); }

void OstrelProcess::Kill() { End(SIGKILL); }

// The kernel keeps a stopped process's sockets open, so its peers see silence and not a closed
// connection. stopped_ is what later tells End to treat the process differently.
void OstrelProcess::Stop() {
  if (cmd_ == nullptr || stopped_) return;
  (void)cmd_->Signal(SIGSTOP);
  stopped_ = true;
}

void OstrelProcess::Continue() {
  if (cmd_ == nullptr || !stopped_) return;
  (void)cmd_->Signal(SIGCONT);
  stopped_ = false;
}

// Makes a new connection, so a test has to call conn() again afterwards. The log is kept: logged()
// may match a line from before the restart.
void OstrelProcess::Restart() {
  End(SIGTERM);
  // On the same ports: a port this server let go lies outside the range
  // other connections take theirs from.
  if (Start() == StartResult::kPortTaken) ADD_FAILURE() << "ostrel found its ports taken on restart: " << log();
}

// Fetches the page anew at each call. A failed request fails the test and gives an empty text, in
// which metric() finds nothing and returns 0.
std::string OstrelProcess::metrics() const {
  const size_t colon = metrics_.rfind(':');
  httplib::Client client(metrics_.substr(0, colon), std::stoi(metrics_.substr(colon + 1)));
  auto res = client.Get("/metrics");
  if (!res) {
    ADD_FAILURE() << "metrics page: " << httplib::to_string(res.error());
    return "";
  }
  return res->body;
}

double OstrelProcess::metric(const std::string& series) const {
  const std::string page = metrics();
  for (size_t start = 0, end; start < page.size(); start = end + 1) {
    end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string_view line(page.data() + start, end - start);
    // The space after the name rules out longer names: "calls" matches "calls 3" but not
    // "calls_total 3". The size test comes first because it keeps the index within the line.
    if (line.size() > series.size() && line.substr(0, series.size()) == series && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
  }
  return 0;
}

// All of standard output comes before all of standard error, so the order of lines across the two
// is not the order in time.
std::string OstrelProcess::log() const { return out_.str() + err_.str(); }

std::vector<std::string> OstrelProcess::logLines(const std::vector<std::string>& needles) const {
  std::vector<std::string> found;
  const std::string text = log();
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    bool all = true;
    // The needles may stand in any order within the line; with no needles, each line matches.
    for (const std::string& needle : needles) all = all && line.find(needle) != std::string_view::npos;
    if (all) found.emplace_back(line);
  }
  return found;
}

// Looks at the log from its beginning, so a line written before the call counts and returns at
// once.
bool OstrelProcess::logged(const std::vector<std::string>& needles) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    if (!logLines(needles).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace ostrel::testhelper
