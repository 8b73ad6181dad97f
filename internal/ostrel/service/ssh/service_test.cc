// The RPCs driven by hand, where the client's timing or misbehaviour is the
// point: negotiation time-outs, a pusher that hangs up, bad first messages.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/service/ssh/server.h"
#include "internal/ostrel/service/ssh/testserver_test.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::ssh {
namespace {

using ::testing::HasSubstr;

// A pkt-line with payload.
std::string pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

// The value of the SSH served-bytes counter for cloneType.
double servedBytes(const std::string& cloneType) {
  // The counter lives in the process-wide default registry, so its value carries over from earlier
  // calls and tests. A caller must take it before and after a call and compare the difference.
  for (const auto& family : monitoring::DefaultRegistry()->Collect()) {
    if (family.name != "ostrel_ssh_upload_pack_served_bytes_total") continue;
    for (const auto& m : family.metric) {
      for (const auto& l : m.label) {
        if (l.name == "clone_type" && l.value == cloneType) return m.counter.value;
      }
    }
  }
  // A label value that has not been counted yet has no entry, and reads as 0. That lets a test
  // take its starting value before the first fetch of the process.
  return 0;
}

// How many processes have path among their arguments.
int processesWith(const std::string& path) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    // The directories named by a process ID are the ones in /proc that start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process can end between the listing and this read; the read then fails and the process is
    // not counted. The arguments in cmdline are separated by NUL bytes, so path is found when it
    // lies within a single argument.
    auto cmdline = os::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline && cmdline->find(path) != std::string::npos) ++n;
  }
  ::closedir(proc);
  return n;
}

// Reads a sidechannel until its end.
std::string readAll(sidechannel::ClientConn& conn) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = conn.Read(buf);
    // The end of the stream and a broken connection both come back as an error, and both end the
    // loop. Callers get whatever arrived and must judge from its content whether it is complete.
    if (!n) return out;
    out.append(buf, *n);
  }
}

// The absence of an error converts to OK, which the FinalVote cases rely on for pushes that
// succeed.
codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// The negotiation time-outs are 2 seconds, so that a client that stalls
// is cut off within the test.
class SSHServiceCallTest : public sshtest::SSHServiceTest {
 protected:
  // The 3-second pause of the upload-pack test must stay longer than these limits, or that test no
  // longer shows that the transfer outlives the negotiation time-out.
  void Configure(config::Cfg& cfg) override {
    cfg.timeout.upload_pack_negotiation = 2 * kSecond;
    cfg.timeout.upload_archive_negotiation = 2 * kSecond;
  }

  void SetUp() override {
    // The base set-up comes first because the import below needs repoPath_.
    SSHServiceTest::SetUp();
    // The number after each "data" is an exact byte count: "hello" and "first" are 5 letters plus
    // a newline, hence 6. Changing a text means changing its count, or the importer reads the
    // following commands wrongly.
    ASSERT_FALSE(testhelper::FastImport(repoPath_, "blob\nmark :1\ndata 6\nhello\n"
                                                   "commit refs/heads/main\n"
                                                   "committer J <j@example.com> 1700000000 +0000\ndata 6\nfirst\n"
                                                   "M 100644 :1 README\n"));
    main_ = Ref(repoPath_, "refs/heads/main");
  }

  SSHUploadPackWithSidechannelRequest uploadPackRequest() const {
    // No git_protocol is set, so the tests speak the original protocol: want lines, a flush
    // packet, then done.
    SSHUploadPackWithSidechannelRequest req;
    *req.mutable_repository() = repo_;
    return req;
  }

  std::string main_;
};

