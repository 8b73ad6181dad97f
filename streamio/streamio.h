// Byte streams carried by RPC messages: a Reader that joins the data chunks
// of received messages into one stream of bytes, and a Writer that cuts a
// stream of bytes into chunks of at most WriteBufferSize bytes, each sent as
// one message. Streaming handlers use them to connect RPC streams with child
// processes and files.
//
// Thread safety: a Reader, and a Writer made by NewWriter, belong to one
// thread at a time. Writers made by NewSyncWriter on the same mutex may be
// used from several threads: each chunk is sent under the mutex, so chunks
// of different writers interleave but never overlap.
#ifndef OSTREL_STREAMIO_STREAMIO_H_
#define OSTREL_STREAMIO_STREAMIO_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::streamio {

// The largest chunk a Writer sends in one message (128 KiB); also the size
// handlers give their copy buffers.
inline constexpr size_t WriteBufferSize = 131072;

// Receives the next message's data. It may return data together with an
// error (ErrEOF at the end of the stream): the data comes first.
using RecvFunc = std::function<std::pair<std::string, Error>()>;

// Sends one chunk as a message.
using SendFunc = std::function<Error(std::string_view chunk)>;

class Reader {
 public:
  explicit Reader(RecvFunc recv) : recv_(std::move(recv)) {}

  // Copies buffered data into buf, first receiving a chunk when nothing is
  // buffered and no error was seen. The receive function's error comes with
  // the last bytes of its chunk, and once seen it is all every later read
  // returns: the receive function is never called again. An empty chunk
  // without an error reads as 0 bytes and no error.
  std::pair<size_t, Error> Read(std::span<char> buf);

 private:
  RecvFunc recv_;
  std::string data_;
  size_t off_ = 0;  // bytes of data_ already read
  Error err_;
};

class Writer final : public ostrel::Writer {
 public:
  // mu, when given, is held around every send.
  Writer(SendFunc send, std::mutex* mu) : send_(std::move(send)), mu_(mu) {}

  // Sends data in order, in chunks of WriteBufferSize bytes and a last one
  // with the rest; nothing for empty data. At the first failing send, the
  // bytes of the chunks sent before it and the error.
  std::pair<size_t, Error> WriteCounted(std::string_view data);
  Error Write(std::string_view data) override { return WriteCounted(data).second; }

 private:
  SendFunc send_;
  std::mutex* mu_;
};

Reader NewReader(RecvFunc recv);
Writer NewWriter(SendFunc send);
// A writer whose sends all happen while holding mu, which must outlive it.
Writer NewSyncWriter(std::mutex& mu, SendFunc send);

}  // namespace ostrel::streamio

#endif  // OSTREL_STREAMIO_STREAMIO_H_
