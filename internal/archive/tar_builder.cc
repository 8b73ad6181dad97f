/*
 * Turns file statuses into tar members. File, RecursiveDir and FileWithEdit look their path up
 * with Lstat; the first two pass regular files and links to file, which opens or reads them, and
 * directories straight to entry. There the header is filled and written, and copyN streams exactly
 * the announced number of bytes after it. FileWithEdit builds its own header, as its size is known
 * only after the edit. Failures pass through record into err_, which the three adders test before
 * they start and Close reports at the end.
 */
#include "internal/archive/tar_builder.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

#include "internal/base/filepath.h"

namespace ostrel::archive {
namespace {

// The permission bits everyone gets: read and write, and execute when the
// owner may execute.
uint32_t widen(uint32_t perm) { return (perm & 0100) ? perm | 0777 : perm | 0666; }

// Seconds, rounded to the nearest whole one.
int64_t roundedSeconds(const struct timespec& t) { return t.tv_sec + (t.tv_nsec >= 500000000 ? 1 : 0); }

Error unsupportedMode(std::string_view name, mode_t mode) {
  return Errorf("unsupported mode for %v: %v", name, FileModeString(FileMode(mode)));
}

// Copies exactly size bytes of r into w: a reader that ends early fails,
// one that has more gives only its first size bytes.
Error copyN(tarWriter& w, Reader& r, int64_t size, std::string_view name) {
  // A file of 150000 bytes is asked for in pieces of 65536, 65536 and 18928 bytes when each read
  // fills the buffer.
  char buf[64 * 1024];
  while (size > 0) {
    const size_t want = size < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(size) : sizeof buf;
    Result<size_t> n = r.Read(std::span<char>(buf, want));
    if (!n) {
      // The header has already promised size bytes, so an end here must not look like the ordinary
      // end of input.
      if (n.error() == ErrEOF) return Errorf("%s: file shrank while being archived: %w", name, ErrUnexpectedEOF);
      return n.error();
    }
    if (Error err = w.Write(std::string_view(buf, *n))) return err;
    // Counts what was read, not what was asked for, because a read may return less than want.
    size -= static_cast<int64_t>(*n);
  }
  return nullptr;
}

}  // namespace

TarBuilder NewTarBuilder(std::string basePath, Writer& w) { return TarBuilder(std::move(basePath), w); }

// An ID without an entry, or whose lookup fails, gets the empty name; that is cached too, so the
// ID is not looked up again.
std::string TarBuilder::userName(uid_t uid) {
  if (auto it = users_.find(uid); it != users_.end()) return it->second;
  std::string name;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no such user and then leaves found null. pw_name
  // points into buf, so it is copied before buf goes away.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) name = found->pw_name;
  return users_[uid] = name;
}

std::string TarBuilder::groupName(gid_t gid) {
  if (auto it = groups_.find(gid); it != groups_.end()) return it->second;
  std::string name;
  struct group gr, *found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) name = found->gr_name;
  return groups_[gid] = name;
}

// Returns failures without recording them: that is left to the callers, and lets
// VirtualFileWithContents stay out of err_. r may be null for anything but a regular file.
Error TarBuilder::entry(const struct stat& info, const std::string& name, Reader* r, const std::string& linkTarget) {
  tarHeader h;
  h.Name = name;
  if (S_ISDIR(info.st_mode)) {
    h.Typeflag = tarHeader::Type::Directory;
    if (!h.Name.ends_with('/')) h.Name += '/';
  } else if (S_ISLNK(info.st_mode)) {
    if (!allowSymlinks) return unsupportedMode(name, info.st_mode);
    h.Typeflag = tarHeader::Type::Symlink;
    h.Linkname = linkTarget;
  } else if (S_ISREG(info.st_mode)) {
    h.Typeflag = tarHeader::Type::Regular;
    // Set for regular files alone: the st_size of a link is the length of its target, yet no
    // content follows its header.
    h.Size = info.st_size;
  } else {
    return unsupportedMode(name, info.st_mode);
  }
  // The mask keeps the setuid, setgid and sticky bits, which widen passes through: 04755 becomes
  // 04777.
  h.Mode = widen(info.st_mode & 07777);
  h.ModTime = roundedSeconds(info.st_mtim);
  h.Uid = info.st_uid;
  h.Gid = info.st_gid;
  h.Uname = userName(info.st_uid);
  h.Gname = groupName(info.st_gid);
  if (Error err = tarWriter->WriteHeader(h)) return err;
  if (h.Typeflag == tarHeader::Type::Regular) return copyN(*tarWriter, *r, h.Size, name);
  return nullptr;
}

Error TarBuilder::file(const Entry& e, const std::string& name) {
  const mode_t mode = e.Info().st_mode;
  if (S_ISLNK(mode) && allowSymlinks) {
    Result<std::string> target = e.ReadLink();
    if (!target) return record(target.error());
    return record(entry(e.Info(), name, nullptr, *target));
  }
  if (S_ISLNK(mode)) return record(SyscallError("open " + e.Path(), ELOOP));
  // Must come before Open, since opening a named pipe can block.
  if (!S_ISREG(mode)) return record(unsupportedMode(name, mode));
  auto opened = e.Open();
  if (!opened) return record(opened.error());
  // This status comes with the open file and replaces the earlier lstat one, so the size in the
  // header belongs to the file being read.
  auto& [f, info] = *opened;
  return record(entry(info, name, f.get(), ""));
}

