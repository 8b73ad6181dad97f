/*
 * Builds the upload-pack setting for bundle URIs, spelling out "false" unless both caller and
 * feature flag say yes.
 */
#include "internal/bundleuri/bundleuri.h"

#include "internal/featureflag/featureflag.h"

namespace ostrel::bundleuri {

std::vector<config::GitConfig> CapabilitiesGitConfig(const Context& ctx, bool enable) {
  const bool on = enable && featureflag::BundleURI.IsEnabled(ctx);
  return {{"uploadpack.advertiseBundleURIs", on ? "true" : "false"}};
}

}  // namespace ostrel::bundleuri
