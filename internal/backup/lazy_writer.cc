/*
 * Opens the object through create_ on the first Write and lets go of it in Close or Abort, which
 * then do nothing until another Write opens one.
 */
#include "internal/backup/lazy_writer.h"

namespace ostrel::backup {

Error LazyWriter::Write(std::string_view data) {
  if (w_ == nullptr) {
    Result<std::unique_ptr<bucket::ObjectWriter>> w = create_();
    if (!w) return w.error();
    w_ = std::move(*w);
  }
  Error err = w_->Write(data);
  // A failed write still counts the part its error reports.
  bytesWritten_ += static_cast<int64_t>(err ? ::ostrel::BytesWritten(err) : data.size());
  return err;
}

Error LazyWriter::Close() {
  if (w_ == nullptr) return Error();
  Error err = w_->Close();
  w_.reset();
  return err;
}

Error LazyWriter::Abort() {
  if (w_ == nullptr) return Error();
  Error err = w_->Abort();
  w_.reset();
  return err;
}

}  // namespace ostrel::backup
