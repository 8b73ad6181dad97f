/*
 * Feeds hand-built pkt-line answers to ReferenceDiscovery, FetchPack and SendPack and checks the
 * error text, the decoded references and the counts per band. Pkt and Band frame the payloads, and
 * kService opens a reference advertisement. ParseBothWays runs a body through Parse and again
 * through Feed and Finish, so the cases also show that chunk borders do not change the outcome.
 * Tables of bodies and expected errors cover the failures; the other parser tests look at the
 * state a successful parse leaves behind.
 */
#include "internal/git/stats/http_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"

namespace ostrel::stats {
namespace {

using ::testing::ElementsAre;

// The four hex digits count themselves, so "NAK\n" becomes "0008NAK\n".
std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }
// The band byte belongs to the payload: Band(4, "x") has length 4 + 1 + 1, hence "0006", then the
// byte 4 and "x".
std::string Band(char band, std::string_view payload) { return Pkt(std::string(1, band) + std::string(payload)); }

const std::string kOID(40, 'a');
const std::string kFlush = "0000";
const std::string kService = Pkt("# service=git-upload-pack\n") + kFlush;
// The duration expected for a packet that never came, which cannot be mistaken for a measured
// zero.
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

// Parses body whole through a reader and again fed one byte at a time: both
// must end alike. Returns the whole parse's error text ("" for none).
template <typename Parser>
std::string ParseBothWays(const std::string& body, Parser& whole) {
  StringReader r(body);
  const Error err = whole.Parse(r);
  // Only the error of this second parser is compared; the counts, references and callbacks that
  // tests look at belong to whole.
  Parser bytewise;
  Error fed;
  for (char c : body) {
    if ((fed = bytewise.Feed(std::string_view(&c, 1)))) break;
  }
  // Feed cannot know that no more bytes follow, so an answer cut short shows up here. After an
  // error from Feed the parse is over and Finish is not called.
  if (!fed) fed = bytewise.Finish();
  EXPECT_EQ(fed.Message(), err.Message()) << "fed byte by byte";
  return err ? err.Message() : "";
}

TEST(ReferenceDiscoveryTest, Advertisements) {
  struct Case {
    std::string name, body, err;
  };
  // "0032" announces 50 bytes, 46 of them payload, but just the 40 of kOID follow. The "bad
  // length" row takes its text from the splitter itself, so the parser has to pass that error on
  // unchanged.
  const std::vector<Case> cases = {
      {"receive-pack service", Pkt("# service=git-receive-pack\n") + kFlush,
       R"(unexpected header "# service=git-receive-pack")"},
      {"no flush after service", Pkt("# service=git-upload-pack\n") + Pkt(kOID + " HEAD\n"),
       "missing flush after service announcement"},
      {"first line without NUL", kService + Pkt(kOID + " HEAD\n") + kFlush, "invalid first reference line"},
      {"first line without space", kService + Pkt(kOID + std::string(1, '\0') + "caps\n") + kFlush,
       "invalid reference line"},
      {"later line without space", kService + Pkt(kOID + " HEAD" + std::string(1, '\0') + "caps\n") + Pkt(kOID) +
                                       kFlush,
       "invalid reference line"},
      {"packet after the final flush",
       kService + Pkt(kOID + " HEAD" + std::string(1, '\0') + "caps\n") + kFlush + Pkt("x\n"),
       "received packet after flush"},
      {"no references", kService, "received no references"},
      {"no final flush", kService + Pkt(kOID + " HEAD" + std::string(1, '\0') + "caps\n"),
       "discovery ended prematurely"},
      {"cut inside a packet", kService + "0032" + kOID, "unexpected EOF"},
      {"cut inside a length", kService + "00", R"(pktLineSplitter: incomplete length prefix on "00")"},
      {"bad length", kService + "zzzz", pktline::pktLineSplitter("zzzz", false).err.Message()},
  };
  for (const Case& c : cases) {
    ReferenceDiscovery d;
    EXPECT_EQ(ParseBothWays(c.body, d), c.err) << c.name;
  }
}

TEST(ReferenceDiscoveryTest, OneReferenceWithCapabilities) {
  const std::string body =
      kService + Pkt(kOID + " refs/heads/main" + std::string(1, '\0') + "multi_ack side-band-64k\n") + kFlush;
  ReferenceDiscovery d;
  ASSERT_EQ(ParseBothWays(body, d), "");
  EXPECT_THAT(d.Refs, ElementsAre(Reference{kOID, "refs/heads/main"}));
  EXPECT_THAT(d.Caps, ElementsAre("multi_ack", "side-band-64k"));
  // Flushes count as packets: service line, flush, reference line, flush.
  EXPECT_EQ(d.Packets, 4);
  // Trailing newlines do not count; flushes add nothing.
  EXPECT_EQ(d.PayloadSize, 25 + 40 + 1 + 15 + 1 + 23);
  ASSERT_TRUE(d.FirstPacket && d.LastPacket);
  EXPECT_LE(*d.FirstPacket, *d.LastPacket);
}

TEST(ReferenceDiscoveryTest, EmptyCapabilityListAndPeeledTags) {
  const std::string body = kService + Pkt(kOID + " HEAD" + std::string(1, '\0')) +
                           Pkt(kOID + " refs/tags/v1\n") + Pkt(kOID + " refs/tags/v1^{}\n") + kFlush;
  ReferenceDiscovery d;
  ASSERT_EQ(ParseBothWays(body, d), "");
  // A NUL with nothing after it yields one empty capability, not an empty list.
  EXPECT_THAT(d.Caps, ElementsAre(""));
  ASSERT_EQ(d.Refs.size(), 3u);
  EXPECT_EQ(d.Refs[2].Name, "refs/tags/v1^{}");
}

TEST(FetchPackTest, Answers) {
  struct Case {
    std::string name, body, err;
  };
  const std::string nak = Pkt("NAK\n");
  // NAK has to come first, and a flush in its place is reported as an empty string. "0004" and
  // "0001" bring no band byte and fail alike. "0010" announces 16 bytes, 12 of them payload, and
  // two arrive.
  const std::vector<Case> cases = {
      {"acknowledgement instead of NAK", Pkt("ACK " + kOID + " common\n") + kFlush,
       R"(expected NAK, got "ACK )" + kOID + R"( common\n")"},
      {"flush first", kFlush, R"(expected NAK, got "")"},
      {"band 4", nak + Band(4, "x") + kFlush, "invalid band index: 4"},
      {"empty packet", nak + "0004" + kFlush, "empty packet in PACK data"},
      {"special packet", nak + "0001" + kFlush, "empty packet in PACK data"},
      {"packet after flush", nak + kFlush + Band(1, "x"), "received extra packet after flush"},
      {"no final flush", nak + Band(1, "PACK"), "POST response did not end in flush"},
      {"nothing at all", "", "POST response did not end in flush"},
      {"cut inside a packet", nak + "0010PA", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    FetchPack f;
    EXPECT_EQ(ParseBothWays(c.body, f), c.err) << c.name;
  }
}

TEST(FetchPackTest, CountsBands) {
  // With the band byte and the 4 length digits this makes 65520, the largest packet size expected
  // below.
  const std::string pack(65515, 'p');
  const std::string body = Pkt("NAK\n") + Band(2, "Counting objects\n") + Band(1, pack) + Band(1, "PACK") +
                           Band(2, "done\n") + Band(3, "oops") + kFlush;
  FetchPack f;
  std::vector<std::string> progress;
  // Set on f alone, so each text arrives once although ParseBothWays parses the body twice.
  f.ReportProgress = [&](std::string_view text) { progress.emplace_back(text); };
  ASSERT_EQ(ParseBothWays(body, f), "");
  EXPECT_THAT(progress, ElementsAre("Counting objects\n", "done\n"));
  // The NAK, five band packets and the flush.
  EXPECT_EQ(f.Packets(), 7);
  EXPECT_EQ(f.LargestPacketSize(), 65520);
  EXPECT_EQ(f.Band("pack").packets, 2);
  // FetchPack leaves the band byte out of a band's size; SendPack counts it.
  EXPECT_EQ(f.Band("pack").size, 65515 + 4);
  EXPECT_EQ(f.Band("progress").size, 17 + 5);
  // Text on band 3 is counted here without failing the parse, whereas SendPack turns it into an
  // error.
  EXPECT_EQ(f.Band("error").packets, 1);
  EXPECT_TRUE(f.NAK() && f.ResponseBody() && f.Band("pack").firstPacket);
}

TEST(FetchPackTest, BandThatNeverCameIsTheMostNegativeDuration) {
  FetchPack f;
  ASSERT_EQ(ParseBothWays(Pkt("NAK\n") + Band(1, "PACK") + kFlush, f), "");
  EXPECT_EQ(Since(f.Band("progress").firstPacket, Clock::now()).Nanoseconds(), kUnset);
  EXPECT_EQ(Since(f.Band("no such band").firstPacket, Clock::now()).Nanoseconds(), kUnset);
  // The second argument is the start. It lies a second before now, and so before the packet just
  // parsed, as long as parsing took less than that second.
  EXPECT_GE(Since(f.Band("pack").firstPacket, Clock::now() - std::chrono::seconds(1)).Nanoseconds(), 0);
}

TEST(SendPackTest, Answers) {
  struct Case {
    std::string name, body, err;
  };
  const std::string unpackOK = Pkt("unpack ok\n");
  // Band 1 carries a pkt-line stream of its own, which may be spread over several outer packets.
  // An answer that simply stops, or breaks off at "zzzz", is accepted here, while FetchPack
  // insists on a flush. The inner "0020" announces 32 bytes but six are there, so that packet is
  // dropped.
  const std::vector<Case> cases = {
      {"accepted", Band(1, unpackOK + Pkt("ok refs/heads/main\n") + kFlush) + kFlush, ""},
      {"status across packets", Band(1, unpackOK) + Band(1, Pkt("ok refs/heads/main\n")) + kFlush, ""},
      {"ends after unpack ok without flush", Band(1, unpackOK), ""},
      {"nothing at all", "", ""},
      {"framing error ends the answer", Band(1, unpackOK) + "zzzz" + Band(3, "never read"), ""},
      {"incomplete inner packet is ignored", Band(1, unpackOK + "0020ok"), ""},
      {"refused reference", Band(1, unpackOK + Pkt("ng refs/heads/main pre-receive hook declined\n")),
       R"(reference update failed: "ng refs/heads/main pre-receive hook declined\n")"},
      {"unpack failed", Band(1, Pkt("unpack index-pack abnormal exit\n")),
       R"(expected unpack ok, got "unpack index-pack abnormal exit\n")"},
      {"unknown status line", Band(1, unpackOK + Pkt("what refs/heads/main\n")),
       R"(unsupported packet line: "what refs/heads/main\n")"},
      {"band 4", Band(4, "x"), "converting band: invalid band index: 4"},
      {"error band", Band(3, "fatal: no space\n"), R"(received error: "fatal: no space\n")"},
      {"empty packet", "0004", "empty packet in PACK data"},
      {"packet after flush", kFlush + Band(2, "x"), "received extra packet after flush"},
  };
  for (const Case& c : cases) {
    SendPack p;
    EXPECT_EQ(ParseBothWays(c.body, p), c.err) << c.name;
  }
}

TEST(SendPackTest, CountsBandBytesWithTheBandByte) {
  SendPack p;
  std::string progress;
  p.ReportProgress = [&](std::string_view text) { progress += text; };
  const std::string report = Pkt("unpack ok\n") + Pkt("ok refs/heads/main\n") + kFlush;
  ASSERT_EQ(ParseBothWays(Band(2, "Resolving deltas\n") + Band(1, report) + kFlush, p), "");
  EXPECT_EQ(progress, "Resolving deltas\n");
  // The report travels in one band packet, so one band byte is added.
  EXPECT_EQ(p.Band("pack").size, static_cast<int64_t>(report.size()) + 1);
  EXPECT_EQ(p.Band("progress").size, 18);
  EXPECT_FALSE(p.Band("error").firstPacket);
  EXPECT_TRUE(p.ResponseBody());
}

TEST(BandToHumanTest, Names) {
  EXPECT_EQ(*bandToHuman(1), "pack");
  EXPECT_EQ(*bandToHuman(2), "progress");
  EXPECT_EQ(*bandToHuman(3), "error");
  EXPECT_EQ(bandToHuman(0).error().Message(), "invalid band index: 0");
  // The value has to be printed unsigned; as a signed char it would read -1.
  EXPECT_EQ(bandToHuman(255).error().Message(), "invalid band index: 255");
}

}  // namespace
}  // namespace ostrel::stats
