// Every RPC server of a running `ostrel` carries the same services: the
// servers of the socket, TCP, TLS and internal listeners each answer a call
// of each of the eighteen services, health and reflection, and the metrics
// page has every method's series before the first call.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "grpc/health/v1/health.ostrel.h"
#include "grpc/reflection/v1alpha/reflection.ostrel.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/net.h"
#include "internal/testhelper/tls.h"
#include "partition.ostrel.h"

// POSIX leaves this declaration to the program. It has to stand at global scope: inside the
// namespace it would name a different variable that nothing defines.
extern char** environ;

namespace ostrel::service::setup {
namespace {

using google::protobuf::Empty;

// The eighteen services of the schema.
const std::vector<std::string> kServices = {
    "ostrel.AnalysisService",   "ostrel.BackupService",    "ostrel.BlobService",       "ostrel.CleanupService",
    "ostrel.CommitService",     "ostrel.DiffService",      "ostrel.OperationService",  "ostrel.RefService",
    "ostrel.RepositoryService", "ostrel.SSHService",       "ostrel.SmartHTTPService",  "ostrel.ConflictsService",
    "ostrel.RemoteService",     "ostrel.ServerService",    "ostrel.ObjectPoolService", "ostrel.HookService",
    "ostrel.InternalOstrel",    "ostrel.PartitionService",
};

// A failure is recorded without stopping the caller, and the fallback keeps the returned text a
// well-formed address. The error is read only when the expectation fails.
std::string freeAddress() {
  Result<std::string> address = testhelper::FreeLoopbackAddress();
  EXPECT_TRUE(address.has_value()) << address.error().Message();
  return address.value_or("127.0.0.1:0");
}

// One call of method with an empty request, in the method's streaming
// form; the status it ends with.
Error callEmpty(const rpc::ClientConn& conn, const google::protobuf::MethodDescriptor& method) {
  // The gRPC path of a method, for example "/grpc.health.v1.Health/Check".
  const std::string name = "/" + method.service()->full_name() + "/" + method.name();
  // One deadline covers the whole call, the receive loops included, so a stream that never ends
  // fails after 60 seconds instead of hanging the test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  if (!method.client_streaming() && !method.server_streaming()) {
    // Empty can stand in for the real types: it encodes to zero bytes, which a message without
    // required fields parses as all defaults, and fields of the response that it doesn't know do
    // not make parsing fail.
    Result<Empty> resp = rpc::UnaryCall<Empty>(conn, ctx, name, Empty());
    return resp ? Error() : resp.error();
  }
  if (!method.client_streaming()) {
    Result<rpc::ClientReader<Empty>> reader = rpc::ServerStreamCall<Empty>(conn, ctx, name, Empty());
    if (!reader) return reader.error();
    for (;;) {
      Result<Empty> msg = reader->Recv();
      // ErrEOF is the normal end of a stream and becomes the empty Error that means success;
      // anything else is the status the call ended with.
      if (!msg) return Is(msg.error(), ErrEOF) ? Error() : msg.error();
    }
  }
  // Serves client-streaming methods as well as bidirectional ones, with a single response simply
  // being followed by the end. The results of sending are dropped because a server may end the
  // call early, and the reason then arrives through Recv.
  Result<rpc::ClientReaderWriter<Empty, Empty>> stream = rpc::BidiStreamCall<Empty, Empty>(conn, ctx, name);
  if (!stream) return stream.error();
  (void)stream->Send(Empty());
  (void)stream->CloseSend();
  for (;;) {
    Result<Empty> msg = stream->Recv();
    if (!msg) return Is(msg.error(), ErrEOF) ? Error() : msg.error();
  }
}

// grpc_server_started_total by "service/method", from a metrics page.
std::map<std::string, std::string> startedSeries(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  // The opening brace keeps out the HELP and TYPE lines, which start with #, and any family whose
  // name merely begins the same way.
  const std::string family = "grpc_server_started_total{";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(family)) continue;
    auto label = [&line](const std::string& name) {
      const size_t start = line.find(name + "=\"");
      if (start == std::string::npos) return std::string();
      // Skips the name and the two characters =" after it. For grpc_method="Check", the name has
      // 11 characters, so the value starts 13 past the match and runs to the next quote, giving
      // Check. A label that is absent gives an empty string.
      const size_t from = start + name.size() + 2;
      return line.substr(from, line.find('"', from) - from);
    };
    // The value is the text after the last space and stays a string, so a line ending in "} 0" is
    // stored as "0".
    out[label("grpc_service") + "/" + label("grpc_method")] = line.substr(line.rfind(' ') + 1);
  }
  return out;
}