TEST_F(SSHServiceCallTest, UploadPackCountsEveryByteAndOutlastsTheTimeoutAfterDone) {
  // A pack of a few MiB that does not compress: while the client does not
  // read, Git's output piles up in its pipe.
  std::string noise(2 << 20, '\0');
  // A xorshift generator with a fixed start gives the same noise on each run. The start must not
  // be zero: shifting and xoring zero yields zero again, and the blob would compress to almost
  // nothing.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // The noise may contain newlines and NUL bytes, so the byte count (2 << 20 = 2097152) is what
  // marks its end. "from refs/heads/main^0" names the existing tip as parent; without it this
  // separate import would start a new root commit, and fast-import would refuse to move the branch
  // to it.
  ASSERT_FALSE(testhelper::FastImport(repoPath_, "blob\nmark :2\ndata " + std::to_string(noise.size()) + "\n" + noise +
                                                   "\ncommit refs/heads/main\n"
                                                   "committer J <j@example.com> 1700000001 +0000\ndata 7\nsecond\n"
                                                   "from refs/heads/main^0\nM 100644 :2 noise\n"));
  // The branch has moved, so the want below must name the new tip, which is the one Git
  // advertises.
  main_ = Ref(repoPath_, "refs/heads/main");
  const double before = servedBytes("full");
  std::string raw;
  auto [ctx, waiter] = sidechannel::RegisterSidechannel(ctx_, *registry_, [&](sidechannel::ClientConn& sc) -> Error {
    // With a 40-digit object ID the want payload is 5 + 40 + 1 = 46 bytes, so pkt prefixes it with
    // 46 + 4 = 50, written "0032". The "0000" flush ends the wants, and done ends the negotiation.
    if (Error err = sc.Write(pkt("want " + main_ + "\n") + "0000" + pktline::PktDone()).second) return err;
    // This closes the sending half alone; the pack still arrives on the other half.
    if (Error err = sc.CloseWrite()) return err;
    // The negotiation has ended: reading the pack long after the time-out
    // must not cut it off.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    raw = readAll(sc);
    return Error();
  });
  auto resp = SidechannelClient().SSHUploadPackWithSidechannel(ctx, uploadPackRequest());
  ASSERT_FALSE(waiter->Close());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->packfile_negotiation_statistics().wants(), 1);
  // Three frames were sent (want, flush and done), of which the statistics count two.
  EXPECT_EQ(resp->packfile_negotiation_statistics().packets(), 2);

  StringReader in(raw);
  std::string band1;
  size_t largest = 0;
  // Advertisement and pack both travel on band 1. The largest payload is taken over whichever band
  // it came on.
  ASSERT_FALSE(pktline::EachSidebandPacket(in, [&](uint8_t band, std::string_view payload) -> Error {
    if (band == 1) band1.append(payload);
    largest = std::max(largest, payload.size());
    return Error();
  }));
  EXPECT_THAT(band1, HasSubstr("PACK"));
  // Noise that does not compress makes the pack at least about as large as the blob, so a transfer
  // cut off by the time-out would fall short here.
  EXPECT_GT(band1.size(), noise.size());
  // Git's output was read 64 KiB at a time, so a full pipe became packets
  // of the largest size.
  EXPECT_EQ(largest, pktline::MaxSidebandData);
  // Served bytes are what reached the sidechannel: the framing counts too.
  EXPECT_GT(raw.size(), band1.size());
  // The counter is a double, but byte counts of this size are whole numbers it holds exactly, so
  // comparing for equality is sound.
  EXPECT_EQ(servedBytes("full") - before, static_cast<double>(raw.size()));
}

TEST_F(SSHServiceCallTest, UploadPackClientThatNeverNegotiatesIsCutOff) {
  // The client reads the advertisement but neither writes nor closes its sending half, so it is
  // the time-out that has to end the call.
  auto [ctx, waiter] = sidechannel::RegisterSidechannel(ctx_, *registry_, [&](sidechannel::ClientConn& sc) -> Error {
    (void)readAll(sc);
    return Error();
  });
  auto resp = SidechannelClient().SSHUploadPackWithSidechannel(ctx, uploadPackRequest());
  (void)waiter->Close();
  ASSERT_FALSE(resp);
  EXPECT_EQ(codeOf(resp.error()), codes::DeadlineExceeded);
  // The inner text says "canceled" although the code is DeadlineExceeded: the ticker stops Git by
  // cancelling its context, and that cancellation is the error being wrapped.
  EXPECT_THAT(messageOf(resp.error()), HasSubstr("waiting for negotiation: context canceled"));
  EXPECT_EQ(processesWith(repoPath_), 0);
}

