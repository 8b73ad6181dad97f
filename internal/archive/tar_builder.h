// TarBuilder: writes a tar archive of files below one base directory.
//
// Member names are paths relative to the base with "/" separators (a
// directory's name ends in "/"). Headers come from each file's own status:
// type, size of regular files, modification time rounded to whole seconds,
// owner and group (with their names), and the permission bits widened so
// that everyone may read and write (OR 0666) and, when the owner may
// execute, everyone may execute (OR 0777).
//
// The builder keeps the first failure: once one is recorded, File,
// FileWithEdit and RecursiveDir add nothing and return it, so a caller adds
// all its members and checks once, at Close.
//
// Nothing below the base is reached through a symbolic link (see walk.h).
// Whether a link itself is archived (as a link member carrying its target)
// or refused depends on allowSymlinks; walks of whole trees leave links out
// when they are not allowed. Named pipes, sockets and devices are never
// opened: walks leave them out, and File refuses them.
//
//   archive::TarBuilder builder = archive::NewTarBuilder(repoPath, out);
//   builder.FileIfExist("HEAD");
//   builder.RecursiveDirIfExist("refs");
//   if (Error err = builder.Close()) ...
//
// Thread safety: one thread at a time.
#ifndef OSTREL_INTERNAL_ARCHIVE_TAR_BUILDER_H_
#define OSTREL_INTERNAL_ARCHIVE_TAR_BUILDER_H_

#include <re2/re2.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/tar_writer.h"
#include "internal/archive/walk.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/log/logger.h"

namespace ostrel::archive {

// Rewrites a whole file's content.
using EditFunc = std::function<Result<std::string>(std::string content)>;

class TarBuilder {
 public:
  TarBuilder(TarBuilder&&) = default;

  // Adds the file at rel below the base. A missing path adds nothing and is
  // no error unless mustExist. A symbolic link becomes a link member when
  // links are allowed and fails otherwise; anything but a regular file,
  // directory or link fails with "unsupported mode for %v: %v".
  Error File(std::string_view rel, bool mustExist);
  Error FileIfExist(std::string_view rel) { return File(rel, false); }

  // Adds the tree at rel below the base: each directory as a member of its
  // own before its contents, regular files with their content, links as
  // link members when allowed. Each member's name is targetDir joined with
  // its path relative to the base. With patterns, only paths (the full path
  // on disk, base included) that one of them matches become members, while
  // every directory is still entered; lstat failures of paths that match no
  // pattern are passed over, but a directory that cannot be read fails the
  // walk all the same, since it may hold paths that match.
  Error RecursiveDir(std::string_view rel, std::string_view targetDir, bool mustExist,
                     const std::vector<const RE2*>& patterns = {});
  Error RecursiveDirIfExist(std::string_view rel, const std::vector<const RE2*>& patterns = {}) {
    return RecursiveDir(rel, "", false, patterns);
  }

  // Adds the regular file at rel with the content edit makes of it. The
  // header carries the new length, the file's modification time and its
  // widened permission bits, owner and group 0 without names. Anything but
  // a regular file fails with "unsupported mode for %v: %v".
  Error FileWithEdit(std::string_view rel, bool mustExist, const EditFunc& edit);

  // Adds file, read from its current position, as the member name, with
  // the file's own status. Neither consults nor records the kept failure.
  Error VirtualFileWithContents(std::string_view name, os::File& file);

  // The first failure, if any.
  Error Err() const { return err_; }

  // Ends the archive; the first failure when there is one, else the
  // writer's. The archive is ended even after a failure, unless a member
  // was left short.
  Error Close();

 private:
  friend TarBuilder NewTarBuilder(std::string basePath, Writer& w);
  friend Error WriteTarball(const Context& ctx, const log::Logger& logger, Writer& w, const std::string& basePath,
                            const std::vector<std::string>& members);
  TarBuilder(std::string basePath, Writer& w) : basePath(std::move(basePath)), tarWriter(std::make_unique<archive::tarWriter>(w)) {}

  // Writes one member from a file's status (content from r for a regular
  // file, the link's target for a link).
  Error entry(const struct stat& info, const std::string& name, Reader* r, const std::string& linkTarget);
  // Adds the regular file or link e as the member name.
  Error file(const Entry& e, const std::string& name);
  Error record(Error err) {
    if (!err_) err_ = err;
    return err;
  }
  // Owner and group names, looked up once per ID.
  std::string userName(uid_t uid);
  std::string groupName(gid_t gid);

  bool allowSymlinks = false;
  std::string basePath;
  std::unique_ptr<archive::tarWriter> tarWriter;
  Error err_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// A builder over base that writes into w (which must outlive it); links
// are not allowed.
TarBuilder NewTarBuilder(std::string basePath, Writer& w);

// Writes one archive of the members (paths below basePath, each required to
// exist, directories with everything below them) into w, links kept as
// link members. Any failure is "write tarball: %w".
Error WriteTarball(const Context& ctx, const log::Logger& logger, Writer& w, const std::string& basePath,
                   const std::vector<std::string>& members);

// A walk callback that passes on only the paths one of its patterns
// matches (anywhere in the path unless the pattern anchors itself). A path
// that matches none is dropped, and so is an lstat failure for it; the
// failure to read a directory is passed on all the same (with the
// directory's entry), because paths below it could have matched.
class MatchWalker {
 public:
  MatchWalker(std::vector<const RE2*> patterns, WalkFunc wrapped)
      : patterns_(std::move(patterns)), wrapped_(std::move(wrapped)) {}
  Error Walk(const std::string& path, const Entry* entry, const Error& err) const;

 private:
  std::vector<const RE2*> patterns_;
  WalkFunc wrapped_;
};

inline MatchWalker NewMatchWalker(std::vector<const RE2*> patterns, WalkFunc wrapped) {
  return MatchWalker(std::move(patterns), std::move(wrapped));
}

}  // namespace ostrel::archive

#endif  // OSTREL_INTERNAL_ARCHIVE_TAR_BUILDER_H_
