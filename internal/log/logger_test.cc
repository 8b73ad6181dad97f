/*
 * Checks record formatting, level parsing, configuration, the merging of fields from contexts, the
 * level chosen for the RPC library, and syncing of outputs. The format tests use a fixed time so
 * that whole lines can be compared. The tests built on ConfigureTest write to a string and read it
 * back, with the process-wide loggers left alone.
 */
#include "internal/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/log/hooks.h"
#include "internal/log/sync_writer.h"

namespace ostrel::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The 42 ms in the time also show that milliseconds are padded to three digits.
Record FixedRecord(Level level, std::string msg, Fields fields) {
  // 2026-12-17T18:23:35.042Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797531815042));
  return Record{t, level, std::move(msg), std::move(fields)};
}

TEST(FormatTest, GoldenLines) {
  struct Case {
    Format format;
    Record record;
    std::string want;
  };
  // The cases cover a field that clashes with "msg" or "level", HTML characters and an invalid
  // byte in JSON, a very small number, text values that need quotes (empty, with spaces, a list),
  // and an empty message, which drops "msg=".
  const Case cases[] = {
      {Format::kJSON,
       FixedRecord(Level::kInfo, "Starting Ostrel",
                   {{"pid", 42}, {"msg", "mine"}, {"z", true}, {"html", "<a href=\"x\">&</a>"}}),
       R"({"fields.msg":"mine","html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","level":"info",)"
       R"("msg":"Starting Ostrel","pid":42,"time":"2026-12-17T18:23:35.042Z","z":true})"
       "\n"},
      {Format::kJSON,
       FixedRecord(Level::kWarning, "bad\xff\n", {{"error", Value(NewError("boom"))}, {"f", 0.5}, {"tiny", 1e-7}}),
       R"({"error":"boom","f":0.5,"level":"warning","msg":"bad\ufffd\n","time":"2026-12-17T18:23:35.042Z",)"
       R"("tiny":1e-7})"
       "\n"},
      {Format::kText,
       FixedRecord(Level::kError, "request failed",
                   {{"grpc.code", "NotFound"}, {"pid", 42}, {"path", "a b"}, {"empty", ""}, {"ratio", 2.5},
                    {"error", Value(NewError("no such file"))}, {"list", Value::List{"a", "b"}}}),
       "time=\"2026-12-17T18:23:35.042Z\" level=error msg=\"request failed\" empty=\"\" error=\"no such file\" "
       "grpc.code=NotFound list=\"[a b]\" path=\"a b\" pid=42 ratio=2.5\n"},
      {Format::kText, FixedRecord(Level::kDebug, "", {{"level", "mine"}, {"q", "say \"hi\"\t"}}),
       "time=\"2026-12-17T18:23:35.042Z\" level=debug fields.level=mine q=\"say \\\"hi\\\"\\t\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRecord(c.format, c.record), c.want);
}

TEST(FormatTest, LevelNames) {
  const std::pair<Level, std::string> cases[] = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"}, {Level::kError, "error"}, {Level::kWarning, "warning"},
      {Level::kInfo, "info"},   {Level::kDebug, "debug"}, {Level::kTrace, "trace"},
  };
  // Goes both ways, from level to name and back, so a name table out of step with the enum fails
  // here.
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LevelName(level), name);
    EXPECT_EQ(FormatRecord(Format::kJSON, FixedRecord(level, "m", {})),
              R"({"level":")" + name + R"(","msg":"m","time":"2026-12-17T18:23:35.042Z"})" "\n");
    // Asserted first because the next line dereferences the result.
    ASSERT_TRUE(ParseLevel(name));
    EXPECT_EQ(*ParseLevel(name), level);
  }
  // "warn" is accepted as input only; records say "warning".
  EXPECT_EQ(*ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(*ParseLevel("Info"), Level::kInfo);
  EXPECT_FALSE(ParseLevel(""));
}

class ConfigureTest : public ::testing::Test {
 protected:
  // Keeps Configure from pointing the process-wide loggers at this test's string.
  void SetUp() override { SkipReplacingGlobalLoggers(true); }
  // The flag is process-wide, so it is put back for the tests that follow.
  void TearDown() override { SkipReplacingGlobalLoggers(false); }
  // Shared with the loggers under test, which hold it as their output.
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
};

TEST_F(ConfigureTest, Errors) {
  struct Case {
    std::string format, level, want;
  };
  // "JSON" fails because format names are case-sensitive. Each message shows the whole chain of
  // wrapped errors, from Configure down to the cause.
  const Case cases[] = {
      {"JSON", "info", R"(configuring logger: invalid logger format "JSON")"},
      {"", "info", R"(configuring logger: invalid logger format "")"},
      {"json", "loud", R"(configuring logger: parse level: not a valid level: "loud")"},
      {"text", "", R"(configuring logger: parse level: not a valid level: "")"},
  };
  for (const Case& c : cases) {
    auto logger = Configure(out_, c.format, c.level);
    ASSERT_FALSE(logger) << c.format << "/" << c.level;
    EXPECT_EQ(logger.error().Message(), c.want);
  }
}

