// The jobs of a backup run as operators write them on standard input: every
// job read re-encodes to text that reads back as the same job, and a
// failure's text is one of the reader's own, never a piece of the input
// (job lines carry tokens).
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/cli/ostrelbackup/jobs.h"

using ostrel::cli::ostrelbackup::Job;
using ostrel::cli::ostrelbackup::JobReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 kFailure(
      R"(job [0-9]+: (malformed JSON|not a JSON object|"[a-z_]+" is not a (string|boolean)))");
  ostrel::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  JobReader reader(in);
  std::vector<Job> jobs;
  for (;;) {
    ostrel::Result<std::optional<Job>> job = reader.Next();
    if (!job) {
      FUZZ_CHECK(RE2::FullMatch(job.error().Message(), kFailure), job.error().Message());
      break;
    }
    if (!*job) break;
    jobs.push_back(**job);
  }
  std::string encoded;
  for (const Job& j : jobs) {
    encoded += nlohmann::json{{"address", j.Server.Address},     {"token", j.Server.Token},
                              {"storage_name", j.StorageName},   {"relative_path", j.RelativePath},
                              {"wx_project_path", j.WxProjectPath}, {"always_create", j.AlwaysCreate}}
                   .dump() +
               "\n";
  }
  ostrel::StringReader again(encoded);
  JobReader reread(again);
  for (const Job& j : jobs) {
    ostrel::Result<std::optional<Job>> job = reread.Next();
    FUZZ_CHECK(job.has_value() && job->has_value() && **job == j, encoded);
  }
  ostrel::Result<std::optional<Job>> end = reread.Next();
  FUZZ_CHECK(end.has_value() && !end->has_value(), encoded);
  return 0;
}
