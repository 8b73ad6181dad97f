/*
 * Counts packs and their bitmaps over the object directories of a repository, and recognizes one
 * exact error line of upload-pack. The count can end in a log line, a metric, both or neither; a
 * failed lookup is logged and ends the check before anything is counted in the metric. The counter
 * family is shared by all requests.
 */
#include "internal/git/gitcmd/upload_pack.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <set>

#include "corvik/monitoring/registry.h"
#include "internal/git/object_directories.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

namespace ostrel::gitcmd {
namespace {

::prometheus::Family<::prometheus::Counter>& badBitmapRequests() {
  // Initialized once, at first use, so the family is registered a single time however many
  // requests reach it.
  static auto& family = ::prometheus::BuildCounter()
                            .Name("ostrel_bad_bitmap_request_total")
                            .Help("RPC calls during which there was not exactly 1 packfile bitmap")
                            .Register(*monitoring::DefaultRegistry());
  return family;
}

// Registered with the component, as its metrics are expected at start.
[[maybe_unused]] const auto& registered = badBitmapRequests();

}  // namespace

void WarnIfTooManyBitmaps(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                          std::string_view storage_name, const std::string& repo_path) {
  auto failed = [&](const Error& err) { logger.WithError(err).Info("bitmap check failed"); };

  Result<std::string> storage_root = locator.GetStorageByName(ctx, storage_name);
  if (!storage_root) return failed(storage_root.error());
  Result<std::vector<std::string>> object_dirs = git::ObjectDirectories(ctx, logger, *storage_root, repo_path);
  if (!object_dirs) return failed(object_dirs.error());

  int packs = 0;
  int bitmaps = 0;
  std::set<std::string> seen;
  for (const std::string& dir : *object_dirs) {
    // A directory listed twice would have its one bitmap counted as two and raise a false warning.
    if (!seen.insert(dir).second) continue;
    Result<std::vector<std::string>> packfiles = git::ListPackfiles(dir);
    if (!packfiles) return failed(packfiles.error());
    packs += static_cast<int>(packfiles->size());
    for (const std::string& pack : *packfiles) {
      // "pack-1.pack" loses its last 5 bytes and becomes "pack-1.bitmap"; the subtraction relies
      // on names that end in ".pack".
      const std::string bitmap = pack.substr(0, pack.size() - std::string_view(".pack").size()) + ".bitmap";
      struct stat st;
      if (::stat(bitmap.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++bitmaps;
    }
  }

  // Packs without any bitmap get past this line with 0: they are counted below but not logged.
  if (bitmaps == 1 || packs == 0) return;
  if (bitmaps > 1) logger.WithField("bitmaps", bitmaps).Warn("found more than one packfile bitmap in repository");
  if (const requestinfohandler::RequestInfo* info = requestinfohandler::Extract(ctx)) {
    badBitmapRequests().Add({{"method", info->FullMethod}, {"bitmaps", std::to_string(bitmaps)}}).Increment();
  }
}

bool IsUploadPackMissingObject(std::string_view filter, std::string_view stderr_text) {
  static const RE2 missing_object(R"(fatal: git upload-pack: not our ref ([0-9a-f]{40}|[0-9a-f]{64})\n)");
  // FullMatch must cover the whole text, so a second line or a missing line feed makes it false.
  return filter == "blob:none" && RE2::FullMatch(re2::StringPiece(stderr_text.data(), stderr_text.size()), missing_object);
}

}  // namespace ostrel::gitcmd