// A want of an object the repository does not have: Git refuses it, and
// with filter blob:none the object counts as missing.
TEST_F(SSHServiceCallTest, UploadPackWantOfAMissingObject) {
  // Forty sevens form a well-formed object ID, so Git gets as far as looking the object up and
  // refuses it for being absent, not for its syntax.
  const std::string missing(40, '7');
  struct Case {
    std::string request;
    codes::Code code;
  };
  // The cases differ only in the filter. The "filter" capability on the want line is what permits
  // the filter line that follows it.
  const Case cases[] = {
      {pkt("want " + missing + " filter\n") + pkt("filter blob:none\n"), codes::NotFound},
      {pkt("want " + missing + "\n"), codes::Internal},
  };
  for (const Case& c : cases) {
    std::string raw;
    auto [ctx, waiter] = sidechannel::RegisterSidechannel(ctx_, *registry_, [&](sidechannel::ClientConn& sc) -> Error {
      if (Error err = sc.Write(c.request + "0000" + pktline::PktDone()).second) return err;
      if (Error err = sc.CloseWrite()) return err;
      raw = readAll(sc);
      return Error();
    });
    auto resp = SidechannelClient().SSHUploadPackWithSidechannel(ctx, uploadPackRequest());
    (void)waiter->Close();
    ASSERT_FALSE(resp) << c.request;
    EXPECT_EQ(codeOf(resp.error()), c.code) << c.request << ": " << resp.error().Message();
    // Standard error is put into the message quoted, so its final newline shows up as a backslash
    // and an n. Git exits with 128 when it dies of a fatal error.
    EXPECT_THAT(messageOf(resp.error()), HasSubstr("running upload-pack: cmd wait: exit status 128, stderr: "
                                                   "\"fatal: git upload-pack: not our ref " + missing + "\\n\""));
    // Git's error reached the client on band 2.
    StringReader in(raw);
    std::string band2;
    (void)pktline::EachSidebandPacket(in, [&](uint8_t band, std::string_view payload) -> Error {
      if (band == 2) band2.append(payload);
      return Error();
    });
    EXPECT_THAT(band2, HasSubstr("not our ref")) << c.request;
  }
}

