/*
 * Measures a Git repository on disk: loose objects, packfiles, references, the commit-graph and
 * alternates. RepositoryInfoForRepository runs one reader after another and stops at the first
 * error; LogRepositoryInfo logs the result as nested values built by the ToValue methods.
 * Directory walks go through Dir and depend on errno being read straight after the call that set
 * it. No lock is taken here, so entries may vanish in mid-walk, and several loops skip an ENOENT
 * for that reason. The full-repack time is kept as the modification time of a marker file, read
 * and written by the last two functions.
 */
#include "internal/git/stats/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/base/scanner.h"
#include "internal/base/timetext.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/reference_backend.h"
#include "internal/git/reftable/reftable.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::stats {
namespace {

// Sets the access and modification times of path to t; errno on failure.
int setTimes(const std::string& path, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // utimensat rejects. For -1 ns the parts are 0 s and -1 ns, and this step makes them -1 s and
  // 999,999,999 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  const timespec times[2] = {ts, ts};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

Time ToTime(const timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// A negative st_size would turn into a huge unsigned count, so it is taken as 0.
uint64_t SizeOf(const struct stat& st) { return st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size); }

// An open directory stream, closed on every way out.
class Dir {
 public:
  // nullptr with errno set when the directory cannot be opened.
  static std::unique_ptr<Dir> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    return FromFd(fd);
  }
  // Opens name relative to dirfd, so the walk stays in the directory it has open even when a
  // parent is renamed. O_NOFOLLOW makes the open fail when name is a symbolic link.
  static std::unique_ptr<Dir> OpenAt(int dirfd, const char* name) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    return FromFd(fd);
  }
  ~Dir() { ::closedir(dir_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Borrowed: the stream still owns the descriptor, so callers must not close it.
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end (errno 0) or
  // on failure (errno set).
  const dirent* Next() {
    for (;;) {
      // readdir returns null both at the end and on failure and leaves errno alone at the end, so
      // it must be cleared before each call for callers to tell the two apart.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) return nullptr;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
    }
  }

 private:
  // Takes over fd: fdopendir hands it to the stream, and on failure it is closed here.
  static std::unique_ptr<Dir> FromFd(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // close may change errno, and callers read it to learn why the open failed.
      const int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
    return std::unique_ptr<Dir>(new Dir(d));
  }
  explicit Dir(DIR* d) : dir_(d) {}
  DIR* dir_;
};

// The names in directory path, sorted by bytes; errno's error on failure.
Result<std::vector<std::string>> SortedNames(const std::string& path) {
  std::unique_ptr<Dir> dir = Dir::Open(path);
  if (!dir) return std::unexpected(SyscallError("open " + path, errno));
  std::vector<std::string> names;
  while (const dirent* e = dir->Next()) names.emplace_back(e->d_name);
  if (errno != 0) return std::unexpected(SyscallError("readdirent " + path, errno));
  // readdir gives no fixed order; sorting makes results that depend on it repeatable, such as
  // which bitmap PackfilesInfoForRepository keeps.
  std::sort(names.begin(), names.end());
  return names;
}

// Only the characters are checked, not the length, so "ab" and a full object name both pass, while
// "tmp_obj_x" fails at its first letter.
bool IsLowerHex(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

bool HasPrefixSuffix(std::string_view s, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing bytes: "aba" does not match "ab" with
  // "ba".
  return s.size() >= prefix.size() + suffix.size() && s.starts_with(prefix) && s.ends_with(suffix);
}

// Counts every non-directory entry below the open directory dir; vanished
// entries are skipped.
Error CountLooseRefs(Dir& dir, const std::string& path, uint64_t& count) {
  while (const dirent* e = dir.Next()) {
    // Some file systems leave the type unknown, and then only an lstat can tell. A symbolic link
    // is not followed and counts as a reference, even when it leads to a directory.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return SyscallError("lstat " + filepath::Join(path, e->d_name), errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      ++count;
      continue;
    }
    const std::string child_path = filepath::Join(path, e->d_name);
    std::unique_ptr<Dir> child = Dir::OpenAt(dir.fd(), e->d_name);
    if (!child) {
      if (errno == ENOENT) continue;
      return SyscallError("open " + child_path, errno);
    }
    // Each level keeps its descriptor open during the recursion, so open descriptors grow with the
    // depth of the tree. All levels add to the same count, which keeps its partial sum on an
    // error.
    if (Error err = CountLooseRefs(*child, child_path, count)) return err;
  }
  if (errno != 0) return SyscallError("readdirent " + path, errno);
  return Error();
}

// Measures the reftable table at path: its size and the update indexes of
// its footer.
Result<ReftableTable> reftableTableInfo(const std::string& path) {
  Result<std::unique_ptr<reftable::Table>> table = reftable::ParseTable(path);
  if (!table) return std::unexpected(Errorf("parse reftable table: %w", table.error()));
  ReftableTable info;
  // A stat failure is held rather than returned, so the table is still closed; a close failure is
  // then joined to it.
  Error err;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = Errorf("stat reftable table file: %w", SyscallError("stat " + path, errno));
  } else {
    info = ReftableTable{SizeOf(st), (*table)->MinUpdateIndex(), (*table)->MaxUpdateIndex()};
  }
  if (Error close_err = (*table)->Close()) err = Join(err, Errorf("close reftable table: %w", close_err));
  if (err) return std::unexpected(err);
  return info;
}

// The lines of `tables.list` in dir, read up to the first read failure (an
// over-long line included), which ends the list without an error.
Result<std::vector<std::string>> readTablesList(const std::string& dir) {
  const std::string path = filepath::Join(dir, "tables.list");
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(Errorf("open tables.list: %w", fd.error()));
  std::unique_ptr<os::File> file = os::NewFile(*fd, path);
  Scanner scanner(*file, ScanLines);
  std::vector<std::string> names;
  while (scanner.Scan()) names.emplace_back(scanner.Bytes());
  return names;
}

// Git compacts a reftable stack after writes and deletes the tables it
// merged, so a table the list names may be gone by the time it is opened.
// The list is then read again; only a list that names a missing table on
// two reads running (or a stack that keeps changing) fails.
constexpr int kTablesListTries = 5;

}  // namespace

