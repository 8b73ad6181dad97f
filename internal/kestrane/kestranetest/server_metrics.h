// What a real server's metrics say about the calls it answered, for tests
// that check whether the router called a server at all.
//
// Thread safety: as OstrelProcess::metrics, which reads the server's
// metrics listener.
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVER_METRICS_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVER_METRICS_H_

#include <sstream>
#include <string>

#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::kestrane::kestranetest {

// The sum of a server's grpc_server_handled_total series for one method.
inline double Handled(const testhelper::OstrelProcess& server, const std::string& method) {
  std::istringstream in(server.metrics());
  double sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("grpc_server_handled_total{")) continue;
    if (line.find("grpc_method=\"" + method + "\"") == std::string::npos) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVER_METRICS_H_