Error TarBuilder::File(std::string_view rel, bool mustExist) {
  if (err_) return err_;
  Result<Entry> e = Lstat(basePath, rel);
  if (!e) {
    // Forgives a missing path and nothing else: a link in the middle of rel still fails when
    // mustExist is false.
    if (!mustExist && os::IsNotExist(e.error())) return nullptr;
    return record(e.error());
  }
  if (S_ISDIR(e->Info().st_mode)) return record(entry(e->Info(), std::string(rel), nullptr, ""));
  return file(*e, std::string(rel));
}

Error TarBuilder::RecursiveDir(std::string_view rel, std::string_view targetDir, bool mustExist,
                               const std::vector<const RE2*>& patterns) {
  if (err_) return err_;
  Result<Entry> root = Lstat(basePath, rel);
  if (!root) {
    if (!mustExist && os::IsNotExist(root.error())) return nullptr;
    return record(root.error());
  }

  WalkFunc add = [&](const std::string&, const Entry* e, const Error& err) -> Error {
    // Comes first because e may be null when err is set.
    if (err) return err;
    const std::string name = filepath::Join(targetDir, e->Rel());
    const mode_t mode = e->Info().st_mode;
    if (S_ISDIR(mode)) return entry(e->Info(), name, nullptr, "");
    // Links that are not allowed are filtered here, as file would record ELOOP for them and fail
    // the walk.
    if (S_ISREG(mode) || (S_ISLNK(mode) && allowSymlinks)) return file(*e, name);
    // Links that are not allowed, named pipes, sockets and devices.
    return nullptr;
  };
  if (!patterns.empty()) {
    // The capture copies the current add into the matcher before the assignment replaces it, so
    // the new callback wraps the old one and not itself.
    add = [matcher = MatchWalker(patterns, add)](const std::string& path, const Entry* e, const Error& err) {
      return matcher.Walk(path, e, err);
    };
  }
  // file has recorded its own failures by now, and recording one again changes nothing; those of
  // directories and of the walk itself are first kept here.
  return record(WalkFrom(*root, add));
}

Error TarBuilder::FileWithEdit(std::string_view rel, bool mustExist, const EditFunc& edit) {
  if (err_) return err_;
  Result<Entry> e = Lstat(basePath, rel);
  if (!e) {
    if (!mustExist && os::IsNotExist(e.error())) return nullptr;
    return record(e.error());
  }
  if (!S_ISREG(e->Info().st_mode)) return record(unsupportedMode(rel, e->Info().st_mode));
  auto opened = e->Open();
  if (!opened) return record(opened.error());
  auto& [f, info] = *opened;
  StringWriter content;
  if (Result<int64_t> n = Copy(content, *f); !n) return record(n.error());
  // Nothing has been written yet, so a failed read or edit leaves no partial member behind.
  Result<std::string> edited = edit(content.str());
  if (!edited) return record(edited.error());

  tarHeader h;
  h.Name = std::string(rel);
  h.Typeflag = tarHeader::Type::Regular;
  // Unlike entry, drops the special bits: 04644 becomes 0666.
  h.Mode = widen(info.st_mode & 0777);
  h.Size = static_cast<int64_t>(edited->size());
  h.ModTime = roundedSeconds(info.st_mtim);
  if (Error err = tarWriter->WriteHeader(h)) return record(err);
  return record(tarWriter->Write(*edited));
}

Error TarBuilder::VirtualFileWithContents(std::string_view name, os::File& file) {
  struct stat info;
  if (::fstat(file.fd(), &info) != 0) return SyscallError("stat " + file.Name(), errno);
  return entry(info, std::string(name), &file, "");
}

Error TarBuilder::Close() {
  const Error closeErr = tarWriter->Close();
  return err_ ? err_ : closeErr;
}

Error WriteTarball(const Context&, const log::Logger&, Writer& w, const std::string& basePath,
                   const std::vector<std::string>& members) {
  TarBuilder builder(basePath, w);
  builder.allowSymlinks = true;
  // The result can be dropped: after a failure the remaining calls return at once, and Close
  // reports it.
  for (const std::string& member : members) (void)builder.RecursiveDir(member, "", true);
  if (Error err = builder.Close()) return Errorf("write tarball: %w", err);
  return nullptr;
}

Error MatchWalker::Walk(const std::string& path, const Entry* entry, const Error& err) const {
  for (const RE2* pattern : patterns_) {
    if (RE2::PartialMatch(path, *pattern)) return wrapped_(path, entry, err);
  }
  // A directory that could not be read may hold paths that match.
  if (err && entry != nullptr && S_ISDIR(entry->Info().st_mode)) return wrapped_(path, entry, err);
  return nullptr;
}

}  // namespace ostrel::archive
