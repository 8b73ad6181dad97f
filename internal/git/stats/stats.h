// Repository statistics: what lies on disk in one repository, measured
// without running Git and without reading any object, from which
// maintenance decides what a repository needs (housekeeping's strategies),
// and which metrics and logs report.
//
// A measurement reads directory listings, file metadata and the small fixed
// headers of index files (headers.h): the loose objects in the 256 shard
// directories, `objects/pack` with its companions and indexes, the reference
// storage (loose files and `packed-refs`, reftable tables, or the tables of
// an "mvcc" repository's manifest), the commit-graph, the alternates file,
// and the time of the last full repack (the empty file
// ".ostrel-full-repack-timestamp", whose modification time records it).
//
// A repository may be changing while it is measured: files that vanish
// between a listing and their metadata are skipped where that is harmless,
// and a reftable stack compacted under the measurement is read again. The
// result is a best-effort snapshot. Names read from files of the repository
// (`tables.list`, the commit-graph chain) must be plain file names, and
// every file is opened non-blocking and must be regular, so a measurement
// never reads outside the repository nor waits on a FIFO.
//
// Thread safety: the functions keep no state and may run on any number of
// threads, also on the same repository. Records are plain values.
#ifndef OSTREL_INTERNAL_GIT_STATS_STATS_H_
#define OSTREL_INTERNAL_GIT_STATS_STATS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/headers.h"
#include "internal/log/logger.h"

namespace ostrel::stats {

using Time = std::chrono::system_clock::time_point;

inline constexpr char kFullRepackTimestampFilename[] = ".ostrel-full-repack-timestamp";

// Loose objects count as stale when older than this.
inline constexpr std::chrono::hours kStaleObjectsGracePeriod{240};

struct LooseObjectsInfo {
  // Shard entries whose names are lower-case hexadecimal, and their sizes.
  uint64_t Count = 0;
  uint64_t Size = 0;
  // Those of them modified before the cutoff.
  uint64_t StaleCount = 0;
  uint64_t StaleSize = 0;
  // Shard entries with any other name (temporary files, upper case).
  uint64_t GarbageCount = 0;
  uint64_t GarbageSize = 0;

  Value ToValue() const;
  friend bool operator==(const LooseObjectsInfo&, const LooseObjectsInfo&) = default;
};

struct PackfilesInfo {
  // "pack-*.pack" files and their sizes; cruft and kept ones included.
  uint64_t Count = 0;
  uint64_t Size = 0;
  // "pack-*.rev" files.
  uint64_t ReverseIndexCount = 0;
  // Packfiles with a ".mtimes" and without a ".keep" companion.
  uint64_t CruftCount = 0;
  uint64_t CruftSize = 0;
  // Packfiles with a ".keep" companion.
  uint64_t KeepCount = 0;
  uint64_t KeepSize = 0;
  // Entries of `objects/pack` matching no recognised name.
  uint64_t GarbageCount = 0;
  uint64_t GarbageSize = 0;
  BitmapInfo Bitmap;
  MultiPackIndexInfo MultiPackIndex;
  BitmapInfo MultiPackIndexBitmap;
  // The full-repack timestamp; zero when missing.
  Time LastFullRepack;

  Value ToValue() const;
  friend bool operator==(const PackfilesInfo&, const PackfilesInfo&) = default;
};

// One reftable table.
struct ReftableTable {
  uint64_t Size = 0;
  uint64_t UpdateIndexMin = 0;
  uint64_t UpdateIndexMax = 0;

  Value ToValue() const;
  friend bool operator==(const ReftableTable&, const ReftableTable&) = default;
};

struct ReferencesInfo {
  // Non-directory entries below `refs/` ("files" only).
  uint64_t LooseReferencesCount = 0;
  // Size of `packed-refs` ("files" only).
  uint64_t PackedReferencesSize = 0;
  // The live tables in stack order ("reftable" and "mvcc").
  std::vector<ReftableTable> ReftableTables;
  // Entries of `reftable/` that are neither listed tables nor the list and
  // its lock ("reftable" only).
  uint64_t ReftableUnrecognizedFilesCount = 0;
  std::string ReferenceBackendName;

