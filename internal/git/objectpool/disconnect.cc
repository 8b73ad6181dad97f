// Disconnecting a member from its pool: the pool's object files are
// hard-linked into the member, the alternates file is moved aside, and
// rev-list proves the member complete before the change is kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/git/object_directories.h"
#include "internal/git/objectpool/objectpool.h"
#include "internal/git/stats/stats.h"
#include "internal/helper/text/text.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::objectpool {

std::string connectivityError::Message() const {
  return Sprintf("git connectivity error while disconnected: %v", text_);
}

int objectPriority(const std::string& rel) {
  if (!rel.starts_with("pack")) return 0;
  if (rel.ends_with(".keep")) return 1;
  if (rel.ends_with(".pack")) return 2;
  if (rel.ends_with(".idx")) return 3;
  return 4;
}

Result<std::vector<std::string>> findObjectFiles(const std::string& objectDir) {
  std::vector<std::string> paths;
  // The walk names entries relative to objectDir.
  const auto onFile = [&](const std::string& rel, const storages::DirEntry& entry) -> Error {
    if (rel.starts_with("info/")) return nullptr;
    // Only regular files are linked: a link or special file in a pool is
    // no object, and linking it would hand the member whatever it names.
    if (!S_ISREG(entry.type)) return Errorf("object file is not a regular file: %q", rel);
    paths.push_back(rel);
    return nullptr;
  };
  const auto none = [](const std::string&, const storages::DirEntry&) -> Error { return nullptr; };
  if (Error err = storages::WalkDirectory(objectDir, "", none, onFile, none)) return std::unexpected(err);

  // Stable, so that files of one priority keep the walk's lexical order.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return objectPriority(a) < objectPriority(b);
  });
  return paths;
}

Result<std::string> newBackupFile(const std::string& alternatesPath) {
  Result<std::string> suffix = text::RandomHex(6);
  if (!suffix) return std::unexpected(suffix.error());
  return Sprintf("%s.%d.%s", alternatesPath, static_cast<int64_t>(::time(nullptr)), *suffix);
}

namespace {

Error vote(const Context& ctx, transaction::Manager& txManager, std::string_view data, voting::Phase phase) {
  return transaction::VoteOnContext(ctx, txManager, voting::VoteFromData(data), phase);
}

// The real path of path: symbolic links resolved.
Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(SyscallError("realpath " + path, errno));
  return std::string(buf);
}

// No error when the alternate object directory lies inside the storage,
// also after resolving symbolic links on its way.
Error checkInsideStorage(const std::string& storageRoot, const std::string& alternate) {
  const auto inside = [](const std::string& root, const std::string& path) {
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix);
  };
  if (!inside(filepath::Clean(storageRoot), alternate)) return git::alternateOutsideStorageError(alternate);
  Result<std::string> realRoot = realPath(storageRoot);
  if (!realRoot) return realRoot.error();
  Result<std::string> realAlternate = realPath(alternate);
  if (!realAlternate) return realAlternate.error();
  if (!inside(*realRoot, *realAlternate)) return git::alternateOutsideStorageError(alternate);
  return nullptr;
}

