// Checks around upload-pack requests: the packfile bitmaps of the
// repository served, and the failure of a partial fetch that asked for an
// object the server does not advertise.
//
// Thread safety: both functions may be called from any thread; the metric
// counts concurrently.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_UPLOAD_PACK_H_
#define OSTREL_INTERNAL_GIT_GITCMD_UPLOAD_PACK_H_

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::gitcmd {

// Counts the packfile bitmaps in the object directories of the repository
// at repo_path (its own and its alternates). Upload-pack serves best from
// exactly one: with several it logs "found more than one packfile bitmap in
// repository" (Warning, field "bitmaps"); with packs but not exactly one
// bitmap it counts the request in "ostrel_bad_bitmap_request_total" (labels
// "method" and "bitmaps") when ctx is a request's. Lookup failures are
// logged at Info as "bitmap check failed"; the check never fails.
void WarnIfTooManyBitmaps(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                          std::string_view storage_name, const std::string& repo_path);

// Whether a fetch with filter failed only because it asked for an object
// the server does not advertise: the filter is "blob:none" and
// upload-pack's standard error is exactly the one line "fatal: git
// upload-pack: not our ref <object ID>".
bool IsUploadPackMissingObject(std::string_view filter, std::string_view stderr_text);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_UPLOAD_PACK_H_
