// Small unary calls per second over a Unix socket, with 16 client threads:
// the project's runtime (raw dispatch, typed handlers, its own client) against
// a service and stub generated the library's ordinary way, fed with
// connections the same way. Prints both rates and their ratio.
//
//   rpc_unary_bench [seconds per round] [rounds]
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "rpctest.grpc.pb.h"
#include "rpctest.ostrel.h"

namespace {

// Threads and connections per side alike: call i uses client i, so the client vectors must hold
// this many entries.
constexpr int kClients = 16;

// Echoes the text just as PlainService does, so that the handlers' work is equal and the rates
// differ by the runtimes around them.
class OurService final : public ostrel::rpctest::TestServiceServer {
 public:
  ostrel::Result<ostrel::rpctest::Response> Unary(const ostrel::Context&,
                                                  const ostrel::rpctest::Request& req) override {
    ostrel::rpctest::Response resp;
    resp.set_text(req.text());
    return resp;
  }
};

class PlainService final : public ostrel::rpctest::TestService::Service {
 public:
  grpc::Status Unary(grpc::ServerContext*, const ostrel::rpctest::Request* req,
                     ostrel::rpctest::Response* resp) override {
    resp->set_text(req->text());
    return grpc::Status::OK;
  }
};

// A Unix socket whose accepted connections go to serve().
class Listener {
 public:
  // Binds and listens before the thread starts, so clients may connect as soon as the constructor
  // returns. addr starts zeroed and the copy stops one byte short of sun_path's size, which keeps
  // the path NUL-terminated.
  Listener(const std::string& path, std::function<void(int)> serve) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    // serve runs on this one accepting thread, so the next connection waits until it returns. The
    // first failed accept4 ends the loop for good.
    thread_ = std::jthread([this, serve = std::move(serve)] {
      for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) serve(fd);
    });
  }
  // The shutdown wakes a blocked accept4 with an error and so ends the loop; without it, the join
  // that follows in thread_'s destructor could wait forever.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  int fd_;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The process id keeps the sockets of runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  ostrel::rpc::Server ours;
  ostrel::rpctest::RegisterTestServiceServer(ours, std::make_shared<OurService>());
  if (ostrel::Error err = ours.Start()) return 1;
  // The callback holds ours by reference, so the listener is declared after the server: it is then
  // destroyed first, its thread joined while the server still exists. The same goes for plain and
  // plain_listener.
  Listener our_listener((dir / "ours").string(), [&](int fd) { ours.ServeConn(fd); });

  PlainService plain_service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&plain_service);
  std::unique_ptr<grpc::Server> plain = builder.BuildAndStart();
  // The builder was given no listening port, so this server's connections all come from here.
  // accept4 returns a blocking socket, and gRPC needs a non-blocking one for its polling.
  Listener plain_listener((dir / "plain").string(), [&](int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(plain.get(), fd);
  });

  // One connection per client thread on both sides, as separate processes would have.
  std::vector<ostrel::rpctest::TestServiceClient> our_clients;
  std::vector<std::unique_ptr<ostrel::rpctest::TestService::Stub>> plain_clients;
  for (int i = 0; i < kClients; ++i) {
    grpc::ChannelArguments args;
    // Channels with equal target and arguments would otherwise share one connection from the
    // global subchannel pool, and the 16 threads would be multiplexed over it.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    our_clients.emplace_back(std::make_shared<ostrel::rpc::ClientConn>(
        grpc::CreateCustomChannel("unix:" + (dir / "ours").string(), grpc::InsecureChannelCredentials(), args),
        ostrel::rpc::DialOptions{}));
    plain_clients.push_back(ostrel::rpctest::TestService::NewStub(
        grpc::CreateCustomChannel("unix:" + (dir / "plain").string(), grpc::InsecureChannelCredentials(), args)));
  }
  ostrel::rpctest::Request req;
  req.set_text("ping");

  auto our_call = [&](int i) { return our_clients[i].Unary(ostrel::Context(), req).has_value(); };
  // A ClientContext serves a single call, so each call makes its own.
  auto plain_call = [&](int i) {
    grpc::ClientContext ctx;
    ostrel::rpctest::Response resp;
    return plain_clients[i]->Unary(&ctx, req, &resp).ok();
  };
  // Channels connect lazily, so the discarded warm-up also keeps connection set-up out of the
  // first round.
  ostrel::bench::CallRate(kClients, std::chrono::duration<double>(0.5), our_call);  // warm up both
  ostrel::bench::CallRate(kClients, std::chrono::duration<double>(0.5), plain_call);

  std::printf("%-8s %14s %14s %8s\n", "round", "ours (calls/s)", "plain (calls/s)", "ratio");
  double sum_ratio = 0;
  for (int r = 1; r <= rounds; ++r) {
    const double p = ostrel::bench::CallRate(kClients, std::chrono::duration<double>(seconds), plain_call);
    const double o = ostrel::bench::CallRate(kClients, std::chrono::duration<double>(seconds), our_call);
    // Above 1 means the project's runtime is faster: 90,000 calls/s against 100,000 adds 0.9. The
    // final mean is over these ratios, not over total calls, so each round weighs the same.
    sum_ratio += o / p;
    std::printf("%-8d %14.0f %14.0f %8.3f\n", r, o, p, o / p);
  }
  std::printf("mean ratio (ours / plain): %.3f\n", sum_ratio / rounds);

  ours.Stop();
  // A deadline of now cancels calls still pending instead of waiting for them.
  plain->Shutdown(std::chrono::system_clock::now());
  std::filesystem::remove_all(dir);
  return 0;
}
