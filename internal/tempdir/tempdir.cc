/*
 * Creates directories in a storage's temporary area and removes old ones from a background loop.
 * New directories all come from CreateDirectory. NewWithPrefix and NewRepository also hand back a
 * cleanup function that the caller has to run, while NewWithoutContext returns the directory
 * alone. StartCleaning runs Clean on the storages again and again, which also catches directories
 * whose cleanup never ran. Clean goes by age and not by use, so a directory must not be needed
 * once its top-level entry is a week old.
 */
#include "internal/tempdir/tempdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/helper/perm/perm.h"

namespace ostrel::tempdir {
namespace {

constexpr std::string_view kTmpRootSuffix = "+ostrel/tmp";
constexpr std::chrono::seconds kMaxAge = std::chrono::hours(24 * 7);

// Creates "<prefix><random number>" in the storage's temporary area.
Result<std::string> CreateDirectory(std::string_view storage_name, std::string_view prefix,
                                    const storages::Locator& locator) {
  auto tmp = locator.TempDir(storage_name);
  if (!tmp) return std::unexpected(Errorf("temp directory: %w", tmp.error()));
  if (Error err = os::MkdirAll(*tmp, 0700)) return std::unexpected(err);
  return os::MkdirTemp(*tmp, std::string(prefix) + "*");
}

// Removes the entries of one storage's temporary area that are old enough.
// The age is that of the top-level entry alone.
Error Clean(const log::Logger& logger, const storages::Locator& locator, std::string_view storage_name) {
  auto dir = locator.TempDir(storage_name);
  if (!dir) return Errorf("temporary dir: %w", dir.error());
  // Everything old in this directory gets deleted, so a path with another ending must stop the
  // walk. It throws instead of returning an error, since CleanPass only logs returned errors and
  // goes on.
  if (!dir->ends_with(kTmpRootSuffix)) {
    logger.Info(*dir);
    throw invalidCleanRoot("invalid tempdir clean root: panicking to prevent data loss");
  }

  auto names = os::ReadDirNames(*dir);
  if (!names) {
    // The area is created on first use, so a missing one means there is nothing to clean.
    if (os::IsNotExist(names.error())) return nullptr;
    return names.error();
  }

  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const std::string path = filepath::Join(*dir, name);
    struct stat st;
    // lstat judges a symbolic link by its own age, not by that of its target.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Errorf("statting tempdir entry: %w", SyscallError("lstat " + path, errno));
    }
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An entry of exactly 168 hours is removed; one with a time in the future has a negative age
    // and stays.
    if (now - mtime < kMaxAge) continue;
    // Directories without write or search permission would stop the
    // removal half-way.
    if (Error err = perm::FixDirectoryPermissions(Context(), path)) return err;
    // An error here ends the walk of this storage, and the entries after it wait for the next
    // pass.
    if (Error err = os::RemoveAll(path)) return err;
  }
  return nullptr;
}

// One storage per directory, under the name that sorts first.
std::vector<config::Storage> Deduplicate(const std::vector<config::Storage>& storages) {
  std::map<std::string, config::Storage> by_path;
  for (const config::Storage& s : storages) {
    // Two names for one path would have it walked twice. With b and then a on the same path, a
    // replaces b, since "a" < "b". Paths are compared as text.
    auto [it, inserted] = by_path.emplace(s.path, s);
    if (!inserted && s.name < it->second.name) it->second = s;
  }
  std::vector<config::Storage> out;
  for (auto& [path, s] : by_path) out.push_back(std::move(s));
  return out;
}

void CleanPass(const log::Logger& logger, const storages::Locator& locator,
               const std::vector<config::Storage>& storages) {
  for (const config::Storage& s : storages) {
    const auto start = std::chrono::steady_clock::now();
    const Error err = Clean(logger, locator, s.name);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Logger entry = logger.WithFields({{"time_ms", elapsed.count()}, {"storage", s.name}});
    if (err) entry = entry.WithError(err);
    entry.Info("finished tempdir cleaner walk");
  }
}

}  // namespace

Result<std::tuple<Dir, CleanupFunc>> NewWithPrefix(const Context& ctx, std::string_view storage_name,
                                                   std::string_view prefix, const log::Logger& logger,
                                                   const storages::Locator& locator) {
  auto path = CreateDirectory(storage_name, prefix, locator);
  if (!path) return std::unexpected(path.error());
  // The function holds copies of what it needs, so it may run after the caller's variables are
  // gone. Its error can only be logged.
  CleanupFunc cleanup = [ctx, logger, path = *path] {
    if (Error err = os::RemoveAll(path)) {
      logger.WithError(err).WithField("temporary_directory", path).ErrorContext(ctx, "failed to cleanup temp dir");
    }
  };
  return std::tuple<Dir, CleanupFunc>(Dir(logger, *path), std::move(cleanup));
}

Result<std::tuple<::ostrel::Repository, Dir, CleanupFunc>> NewRepository(const Context& ctx,
                                                                        std::string_view storage_name,
                                                                        const log::Logger& logger,
                                                                        const storages::Locator& locator) {
  auto storage_path = locator.GetStorageByName(ctx, storage_name);
  if (!storage_path) return std::unexpected(storage_path.error());
  auto created = NewWithPrefix(ctx, storage_name, "repo", logger, locator);
  if (!created) return std::unexpected(created.error());
  auto& [dir, cleanup] = *created;
  auto rel = filepath::Rel(*storage_path, dir.Path());
  if (!rel) {
    // The caller gets no cleanup function on failure, so the directory is removed here.
    cleanup();
    return std::unexpected(rel.error());
  }
  ::ostrel::Repository repo;
  repo.set_storage_name(std::string(storage_name));
  repo.set_relative_path(*rel);
  // The directory lies in the storage's internal directory, which the
  // locator refuses for requests; the server's own repository resolves
  // until it is cleaned up.
  CleanupFunc release = locator.AdmitStagingRepository(storage_name, *rel);
  // The directory goes first, so its path is still admitted while the removal runs.
  CleanupFunc remove_and_release = [cleanup = std::move(cleanup), release = std::move(release)] {
    cleanup();
    release();
  };
  return std::tuple<::ostrel::Repository, Dir, CleanupFunc>(std::move(repo), std::move(dir),
                                                             std::move(remove_and_release));
}

// Returns no cleanup function: unless the caller removes the directory, the cleaner does so once
// it is a week old.
Result<Dir> NewWithoutContext(std::string_view storage_name, const log::Logger& logger,
                              const storages::Locator& locator) {
  const std::string prefix = Sprintf("%s-repositories.old.%d.", storage_name, static_cast<int64_t>(std::time(nullptr)));
  auto path = CreateDirectory(storage_name, prefix, locator);
  if (!path) return std::unexpected(path.error());
  return Dir(logger, *path);
}

void StartCleaning(const log::Logger& logger, std::shared_ptr<const storages::Locator> locator,
                   const std::vector<config::Storage>& storages, Duration interval) {
  // The loop has no normal end, so it owns copies of the logger and storages and a share of the
  // locator.
  dontpanic::Go(logger, [logger, locator = std::move(locator), storages = Deduplicate(storages), interval] {
    for (;;) {
      CleanPass(logger, *locator, storages);
      // The pause starts after the pass, so a pass of 2 minutes with an interval of 10 starts
      // every 12. The first pass runs without waiting.
      std::this_thread::sleep_for(interval.ToChrono());
    }
  });
}

}  // namespace ostrel::tempdir
