/*
 * Makes real calls over a test server and compares the series in a registry of the test's own with
 * exact counts. CallEveryKind makes the same set of calls for the server and the client test, and
 * Service gives each call a known outcome and number of messages. Value then reads one series
 * back, with -1 for a series that does not exist, so that a missing series and one at zero can be
 * told apart. The interceptors sit on the side under test only.
 */
#include "internal/grpc/grpcmetrics/grpcmetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/grpc/rpc/server.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::grpcmetrics {
namespace {

using rpctest::Request;
using rpctest::Response;
using Labels = std::map<std::string, std::string>;

// The request steers the outcome: the text "missing" makes Unary fail, and count sets how many
// answers ServerStream sends.
class Service final : public rpctest::TestServiceServer {
 public:
  Result<Response> Unary(const Context&, const Request& req) override {
    if (req.text() == "missing") return std::unexpected(structerr::NewNotFound("no such thing"));
    return Response();
  }
  Error ServerStream(const Request& req, rpc::ServerWriter<Response>& stream) override {
    for (int i = 0; i < req.count(); ++i) {
      if (Error err = stream.Send(Response())) return err;
    }
    return Error();
  }
  // Reads until the client closes its side and sends no answer. Only the end of input counts as
  // success; any other receive error becomes the result of the call.
  Error Bidi(rpc::ServerReaderWriter<Request, Response>& stream) override {
    for (;;) {
      auto req = stream.Recv();
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
    }
  }
};

// The value of the series of `name` whose labels include `labels`: a
// counter's value or a histogram's sample count; -1 when there is none.
double Value(::prometheus::Registry& registry, const std::string& name, const Labels& labels) {
  // Collects afresh on each call, so a value read after another RPC includes it.
  for (const auto& family : registry.Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      bool match = true;
      // Only the labels asked for must match; extra ones are ignored. A query on the handled
      // series therefore needs a grpc_code, or the first series of the method would be returned
      // whatever its code.
      for (const auto& [k, v] : labels) {
        bool found = false;
        for (const auto& pair : metric.label) found = found || (pair.name == k && pair.value == v);
        match = match && found;
      }
      if (match) {
        return family.type == ::prometheus::MetricType::Histogram
                   ? static_cast<double>(metric.histogram.sample_count)
                   : metric.counter.value;
      }
    }
  }
  // Counters and sample counts are not negative, so -1 can't be mistaken for a value.
  return -1;
}

// The labels of a method of the test service.
Labels Method(const std::string& type, const std::string& method) {
  return {{"grpc_type", type}, {"grpc_service", "ostrel.rpctest.TestService"}, {"grpc_method", method}};
}

// Takes the labels by value, so the caller's set can be used again with another code.
Labels WithCode(Labels labels, std::string code) {
  labels["grpc_code"] = std::move(code);
  return labels;
}

// The calls both sides count: a unary call that succeeds and one that
// fails with NotFound, a stream of three answers read to its end (kept in
// finished), and a bidirectional stream of two requests and no answers.
void CallEveryKind(rpctest::TestServiceClient& client, std::optional<rpc::ClientReader<Response>>& finished) {
  Request req;
  ASSERT_TRUE(client.Unary(Context(), req));
  // The text stays set for the later requests, which does no harm because only Unary looks at it.
  req.set_text("missing");
  ASSERT_FALSE(client.Unary(Context(), req));
  req.set_count(3);
  auto reader = client.ServerStream(Context(), req);
  ASSERT_TRUE(reader);
  // Must read to the end: the client side counts a stream as handled only when a receive reports
  // that end.
  while (reader->Recv()) {
  }
  // Moved out so that the caller can receive once more after the end.
  finished.emplace(std::move(*reader));
  auto bidi = client.Bidi(Context());
  ASSERT_TRUE(bidi);
  // An Error is true on failure, so ASSERT_FALSE here means that the send succeeded.
  ASSERT_FALSE(bidi->Send(req));
  ASSERT_FALSE(bidi->Send(req));
  // Without this the service would go on waiting for requests and the receive loop below would not
  // end.
  ASSERT_FALSE(bidi->CloseSend());
  while (bidi->Recv()) {
  }
}

