// The executables packed into the server: three builds of Git's programs
// and the system's own auxiliary programs, embedded read-only at build time
// and written into the process's runtime directory at start, so that the
// programs the server runs always match the server.
//
// Thread safety: UnpackAuxiliaryBinaries may be called from any thread; it
// writes each file from a thread of its own and returns once all are done.
#ifndef OSTREL_OSTREL_PACKED_BINARIES_H_
#define OSTREL_OSTREL_PACKED_BINARIES_H_

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel {

// Writes every packed file whose name the filter accepts into destination
// (which must exist), under its own name, mode 0500, all at once. Files
// are created exclusively, so an existing file fails its write. Returns the
// first failure; the other files are still written.
Error UnpackAuxiliaryBinaries(std::string_view destination, const std::function<bool(std::string_view)>& filter);

}  // namespace ostrel

#endif  // OSTREL_OSTREL_PACKED_BINARIES_H_
