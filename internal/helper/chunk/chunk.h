// Chunker: cuts a stream of response items into messages that stay below
// the RPC framework's message size limit.
//
// Items are appended to the pending response of a caller-supplied Sender;
// the response is sent before the encoded items would reach 1 MiB
// (kMaxMessageSize), so the items of one response add up to at most
// 1,048,575 bytes. The few bytes a response adds around each item are not
// counted. An item of 1 MiB or more travels in a response of its own (when it
// is the first item, after an empty response).
//
// Thread safety: a Chunker belongs to one RPC task; not synchronised.
#ifndef OSTREL_INTERNAL_HELPER_CHUNK_CHUNK_H_
#define OSTREL_INTERNAL_HELPER_CHUNK_CHUNK_H_

#include <google/protobuf/message.h>

#include <cstddef>

#include "internal/base/error.h"

namespace ostrel::chunk {

inline constexpr size_t kMaxMessageSize = 1024 * 1024;

// One kind of response message, implemented by the caller.
class Sender {
 public:
  virtual ~Sender() = default;
  // Adds one item to the pending response.
  virtual void Append(const google::protobuf::Message& item) = 0;
  // Starts a new, empty pending response.
  virtual void Reset() = 0;
  // Sends the pending response on the stream.
  virtual Error Send() = 0;
};

class Chunker {
 public:
  explicit Chunker(Sender& s) : s_(s) {}

  // Appends item, first sending the pending response when item would make
  // it reach the limit. A send error is returned and item is not appended.
  Error Send(const google::protobuf::Message& item);

  // Sends the pending response, if any item is pending. Call once after the
  // last item.
  Error Flush();

 private:
  Sender& s_;
  size_t size_ = 0;       // encoded size of the pending items
  bool pending_ = false;  // items appended since the last send
};

// A Chunker with nothing pending.
inline Chunker New(Sender& s) { return Chunker(s); }

}  // namespace ostrel::chunk

#endif  // OSTREL_INTERNAL_HELPER_CHUNK_CHUNK_H_