// Needs a list whose tables can all be opened. When one is missing, the list is read again and the
// measuring starts over, so the result never mixes tables of two lists: if [a, b] has lost b and
// the new list is [c], the entry for a is cleared and only c is reported.
Result<ReferencesInfo> reftableReferencesInfo(const std::string& repo_path) {
  ReferencesInfo info;
  info.ReferenceBackendName = "reftable";
  const std::string dir = filepath::Join(repo_path, "reftable");
  Result<std::vector<std::string>> names = readTablesList(dir);
  if (!names) return std::unexpected(names.error());

  std::vector<ReftableTable> tables;
  for (int attempt = 1;; ++attempt) {
    tables.clear();
    Error missing;
    for (const std::string& name : *names) {
      // The name goes straight into a path, so it must be a bare file name for the table to lie in
      // dir.
      if (!IsPlainFileName(name)) {
        return std::unexpected(Errorf("tables.list names %q, which is no file of %q", name, dir));
      }
      Result<ReftableTable> table = reftableTableInfo(filepath::Join(dir, name));
      if (table) {
        tables.push_back(*table);
        continue;
      }
      // Only a missing table can be explained by compaction; other errors end the call.
      if (!os::IsNotExist(table.error())) return std::unexpected(table.error());
      missing = table.error();
      break;
    }
    if (!missing) break;
    // The fifth pass is the last, so the list is read at most five times in all.
    if (attempt == kTablesListTries) return std::unexpected(missing);
    Result<std::vector<std::string>> again = readTablesList(dir);
    if (!again) return std::unexpected(again.error());
    // An unchanged list still names the missing table, so no compaction explains the gap.
    if (*again == *names) return std::unexpected(missing);
    names = std::move(again);
  }

  // Built from the list that was measured last; a table added to the directory since then counts
  // as unrecognised.
  std::set<std::string> recognised = {"tables.list", "tables.list.lock"};
  recognised.insert(names->begin(), names->end());
  Result<std::vector<std::string>> entries = os::ReadDirNames(dir);
  if (!entries) return std::unexpected(Errorf("read reftable dir: %w", entries.error()));
  for (const std::string& entry : *entries) {
    if (!recognised.contains(entry)) ++info.ReftableUnrecognizedFilesCount;
  }
  info.ReftableTables = std::move(tables);
  return info;
}

