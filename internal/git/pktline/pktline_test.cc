/*
 * Checks packet reading, splitting and writing at their size limits, then the side-band writer,
 * the read monitor and the pack-start watcher. Table tests feed literal packets in small pieces,
 * so that results cannot depend on how a stream is cut. The monitor tests run real threads over
 * two pipes: the test writes as the client, Monitor passes the bytes on, and a reader thread
 * stands in for Git. TestTicker replaces the clock, so a timeout happens only when a test fires
 * it, and Eventually waits for effects on other threads.
 */
#include "internal/git/pktline/pktline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testhelper/log.h"
#include "internal/testhelper/chunked_reader.h"

namespace ostrel::pktline {
namespace {

using ::testing::ElementsAre;

using testhelper::ChunkedReader;

// Collects writes, one string each; fails the write numbered fail_at.
class RecordingWriter final : public Writer {
 public:
  // The default -1 equals no count of writes, so nothing fails. Failed writes are not recorded,
  // which means that once fail_at is reached, later writes fail too.
  explicit RecordingWriter(int fail_at = -1) : fail_at_(fail_at) {}
  Error Write(std::string_view data) override {
    // Needed when two bands write from different threads; All and direct reads of writes take no
    // lock and belong after those threads have been joined.
    std::lock_guard lock(mu_);
    if (static_cast<int>(writes.size()) == fail_at_) return NewError("broken pipe");
    writes.emplace_back(data);
    return Error();
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;

 private:
  std::mutex mu_;
  int fail_at_;
};

TEST(ReadTest, Packets) {
  // 65516 bytes, which with the header make exactly 65520, or "fff0".
  const std::string max_payload(MaxPktSize - 4, 'x');
  // The special packets are followed by "0006a\n", so a Read that took too much would be noticed.
  // "00A5" is 165, that is 4 + 161, and covers upper-case digits; "fff1" is one byte over the
  // limit.
  const struct {
    std::string input;
    std::string want;  // the packet, when it reads
    std::string err;   // the error's text, when it fails
  } cases[] = {
      {"0000" "0006a\n", "0000"},
      {"0001" "0006a\n", "0001"},
      {"0002" "0006a\n", "0002"},
      {"0003" "0006a\n", "0003"},
      {"0004" "0006a\n", "0004"},
      {"0009done\n", "0009done\n"},
      {"00A5" + std::string(161, 'y'), "00A5" + std::string(161, 'y')},
      {"fff0" + max_payload, "fff0" + max_payload},
      {"fff1" + max_payload + "x", "", "pktline: invalid length: 65521"},
      {"ffff", "", "pktline: invalid length: 65535"},
      {"00g4abcd", "", R"(pktline: decode length: strconv.ParseUint: parsing "00g4": invalid syntax)"},
      {"-004", "", R"(pktline: decode length: strconv.ParseUint: parsing "-004": invalid syntax)"},
      {"0009do", "", "unexpected EOF"},
      {"0009", "", "EOF"},
      {"00", "", "unexpected EOF"},
      {"", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 12));
    // One byte per read: a packet is put together from as many reads as it takes.
    ChunkedReader r(c.input, 1);
    auto pkt = Read(r);
    if (!c.err.empty()) {
      ASSERT_FALSE(pkt.has_value());
      EXPECT_EQ(pkt.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(pkt.has_value()) << pkt.error().Message();
    EXPECT_EQ(*pkt, c.want);
    // A special packet leaves the next one unread.
    if (c.want.size() == 4 && c.input.size() > 4) EXPECT_EQ(Read(r).value_or(""), "0006a\n");
  }
  // The table compares only the text of errors; these check their identity, on which callers that
  // use Is depend.
  StringReader eof("0009do");
  EXPECT_TRUE(Is(Read(eof).error(), ErrUnexpectedEOF));
  StringReader empty("");
  EXPECT_TRUE(Is(Read(empty).error(), ErrEOF));
}

TEST(SplitterTest, AsksForMoreOrFails) {
  // Unfinished inputs appear with at_eof false and true: the same bytes first ask for more and
  // then fail. An advance of 0 means that nothing was consumed.
  const struct {
    std::string data;
    bool at_eof;
    size_t advance;
    std::string token;  // "-" for no token
    std::string err;
  } cases[] = {
      {"", false, 0, "-"},
      {"", true, 0, "-"},
      {"00", false, 0, "-"},
      {"00", true, 0, "-", R"(pktLineSplitter: incomplete length prefix on "00")"},
      {"0009do", false, 0, "-"},
      {"0009do", true, 0, "-", "unexpected EOF"},
      {"0000rest", false, 4, "0000"},
      {"0002", true, 4, "0002"},
      {"0009done\nmore", false, 9, "0009done\n"},
      {"zz00", false, 0, "-", R"(pktLineSplitter: decode length: strconv.ParseUint: parsing "zz00": invalid syntax)"},
      {"fff1", false, 0, "-", "pktLineSplitter: invalid length: 65521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + (c.at_eof ? " at eof" : ""));
    SplitResult got = pktLineSplitter(c.data, c.at_eof);
    // The message of an empty Error is "<nil>", so rows without an error text are mapped to it.
    EXPECT_EQ(got.err.Message(), c.err.empty() ? "<nil>" : c.err);
    EXPECT_EQ(got.advance, c.advance);
    EXPECT_EQ(got.token ? std::string(*got.token) : "-", c.token);
  }
}

TEST(ScannerTest, WholePacketsThroughAFixedBuffer) {
  // As large as the scanner's whole buffer. In the stream it follows the eight bytes of
  // "0008abcd", so it fits only once those have been moved out of the way.
  const std::string big = "fff0" + std::string(MaxPktSize - 4, 'b');
  const std::string stream = "0008abcd" + big + "0000" + "0001" + big + "0005z" + "0004";
  // One byte at a time splits every header, seven bytes drift across the packet borders, and the
  // largest chunk can bring several packets in one read.
  for (size_t chunk : {size_t{1}, size_t{7}, MaxPktSize}) {
    SCOPED_TRACE(chunk);
    ChunkedReader r(stream, chunk);
    Scanner scanner = NewScanner(r);
    std::vector<std::string> got;
    while (scanner.Scan()) got.emplace_back(scanner.Bytes());
    EXPECT_FALSE(scanner.Err()) << scanner.Err().Message();
    EXPECT_THAT(got, ElementsAre("0008abcd", big, "0000", "0001", big, "0005z", "0004"));
  }

  // The second header promises five payload bytes and two arrive. The complete packet before it
  // must still come out, and only then the error.
  StringReader cut("0008abcd0009do");
  Scanner scanner = NewScanner(cut);
  ASSERT_TRUE(scanner.Scan());
  EXPECT_FALSE(scanner.Scan());
  EXPECT_TRUE(Is(scanner.Err(), ErrUnexpectedEOF));
}

TEST(WriteTest, WriteStringAndFlush) {
  RecordingWriter w;
  EXPECT_EQ(WriteString(w, ""), std::make_pair(size_t{0}, Error()));
  EXPECT_EQ(WriteString(w, "done\n"), std::make_pair(size_t{5}, Error()));
  auto [n, err] = WriteString(w, std::string(MaxPktSize - 4, 'x'));
  EXPECT_EQ(n, MaxPktSize - 4);
  EXPECT_FALSE(err);
  EXPECT_FALSE(WriteFlush(w));
  // Four packets in four writes show that header and payload go out together.
  ASSERT_EQ(w.writes.size(), 4u) << "one write per packet";
  EXPECT_EQ(w.writes[0], "0004");
  EXPECT_EQ(w.writes[1], "0009done\n");
  EXPECT_EQ(w.writes[2].substr(0, 5), "fff0x");
  EXPECT_EQ(w.writes[3], "0000");

  // 65517 + 4 is 65521, one byte over the limit; the count of writes stays at four.
  std::tie(n, err) = WriteString(w, std::string(MaxPktSize - 3, 'x'));
  EXPECT_EQ(err.Message(), "string too large: 65517 bytes");
  EXPECT_EQ(w.writes.size(), 4u) << "nothing written";

  // Nothing is ever recorded here, so the same setting fails both the packet and the flush after
  // it.
  RecordingWriter broken(0);
  std::tie(n, err) = WriteString(broken, "abc");
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_EQ(WriteFlush(broken).Message(), "broken pipe");

  EXPECT_EQ(PktFlush(), "0000");
  EXPECT_EQ(PktDone(), "0009done\n");
  EXPECT_TRUE(IsFlush("0000"));
  EXPECT_FALSE(IsFlush("0001"));
  EXPECT_FALSE(IsFlush("00000"));
  EXPECT_EQ(Data("0009done\n"), "done\n");
  EXPECT_EQ(Data("0000"), "");
}

TEST(PayloadTest, WholePacketsOnly) {
  struct Case {
    std::string pkt;
    std::string want;  // the payload, or the error
    bool ok;
  };
  // "000A" is 10, the four header bytes and six of payload. "0001" is no flush packet and so gets
  // as far as the length comparison.
  const Case cases[] = {
      {"0009done\n", "done\n", true},
      {"000Ax\n\n\n\n\n", "x\n\n\n\n\n", true},
      {"0004", "", true},
      {"000", "packet too small", false},
      {"0000", "flush packets do not have a payload", false},
      {"0001", "packet length 4 does not match header length 1", false},
      {"zz09done\n", R"(parsing length header "zz09": invalid syntax)", false},
      {"0009don", "packet length 7 does not match header length 9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkt);
    Result<std::string_view> got = Payload(c.pkt);
    // Has to stop the test on a mismatch, because the next line dereferences got according to
    // c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? std::string(*got) : got.error().Message(), c.want);
  }
}

TEST(SidebandWriterTest, PacketsAtTheBoundary) {
  // The last row is 131040 bytes: two full packets of 65515 and a rest of 10, whose header is 10 +
  // 5 = 15, "000f". No data gives no packet, not an empty one.
  const struct {
    size_t size;
    std::vector<std::string> headers;  // header and band byte of each packet
  } cases[] = {
      {0, {}},
      {1, {"0006\x01"}},
      {MaxSidebandData, {"fff0\x01"}},
      {MaxSidebandData + 1, {"fff0\x01", "0006\x01"}},
      {2 * MaxSidebandData + 10, {"fff0\x01", "fff0\x01", "000f\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    // The values repeat every 256 bytes, and 65515 is no multiple of 256, so a chunk copied from
    // another chunk's place would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    RecordingWriter w;
    SidebandWriter sw(w);
    writerFunc band1 = sw.Writer(1);
    ASSERT_FALSE(band1.Write(data));
    std::vector<std::string> headers;
    std::string payload;
    for (const auto& pkt : w.writes) {
      headers.push_back(pkt.substr(0, 5));
      payload += pkt.substr(5);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(payload, data);
  }
}

// Write 0 succeeds and write 1 fails, so of two full packets only the first one's 65515 bytes
// count.
TEST(SidebandWriterTest, FailedWriteCountsWholePacketsOnly) {
  RecordingWriter w(/*fail_at=*/1);
  SidebandWriter sw(w);
  auto [n, err] = sw.writeBand(2, std::string(MaxSidebandData * 2, 'e'));
  EXPECT_EQ(n, MaxSidebandData);
  EXPECT_EQ(err.Message(), "broken pipe");

  RecordingWriter w2(/*fail_at=*/1);
  SidebandWriter sw2(w2);
  // The same failure through the Writer interface, where the count can be had only from the error.
  Error short_write = sw2.Writer(2).Write(std::string(MaxSidebandData * 2, 'e'));
  EXPECT_EQ(BytesWritten(short_write), MaxSidebandData);
}

TEST(SidebandWriterTest, ConcurrentBandsStayWellFormed) {
  RecordingWriter w;
  auto sw = NewSidebandWriter(w);
  // Thread one sends slices of up to 4000 bytes, each a single packet, while thread two sends
  // 200000 bytes in one call, which take four packets. Both threads therefore compete for the lock
  // with calls of different length.
  const std::string data1(3 * MaxSidebandData + 5, '1');
  const std::string data2(200000, '2');
  std::thread t1([&] {
    auto band = sw->Writer(1);
    // A failed ASSERT inside the lambda returns only from the lambda, so the joins below still
    // run.
    for (size_t i = 0; i < data1.size(); i += 4000) ASSERT_FALSE(band.Write(data1.substr(i, 4000)));
  });
  std::thread t2([&] {
    auto band = sw->Writer(2);
    ASSERT_FALSE(band.Write(data2));
  });
  t1.join();
  t2.join();

  // Read back as one stream: every packet parses, and each band's data is whole.
  StringReader r(w.All());
  Scanner scanner = NewScanner(r);
  std::string got[3];
  while (scanner.Scan()) {
    std::string_view data = Data(scanner.Bytes());
    ASSERT_FALSE(data.empty());
    const int band = data[0];
    // Also guards the index into got, which has three elements.
    ASSERT_TRUE(band == 1 || band == 2);
    got[band] += data.substr(1);
  }
  EXPECT_FALSE(scanner.Err());
  EXPECT_EQ(got[1], data1);
  EXPECT_EQ(got[2], data2);
}

// Behaves like a real timer, but fires when told: a tick only arrives while
// it is armed.
class TestTicker final : public helper::Ticker {
 public:
  // The one slot lets Fire deliver its tick even when the watcher has not reached Recv yet.
  TestTicker() : c_(1) {}
  Chan<TimePoint>& C() override { return c_; }
  void Reset() override {
    std::lock_guard lock(mu_);
    armed_ = true;
    ++resets_;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    armed_ = false;
    ++stops_;
  }
  // Fires when armed; whether it did.
  bool Fire() {
    std::lock_guard lock(mu_);
    // A stopped or unarmed ticker refuses to fire, which is how tests show that the timer is off.
    // Firing disarms it as well, so one Reset allows one tick.
    if (!armed_) return false;
    armed_ = false;
    return c_.TrySend(Clock::now());
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  Chan<TimePoint> c_;
  std::mutex mu_;
  bool armed_ = false;
  int resets_ = 0;
  int stops_ = 0;
};

// Polls until cond holds, for at most ten seconds.
template <typename F>
bool Eventually(F cond) {
  // Gives false on timeout and reports nothing, so callers wrap it in ASSERT or EXPECT. What cond
  // reads is changed by other threads and must be atomic or locked.
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A running monitor over a client stream that the test writes into: what
// Git would read comes out of the monitor's pipe.
class MonitorFixture {
 public:
  explicit MonitorFixture(std::string_view expected = "0009done\n") {
    auto client = Pipe();
    client_reader_ = std::move(client->first);
    client_writer_ = std::move(client->second);
    std::tie(ctx_, cancel_ctx_) = WithCancel(Context());
    auto made = NewReadMonitor(ctx_, *client_reader_, logs_->Logger());
    std::tie(git_stdin_, monitor_, cleanup_) = std::move(*made);
    // Reads the pipe all the time, so that the monitor's writes find a taker. It ends when a read
    // fails, which includes the end of the stream.
    git_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = git_stdin_->Read(buf);
        if (!n) break;
        // Taken after Read has returned, so GitRead does not wait while the pipe is idle.
        std::lock_guard lock(mu_);
        git_read_.append(buf, *n);
      }
      git_eof_ = true;
    });
    monitor_thread_ = std::thread([this, expected = std::string(expected)] {
      monitor_->Monitor(ctx_, expected, ticker_, [this] { ++cancels_; });
      monitor_done_ = true;
    });
    // Without this wait a test could call Fire before Monitor has armed the ticker, and the tick
    // would be refused.
    EXPECT_TRUE(Eventually([&] { return ticker_->Resets() == 1; })) << "armed before scanning";
  }
  ~MonitorFixture() {
    (void)client_writer_->Close();
    // The order matters: closing the client's end lets Monitor finish and close the pipe, which in
    // turn ends the Git thread. Joining before the close would hang on a stream that is still
    // open. Cancelling the context last releases the watcher.
    monitor_thread_.join();
    git_.join();
    cancel_ctx_();
    cleanup_();
  }

  void Send(std::string_view data) { ASSERT_FALSE(client_writer_->Write(data)); }
  void EndStream() { (void)client_writer_->Close(); }
  std::string GitRead() {
    std::lock_guard lock(mu_);
    return git_read_;
  }
  ReadMonitor& monitor() { return *monitor_; }

  // Initialised with the members, so the log and the ticker exist before the constructor's body
  // starts threads that use them.
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<TestTicker> ticker_ = std::make_shared<TestTicker>();
  // Counters and flags set on the monitor's, the watcher's or the Git thread and polled from the
  // test.
  std::atomic<int> cancels_{0};
  std::atomic<bool> git_eof_{false};
  std::atomic<bool> monitor_done_{false};
  Context ctx_;
  CancelFunc cancel_ctx_;

 private:
  std::unique_ptr<PipeReader> client_reader_;
  std::unique_ptr<PipeWriter> client_writer_;
  std::shared_ptr<PipeReader> git_stdin_;
  std::unique_ptr<ReadMonitor> monitor_;
  std::function<void()> cleanup_;
  std::thread git_;
  std::thread monitor_thread_;
  std::mutex mu_;
  std::string git_read_;
};

TEST(ReadMonitorTest, ExpectedPacketStopsTheTimer) {
  MonitorFixture f;
  // 0x32 is 50: four header bytes, "want ", 40 digits and a newline. Neither this packet nor the
  // flush may stop the timer.
  const std::string before = "0032want 0123456789012345678901234567890123456789\n0000";
  f.Send(before);
  f.Send("0009done\n");
  ASSERT_TRUE(Eventually([&] { return f.ticker_->Stops() == 1; }));
  EXPECT_FALSE(f.ticker_->Fire()) << "the timer is off while the client keeps the stream open";
  // Scanning ended at the expected packet, so bytes that would fail as a header now pass without
  // an error in the log.
  f.Send("trailing bytes, no pkt-line at all");
  f.EndStream();
  ASSERT_TRUE(Eventually([&] { return f.git_eof_.load(); }));
  EXPECT_EQ(f.GitRead(), before + "0009done\ntrailing bytes, no pkt-line at all");
  EXPECT_EQ(f.cancels_, 0);
  EXPECT_TRUE(f.logs_->Records().empty());
}

TEST(ReadMonitorTest, EndNegotiationStopsTheTimerWithoutThePacket) {
  MonitorFixture f;
  f.Send("0008have");
  f.monitor().EndNegotiation();
  // The second call must not stop the ticker again. EndNegotiation works on the calling thread, so
  // the count can be checked without waiting.
  f.monitor().EndNegotiation();
  EXPECT_EQ(f.ticker_->Stops(), 1);
  EXPECT_FALSE(f.ticker_->Fire());
  f.Send("0000");
  f.EndStream();
  ASSERT_TRUE(Eventually([&] { return f.git_eof_.load(); }));
  EXPECT_EQ(f.GitRead(), "0008have0000");
  EXPECT_EQ(f.cancels_, 0);
}

TEST(ReadMonitorTest, TimeoutCancelsOnce) {
  MonitorFixture f;
  f.Send("0008have");
  ASSERT_TRUE(f.ticker_->Fire());
  ASSERT_TRUE(Eventually([&] { return f.cancels_ == 1; }));
  // Git still gets everything, the packet that came too late included.
  f.Send("0009done\n");
  f.EndStream();
  ASSERT_TRUE(Eventually([&] { return f.git_eof_.load(); }));
  EXPECT_EQ(f.GitRead(), "0008have0009done\n");
  EXPECT_EQ(f.cancels_, 1);
  // The watcher and the late packet both end the timer, yet the ticker is stopped once.
  EXPECT_EQ(f.ticker_->Stops(), 1);
}

TEST(ReadMonitorTest, ScanFailureIsLoggedAndTheRestPassesThrough) {
  MonitorFixture f("0000");
  // "0008have" is a whole packet; the scan then fails on "xyz!", by which time these bytes have
  // already passed through the tee.
  f.Send("0008havexyz! and more");
  ASSERT_EQ(f.logs_->WaitFor("failed scanning stream for specified packet").size(), 1u);
  // Polled because Monitor logs the failure first and ends the timer after that.
  EXPECT_TRUE(Eventually([&] { return f.ticker_->Stops() == 1; }));
  // Equal to the expected packet, but the scan is over, so it reaches Git as plain bytes.
  f.Send("0000");
  f.EndStream();
  ASSERT_TRUE(Eventually([&] { return f.git_eof_.load(); }));
  EXPECT_EQ(f.GitRead(), "0008havexyz! and more0000");
  EXPECT_EQ(f.cancels_, 0);
  auto records = f.logs_->WithMessage("failed scanning stream for specified packet");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error"], R"(pktLineSplitter: decode length: strconv.ParseUint: parsing "xyz!": invalid syntax)");
}

TEST(ReadMonitorTest, ScanFailureAfterCancellationIsNotLogged) {
  MonitorFixture f("0000");
  // Cancelled before the bad bytes are sent, so the context already reports ErrCanceled when the
  // scan fails.
  f.cancel_ctx_();
  f.Send("zzzz");
  f.EndStream();
  // Looking at the log any earlier could pass merely because the scan had not failed yet.
  ASSERT_TRUE(Eventually([&] { return f.monitor_done_.load(); }));
  EXPECT_TRUE(f.logs_->WithMessage("failed scanning stream for specified packet").empty());
  // The monitor is done once it has handed everything on; Git may still be reading it.
  ASSERT_TRUE(Eventually([&] { return f.git_eof_.load(); }));
  EXPECT_EQ(f.GitRead(), "zzzz");
  // The watcher saw the end of the context and stopped the ticker.
  EXPECT_TRUE(Eventually([&] { return f.ticker_->Stops() == 1; }));
}

TEST(ReadMonitorTest, GitGoneEndsTheMonitor) {
  auto client = Pipe();
  auto logs = testhelper::LogCapture::New();
  auto made = NewReadMonitor(Context(), *client->first, logs->Logger());
  ASSERT_TRUE(made.has_value());
  auto& [git_stdin, monitor, cleanup] = *made;
  // Closed before Monitor starts, so the tee's first write into the pipe already fails. The
  // fixture would not do here, since its thread keeps reading that end.
  ASSERT_FALSE(git_stdin->Close());
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] { monitor->Monitor(ctx, "0000", std::make_shared<TestTicker>(), [] {}); });
  ASSERT_FALSE(client->second->Write("0008have"));
  // The tee's write fails: the scan ends, and the drain with the next read.
  EXPECT_EQ(logs->WaitFor("failed scanning stream for specified packet").size(), 1u);
  // The drain is waiting for input and notices the closed pipe only when it has something to
  // write; without this packet the join would hang.
  ASSERT_FALSE(client->second->Write("0009done\n"));
  t.join();
  cancel();
  cleanup();
}

// Git's output from its first packet to the start of its pack, as each
// protocol sends it; the watcher must see the start however the output is
// split into writes.
TEST(PackStartWatcherTest, SeesThePackStartAcrossAnySplit) {
  auto pkt = [](std::string_view payload) {
    StringWriter out;
    EXPECT_FALSE(WriteString(out, payload).second);
    return out.str();
  };
  struct Case {
    const char* name;
    std::string output;
    bool packStarts;
  };
  const std::string oid(40, 'a');
  const std::string v2Acks = pkt("acknowledgments\n") + pkt("ACK " + oid + "\n") + pkt("ready\n") + "0001";
  // The rows without a start hold near misses: "packfile" at the end of a ref name, and the
  // section name with one byte more. The raw pack is built with an explicit length of 8, because
  // its zero bytes would otherwise cut the string short.
  const std::vector<Case> cases = {
      {"v2 packfile section", v2Acks + pkt("packfile\n") + pkt("\x01PACK"), true},
      {"v2 progress before pack data", pkt("packfile\n") + pkt("\x02counting..."), true},
      {"v2 acknowledgements only", pkt("acknowledgments\n") + pkt("NAK\n") + "0000", false},
      {"v2 ls-refs answer", pkt(oid + " refs/heads/packfile\n") + "0000", false},
      {"a longer packet that begins like the section", pkt("packfile\nx"), false},
      {"v0 side-band pack", pkt("NAK\n") + pkt("\x01PACK"), true},
      {"v0 side-band progress only", pkt("NAK\n") + pkt("\x02Counting objects"), false},
      {"v0 pack without side-band", pkt("NAK\n") + std::string("PACK\0\0\0\2", 8), true},
      {"not packets", "hello, world", false},
  };
  for (const Case& c : cases) {
    // Single bytes split headers and markers at every position, three bytes put the cuts
    // elsewhere, and the last size sends everything in one write.
    for (size_t chunk : {size_t{1}, size_t{3}, c.output.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", writes of " + std::to_string(chunk));
      RecordingWriter out;
      int started = 0;
      PackStartWatcher watcher(out, [&] { ++started; });
      for (size_t i = 0; i < c.output.size(); i += chunk) {
        ASSERT_FALSE(watcher.Write(std::string_view(c.output).substr(i, chunk)));
      }
      EXPECT_EQ(started, c.packStarts ? 1 : 0);
      // What follows passes untouched, and a pack that has begun does not
      // begin again.
      ASSERT_FALSE(watcher.Write(pkt("\x01PACK")));
      EXPECT_EQ(out.All(), c.output + pkt("\x01PACK"));
      // Checked only where the pack had begun: in the other rows the extra packet may itself be
      // the start, so the count may rightly rise.
      if (c.packStarts) EXPECT_EQ(started, 1);
    }
  }
}

}  // namespace
}  // namespace ostrel::pktline
