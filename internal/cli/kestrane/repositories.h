// The subcommands that adopt, remove and re-assign single repositories of
// the router: track-repository, track-repositories, remove-repository and
// set-replication-factor.
//
// Tracking works on the database and the nodes directly (no running router
// is needed): it checks that the replica exists on the authoritative node
// and that the database does not hold the repository, records it and then
// queues replication jobs to the other nodes, or replicates at once. Every
// relative path and replica path is checked before anything is written: it
// must be relative, in its cleaned form, without ".." elements, NUL bytes or
// line feeds, and a replica path may not be the one another repository of
// the virtual storage records (a later removal of either would delete the
// other's data). Re-tracking a repository the database already holds goes
// on only when the request names the recorded primary and replica path.
//
// remove-repository deletes the record (and, through the running router,
// every replica), then the repository's queued replication jobs, waiting
// for jobs in progress. set-replication-factor asks the running router.
//
// Thread safety: the functions belong to the one thread of a run.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_REPOSITORIES_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_REPOSITORIES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

// Declared only: the reading and checking of the input (track_input.cc)
// builds without the router's components, for its fuzz target.
namespace ostrel::log {
class Logger;
}  // namespace ostrel::log
namespace ostrel::kestrane::config {
struct Config;
}  // namespace ostrel::kestrane::config
namespace ostrel::kestrane::datastore {
class RepositoryStore;
}  // namespace ostrel::kestrane::datastore
namespace ostrel::kestrane::wxsql {
class DB;
}  // namespace ostrel::kestrane::wxsql
namespace ostrel::cli {
class Command;
}  // namespace ostrel::cli

namespace ostrel::cli::kestrane {

struct Env;

Error trackRepositoryAction(const Context& ctx, Command& cmd, Env& env);
Error trackRepositoriesAction(const Context& ctx, Command& cmd, Env& env);
Error removeRepositoryAction(const Context& ctx, Command& cmd, Env& env);
Error setReplicationFactorAction(const Context& ctx, Command& cmd, Env& env);

// One repository to adopt; also one line of the track-repositories input.
struct trackRepositoryRequest {
  std::string RelativePath;
  std::string ReplicaPath;
  std::string VirtualStorage;
  std::string AuthoritativeStorage;

  // Adopts the validated request: records it and replicates (or queues the
  // replication) from its primary to the secondaries.
  Error execRequest(const Context& ctx, const std::shared_ptr<ostrel::kestrane::wxsql::DB>& db, Writer& w,
                    const log::Logger& logger, bool replicateImmediately,
                    const ostrel::kestrane::config::Config& cfg) const;
  // Reserves the ID and writes the records; the ID of a repository already
  // recorded with this primary and replica path.
  Result<int64_t> trackRepository(const Context& ctx, const ostrel::kestrane::datastore::RepositoryStore& rs, Writer& w,
                                  const std::string& primary, bool storePrimary,
                                  const std::vector<std::string>& secondaries, bool storeAssignments) const;
  // Whether node holds the replica. A failed call counts as no replica and
  // is reported on w; an unknown virtual storage or node, or a failed dial,
  // is the error.
  Result<bool> authoritativeRepositoryExists(const Context& ctx, const log::Logger& logger, Writer& w,
                                             const std::string& node,
                                             const ostrel::kestrane::config::Config& cfg) const;
};

// Decodes one input line: a JSON object whose string members name the
// request's fields ("relative_path", ...; an exact key first, else one that
// differs only in ASCII case; the last such key wins). Other members are
// ignored, null leaves a field empty, a value of another type fails.
Result<trackRepositoryRequest> decodeTrackRepositoryRequest(std::string_view line);

// Why a relative or replica path (what names the path: "relative path")
// may not be used; none when it may.
Error checkRepositoryPath(std::string_view what, const std::string& path);

// The longest line of the track-repositories input.
inline constexpr size_t maxInputLine = 65536;

// The lines of the track-repositories input: each without its line feed
// and without a carriage return before it; a last line without a line feed
// counts. A line longer than maxInputLine is kept only in part and marked:
// memory stays bounded whatever the input.
class inputLines {
 public:
  explicit inputLines(Reader& r) : r_(r), buf_(64 * 1024) {}

  struct Line {
    std::string text;
    bool tooLong = false;
  };
  // The next line; nullopt at the end of the input.
  Result<std::optional<Line>> Next();

 private:
  Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// "duplicate entries for relative_path, line %v" with the lines that named
// the path.
class dupPathError final : public ErrorNode {
 public:
  dupPathError(std::string path, std::vector<int> reqNums) : path(std::move(path)), reqNums(std::move(reqNums)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "kestrane.dupPathError"; }

  std::string path;
  std::vector<int> reqNums;
};

// One rejected input line.
struct invalidRequest {
  int line = 0;
  std::string relativePath;
  std::string replicaPath;
  std::vector<Error> errs;
};

// The report of the rejected lines; duplicates list every line that named
// their path (pathLines).
void printInvalidRequests(Writer& w, const std::vector<invalidRequest>& reqs,
                          const std::map<std::string, std::vector<int>>& pathLines, const std::string& inputPath);

// A writer whose writes never interleave.
class lockedWriter final : public Writer {
 public:
  explicit lockedWriter(Writer& w) : w_(w) {}
  Error Write(std::string_view data) override;

 private:
  std::mutex m_;
  Writer& w_;
};

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_REPOSITORIES_H_