TEST_F(SSHServiceCallTest, UploadArchive) {
  using Stream = rpc::ClientReaderWriter<SSHUploadArchiveRequest, SSHUploadArchiveResponse>;
  // Every response until the end of the call, and the call's error.
  auto finish = [](Stream& stream) {
    std::pair<std::vector<SSHUploadArchiveResponse>, Error> got;
    for (;;) {
      auto resp = stream.Recv();
      if (!resp) {
        // ErrEOF is how a call that succeeded ends, so it is left out and the returned error stays
        // empty.
        if (!Is(resp.error(), ErrEOF)) got.second = resp.error();
        return got;
      }
      got.first.push_back(std::move(*resp));
    }
  };
  SSHUploadArchiveRequest first;
  *first.mutable_repository() = repo_;

  // Input in the first message is refused before Git runs.
  {
    auto stream = client_->SSHUploadArchive(ctx_);
    ASSERT_TRUE(stream);
    // The input goes into a copy, because the cases below send first unchanged. The input itself
    // is well formed, so its position in the first message is the sole reason for the refusal.
    SSHUploadArchiveRequest withInput = first;
    withInput.set_stdin(pkt("argument HEAD\n") + "0000");
    ASSERT_FALSE(stream->Send(withInput));
    auto [responses, err] = finish(*stream);
    EXPECT_TRUE(responses.empty());
    EXPECT_EQ(codeOf(err), codes::InvalidArgument);
    EXPECT_EQ(messageOf(err), "non-empty stdin in first request");
  }

  // A tree-ish that does not exist: Git's error text, its exit status,
  // then the call's failure.
  {
    auto stream = client_->SSHUploadArchive(ctx_);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->Send(first));
    SSHUploadArchiveRequest input;
    // Each argument is a packet of its own: "argument --format=tar" and its newline are 22 bytes,
    // giving the prefix 26, "001a". The flush ends the argument list.
    input.set_stdin(pkt("argument --format=tar\n") + pkt("argument no-such-branch\n") + "0000");
    ASSERT_FALSE(stream->Send(input));
    ASSERT_FALSE(stream->CloseSend());
    auto [responses, err] = finish(*stream);
    std::string output, errors;
    for (const auto& r : responses) {
      output += r.stdout();
      errors += r.stderr();
    }
    ASSERT_FALSE(responses.empty());
    // The archiver's own error travels in the protocol's side band.
    EXPECT_THAT(output, HasSubstr("no-such-branch"));
    EXPECT_THAT(errors, HasSubstr("archiver died with error"));
    // The exit status must come in the last message, after the output and error text, since a
    // client may stop relaying once it knows the status.
    ASSERT_TRUE(responses.back().has_exit_status());
    EXPECT_NE(responses.back().exit_status().value(), 0);
    EXPECT_EQ(codeOf(err), codes::Internal);
    EXPECT_THAT(messageOf(err), HasSubstr("send: cmd wait: exit status"));
  }

  // A client that sends nothing is cut off, and Git with it.
  {
    auto stream = client_->SSHUploadArchive(ctx_);
    ASSERT_TRUE(stream);
    // The sending side is deliberately left open. Closing it would give Git an end of input, and
    // Git would end by itself before the time-out.
    ASSERT_FALSE(stream->Send(first));
    auto [responses, err] = finish(*stream);
    EXPECT_EQ(codeOf(err), codes::DeadlineExceeded) << err.Message();
    EXPECT_THAT(messageOf(err), HasSubstr("waiting for negotiation"));
    // Git was stopped and did not finish by itself, so no exit status may be reported to the
    // client.
    for (const auto& r : responses) EXPECT_FALSE(r.has_exit_status());
    EXPECT_EQ(processesWith(repoPath_), 0);
  }
}

using PushStream = rpc::ClientReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>;

// Drives a push by hand: a test sends firstRequest, reads the advertisement if it expects one,
// sends or closes its input, and lets finish drain the rest. Both readers consume the same stream,
// so advertisement has to come before finish.
class ReceivePackCallTest : public SSHServiceCallTest {
 protected:
  SSHReceivePackRequest firstRequest() const {
    SSHReceivePackRequest first;
    *first.mutable_repository() = repo_;
    first.set_wx_id("key-7");
    first.set_wx_username("jane");
    return first;
  }

  // Reads the advertisement: standard output up to its flush packet.
  static std::string advertisement(PushStream& stream) {
    std::string out;
    // The test is made on the collected text, not on one message, so a flush packet split over two
    // responses is still recognised.
    while (!out.ends_with("0000")) {
      auto resp = stream.Recv();
      if (!resp) {
        // Any end of the stream before the flush fails the test, even a regular one. ADD_FAILURE
        // is used because the fatal assertions cannot be used in a function that returns a value.
        ADD_FAILURE() << resp.error().Message();
        return out;
      }
      out += resp->stdout();
    }
    return out;
  }

