// The licence detector's data, compiled into the server: the licence
// corpus ("licenses.tar": one text per SPDX identifier, deprecated ones
// prefixed "deprecated_"; "urls.csv": identifier, URL tail, scheme;
// "names.csv": identifier, full name) and the part-of-speech tagger's
// tables ("tagger/words.tsv", "tagger/tags.tsv", "tagger/unknown.tsv").
// The build generates them from the packaged SPDX data (generate.py).
//
// Thread safety: Asset may be called from any number of threads.
#ifndef OSTREL_INTERNAL_OXLUNE_ASSETS_ASSETS_H_
#define OSTREL_INTERNAL_OXLUNE_ASSETS_ASSETS_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::assets {

// The decompressed bytes of the asset name (backslashes read as slashes);
// "Asset %s not found" for a name the table lacks, "Read %q: %v" for a
// compressed stream that cannot be read to its end.
Result<std::string> Asset(std::string_view name);

// The gzip bytes of a compressed stream; for Asset and its tests.
Result<std::string> gunzip(std::string_view name, std::string_view compressed);

}  // namespace ostrel::assets

#endif  // OSTREL_INTERNAL_OXLUNE_ASSETS_ASSETS_H_
