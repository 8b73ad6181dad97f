/*
 * Runs JobReader over in-memory inputs and compares both the jobs it returns and the text of the
 * failure that stops it. readAll drains one reader into an Outcome, job builds the expected
 * values, and a single table holds the inputs with their results. Several failing inputs contain
 * the word "secret", and the loop checks that it does not turn up in an error.
 */
#include "internal/cli/ostrelbackup/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace ostrel::cli::ostrelbackup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Jobs read before a failure are kept, so a case can check both what came through and where
// reading stopped.
struct Outcome {
  std::vector<Job> jobs;
  std::string err;  // the failure that ended the input, if any
};

Outcome readAll(const std::string& input) {
  StringReader in(input);
  JobReader reader(in);
  Outcome out;
  // Leaves at the first failure or at the end of the input, and does not call Next again after
  // either.
  for (;;) {
    Result<std::optional<Job>> job = reader.Next();
    if (!job) {
      out.err = job.error().Message();
      return out;
    }
    if (!*job) return out;
    out.jobs.push_back(**job);
  }
}

// The initialisation is positional, so the arguments must follow the order of Job's members; the
// inner braces fill Server's address and token.
Job job(std::string address, std::string token, std::string storage, std::string rel, std::string project = "",
        bool alwaysCreate = false) {
  return Job{{std::move(address), std::move(token)}, std::move(storage), std::move(rel), std::move(project),
             alwaysCreate};
}

TEST(JobReaderTest, ObjectsOneAfterAnother) {
  struct Case {
    std::string name, input;
    std::vector<Job> jobs;
    std::string err;
  };
  // In the "cut off" case the input ends at depth 1, so the partial text reaches the parser and
  // counts as malformed. The lone "}" of the last case is refused from its first byte instead,
  // hence the other message.
  const std::vector<Case> cases = {
      {"empty input", "", {}, ""},
      {"white space only", " \n\t\r\n", {}, ""},
      {"one per line",
       "{\"address\":\"unix:/s\",\"token\":\"t\",\"storage_name\":\"default\",\"relative_path\":\"a.git\","
       "\"wx_project_path\":\"g/a\"}\n{\"storage_name\":\"other\",\"relative_path\":\"b.git\"}\n",
       {job("unix:/s", "t", "default", "a.git", "g/a"), job("", "", "other", "b.git")},
       ""},
      {"no separator, spread over lines",
       "{\"storage_name\":\"a\",\n \"relative_path\":\"x.git\"}{\"storage_name\":\"b\",\"relative_path\":\"y.git\"}",
       {job("", "", "a", "x.git"), job("", "", "b", "y.git")},
       ""},
      {"keys in any letter case, unknown keys ignored, last match wins",
       R"({"Storage_Name":"a","RELATIVE_PATH":"x.git","relative_path":"y.git","extra":{"nested":["}"]},"Always_Create":true})",
       {job("", "", "a", "y.git", "", true)},
       ""},
      {"null leaves a field empty", R"({"storage_name":null,"relative_path":"x.git","always_create":null})",
       {job("", "", "", "x.git")}, ""},
      {"braces and quotes inside strings", R"({"relative_path":"a{\"}\\.git"} {"relative_path":"b.git"})",
       {job("", "", "", "a{\"}\\.git"), job("", "", "", "b.git")}, ""},
      {"malformed second job", "{\"relative_path\":\"a.git\"}\n{\"token\": secret-token}\n",
       {job("", "", "", "a.git")}, "job 2: malformed JSON"},
      {"cut off", R"({"token":"secret-token")", {}, "job 1: malformed JSON"},
      {"not an object", "{\"relative_path\":\"a.git\"}\n\"secret-token\"", {job("", "", "", "a.git")},
       "job 2: not a JSON object"},
      {"array", "[{\"relative_path\":\"a.git\"}]", {}, "job 1: not a JSON object"},
      {"null job", "null", {}, "job 1: not a JSON object"},
      {"wrong type", R"({"Token":12345})", {}, "job 1: \"token\" is not a string"},
      {"wrong boolean", R"({"always_create":"secret-token"})", {}, "job 1: \"always_create\" is not a boolean"},
      {"trailing garbage", "{\"relative_path\":\"a.git\"} }", {job("", "", "", "a.git")}, "job 2: not a JSON object"},
  };
  for (const Case& c : cases) {
    const Outcome got = readAll(c.input);
    // Job's defaulted comparison covers its fields one by one, so a value stored in the wrong
    // field fails the case.
    EXPECT_EQ(got.jobs, c.jobs) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_THAT(got.err, Not(HasSubstr("secret"))) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::cli::ostrelbackup
