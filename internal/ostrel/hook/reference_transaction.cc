// The reference-transaction hook: every node of a replicated repository
// votes on the exact bytes of the reference changes it is about to make,
// and has made, so that the router sees them agree.

#include <algorithm>
#include <optional>
#include <set>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"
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

// One line of Git's list of reference updates, "<old> <new> <reference>"
// and its line end, as Git wrote it.
struct updateLine {
  std::string_view text;
  std::string_view oldValue;
  std::string_view reference;
};

// The lines of changes, the last one also without a line end.
std::vector<updateLine> splitUpdates(std::string_view changes) {
  std::vector<updateLine> lines;
  while (!changes.empty()) {
    const size_t end = changes.find('\n');
    const size_t size = end == std::string_view::npos ? changes.size() : end + 1;
    updateLine line{.text = changes.substr(0, size)};
    std::string_view fields = line.text;
    if (fields.ends_with('\n')) fields.remove_suffix(1);
    const size_t first = fields.find(' ');
    const size_t second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
    if (second != std::string_view::npos) {
      line.oldValue = fields.substr(0, first);
      line.reference = fields.substr(second + 1);
    }
    lines.push_back(line);
    changes.remove_prefix(size);
  }
  return lines;
}

// The key of a transaction's list of updates: the router transaction and
// node, and the digest of Git's list.
std::string preparedKey(const txinfo::Transaction& tx, std::string_view changes) {
  return Sprintf("%d/%d/%s/%s", tx.BackchannelID, tx.ID, tx.Node, voting::VoteFromData(changes).String());
}

}  // namespace

void preparedUpdates::Put(const std::string& key, std::string changes) {
  std::lock_guard<std::mutex> guard(mu_);
  if (byKey_.insert_or_assign(key, std::move(changes)).second) order_.push_back(key);
  while (order_.size() > kMaxEntries) {
    byKey_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> preparedUpdates::Take(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  std::string changes = std::move(it->second);
  byKey_.erase(it);
  // order_ is short, and entries are rare.
  order_.erase(std::find(order_.begin(), order_.end(), key));
  return changes;
}

namespace {

// Whether the update's old value is one that Git checked under its lock.
bool checkable(const git::ObjectHash& hash, const updateLine& line) {
  return line.reference.starts_with("refs/") && line.reference.find('\0') == std::string_view::npos &&
         !hash.ValidateHex(line.oldValue) && line.oldValue != hash.ZeroOID.String();
}

}  // namespace

std::set<std::string, std::less<>> checkedReferences(const git::ObjectHash& hash, std::string_view changes) {
  std::set<std::string, std::less<>> names;
  for (const updateLine& line : splitUpdates(changes)) {
    if (checkable(hash, line)) names.emplace(line.reference);
  }
  return names;
}

std::map<std::string, std::string, std::less<>> parseReferenceValues(std::string_view output,
                                                                     const std::set<std::string, std::less<>>& names) {
  std::map<std::string, std::string, std::less<>> values;
  for (const updateLine& line : splitUpdates(output)) {
    std::string_view fields = line.text;
    if (fields.ends_with('\n')) fields.remove_suffix(1);
    const size_t blank = fields.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view name = fields.substr(blank + 1);
    if (names.contains(name)) values.emplace(name, fields.substr(0, blank));
  }
  return values;
}

std::string withoutRejectedUpdates(const git::ObjectHash& hash, std::string_view changes,
                                   const std::map<std::string, std::string, std::less<>>& values) {
  std::string applied;
  for (const updateLine& line : splitUpdates(changes)) {
    if (checkable(hash, line)) {
      auto it = values.find(line.reference);
      if (it == values.end() || it->second != line.oldValue) continue;
    }
    applied += line.text;
  }
  return applied;
}

// Newer Git builds apply the updates of a push that does not ask for
// atomicity in one reference transaction which goes on without the updates
// it rejects (an old value that the reference does not hold, for one), and
// still list those to the prepared and committed hook. Older builds give
// every update a transaction of its own, so a rejected update never
// reaches the hook. A node voting on the whole list would agree with nodes
// that did apply the update. Once prepared, Git holds the lock of every
// update it applies and has checked its old value, so an update whose
// reference holds another value than its old one is one Git rejected. An
// update without an old value (the zero ID: Git also writes it for an
// update that gave none) and one of a reference outside "refs/" cannot be
// told apart this way and stay.
Result<std::string> WendexHookManager::preparedChanges(const Context& ctx, const gitcmd::HooksPayload& payload,
                                                       const git::ObjectHash& hash,
                                                       const std::string& changes) const {
  const std::set<std::string, std::less<>> names = checkedReferences(hash, changes);
  if (names.empty()) return changes;

  // Each name is a pattern that only it and references below it match;
  // parseReferenceValues keeps the exact names.
  std::string patterns;
  for (const std::string& name : names) patterns += name + "\n";
  StringReader in(patterns);
  StringWriter out;
  // Only the references are read: the objects may still be where the
  // payload's object directories do not point.
  ::ostrel::Repository repo = payload.Repo;
  repo.clear_git_object_directory();
  repo.clear_git_alternate_object_directories();
  Result<std::shared_ptr<command::Command>> cmd = gitCmdFactory->New(
      ctx, storages::RepositoryMessage(repo),
      gitcmd::Command{.Name = "for-each-ref", .Flags = {gitcmd::Flag{"--format=%(objectname) %(refname)"},
                                                         gitcmd::Flag{"--stdin"}}},
      {gitcmd::WithStdin(in), gitcmd::WithStdout(out)});
  if (!cmd) return std::unexpected(cmd.error());
  if (Error err = (*cmd)->Wait()) return std::unexpected(err);
  return withoutRejectedUpdates(hash, changes, parseReferenceValues(out.str(), names));
}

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
  // Without a transaction there is nothing to vote on.
  if (!payload->Transaction) return Error();
  // Votes after the preparing state are on the updates Git applies (see
  // preparedChanges); the committed state is the prepared one's list again.
  std::string voted = changes.str();
  if (state == ReferenceTransactionState::ReferenceTransactionPrepared) {
    Result<std::string> applied = preparedChanges(ctx, *payload, *hash, voted);
    if (!applied) return Errorf("reading the prepared references: %w", applied.error());
    if (*applied != voted) prepared.Put(preparedKey(*payload->Transaction, voted), *applied);
    voted = std::move(*applied);
  } else if (state == ReferenceTransactionState::ReferenceTransactionCommitted ||
             state == ReferenceTransactionState::ReferenceTransactionAborted) {
    if (std::optional<std::string> applied = prepared.Take(preparedKey(*payload->Transaction, voted))) {
      voted = std::move(*applied);
    }
  }
  if (!phase) return Error();
  // Force deletions alone are not voted on: Git removes deleted references
  // from packed-refs in a reference transaction of its own whose lines name
  // no old value, and whether that happens depends on which references a
  // node happens to have packed.
  if (isForceDeletionsOnly(*hash, voted)) return Error();

  const voting::Vote vote = voting::VoteFromData(voted);
  if (Error err = txManager->Vote(ctx, *payload->Transaction, vote, *phase)) {
    return Errorf("error voting on transaction: %w", err);
  }
  return Error();
}

}  // namespace ostrel::hook