namespace {

// Records the reference tables of an "mvcc" repository's manifest.
class mvccReferencesVisitor final : public mvcc::ArtifactVisitor {
 public:
  // Keeps a reference, so info must outlive the visitor.
  explicit mvccReferencesVisitor(ReferencesInfo& info) : info_(info) {}
  // Objects in the manifest do not bear on references, so they pass without being opened.
  Error OnObject(const Context&, const mvcc::Artifact&) override { return Error(); }
  Error OnReference(const Context&, const mvcc::Artifact& artifact) override {
    Result<ReftableTable> table = reftableTableInfo(artifact.Path);
    if (!table) return table.error();
    info_.ReftableTables.push_back(*table);
    return Error();
  }

 private:
  ReferencesInfo& info_;
};

Value TimeValue(Time t) { return Value(FormatTime(t)); }

}  // namespace

// A default Time is the clock's epoch and stands for "not set" here, so it prints as year 1 rather
// than 1970. A real time at exactly the epoch prints the same.
std::string FormatTime(Time t) {
  if (t == Time()) return "0001-01-01T00:00:00Z";
  return RFC3339Nano(t);
}

// Walks the 256 shard directories 00 to ff by name, so other directories under objects, such as
// pack and info, are not touched. An entry counts as an object or as garbage by its name alone,
// and only objects can be stale.
Result<LooseObjectsInfo> LooseObjectsInfoForRepository(const Context& ctx, localrepo::Repo& repo, Time cutoff) {
  Result<std::string> repo_path = repo.Path(ctx);
  if (!repo_path) return std::unexpected(Errorf("getting repository path: %w", repo_path.error()));
  const std::string objects = filepath::Join(*repo_path, "objects");

  LooseObjectsInfo info;
  char shard[3];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(shard, sizeof(shard), "%02x", i);
    const std::string shard_path = objects + "/" + shard;
    std::unique_ptr<Dir> dir = Dir::Open(shard_path);
    if (!dir) {
      // Git makes shards on demand, so a missing one just holds nothing.
      if (errno == ENOENT) continue;
      return std::unexpected(Errorf("reading loose object shard: %w", SyscallError("open " + shard_path, errno)));
    }
    while (const dirent* e = dir->Next()) {
      struct stat st;
      if (::fstatat(dir->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(
            Errorf("reading object info: %w", SyscallError("lstat " + shard_path + "/" + e->d_name, errno)));
      }
      const uint64_t size = SizeOf(st);
      if (!IsLowerHex(e->d_name)) {
        ++info.GarbageCount;
        info.GarbageSize += size;
        continue;
      }
      ++info.Count;
      info.Size += size;
      // Strictly older: a file modified at the cutoff itself is not stale. Stale objects are also
      // part of Count and Size.
      if (ToTime(st.st_mtim) < cutoff) {
        ++info.StaleCount;
        info.StaleSize += size;
      }
    }
    if (errno != 0) {
      return std::unexpected(
          Errorf("reading loose object shard: %w", SyscallError("readdirent " + shard_path, errno)));
    }
  }
  return info;
}

