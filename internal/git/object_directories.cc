#include "internal/git/object_directories.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/byte_pattern.h"

namespace ostrel::git {
namespace {

// Alternates of alternates are followed this many levels below the
// repository's own object directory.
constexpr int kMaxAlternatesDepth = 5;

// The walk over a repository's alternates. Every directory is listed once,
// when it is first reached; one reached again through a shorter chain has
// its alternates walked again, so the directories found are all those within
// kMaxAlternatesDepth alternates of the repository, as a plain depth-first
// walk would find them. This keeps the walk linear in the alternates listed,
// where a file listing its own directory n times would fan out to n^5 visits.
class AltObjectDirsWalk {
 public:
  // With strict, an alternate that does not exist fails the walk with its
  // stat error.
  AltObjectDirsWalk(const log::Logger& logger, std::string storage_prefix, bool strict = false)
      : logger_(logger), storage_prefix_(std::move(storage_prefix)), strict_(strict) {}

  // Walks dir, reached through depth alternates, and what it lists.
  Error Walk(const std::string& dir, int depth) {
    const auto known = shortest_.find(dir);
    if (known != shortest_.end() && known->second <= depth) return nullptr;  // walked already, as deep or deeper
    if (depth > kMaxAlternatesDepth) {
      logger_.WithField("objdir", dir).Warn("ignoring deeply nested alternate object directory");
      return nullptr;
    }

    if (known != shortest_.end()) {
      known->second = depth;
    } else {
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || (strict_ && depth > 0)) return SyscallError("stat " + dir, errno);
        logger_.WithField("objdir", dir).Warn("object directory not found");
        shortest_.emplace(dir, kNothingToWalk);
        return nullptr;
      }
      if (!S_ISDIR(st.st_mode)) {
        shortest_.emplace(dir, kNothingToWalk);
        return nullptr;
      }
      shortest_.emplace(dir, depth);
      dirs_.push_back(dir);
    }

    Result<std::string> alternates = os::ReadFile(filepath::Join(dir, "info/alternates"));
    if (!alternates) return os::IsNotExist(alternates.error()) ? nullptr : alternates.error();

    std::string_view rest = *alternates;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty() || line.starts_with('#')) continue;

      std::string path = line.starts_with('/') ? filepath::Clean(line) : filepath::Join(dir, line);
      if (!path.starts_with(storage_prefix_)) return alternateOutsideStorageError(std::move(path));
      if (Error err = Walk(path, depth + 1)) return err;
    }
    return nullptr;
  }

  std::vector<std::string> TakeDirs() && { return std::move(dirs_); }

 private:
  // The depth recorded for a path that is missing or not a directory, so
  // that no later visit looks again.
  static constexpr int kNothingToWalk = -1;

  const log::Logger& logger_;
  const std::string storage_prefix_;
  const bool strict_;
  std::vector<std::string> dirs_;
  std::unordered_map<std::string, int> shortest_;  // the shortest chain each path was reached by
};

}  // namespace

namespace {

Result<std::vector<std::string>> objectDirectories(const log::Logger& logger, const std::string& storage_root,
                                                   const std::string& repo_path, bool strict) {
  std::string storage_prefix = filepath::Clean(storage_root);
  if (!storage_prefix.ends_with('/')) storage_prefix += '/';
  AltObjectDirsWalk walk(logger, std::move(storage_prefix), strict);
  if (Error err = walk.Walk(filepath::Join(repo_path, "objects"), 0)) return std::unexpected(err);
  return std::move(walk).TakeDirs();
}

}  // namespace

Result<std::vector<std::string>> ObjectDirectories(const Context&, const log::Logger& logger,
                                                   const std::string& storage_root, const std::string& repo_path) {
  return objectDirectories(logger, storage_root, repo_path, false);
}

Result<std::vector<std::string>> AlternateObjectDirectories(const Context& ctx, const log::Logger& logger,
                                                            const std::string& storage_root,
                                                            const std::string& repo_path) {
  Result<std::vector<std::string>> dirs = ObjectDirectories(ctx, logger, storage_root, repo_path);
  if (dirs && !dirs->empty()) dirs->erase(dirs->begin());
  return dirs;
}

Result<std::vector<std::string>> ExistingAlternateObjectDirectories(const Context&, const log::Logger& logger,
                                                                    const std::string& storage_root,
                                                                    const std::string& repo_path) {
  Result<std::vector<std::string>> dirs = objectDirectories(logger, storage_root, repo_path, true);
  if (dirs && !dirs->empty()) dirs->erase(dirs->begin());
  return dirs;
}

Result<std::vector<std::string>> ListPackfiles(const std::string& object_dir) {
  static const auto pack_name = CompileBytePattern(R"(\A(.*/pack-)([0-9a-f]{40}|[0-9a-f]{64})\.pack\z)");

  const std::string pack_dir = filepath::Join(object_dir, "pack");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(pack_dir.c_str()), &closedir);
  if (!dir) return std::unexpected(SyscallError("open " + pack_dir, errno));

  std::vector<std::string> packs;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(SyscallError("readdirent " + pack_dir, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat(filepath::Join(pack_dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    std::string path = filepath::Join(pack_dir, name);
    if (RE2::FullMatch(path, *pack_name)) packs.push_back(std::move(path));
  }
  std::sort(packs.begin(), packs.end());
  return packs;
}

}  // namespace ostrel::git
