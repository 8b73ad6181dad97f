// The header of a Git bundle: its signature line ("# v2 git bundle" or
// "# v3 git bundle"), the capabilities of version 3 ("@<key>=<value>"), the
// prerequisites ("-<object ID>[ <comment>]"), the references ("<object ID>
// <name>"), and the empty line before the pack.
//
// ReadBundleHeader takes a plain subset of what Git reads: the two
// versions, no capability but "@object-format", object IDs of the header's
// format, names of references that are full names within Git's rules,
// and lines without trailing white space or NUL bytes. Anything else makes
// it decline, so that the caller hands the whole bundle to Git and gives
// Git's answer.
//
// Thread safety: a pure function over the reader it is handed.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_HEADER_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_HEADER_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"

namespace ostrel::localrepo {

struct BundleHeader {
  // The header's object format.
  git::ObjectHash Hash;
  // The commits the pack builds on, which the repository must have.
  std::vector<git::ObjectID> Prerequisites;
  // In the header's order, "HEAD" included when the bundle has it.
  std::vector<git::Reference> References;
};

// Reads a bundle's header from r, appending every byte it consumes to raw.
// When it returns a header, r stands at the first byte of the pack. No
// header (and no error) when the header is not one it takes, ends before
// its empty line, or grows beyond limit bytes: raw then holds what was
// consumed, for the caller to hand on with the rest. An error only when
// reading r fails.
Result<std::optional<BundleHeader>> ReadBundleHeader(BufferedReader& r, std::string& raw, size_t limit);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_HEADER_H_
