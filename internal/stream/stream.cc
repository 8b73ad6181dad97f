/*
 * Moves bytes between sockets, readers, writers and RPC responses. Handler relays responses on the
 * calling thread while a detached thread sends; ProxyPktLine runs one detached thread per
 * direction and waits for their results on a queue. Neither joins its threads, so what the threads
 * share with the caller is held by shared pointers. The first failure of a buffered writer is kept
 * and returned by its later calls.
 */
#include "internal/stream/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"

namespace ostrel::stream {

namespace {

constexpr size_t kStdoutBufferSize = 256 * 1024;

// Collects writes and passes them on in pieces of the buffer's size.
class bufferedWriter final : public Writer {
 public:
  // Keeps a reference, so w must outlive this object. Nothing is flushed on destruction; the owner
  // must call Flush at the end.
  explicit bufferedWriter(Writer& w) : w_(w) { buf_.reserve(kStdoutBufferSize); }
  Error Write(std::string_view data) override {
    if (err_) return err_;
    // Fills a partly used buffer first, which keeps the bytes in order. With 100 KiB held, a write
    // of 600 KiB adds 156, flushes 256 and passes the remaining 444 on in one write.
    while (!data.empty()) {
      if (buf_.empty() && data.size() >= kStdoutBufferSize) {
        // A large write goes through unbuffered.
        err_ = w_.Write(data);
        return err_;
      }
      const size_t n = std::min(kStdoutBufferSize - buf_.size(), data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kStdoutBufferSize) {
        if (Error err = Flush()) return err;
      }
    }
    return Error();
  }
  Error Flush() {
    if (err_ || buf_.empty()) return err_;
    err_ = w_.Write(buf_);
    buf_.clear();
    return err_;
  }

 private:
  Writer& w_;
  std::string buf_;
  Error err_;
};

}  // namespace

SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns whatever one read delivers, which may be less than buf holds. buf must not be empty,
// since a read of 0 bytes is reported as the end of the stream.
Result<size_t> SocketConn::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno == EINTR) continue;
    return std::unexpected(SyscallError("read", errno));
  }
}

Error SocketConn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE, which would end the process by default.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SocketConn::CloseWrite() {
  // The peer sees the end of the stream, while its answer can still be read.
  if (::shutdown(fd_, SHUT_WR) != 0) return SyscallError("shutdown", errno);
  return Error();
}

Error SocketConn::Close() {
  // The descriptor itself stays allocated until the last user lets go, so
  // that a task still holding the connection can never reach a descriptor
  // that has been reused meanwhile.
  if (closed_.exchange(true)) return Error();
  // ENOTCONN means the connection is already gone, which is what Close wants.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return SyscallError("shutdown", errno);
  return Error();
}

void NoopSender(SendResult) {}

std::pair<int32_t, Error> Handler(const Receiver& recv, Sender send, Writer& out, Writer& err) {
  // Shared with the detached sender, which may still report after Handler has returned; the single
  // slot takes that report without a reader.
  auto sent = std::make_shared<Chan<Error>>(1);
  std::thread([send = std::move(send), sent] { send(sent); }).detach();

  int32_t status = 0;
  for (;;) {
    Result<StdoutStderrResponse> resp = recv();
    if (!resp) {
      if (!Is(resp.error(), ErrEOF)) return {status, resp.error()};
      break;
    }
    // The status outlives its response: the stream may go on after it, and errors further down are
    // returned along with it.
    if (resp->exitStatus) status = *resp->exitStatus;
    if (!resp->err.empty()) {
      if (Error werr = err.Write(resp->err)) return {status, werr};
    }
    if (!resp->out.empty()) {
      if (Error werr = out.Write(resp->out)) return {status, werr};
    }
  }
  // Looks only once, without waiting. An empty Error in the slot means that the sender succeeded.
  if (std::optional<Error> sendErr = sent->TryRecv(); sendErr && *sendErr) {
    return {status, Errorf("stdin send error: %w", *sendErr)};
  }
  return {status, Error()};
}

Error ProxyPktLine(std::shared_ptr<Conn> conn, std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                   std::shared_ptr<Writer> err, bool buffer_stdout) {
  // Either copy reports once; the one-slot queues never block the copies.
  auto requestDone = std::make_shared<Chan<Error>>(1);
  auto responseDone = std::make_shared<Chan<Error>>(1);
  // One slot for each copy, so the one that finishes after the caller has left can still report
  // and end. The flag is true for the request copy.
  auto results = std::make_shared<Chan<std::pair<bool, Error>>>(2);

  std::thread([conn, in, results] {
    Error result;
    // The sending direction is ended only after a complete copy, so a failed request does not look
    // finished to the peer.
    if (auto copied = Copy(*conn, *in); !copied) {
      result = Errorf("copy request: %w", copied.error());
    } else if (Error cerr = conn->CloseWrite()) {
      result = Errorf("close request: %w", cerr);
    }
    results->Send({true, result});
  }).detach();

  std::thread([conn, out, err, buffer_stdout, results] {
    std::optional<bufferedWriter> buffered;
    Writer* stdoutWriter = out.get();
    // The buffer lives in this thread's frame, because the copy can go on after ProxyPktLine has
    // returned.
    if (buffer_stdout) stdoutWriter = &buffered.emplace(*out);
    Error result = pktline::EachSidebandPacket(*conn, [&](uint8_t band, std::string_view payload) -> Error {
      switch (band) {
        case 1:
          return stdoutWriter->Write(payload);
        case 2:
          return err->Write(payload);
        default:
          return Errorf("unexpected band: %d", band);
      }
    });
    if (result) result = Errorf("copy response: %w", result);
    // Flushes even when the copy failed, so that output received before the failure is passed on;
    // the earlier error takes precedence.
    if (buffered) {
      if (Error ferr = buffered->Flush(); ferr && !result) result = Errorf("flush response: %w", ferr);
    }
    results->Send({false, result});
  }).detach();

  // A successful request only means waiting on for the response, whose result then decides. If the
  // response comes first, the loop ends without the request's result.
  for (;;) {
    std::optional<std::pair<bool, Error>> got = results->Recv();
    if (!got) return Error();
    auto& [isRequest, result] = *got;
    if (isRequest) {
      if (result) return result;
      continue;
    }
    return result;
  }
}

}  // namespace ostrel::stream