TEST(ServerMetricsTest, CountsCallsMessagesAndCodesPerMethod) {
  ::prometheus::Registry registry;
  ServerMetrics metrics(registry);
  rpc::ServerOptions opts;
  opts.unary_interceptors = {metrics.UnaryServerInterceptor()};
  opts.stream_interceptors = {metrics.StreamServerInterceptor()};
  rpc::Server server(std::move(opts));
  rpctest::RegisterTestServiceServer(server, std::make_shared<Service>());
  testhelper::UnixServer serving(server);
  auto client = rpctest::NewTestServiceClient(serving.Dial());
  std::optional<rpc::ClientReader<Response>> reader;
  // A fatal check inside the helper only leaves the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(CallEveryKind(client, reader));

  const Labels unary = Method("unary", "Unary");
  const Labels server_stream = Method("server_stream", "ServerStream");
  const Labels bidi_stream = Method("bidi_stream", "Bidi");

  // Two unary calls were made, one ending with OK and one with NotFound, so started is the sum of
  // the two handled series.
  EXPECT_EQ(Value(registry, "grpc_server_started_total", unary), 2);
  EXPECT_EQ(Value(registry, "grpc_server_handled_total", WithCode(unary, "OK")), 1);
  EXPECT_EQ(Value(registry, "grpc_server_handled_total", WithCode(unary, "NotFound")), 1);
  EXPECT_EQ(Value(registry, "grpc_server_msg_received_total", unary), 2);
  EXPECT_EQ(Value(registry, "grpc_server_msg_sent_total", unary), 1);  // the failed call sent nothing

  EXPECT_EQ(Value(registry, "grpc_server_started_total", server_stream), 1);
  // The one request of a server stream is itself read from the stream, so it counts as a received
  // message.
  EXPECT_EQ(Value(registry, "grpc_server_msg_received_total", server_stream), 1);
  EXPECT_EQ(Value(registry, "grpc_server_msg_sent_total", server_stream), 3);
  EXPECT_EQ(Value(registry, "grpc_server_handled_total", WithCode(server_stream, "OK")), 1);

  EXPECT_EQ(Value(registry, "grpc_server_msg_received_total", bidi_stream), 2);  // the end of input is no message
  EXPECT_EQ(Value(registry, "grpc_server_msg_sent_total", bidi_stream), 0);

  // No histogram until it is switched on; then every call is timed.
  EXPECT_EQ(Value(registry, "grpc_server_handling_seconds", unary), -1);
  // Switched on after two unary calls, which leave no samples: the count below is 1, not 3.
  metrics.EnableHandlingTimeHistogram({0.001, 1});
  ASSERT_TRUE(client.Unary(Context(), Request()));
  EXPECT_EQ(Value(registry, "grpc_server_handling_seconds", unary), 1);
}

// Initialised methods have every series at zero before their first call,
// and a call counts on the same series.
TEST(ServerMetricsTest, InitializedMethodsStartAtZero) {
  ::prometheus::Registry registry;
  ServerMetrics metrics(registry);
  // Must come before InitializeMetrics, which skips the histogram while it is off; the check below
  // would then find -1.
  metrics.EnableHandlingTimeHistogram({0.001, 1});
  metrics.InitializeMetrics(rpctest::TestService_ServiceDesc());

  const Labels unary = Method("unary", "Unary");
  const Labels bidi = Method("bidi_stream", "Bidi");
  for (const auto& labels : {unary, bidi}) {
    for (const char* name : {"grpc_server_started_total", "grpc_server_msg_received_total",
                             "grpc_server_msg_sent_total", "grpc_server_handling_seconds"}) {
      EXPECT_EQ(Value(registry, name, labels), 0) << name;
    }
    // A sample of the codes; the series of the others are made by the same loop.
    for (const char* code : {"OK", "Canceled", "NotFound", "Unauthenticated"}) {
      EXPECT_EQ(Value(registry, "grpc_server_handled_total", WithCode(labels, code)), 0) << code;
    }
  }

  rpc::ServerOptions opts;
  // Only a unary call follows, so no stream interceptor is needed.
  opts.unary_interceptors = {metrics.UnaryServerInterceptor()};
  rpc::Server server(std::move(opts));
  rpctest::RegisterTestServiceServer(server, std::make_shared<Service>());
  testhelper::UnixServer serving(server);
  ASSERT_TRUE(rpctest::NewTestServiceClient(serving.Dial()).Unary(Context(), Request()));
  EXPECT_EQ(Value(registry, "grpc_server_started_total", unary), 1);
  EXPECT_EQ(Value(registry, "grpc_server_handling_seconds", unary), 1);
  // One started series per method shows that the call used the series made in advance. A name or
  // type that differed would have added one more.
  size_t started = 0;
  for (const auto& family : registry.Collect()) {
    if (family.name == "grpc_server_started_total") started = family.metric.size();
  }
  EXPECT_EQ(started, rpctest::TestService_ServiceDesc().methods.size());
}

