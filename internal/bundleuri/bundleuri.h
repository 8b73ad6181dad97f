// Bundle URIs: what Git's upload-pack is told about a repository's bundle
// in object storage. Until the server can generate bundles, no manager
// exists and fetches only carry the configuration that switches the
// advertisement off (or, where a caller forces it, on).
//
// Thread safety: the functions keep no state; a GenerationManager is safe
// for concurrent use.
#ifndef OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_
#define OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_

#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/config.h"
#include "shared.pb.h"

namespace ostrel::bundleuri {

// One entry, "uploadpack.advertiseBundleURIs": "true" when enable is set and
// the request's flag bundle_uri is on, "false" otherwise.
std::vector<config::GitConfig> CapabilitiesGitConfig(const Context& ctx, bool enable);

// Generates repositories' bundles and hands out their signed URLs.
class GenerationManager {
 public:
  virtual ~GenerationManager() = default;
  // Counts a fetch of repo and may start generating its bundle.
  virtual Error GenerateWithStrategy(const Context& ctx, const std::shared_ptr<localrepo::Repo>& repo) = 0;
  // The configuration for upload-pack of repo; never fails.
  virtual std::vector<config::GitConfig> UploadPackGitConfig(const Context& ctx,
                                                             const ::ostrel::Repository& repo) = 0;
};

}  // namespace ostrel::bundleuri

#endif  // OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_
