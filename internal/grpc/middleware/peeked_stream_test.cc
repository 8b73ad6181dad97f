#include "internal/grpc/middleware/peeked_stream.h"

#include <gtest/gtest.h>

#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::middleware {
namespace {

using rpctest::Request;
using rpctest::Response;

const ContextKey<std::string> kPeekedKey{"peeked"};

// Joins the texts of every request, prefixed with what the interceptor saw;
// receive errors other than the end are joined in brackets.
class Joiner final : public rpctest::TestServiceServer {
 public:
  Error ClientStream(rpc::ServerReader<Request, Response>& stream) override {
    const std::string* peeked = stream.context().Value(kPeekedKey);
    std::string all = peeked ? *peeked + ":" : "";
    for (;;) {
      auto req = stream.Recv();
      if (!req) {
        if (Is(req.error(), ErrEOF)) break;
        all += "[" + req.error().Message() + "]";
        continue;
      }
      all += req->text();
    }
    Response resp;
    resp.set_text(all);
    return stream.SendAndClose(resp);
  }
};

TEST(PeekedStreamTest, ReplaysTheFirstRequestOrItsError) {
  rpc::ServerOptions opts;
  // Peeks at the first request as another message type with the same field,
  // so the replay has to go through the wire form.
  opts.stream_interceptors.push_back([](rpc::ServerStream& stream, const rpc::MethodInfo&,
                                        const rpc::StreamHandler& next) {
    auto first = std::make_unique<Response>();
    const Error err = stream.RecvMsg(*first);
    if (!err && first->text() == "fail") {
      auto peeked = NewPeekedStream(stream.context(), nullptr, NewError("first request refused"), stream);
      return next(*peeked);
    }
    const std::string text = err ? err.Message() : first->text();
    auto peeked = NewPeekedStream(WithValue(stream.context(), kPeekedKey, text), err ? nullptr : std::move(first),
                                  Error(), stream);
    return next(*peeked);
  });
  rpc::Server server(std::move(opts));
  rpctest::RegisterTestServiceServer(server, std::make_shared<Joiner>());
  testhelper::UnixServer unix(server);
  rpctest::TestServiceClient client(unix.Dial());

  auto call = [&](std::vector<std::string> texts) -> Result<std::string> {
    auto writer = client.ClientStream(Context());
    if (!writer) return std::unexpected(writer.error());
    for (const auto& text : texts) {
      Request req;
      req.set_text(text);
      if (Error err = writer->Send(req)) return std::unexpected(err);
    }
    auto resp = writer->CloseAndRecv();
    if (!resp) return std::unexpected(resp.error());
    return resp->text();
  };

  auto joined = call({"a", "b", "c"});
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(*joined, "a:abc");

  // The stored error comes once; the wrapped stream is read after it.
  auto refused = call({"fail", "x"});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(*refused, "[first request refused]x");
}

}  // namespace
}  // namespace ostrel::middleware
