/*
 * Reads a tar archive from a Reader by way of libarchive. The constructor sets up the tar format,
 * and the first call of Next opens the stream, after which libarchive pulls its input through
 * readCallback. Next gives one header at a time, with nullopt at the end of the archive, and Read
 * then gives the content of that member until ErrEOF.
 */
#include "internal/archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace ostrel::archive {

// Follows libarchive's convention: a positive count of bytes in *buf, 0 at the end of input, -1 on
// failure. After a failure the input is not read again.
long tarReader::readCallback(struct ::archive*, void* self, const void** buf) {
  auto* r = static_cast<tarReader*>(self);
  *buf = r->buf_.data();
  if (r->inErr_) return -1;
  Result<size_t> n = r->in_.Read(std::span<char>(r->buf_.data(), r->buf_.size()));
  if (n) return static_cast<long>(*n);
  if (n.error() == ErrEOF) return 0;
  r->inErr_ = n.error();
  return -1;
}

tarReader::tarReader(Reader& in) : in_(in), a_(archive_read_new()), buf_(64 * 1024) {
  if (a_ == nullptr) throw std::bad_alloc();
  if (archive_read_support_format_tar(a_) != ARCHIVE_OK) {
    throw std::logic_error(std::string("setting up the tar reader: ") + archive_error_string(a_));
  }
}

tarReader::~tarReader() { archive_read_free(a_); }

Error tarReader::fail() {
  // The input's own error goes first, since libarchive knows no more than that the callback
  // failed.
  if (inErr_) return inErr_;
  const char* text = archive_error_string(a_);
  return Errorf("reading archive: %s", text != nullptr ? text : "malformed archive");
}

Result<std::optional<tarHeader>> tarReader::Next() {
  if (!opened_) {
    // Set before the attempt, so a failed open is not repeated.
    opened_ = true;
    if (archive_read_open(a_, this, nullptr, &tarReader::readCallback, nullptr) != ARCHIVE_OK) {
      return std::unexpected(fail());
    }
  }
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // libarchive's codes fall as severity rises; a mere ARCHIVE_WARN still comes with a usable
  // entry.
  if (rc < ARCHIVE_WARN) return std::unexpected(fail());

  tarHeader h;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return std::unexpected(NewError("reading archive: member name cannot be read"));
  h.Name = name;
  // Must be asked before the file type: a hard link need not have a type of its own and would end
  // up as Regular.
  if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
    h.Typeflag = tarHeader::Type::Hardlink;
    h.Linkname = hardlink;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        h.Typeflag = tarHeader::Type::Directory;
        break;
      case AE_IFLNK: {
        h.Typeflag = tarHeader::Type::Symlink;
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) return std::unexpected(NewError("reading archive: link target cannot be read"));
        h.Linkname = target;
        break;
      }
      case AE_IFCHR:
        h.Typeflag = tarHeader::Type::CharDevice;
        break;
      case AE_IFBLK:
        h.Typeflag = tarHeader::Type::BlockDevice;
        break;
      case AE_IFIFO:
        h.Typeflag = tarHeader::Type::Fifo;
        break;
      case AE_IFSOCK:
        h.Typeflag = tarHeader::Type::Socket;
        break;
      default:
        h.Typeflag = tarHeader::Type::Regular;
        break;
    }
  }
  h.Mode = archive_entry_perm(entry);
  h.Size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  h.ModTime = archive_entry_mtime(entry);
  h.Uid = archive_entry_uid(entry);
  h.Gid = archive_entry_gid(entry);
  if (const char* uname = archive_entry_uname(entry)) h.Uname = uname;
  if (const char* gname = archive_entry_gname(entry)) h.Gname = gname;
  return h;
}

Result<size_t> tarReader::Read(std::span<char> buf) {
  const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
  // 0 marks the end of this member, not of the archive; negative values are failures.
  if (n == 0) return std::unexpected(ErrEOF);
  return std::unexpected(fail());
}

}  // namespace ostrel::archive