// Runs the real binary with all four listeners open. The metrics page must be read before the
// first RPC, since the calls further down raise the very counters that are expected to be zero.
TEST(RegisterAllTest, EveryListenerServesEveryService) {
  testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage"), runtime = dir.Mkdir("run"), socket = dir.Join("ostrel.socket");
  const std::string tcp = freeAddress(), tls = freeAddress(), metrics = freeAddress();
  const testhelper::PemPair pair = testhelper::NewKeyPair();
  const std::string cert = dir.Write("cert.pem", pair.cert), key = dir.Write("key.pem", pair.key, 0600);
  // The eleven %s are filled by position, so a new setting has to go at the same place in the text
  // and in the arguments. The test starts nothing on the wendex socket.
  const std::string config =
      dir.Write("config.toml", Sprintf(R"(socket_path = "%s"
listen_addr = "%s"
tls_listen_addr = "%s"
prometheus_listen_addr = "%s"
bin_dir = "%s"
runtime_dir = "%s"

[tls]
certificate_path = "%s"
key_path = "%s"

[[storage]]
name = "default"
path = "%s"

[backup]
bucket_url = "%s"

[wendex]
url = "http+unix://%s"
secret = "test"

[logging]
format = "json"
level = "info"
)",
                                       socket, tcp, tls, metrics, OSTREL_BIN_DIR, runtime, cert, key, storage,
                                       dir.Mkdir("backups"), dir.Join("wendex.socket")));
  std::shared_ptr<testhelper::LogCapture> logs = testhelper::LogCapture::New();
  StringWriter stderr_text;
  exec::Cmd cmd(Context::Background(), {OSTREL_BINARY, "serve", config});
  // Hands the child the test's own environment; the array ends with a null pointer.
  for (char** e = environ; *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  cmd.Stdout = logs.get();
  cmd.Stderr = &stderr_text;
  // An Error is false on success. The guard below comes after this check, so a process that failed
  // to start is never signalled.
  ASSERT_FALSE(cmd.Start());
  // Stops and reaps the server on every way out, including the early return of a failed ASSERT.
  // Being declared after the directory, the log capture, the stderr buffer and cmd, it is
  // destroyed before them, so they outlive the process that uses them.
  struct Stop {
    exec::Cmd& cmd;
    ~Stop() {
      (void)cmd.Signal(SIGTERM);
      (void)cmd.Wait();
    }
  } stop{cmd};
  ASSERT_FALSE(logs->WaitFor("Started Ostrel", std::chrono::seconds(60)).empty()) << logs->Text() << stderr_text.str();

  // Before any call: every method of every service, health and reflection
  // included, has its series at zero.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  // The twenty expected names, used for the metrics here and again for each listener's reflection
  // answer.
  std::vector<std::string> all = kServices;
  all.push_back("grpc.health.v1.Health");
  all.push_back("grpc.reflection.v1alpha.ServerReflection");
  httplib::Client scraper("http://" + metrics);
  auto page = scraper.Get("/metrics");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  const std::map<std::string, std::string> started = startedSeries(page->body);
  // Counted across all services by the inner loop's increment, next to i.
  size_t methods = 0;
  for (const std::string& name : all) {
    const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i, ++methods) {
      const std::string series = name + "/" + service->method(i)->name();
      auto it = started.find(series);
      ASSERT_NE(it, started.end()) << series;
      EXPECT_EQ(it->second, "0") << series;
    }
  }
  // Each expected series was found above, so equal counts mean that the page holds no series
  // beyond them.
  EXPECT_EQ(started.size(), methods);

  grpc::SslCredentialsOptions ssl;
  // The server's own certificate is the client's root, so no outside authority is involved.
  ssl.pem_root_certs = pair.cert;
  rpc::DialOptions secure;
  secure.transport_credentials = grpc::SslCredentials(ssl);
  secure.authority = "localhost";
  // The directory carries the child's process ID, so the address can be built only after the
  // start. With runtime /tmp/t/run and process 4242 it is
  // unix:/tmp/t/run/ostrel-4242/sock.d/intern.
  const std::string internal = Sprintf("unix:%s/ostrel-%d/sock.d/intern", runtime, cmd.Pid());
  struct Target {
    std::string name, address;
    rpc::DialOptions opts;
  };
  for (const Target& target : std::vector<Target>{
           {"socket", "unix:" + socket, {}}, {"tcp", tcp, {}}, {"tls", tls, secure}, {"internal", internal, {}}}) {
    SCOPED_TRACE(target.name);
    Result<std::shared_ptr<rpc::ClientConn>> conn = rpc::ClientConn::Dial(target.address, target.opts);
    ASSERT_TRUE(conn) << conn.error().Message();

    for (const std::string& name : kServices) {
      // The first method stands for its service. An empty request may well be refused, so other
      // errors are accepted: Unimplemented would mean the service is not registered, Unavailable
      // that the server was not reached. The lookup cannot be null, as the metrics loop asserted
      // it.
      const google::protobuf::MethodDescriptor* method = pool->FindServiceByName(name)->method(0);
      const status::Status st = status::Convert(callEmpty(**conn, *method));
      EXPECT_NE(st.code(), codes::Unimplemented) << method->full_name() << ": " << st.message();
      EXPECT_NE(st.code(), codes::Unavailable) << method->full_name() << ": " << st.message();
    }

    auto health = grpc::health::v1::HealthClient(*conn).Check(Context::Background(), {});
    ASSERT_TRUE(health) << health.error().Message();
    EXPECT_EQ(health->status(), grpc::health::v1::HealthCheckResponse::SERVING);
    // Health is kept for the server as a whole, so asking for a single service gives NotFound even
    // though that service is registered.
    grpc::health::v1::HealthCheckRequest other;
    other.set_service("ostrel.RefService");
    auto unknown = grpc::health::v1::HealthClient(*conn).Check(Context::Background(), other);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(status::Convert(unknown.error()).code(), codes::NotFound);

    auto reflection =
        grpc::reflection::v1alpha::ServerReflectionClient(*conn).ServerReflectionInfo(Context::Background());
    ASSERT_TRUE(reflection);
    grpc::reflection::v1alpha::ServerReflectionRequest list;
    // Setting this field selects it in the request's oneof, which is what makes the request a
    // listing.
    list.set_list_services("");
    ASSERT_FALSE(reflection->Send(list));
    auto services = reflection->Recv();
    ASSERT_TRUE(services) << services.error().Message();
    std::set<std::string> listed;
    for (const auto& s : services->list_services_response().service()) listed.insert(s.name());
    // Compared as sets, so order doesn't matter, but a missing or an extra service fails.
    EXPECT_EQ(listed, std::set<std::string>(all.begin(), all.end()));
    EXPECT_FALSE(reflection->CloseSend());
  }

  // The partition service is the real one: with a sink but no storage node
  // or transaction, each RPC says which is missing.
  Result<std::shared_ptr<rpc::ClientConn>> conn = rpc::ClientConn::Dial("unix:" + socket);
  ASSERT_TRUE(conn);
  const PartitionServiceClient partitions(*conn);
  auto listed = partitions.ListPartitions(Context::Background(), ListPartitionsRequest());
  ASSERT_FALSE(listed);
  EXPECT_EQ(status::Convert(listed.error()).code(), codes::Internal);
  // The message is checked too, because both partition calls end with Internal and the code alone
  // would not tell their causes apart.
  EXPECT_EQ(status::Convert(listed.error()).message(), "transactions not enabled");
  auto backed = partitions.BackupPartition(Context::Background(), BackupPartitionRequest());
  ASSERT_FALSE(backed);
  EXPECT_EQ(status::Convert(backed.error()).code(), codes::Internal);
  EXPECT_EQ(status::Convert(backed.error()).message(), "backup partition: transaction not initialized");
}

}  // namespace
}  // namespace ostrel::service::setup
