/*
 * Drives Handler and ProxyPktLine with scripted peers and checks the output, status and error text
 * they give. The Handler cases pass it a Receiver and a Sender built in the test and collect what
 * it writes in one Transcript. The ProxyPktLine cases use a real socket pair: the proxy gets one
 * end, and the test plays the server on the other with raw Git pkt-line bytes.
 */
#include "internal/stream/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"

namespace ostrel::stream {
namespace {

// A writer that records every write, in order, with its stream's name.
struct Transcript {
  // Shared by every Into of this transcript, which makes the order between two streams visible; mu
  // guards the appends.
  std::vector<std::string> events;
  std::mutex mu;
  // Keeps a reference, so the Transcript has to outlive its writers.
  class Into final : public Writer {
   public:
    Into(Transcript& t, std::string name) : t_(t), name_(std::move(name)) {}
    Error Write(std::string_view data) override {
      std::lock_guard lock(t_.mu);
      t_.events.push_back(name_ + ":" + std::string(data));
      return Error();
    }

   private:
    Transcript& t_;
    std::string name_;
  };
};

// The script sits behind a shared pointer so that copies of the returned receiver take from one
// queue. Once it is empty each further call gives ErrEOF, so a script need not name its normal
// end.
Receiver Replay(std::deque<Result<StdoutStderrResponse>> responses) {
  auto queue = std::make_shared<std::deque<Result<StdoutStderrResponse>>>(std::move(responses));
  return [queue]() -> Result<StdoutStderrResponse> {
    if (queue->empty()) return std::unexpected(ErrEOF);
    auto next = std::move(queue->front());
    queue->pop_front();
    return next;
  };
}

StdoutStderrResponse Resp(std::string out, std::string err, std::optional<int32_t> status = std::nullopt) {
  return StdoutStderrResponse{status, std::move(out), std::move(err)};
}

TEST(HandlerTest, RelaysInOrderAndTheLastStatusWins) {
  Transcript t;
  Transcript::Into out(t, "out"), err(t, "err");
  // The statuses seen are none, 3, 0, none, so the result is 0: the later 0 replaces 3, and the
  // last response, which has none, leaves it alone. Within the first response stderr is written
  // before stdout, and empty strings produce no write, hence four events.
  auto [status, e] = Handler(Replay({Resp("o1", "e1"), Resp("", "", 3), Resp("o2", "", 0), Resp("", "e2")}),
                             NoopSender, out, err);
  EXPECT_FALSE(e);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.events, (std::vector<std::string>{"err:e1", "out:o1", "out:o2", "err:e2"}));

  auto [none, e2] = Handler(Replay({Resp("x", "")}), NoopSender, out, err);
  EXPECT_FALSE(e2);
  EXPECT_EQ(none, 0);
  auto [seven, e3] = Handler(Replay({Resp("", "", 7)}), NoopSender, out, err);
  EXPECT_FALSE(e3);
  EXPECT_EQ(seven, 7);
}

TEST(HandlerTest, ReceiveErrorKeepsWrittenOutput) {
  Transcript t;
  Transcript::Into out(t, "out"), err(t, "err");
  auto [status, e] =
      Handler(Replay({Resp("partial", ""), std::unexpected(Errorf("rpc error: code = Internal desc = boom"))}),
              NoopSender, out, err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "rpc error: code = Internal desc = boom");
  EXPECT_EQ(t.events, (std::vector<std::string>{"out:partial"}));
}

TEST(HandlerTest, SenderFailure) {
  Transcript t;
  Transcript::Into out(t, "out"), err(t, "err");
  // The sender has reported its failure before the stream ends.
  auto reported = std::make_shared<Chan<bool>>(1);
  Sender failing = [reported](SendResult r) {
    r->TrySend(Errorf("read stdin: broken"));
    reported->Send(true);
  };
  // Waits for the sender's report before it yields status 0, then ends. The failure is thus known
  // before the stream finishes, and it has to outrank the successful status.
  Receiver afterReport = [reported, done = false]() mutable -> Result<StdoutStderrResponse> {
    if (done) return std::unexpected(ErrEOF);
    done = true;
    (void)reported->Recv();
    return Resp("", "", 0);
  };
  auto [status, e] = Handler(afterReport, failing, out, err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "stdin send error: read stdin: broken");

  // A sender still busy when the stream ends is not waited for.
  auto release = std::make_shared<Chan<bool>>();
  // Blocks until release is closed, which happens only after Handler has returned; a Handler that
  // waited for its sender would hang here. The captured shared pointer keeps the channel alive for
  // a sender that outlasts the test body.
  Sender busy = [release](SendResult) { (void)release->Recv(); };
  auto [status2, e2] = Handler(Replay({Resp("", "", 0)}), busy, out, err);
  EXPECT_FALSE(e2);
  release->Close();
}

// Both ends of a connected Unix stream socket pair.
std::pair<std::shared_ptr<SocketConn>, int> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<SocketConn>(fds[0]), fds[1]};
}

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return std::unexpected(ErrEOF);
    const size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.erase(0, n);
    return n;
  }

 private:
  std::string s_;
};

