/*
 * Cuts Git's tree listings into fields by reading up to each delimiter in turn: space, space, tab
 * and NUL for a full record, NUL alone for a path. The delimiter arrives with its field and is
 * popped off. Running out of input in the first field is the normal end and is returned bare;
 * later fields wrap it.
 */
#include "internal/git/localrepo/parser.h"

#include "internal/base/format.h"

namespace ostrel::localrepo {

Result<TreeEntry> Parser::NextEntry() {
  std::string mode;
  if (Error err = reader_.ReadUntil(' ', mode)) {
    if (Is(err, ErrEOF)) return std::unexpected(ErrEOF);
    return std::unexpected(Errorf("reading mode: %w", err));
  }
  mode.pop_back();

  std::string type;
  if (Error err = reader_.ReadUntil(' ', type)) return std::unexpected(Errorf("reading type: %w", err));
  type.pop_back();

  std::string oid;
  if (Error err = reader_.ReadUntil('\t', oid)) return std::unexpected(Errorf("reading OID: %w", err));
  oid.pop_back();

  std::string path;
  if (Error err = reader_.ReadUntil('\0', path)) return std::unexpected(Errorf("reading path: %w", err));
  path.pop_back();

  // Checked after the whole record is consumed, so a bad ID leaves the reader at the next record.
  if (Error err = objectHash_.ValidateHex(oid)) return std::unexpected(err);

  TreeEntry entry;
  entry.OID = git::ObjectID(std::move(oid));
  entry.Mode = std::move(mode);
  entry.Path = std::move(path);
  entry.Type = ObjectTypeFromString(type);
  return entry;
}

Result<std::string> Parser::NextEntryPath() {
  std::string path;
  if (Error err = reader_.ReadUntil('\0', path)) {
    if (Is(err, ErrEOF)) return std::unexpected(ErrEOF);
    return std::unexpected(Errorf("reading path: %w", err));
  }
  path.pop_back();
  return path;
}

}  // namespace ostrel::localrepo