// No error when every directory the files will be linked into, below and
// including the member's "objects", is a real directory or missing: a
// symbolic link there would take the links elsewhere.
Error checkTargetDirectories(const std::string& memberObjects, const std::vector<std::string>& files) {
  std::set<std::string> dirs = {""};
  for (const std::string& file : files) {
    for (std::string dir = filepath::Dir(file); dir != "." && dir != "/"; dir = filepath::Dir(dir)) {
      if (!dirs.insert(dir).second) break;
    }
  }
  for (const std::string& dir : dirs) {
    const std::string path = dir.empty() ? memberObjects : filepath::Join(memberObjects, dir);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return SyscallError("lstat " + path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("object directory is not a directory: %q", path);
  }
  return nullptr;
}

// Puts the alternates file back from its backup, keeping the backup.
void restoreAlternates(const std::string& alternatesPath, const std::string& backupFile, const log::Logger& logger) {
  const std::string copy = backupFile + ".2";
  int rc;
  do {
    rc = ::link(backupFile.c_str(), copy.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    logger.WithError(SyscallError("link " + backupFile + " " + copy, errno)).Error("copy backup alternates file");
    return;
  }
  if (::rename(copy.c_str(), alternatesPath.c_str()) != 0) {
    logger.WithError(SyscallError("rename " + copy + " " + alternatesPath, errno))
        .Error("restore backup alternates file");
  }
}

Error removeAlternatesIfOk(const Context& ctx, localrepo::Repo& member, const std::string& alternatesPath,
                           const std::string& backupFile, const log::Logger& logger,
                           transaction::Manager& txManager) {
  for (voting::Phase phase : {voting::Phase::Preparing, voting::Phase::Prepared}) {
    if (Error err = vote(ctx, txManager, "disconnect alternate", phase)) {
      return Errorf("preparatory vote for disconnecting alternate: %w", err);
    }
  }

  if (::rename(alternatesPath.c_str(), backupFile.c_str()) != 0) {
    return SyscallError("rename " + alternatesPath + " " + backupFile, errno);
  }

  Error err = [&]() -> Error {
    auto revList = member.Exec(
        ctx, {.Name = "rev-list",
              .Flags = {gitcmd::Flag{"--objects"}, gitcmd::Flag{"--all"}, gitcmd::Flag{"--quiet"}}});
    if (!revList) return revList.error();
    if (Error err = (*revList)->Wait()) return connectivityError(err);
    if (Error err = vote(ctx, txManager, "disconnect alternate", voting::Phase::Committed)) {
      return Errorf("committing vote for disconnecting alternate: %w", err);
    }
    return nullptr;
  }();
  if (err) restoreAlternates(alternatesPath, backupFile, logger);
  return err;
}


// Hard-links each file of files from sourceDir (absolute) into the member's
// "objects" directory (memberRel below the view's root), recording each
// directory made and each link in fs; a file the member has already is
// kept. The links are made relative to descriptors of the two directories,
// opened without following a final symbolic link, so that the paths are
// resolved once per directory rather than once per file.
Error linkObjectFiles(storages::FS& fs, const std::string& sourceDir, const std::string& memberRel,
                      const std::vector<std::string>& files) {
  Result<std::string> sourceRel = filepath::Rel(fs.Root(), sourceDir);
  if (!sourceRel) return Errorf("source relative path: %w", sourceRel.error());
  const std::string targetRel = filepath::Join(memberRel, "objects");

  const auto openDir = [](const std::string& path) -> Result<net::Fd> {
    net::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(SyscallError("open " + path, errno));
    return fd;
  };
  std::set<std::string> madeDirs;  // target directories made (or found) so far
  std::optional<std::string> openedDir;  // the directory the descriptors are for
  net::Fd sourceFd, targetFd;
  for (const std::string& file : files) {
    auto [dir, name] = filepath::Split(file);
    if (!dir.empty()) dir.pop_back();  // "ab/" -> "ab"
    if (dir != openedDir) {
      const std::string target = dir.empty() ? targetRel : filepath::Join(targetRel, dir);
      if (!madeDirs.contains(target)) {
        if (Error err = storages::MkdirAll(fs, target)) return err;
        madeDirs.insert(target);
      }
      Result<net::Fd> src = openDir(dir.empty() ? sourceDir : filepath::Join(sourceDir, dir));
      if (!src) return src.error();
      Result<net::Fd> dst = openDir(filepath::Join(fs.Root(), target));
      if (!dst) return dst.error();
      sourceFd = std::move(*src);
      targetFd = std::move(*dst);
      openedDir = dir;
    }

    int rc;
    do {
      rc = ::linkat(sourceFd.get(), name.c_str(), targetFd.get(), name.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    const std::string source = filepath::Join(*sourceRel, file), target = filepath::Join(targetRel, file);
    if (rc != 0) {
      // The member keeps an object file it has already.
      if (errno == EEXIST) continue;
      return Errorf("link: %w", SyscallError("link " + source + " " + target, errno));
    }
    if (Error err = fs.RecordLink(source, target)) return Errorf("record link: %w", err);
  }
  return nullptr;
}

}  // namespace

Error Disconnect(const Context& ctx, storages::FS& fs, localrepo::Repo& member, const log::Logger& logger,
                 transaction::Manager& txManager) {
  Result<std::string> memberPath = member.Path(ctx);
  if (!memberPath) return memberPath.error();
  Result<stats::AlternatesInfo> alternates = stats::AlternatesInfoForRepository(*memberPath);
  if (!alternates) return alternates.error();

  if (!alternates->Exists || alternates->ObjectDirectories.empty()) {
    if (Error err = vote(ctx, txManager, "no alternates", voting::Phase::Synchronized)) {
      return Errorf("vote on missing alternates: %w", err);
    }
    return nullptr;
  }

  for (voting::Phase phase : {voting::Phase::Preparing, voting::Phase::Prepared}) {
    if (Error err = vote(ctx, txManager, "migrate objects", phase)) {
      return Errorf("preparatory vote for migrating objects: %w", err);
    }
  }
  if (alternates->ObjectDirectories.size() > 1) return NewError("multiple alternate object directories");

  // The file may come from outside (a snapshot): its entry is followed only
  // inside the member's storage.
  const std::string altObjectDir = alternates->AbsoluteObjectDirectories().front();
  if (Error err = checkInsideStorage(fs.Root(), altObjectDir)) return err;
  struct stat st;
  if (::stat(altObjectDir.c_str(), &st) != 0) return SyscallError("stat " + altObjectDir, errno);
  if (!S_ISDIR(st.st_mode)) return NewError("alternate object entry is not a directory");

  Result<std::vector<std::string>> objectFiles = findObjectFiles(altObjectDir);
  if (!objectFiles) return objectFiles.error();

  Result<std::string> memberRel = filepath::Rel(fs.Root(), *memberPath);
  if (!memberRel) return Errorf("repository relative path: %w", memberRel.error());
  if (Error err = checkTargetDirectories(filepath::Join(*memberPath, "objects"), *objectFiles)) return err;

  if (Error err = linkObjectFiles(fs, altObjectDir, *memberRel, *objectFiles)) return err;

  if (Error err = vote(ctx, txManager, "migrate objects", voting::Phase::Committed)) {
    return Errorf("committed vote for migrating objects: %w", err);
  }

  Result<std::string> alternatesPath = member.InfoAlternatesPath(ctx);
  if (!alternatesPath) return alternatesPath.error();
  Result<std::string> backupFile = newBackupFile(*alternatesPath);
  if (!backupFile) return backupFile.error();
  return removeAlternatesIfOk(ctx, member, *alternatesPath, *backupFile, logger, txManager);
}

}  // namespace ostrel::objectpool
