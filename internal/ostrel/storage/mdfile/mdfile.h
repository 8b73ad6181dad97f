// The storage metadata file ".ostrel-metadata": a random identifier written
// once into the root of every storage and never changed afterwards, which
// the server reports as the storage's file-system ID. Its content is one
// line of JSON, {"ostrel_filesystem_id":"<version 4 UUID>"}.
//
// Thread safety: the functions hold no state. Two servers writing the same
// storage's file at once each write a complete file; one of them wins.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_MDFILE_MDFILE_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_MDFILE_MDFILE_H_

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::mdfile {

inline constexpr char kMetadataFile[] = ".ostrel-metadata";

struct Metadata {
  std::string OstrelFilesystemID;  // "ostrel_filesystem_id"
};

// Writes the file into storage_dir with a new identifier, atomically and
// with permissions 0600, unless it exists already: then it is left as it is.
Error WriteMetadataFile(const Context& ctx, std::string_view storage_dir);

// The identifier stored in storage_dir's file; the system's error when the
// file cannot be opened (ENOENT when there is none).
Result<std::string> ReadMetadataFile(std::string_view storage_dir);

// The record in a metadata file's content: one JSON value, an object whose
// other members are ignored, or null.
Result<Metadata> DecodeMetadata(std::string_view content);

}  // namespace ostrel::mdfile

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_MDFILE_MDFILE_H_
