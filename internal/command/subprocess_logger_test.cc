#include "internal/command/subprocess_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"

namespace ostrel::command {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(NewSubprocessLoggerTest, WritesRecordsOnTheHandedDescriptor) {
  for (const char* form : {R"({"FileDescriptor":%d,"Config":{"format":"json","level":"info"}})",
                           R"({"filedescriptor":%d,"config":{"Format":"json","LEVEL":"info"},"extra":1})"}) {
    SCOPED_TRACE(form);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Context ctx = correlation::ContextWithCorrelation(Context(), "01CORR");
    auto got = NewSubprocessLogger(ctx, Env({{"OSTREL_LOG_CONFIGURATION", Sprintf(form, fds[1])}}), "ostrel-hooks");
    ASSERT_TRUE(got) << got.error().Message();
    got->logger.Info("hello");
    got->logger.Debug("not written");
    ASSERT_FALSE(got->closer->Close());
    const std::string written = ReadAll(fds[0]);
    ::close(fds[0]);
    ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    const auto record = nlohmann::json::parse(written);
    EXPECT_EQ(record["msg"], "hello");
    EXPECT_EQ(record["component"], "ostrel-hooks");
    EXPECT_EQ(record["correlation_id"], "01CORR");
    EXPECT_EQ(record["pid"], ::getpid());
  }
}

TEST(NewSubprocessLoggerTest, Errors) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "unmarshal: "},
      {"empty", "", "unmarshal: "},
      {"not JSON", "{", "unmarshal: "},
      {"negative descriptor", R"({"FileDescriptor":-1})", "unmarshal: "},
      {"descriptor out of range", R"({"FileDescriptor":9223372036854775808})",
       "invalid log writer file descriptor: 9223372036854775808"},
      {"bad level", R"({"FileDescriptor":2,"Config":{"format":"json","level":"loud"}})", "configure: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["OSTREL_LOG_CONFIGURATION"] = *c.value;
    auto got = NewSubprocessLogger(Context(), Env(vars), "ostrel-hooks");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
  }
}

TEST(NewSubprocessLoggerTest, BadFormatClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto got = NewSubprocessLogger(
      Context(),
      Env({{"OSTREL_LOG_CONFIGURATION", Sprintf(R"({"FileDescriptor":%d,"Config":{"format":"xml","level":"info"}})", fds[1])}}),
      "ostrel-hooks");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(configure: configuring logger: invalid logger format "xml")");
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed
  EXPECT_EQ(ReadAll(fds[0]), "");            // end of file: no writer left
  ::close(fds[0]);
}

}  // namespace
}  // namespace ostrel::command
