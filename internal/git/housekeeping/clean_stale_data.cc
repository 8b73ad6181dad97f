/*
 * Finds leftover files in a Git repository and tidies its refs directory, its configuration and
 * info/attributes. Finders only return paths and delete nothing, while clean-ups change the
 * repository and return a count with an error. The directory searches go through openDirBelow,
 * listDir and statAt, which work on open descriptors and follow no link below the repository. On
 * top of these, walkFinder searches a whole tree and fixedNameFinder checks known names, and
 * DefaultStaleDataCleanup joins finders and clean-ups under short keys. Where age matters, the
 * clock is read once per call, so all entries are measured against one instant.
 */
#include "internal/git/housekeeping/clean_stale_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/safe/locking_file_writer.h"

namespace ostrel::housekeeping {

namespace {

using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// --- Directories opened below the repository, never through a link --------

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Closes the descriptor held so far before taking the new one, which is how openDirBelow drops
  // each parent as it descends. Without the self check, a move onto itself would close the
  // descriptor and lose it.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// errno values that mean "no directory of the repository is there": gone,
// or something else (a file, a symbolic link) in its place.
bool notADirectory(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

Error syscallError(const std::string& op, const std::string& path, int err) {
  return Error(std::make_shared<SyscallError>(op + " " + path, err));
}

// Opens the directory rel ("a/b", or "" for root itself) below root,
// following no symbolic link below root. The errno on failure.
std::pair<Fd, int> openDirBelow(const std::string& root, std::string_view rel) {
  // No O_NOFOLLOW here: root itself may be reached through links, and the ban starts with the
  // first component below it.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return {Fd(), errno};
  while (!rel.empty()) {
    // For "objects/pack" the first round opens "objects" and leaves "pack"; the second finds no
    // slash, opens "pack" and leaves nothing, which ends the loop.
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // errno is copied into the result before dir is destroyed, so the close in its destructor
    // cannot change it.
    if (next.get() < 0) return {Fd(), errno};
    dir = std::move(next);
  }
  return {std::move(dir), 0};
}

// Opens the directory name inside the directory parent without following a
// link.
std::pair<Fd, int> openDirAt(int parent, const std::string& name) {
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return {Fd(), errno};
  return {std::move(dir), 0};
}

// The names in the open directory dir, without "." and "..", sorted; or
// the errno.
std::pair<std::vector<std::string>, int> listDir(int dir) {
  // closedir closes the descriptor it works on, so it gets a copy and the caller's stays open. The
  // copy shares its read position with dir, hence the rewind below: without it a second listing of
  // the same descriptor, as removeEmptyDirs makes, would start at the end.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return {{}, errno};
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return {{}, err};
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure and sets errno only for the latter, so a
    // value left from before would look like an error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // A partial list is dropped, so no caller mistakes an incomplete listing for the whole
  // directory.
  if (err != 0) return {{}, err};
  std::sort(names.begin(), names.end());
  return {std::move(names), 0};
}

// The status of name in dir itself (a link as the link); the errno.
int statAt(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The fraction is added before the conversion to the clock's unit, so it counts in the age limits.
Time modTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// --- Walks --------------------------------------------------------------------

// Calls visit for every entry that is no directory at any depth below the
// open directory dir (named path), depth first in name order; links are
// visited, never followed. Directories that vanish or cannot be read for
// lack of permission are passed over; another failure to read one is
// returned as a walk error in walkErr. visit's error ends the walk.
using Visit = std::function<Error(int dir, const std::string& name, const std::string& path)>;
// There are two ways out for errors: visit's are returned, those of reading go to walkErr with a
// null return. A caller must therefore look at both before it takes the walk as complete.
Error walk(int dir, const std::string& path, const Visit& visit, Error& walkErr) {
  auto [names, err] = listDir(dir);
  if (err == ENOENT || err == EACCES) return nullptr;
  if (err != 0) {
    walkErr = syscallError("readdirent", path, err);
    return nullptr;
  }
  for (const std::string& name : names) {
    const std::string child = filepath::Join(path, name);
    struct stat st;
    if (const int e = statAt(dir, name, st); e != 0) {
      if (e == ENOENT || e == EACCES) continue;
      walkErr = syscallError("lstat", child, e);
      return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (Error verr = visit(dir, name, child)) return verr;
      continue;
    }
    auto [sub, oerr] = openDirAt(dir, name);
    // ENOTDIR and ELOOP can come up although the entry was a directory a moment ago: something
    // else has taken its place since, and it is passed over.
    if (oerr == ENOENT || oerr == EACCES || oerr == ENOTDIR || oerr == ELOOP) continue;
    if (oerr != 0) {
      walkErr = syscallError("open", child, oerr);
      return nullptr;
    }
    if (Error verr = walk(sub.get(), child, visit, walkErr)) return verr;
    // The nested call returned null even if it failed to read something, so without this test the
    // walk would go on to the next entry.
    if (walkErr) return nullptr;
  }
  return nullptr;
}

// Walks below the directory rel of the repository: a missing root, or
// something other than a directory in its place, yields nothing.
// walkPrefix wraps a walk error, visit's errors come back unchanged.
Result<std::vector<std::string>> walkFinder(const std::string& repoPath, const std::string& rel,
                                            const char* walkPrefix,
                                            const std::function<Error(int, const std::string&, const std::string&,
                                                                      std::vector<std::string>&)>& visit) {
  std::vector<std::string> found;
  const std::string root = filepath::Join(repoPath, rel);
  auto [dir, err] = openDirBelow(repoPath, rel);
  // An unreadable root counts as empty, in line with how walk treats unreadable directories
  // further down.
  if (notADirectory(err) || err == EACCES) return found;
  if (err != 0) return std::unexpected(Errorf(walkPrefix, syscallError("open", root, err)));
  Error walkErr;
  const Error visitErr = walk(dir.get(), root, [&](int d, const std::string& name, const std::string& path) {
    return visit(d, name, path, found);
  }, walkErr);
  // visit's error goes first and gets no prefix, since the finders have already worded theirs.
  if (visitErr) return std::unexpected(visitErr);
  if (walkErr) return std::unexpected(Errorf(walkPrefix, walkErr));
  return found;
}

// --- Fixed names --------------------------------------------------------------

// Reports each of the names (relative to the repository) that exists and
// is at least grace old. A parent that is missing or no directory of the
// repository means the name is missing.
Result<std::vector<std::string>> findStaleFiles(const std::string& repoPath, Time now, Duration grace,
                                                const std::vector<std::string>& names,
                                                const char* statPrefix = nullptr) {
  std::vector<std::string> found;
  for (const std::string& rel : names) {
    const std::string path = filepath::Join(repoPath, rel);
    // Dir gives "." for a bare name such as HEAD.lock, while openDirBelow wants "" for the
    // repository itself; for info/attributes.lock it gives "info".
    auto [dir, err] = openDirBelow(repoPath, filepath::Dir(rel) == "." ? "" : filepath::Dir(rel));
    struct stat st;
    if (err == 0) err = statAt(dir.get(), filepath::Base(rel), st);
    if (notADirectory(err)) continue;
    // Unlike in walk, lack of permission is reported here, not passed over.
    if (err != 0) {
      Error serr = syscallError("lstat", path, err);
      return std::unexpected(statPrefix ? Errorf(statPrefix, serr) : serr);
    }
    if (now - modTime(st) >= grace.ToChrono()) found.push_back(path);
  }
  return found;
}

// Binds the names and the limit to a function that reads the clock on each call. statPrefix is
// kept as a bare pointer, so its text must outlive the function; string literals do.
FindStaleFileFunc fixedNameFinder(Clock clock, Duration grace, std::vector<std::string> names,
                                  const char* statPrefix = nullptr) {
  return [clock = std::move(clock), grace, names = std::move(names), statPrefix](
             const Context&, const std::string& repoPath) -> Result<std::vector<std::string>> {
    return findStaleFiles(repoPath, clock(), grace, names, statPrefix);
  };
}

// --- Configuration text ---------------------------------------------------------

bool gitSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool trimSpace(char c) { return gitSpace(c) || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && trimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Where the section header at the start of s ("[" first) ends: the index
// of its closing "]", or npos when s holds no header of Git's syntax.
size_t headerEnd(std::string_view s) {
  size_t i = 1;
  for (;; ++i) {
    if (i >= s.size()) return std::string_view::npos;
    const char c = s[i];
    if (c == ']') return i;
    if (gitSpace(c)) break;
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::string_view::npos;
  }
  // [name "subsection"]: blanks, then the quoted name with "\" escapes.
  while (i < s.size() && gitSpace(s[i])) {
    // gitSpace also accepts a line feed, but a header must not run over the line's end.
    if (s[i] == '\n') return std::string_view::npos;
    ++i;
  }
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  for (++i;; ++i) {
    if (i >= s.size() || s[i] == '\n') return std::string_view::npos;
    if (s[i] == '"') break;
    // Steps over the escaped character, so in [remote "a\"b"] the inner quote does not end the
    // name.
    if (s[i] == '\\' && (++i >= s.size() || s[i] == '\n')) return std::string_view::npos;
  }
  ++i;
  // The bracket must follow the quote at once: [a "b" ] is no header.
  return i < s.size() && s[i] == ']' ? i : std::string_view::npos;
}

// Whether the value text v (a line's rest after "=", or a whole line that
// continues a value) ends in a backslash before its line feed, continuing
// the value on the next line. Quotes, escapes and comments as Git reads
// them.
bool valueContinues(std::string_view v) {
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\') {
      if (i + 1 < v.size() && v[i + 1] == '\n') return true;
      if (i + 2 < v.size() && v[i + 1] == '\r' && v[i + 2] == '\n') return true;
      // The escaped character is skipped, so of two backslashes before a line feed the first
      // consumes the second and the value ends; with three, the last one continues it.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if ((c == ';' || c == '#') && !quoted) {
      // A comment runs to the line's end, so a backslash there continues nothing; within quotes
      // these characters are plain text.
      return false;
    } else if (c == '\n') {
      return false;
    }
  }
  return false;
}

// What one line of a configuration file is: a bare section header, and
// whether a value goes on in the next line.
struct lineKind {
  // False for a header with anything after it: [a] # note and [a] k = v both stay, with what they
  // carry.
  bool header = false;
  bool continues = false;
};

lineKind classify(std::string_view line, bool inValue) {
  // The rest of a value is never looked at as a header, so a continuation line that reads [x] is
  // not taken for a section.
  if (inValue) return {false, valueContinues(line)};
  std::string_view rest = line;
  while (!rest.empty() && gitSpace(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t end = headerEnd(rest);
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
    if (trim(rest).empty()) return {true, false};
    while (!rest.empty() && gitSpace(rest.front())) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '#' || rest.front() == ';') return {};
  // A key; its value, if any, follows the first "=".
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return {};
  return {false, valueContinues(rest.substr(eq + 1))};
}

// --- Clean-ups ------------------------------------------------------------------

// Removes the empty directories below and including name in parent
// (named path) that were at least 24 hours old before their children went.
std::pair<int, Error> removeEmptyDirs(const Context& ctx, int parent, const std::string& name, const std::string& path,
                                      Time now) {
  // Checked once per directory, so cancelling stops the descent early; what was removed before
  // that stays removed and counted.
  if (Error err = ctx.Err()) return {0, err};
  struct stat st;
  // Taken before the children are handled, because removing one renews this directory's
  // modification time. Read afterwards, an old empty chain a/b/c would lose only c in one run.
  if (const int err = statAt(parent, name, st); err != 0) {
    if (err == ENOENT) return {0, nullptr};
    return {0, syscallError("lstat", path, err)};
  }
  if (!S_ISDIR(st.st_mode)) return {0, nullptr};
  auto [dir, oerr] = openDirAt(parent, name);
  if (notADirectory(oerr)) return {0, nullptr};
  if (oerr != 0) return {0, syscallError("open", path, oerr)};
  auto [names, lerr] = listDir(dir.get());
  if (lerr == ENOENT) return {0, nullptr};
  if (lerr != 0) return {0, syscallError("readdirent", path, lerr)};

  int count = 0;
  for (const std::string& child : names) {
    struct stat cst;
    if (statAt(dir.get(), child, cst) != 0 || !S_ISDIR(cst.st_mode)) continue;
    auto [n, err] = removeEmptyDirs(ctx, dir.get(), child, filepath::Join(path, child), now);
    count += n;
    if (err) return {count, err};
  }

  if (now - modTime(st) < 24h) return {count, nullptr};
  // Listed again, since names is out of date once children have been removed, and other processes
  // may have added entries.
  auto [left, rerr] = listDir(dir.get());
  if (rerr != 0 && rerr != ENOENT) return {count, syscallError("readdirent", path, rerr)};
  if (rerr == ENOENT || !left.empty()) return {count, nullptr};
  // AT_REMOVEDIR removes only an empty directory, so an entry created since the listing makes this
  // fail and is not lost.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return {count, nullptr};
    return {count, syscallError("remove", path, errno)};
  }
  return {count + 1, nullptr};
}

// Success counts as 1 however many keys matched, and ErrNotFound as 0 without an error. prefix is
// a format and needs a %w for the cause.
std::pair<int, Error> unsetMatching(const Context& ctx, localrepo::Repo& repo, transaction::Manager& manager,
                                    const std::string& regex, const char* prefix) {
  const Error err = repo.UnsetMatchingConfig(ctx, regex, manager);
  if (!err) return {1, nullptr};
  if (Is(err, git::ErrNotFound)) return {0, nullptr};
  return {0, Errorf(prefix, err)};
}

std::pair<int, Error> removeUnnecessaryConfig(const Context& ctx, localrepo::Repo& repo,
                                              transaction::Manager& manager) {
  // Both ends are anchored, so the whole key has to match: remote.origin.url does,
  // remote.origin.pushurl does not. Git prints section and variable names in lower case, which is
  // the form used here.
  return unsetMatching(
      ctx, repo, manager,
      R"(^(http\..+\.extraheader|remote\..+\.(fetch|mirror|prune|url)|core\.(commitgraph|sparsecheckout|splitindex))$)",
      "unsetting unnecessary config lines: %w");
}

std::pair<int, Error> removeWendexFullPathConfig(const Context& ctx, localrepo::Repo& repo,
                                                 transaction::Manager& manager) {
  return unsetMatching(ctx, repo, manager, "wendex.fullpath", "unsetting `wendex.fullpath` config: %w");
}

}  // namespace

// --- Finders ----------------------------------------------------------------------

FindStaleFileFunc FindTemporaryObjects(Clock clock) {
  return [clock = std::move(clock)](const Context&, const std::string& repoPath) {
    const Time now = clock();
    return walkFinder(repoPath, "objects", "walking object directory: %w",
                      [&](int dir, const std::string& name, const std::string& path, std::vector<std::string>& found) {
                        if (!name.starts_with("tmp_")) return Error();
                        struct stat st;
                        if (const int err = statAt(dir, name, st); err != 0) {
                          if (err == ENOENT) return Error();
                          return Errorf("checking for stale temporary object: %w", syscallError("lstat", path, err));
                        }
                        // Strictly older: at exactly 24 hours a file stays, whereas the finders
                        // for loose references and locks use >=.
                        if (now - modTime(st) > 24h) found.push_back(path);
                        return Error();
                      });
  };
}

// Reads one level by itself, because walkFinder visits only entries that are not directories, and
// these are.
FindStaleFileFunc FindTemporaryObjectDirectories(Clock clock) {
  return [clock = std::move(clock)](const Context&, const std::string& repoPath) -> Result<std::vector<std::string>> {
    const Time now = clock();
    std::vector<std::string> found;
    const std::string objects = filepath::Join(repoPath, "objects");
    auto [dir, err] = openDirBelow(repoPath, "objects");
    std::vector<std::string> names;
    if (err == 0) std::tie(names, err) = listDir(dir.get());
    if (notADirectory(err)) return found;
    if (err != 0) return std::unexpected(Errorf("reading objects directory: %w", syscallError("open", objects, err)));
    for (const std::string& name : names) {
      if (!name.starts_with("tmp_objdir")) continue;
      const std::string path = filepath::Join(objects, name);
      struct stat st;
      if (const int serr = statAt(dir.get(), name, st); serr != 0) {
        if (serr == ENOENT) continue;
        return std::unexpected(Errorf("getting directory info: %w", syscallError("lstat", path, serr)));
      }
      if (S_ISDIR(st.st_mode) && now - modTime(st) > 72h) found.push_back(path);
    }
    return found;
  };
}

// Only these exact names are looked for; locks on references are left to FindStaleReferenceLocks,
// which takes its own limit.
FindStaleFileFunc FindStaleLockfiles(Clock clock) {
  return fixedNameFinder(std::move(clock), 15 * kMinute,
                         {"config.lock", "HEAD.lock", "info/attributes.lock", "objects/info/alternates.lock",
                          "objects/info/commit-graphs/commit-graph-chain.lock", "objects/pack/multi-pack-index.lock"});
}

FindStaleFileFunc FindBrokenLooseReferences(Clock clock) {
  return [clock = std::move(clock)](const Context&, const std::string& repoPath) {
    const Time now = clock();
    return walkFinder(repoPath, "refs", "walking references: %w",
                      [&](int dir, const std::string& name, const std::string& path, std::vector<std::string>& found) {
                        struct stat st;
                        if (const int err = statAt(dir, name, st); err != 0) {
                          if (err == ENOENT) return Error();
                          return Errorf("statting loose ref: %w", syscallError("lstat", path, err));
                        }
                        // A loose reference holds an object id or the name of another reference,
                        // so an empty one points nowhere. The name is not tested, so an empty
                        // .lock file below refs is reported here too once it is a day old.
                        if (st.st_size == 0 && now - modTime(st) >= 24h) found.push_back(path);
                        return Error();
                      });
  };
}

FindStaleFileFunc FindStaleReferenceLocks(Duration grace, Clock clock) {
  return [grace, clock = std::move(clock)](const Context&, const std::string& repoPath) {
    const Time now = clock();
    return walkFinder(repoPath, "refs", "walking refs: %w",
                      [&](int dir, const std::string& name, const std::string& path, std::vector<std::string>& found) {
                        if (!name.ends_with(".lock")) return Error();
                        struct stat st;
                        if (const int err = statAt(dir, name, st); err != 0) {
                          if (err == ENOENT) return Error();
                          return Errorf("statting reference lock: %w", syscallError("lstat", path, err));
                        }
                        if (now - modTime(st) >= grace.ToChrono()) found.push_back(path);
                        return Error();
                      });
  };
}

FindStaleFileFunc FindStaleReftableLock(Clock clock) {
  return fixedNameFinder(std::move(clock), kHour, {"reftable/tables.list.lock"}, "statting reftable lock: %w");
}

bool IsStalePackLockContent(std::string_view head) {
  // The space is part of the test: it ends the command name, so "receive-packs 1" does not match.
  // A .keep with other text, or none, is left alone.
  return head.starts_with("receive-pack ") || head.starts_with("fetch-pack ");
}

FindStaleFileFunc FindStalePackFileLocks(Clock clock) {
  return [clock = std::move(clock)](const Context&, const std::string& repoPath) -> Result<std::vector<std::string>> {
    // The longest prefix that marks a stale lock: "receive-pack ".
    constexpr size_t kHeadSize = 13;
    const Time now = clock();
    std::vector<std::string> found;
    const std::string packDir = filepath::Join(repoPath, "objects", "pack");
    // As a pattern match, a directory that cannot be read has no matches.
    auto [dir, err] = openDirBelow(repoPath, "objects/pack");
    if (err != 0) return found;
    auto [names, lerr] = listDir(dir.get());
    if (lerr != 0) return found;
    for (const std::string& name : names) {
      if (::fnmatch("pack-*.keep", name.c_str(), 0) != 0) continue;
      const std::string path = filepath::Join(packDir, name);
      struct stat st;
      if (const int serr = statAt(dir.get(), name, st); serr != 0) {
        if (serr == ENOENT) continue;
        return std::unexpected(Errorf("statting .keep: %w", syscallError("lstat", path, serr)));
      }
      // A link or anything but a regular file is no lock Git wrote.
      if (!S_ISREG(st.st_mode) || now - modTime(st) < 7 * 24h) continue;
      // The name may have been replaced since the status call. O_NOFOLLOW refuses a link, and
      // O_NONBLOCK keeps the open from hanging on a FIFO.
      Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) {
        if (notADirectory(errno)) continue;
        return std::unexpected(Errorf("reading .keep: %w", syscallError("open", path, errno)));
      }
      struct stat fst;
      // Repeats the type check on the opened file itself, which can no longer be swapped.
      if (::fstat(file.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      char head[kHeadSize];
      size_t n = 0;
      // pread may return fewer bytes than asked for, so reading goes on until 13 are there or the
      // file ends.
      while (n < kHeadSize) {
        const ssize_t r = ::pread(file.get(), head + n, kHeadSize - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(Errorf("reading .keep: %w", syscallError("read", path, errno)));
        if (r == 0) break;
        n += static_cast<size_t>(r);
      }
      // Only the n bytes read are compared; the rest of head is uninitialised. "fetch-pack 7" has
      // 12 and still matches.
      if (IsStalePackLockContent(std::string_view(head, n))) found.push_back(path);
    }
    return found;
  };
}

FindStaleFileFunc FindPackedRefsLock(Clock clock) {
  return fixedNameFinder(std::move(clock), kHour, {"packed-refs.lock"});
}

FindStaleFileFunc FindPackedRefsNew(Clock clock) {
  return fixedNameFinder(std::move(clock), 15 * kMinute, {"packed-refs.new"});
}

Result<std::vector<std::string>> FindServerInfo(const Context&, const std::string& repoPath) {
  std::vector<std::string> found;
  // The pairs stand for info/refs and objects/info/packs, the files git update-server-info writes
  // for plain HTTP access.
  for (const auto& [rel, base] : {std::pair<const char*, std::string>{"info", "refs"}, {"objects/info", "packs"}}) {
    const std::string infoDir = filepath::Join(repoPath, rel);
    auto [dir, err] = openDirBelow(repoPath, rel);
    std::vector<std::string> names;
    if (err == 0) std::tie(names, err) = listDir(dir.get());
    if (notADirectory(err)) continue;
    if (err != 0) return std::unexpected(Errorf("reading info directory: %w", syscallError("open", infoDir, err)));
    for (const std::string& name : names) {
      // With base refs this takes refs and refs_x1, but not refs.lock or refsx.
      if (name != base && !name.starts_with(base + "_")) continue;
      struct stat st;
      if (const int serr = statAt(dir.get(), name, st); serr != 0) {
        if (serr == ENOENT) continue;
        return std::unexpected(
            Errorf("reading info directory: %w", syscallError("lstat", filepath::Join(infoDir, name), serr)));
      }
      if (S_ISREG(st.st_mode)) found.push_back(filepath::Join(infoDir, name));
    }
  }
  return found;
}

// --- Clean-ups ----------------------------------------------------------------------

CleanupRepoFunc RemoveRefEmptyDirs(Clock clock) {
  return [clock = std::move(clock)](const Context& ctx, localrepo::Repo& repo) -> std::pair<int, Error> {
    Result<std::string> repoPath = repo.Path(ctx);
    if (!repoPath) return {0, repoPath.error()};
    const Time now = clock();
    const std::string refs = filepath::Join(*repoPath, "refs");
    auto [dir, err] = openDirBelow(*repoPath, "refs");
    std::vector<std::string> names;
    if (err == 0) std::tie(names, err) = listDir(dir.get());
    // Here a missing refs directory is an error, whereas the finders take it as nothing to do.
    if (err != 0) return {0, syscallError("open", refs, err)};
    int count = 0;
    // Only entries of refs are offered for removal, never refs itself, which Git needs to
    // recognise a repository; refs/heads can go when it is empty and old.
    for (const std::string& name : names) {
      struct stat st;
      if (statAt(dir.get(), name, st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto [n, rerr] = removeEmptyDirs(ctx, dir.get(), name, filepath::Join(refs, name), now);
      count += n;
      if (rerr) return {count, rerr};
    }
    return {count, nullptr};
  };
}

// Drops each header that is the last line or is directly followed by another. From [a], [b], k =
// v, [c] on four lines, a goes because of b, c because it is last, and the result is [b] and k = v
// with a count of 2. A blank or comment line after a header keeps it.
std::pair<std::string, int> PruneConfigSectionsText(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // The line feed stays with its line, so the kept lines are joined byte for byte as they were,
    // including a last line without one.
    const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  std::vector<bool> header(lines.size());
  bool inValue = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const lineKind kind = classify(lines[i], inValue);
    header[i] = kind.header;
    inValue = kind.continues;
  }
  std::string kept;
  int pruned = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    if (header[i] && (last || header[i + 1])) {
      ++pruned;
      continue;
    }
    kept.append(lines[i]);
  }
  return {std::move(kept), pruned};
}

std::pair<int, Error> PruneEmptyConfigSections(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repoPath = repo.Path(ctx);
  if (!repoPath) return {0, Errorf("getting repo path: %w", repoPath.error())};
  const std::string configPath = filepath::Join(*repoPath, "config");
  Result<std::string> contents = os::ReadFile(configPath);
  if (!contents) return {0, Errorf("reading config: %w", contents.error())};

  auto [kept, pruned] = PruneConfigSectionsText(*contents);
  // Returns before the writer is made, so a file with nothing to prune is not rewritten.
  if (pruned == 0) return {0, nullptr};

  Result<std::unique_ptr<safe::LockingFileWriter>> writer = safe::NewLockingFileWriter(configPath);
  if (!writer) return {0, Errorf("creating config configWriter: %w", writer.error())};
  auto run = [&]() -> Error {
    if (Error err = (*writer)->Write(kept)) return Errorf("writing filtered config: %w", err);
    std::string listings[2];
    // Git itself lists both files, the current one and the pruned copy. If the listings differ in
    // any way, pruning has touched a setting and nothing is committed.
    const std::string files[2] = {configPath, (*writer)->Path()};
    for (int i = 0; i < 2; ++i) {
      StringWriter out;
      if (Error err = repo.ExecAndWait(
              ctx, gitcmd::Command{.Name = "config", .Flags = {gitcmd::ValueFlag{"-f", files[i]}, gitcmd::Flag{"-l"}}},
              {gitcmd::WithStdout(out)})) {
        return Errorf("listing config: %w", err);
      }
      listings[i] = out.str();
    }
    if (listings[0] != listings[1]) return NewError("section pruning has caused config change");
    if (Error err = (*writer)->Lock()) return Errorf("failed locking config: %w", err);
    if (Error err = (*writer)->Commit(ctx)) return Errorf("failed committing pruned config: %w", err);
    return nullptr;
  };
  const Error err = run();
  // Close runs after success too, and its error is reported only if run had none, so the first
  // cause is not hidden.
  const Error closeErr = (*writer)->Close();
  if (err) return {0, err};
  if (closeErr) return {0, Errorf("closing config writer: %w", closeErr)};
  return {pruned, nullptr};
}

std::pair<int, Error> RemoveInfoAttributes(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repoPath = repo.Path(ctx);
  if (!repoPath) return {0, Errorf("find repo path: %w", repoPath.error())};
  auto [dir, err] = openDirBelow(*repoPath, "info");
  if (notADirectory(err)) return {0, nullptr};
  const std::string path = filepath::Join(*repoPath, "info", "attributes");
  if (err != 0) return {0, syscallError("remove", path, err)};
  // Removes the name within the opened directory; if attributes is a link, the link goes and not
  // its target.
  if (::unlinkat(dir.get(), "attributes", 0) != 0) {
    if (errno == ENOENT) return {0, nullptr};
    return {0, syscallError("remove", path, errno)};
  }
  return {1, nullptr};
}

// Builds the full set with one clock for all that measure age. Clean-ups that also need a
// transaction manager have a list of their own; functions that need no clock are entered directly.
// Only reference locks take their limit here, one hour.
CleanStaleDataConfig DefaultStaleDataCleanup(Clock clock) {
  return CleanStaleDataConfig{
      .StaleFileFinders =
          {
              {"objects", FindTemporaryObjects(clock)},
              {"objectdirs", FindTemporaryObjectDirectories(clock)},
              {"locks", FindStaleLockfiles(clock)},
              {"refs", FindBrokenLooseReferences(clock)},
              {"reflocks", FindStaleReferenceLocks(kHour, clock)},
              {"reftablelocks", FindStaleReftableLock(clock)},
              {"packfilelocks", FindStalePackFileLocks(clock)},
              {"packedrefslock", FindPackedRefsLock(clock)},
              {"packedrefsnew", FindPackedRefsNew(clock)},
              {"serverinfo", FindServerInfo},
          },
      .RepoCleanups =
          {
              {"refsemptydir", RemoveRefEmptyDirs(clock)},
              {"configsections", PruneEmptyConfigSections},
              {"infoattributes", RemoveInfoAttributes},
          },
      .RepoCleanupWithTxManagers =
          {
              {"configkeys", removeUnnecessaryConfig},
              {"configfullpath", removeWendexFullPathConfig},
          },
  };
}

}  // namespace ostrel::housekeeping