  // The exit statuses sent until the end of the call, and its error.
  static std::pair<std::vector<int>, Error> finish(PushStream& stream) {
    std::pair<std::vector<int>, Error> got;
    for (;;) {
      auto resp = stream.Recv();
      if (!resp) {
        if (!Is(resp.error(), ErrEOF)) got.second = resp.error();
        return got;
      }
      // Each status is kept, not just the last, so that comparing with a list also shows a status
      // sent twice.
      if (resp->has_exit_status()) got.first.push_back(resp->exit_status().value());
    }
  }
};

TEST_F(ReceivePackCallTest, FirstMessageIsValidated) {
  struct Case {
    std::string name;
    std::function<void(SSHReceivePackRequest&)> change;
    codes::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"no user", [](auto& r) { r.clear_wx_id(); }, codes::InvalidArgument, "empty WxId"},
      {"input", [](auto& r) { r.set_stdin("0000"); }, codes::InvalidArgument, "non-empty data in first request"},
      {"no repository", [](auto& r) { r.clear_repository(); }, codes::InvalidArgument, "repository not set"},
      {"missing repository", [](auto& r) { r.mutable_repository()->set_relative_path("missing.git"); },
       codes::NotFound, "repository not found"},
  };
  for (const Case& c : cases) {
    auto stream = client_->SSHReceivePack(ctx_);
    ASSERT_TRUE(stream);
    SSHReceivePackRequest first = firstRequest();
    // The change is made to a fresh valid request, so each case has a single defect and cannot be
    // refused for another reason.
    c.change(first);
    // Sending succeeds even for a bad message; the refusal arrives when the responses are read.
    ASSERT_FALSE(stream->Send(first));
    auto [statuses, err] = finish(*stream);
    EXPECT_TRUE(statuses.empty()) << c.name;
    EXPECT_EQ(codeOf(err), c.code) << c.name << ": " << err.Message();
    EXPECT_THAT(messageOf(err), HasSubstr(c.message)) << c.name;
  }
}

TEST_F(ReceivePackCallTest, PusherThatHangsUpAfterTheAdvertisement) {
  auto stream = client_->SSHReceivePack(ctx_);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->Send(firstRequest()));
  EXPECT_THAT(advertisement(*stream), HasSubstr(main_ + " refs/heads/main"));
  // The client leaves without the flush that would end its command list, so Git finds the end of
  // input in the middle of the conversation. Compare PushOfNothingEndsWithoutExitStatus, where the
  // flush makes the same empty push a regular one.
  ASSERT_FALSE(stream->CloseSend());
  auto [statuses, err] = finish(*stream);
  // Git's status still reaches the client, exactly once, before the call ends with Canceled.
  EXPECT_EQ(statuses, std::vector<int>{128});
  EXPECT_EQ(codeOf(err), codes::Canceled) << err.Message();
  EXPECT_EQ(messageOf(err), "user canceled the push");
}

TEST_F(ReceivePackCallTest, PushOfNothingEndsWithoutExitStatus) {
  auto stream = client_->SSHReceivePack(ctx_);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->Send(firstRequest()));
  advertisement(*stream);
  SSHReceivePackRequest flush;
  // A lone flush is an empty list of ref updates, which Git accepts as a push with nothing to do.
  flush.set_stdin("0000");
  ASSERT_FALSE(stream->Send(flush));
  // The call ends once Git has, though the client keeps its side open.
  auto [statuses, err] = finish(*stream);
  EXPECT_TRUE(statuses.empty());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Ref(repoPath_, "refs/heads/main"), main_);
}

// The router's side of a call's transaction: answers the final vote with
// finalVote.
class FinalVoteManager final : public transaction::Manager {
 public:
  Error Stop(const Context&, const txinfo::Transaction&) override { return Error(); }
  Error Vote(const Context&, const txinfo::Transaction&, const voting::Vote& vote, voting::Phase phase) override {
    std::lock_guard lock(mu);
    // A default-constructed vote is the zero vote. The comparison adds 1 for a zero vote in the
    // Committed phase and 0 for anything else, though each vote gets the same answer.
    zeroVotes += vote == voting::Vote() && phase == voting::Phase::Committed;
    return finalVote;
  }
  // Guards finalVote and zeroVotes, which the test sets and reads while Vote may be called from
  // the server's threads.
  std::mutex mu;
  Error finalVote;
  int zeroVotes = 0;
};

