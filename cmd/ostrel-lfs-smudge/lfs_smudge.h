// The LFS smudge filter that Git runs for files marked "filter=lfs": for a
// Git LFS pointer it gives Git the object the platform's internal API holds
// instead; other content, and pointers the API does not deliver with 200,
// pass unchanged. It runs once per file (the one-shot filter) or once per
// Git process, speaking Git's long-running filter protocol, version 2, as
// its configuration says (OSTREL_LFS_SMUDGE_CONFIG or the older variables).
//
// Memory stays bounded whatever the files: objects stream from the API to
// Git in packets, and a file Git sends in the long-running mode is kept in
// memory up to 1 MiB and beyond that in an unlinked 0600 temporary file
// (content past 1,024 bytes is no pointer and goes back unchanged).
//
// Thread safety: one run per process.
#ifndef OSTREL_CMD_OSTREL_LFS_SMUDGE_LFS_SMUDGE_H_
#define OSTREL_CMD_OSTREL_LFS_SMUDGE_LFS_SMUDGE_H_

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::lfssmudge {

// The content Git sends in the long-running mode beyond which a file is
// kept on disk instead of in memory.
inline constexpr size_t kSpoolThreshold = 1 << 20;

// The filter over in and out with the configuration of env: "loading
// configuration: %w", "running smudge filter: %w", "running smudge process:
// %w" or "unknown driver type: %v".
Error Run(const Context& ctx, const std::vector<std::string>& env, Writer& out, Reader& in, const log::Logger& logger);

// The program: its exit status (0, or 1 on every failure).
int Main(int argc, char** argv);

}  // namespace ostrel::lfssmudge

#endif  // OSTREL_CMD_OSTREL_LFS_SMUDGE_LFS_SMUDGE_H_
