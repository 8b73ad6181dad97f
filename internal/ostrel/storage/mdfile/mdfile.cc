/*
 * Keeps a storage's identifier in a small JSON file. Writing goes ahead only when the file is
 * absent and passes a fresh UUID through a file writer, where the content takes effect on commit.
 * Reading loads the file and hands its content to the decoder, which can also be used alone.
 */
#include "internal/ostrel/storage/mdfile/mdfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/value.h"
#include "internal/helper/text/text.h"
#include "internal/safe/file_writer.h"

namespace ostrel::mdfile {

Error WriteMetadataFile(const Context& ctx, std::string_view storage_dir) {
  const std::string path = filepath::Join(storage_dir, kMetadataFile);
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return Error();
  // Only ENOENT proves that there is no file. Going on after another failure, such as a denied
  // search of the directory, could replace an existing identifier.
  if (errno != ENOENT) return SyscallError("stat " + path, errno);

  auto id = text::RandomUUID();
  if (!id) return id.error();
  auto writer = safe::NewFileWriter(path);
  if (!writer) return writer.error();
  // Gathering the outcome in one place lets Close run after a failed write or commit as well as
  // after success.
  const Error err = [&] {
    if (Error err = (*writer)->Write(json::Marshal(Value(Value::Record{{"ostrel_filesystem_id", *id}})) + "\n")) {
      return err;
    }
    return (*writer)->Commit(ctx);
  }();
  // After a commit there is nothing left to close; after a failure the
  // failure is what matters.
  (void)(*writer)->Close();
  return err;
}

Result<std::string> ReadMetadataFile(std::string_view storage_dir) {
  auto content = os::ReadFile(filepath::Join(storage_dir, kMetadataFile));
  // The read error is passed on unwrapped, so callers can look for ENOENT in it.
  if (!content) return std::unexpected(content.error());
  auto md = DecodeMetadata(*content);
  if (!md) return std::unexpected(md.error());
  return md->OstrelFilesystemID;
}

// A null document, a missing member and a null member all give an empty identifier without an
// error; a member of another type, such as 7, is refused.
Result<Metadata> DecodeMetadata(std::string_view content) {
  // With exceptions off, a parse failure yields a discarded value, which has to be tested before
  // anything else is asked of the document.
  const auto doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(NewError("invalid metadata file: not JSON"));
  Metadata md;
  if (doc.is_null()) return md;
  if (!doc.is_object()) return std::unexpected(NewError("invalid metadata file: not a JSON object"));
  if (auto it = doc.find("ostrel_filesystem_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(NewError("invalid metadata file: ostrel_filesystem_id is no string"));
    md.OstrelFilesystemID = it->get<std::string>();
  }
  return md;
}

}  // namespace ostrel::mdfile
