// Git's standard streams over the messages of the service's bidirectional
// calls: a reader of the `stdin` of each request after the first, and
// writers that send `stdout` or `stderr` chunks under the call's one send
// lock.
//
// Thread safety: a reader belongs to one thread; writers made on the same
// lock may be used from several threads.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SSH_STREAMS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SSH_STREAMS_H_

#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/grpc/rpc/stream.h"
#include "streamio/streamio.h"

namespace ostrel::ssh {

// The stdin of each further request, received only when nothing is
// buffered; the end of the client's stream is the end of input.
template <typename Req, typename Resp>
class stdinReader final : public Reader {
 public:
  explicit stdinReader(rpc::ServerReaderWriter<Req, Resp>& stream)
      : reader_(streamio::NewReader([&stream]() -> std::pair<std::string, Error> {
          Result<Req> req = stream.Recv();
          if (!req) return {"", req.error()};
          return {std::move(*req->mutable_stdin()), Error()};
        })) {}

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      auto [n, err] = reader_.Read(buf);
      if (n > 0) return n;
      if (err) return std::unexpected(err);
      // A request without stdin: receive the next one.
    }
  }

 private:
  streamio::Reader reader_;
};

// Sends each write in responses of at most streamio::WriteBufferSize bytes
// built by send, under mu. A failed send ends the write; the bytes sent
// before it travel with the error.
class outputWriter final : public Writer {
 public:
  outputWriter(std::mutex& mu, streamio::SendFunc send) : writer_(streamio::NewSyncWriter(mu, std::move(send))) {}

  Error Write(std::string_view data) override {
    auto [n, err] = writer_.WriteCounted(data);
    if (err && n > 0) return Error(ShortWriteError(n, err));
    return err;
  }

 private:
  streamio::Writer writer_;
};

}  // namespace ostrel::ssh

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SSH_STREAMS_H_
