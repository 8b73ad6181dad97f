// Small unary calls per second over Unix sockets, with 16 client threads:
// an external server of the server factory (the full interceptor chain with
// token authentication, request log lines written to a file and a
// concurrency limit configured for the method) against the bare runtime
// serving the same handler behind the same listener code. Prints each
// round's rates and ratio, then the median and range of the ratios.
//
//   server_chain_bench [seconds per round] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <auth/auth.h>

#include "bench/benchkit.h"
#include "internal/base/io.h"
#include "internal/grpc/listenmux/listenmux.h"
#include "internal/grpc/middleware/limithandler/limithandler.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/logger.h"
#include "internal/ostrel/server/server_factory.h"
#include "repository.ostrel.h"

namespace {

using namespace ostrel;

constexpr int kClients = 16;
constexpr char kSecret[] = "bench-secret";

class Repositories final : public RepositoryServiceServer {
 public:
  Result<RepositoryExistsResponse> RepositoryExists(const Context&, const RepositoryExistsRequest&) override {
    RepositoryExistsResponse resp;
    resp.set_exists(true);
    return resp;
  }
};

// Nothing is cached, so nothing needs invalidating (the benchmarked call
// is an accessor and never asks).
class NoLeases final : public cache::Invalidator {
 public:
  Result<std::unique_ptr<cache::LeaseEnder>> StartLease(const Context&, const storages::Repository&) override {
    return std::unexpected(NewError("no leases"));
  }
};

std::unique_ptr<net::Listener> Listen(const std::string& path) {
  auto l = net::Listen("unix", path);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*l);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-chain-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Request log lines go to a file, as a server writes them.
  const int log_fd = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  log::SkipReplacingGlobalLoggers(true);
  auto logger = log::Configure(std::make_shared<FdWriter>(log_fd), "json", "info");
  if (!logger) return 1;

  config::Cfg cfg;
  cfg.auth.token = kSecret;
  config::Concurrency limit;
  limit.rpc = RepositoryService_RepositoryExists_FullMethodName;
  limit.max_per_repo = 64;
  limit.max_queue_size = 500;
  limit.global.max_concurrency = 1000;
  cfg.concurrency.push_back(limit);
  auto limits =
      limithandler::New(cfg, limithandler::LimitConcurrencyByRepo, limithandler::WithConcurrencyLimiters(cfg).second);

  auto factory = server::NewOstrelServerFactory(cfg, *logger, std::make_shared<backchannel::Registry>(),
                                                std::make_shared<NoLeases>(), {limits}, {}, nullptr, nullptr);
  auto full = factory->CreateExternal(false);
  if (!full) return 1;
  RegisterRepositoryServiceServer(**full, std::make_shared<Repositories>());
  auto full_served = std::async(std::launch::async, [&] { return (*full)->Serve(Listen((dir / "full").string())); });

  rpc::Server bare;
  RegisterRepositoryServiceServer(bare, std::make_shared<Repositories>());
  if (bare.Start()) return 1;
  listenmux::Mux bare_mux(listenmux::InsecureCredentials());
  std::unique_ptr<net::Listener> bare_listener = Listen((dir / "bare").string());
  auto bare_served = std::async(std::launch::async, [&] { return listenmux::Serve(*bare_listener, bare_mux, bare); });

  // One connection per client thread on both sides, as separate processes
  // would have; the full chain's clients carry the token.
  std::vector<RepositoryServiceClient> full_clients, bare_clients;
  std::vector<RepositoryExistsRequest> requests;
  for (int i = 0; i < kClients; ++i) {
    rpc::DialOptions with_token;
    with_token.per_rpc_credentials.push_back(auth::RPCCredentialsV2(kSecret));
    full_clients.emplace_back(*rpc::ClientConn::Dial("unix:" + (dir / "full").string(), std::move(with_token)));
    bare_clients.emplace_back(*rpc::ClientConn::Dial("unix:" + (dir / "bare").string()));
    RepositoryExistsRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("bench-" + std::to_string(i) + ".git");
    requests.push_back(req);
  }
  auto check = [](const Result<RepositoryExistsResponse>& resp) {
    if (!resp) std::fprintf(stderr, "%s\n", resp.error().Message().c_str());
    return resp.has_value();
  };
  auto full_call = [&](int i) { return check(full_clients[i].RepositoryExists(Context(), requests[i])); };
  auto bare_call = [&](int i) { return check(bare_clients[i].RepositoryExists(Context(), requests[i])); };
  ostrel::bench::CallRate(kClients, std::chrono::duration<double>(0.5), full_call);  // warm up both
  ostrel::bench::CallRate(kClients, std::chrono::duration<double>(0.5), bare_call);

  std::printf("%-6s %16s %16s %8s\n", "round", "chain (calls/s)", "bare (calls/s)", "ratio");
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    const double b = ostrel::bench::CallRate(kClients, std::chrono::duration<double>(seconds), bare_call);
    const double f = ostrel::bench::CallRate(kClients, std::chrono::duration<double>(seconds), full_call);
    ratios.push_back(f / b);
    std::printf("%-6d %16.0f %16.0f %8.3f\n", r, f, b, f / b);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("rate chain / bare: median %.3f, range %.3f to %.3f\n", ratios[ratios.size() / 2], ratios.front(),
              ratios.back());

  factory->Stop();
  bare_listener->Close();
  (void)bare_served.get();
  bare.Stop();
  (void)full_served.get();
  ::close(log_fd);
  std::filesystem::remove_all(dir);
  return 0;
}
