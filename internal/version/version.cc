/*
 * Builds the version banner from values the preprocessor fixes for the target platform and
 * compiler.
 */
#include "internal/version/version.h"

#include "internal/base/format.h"

namespace ostrel::version {

namespace {

constexpr std::string_view kOS =
#if defined(__FreeBSD__)
    "freebsd";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

}  // namespace

std::string GetVersionString() { return OSTREL_RELEASE_VERSION; }

// Clang is tested first because it defines __GNUC__ as well.
std::string CompilerVersion() {
#if defined(__clang__)
  return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string GetVersionDetails(std::string_view name) {
  // Labels are padded to 14 columns: "Compiler:" has 9 characters and gets 5 spaces.
  return Sprintf("%s, version %v\n%-14s%s\n%-14s%s/%s", name, GetVersionString(), "Compiler:", CompilerVersion(),
                 "OS/Arch:", kOS, kArch);
}

}  // namespace ostrel::version
