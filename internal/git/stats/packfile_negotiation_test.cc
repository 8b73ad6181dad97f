/*
 * Builds client requests out of pkt-lines, parses them and checks the record as well as the
 * metrics, log fields and protobuf message made from it. Most tests go through Parsed, which hands
 * back the record even when parsing failed, so that what was gathered up to the error can be
 * checked. The test with the pipe calls Parse directly because it needs a writer that runs at the
 * same time.
 */
#include "internal/git/stats/packfile_negotiation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/family.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/syncpipe.h"
#include "internal/log/custom_fields.h"
#include "internal/testhelper/log.h"

namespace ostrel::stats {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The length covers its own four digits: "done" becomes "0008done".
std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

const std::string kOID1 = std::string(40, '1');
const std::string kOID2 = std::string(40, '2');

PackfileNegotiation Parsed(const std::string& body, Error* err,
                           const std::vector<PackfileNegotiationOption>& opts = {}) {
  // Each call starts from a fresh record, as Parse adds to the counters it finds. The error goes
  // out through err, which is overwritten even on success.
  PackfileNegotiation n;
  StringReader r(body);
  *err = n.Parse(r, opts);
  return n;
}

TEST(PackfileNegotiationTest, EmptyStreamIsAFullCloneWithNothingCounted) {
  Error err;
  PackfileNegotiation n = Parsed("", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(n.Packets, 0);
  EXPECT_EQ(n.PayloadSize, 0);
  EXPECT_EQ(n.CloneType(), "full");
}

TEST(PackfileNegotiationTest, ProtocolV0Request) {
  // The have after "done" is well formed, so it would raise Haves to 2 if parsing went on past
  // "done".
  const std::string body = Pkt("want " + kOID1 + " multi_ack side-band-64k agent=git/2.47.0\n") +
                           Pkt("want " + kOID2 + "\n") + Pkt("shallow " + kOID2 + "\n") + Pkt("deepen 3\n") +
                           "0000" + Pkt("have " + kOID2 + "\n") + Pkt("done\n") + Pkt("have after-done\n");
  Error err;
  PackfileNegotiation n = Parsed(body, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(n.Caps, ElementsAre("multi_ack", "side-band-64k", "agent=git/2.47.0"));
  EXPECT_EQ(n.UserAgent, "git/2.47.0");
  EXPECT_EQ(n.Wants, 2);
  EXPECT_THAT(n.WantsSample, ElementsAre(kOID1, kOID2));
  EXPECT_EQ(n.Shallows, 1);
  EXPECT_EQ(n.Deepen, "deepen 3");
  EXPECT_EQ(n.Haves, 1);
  // Six packets before "done", the flush among them; nothing after it.
  EXPECT_EQ(n.Packets, 6);
  // In order: the want with its capabilities (5 + 40 + 1 + 40), the second want, shallow, deepen,
  // the flush, have and done, 236 in all. The newlines are not counted.
  const int64_t payload = 86 + 45 + 48 + 8 + 0 + 45 + 4;  // "done" too
  EXPECT_EQ(n.PayloadSize, payload);
  // The request also has a have, but shallow and deepen lines take precedence over it.
  EXPECT_EQ(n.CloneType(), "shallow");

  const auto proto = n.ToProto();
  EXPECT_EQ(proto.packets(), 6);
  EXPECT_EQ(proto.payload_size(), payload);
  EXPECT_THAT(proto.caps(), ElementsAre("multi_ack", "side-band-64k", "agent=git/2.47.0"));
  EXPECT_EQ(proto.wants(), 2);
  EXPECT_EQ(proto.haves(), 1);
  EXPECT_EQ(proto.shallows(), 1);
  EXPECT_EQ(proto.deepen(), "deepen 3");
}

TEST(PackfileNegotiationTest, ProtocolV2Fetch) {
  // "object-format=sha1" and "thin-pack" match no keyword, so all they change is the packet and
  // byte counts.
  const std::string body = Pkt("command=fetch") + Pkt("agent=git/2.55.0") + Pkt("object-format=sha1") + "0001" +
                           Pkt("thin-pack") + Pkt("want " + kOID1 + "\n") + Pkt("filter blob:none\n") +
                           Pkt("have " + kOID2 + "\n") + Pkt("done\n") + "0000";
  Error err;
  PackfileNegotiation n = Parsed(body, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n.Command, "fetch");
  EXPECT_EQ(n.UserAgent, "git/2.55.0");
  // Caps is filled from want lines, and this one carries nothing but its ID.
  EXPECT_THAT(n.Caps, IsEmpty());
  EXPECT_EQ(n.Filter, "blob:none");
  // The 0001 delimiter is among the eight; "done" and the flush after it are not.
  EXPECT_EQ(n.Packets, 8);
  EXPECT_EQ(n.CloneType(), "partial");
}

TEST(PackfileNegotiationTest, CloneTypes) {
  struct Case {
    std::string body;
    std::string_view want;
  };
  // The rows go through the precedence: haves alone make a fetch, shallow or deepen beats haves,
  // and a filter beats deepen.
  const Case cases[] = {
      {Pkt("want " + kOID1), "full"},
      {Pkt("want " + kOID1) + Pkt("have " + kOID2), "fetch"},
      {Pkt("want " + kOID1) + Pkt("shallow " + kOID2) + Pkt("have " + kOID2), "shallow"},
      {Pkt("want " + kOID1) + Pkt("deepen-since 1234") + Pkt("have " + kOID2), "shallow"},
      {Pkt("want " + kOID1) + Pkt("deepen 1") + Pkt("filter tree:0"), "partial"},
  };
  for (const Case& c : cases) {
    Error err;
    EXPECT_EQ(Parsed(c.body, &err).CloneType(), c.want) << c.body;
    EXPECT_FALSE(err);
  }
}

TEST(PackfileNegotiationTest, MalformedPacketsFailWithWhatCameBeforeKept) {
  struct Case {
    std::string body;
    std::string want_err;  // empty: no error
  };
  // The packet number in a message counts the packets accepted before the bad one, so a bad first
  // packet is number 0. "filter\n" is reported without its newline, which is stripped before the
  // split. "want-ref a b" is skipped without an error. "0020want" announces 32 bytes, but the
  // stream ends after 8.
  const Case cases[] = {
      {Pkt("want " + kOID1) + Pkt("have a b"), "invalid 'have' for packet 1: have a b"},
      {Pkt("want"), "invalid 'want' for packet 0: want"},
      {Pkt("want " + kOID1 + " ofs-delta") + Pkt("want " + kOID2 + " thin-pack"),
       "capabilities announced multiple times in packet 1: want " + kOID2 + " thin-pack"},
      {Pkt("deepen"), "invalid 'deepen' for packet 0: deepen"},
      {Pkt("deepen-not a b"), "invalid 'deepen' for packet 0: deepen-not a b"},
      {Pkt("filter\n"), "invalid 'filter' for packet 0: filter"},
      {Pkt("shallow"), "invalid 'shallow' for packet 0: shallow"},
      // Two blanks give three words, the middle one empty.
      {Pkt("have  " + kOID1), "invalid 'have' for packet 0: have  " + kOID1},
      {Pkt("want-ref a b"), ""},
      {"00zzwant", "pktLineSplitter: decode length"},
      {"ffffwant", "pktLineSplitter: invalid length: 65535"},
      {Pkt("want " + kOID1) + "0020want", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Error err;
    Parsed(c.body, &err);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.body;
    } else {
      // Compares the beginning only, because the splitter's message may go on with details of its
      // own.
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want_err)) << c.body;
    }
  }
  Error err;
  PackfileNegotiation n = Parsed(Pkt("want " + kOID1) + Pkt("have " + kOID2) + Pkt("have x y"), &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(n.Wants, 1);
  EXPECT_EQ(n.Haves, 1);
  // The failing third packet is not counted, and its have is not either.
  EXPECT_EQ(n.Packets, 2);
}

TEST(PackfileNegotiationTest, SamplesAreBounded) {
  std::string body;
  // The sample takes the first ten of these, 0 to 9; the eleventh is merely counted.
  for (int i = 0; i < 11; ++i) body += Pkt(Sprintf("want %040d", i));
  body += Pkt("want " + std::string(65, 'a'));
  // "refs/heads/" has 11 bytes, so 30 more make 41, and the cut leaves 29 of the x.
  body += Pkt("want-ref refs/heads/" + std::string(30, 'x'));  // 41 bytes
  // "é" takes bytes 40 and 41 of the name: the cut moves back before it.
  body += Pkt("want-ref refs/heads/" + std::string(28, 'y') + "\xc3\xa9zz");
  body += Pkt("want-ref refs/heads/main");
  Error err;
  PackfileNegotiation n = Parsed(body, &err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n.Wants, 12);
  EXPECT_EQ(n.WantsSample.size(), 10u);
  EXPECT_EQ(n.WantsSample.back(), Sprintf("%040d", 9));
  EXPECT_EQ(n.WantRefs, 3);
  // The last name is short enough to be kept whole and gets no dots.
  EXPECT_THAT(n.WantRefsSample, ElementsAre("refs/heads/" + std::string(29, 'x') + "...",
                                            "refs/heads/" + std::string(28, 'y') + "...", "refs/heads/main"));

  // In the body above the 65-byte want arrives when the sample is already full, so the length
  // limit is checked here with an empty sample.
  PackfileNegotiation one = Parsed(Pkt("want " + std::string(65, 'a')), &err);
  EXPECT_EQ(one.Wants, 1);
  EXPECT_THAT(one.WantsSample, IsEmpty());
}

TEST(PackfileNegotiationTest, PipelineRefPrefixesOnlyWithTheOptionAfterLsRefs) {
  // The first two have 1 and 19 digits and match. The others have no digit, 20 digits and a
  // different path, so two is the most this can give.
  const std::string prefixes = Pkt("ref-prefix refs/pipelines/1") + Pkt("ref-prefix refs/pipelines/1234567890123456789") +
                               Pkt("ref-prefix refs/pipelines/") + Pkt("ref-prefix refs/pipelines/12345678901234567890") +
                               Pkt("ref-prefix refs/heads/");
  struct Case {
    std::string body;
    bool option;
    int64_t want;
  };
  // The third row has the right command, but it comes after the prefixes, when Command was still
  // empty as they were read.
  const Case cases[] = {
      {Pkt("command=ls-refs") + "0001" + prefixes, true, 2},
      {Pkt("command=ls-refs") + "0001" + prefixes, false, 0},
      {prefixes + Pkt("command=ls-refs"), true, 0},
      {Pkt("command=fetch") + prefixes, true, 0},
  };
  for (const Case& c : cases) {
    Error err;
    std::vector<PackfileNegotiationOption> opts;
    if (c.option) opts.push_back(WithLsRefsPipelineRefPrefixes);
    EXPECT_EQ(Parsed(c.body, &err, opts).PipelineRefPrefixes, c.want) << c.body;
  }
}

// The parser reads its input to the end on every way out, so a synchronous
// copy into it never blocks: after "done", after a malformed packet, after
// bytes that are no packet.
TEST(PackfileNegotiationTest, ReadsToTheEndWhateverStopsIt) {
  // Far more than the 32 KiB that the drain reads at a time, so a single read cannot empty the
  // pipe.
  const std::string tail(200 * 1024, 'z');
  // One head for each way out of Parse: a regular stop, an invalid packet and an error of the
  // splitter.
  for (const std::string& head : {Pkt("done"), Pkt("have"), std::string("zzzz")}) {
    auto [r, w] = NewSyncPipe();
    // The writer needs its own thread, since a write to the pipe waits for the reader. Both writes
    // have to succeed, which they can only if the tail is read as well.
    std::jthread writer([&, w = w] {
      EXPECT_FALSE(w->Write(head));
      EXPECT_FALSE(w->Write(tail));
      (void)w->Close();
    });
    PackfileNegotiation n;
    (void)n.Parse(*r);
    // Would hang if Parse returned without reading the tail.
    writer.join();
  }
}

TEST(PackfileNegotiationTest, MetricsCountFeaturesAndClientCommandsNeverGrowTheLabels) {
  struct Case {
    std::string body;
    std::map<std::string, double> want;  // counter values by label
    std::vector<double> depths;          // observed deepen values
  };
  // "command=Fetch" is "other" because case matters. "deepen-since 1700000000" and "deepen many"
  // count as the feature "deepen" but give no depth to observe.
  const Case cases[] = {
      {"", {{"total", 1}}, {}},
      {Pkt("command=ls-refs"), {{"ls-refs", 1}, {"total", 1}}, {}},
      {Pkt("command=bundle-uri"), {{"bundle-uri", 1}, {"total", 1}}, {}},
      {Pkt("command=object-info"), {{"object-info", 1}, {"total", 1}}, {}},
      {Pkt("command=" + std::string(100, 'x')), {{"other", 1}, {"total", 1}}, {}},
      {Pkt("command=Fetch"), {{"other", 1}, {"total", 1}}, {}},
      {Pkt("command=fetch") + "0001" + Pkt("want " + kOID1) + Pkt("have " + kOID2) + Pkt("filter blob:none") +
           Pkt("deepen 2147483647"),
       {{"fetch", 1}, {"have", 1}, {"filter", 1}, {"deepen", 1}, {"total", 1}},
       {2147483647}},
      {Pkt("want " + kOID1) + Pkt("deepen-since 1700000000"), {{"deepen", 1}, {"total", 1}}, {}},
      {Pkt("want " + kOID1) + Pkt("deepen many"), {{"deepen", 1}, {"total", 1}}, {}},
  };
  for (const Case& c : cases) {
    ::prometheus::Family<::prometheus::Counter> features("features", "", {});
    ::prometheus::Histogram deepen({1, 2, 5, 10, 2147483647});
    Error err;
    Parsed(c.body, &err).UpdateMetrics(features, deepen);
    EXPECT_FALSE(err);
    std::map<std::string, double> got;
    const auto collected = features.Collect();
    // The family has one label, so label[0] is the feature name. There is a series to read even
    // for the empty request, because "total" is counted for every record.
    for (const auto& m : collected[0].metric) got[m.label[0].value] = m.counter.value;
    // Comparing whole maps also catches a series that should not exist, such as one named after
    // the client's own command.
    EXPECT_EQ(got, c.want) << c.body;
    const auto h = deepen.Collect().histogram;
    EXPECT_EQ(h.sample_count, c.depths.size()) << c.body;
    if (!c.depths.empty()) {
      // A record yields at most one observation, so the sum is that depth itself.
      EXPECT_EQ(h.sample_sum, c.depths[0]);
    }
  }
}

TEST(PackfileNegotiationTest, LogFields) {
  auto capture = testhelper::LogCapture::New();
  Context ctx = log::InitContextCustomFields(capture->Logger().ToContext(Context::Background()));
  // Stands for a field set earlier in the request; it has to turn up in the negotiation's log
  // record too.
  log::CustomFieldsFromContext(ctx)->RecordMetadata("earlier", "kept");
  Error err;
  // The option is on and the prefix well formed, but the command is fetch, so PipelineRefPrefixes
  // stays 0.
  PackfileNegotiation n = Parsed(Pkt("command=fetch") + Pkt("agent=git/2.55.0") + "0001" + Pkt("want " + kOID1) +
                                     Pkt("want-ref refs/heads/main") + Pkt("ref-prefix refs/pipelines/7"),
                                 &err, {WithLsRefsPipelineRefPrefixes});
  ASSERT_FALSE(err);
  n.UpdateLsRefsPipelineRefLogFields(ctx);  // not an ls-refs command: nothing
  n.UpdateLogFields(ctx);
  const auto records = capture->WithMessage("packfile negotiation complete");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["earlier"], "kept");
  EXPECT_EQ(r["negotiation.command"], "fetch");
  EXPECT_EQ(r["negotiation.user_agent"], "git/2.55.0");
  EXPECT_EQ(r["negotiation.wants"], 1);
  // Haves and wants are logged even at zero, unlike the fields that must be absent below.
  EXPECT_EQ(r["negotiation.haves"], 0);
  EXPECT_EQ(r["negotiation.wants_sample"], nlohmann::json::array({kOID1}));
  EXPECT_EQ(r["negotiation.want_refs"], 1);
  EXPECT_EQ(r["negotiation.want_refs_sample"], nlohmann::json::array({"refs/heads/main"}));
  for (const char* absent : {"negotiation.deepen", "negotiation.filter", "negotiation.shallows",
                             "negotiation.pipeline_ref_prefixes"}) {
    EXPECT_FALSE(r.contains(absent)) << absent;
  }

  PackfileNegotiation ls = Parsed(Pkt("command=ls-refs") + Pkt("ref-prefix refs/pipelines/7"), &err,
                                  {WithLsRefsPipelineRefPrefixes});
  ls.UpdateLsRefsPipelineRefLogFields(ctx);
  // The value is read from the context, because this method records its field without writing a
  // log line.
  EXPECT_EQ(log::CustomFieldsFromContext(ctx)->Fields()["negotiation.pipeline_ref_prefixes"], Value(int64_t{1}));

  // Without custom fields nothing is logged.
  auto quiet = testhelper::LogCapture::New();
  n.UpdateLogFields(quiet->Logger().ToContext(Context::Background()));
  EXPECT_EQ(quiet->Text(), "");
}

}  // namespace
}  // namespace ostrel::stats