// Takes two passes over one sorted listing: the first notes which packs have a companion file, the
// second sorts each entry into its counter. A name that fits no known pattern is garbage.
Result<PackfilesInfo> PackfilesInfoForRepository(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repo_path = repo.Path(ctx);
  if (!repo_path) return std::unexpected(Errorf("getting repository path: %w", repo_path.error()));
  const std::string pack_dir = filepath::Join(*repo_path, "objects/pack");

  Result<std::vector<std::string>> names = SortedNames(pack_dir);
  if (!names) {
    // A repository without the directory has no packs; this return also comes before the
    // full-repack time is read.
    if (os::IsNotExist(names.error())) return PackfilesInfo{};
    return std::unexpected(names.error());
  }

  // Which packfiles have a ".keep" or ".mtimes" companion, by packfile name.
  struct packfileMetadata {
    bool hasKeep = false;
    bool hasMtimes = false;
  };
  std::map<std::string, packfileMetadata, std::less<>> metadata;
  for (const std::string& name : *names) {
    if (!name.starts_with("pack-")) continue;
    const size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    // The key is the packfile's own name: "pack-1.keep" has the extension ".keep" and sets the
    // flag under "pack-1.pack". Without a dot, ext is empty and no flag is set.
    const std::string key = name.substr(0, name.size() - ext.size()) + ".pack";
    if (ext == ".keep") metadata[key].hasKeep = true;
    if (ext == ".mtimes") metadata[key].hasMtimes = true;
  }

  PackfilesInfo info;
  for (const std::string& name : *names) {
    const std::string path = pack_dir + "/" + name;
    // Index, keep and mtimes files match an empty branch below so that they do not fall through to
    // garbage.
    if (HasPrefixSuffix(name, "pack-", ".pack")) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(Errorf("getting packfile size: %w",
                                      Errorf("getting file info: %w", SyscallError("lstat " + path, errno))));
      }
      const uint64_t size = SizeOf(st);
      ++info.Count;
      info.Size += size;
      auto it = metadata.find(name);
      // The keep file wins when a pack has both companions, so a pack adds to KeepCount or
      // CruftCount but not to both; Count and Size take in either kind.
      if (it != metadata.end() && it->second.hasKeep) {
        ++info.KeepCount;
        info.KeepSize += size;
      } else if (it != metadata.end() && it->second.hasMtimes) {
        ++info.CruftCount;
        info.CruftSize += size;
      }
    } else if (HasPrefixSuffix(name, "pack-", ".idx") || HasPrefixSuffix(name, "pack-", ".keep") ||
               HasPrefixSuffix(name, "pack-", ".mtimes")) {
    } else if (HasPrefixSuffix(name, "pack-", ".rev")) {
      ++info.ReverseIndexCount;
    } else if (HasPrefixSuffix(name, "pack-", ".bitmap")) {
      // With several pack bitmaps each overwrites the one before, so the latest in byte order
      // remains.
      Result<BitmapInfo> bitmap = BitmapInfoForPath(path);
      if (!bitmap) return std::unexpected(Errorf("reading bitmap info: %w", bitmap.error()));
      info.Bitmap = *bitmap;
    } else if (name == "multi-pack-index") {
      Result<MultiPackIndexInfo> midx = MultiPackIndexInfoForPath(path);
      if (!midx) return std::unexpected(Errorf("reading multi-pack-index: %w", midx.error()));
      info.MultiPackIndex = *midx;
    } else if (HasPrefixSuffix(name, "multi-pack-index-", ".bitmap")) {
      Result<BitmapInfo> bitmap = BitmapInfoForPath(path);
      if (!bitmap) return std::unexpected(Errorf("reading multi-pack-index bitmap info: %w", bitmap.error()));
      info.MultiPackIndexBitmap = *bitmap;
    } else {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        // A temporary file may be gone since the listing; it is then not counted.
        if (errno == ENOENT) continue;
        return std::unexpected(Errorf("getting garbage size: %w",
                                      Errorf("getting file info: %w", SyscallError("lstat " + path, errno))));
      }
      ++info.GarbageCount;
      info.GarbageSize += SizeOf(st);
    }
  }

  Result<Time> last = FullRepackTimestamp(*repo_path);
  if (!last) return std::unexpected(Errorf("reading full-repack timestamp: %w", last.error()));
  info.LastFullRepack = *last;
  return info;
}

// Fills only the fields that fit the backend: loose count and packed-refs size for "files", tables
// for "reftable" and "mvcc". Another name gives a result with just ReferenceBackendName set.
Result<ReferencesInfo> ReferencesInfoForRepository(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repo_path = repo.Path(ctx);
  if (!repo_path) return std::unexpected(Errorf("getting repository path: %w", repo_path.error()));
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return std::unexpected(Errorf("reference backend: %w", backend.error()));

  ReferencesInfo info;
  info.ReferenceBackendName = backend->Name;
  if (backend->Name == "files") {
    const std::string refs = filepath::Join(*repo_path, "refs");
    if (std::unique_ptr<Dir> dir = Dir::Open(refs)) {
      if (Error err = CountLooseRefs(*dir, refs, info.LooseReferencesCount)) {
        return std::unexpected(Errorf("counting loose refs: %w", err));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(Errorf("counting loose refs: %w", SyscallError("open " + refs, errno)));
    }
    const std::string packed = filepath::Join(*repo_path, "packed-refs");
    struct stat st;
    if (::stat(packed.c_str(), &st) == 0) {
      info.PackedReferencesSize = SizeOf(st);
    } else if (errno != ENOENT) {
      // Reached only when the file exists but cannot be examined; a missing packed-refs is normal
      // and leaves the size untouched.
      return std::unexpected(Errorf("getting packed-refs size: %w", SyscallError("stat " + packed, errno)));
    }
  } else if (backend->Name == "reftable") {
    Result<ReferencesInfo> reftable = reftableReferencesInfo(*repo_path);
    if (!reftable) return std::unexpected(reftable.error());
    info = std::move(*reftable);
  } else if (backend->Name == "mvcc") {
    std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx);
    if (!cache) return std::unexpected(NewError("no MVCC cache in context"));
    mvccReferencesVisitor visitor(info);
    if (Error err = cache->WalkManifest(ctx, visitor)) return std::unexpected(Errorf("walking manifest: %w", err));
  }
  return info;
}

