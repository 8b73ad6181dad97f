/*
 * Checks how thrown values turn into errors and texts, how a served method that throws is
 * answered, logged and handed on, and how installed handlers run. Handlers stay in the
 * process-wide list after their test ends, so the tests share that state: the served test comes
 * first, and the last one measures the handler count as a difference.
 */
#include "internal/grpc/middleware/panichandler/panichandler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::panichandler {
namespace {

// Throws value and catches it again to get a genuine exception_ptr. A literal such as "plain text"
// is deduced as const char*, a type that PanicText catches.
template <typename T>
std::exception_ptr Thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(PanicValueTest, ErrorsAndTexts) {
  const struct {
    const char* name;
    std::exception_ptr value;
    bool is_error;
    std::string text;
  } cases[] = {
      {"our error", Thrown(NewError("boom")), true, "boom"},
      {"standard exception", Thrown(std::out_of_range("index 3")), true, "index 3"},
      {"c string", Thrown("plain text"), false, "plain text"},
      {"string", Thrown(std::string("owned text")), false, "owned text"},
      {"other type", Thrown(42), false, "unknown exception"},
  };
  for (const auto& c : cases) {
    const Error err = PanicError(c.value);
    EXPECT_EQ(static_cast<bool>(err), c.is_error) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), c.text) << c.name;
    }
    EXPECT_EQ(PanicText(c.value), c.text) << c.name;
  }
}

// The service that crashes on request.
class CrashingService final : public rpctest::TestServiceServer {
 public:
  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request& req) override {
    if (req.text() == "text") throw "plain text";
    throw std::runtime_error("boom");
  }
  Error ServerStream(const rpctest::Request& req, rpc::ServerWriter<rpctest::Response>& stream) override {
    // One response goes out before the throw, so the crash hits an open stream: the client's first
    // Recv succeeds and its second one gets the error.
    if (Error err = stream.Send(rpctest::Response())) return err;
    throw std::logic_error("stream boom");
  }
};

// Runs before the test below installs handlers that outlive it.
TEST(PanicHandlerTest, CrashesAnswerInternal) {
  // Held by shared_ptr and copied into the handler, because the handler stays installed after this
  // test returns and runs again for later crashes.
  auto calls = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  InstallPanicHandler([calls, mu](std::string_view method, std::exception_ptr value) {
    // Handlers run on the thread that serves the crashing call, so the vector needs a lock.
    std::lock_guard lock(*mu);
    calls->push_back(std::string(method) + " " + PanicText(value));
  });

  auto capture = testhelper::LogCapture::New();
  rpc::Server server(rpc::ServerOptions{.unary_interceptors = {UnaryPanicHandler(capture->Logger())},
                                        .stream_interceptors = {StreamPanicHandler(capture->Logger())}});
  rpctest::RegisterTestServiceServer(server, std::make_shared<CrashingService>());
  testhelper::UnixServer serving(server);
  rpctest::TestServiceClient client(serving.Dial());

  for (const auto& [text, value] : {std::pair{"error", "boom"}, std::pair{"text", "plain text"}}) {
    rpctest::Request req;
    // "text" makes the service throw a bare C string; "error", like any other text, gets the
    // runtime_error "boom".
    req.set_text(text);
    auto resp = client.Unary(Context(), req);
    ASSERT_FALSE(resp);
    const status::Status st = status::Convert(resp.error());
    EXPECT_EQ(st.code(), codes::Internal);
    EXPECT_EQ(st.message(), std::string("panic: ") + value);
  }
  auto reader = client.ServerStream(Context(), rpctest::Request());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Recv());
  auto end = reader->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(status::Convert(end.error()).message(), "panic: stream boom");

  const auto records = capture->WithMessage("grpc panic");
  // Two unary crashes and one stream crash give three records in call order, so the last is the
  // stream's.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error"], "boom");
  EXPECT_EQ(records[0]["method"], "/ostrel.rpctest.TestService/Unary");
  EXPECT_FALSE(records[0]["backtrace"].get<std::string>().empty());
  EXPECT_EQ(records[2]["method"], "/ostrel.rpctest.TestService/ServerStream");
  std::lock_guard lock(*mu);
  EXPECT_EQ(*calls, (std::vector<std::string>{"/ostrel.rpctest.TestService/Unary boom",
                                              "/ostrel.rpctest.TestService/Unary plain text",
                                              "/ostrel.rpctest.TestService/ServerStream stream boom"}));
}

TEST(AdditionalHandlersTest, RunInInstallationOrderPastAFaultyOne) {
  // Handlers of an earlier test may still be installed: with one left over, before is 1 and the
  // count checked below is 4.
  const size_t before = AdditionalHandlerCount();
  std::vector<std::string> calls;
  InstallPanicHandler([&](std::string_view method, std::exception_ptr value) {
    calls.push_back("first " + std::string(method) + " " + PanicText(value));
  });
  InstallPanicHandler([](std::string_view, std::exception_ptr) { throw std::runtime_error("faulty handler"); });
  InstallPanicHandler([&](std::string_view method, std::exception_ptr) { calls.push_back("third"); });
  ASSERT_EQ(AdditionalHandlerCount(), before + 3);

  RunAdditionalHandlers("/ostrel.RefService/FindTag", Thrown("boom"));
  // The second handler throws and adds nothing, so three handlers leave two entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"first /ostrel.RefService/FindTag boom", "third"}));
}

}  // namespace
}  // namespace ostrel::panichandler
