// What `git merge-tree -z --write-tree` prints for a conflicted merge, as the
// conflict parser reads it (first byte: bit 0 chooses SHA-256, bit 1 asks
// for names only). A parse either fails with no tree ID, or gives a valid
// tree ID and a conflict which, printed back as Git prints it, parses to
// the same entries and messages.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/localrepo/merge.h"

namespace {

using ostrel::localrepo::MergeTreeConflictError;

std::string encode(const ostrel::git::ObjectID& tree, const MergeTreeConflictError& conflict, bool namesOnly) {
  std::string out = tree.String() + '\0';
  for (const auto& info : conflict.ConflictingFileInfo) {
    if (!namesOnly) out += ostrel::Sprintf("%o %s %d\t", info.Mode, info.OID.String(), static_cast<int>(info.Stage));
    out += info.FileName + '\0';
  }
  out += '\0';
  for (const auto& message : conflict.ConflictInfoMessage) {
    out += std::to_string(message.Paths.size()) + '\0';
    for (const std::string& path : message.Paths) out += path + '\0';
    out += message.Type + '\0' + message.Message + '\0';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const ostrel::git::ObjectHash& hash = mode & 1 ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  ostrel::localrepo::mergeTreeConfig cfg;
  cfg.conflictingFileNamesOnly = mode & 2;
  const std::string_view output = in.Rest();

  auto [tree, err] = ostrel::localrepo::parseMergeTreeError(hash, cfg, output);
  const auto* conflict = ostrel::As<MergeTreeConflictError>(err);
  if (conflict == nullptr) {
    FUZZ_CHECK(err && tree.empty(), std::string(output));
    return 0;
  }
  FUZZ_CHECK(!hash.ValidateHex(tree.String()), tree.String());
  for (const auto& info : conflict->ConflictingFileInfo) {
    if (cfg.conflictingFileNamesOnly) {
      FUZZ_CHECK(info.Mode == 0 && info.OID.empty() && info.Stage == 0, info.FileName);
    } else {
      FUZZ_CHECK(!hash.ValidateHex(info.OID.String()) && info.Stage >= 1 && info.Stage <= 3, info.FileName);
    }
  }

  const std::string again = encode(tree, *conflict, cfg.conflictingFileNamesOnly);
  auto [tree2, err2] = ostrel::localrepo::parseMergeTreeError(hash, cfg, again);
  const auto* reparsed = ostrel::As<MergeTreeConflictError>(err2);
  FUZZ_CHECK(reparsed != nullptr, again);
  FUZZ_CHECK(tree2 == tree, again);
  FUZZ_CHECK(reparsed->ConflictingFileInfo == conflict->ConflictingFileInfo, again);
  FUZZ_CHECK(reparsed->ConflictInfoMessage == conflict->ConflictInfoMessage, again);
  return 0;
}
