// What the hook service's tests run their servers with: a server of the
// server factory serving a Unix socket until the factory stops it.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVING_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVING_TEST_H_

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/ostrel/server/server_factory.h"

namespace ostrel::service::hookservicetest {

// Serves from construction; the factory's Stop ends served.
struct Serving {
  Serving(std::shared_ptr<server::Server> s, const std::string& socket) : server(std::move(s)) {
    auto listener = net::Listen("unix", socket);
    if (!listener) throw std::runtime_error(listener.error().Message());
    served = std::async(std::launch::async,
                        [this, l = std::move(*listener)]() mutable { return server->Serve(std::move(l)); });
  }
  std::shared_ptr<server::Server> server;
  std::future<Error> served;
};

}  // namespace ostrel::service::hookservicetest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_SERVING_TEST_H_
