// FileWriter: a new version of a file, written beside it and moved into
// place in one step, so readers see the old file or the new one and never a
// half-written one.
//
// Usage: NewFileWriter, Write (any number of times), then Commit to replace
// the target or Close to drop the new version. The first of Commit and Close
// does the work; every later call of either returns ErrAlreadyDone. A writer
// destroyed before either ran drops the new version.
//
// Thread safety: one thread at a time, except that Commit and Close may
// race: exactly one of them runs.
#ifndef OSTREL_INTERNAL_SAFE_FILE_WRITER_H_
#define OSTREL_INTERNAL_SAFE_FILE_WRITER_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/safe/errors.h"

namespace ostrel::safe {

struct FileWriterOptions {
  // Permission bits of the new file; 0 keeps 0600.
  mode_t Mode = 0;
};

class FileWriter final : public Writer {
 public:
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends to the new version.
  Error Write(std::string_view data) override;

  // Makes the new version durable (unless ctx's storage transaction will)
  // and renames it over the target. A failed commit removes the new
  // version; either way the writer is used up.
  Error Commit(const Context& ctx);

  // Drops the new version.
  Error Close();

  // The temporary file that holds the new version until it is committed.
  const std::string& TempPath() const { return tmp_path_; }

 private:
  friend Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string_view path, FileWriterOptions opts);
  FileWriter(int fd, std::string tmp_path, std::string path)
      : fd_(fd), tmp_path_(std::move(tmp_path)), path_(std::move(path)) {}

  // Closes the temporary file if it is still open; the error of closing.
  Error CloseFd();

  int fd_;  // the temporary file (tmpFile), -1 once closed
  const std::string tmp_path_;
  const std::string path_;
  std::atomic<bool> commit_or_close_{false};  // set by whichever runs first
};

// A writer whose temporary file, named after the target's base name and a
// random number, lies in the target's directory, so the rename stays on
// one file system.
Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string_view path, FileWriterOptions opts = {});

}  // namespace ostrel::safe

#endif  // OSTREL_INTERNAL_SAFE_FILE_WRITER_H_
