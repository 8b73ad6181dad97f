// The jobs of a backup or restore run as operators write them on standard
// input: JSON objects one after another, with any white space between them
// (one per line in practice):
//
//   {"address": "unix:/run/ostrel.socket", "token": "...", "storage_name": "default",
//    "relative_path": "group/project.git", "wx_project_path": "group/project"}
//
// Keys are matched regardless of ASCII letter case (the last of keys that
// match wins) and unknown keys are ignored. A key of the wrong type, a value
// that is not an object, or text that is not JSON fails the run at that job.
//
// Job lines carry tokens, so a failure names the job by its position
// ("job 3: ...") and a key by its own name, and never quotes the input.
//
// Thread safety: a JobReader belongs to one thread.
#ifndef OSTREL_INTERNAL_CLI_OSTRELBACKUP_JOBS_H_
#define OSTREL_INTERNAL_CLI_OSTRELBACKUP_JOBS_H_

#include <optional>
#include <string>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ostrel/storage/servers.h"

namespace ostrel::cli::ostrelbackup {

// One job: the repository and, optionally, the server that holds it.
struct Job {
  storages::ServerInfo Server;  // "address", "token"
  std::string StorageName;      // "storage_name"
  std::string RelativePath;     // "relative_path"
  std::string WxProjectPath;    // "wx_project_path"
  bool AlwaysCreate = false;    // "always_create", read by restores only

  friend bool operator==(const Job&, const Job&) = default;
};

class JobReader {
 public:
  explicit JobReader(Reader& in) : in_(in) {}

  // The next job; nullopt at the end of the input. Failures: "job %d:
  // malformed JSON", "job %d: not a JSON object", "job %d: %q is not a
  // string" (or "a boolean"), "job %d: %w" around a read failure.
  Result<std::optional<Job>> Next();

 private:
  // The text of the next JSON value; nullopt at the end of the input.
  Result<std::optional<std::string>> nextValue();

  BufferedReader in_;
  int count_ = 0;
};

}  // namespace ostrel::cli::ostrelbackup

#endif  // OSTREL_INTERNAL_CLI_OSTRELBACKUP_JOBS_H_
