// The byte streams of streamio as the base Reader and Writer, for code that
// takes those (Git's standard streams, a hook's): a reader of a call's
// messages that skips messages without data, and writers that send under a
// call's one send lock and report how much went out before a failure.
//
// Thread safety: a MessageReader belongs to one thread; OutputWriters made
// on the same mutex may be used from several threads.
#ifndef OSTREL_STREAMIO_ADAPTERS_H_
#define OSTREL_STREAMIO_ADAPTERS_H_

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "streamio/streamio.h"

namespace ostrel::streamio {

// A message without data is skipped by receiving the next one, so a read
// returns at least one byte or an error (ErrEOF at the end of the client's
// stream).
class MessageReader final : public ostrel::Reader {
 public:
  explicit MessageReader(RecvFunc recv) : reader_(std::move(recv)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  streamio::Reader reader_;
};

// What a MessageReader receives from a call whose requests carry standard
// input in `stdin`: the stdin of stream's next request.
template <typename Stream>
RecvFunc RecvStdin(Stream& stream) {
  return [&stream]() -> std::pair<std::string, Error> {
    auto req = stream.Recv();
    if (!req) return {"", req.error()};
    return {std::move(*req->mutable_stdin()), Error()};
  };
}

// What an OutputWriter sends on a call whose responses carry standard
// output in `stdout` and standard error in `stderr`: a Resp carrying only
// the chunk.
template <typename Resp, typename Stream>
SendFunc SendStdout(Stream& stream) {
  return [&stream](std::string_view chunk) {
    Resp resp;
    resp.set_stdout(std::string(chunk));
    return stream.Send(resp);
  };
}
template <typename Resp, typename Stream>
SendFunc SendStderr(Stream& stream) {
  return [&stream](std::string_view chunk) {
    Resp resp;
    resp.set_stderr(std::string(chunk));
    return stream.Send(resp);
  };
}

// Sends each write in messages of at most WriteBufferSize bytes built by
// send, under mu (NewSyncWriter). A failed send ends the write; the bytes
// sent before it travel with the error as a ShortWriteError.
class OutputWriter final : public ostrel::Writer {
 public:
  OutputWriter(std::mutex& mu, SendFunc send) : writer_(NewSyncWriter(mu, std::move(send))) {}
  Error Write(std::string_view data) override;

 private:
  streamio::Writer writer_;
};

}  // namespace ostrel::streamio

#endif  // OSTREL_STREAMIO_ADAPTERS_H_
