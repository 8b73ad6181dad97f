// Call metadata: the key/value lists that travel with an RPC, and the
// contexts that carry them.
//
// Keys are lower case (they are lowered when set); each key holds a list of
// values. Incoming metadata is what the caller sent; outgoing metadata is
// what a call made with the context will send. Metadata in a context is never
// changed: functions that add to it copy it into a new context.
#ifndef OSTREL_INTERNAL_GRPC_METADATA_METADATA_H_
#define OSTREL_INTERNAL_GRPC_METADATA_METADATA_H_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace ostrel::metadata {

class MD {
 public:
  MD() = default;
  // Metadata from pairs of key and value: {"k1", "v1", "k2", "v2"}.
  static MD Pairs(std::initializer_list<std::string_view> kv);

  // The values of key (any case), empty when absent.
  const std::vector<std::string>& Get(std::string_view key) const;
  // The first value of key, or "".
  std::string GetFirst(std::string_view key) const;
  void Set(std::string_view key, std::vector<std::string> values);
  void Append(std::string_view key, std::string value);
  void Delete(std::string_view key);

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

  // The union of the given metadata, values appended in order.
  static MD Join(std::initializer_list<const MD*> mds);

  friend bool operator==(const MD&, const MD&) = default;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// The caller's metadata carried by ctx (as the RPC server put it there).
const MD* FromIncomingContext(const Context& ctx);
Context NewIncomingContext(const Context& ctx, MD md);

// The metadata that calls made with ctx send.
const MD* FromOutgoingContext(const Context& ctx);
Context NewOutgoingContext(const Context& ctx, MD md);
// A context whose outgoing metadata is ctx's with the pairs appended.
Context AppendToOutgoingContext(const Context& ctx, std::initializer_list<std::string_view> kv);

// A context whose incoming metadata is ctx's outgoing metadata; ctx itself
// when it has none.
Context OutgoingToIncoming(const Context& ctx);

// A context whose outgoing metadata is ctx's incoming metadata (replacing
// any set before), so that a call to another server forwards the caller's
// metadata; ctx itself when it has no incoming metadata. The caller's
// "authorization" is left out: a call to another server carries only the
// credentials of that server.
Context IncomingToOutgoing(const Context& ctx);

// The first value of key in ctx's incoming metadata, "" when there is none.
// Incoming keys are lower case and key is matched exactly, so a key with an
// upper-case letter finds nothing.
std::string GetValue(const Context& ctx, std::string_view key);

}  // namespace ostrel::metadata

#endif  // OSTREL_INTERNAL_GRPC_METADATA_METADATA_H_
