/*
 * Matches a streamed object map against a table of the repository's internal references and
 * deletes the references that match. newCleaner fills the table from Git before any map line is
 * read, so applyObjectMap needs only a hash lookup per entry. Each entry passes through
 * processEntry, which runs the callback and queues deletions on the updater that applyObjectMap
 * starts, commits and closes. The set of queued names is never reset, so a cleaner serves one map.
 */
#include "internal/ostrel/service/cleanup/cleaner.h"

#include <utility>

#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/cleanup/objectmap.h"

namespace ostrel::service::cleanup {

Result<lookupTable> buildLookupTable(const Context& ctx, const log::Logger& logger, gitcmd::RepositoryExecutor& repo) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  std::vector<std::string> prefixes;
  for (const auto& [prefix, type] : git::InternalRefPrefixes()) prefixes.push_back(prefix);
  // A merge M with parents P and Q is listed as "M P Q <name>", which files the name under three
  // keys. An object without parents leaves two blanks in a row, which ParseListedReference treats
  // as one separator.
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "for-each-ref",
                                       .Flags = {gitcmd::ValueFlag{"--format", "%(objectname) %(parent) %(refname)"}},
                                       .Args = std::move(prefixes)},
                       {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(cmd.error());

  lookupTable table;
  Error parseErr;
  Scanner scanner(**cmd, ScanLines, 4096, kMaxLineSize);
  while (scanner.Scan()) {
    const std::string_view line = scanner.Bytes();
    Result<ListedReference> ref = ParseListedReference(line, *hash);
    if (!ref) {
      if (ref.error() == errFailedToParseGitRefs) {
        logger.WithField("line", line).Warn("failed to parse git refs");
      }
      parseErr = ref.error();
      break;
    }
    // The strings are copied because the fields are views into the scanner's line.
    for (std::string_view oid : ref->oids) table[std::string(oid)].emplace_back(ref->name);
  }
  // Waiting closes the output first, so Git cannot block on a listing left
  // unread.
  const Error waitErr = (*cmd)->Wait();
  // The parse error goes first: stopping early can make Git fail on its closed output, and that
  // failure would hide the cause.
  if (parseErr) return std::unexpected(parseErr);
  if (waitErr) return std::unexpected(waitErr);
  if (Error err = scanner.Err()) return std::unexpected(err);
  return table;
}

Result<cleaner> newCleaner(const Context& ctx, const log::Logger& logger, gitcmd::RepositoryExecutor& repo,
                           forEachFunc forEach) {
  Result<lookupTable> table = buildLookupTable(ctx, logger, repo);
  if (!table) return std::unexpected(table.error());
  return cleaner(logger, repo, std::move(forEach), std::move(*table));
}

Error cleaner::applyObjectMap(const Context& ctx, Reader& r) {
  Result<git::ObjectHash> hash = repo_.ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  zeroOID_ = hash->ZeroOID;
  Result<std::unique_ptr<updateref::Updater>> updater = updateref::New(ctx, repo_);
  if (!updater) return Errorf("new updater: %w", updater.error());

  // The lambda gathers the early returns in one place, so that Close runs whether or not the
  // commit was reached.
  Error err = [&]() -> Error {
    if (Error err = (*updater)->Start()) return Errorf("start reference transaction: %w", err);
    ObjectMapReader objectMap(r, *hash);
    while (objectMap.Next()) {
      if (Error err = processEntry(ctx, **updater, objectMap.OldOID(), objectMap.NewOID())) return err;
    }
    // A map that did not end cleanly (a bad line, a failed receive) must
    // not delete what its lines so far named.
    if (Error err = objectMap.Err()) return err;
    return (*updater)->Commit();
  }();
  const Error closeErr = (*updater)->Close();
  if (!err && closeErr) err = Errorf("close updater: %w", closeErr);
  return err;
}

Error cleaner::processEntry(const Context& ctx, updateref::Updater& updater, std::string_view oldOID,
                            std::string_view newOID) {
  const auto found = table_.find(std::string(oldOID));
  const bool isInternalReference = found != table_.end();
  // The callback also hears of objects that no internal reference leads to.
  if (Error err = forEach_(ctx, oldOID, newOID, isInternalReference)) return err;
  if (!isInternalReference) return nullptr;

  Value::List refs;
  for (const std::string& ref : found->second) refs.emplace_back(ref);
  logger_.WithFields({{"sha", Value(oldOID)}, {"refs", Value(std::move(refs))}}).Info("removing internal references");

  for (const std::string& ref : found->second) {
    // A reference at commit C with parent P is in the table under both. When the map names both,
    // the second entry must skip it, as Git refuses two updates of one reference in a transaction.
    if (!removedRefs_.insert(ref).second) continue;
    if (Error err = updater.Update(git::ReferenceName(ref), zeroOID_, git::ObjectID())) return err;
  }
  return nullptr;
}

}  // namespace ostrel::service::cleanup
