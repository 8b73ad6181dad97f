#include "internal/git/object_directories.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/byte_pattern.h"

namespace ostrel::git {
namespace {

// Alternates of alternates are followed this many levels below the
// repository's own object directory.
constexpr int kMaxAlternatesDepth = 5;

bool IsNotExist(const Error& err) {
  const auto* syscall = As<SyscallError>(err);
  return syscall != nullptr && syscall->errnum() == ENOENT;
}

Error altObjectDirs(const log::Logger& logger, const std::string& storage_prefix, const std::string& dir, int depth,
                    std::vector<std::string>& out) {
  if (depth > kMaxAlternatesDepth) {
    logger.WithField("objdir", dir).Warn("ignoring deeply nested alternate object directory");
    return nullptr;
  }

  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logger.WithField("objdir", dir).Warn("object directory not found");
      return nullptr;
    }
    return SyscallError("stat " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return nullptr;

  // Nothing is appended to out until this directory's whole subtree has
  // been walked without error.
  std::vector<std::string> result{dir};
  Result<std::string> alternates = os::ReadFile(filepath::Join(dir, "info/alternates"));
  if (!alternates) {
    if (IsNotExist(alternates.error())) {
      out.insert(out.end(), result.begin(), result.end());
      return nullptr;
    }
    return alternates.error();
  }

  std::string_view rest = *alternates;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.starts_with('#')) continue;

    std::string path = line.starts_with('/') ? filepath::Clean(line) : filepath::Join(dir, line);
    if (!path.starts_with(storage_prefix)) return alternateOutsideStorageError(std::move(path));
    if (Error err = altObjectDirs(logger, storage_prefix, path, depth + 1, result)) return err;
  }
  out.insert(out.end(), result.begin(), result.end());
  return nullptr;
}

}  // namespace

Result<std::vector<std::string>> ObjectDirectories(const Context&, const log::Logger& logger,
                                                   const std::string& storage_root, const std::string& repo_path) {
  std::string storage_prefix = filepath::Clean(storage_root);
  if (!storage_prefix.ends_with('/')) storage_prefix += '/';
  std::vector<std::string> dirs;
  if (Error err = altObjectDirs(logger, storage_prefix, filepath::Join(repo_path, "objects"), 0, dirs)) {
    return std::unexpected(err);
  }
  return dirs;
}

Result<std::vector<std::string>> AlternateObjectDirectories(const Context& ctx, const log::Logger& logger,
                                                            const std::string& storage_root,
                                                            const std::string& repo_path) {
  Result<std::vector<std::string>> dirs = ObjectDirectories(ctx, logger, storage_root, repo_path);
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