// Returns the entries as written, relative ones included. An absent file is an error that keeps
// its cause through %w, which lets AlternatesInfoForRepository test it with IsNotExist.
Result<std::vector<std::string>> ReadAlternatesFile(const std::string& repo_path) {
  const std::string path = filepath::Join(repo_path, "objects/info/alternates");
  Result<int> fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(Errorf("open: %w", fd.error()));
  std::unique_ptr<os::File> file = os::NewFile(*fd, path);
  Scanner scanner(*file, ScanLines);
  std::vector<std::string> dirs;
  while (scanner.Scan()) {
    const std::string_view line = scanner.Bytes();
    // Git ignores blank lines and lines starting with # in this file.
    if (line.empty() || line.front() == '#') continue;
    dirs.emplace_back(line);
  }
  if (Error err = scanner.Err()) return std::unexpected(Errorf("scanning alternate paths: %w", err));
  return dirs;
}

Result<AlternatesInfo> AlternatesInfoForRepository(const std::string& repo_path) {
  Result<std::vector<std::string>> dirs = ReadAlternatesFile(repo_path);
  if (!dirs) {
    if (os::IsNotExist(dirs.error())) return AlternatesInfo{};
    return std::unexpected(Errorf("read alternates file: %w", dirs.error()));
  }
  const std::string path = filepath::Join(repo_path, "objects/info/alternates");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Errorf("stat: %w", SyscallError("stat " + path, errno)));
  return AlternatesInfo{.Exists = true,
                        .ObjectDirectories = std::move(*dirs),
                        .LastModified = ToTime(st.st_mtim),
                        .repoPath = repo_path};
}

// Relative entries are taken from the repository's objects directory, as Git does, not from the
// repository itself: for /srv/a.git the entry "../../b.git/objects" leads to /srv/b.git/objects.
std::vector<std::string> AlternatesInfo::AbsoluteObjectDirectories() const {
  std::vector<std::string> dirs;
  dirs.reserve(ObjectDirectories.size());
  for (const std::string& dir : ObjectDirectories) {
    dirs.push_back(dir.starts_with("/") ? dir : filepath::Join(repoPath, "objects", dir));
  }
  return dirs;
}

// Each part is read at its own moment, so the record is no snapshot: counts may disagree if the
// repository changes in between. One failing part fails the whole result.
Result<RepositoryInfo> RepositoryInfoForRepository(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repo_path = repo.Path(ctx);
  if (!repo_path) return std::unexpected(repo_path.error());

  RepositoryInfo info;
  info.IsObjectPool = storages::IsPoolRepository(repo);

  Result<LooseObjectsInfo> loose =
      LooseObjectsInfoForRepository(ctx, repo, std::chrono::system_clock::now() - kStaleObjectsGracePeriod);
  if (!loose) return std::unexpected(Errorf("counting loose objects: %w", loose.error()));
  info.LooseObjects = *loose;

  Result<PackfilesInfo> packfiles = PackfilesInfoForRepository(ctx, repo);
  if (!packfiles) return std::unexpected(Errorf("counting packfiles: %w", packfiles.error()));
  info.Packfiles = *packfiles;

  Result<ReferencesInfo> references = ReferencesInfoForRepository(ctx, repo);
  if (!references) return std::unexpected(Errorf("checking references: %w", references.error()));
  info.References = std::move(*references);

  Result<CommitGraphInfo> graph = CommitGraphInfoForRepository(*repo_path);
  if (!graph) return std::unexpected(Errorf("checking commit-graph info: %w", graph.error()));
  info.CommitGraph = *graph;

  Result<AlternatesInfo> alternates = AlternatesInfoForRepository(*repo_path);
  if (!alternates) return std::unexpected(Errorf("reading alterantes: %w", alternates.error()));
  info.Alternates = std::move(*alternates);
  return info;
}

// Returns nothing, so a failure to read shows only as a warning in the log.
void LogRepositoryInfo(const Context& ctx, const log::Logger& logger, localrepo::Repo& repo) {
  Result<RepositoryInfo> info = RepositoryInfoForRepository(ctx, repo);
  if (!info) {
    logger.WithError(info.error()).WarnContext(ctx, "failed reading repository info");
    return;
  }
  info->Log(ctx, logger);
}

