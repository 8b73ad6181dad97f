/*
 * Checks that trace context in call metadata reaches the processes a gRPC handler starts.
 * EnvRefService's handlers spawn env with what InjectIntoEnv returns and answer with its output,
 * which ChildEnv fetches by a unary or a streaming call, so a test can search the child's
 * environment as text. The first test writes the header by hand and leaves the process-wide
 * provider in place. The second has client interceptors write it and gives the server a recording
 * provider, whose ended spans CollectingProcessor keeps for inspection.
 */
#include "internal/tracing/stats.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "corvik/trace/sdk.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/rpc.h"
#include "internal/tracing/tracing.h"
#include "ref.ostrel.h"

namespace ostrel::tracing {
namespace {

using ::testing::HasSubstr;

constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpanID[] = "00f067aa0ba902b7";

// Runs /usr/bin/env with exactly env and returns what it prints.
std::string RunEnv(const std::vector<std::string>& env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The copy that dup2 makes at descriptor 1 does
  // not inherit the flag, so the child holds the pipe only as its standard output and the pipe
  // ends when the child does.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The pointers borrow the strings in env, which must stay unchanged until the spawn returns; the
  // null pointer ends the array.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/usr/bin/env"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading stops at end of file, which comes only because this process closed its own write end
  // first. Draining the pipe before waitpid keeps a child with much output from blocking on a full
  // pipe. After a failed spawn there is no writer and the loop ends at once.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // A failed spawn leaves no child to wait for, so this comes before waitpid.
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Handlers that run a child process with the call's trace context and
// answer with the child's environment.
class EnvRefService final : public RefServiceServer {
 public:
  Result<FindDefaultBranchNameResponse> FindDefaultBranchName(const Context& ctx,
                                                              const FindDefaultBranchNameRequest&) override {
    FindDefaultBranchNameResponse resp;
    // PATH stands first, so each injected entry follows a newline in the output; the tests search
    // for "\n" before the name to match whole lines.
    resp.set_name(RunEnv(InjectIntoEnv(ctx, {"PATH=/usr/bin:/bin"})));
    return resp;
  }
  Error FindAllTags(const FindAllTagsRequest&, rpc::ServerWriter<FindAllTagsResponse>& stream) override {
    FindAllTagsResponse resp;
    // No context parameter here: the trace context has to arrive through the stream, where the
    // stream interceptor provides it.
    resp.add_tags()->set_name(RunEnv(InjectIntoEnv(stream.context(), {"PATH=/usr/bin:/bin"})));
    return stream.Send(resp);
  }
};

// Keeps a copy of each ended span. The lock is needed because spans end on the server's side while
// the test's thread reads the list.
class CollectingProcessor final : public trace::SpanProcessor {
 public:
  void OnEnd(const trace::SpanData& span) override {
    std::lock_guard lock(mu);
    spans.push_back(span);
  }
  Error Shutdown(const Context&) override { return Error(); }
  std::mutex mu;
  std::vector<trace::SpanData> spans;
};

// The child's environment from a unary or a streaming call.
std::string ChildEnv(RefServiceClient& client, const Context& ctx, bool streaming) {
  if (!streaming) {
    auto resp = client.FindDefaultBranchName(ctx, FindDefaultBranchNameRequest());
    // Failures come back as text, so a failed expectation on the environment prints the reason.
    return resp ? resp->name() : "call failed: " + resp.error().Message();
  }
  auto reader = client.FindAllTags(ctx, FindAllTagsRequest());
  if (!reader) return "call failed: " + reader.error().Message();
  auto resp = reader->Recv();
  if (!resp || resp->tags_size() != 1) return "no response";
  // The status follows the handler and the interceptors around it.
  auto end = reader->Recv();
  // Success needs the second Recv to fail with ErrEOF; a second message or another error gives "no
  // end of stream".
  return !end && end.error() == ErrEOF ? resp->tags(0).name() : "no end of stream";
}

TEST(ServerStatsHandlerTest, TraceparentFromMetadataReachesTheChildEnvironment) {
  const ServerStatsHandler stats = NewGRPCServerStatsHandler();
  rpc::Server server(rpc::ServerOptions{.unary_interceptors = {stats.unary}, .stream_interceptors = {stats.stream}});
  RegisterRefServiceServer(server, std::make_shared<EnvRefService>());
  testhelper::UnixServer serving(server);
  RefServiceClient client(serving.Dial());

  const std::string traceparent = std::string("00-") + kTraceID + "-" + kSpanID + "-01";
  auto [ctx, cancel] = WithTimeout(Context(), 30 * kSecond);
  for (const bool streaming : {false, true}) {
    // This client is dialled without interceptors, so nothing else would write the header.
    const Context call = metadata::AppendToOutgoingContext(ctx, {"traceparent", traceparent});
    const std::string env = ChildEnv(client, call, streaming);
    EXPECT_THAT(env, HasSubstr("\ntraceparent=" + traceparent + "\n")) << env;
    // The same context in Jaeger's form, trace:span:parent:flags, with parent 0 and flags 1 for
    // sampled. The span ID is still the caller's, as the process-wide provider makes no span of
    // its own.
    EXPECT_THAT(env, HasSubstr(std::string("\nuber-trace-id=") + kTraceID + ":" + kSpanID + ":0:1\n")) << env;

    // Uses ctx rather than call: appending metadata made a new context and left ctx without the
    // header.
    EXPECT_THAT(ChildEnv(client, ctx, streaming), ::testing::Not(HasSubstr("traceparent=")))
        << "a call without trace context hands none on";
  }
  cancel();
}

TEST(StatsHandlerTest, ClientToRecordingServer) {
  auto processor = std::make_shared<CollectingProcessor>();
  // Samples at rate 1 without ParentBased, so recording does not hang on the caller's flag, which
  // the test never sets.
  auto provider = trace::NewTracerProvider({trace::WithSpanProcessor(processor), trace::WithSampler(trace::Sampler(1))});
  // The provider goes to the server's handler alone. The client's handler uses the process-wide
  // one, so only server spans reach the processor.
  const ServerStatsHandler server_stats = NewGRPCServerStatsHandler({WithTracerProvider(provider)});
  rpc::Server server(
      rpc::ServerOptions{.unary_interceptors = {server_stats.unary}, .stream_interceptors = {server_stats.stream}});
  RegisterRefServiceServer(server, std::make_shared<EnvRefService>());
  testhelper::UnixServer serving(server);
  const ClientStatsHandler client_stats = NewGRPCClientStatsHandler();
  RefServiceClient client(serving.Dial(
      rpc::DialOptions{.unary_interceptors = {client_stats.unary}, .stream_interceptors = {client_stats.stream}}));

  trace::SpanContext caller;
  ASSERT_TRUE(trace::ParseHex(kTraceID, caller.trace_id));
  ASSERT_TRUE(trace::ParseHex(kSpanID, caller.span_id));
  auto [ctx, cancel] = WithTimeout(trace::ContextWithRemoteSpanContext(Context(), caller), 30 * kSecond);
  for (const bool streaming : {false, true}) {
    const std::string env = ChildEnv(client, ctx, streaming);

    std::lock_guard lock(processor->mu);
    // Spans pile up over the loop, one for each call: 1 after the unary call, 2 after the
    // streaming one, with the newest at the back. The lock ends with each round, before the next
    // call's OnEnd needs it.
    ASSERT_EQ(processor->spans.size(), streaming ? 2u : 1u);
    const trace::SpanData& span = processor->spans.back();
    EXPECT_EQ(span.name, streaming ? "ostrel.RefService/FindAllTags" : "ostrel.RefService/FindDefaultBranchName");
    EXPECT_EQ(span.kind, trace::SpanKind::kServer);
    EXPECT_EQ(span.span_context.trace_id, caller.trace_id) << "the server continues the client's trace";
    // The parent is the caller's span itself, so the client's interceptor put no span in between.
    EXPECT_EQ(span.parent_span_id, caller.span_id);
    EXPECT_THAT(span.attributes, ::testing::Contains(trace::Attribute{"rpc.service", "ostrel.RefService"}));
    // Code 0 is gRPC's OK.
    EXPECT_THAT(span.attributes, ::testing::Contains(trace::Attribute{"rpc.grpc.status_code", 0}));
    // The child continues the server's span.
    EXPECT_THAT(env, HasSubstr(std::string("\ntraceparent=00-") + kTraceID + "-" + trace::Hex(span.span_context.span_id) +
                               "-01\n"));
  }
  cancel();
}

}  // namespace
}  // namespace ostrel::tracing
