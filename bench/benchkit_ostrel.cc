/*
 * Fills unset program paths with compiled-in ones, then starts a server process that the caller
 * owns.
 */
#include "bench/benchkit_ostrel.h"

#include "bench/benchkit.h"

namespace ostrel::bench {

std::unique_ptr<testhelper::OstrelProcess> StartOstrel(testhelper::OstrelOptions opts) {
  if (opts.binary.empty()) opts.binary = OSTREL_BINARY;
  if (opts.bin_dir.empty()) opts.bin_dir = OSTREL_BIN_DIR;
  auto server = std::make_unique<testhelper::OstrelProcess>(std::move(opts));
  // Fail does not return, so callers get only a server with a connection.
  if (server->conn() == nullptr) Fail("the server did not start");
  return server;
}

}  // namespace ostrel::bench