// A reader that never ends: it blocks for the rest of the process, as a
// hook's standard input may. Releasing it while the process exits would let
// the abandoned copy run into the process's teardown.
class EndlessReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    (void)gate.Recv();
    return std::unexpected(ErrEOF);
  }
  Chan<bool> gate;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// One sideband packet: the length counts its own 4 digits and the band byte, hence the 5. For band
// 1 and payload "a" the digits are 0006.
std::string Pkt(char band, std::string_view payload) {
  return Sprintf("%04x", payload.size() + 5) + band + std::string(payload);
}

TEST(ProxyPktLineTest, ServerSessions) {
  struct Case {
    const char* name;
    std::string serverSends;
    std::string wantOut, wantErr;
    std::string wantError;  // empty: success
  };
  const std::string big(pktline::MaxSidebandData, 'p');
  // The cut packet announces 000b, 11 bytes, but only 7 arrive: the length, the band and "ab".
  // "fff1" is refused on its length alone, 65521. Output from before a bad packet is kept, as the
  // "a" of the flush case shows.
  const Case cases[] = {
      {"nothing", "", "", "", ""},
      {"bands", Pkt('\2', "Counting\n") + Pkt('\1', "PACK") + Pkt('\1', big), "PACK" + big, "Counting\n", ""},
      {"flush", Pkt('\1', "a") + "0000", "a", "", R"(copy response: invalid sideband packet: "0000")"},
      {"band 3", Pkt('\3', "x"), "", "", "copy response: unexpected band: 3"},
      {"too long", "fff1", "", "", "copy response: pktLineSplitter: invalid length: 65521"},
      {"cut packet", Pkt('\1', "abcdef").substr(0, 7), "", "", "copy response: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, server] = SocketPair();
    std::string serverGot;
    // The peer answers only after it has read the whole request, so a proxy that did not end its
    // sending side when its input ran out would leave both ends waiting.
    std::thread peer([&, server = server] {
      serverGot = ReadAll(server);  // until the hook ends its sending side
      (void)FdWriter(server).Write(c.serverSends);
      ::close(server);
    });
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    const Error e = ProxyPktLine(conn, std::make_shared<StringReader>("want abc\n"), out, err, true);
    // Joined first, because the peer's thread writes serverGot.
    peer.join();
    EXPECT_EQ(serverGot, "want abc\n");
    if (c.wantError.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.wantError);
    }
    EXPECT_EQ(out->str(), c.wantOut);
    EXPECT_EQ(err->str(), c.wantErr);
  }
}

TEST(ProxyPktLineTest, DoesNotWaitForEndlessInput) {
  // The whole reply and the end of the stream are queued in the socket before the proxy starts.
  auto [conn, server] = SocketPair();
  (void)FdWriter(server).Write(Pkt('\1', "done"));
  ::close(server);
  auto in = std::make_shared<EndlessReader>();
  auto out = std::make_shared<StringWriter>();
  EXPECT_FALSE(ProxyPktLine(conn, in, out, std::make_shared<StringWriter>(), false));
  EXPECT_EQ(out->str(), "done");
}

}  // namespace
}  // namespace ostrel::stream
