/*
 * Turns member headers and content into a tar stream by driving libarchive, which hands finished
 * bytes back through a callback to the output. Callers send a header, then exactly the content it
 * announced, then the next header or the close. Two pieces of state steer this: the count of
 * content bytes still owed, and the first output failure, which takes precedence over libarchive's
 * own error text. A member left short switches the output off for good.
 */
#include "internal/archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace ostrel::archive {
namespace {

// Bytes libarchive collects before handing them to the output.
constexpr int kBytesPerBlock = 10240;

}  // namespace

// Dropped output is still reported as written, so libarchive carries on without an error. A real
// failure is kept in outErr_ because -1 alone would lose its cause.
long tarWriter::writeCallback(struct ::archive*, void* self, const void* buf, size_t n) {
  auto* w = static_cast<tarWriter*>(self);
  if (w->discard_) return static_cast<long>(n);
  if (w->outErr_) return -1;
  if (Error err = w->out_.Write(std::string_view(static_cast<const char*>(buf), n))) {
    w->outErr_ = err;
    return -1;
  }
  return static_cast<long>(n);
}

tarWriter::tarWriter(Writer& out) : out_(out), a_(archive_write_new()) {
  if (a_ == nullptr) throw std::bad_alloc();
  // A last block of 1 byte lets the final write be as short as its data instead of being padded to
  // kBytesPerBlock.
  if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a_, kBytesPerBlock) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
      archive_write_open2(a_, this, nullptr, &tarWriter::writeCallback, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::logic_error(std::string("setting up the tar writer: ") + archive_error_string(a_));
  }
}

tarWriter::~tarWriter() {
  // Whatever was not closed is not finished: nothing more goes out.
  discard_ = discard_ || !closed_;
  // Freeing an archive that is still open makes libarchive finish it, which may call
  // writeCallback; discard_ must be set before this.
  archive_write_free(a_);
}

Error tarWriter::fail(const char* op) {
  if (outErr_) return outErr_;
  const char* text = archive_error_string(a_);
  return Errorf("%s: %s", op, text != nullptr ? text : "tar writer failed");
}

// remaining_ stays nonzero after a failure, so a later WriteHeader fails here again.
Error tarWriter::checkComplete() {
  if (remaining_ == 0) return nullptr;
  discard_ = true;
  return Errorf("tar member left short by %d bytes", remaining_);
}

Error tarWriter::WriteHeader(const tarHeader& h) {
  if (outErr_) return outErr_;
  if (Error err = checkComplete()) return err;

  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_copy_pathname(entry.get(), h.Name.c_str());
  switch (h.Typeflag) {
    case tarHeader::Type::Regular:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), h.Size);
      break;
    case tarHeader::Type::Directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_size(entry.get(), 0);
      break;
    case tarHeader::Type::Symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_size(entry.get(), 0);
      archive_entry_copy_symlink(entry.get(), h.Linkname.c_str());
      break;
    default:
      throw std::logic_error("the tar writer writes regular files, directories and symbolic links only");
  }
  archive_entry_set_perm(entry.get(), h.Mode & 07777);
  archive_entry_set_mtime(entry.get(), h.ModTime, 0);
  archive_entry_set_uid(entry.get(), h.Uid);
  archive_entry_set_gid(entry.get(), h.Gid);
  if (!h.Uname.empty()) archive_entry_copy_uname(entry.get(), h.Uname.c_str());
  if (!h.Gname.empty()) archive_entry_copy_gname(entry.get(), h.Gname.c_str());

  // Warnings let the member through; only results below ARCHIVE_WARN fail.
  if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) return fail("writing tar header");
  remaining_ = h.Typeflag == tarHeader::Type::Regular ? h.Size : 0;
  return nullptr;
}

Error tarWriter::Write(std::string_view data) {
  if (outErr_) return outErr_;
  // Checked before libarchive sees a byte: with Size 5, "abc" leaves 2, and "def" is then refused
  // whole.
  if (static_cast<int64_t>(data.size()) > remaining_) return NewError("tar member written beyond its size");
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return fail("writing tar content");
    data.remove_prefix(n);
    remaining_ -= n;
  }
  return nullptr;
}

Error tarWriter::Close() {
  if (closed_) return nullptr;
  // Set before the checks, so a second Close returns no error even when the first failed.
  closed_ = true;
  if (outErr_) return outErr_;
  if (Error err = checkComplete()) return err;
  if (archive_write_close(a_) != ARCHIVE_OK) return fail("closing tar writer");
  return nullptr;
}

}  // namespace ostrel::archive