void RepositoryInfo::Log(const Context& ctx, const log::Logger& logger) const {
  logger.WithField("repository_info", ToValue()).InfoContext(ctx, "repository info");
}

Value LooseObjectsInfo::ToValue() const {
  return Value::Record{{"count", Count},           {"size", Size},
                       {"stale_count", StaleCount}, {"stale_size", StaleSize},
                       {"garbage_count", GarbageCount}, {"garbage_size", GarbageSize}};
}

Value PackfilesInfo::ToValue() const {
  return Value::Record{{"count", Count},
                       {"size", Size},
                       {"reverse_index_count", ReverseIndexCount},
                       {"cruft_count", CruftCount},
                       {"cruft_size", CruftSize},
                       {"keep_count", KeepCount},
                       {"keep_size", KeepSize},
                       {"garbage_count", GarbageCount},
                       {"garbage_size", GarbageSize},
                       {"bitmap", Bitmap.ToValue()},
                       {"multi_pack_index", MultiPackIndex.ToValue()},
                       {"multi_pack_index_bitmap", MultiPackIndexBitmap.ToValue()},
                       {"last_full_repack", TimeValue(LastFullRepack)}};
}

Value ReftableTable::ToValue() const {
  return Value::Record{{"size", Size}, {"update_index_min", UpdateIndexMin}, {"update_index_max", UpdateIndexMax}};
}

Value ReferencesInfo::ToValue() const {
  Value tables;  // null when there are none
  if (!ReftableTables.empty()) {
    Value::List list;
    for (const ReftableTable& table : ReftableTables) list.push_back(table.ToValue());
    tables = Value(std::move(list));
  }
  return Value::Record{{"loose_references_count", LooseReferencesCount},
                       {"packed_references_size", PackedReferencesSize},
                       {"reftable_tables", tables},
                       {"reftable_unrecognized_files", ReftableUnrecognizedFilesCount},
                       {"reference_backend", ReferenceBackendName}};
}

Value AlternatesInfo::ToValue() const {
  Value::Record record{{"exists", Exists}};
  // The key is left out when there are no directories, whereas last_modified is written in either
  // case.
  if (!ObjectDirectories.empty()) {
    Value::List dirs(ObjectDirectories.begin(), ObjectDirectories.end());
    record.emplace_back("object_directories", Value(std::move(dirs)));
  }
  record.emplace_back("last_modified", TimeValue(LastModified));
  return Value(std::move(record));
}

Value RepositoryInfo::ToValue() const {
  return Value::Record{{"is_object_pool", IsObjectPool},         {"loose_objects", LooseObjects.ToValue()},
                       {"packfiles", Packfiles.ToValue()},       {"references", References.ToValue()},
                       {"commit_graph", CommitGraph.ToValue()}, {"alternates", Alternates.ToValue()}};
}

// The file's content is not read; its modification time is the record. No file yields the unset
// Time, which FormatTime prints as year 1.
Result<Time> FullRepackTimestamp(const std::string& repo_path) {
  const std::string path = filepath::Join(repo_path, kFullRepackTimestampFilename);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Time();
    return std::unexpected(SyscallError("stat " + path, errno));
  }
  return ToTime(st.st_mtim);
}

// Sets the time on an existing file in place. Otherwise it prepares a temporary file beside the
// target, dates it and renames it, so a reader sees either no file or one with the right time.
Error UpdateFullRepackTimestamp(const std::string& repo_path, Time t) {
  const std::string path = filepath::Join(repo_path, kFullRepackTimestampFilename);
  const int e = setTimes(path, t);
  if (e == 0) return nullptr;
  if (e != ENOENT) return SyscallError("chtimes " + path, e);

  // Created in repo_path because rename works only within one file system.
  auto created = os::CreateTemp(repo_path, std::string(kFullRepackTimestampFilename) + "-*");
  if (!created) return created.error();
  const auto [fd, tmp] = *created;
  // Runs on each return below, so a failed step leaves no temporary file; it refers to tmp, which
  // is declared earlier and so outlives it.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }  // nothing left after a rename
  } removeTemporary{tmp};

  if (::close(fd) != 0) return SyscallError("close " + tmp, errno);
  // Must come before the rename: until then the new file carries the time of its creation.
  if (const int err = setTimes(tmp, t); err != 0) return SyscallError("chtimes " + tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SyscallError("rename " + tmp + " " + path, errno);
  return nullptr;
}

}  // namespace ostrel::stats
