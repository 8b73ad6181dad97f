/*
 * Checks Parse, PrefixCapture and RecordReceivePack against request bodies built by hand. Pkt
 * frames a payload as a pkt-line and PackHeader makes the 12-byte header, so a case is a plain
 * concatenation: packets, the literal "0000" flush, then what follows it. The table cases compare
 * the error text and the counters together, and the last test reads log messages and histogram
 * samples back.
 */
#include "internal/git/stats/receive_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/format.h"
#include "internal/log/custom_fields.h"
#include "internal/testhelper/log.h"

namespace ostrel::stats {
namespace {

using ::testing::ElementsAre;

// The length prefix counts its own four digits: "ci.skip" has 7 bytes, so the packet is
// "000bci.skip".
std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

std::string PackHeader(uint32_t objects) {
  std::string h = "PACK";
  // The explicit length is needed because the literal starts with a NUL, at which a plain C string
  // would end.
  h += std::string("\0\0\0\2", 4);
  // Big-endian, highest byte first: 3 becomes 00 00 00 03, the order Parse reads.
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((objects >> shift) & 0xff);
  return h;
}

TEST(PrefixCaptureTest, KeepsTheFirst64KiBAndAcceptsEverything) {
  PrefixCapture c;
  EXPECT_FALSE(c.Write(std::string(60000, 'a')));
  EXPECT_FALSE(c.Write(std::string(10000, 'b')));
  EXPECT_FALSE(c.Write("c"));
  // 60,000 a's leave room for 5,536 b's; the other b's and the c are dropped without an error.
  ASSERT_EQ(c.Bytes().size(), 65536u);
  EXPECT_EQ(c.Bytes().substr(59999, 2), "ab");
  EXPECT_EQ(c.Bytes().back(), 'b');
}

TEST(ReceivePackTest, CountsCommandsCapabilitiesAndObjects) {
  // Object IDs have 40 hex digits with SHA-1 and 64 with SHA-256; Parse splits at blanks, so both
  // must give the same counts.
  for (size_t hex : {40u, 64u}) {
    const std::string zero(hex, '0'), a(hex, 'a'), b(hex, 'b');
    // The doubled blank between capabilities must not yield an empty one, and the bytes after the
    // pack header stay unread.
    const std::string body = Pkt(zero + " " + a + " refs/heads/new" + std::string(1, '\0') +
                                 " report-status  side-band-64k agent=git/2.47.0\n") +
                             Pkt(a + " " + zero + " refs/heads/gone\n") + Pkt(a + " " + b + " refs/heads/main\n") +
                             "0000" + PackHeader(3) + "rest of the pack";
    ReceivePack rp;
    StringReader r(body);
    ASSERT_FALSE(rp.Parse(r));
    EXPECT_EQ(rp.Commands, 3);
    EXPECT_EQ(rp.Creates, 1);
    EXPECT_EQ(rp.Deletes, 1);
    EXPECT_EQ(rp.Updates, 1);
    EXPECT_EQ(rp.Objects, 3u);
    EXPECT_EQ(rp.Packets, 3);
    EXPECT_THAT(rp.Caps, ElementsAre("report-status", "side-band-64k", "agent=git/2.47.0"));
    EXPECT_EQ(rp.UserAgent, "git/2.47.0");
  }
}

TEST(ReceivePackTest, Bodies) {
  const std::string zero(40, '0'), a(40, 'a'), b(40, 'b');
  struct Case {
    std::string name;
    std::string body;
    std::string want_err;  // a prefix; empty: none
    int64_t commands, packets;
    uint32_t objects;
  };
  // The cut packet announces 0x62 (98) bytes but only 20 are there, so it fails before it is
  // counted. The signed push has five packets and one command, as the lines of the certificate add
  // to Packets alone. With push options, the option's own length digits "000b" are read as the
  // signature.
  const Case cases[] = {
      {"empty", "", "", 0, 0, 0},
      {"delete only", Pkt(a + " " + zero + " refs/heads/x") + "0000", "", 1, 1, 0},
      {"pack header cut after 8 bytes", Pkt(a + " " + b + " refs/heads/x") + "0000" + PackHeader(3).substr(0, 8), "",
       1, 1, 0},
      {"push options after the flush", Pkt(a + " " + b + " refs/heads/x") + "0000" + Pkt("ci.skip") + "0000",
       "unexpected packfile signature: \"000b\"", 1, 1, 0},
      {"no flush", Pkt(a + " " + b + " refs/heads/x"), "incomplete command list: no flush after 1 packets", 1, 1, 0},
      {"cut packet", Pkt(a + " " + b + " refs/heads/x").substr(0, 20), "reading command list: ", 0, 0, 0},
      {"signed push",
       Pkt("push-cert" + std::string(1, '\0') + "report-status\n") + Pkt("certificate version 0.1\n") +
           Pkt(a + " " + b + " refs/heads/inside\n") + Pkt("push-cert-end\n") + Pkt(a + " " + b + " refs/heads/x\n") +
           "0000" + PackHeader(1),
       "", 1, 5, 1},
      {"shallow lines", Pkt("shallow " + a + "\n") + Pkt(a + " " + b + " refs/heads/x\n") + "0000" + PackHeader(2), "",
       1, 2, 2},
      {"short line", Pkt("garbage\n") + Pkt(a + " " + b + " refs/heads/x\n") + "0000", "", 1, 2, 0},
  };
  for (const Case& c : cases) {
    ReceivePack rp;
    StringReader r(c.body);
    Error err = rp.Parse(r);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want_err)) << c.name;
    }
    // Checked after errors too, since Parse leaves the counters at what it had read.
    EXPECT_EQ(rp.Commands, c.commands) << c.name;
    EXPECT_EQ(rp.Packets, c.packets) << c.name;
    EXPECT_EQ(rp.Objects, c.objects) << c.name;
  }
}

