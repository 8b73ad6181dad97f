/*
 * Checks how the environment variable steers the profiler set-up, judging by the log records
 * written and the settings that reach the agent. RunSetUp sets the variable, captures the log in
 * memory and returns both as an Outcome. The variable belongs to the whole process, so every run
 * sets or clears it first, and runs must not overlap.
 */
#include "corvik/monitoring/profiler.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace ostrel::monitoring {
namespace {

using nlohmann::json;

class RecordingAgent final : public ProfilerAgent {
 public:
  // Copies the settings, which are a local variable of SetUpProfiler and gone after the call. It
  // accepts whatever it is given, so the set-up goes on to log "profiler enabled".
  Error Start(const ProfilerSettings& settings) override {
    started = settings;
    return Error();
  }
  // Stays empty when Start was not called.
  std::optional<ProfilerSettings> started;
};

// Expects one JSON object on each line; a malformed line makes the parser throw, which fails the
// test.
std::vector<json> Records(const StringWriter& out) {
  std::vector<json> records;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  return records;
}

struct Outcome {
  std::vector<json> records;
  std::optional<ProfilerSettings> started;
};

// Sets the variable (nullptr: unset) and runs the set-up with the default
// agent or a recording one.
Outcome RunSetUp(const char* value, bool default_agent, std::string_view version = "") {
  // Unset and empty are different cases for SetUpProfiler, so a null pointer removes the variable
  // instead of emptying it.
  if (value == nullptr) {
    unsetenv(kContinuousProfilingEnv);
  } else {
    setenv(kContinuousProfilingEnv, value, 1);
  }
  auto out = std::make_shared<StringWriter>();
  // The debug level keeps lower-level records from being filtered out, so the tests' record counts
  // would notice an unexpected one.
  const log::Logger logger(std::make_shared<log::Backend>(out, log::Format::kJSON, log::Level::kDebug));
  RecordingAgent recording;
  auto log_agent = NewLogProfilerAgent(logger);
  SetUpProfiler(logger, default_agent ? *log_agent : recording, version, "");
  // With the default agent the recording one is never called, and "started" is empty.
  return {Records(*out), recording.started};
}

TEST(SetUpProfilerTest, RefusedSettings) {
  const struct {
    const char* value;
    const char* msg;
    const char* field;
    const char* field_value;
  } cases[] = {
      {"", "unknown driver", "driver", ""},
      {"stackdriver://", "unknown driver", "driver", ""},
      {"pyroscope?service=x", "unknown driver", "driver", "pyroscope"},
      {"%zz", "unable to parse env var content", "error", R"(parse "%zz": invalid URL escape "%zz")"},
      {"stackdriver", "unable to initialize stackdriver profiler", "error", "service name must be configured"},
      {"stackdriver?service=svc", "unable to initialize stackdriver profiler", "error",
       "project ID must be configured"},
  };
  for (const auto& c : cases) {
    const Outcome got = RunSetUp(c.value, /*default_agent=*/true);
    // Stops the test if the count is wrong, since the checks below read the first record.
    ASSERT_EQ(got.records.size(), 1u) << c.value;
    EXPECT_EQ(got.records[0]["level"], "warning") << c.value;
    EXPECT_EQ(got.records[0]["msg"], c.msg) << c.value;
    EXPECT_EQ(got.records[0][c.field], c.field_value) << c.value;
  }
}

TEST(SetUpProfilerTest, UnsetVariableDoesNothing) {
  // Uses the recording agent, which can show that Start was not called.
  const Outcome got = RunSetUp(nullptr, false);
  EXPECT_TRUE(got.records.empty());
  EXPECT_FALSE(got.started.has_value());
}

TEST(SetUpProfilerTest, StartsTheAgentWithTheSettings) {
  const char* value = "stackdriver?service=ostrel&service_version=9.9.9&project_id=proj&debug_logging=true";
  // An empty version leaves 9.9.9 from the variable in force; "1.2.3" overrides it.
  for (const char* version : {"", "1.2.3"}) {
    const Outcome got = RunSetUp(value, false, version);
    ASSERT_TRUE(got.started.has_value());
    const std::string want_version = *version ? version : "9.9.9";
    EXPECT_EQ(got.started->service, "ostrel");
    EXPECT_EQ(got.started->service_version, want_version);
    EXPECT_EQ(got.started->project_id, "proj");
    EXPECT_TRUE(got.started->debug_logging);
    EXPECT_TRUE(got.started->mutex_profiling);
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0]["msg"], "profiler enabled");
    EXPECT_EQ(got.records[0]["driver"], "stackdriver");
    EXPECT_EQ(got.records[0]["service"], "ostrel");
    EXPECT_EQ(got.records[0]["serviceVersion"], want_version);
    EXPECT_EQ(got.records[0]["projectId"], "proj");
  }
  // The service is missing here, but the recording agent does not check it, so the flag can be
  // examined alone.
  EXPECT_FALSE(RunSetUp("stackdriver?debug_logging=TRUE", false).started->debug_logging) << "only exactly true";
}

}  // namespace
}  // namespace ostrel::monitoring
