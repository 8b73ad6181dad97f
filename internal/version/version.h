// The version of the executables and the banner of their version option.
//
// Thread safety: pure functions over values fixed at build time.
#ifndef OSTREL_INTERNAL_VERSION_VERSION_H_
#define OSTREL_INTERNAL_VERSION_VERSION_H_

#include <string>
#include <string_view>

namespace ostrel::version {

// The release version, three parts ("16.2.1").
std::string GetVersionString();

// The compiler that built the executable ("g++ 12.2.0").
std::string CompilerVersion();

// Three lines without a final newline:
//   "<name>, version <release>"
//   "Compiler:     <compiler>"
//   "OS/Arch:      <os>/<arch>"
std::string GetVersionDetails(std::string_view name);

}  // namespace ostrel::version

#endif  // OSTREL_INTERNAL_VERSION_VERSION_H_