// Only the first command line is searched for capabilities, whether it had
// any or not.
TEST(ReceivePackTest, CapabilitiesOnlyOnTheFirstCommandLine) {
  const std::string a(40, 'a'), b(40, 'b');
  ReceivePack rp;
  StringReader r(Pkt(a + " " + b + " refs/heads/x\n") + Pkt(a + " " + b + " refs/heads/y" + std::string(1, '\0') +
                                                            "agent=late\n") +
                 "0000");
  ASSERT_FALSE(rp.Parse(r));
  EXPECT_TRUE(rp.Caps.empty());
  EXPECT_EQ(rp.UserAgent, "");
  // The second line's name keeps the NUL and what follows it, and the line still counts as a
  // command.
  EXPECT_EQ(rp.Commands, 2);
}

TEST(RecordReceivePackTest, PublishesOnlyParsedNonEmptyBodies) {
  const std::string zero(40, '0'), a(40, 'a');
  struct Case {
    std::string body;
    bool published;
    bool debug_error;
  };
  const Case cases[] = {
      {Pkt(zero + " " + a + " refs/heads/x" + std::string(1, '\0') + "agent=git/2.55.0\n") + "0000" + PackHeader(3),
       true, false},
      {"", false, false},
      {Pkt(a + " " + zero + " refs/heads/x") + "0000" + Pkt("option") + "0000", false, true},
  };
  for (const Case& c : cases) {
    auto capture = testhelper::LogCapture::New();
    const log::Logger logger = capture->Logger();
    // UpdateLogFields returns at once without custom fields and logs through the context's logger,
    // so the context needs both.
    Context ctx = log::InitContextCustomFields(logger.ToContext(Context::Background()));
    ::prometheus::Histogram objects({1, 10, 100});
    RecordReceivePack(ctx, logger, c.body, objects);

    const auto parsed = capture->WithMessage("receive-pack request parsed");
    EXPECT_EQ(capture->WithMessage("failed parsing receive-pack request").size(), c.debug_error ? 1u : 0u);
    EXPECT_EQ(objects.Collect().histogram.sample_count, c.published ? 1u : 0u);
    ASSERT_EQ(parsed.size(), c.published ? 1u : 0u);
    // parsed is empty here, so parsed[0] below would be out of range.
    if (!c.published) continue;
    EXPECT_EQ(objects.Collect().histogram.sample_sum, 3);
    EXPECT_EQ(parsed[0]["receive_pack.user_agent"], "git/2.55.0");
    EXPECT_EQ(parsed[0]["receive_pack.commands"], 1);
    EXPECT_EQ(parsed[0]["receive_pack.creates"], 1);
    EXPECT_EQ(parsed[0]["receive_pack.deletes"], 0);
    EXPECT_EQ(parsed[0]["receive_pack.updates"], 0);
    EXPECT_EQ(parsed[0]["receive_pack.objects"], 3);
  }
}

}  // namespace
}  // namespace ostrel::stats
