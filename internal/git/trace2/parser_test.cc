/*
 * Feeds hand-written event streams to Parse and compares whole results: trees through Inspect,
 * FormatTime and ToJSON, failures through their exact message text. kEvents is the one long
 * stream, shared by the tree test and the Walk test, so a change to it shifts the expectations of
 * both. The other tests use small streams, often made by appending events to a version event,
 * which creates the root and supplies the absolute time that later offsets need. A change to the
 * output format of Inspect or ToJSON breaks these tests even when parsing stays the same.
 */
#include "internal/git/trace2/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/structerr/structerr.h"

namespace ostrel::trace2 {
namespace {

// Regions, a child process, data of both kinds, events without times and
// the events that make no node.
constexpr std::string_view kEvents = R"(
{"event":"version","thread":"main","time":"2024-01-02T03:04:05.000000Z","evt":"3","exe":"2.45.0"}
{"event":"start","thread":"main","t_abs":0.001,"argv":["git","pack-objects","--stdout"]}
{"event":"cmd_name","thread":"main","name":"pack-objects"}
{"event":"def_repo","thread":"main","worktree":"/r"}
{"event":"region_enter","thread":"main","category":"pack-objects","label":"enumerate-objects","t_abs":0.002}
{"event":"data","thread":"main","category":"pack-objects","key":"found","value":"12","t_rel":0.0005}
{"event":"region_leave","thread":"main","category":"pack-objects","label":"enumerate-objects","t_rel":0.5}
{"event":"region_enter","thread":"main","category":"pack-objects","label":"write-pack-file"}
{"event":"region_leave","thread":"main","t_rel":1.5}
{"event":"child_start","thread":"main","child_id":3,"argv":["/usr/lib/git-core/git-index-pack","--stdin"],"t_abs":4}
{"event":"data_json","thread":"main","category":"index-pack","key":"stats","value":{"objects": 5}}
{"event":"child_exit","thread":"main","child_id":3,"code":0,"t_rel":0.25}
{"event":"data","thread":"th01:worker","category":"  ","label":"x y","key":"k","msg":"hello"}
{"event":"exit","thread":"main","code":0}
{"event":"atexit","thread":"main","time":"2024-01-02T03:04:10.123456Z","code":1}
)";

// The expected times can be worked out from kEvents. The start event is at 05 + 0.001, and
// def_repo, which has no time, takes the finish of start before it. The found entry counts from
// its region: 05.002 + 0.0005 = 05.0025. The region without t_abs begins at 05.502, where its
// sibling ended, and its t_rel of 1.5 ends it at 07.002. The child starts at 05 + 4 = 09 and ends
// 0.25 later.
TEST(ParseTest, BuildsTheTree) {
  Result<std::unique_ptr<Trace>> root = Parse(Context(), kEvents);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  ASSERT_NE(*root, nullptr);
  // The exit and cmd_name events leave no line of their own, and the root shows code 1 from atexit
  // rather than 0 from exit. The blank category of the last data event leaves no part in the name
  // data:x y:k.
  EXPECT_EQ((*root)->Inspect(true),
            "2024-01-02T03:04:05Z | 2024-01-02T03:04:10.123456Z |   | main | root (code=\"1\")\n"
            "2024-01-02T03:04:05Z | 2024-01-02T03:04:05Z |   | main | .version (evt=\"3\" exe=\"2.45.0\")\n"
            "2024-01-02T03:04:05.001Z | 2024-01-02T03:04:05.001Z |   | main | .start (argv=\"git pack-objects --stdout\")\n"
            "2024-01-02T03:04:05.001Z | 2024-01-02T03:04:05.001Z |   | main | .def_repo (worktree=\"/r\")\n"
            "2024-01-02T03:04:05.002Z | 2024-01-02T03:04:05.502Z |   | main | .pack-objects:enumerate-objects\n"
            "2024-01-02T03:04:05.0025Z | 2024-01-02T03:04:05.0025Z |   | main | ..data:pack-objects:found (data=\"12\")\n"
            "2024-01-02T03:04:05.502Z | 2024-01-02T03:04:07.002Z |   | main | .pack-objects:write-pack-file\n"
            "2024-01-02T03:04:09Z | 2024-01-02T03:04:09.25Z | 3 | main | .child_start "
            "(argv=\"/usr/lib/git-core/git-index-pack --stdin\" code=\"0\")\n"
            "2024-01-02T03:04:09Z | 2024-01-02T03:04:09Z | 3 | main | ..data_json:index-pack:stats "
            "(data=\"{\\\"objects\\\": 5}\")\n"
            "2024-01-02T03:04:09.25Z | 2024-01-02T03:04:09.25Z |   | th01:worker | .data:x y:k (msg=\"hello\")");
  // The prefix is 40 characters long: 18 for the root line and 22 for the version line, newlines
  // included.
  EXPECT_EQ((*root)->Inspect(false).substr(0, 40), "|   | main | root\n|   | main | .version\n");

  // Index 5, because version, start, def_repo and the two regions come first.
  const Trace& child = *(*root)->Children[5];
  // Fatal on a mismatch, since the checks below read Children[0].
  ASSERT_EQ(child.Children.size(), 1u);
  EXPECT_EQ(child.Parent, root->get());
  EXPECT_EQ(child.Children[0]->Parent, &child);
  EXPECT_EQ(child.Children[0]->Depth, 2);
}

TEST(ParseTest, EmptyStreams) {
  // The last stream holds valid events, but neither of them opens a node, so there is no root and
  // the result is a success holding nullptr.
  for (std::string_view data : {"", " \n", "{\"event\":\"exit\"} {\"event\":\"cmd_name\"}"}) {
    Result<std::unique_ptr<Trace>> root = Parse(Context(), data);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(*root, nullptr);
  }
}

TEST(ParseTest, Failures) {
  // Ends without a newline, so cases that append an object directly also show that objects need no
  // separator.
  const std::string version = R"({"event":"version","thread":"main","time":"2024-01-02T03:04:05.000000Z"})";
  struct Case {
    std::string name;
    std::string data;
    std::string want;
    bool processing;  // a structured Internal error carrying the event
  };
  // The start of each wanted message tells the stage that failed: decoding the stream or placing a
  // decoded event. When more is closed than was opened, region_leave closes the root without an
  // error and the data event after it is the one that fails. In the last case the object has both
  // a number in a string field and a trailing comma, and the syntax error is the one reported.
  const Case cases[] = {
      {"no initial time", R"({"event":"start","thread":"main"})",
       "processing event: parsing event time: initial time is missing", true},
      {"relative to a missing root", R"({"event":"start","t_abs":1})",
       "processing event: parsing event time: initial time is missing", true},
      {"closed more than opened", version + R"({"event":"region_leave"}{"event":"data"})",
       "processing event: unmatched leaving event", true},
      {"data value that is no string", version + R"({"event":"data","value":5})",
       "processing event: mismatched data value: cannot unmarshal number 5 into field \"data\" of type string", true},
      {"time without microseconds", R"({"event":"version","time":"2024-01-02T03:04:05Z"})",
       "processing event: parsing event time: parsing time \"2024-01-02T03:04:05Z\" as "
       "\"2006-01-02T15:04:05.000000Z\": cannot parse fraction",
       true},
      {"day out of range", R"({"event":"version","time":"2023-02-29T03:04:05.000000Z"})",
       "processing event: parsing event time: parsing time \"2023-02-29T03:04:05.000000Z\" as "
       "\"2006-01-02T15:04:05.000000Z\": day out of range",
       true},
      {"truncated", R"({"event":"version")", "reading event: decoding event: unexpected EOF", false},
      {"not JSON", version + "\nnot json", "reading event: decoding event: invalid character \"o\" in literal null (expecting \"u\")", false},
      {"not an object", "[1]", "reading event: decoding event: cannot unmarshal array into an event", false},
      {"wrong type", R"({"event":5})",
       "reading event: decoding event: cannot unmarshal number 5 into field \"event\" of type string", false},
      {"fraction into an integer", R"({"event":"atexit","code":1.5})",
       "reading event: decoding event: cannot unmarshal number 1.5 into field \"code\" of type int", false},
      {"syntax error after a type error", R"({"event":5,})",
       "reading event: decoding event: invalid character \"}\" looking for beginning of object key string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Trace>> root = Parse(Context(), c.data);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().Message(), c.want);
    // Comparing two booleans checks both directions: a processing failure must be Internal and a
    // reading failure must not be.
    EXPECT_EQ(structerr::GRPCCode(root.error()) == codes::Internal, c.processing);
    if (c.processing) {
      EXPECT_TRUE(structerr::ExtractMetadata(root.error()).contains("event"));
    }
  }
}

TEST(ParseTest, EdgeCases) {
  const std::string version = R"({"event":"version","thread":"main","time":"2024-01-02T03:04:05.000000Z"})";

  // The last event may close the root.
  auto closed = Parse(Context(), version + R"({"event":"region_leave","t_rel":2})");
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  // Only the root is open when region_leave arrives, so its t_rel counts from the root's start: 05
  // + 2 = 07.
  EXPECT_EQ(FormatTime((*closed)->FinishTime), "2024-01-02T03:04:07Z");

  // data_json keeps any JSON value as written; data takes strings only.
  auto json = Parse(Context(), version + R"({"event":"data_json","category":"c","key":"k","value":5})");
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Index 1, as the version event already made Children[0].
  EXPECT_EQ((*json)->Children[1]->Name, "data_json:c:k");
  EXPECT_EQ((*json)->Children[1]->Metadata->at("data"), "5");

  // A root no event closed finishes at the zero time.
  auto open = Parse(Context(), version);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(FormatTime((*open)->FinishTime), "0001-01-01T00:00:00Z");
  // The root's metadata is null because nothing was set on it, while version carries evt and exe
  // as empty strings although its event has neither. The comparison is on text, so the order of
  // the keys counts too.
  EXPECT_EQ(json::Marshal((*open)->ToJSON()),
            R"({"thread":"main","name":"root","start_time":"2024-01-02T03:04:05Z","finish_time":"0001-01-01T00:00:00Z",)"
            R"("metadata":null,"children":[{"thread":"main","name":"version","start_time":"2024-01-02T03:04:05Z",)"
            R"("finish_time":"2024-01-02T03:04:05Z","metadata":{"evt":"","exe":""},"depth":1}],"depth":0})");

  // Escapes, surrogate pairs and invalid UTF-8 in names.
  auto text = Parse(Context(), version + "{\"event\":\"data\",\"category\":\"\\u00e9\\ud83d\\ude00\\ud800\",\"key\":\"\xff\"}");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // U+00E9 becomes c3 a9, and the pair d83d de00 becomes one four-byte character, f0 9f 98 80. The
  // lone surrogate d800 and the raw byte ff each turn into the replacement character, ef bf bd.
  EXPECT_EQ((*text)->Children[1]->Name, "data:\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd:\xef\xbf\xbd");

  // Nesting is bounded.
  std::string deep = version;
  // Runs 1001 times without closing a region. The root has depth 0, so the first region lands at
  // depth 1 and the last would land at 1001, one past the limit.
  for (int i = 0; i <= kMaxDepth; ++i) deep += R"({"event":"region_enter","category":"r"})";
  auto too_deep = Parse(Context(), deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "processing event: nodes nest deeper than 1000 levels");
}

// Each call builds its path from the one its parent's call stored and returns a context with the
// longer path. If a returned context leaked to siblings, start would show up as
// root/version/start.
TEST(TraceTest, WalkPassesEachNodesContextToItsChildren) {
  auto root = Parse(Context(), kEvents);
  ASSERT_TRUE(root.has_value());
  static const ContextKey<std::string> kPath{"path"};
  std::vector<std::string> seen;
  (*root)->Walk(Context(), [&](const Context& ctx, Trace& node) {
    // Null for the root, as the context given to Walk holds no path; the root's path therefore
    // gets no leading slash.
    const std::string* parent = ctx.Value(kPath);
    const std::string path = (parent != nullptr ? *parent + "/" : "") + node.Name;
    seen.push_back(path);
    return WithValue(ctx, kPath, path);
  });
  // ElementsAre checks order as well as content, so a region's data must come before the region's
  // next sibling.
  EXPECT_THAT(seen, ::testing::ElementsAre("root", "root/version", "root/start", "root/def_repo",
                                           "root/pack-objects:enumerate-objects",
                                           "root/pack-objects:enumerate-objects/data:pack-objects:found",
                                           "root/pack-objects:write-pack-file", "root/child_start",
                                           "root/child_start/data_json:index-pack:stats", "root/data:x y:k"));
}

}  // namespace
}  // namespace ostrel::trace2
