// The embedded file tree: the files of _build/bin that the build packed
// into the executable, in name order. The build generates the definition.
#ifndef OSTREL_OSTREL_PACKED_FILES_H_
#define OSTREL_OSTREL_PACKED_FILES_H_

#include <span>
#include <string_view>

namespace ostrel::packed_internal {

struct PackedFile {
  std::string_view name;
  const char* begin;  // the contents, in the executable's read-only data
  const char* end;
};

std::span<const PackedFile> PackedFiles();

}  // namespace ostrel::packed_internal

#endif  // OSTREL_OSTREL_PACKED_FILES_H_
