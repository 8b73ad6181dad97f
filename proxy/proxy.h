// The transparent stream proxy: forwards any RPC, unary or streaming, to a
// primary backend and any number of secondaries without decoding its
// messages. The client's messages go to every backend; only the primary's
// header, responses and trailer go back to the client, and the
// secondaries' responses are read and dropped.
//
// A director decides, from the method and the client's first message, where
// a call goes, and may give each backend its own first message, context,
// error handler, and a finaliser that runs when the call is over.
//
// Thread safety: a handler serves any number of calls concurrently; each
// call runs its own tasks and joins them before it returns.
#ifndef OSTREL_PROXY_PROXY_H_
#define OSTREL_PROXY_PROXY_H_

#include <grpcpp/support/byte_buffer.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"

namespace ostrel::proxy {

// One backend of a proxied call.
struct Destination {
  Context Ctx;                              // the backend call's context; its metadata is sent
  std::shared_ptr<rpc::ClientConn> Conn;
  // The first request message this backend receives, in place of the one
  // the director peeked at. Without one (a director that did not peek), the
  // backend receives the client's messages as they are.
  std::optional<std::string> Msg;
  std::function<Error(Error)> ErrHandler;   // optional; sees this backend's failures
};

// Adjusts the context every backend stream is opened with (its metadata,
// its deadline).
using CallOption = std::function<Context(const Context&)>;

// The director's answer.
class StreamParameters {
 public:
  StreamParameters(Destination primary, std::vector<Destination> secondaries,
                   std::function<Error()> finalizer = nullptr, std::vector<CallOption> call_options = {})
      : primary_(std::move(primary)),
        secondaries_(std::move(secondaries)),
        finalizer_(std::move(finalizer)),
        call_options_(std::move(call_options)) {}

  const Destination& Primary() const { return primary_; }
  const std::vector<Destination>& Secondaries() const { return secondaries_; }
  const std::vector<CallOption>& CallOptions() const { return call_options_; }
  // Runs the finaliser; no error when there is none.
  Error RequestFinalizer() const { return finalizer_ ? finalizer_() : Error(); }

 private:
  Destination primary_;
  std::vector<Destination> secondaries_;
  std::function<Error()> finalizer_;
  std::vector<CallOption> call_options_;
};

// Gives the director the client's first message.
class StreamPeeker {
 public:
  virtual ~StreamPeeker() = default;
  virtual Result<std::string> Peek() = 0;
};

using StreamDirector =
    std::function<Result<StreamParameters>(const Context& ctx, std::string_view full_method, StreamPeeker& peeker)>;

inline const Error ErrInvalidPeekCount = NewError("peek count must be greater than zero");

// The handler of proxied calls: asks the director, then HandleStream.
rpc::StreamHandler TransparentHandler(StreamDirector director);

// Proxies the client's call on src to the destinations. The call ends as
// soon as the primary and the secondaries have finished, whether or not the
// client has closed its side. When the result is the primary's own error,
// the call's error-tracking skip flag is set: the backend reports it.
Error HandleStream(rpc::ServerStream& src, std::string_view full_method, const StreamParameters& params);

// Registers a service whose methods are all served, as bidirectional streams,
// by the given handlers.
void RegisterStreamHandlers(rpc::ServiceRegistrar& server, std::string service_name,
                            const std::map<std::string, rpc::StreamHandler>& handlers);

}  // namespace ostrel::proxy

#endif  // OSTREL_PROXY_PROXY_H_
