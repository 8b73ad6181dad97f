// Relays between a program's standard streams and the RPCs or side
// connections that carry them: the responses of a call that streams
// standard output, standard error and an exit status (Handler), and a side
// connection that takes standard input raw and returns side-band packets
// (ProxyPktLine). They know nothing of the calls they serve.
//
// Thread safety: each call runs its own tasks; the writers given to one
// call are written only by that call's tasks.
#ifndef OSTREL_INTERNAL_STREAM_STREAM_H_
#define OSTREL_INTERNAL_STREAM_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::stream {

// One response of a call that streams a command's output.
struct StdoutStderrResponse {
  std::optional<int32_t> exitStatus;
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
};

// The view of a generated response that has the fields stdout, stderr
// and exit_status.
template <typename Resp>
StdoutStderrResponse ResponseOf(const Resp& resp) {
  StdoutStderrResponse r;
  if (resp.has_exit_status()) r.exitStatus = resp.exit_status().value();
  r.out = resp.stdout();
  r.err = resp.stderr();
  return r;
}

// Where a send task reports its one result; it never waits for it to be
// taken.
using SendResult = std::shared_ptr<Chan<Error>>;
using Sender = std::function<void(SendResult)>;
using Receiver = std::function<Result<StdoutStderrResponse>()>;

// A sender that does nothing and reports nothing.
void NoopSender(SendResult);

// Starts send as a detached task and relays the responses of recv to out
// and err (standard error first within one response) until the call ends.
// The status is the last exit status received (0 without any). A failed
// receive (other than the end of the stream) or write is returned as is; a
// normal end returns "stdin send error: %w" when the sender has already
// reported an error, and no error otherwise: it neither waits for nor stops
// the sender.
std::pair<int32_t, Error> Handler(const Receiver& recv, Sender send, Writer& out, Writer& err);

// The connection ProxyPktLine works on: a byte stream whose sending
// direction can be ended on its own.
class Conn : public Reader, public Writer {
 public:
  virtual Error CloseWrite() = 0;
};

// A connected stream socket as a Conn; it owns fd and closes it when it
// goes. Close shuts both directions down at once (a second Close does
// nothing); the descriptor is released only with the object.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;
  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  Error CloseWrite() override;
  Error Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Copies in to conn (then ends conn's sending direction) and, at the same
// time, conn's side-band packets to out (band 1) and err (band 2). A failed
// request copy ("copy request: %w", "close request: %w") ends it at once;
// otherwise the response copy's result does ("copy response: %w" with
// "unexpected band: %d" for other bands; "flush response: %w"). It does not
// wait for the request copy once the response copy is done. With
// buffer_stdout, out is written in pieces of up to 256 KiB.
Error ProxyPktLine(std::shared_ptr<Conn> conn, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                   std::shared_ptr<Writer> err, bool buffer_stdout);

}  // namespace ostrel::stream

#endif  // OSTREL_INTERNAL_STREAM_STREAM_H_
