// The calls of methods no registered service serves, on the library's
// callback generic service: each call gets a thread of its own that runs
// the server's fallback handler as it runs a registered method's, with the
// library's callbacks turned into blocking reads and writes.
//
// Internal to the RPC runtime.
//
// Thread safety: one reader and one writer may use a call at once.
#ifndef OSTREL_INTERNAL_GRPC_RPC_GENERIC_CALL_H_
#define OSTREL_INTERNAL_GRPC_RPC_GENERIC_CALL_H_

#include <grpcpp/generic/async_generic_service.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/grpc/rpc/raw_call.h"

namespace ostrel::rpc::internal {

// Takes every call of an unregistered method and runs handler on it, on a
// thread of its own, with the method's full name. Wait returns once every
// handler thread has ended.
class FallbackService final : public grpc::CallbackGenericService {
 public:
  using Handler = std::function<grpc::Status(const std::string& method, ServerCall& call)>;
  explicit FallbackService(Handler handler) : handler_(std::move(handler)) {}
  ~FallbackService() override { Wait(); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  void Wait();

 private:
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace ostrel::rpc::internal

#endif  // OSTREL_INTERNAL_GRPC_RPC_GENERIC_CALL_H_