TEST(ClientMetricsTest, CountsCallsMessagesAndCodesPerMethod) {
  ::prometheus::Registry registry;
  ClientMetrics metrics(registry);
  // This server has no interceptors, so the counts below come from the client alone.
  rpc::Server server;
  rpctest::RegisterTestServiceServer(server, std::make_shared<Service>());
  testhelper::UnixServer serving(server);
  rpc::DialOptions opts;
  opts.unary_interceptors = {metrics.UnaryClientInterceptor()};
  opts.stream_interceptors = {metrics.StreamClientInterceptor()};
  auto client = rpctest::NewTestServiceClient(serving.Dial(std::move(opts)));
  std::optional<rpc::ClientReader<Response>> reader;
  ASSERT_NO_FATAL_FAILURE(CallEveryKind(client, reader));
  // Receiving again after the end counts the call once.
  EXPECT_FALSE(reader->Recv());
  // A stream whose caller is already gone ends with its code.
  auto [gone, cancel] = WithCancel(Context());
  // Cancelled before the call starts, so the call can't succeed.
  cancel();
  auto cancelled = client.Bidi(gone);
  // The cancellation may show when opening the stream or at its first receive. Either way the call
  // is counted once: by the interceptor if opening fails, by the stream wrapper otherwise.
  if (cancelled) {
    while (cancelled->Recv()) {
    }
  }

  const Labels unary = Method("unary", "Unary");
  const Labels server_stream = Method("server_stream", "ServerStream");
  const Labels bidi_stream = Method("bidi_stream", "Bidi");

  EXPECT_EQ(Value(registry, "grpc_client_started_total", unary), 2);
  EXPECT_EQ(Value(registry, "grpc_client_handled_total", WithCode(unary, "OK")), 1);
  EXPECT_EQ(Value(registry, "grpc_client_handled_total", WithCode(unary, "NotFound")), 1);
  // Both requests count, as the client counts a unary request before it knows the outcome.
  EXPECT_EQ(Value(registry, "grpc_client_msg_sent_total", unary), 2);
  EXPECT_EQ(Value(registry, "grpc_client_msg_received_total", unary), 1);  // the failed call got nothing

  EXPECT_EQ(Value(registry, "grpc_client_started_total", server_stream), 1);
  EXPECT_EQ(Value(registry, "grpc_client_msg_sent_total", server_stream), 1);
  EXPECT_EQ(Value(registry, "grpc_client_msg_received_total", server_stream), 3);
  // Still 1, although the reader received again after its end.
  EXPECT_EQ(Value(registry, "grpc_client_handled_total", WithCode(server_stream, "OK")), 1);

  // One stream from CallEveryKind and the cancelled one. The two messages below are from the
  // first, as the cancelled stream sent none.
  EXPECT_EQ(Value(registry, "grpc_client_started_total", bidi_stream), 2);
  EXPECT_EQ(Value(registry, "grpc_client_msg_sent_total", bidi_stream), 2);
  EXPECT_EQ(Value(registry, "grpc_client_msg_received_total", bidi_stream), 0);
  EXPECT_EQ(Value(registry, "grpc_client_handled_total", WithCode(bidi_stream, "OK")), 1);
  EXPECT_EQ(Value(registry, "grpc_client_handled_total", WithCode(bidi_stream, "Canceled")), 1);

  // No histogram until it is switched on; then every call is timed.
  EXPECT_EQ(Value(registry, "grpc_client_handling_seconds", unary), -1);
  // As on the server side, only the call made after this is timed.
  metrics.EnableHandlingTimeHistogram({0.001, 1});
  ASSERT_TRUE(client.Unary(Context(), Request()));
  EXPECT_EQ(Value(registry, "grpc_client_handling_seconds", unary), 1);
}

}  // namespace
}  // namespace ostrel::grpcmetrics
