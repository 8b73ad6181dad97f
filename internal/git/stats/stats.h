// Repository statistics: what lies on disk in a repository, measured
// without running Git, from which maintenance decides what a repository
// needs.
//
// Built so far: the full-repack timestamp, the empty file
// ".ostrel-full-repack-timestamp" in the repository directory whose
// modification time records the last full repack (repository creation
// stamps it, since a new repository is as packed as it gets). Its content
// is never read or written. The measurements themselves are still to come.
//
// Thread safety: the functions keep no state and may run on any number of
// threads, also on the same repository.
#ifndef OSTREL_INTERNAL_GIT_STATS_STATS_H_
#define OSTREL_INTERNAL_GIT_STATS_STATS_H_

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace ostrel::stats {

inline constexpr char kFullRepackTimestampFilename[] = ".ostrel-full-repack-timestamp";

// The time of the last full repack of the repository at repoPath: the
// timestamp file's modification time, or the zero time point when the file
// does not exist. Other failures are the file system's, unchanged.
Result<std::chrono::system_clock::time_point> FullRepackTimestamp(const std::string& repoPath);

// Records a full repack of the repository at repoPath at time t: sets the
// timestamp file's access and modification times to t. A missing file is
// created under a temporary name (".ostrel-full-repack-timestamp-" and
// random digits) in the repository directory, given the time and renamed
// into place, so it never shows another time. Failures are the file
// system's, unchanged; no temporary file is left behind.
Error UpdateFullRepackTimestamp(const std::string& repoPath, std::chrono::system_clock::time_point t);

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_STATS_H_
