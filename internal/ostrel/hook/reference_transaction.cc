// The reference-transaction hook: every node of a replicated repository
// votes on the exact bytes of the reference changes it is about to make,
// and has made, so that the router sees them agree.

#include <optional>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::hook {

namespace {

// The vote phase of a state; none for aborted transactions and unknown
// states.
std::optional<voting::Phase> phaseOf(ReferenceTransactionState state) {
  switch (state) {
    case ReferenceTransactionState::ReferenceTransactionPreparing:
      return voting::Phase::Preparing;
    case ReferenceTransactionState::ReferenceTransactionPrepared:
      return voting::Phase::Prepared;
    case ReferenceTransactionState::ReferenceTransactionCommitted:
      return voting::Phase::Committed;
    default:
      return std::nullopt;
  }
}

// Whether every line of changes deletes a reference without checking its
// old value (old and new both the zero ID); also for no lines at all. A
// line longer than 64 KiB ends the reading there.
bool isForceDeletionsOnly(const git::ObjectHash& hash, std::string_view changes) {
  const std::string prefix = Sprintf("%s %s ", hash.ZeroOID.String(), hash.ZeroOID.String());
  StringReader reader{std::string(changes)};
  Scanner scanner(reader, ScanLines);
  while (scanner.Scan()) {
    if (!scanner.Bytes().starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace

Error WendexHookManager::ReferenceTransactionHook(const Context& ctx, ReferenceTransactionState state,
                                                  const std::vector<std::string>& env, Reader& stdinReader) {
  Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(env);
  if (!payload) return Errorf("extracting hooks payload: %w", payload.error());
  Result<git::ObjectHash> hash = git::ObjectHashByFormat(payload->ObjectFormat);
  if (!hash) return Errorf("looking up object hash: %w", hash.error());

  // Read in every state, so that Git never blocks writing to the hook.
  StringWriter changes;
  if (Result<int64_t> n = Copy(changes, stdinReader); !n) return Errorf("reading stdin from request: %w", n.error());

  const std::optional<voting::Phase> phase = phaseOf(state);
  if (!phase) return Error();
  // Force deletions alone are not voted on: Git removes deleted references
  // from packed-refs in a reference transaction of its own whose lines name
  // no old value, and whether that happens depends on which references a
  // node happens to have packed.
  if (isForceDeletionsOnly(*hash, changes.str())) return Error();

  const voting::Vote vote = voting::VoteFromData(changes.str());
  if (!payload->Transaction) return Error();
  if (Error err = txManager->Vote(ctx, *payload->Transaction, vote, *phase)) {
    return Errorf("error voting on transaction: %w", err);
  }
  return Error();
}

}  // namespace ostrel::hook