TEST_F(ConfigureTest, WritesRecordsWithPidAtTheLevel) {
  // The upper-case level also checks that case is ignored, and at warning the Info record below
  // must not appear.
  auto logger = Configure(out_, "json", "WARN", {std::make_shared<ErrorTruncatorHook>(1024)});
  ASSERT_TRUE(logger) << logger.error().Message();
  logger->Info("dropped");
  // One character over the hook's limit of 1024, the shortest text that gets cut.
  logger->WithError(NewError(std::string(1025, 'x'))).Warn("kept");
  const std::string& line = out_->str();
  // The second literal uses the delimiter j because its text contains )", which would end a plain
  // raw string early.
  EXPECT_THAT(line, StartsWith(R"({"error":")" + std::string(1024, 'x') + R"j(... (truncated)","level":"warning",)j"
                               R"("msg":"kept","pid":)"));
  // The pattern has to match the whole output, so the last dot stands for the closing newline.
  EXPECT_THAT(line, MatchesRegex(R"re(.*"pid":[0-9]+,"time":"[0-9-]{10}T[0-9:]{8}[.][0-9]{3}Z"}.)re"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(ConfigureTest, DerivedLoggersLeaveTheReceiverAlone) {
  auto logger = Configure(out_, "text", "info");
  ASSERT_TRUE(logger);
  const Logger base = logger->WithField("component", "a");
  // Overrides one field and adds another, so a change leaking into base would show in its line or
  // in its field count.
  const Logger derived = base.WithFields({{"component", "b"}, {"x", 1}});
  base.Info("one");
  derived.Info("two");
  EXPECT_THAT(out_->str(), HasSubstr("msg=one component=a pid="));
  EXPECT_THAT(out_->str(), HasSubstr("msg=two component=b pid="));
  // Had x leaked into base, there would be three.
  EXPECT_EQ(base.Data().size(), 2u);  // pid and component
}

TEST_F(ConfigureTest, ContextLoggers) {
  auto configured = Configure(out_, "text", "info");
  ASSERT_TRUE(configured);
  // Without a logger, the context's logger writes nothing.
  EXPECT_EQ(dynamic_cast<DiscardWriter*>(FromContext(Context()).Output().get()) != nullptr, true);

  // The key "c" is given by three sources in turn, the added fields, the request list and the
  // logger itself, to show which one wins.
  const Logger logger = configured->WithField("a", "logger");
  Context ctx = logger.WithField("b", "ctx").ToContext(Context());
  AddFields(ctx, {{"c", "added"}});
  ctx = InjectLoggingFields(ctx, {"c", "request", "d", 4});
  // FromContext does not look at the request-logging list, so this line has c=added and no d.
  FromContext(ctx).Info("from ctx");
  // The receiver's backend decides, even though ctx carries a logger that would write.
  Logger().WithField("z", 1).InfoContext(ctx, "nothing");  // a discarding receiver writes nothing
  // The request list is merged last, so c=request beats both "own" and "added".
  logger.WithField("c", "own").InfoContext(ctx, "merged");
  EXPECT_THAT(out_->str(), HasSubstr("msg=\"from ctx\" a=logger b=ctx c=added pid="));
  EXPECT_THAT(out_->str(), HasSubstr("msg=merged a=logger b=ctx c=request d=4 pid="));
  EXPECT_THAT(out_->str(), ::testing::Not(HasSubstr("nothing")));
}

TEST_F(ConfigureTest, TagsReachEveryDerivedContext) {
  auto configured = Configure(out_, "text", "info");
  ASSERT_TRUE(configured);
  auto tags = std::make_shared<Tags>();
  const Context ctx = configured->WithField("a", "logger").ToContext(ContextWithTags(Context(), tags));
  // Derived before any tag or field is set, so what shows up below must come through the shared
  // tag set and carrier.
  const auto [derived, cancel] = WithCancel(ctx);
  // Tags set after the context was derived still show, below added fields.
  tags->Set("a", "tag");
  tags->Set("t", "tag");
  // Also set as a tag above; the added value has to win.
  AddFields(ctx, {{"t", "added"}});
  FromContext(derived).Info("tagged");
  EXPECT_THAT(out_->str(), HasSubstr("msg=tagged a=tag pid="));
  EXPECT_THAT(out_->str(), HasSubstr(" t=added"));
  // Compares pointers: the derived context hands out the same set, not a copy.
  EXPECT_EQ(TagsFromContext(derived), tags);
  EXPECT_EQ(TagsFromContext(Context()), nullptr);
  cancel();
}

TEST(LoggingFieldsTest, Convert) {
  // The last key has no value and must map to an empty string.
  const Fields fields = ConvertLoggingFields({"a", 1, "b"});
  EXPECT_EQ(fields, (Fields{{"a", 1}, {"b", ""}}));
}

TEST(GrpcLoggerLevelTest, Table) {
  struct Case {
    std::string configured, env, want;
  };
  // In the last case "DEBUG" is not a recognised severity, so the configured level stands. In the
  // "ERROR" case the variable wins over a more verbose setting.
  const Case cases[] = {
      {"info", "", "warning"}, {"", "", "warning"},       {"debug", "", "debug"},     {"error", "", "error"},
      {"info", "info", "info"}, {"debug", "ERROR", "error"}, {"info", "WARNING", "warning"}, {"debug", "DEBUG", "debug"},
  };
  for (const Case& c : cases) EXPECT_EQ(GrpcLoggerLevel(c.configured, c.env), c.want) << c.configured << "/" << c.env;
}

// A pipe cannot be synced by the system, yet Sync must report no error, as standard error is often
// a pipe.
TEST(SyncWriterTest, SyncOfAPipeDoesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto writer = NewSyncWriter(std::make_shared<FdWriter>(fds[1]));
  // An Error is true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(writer->Write("x"));
  EXPECT_FALSE(writer->Sync());
  close(fds[0]);
  close(fds[1]);

  // A writable array, because mkstemp replaces the X characters with the name it picked; unlink
  // below needs that name.
  char path[] = "/tmp/ostrel-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto file_writer = NewSyncWriter(std::make_shared<FdWriter>(fd));
  EXPECT_FALSE(file_writer->Write("line\n"));
  // The same call on a regular file, which does support syncing.
  EXPECT_FALSE(file_writer->Sync());
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace ostrel::log
