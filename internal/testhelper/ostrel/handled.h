// What a running server's metrics page says of the calls it has handled,
// for tests that count where a router sent its calls. Header-only: a test
// that includes it links the server fixture's library already.
#ifndef OSTREL_INTERNAL_TESTHELPER_OSTREL_HANDLED_H_
#define OSTREL_INTERNAL_TESTHELPER_OSTREL_HANDLED_H_

#include <sstream>
#include <string>

#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::testhelper {

// The sum of the server's grpc_server_handled_total series for one method
// (every code and service), as its metrics page shows them now.
inline double Handled(const OstrelProcess& server, const std::string& method) {
  std::istringstream in(server.metrics());
  double sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("grpc_server_handled_total{")) continue;
    if (line.find("grpc_method=\"" + method + "\"") == std::string::npos) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_OSTREL_HANDLED_H_
