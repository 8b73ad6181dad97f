// The language statistics cache of a repository: the file
// "ostrel-language.stats" in the repository directory, a zlib stream of one
// JSON object with the format version ("v3:ostrel"), the commit it
// describes ("commit_id"), the bytes per language ("totals") and each
// counted file's language and size ("by_file").
//
// languageStats is the record in memory. add and drop keep the totals
// equal to the sums over the files and never hold a zero total.
//
// Thread safety: add and drop take the record's lock, so the listing task
// of an incremental update and the request's own task may both change the
// record; everything else belongs to one thread.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_CACHE_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_CACHE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/linguist/linguist.h"

namespace ostrel::linguist {

inline constexpr std::string_view kLanguageStatsFilename = "ostrel-language.stats";
inline constexpr std::string_view kLanguageStatsVersion = "v3:ostrel";
// What a cache file may inflate to before it counts as broken.
inline constexpr size_t kLanguageStatsMaxSize = size_t{1} << 30;

struct languageStats {
  std::string Version;
  std::string CommitID;
  std::mutex m;
  ByteCountPerLanguage Totals;
  std::map<std::string, ByteCountPerLanguage> ByFile;

  // The path counts as language with size from now on.
  void add(const std::string& path, const std::string& language, uint64_t size);
  // The paths count no more; unknown paths are no change.
  void drop(const std::vector<std::string>& paths);
  // Writes the record for commitID over the repository's cache file.
  Error save(const Context& ctx, localrepo::Repo& repo, const std::string& commitID);
  // Writes the record to a new file in tmpDir and renames it to target.
  Error writeToFile(const std::string& tmpDir, const std::string& target);
};

// Whether a language of the totals is one the language data no longer
// knows (renamed or dropped since the record was written).
bool hasStaleLanguageNames(const languageStats& stats);

// A fresh record: no version, no commit, no counts.
std::unique_ptr<languageStats> newLanguageStats();

// The repository's cached record. A missing file is a fresh record and no
// error; on any other failure a fresh record comes with the error.
std::pair<std::unique_ptr<languageStats>, Error> initLanguageStats(const Context& ctx, localrepo::Repo& repo);

// The record in a cache file's bytes (the zlib stream): the errors of
// initLanguageStats from "new language stats zlib reader: %w" on. A
// "commit_id" that is neither a SHA-1 nor a SHA-256 object ID in lower-case
// hexadecimal is refused.
Result<std::unique_ptr<languageStats>> decodeLanguageStats(std::string_view compressed);

// The bytes of the cache file for a record: the JSON object and a newline,
// compressed at zlib's default level.
Result<std::string> encodeLanguageStats(const languageStats& stats);

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_CACHE_H_