  Value ToValue() const;
  friend bool operator==(const ReferencesInfo&, const ReferencesInfo&) = default;
};

struct AlternatesInfo {
  bool Exists = false;
  // The entries of the file as written, in file order.
  std::vector<std::string> ObjectDirectories;
  Time LastModified;
  // The repository directory the entries are relative to (not serialised).
  std::string repoPath;

  // The entries as absolute paths: relative ones joined to the repository's
  // `objects` directory and cleaned, absolute ones unchanged.
  std::vector<std::string> AbsoluteObjectDirectories() const;
  Value ToValue() const;
  friend bool operator==(const AlternatesInfo&, const AlternatesInfo&) = default;
};

struct RepositoryInfo {
  bool IsObjectPool = false;
  LooseObjectsInfo LooseObjects;
  PackfilesInfo Packfiles;
  ReferencesInfo References;
  CommitGraphInfo CommitGraph;
  AlternatesInfo Alternates;

  // The record under its JSON keys ("is_object_pool", "loose_objects", ...).
  Value ToValue() const;
  // Logs "repository info" at information level with the record as the
  // field "repository_info".
  void Log(const Context& ctx, const log::Logger& logger) const;
  friend bool operator==(const RepositoryInfo&, const RepositoryInfo&) = default;
};

// Every part of the repository's statistics, loose objects counting as stale
// after kStaleObjectsGracePeriod. The first failing part ends it ("counting
// loose objects: %w", "counting packfiles: %w", "checking references: %w",
// "checking commit-graph info: %w", "reading alterantes: %w"); the error of
// resolving the repository comes unchanged.
Result<RepositoryInfo> RepositoryInfoForRepository(const Context& ctx, localrepo::Repo& repo);

// Computes the statistics and logs them (Log); a failure is logged as the
// warning "failed reading repository info" instead.
void LogRepositoryInfo(const Context& ctx, const log::Logger& logger, localrepo::Repo& repo);

// The loose objects; those modified before cutoff are stale.
Result<LooseObjectsInfo> LooseObjectsInfoForRepository(const Context& ctx, localrepo::Repo& repo, Time cutoff);

// `objects/pack` and the last full repack; all zero without the directory.
Result<PackfilesInfo> PackfilesInfoForRepository(const Context& ctx, localrepo::Repo& repo);

// The reference storage of the repository's backend. An "mvcc" repository's
// tables come from the MVCC cache ctx must carry ("no MVCC cache in
// context" without one).
Result<ReferencesInfo> ReferencesInfoForRepository(const Context& ctx, localrepo::Repo& repo);

// The reftable part of ReferencesInfoForRepository for the repository at
// repo_path: the tables `reftable/tables.list` names, in its order, and the
// other entries of `reftable/`. A list naming a table that is gone is read
// again (Git deletes tables it compacts); a list that names a missing table
// on two reads running fails with that table's error.
Result<ReferencesInfo> reftableReferencesInfo(const std::string& repo_path);

// The alternates file of the repository at repo_path; all zero when missing.
Result<AlternatesInfo> AlternatesInfoForRepository(const std::string& repo_path);

// The entries of `objects/info/alternates`, without empty lines and "#"
// comments, as written, in file order.
Result<std::vector<std::string>> ReadAlternatesFile(const std::string& repo_path);

// The time of the last full repack of the repository at repo_path: the
// timestamp file's modification time, or the zero time point when the file
// does not exist. Other failures are the file system's, unchanged.
Result<Time> FullRepackTimestamp(const std::string& repo_path);

// Records a full repack of the repository at repo_path at time t: sets the
// timestamp file's access and modification times to t. A missing file is
// created under a temporary name (".ostrel-full-repack-timestamp-" and
// random digits) in the repository directory, given the time and renamed
// into place, so it never shows another time. Failures are the file
// system's, unchanged; no temporary file is left behind.
Error UpdateFullRepackTimestamp(const std::string& repo_path, Time t);

// t as JSON writes a point in time: RFC 3339 in UTC with as many fractional
// digits as needed; the zero time point as "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_STATS_H_