class TransactionalReceivePackCallTest : public ReceivePackCallTest {
 protected:
  std::shared_ptr<transaction::Manager> TransactionManager() override { return tx_; }
  // Kept under its concrete type so that a test can change the answer between calls, while the
  // server sees it as a transaction::Manager. It is created with the fixture, so it exists before
  // SetUp runs.
  std::shared_ptr<FinalVoteManager> tx_ = std::make_shared<FinalVoteManager>();
};

TEST_F(TransactionalReceivePackCallTest, FinalVote) {
  struct Case {
    Error answer;
    codes::Code code;
  };
  // A stopped transaction does not fail the push, whereas any other refusal, such as a lost
  // quorum, turns into Aborted.
  const Case cases[] = {
      {Error(), codes::OK},
      {transaction::ErrTransactionStopped, codes::OK},
      {NewError("no quorum"), codes::Aborted},
  };
  for (const Case& c : cases) {
    {
      // The inner block releases the lock before the call starts. Vote takes the same mutex, so
      // holding it during the push would block the server for good.
      std::lock_guard lock(tx_->mu);
      tx_->finalVote = c.answer;
      tx_->zeroVotes = 0;
    }
    // The transaction travels in the call's metadata; the other push tests use plain ctx_ and so
    // take part in none.
    const Context ctx = metadata::AppendToOutgoingContext(
        ctx_, {txinfo::kTransactionKey, txinfo::Serialize({0, 51, "gamma", true})});
    auto stream = client_->SSHReceivePack(ctx);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->Send(firstRequest()));
    advertisement(*stream);
    SSHReceivePackRequest flush;
    flush.set_stdin("0000");
    ASSERT_FALSE(stream->Send(flush));
    auto [statuses, err] = finish(*stream);
    EXPECT_EQ(codeOf(err), c.code) << c.answer.Message() << ": " << err.Message();
    std::lock_guard lock(tx_->mu);
    // One zero vote is expected whatever the answer was: a refusal must not lead to a second try.
    EXPECT_EQ(tx_->zeroVotes, 1) << c.answer.Message();
  }
}

TEST(StderrCaptureTest, KeepsABoundedTextAndKnowsTheHangUpLine) {
  struct Case {
    std::vector<std::string> writes;
    size_t kept;
    bool hangUp;
  };
  const std::string line(kHangUpLine);
  // The hang-up line is 43 bytes and "error: something" with its newline 17, so the third case
  // keeps 60. In the last case 9957 letters and one line fill the 10000 bytes exactly; the second
  // line is dropped, and the text that merely ends with the line does not count as a hang-up.
  const Case cases[] = {
      {{line}, line.size(), true},
      {{"fatal: the remote end ", "hung up unexpectedly\n"}, line.size(), true},
      {{"error: something\n", line}, line.size() + 17, false},
      {{line, "x"}, line.size() + 1, false},
      {{std::string(kMaxStderrBytes, 'a'), "b"}, kMaxStderrBytes, false},
      {{std::string(kMaxStderrBytes - line.size(), 'a'), line, line}, kMaxStderrBytes, false},
  };
  for (const Case& c : cases) {
    stderrCapture capture;
    // Write reports success even when it drops bytes: reaching the bound is not a failure.
    for (const std::string& w : c.writes) EXPECT_FALSE(capture.Write(w));
    EXPECT_EQ(capture.text().size(), c.kept);
    EXPECT_EQ(capture.IsHangUp(), c.hangUp);
  }
}

}  // namespace
}  // namespace ostrel::ssh
