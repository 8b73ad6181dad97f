// Stand-ins for what the coordinator's director is given in tests that
// stop before any node is contacted: a primary that does not change, the
// client's first message as the proxy would peek it, and connections to
// nodes that are never reached.
//
// Thread safety: FixedPrimary may be read from any thread while no test
// changes its primary; the rest belongs to its test.
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_DIRECTOR_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_DIRECTOR_H_

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/nodes/nodes.h"
#include "proxy/proxy.h"
#include "shared.pb.h"

namespace ostrel::kestrane::kestranetest {

// Names `primary` the primary of every repository.
class FixedPrimary final : public nodes::PrimaryGetter {
 public:
  Result<std::string> GetPrimary(const Context&, const std::string&, int64_t) const override { return primary; }
  std::string primary = "s1";
};

// Gives msg as the client's first message.
class BytesPeeker final : public proxy::StreamPeeker {
 public:
  explicit BytesPeeker(const google::protobuf::Message& msg) : bytes_(msg.SerializeAsString()) {}
  Result<std::string> Peek() override { return bytes_; }

 private:
  std::string bytes_;
};

// The repository message of a request.
inline Repository Repo(const std::string& storage, const std::string& path) {
  Repository r;
  r.set_storage_name(storage);
  r.set_relative_path(path);
  return r;
}

// The virtual storage `name` of the storages, each a node at
// "unix:/nonexistent/<storage>" with the token, whose connections are
// added to conns. Dialling is lazy, so nothing fails until a call is made.
inline config::VirtualStorage UnreachableNodes(const std::string& name, const std::vector<std::string>& storages,
                                               const std::string& token, nodes::Connections& conns) {
  config::VirtualStorage vs{name, {}, 0};
  for (const std::string& s : storages) {
    conns[name][s] = *rpc::ClientConn::Dial("unix:/nonexistent/" + s);
    vs.nodes.push_back(config::Node{s, "unix:/nonexistent/" + s, token});
  }
  return vs;
}

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_DIRECTOR_H_
