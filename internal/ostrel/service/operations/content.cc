/*
 * Holds streamed action contents in memory while a budget shared through the spool lasts, then in
 * one file that the contents of a call share. Append takes from the budget or moves the content to
 * the file's end, where it stays one contiguous range. Open hides which of the two happened behind
 * a Reader, and base64Reader can be stacked on it to decode on the way out. The spool owns the
 * descriptor that file readers borrow, so it must outlive them.
 */
#include "internal/ostrel/service/operations/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"

namespace ostrel::operations {

namespace {

Error errnoError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Reads a range of the spool file through pread, from its start.
class fileReader final : public Reader {
 public:
  fileReader(int fd, off_t offset, off_t length) : fd_(fd), offset_(offset), end_(offset + length) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (offset_ >= end_) return std::unexpected(ErrEOF);
    // Capped at the range's end, because another content's bytes may follow in the same file.
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(end_ - offset_));
    for (;;) {
      // pread takes its own position and leaves the descriptor's alone, so readers sharing fd_ do
      // not disturb each other.
      const ssize_t n = ::pread(fd_, buf.data(), want, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errnoError("reading spooled content"));
      // The file is shorter than the recorded range. An error rather than ErrEOF keeps a truncated
      // content from passing as a complete one.
      if (n == 0) return std::unexpected(Errorf("reading spooled content: %s", "file ends early"));
      offset_ += n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  off_t offset_;
  off_t end_;
};

class base64Reader final : public Reader {
 public:
  explicit base64Reader(Reader& inner) : inner_(inner) {}

  Result<size_t> Read(std::span<char> buf) override {
    // One fill may yield nothing, for example when the input held only line breaks, so this
    // repeats until there is output, an error or ErrEOF.
    while (decoded_.size() == pos_) {
      if (Error err = fill()) return std::unexpected(err);
    }
    const size_t n = std::min(buf.size(), decoded_.size() - pos_);
    std::memcpy(buf.data(), decoded_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Decodes the next whole groups of four characters (at the end, what is
  // left); ErrEOF once everything was given out.
  Error fill() {
    decoded_.clear();
    pos_ = 0;
    if (eof_) return ErrEOF;
    char raw[32768];
    Result<size_t> n = inner_.Read(raw);
    if (!n && !Is(n.error(), ErrEOF)) return n.error();
    if (!n) {
      eof_ = true;
    } else {
      for (size_t i = 0; i < *n; i++) {
        if (raw[i] != '\r' && raw[i] != '\n') pending_.push_back(raw[i]);
      }
    }
    // With 10 characters pending, 8 are decoded and 2 wait for the next read. At the end the
    // incomplete group goes to the decoder too, which judges it.
    const size_t take = eof_ ? pending_.size() : pending_.size() / 4 * 4;
    if (take == 0) return eof_ ? ErrEOF : Error();
    // Pieces are decoded separately, so the decoder cannot see that an earlier piece already ended
    // in padding. This check refuses data that follows it.
    if (padded_) return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(consumed_));
    Result<std::string> out = base64::Decode(std::string_view(pending_.data(), take));
    if (!out) {
      // The decoder counts from the start of this piece.
      const std::string message = out.error().Message();
      const std::string prefix = "illegal base64 data at input byte ";
      if (message.starts_with(prefix)) {
        const long long at = std::atoll(message.c_str() + prefix.size());
        // With 8 characters consumed before, a fault at 3 in this piece is reported at 11.
        return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(consumed_ + at));
      }
      return out.error();
    }
    padded_ = pending_[take - 1] == '=';
    consumed_ += take;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(take));
    decoded_ = std::move(*out);
    return Error();
  }

  Reader& inner_;
  std::vector<char> pending_;
  std::string decoded_;
  size_t pos_ = 0;
  size_t consumed_ = 0;
  bool padded_ = false;
  bool eof_ = false;
};

}  // namespace

contentSpool::~contentSpool() {
  if (fd_ >= 0) ::close(fd_);
}

Error contentSpool::write(std::string_view data) {
  if (fd_ < 0) {
    std::string path = filepath::Join(spoolDir_, "commit-files-content-XXXXXX");
    // mkstemp creates the file 0600; it is unlinked at once, so that only
    // the descriptor holds it and no way out of the call leaves it behind.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return errnoError("creating file");
    ::unlink(path.c_str());
    fd_ = fd;
  }
  while (!data.empty()) {
    // Writes at size_, which advances by what was really written, so a short write continues where
    // it stopped.
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("writing file");
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Returns what is still held in memory; a spooled content has emptied memory_ and returns nothing
// here.
actionContent::~actionContent() { spool_.budget_ += memory_.size(); }

Error actionContent::Append(std::string_view data) {
  // With a budget of 10 and 6 bytes held, 4 remain, so 5 more do not fit: the 6 go to the file,
  // the budget is 10 again, and the 5 are written behind them, giving a length_ of 11.
  if (!spooled_ && data.size() <= spool_.budget_) {
    memory_.append(data);
    spool_.budget_ -= data.size();
    return Error();
  }
  if (!spooled_) {
    // The content moves to the end of the file as a whole, and its memory
    // goes back to the budget.
    offset_ = spool_.size_;
    spooled_ = true;
    std::string held;
    held.swap(memory_);
    spool_.budget_ += held.size();
    if (Error err = spool_.write(held)) return Errorf("spooling action content: %w", err);
    length_ = static_cast<off_t>(held.size());
  }
  // The range must end where the file ends; otherwise the new bytes would land behind another
  // content's and the range would take those in.
  if (spool_.size_ != offset_ + length_) {
    return Errorf("spooling action content: %s", "another content was appended since");
  }
  if (Error err = spool_.write(data)) return Errorf("spooling action content: %w", err);
  length_ += static_cast<off_t>(data.size());
  return Error();
}

std::unique_ptr<Reader> actionContent::Open() const {
  if (spooled_) return std::make_unique<fileReader>(spool_.fd_, offset_, length_);
  return std::make_unique<StringReader>(memory_);
}

std::unique_ptr<Reader> newBase64Reader(Reader& inner) { return std::make_unique<base64Reader>(inner); }

}  // namespace ostrel::operations
