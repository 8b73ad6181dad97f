// The type of the file system that holds a path, as the server information
// RPC reports it per storage.
//
// Thread safety: may be called from any thread.
#ifndef OSTREL_INTERNAL_HELPER_FSTYPE_FSTYPE_H_
#define OSTREL_INTERNAL_HELPER_FSTYPE_FSTYPE_H_

#include <string>

namespace ostrel::fstype {

// The type name ("ext4", "xfs", "tmpfs", ...) of the file system holding
// path, at most 16 bytes; "unknown" when it cannot be told.
std::string FileSystem(const std::string& path);

}  // namespace ostrel::fstype

#endif  // OSTREL_INTERNAL_HELPER_FSTYPE_FSTYPE_H_
